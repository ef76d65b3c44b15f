#include "converter/conversion/face_mesh.h"

#include <cstring>
#include <optional>

#include <tbb/task_arena.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "converter/conversion/model_queries.h"
#include "converter/conversion/selection_snapshot.h"
#include "converter/ms/user_property.h"
#include "converter/mu/export_stop.h"
#include "converter/mu/fault_injection.h"
#include "converter/mu/parallel.h"

std::atomic<SUEntitiesRef> SelectionScopeEntities{SUEntitiesRef SU_INVALID};
std::atomic<int32_t> ActiveExportRange{0};

namespace {
thread_local bool t_live_conversion = false;
}

LiveConversionScope::LiveConversionScope() : previous_(t_live_conversion) { t_live_conversion = true; }
LiveConversionScope::~LiveConversionScope() { t_live_conversion = previous_; }
bool LiveConversionScope::Active() { return t_live_conversion; }

namespace {

// Faces without texture have coordinates in inches; the renderer takes metres there.
constexpr double kInchesToMetres = 0.0254;

// What converting one face needs besides its mesh. A collection's walk keeps one for all of
// its faces, so a face costs no allocation once the buffers have grown to the largest face.
struct FaceScratch {
    std::vector<size_t> corners;
    std::vector<SUPoint3D> points, front, back;
    std::vector<SUVector3D> normals;
    FaceMeshData data;
    // Whether each material met so far has a texture: the faces of a walk share few
    // materials, and the model does not change during it.
    std::vector<std::pair<SUMaterialRef, bool>> textured;
};

// Reads `count` values of a per-vertex or per-index array from the helper. The host's
// results are not checked one by one: a helper that cannot give them leaves zeros, and a
// face that cannot be triangulated has no vertices to begin with.
template <class T, class Get>
void helperArray(std::vector<T>& out, SUMeshHelperRef helper, size_t count, Get get) {
    out.assign(count, T{});
    size_t got = 0;
    if (count) get(helper, count, out.data(), &got);
}

void uvOf(std::vector<float>& out, const std::vector<SUPoint3D>& stq, UvScale scale) {
    out.resize(stq.size() * 2);
    for (size_t i = 0; i < stq.size(); ++i) {
        out[i * 2] = float(stq[i].x / stq[i].z * scale.first);
        out[i * 2 + 1] = float(-(stq[i].y / stq[i].z) * scale.second);
    }
}

// The helper's arrays as the host gives them; the back side's coordinates only when used.
void readHelper(FaceScratch& s, SUMeshHelperRef helper, bool use_back) {
    size_t vertices = 0, triangles = 0;
    SUMeshHelperGetNumVertices(helper, &vertices);
    SUMeshHelperGetNumTriangles(helper, &triangles);
    helperArray(s.corners, helper, triangles * 3, SUMeshHelperGetVertexIndices);
    helperArray(s.points, helper, vertices, SUMeshHelperGetVertices);
    helperArray(s.normals, helper, vertices, SUMeshHelperGetNormals);
    helperArray(s.front, helper, vertices, SUMeshHelperGetFrontSTQCoords);
    if (use_back) helperArray(s.back, helper, vertices, SUMeshHelperGetBackSTQCoords);
}

void extractInto(FaceScratch& s, SUMeshHelperRef helper, bool use_back, UvScale front_scale, UvScale back_scale) {
    readHelper(s, helper, use_back);
    const size_t vertices = s.points.size(), triangles = s.corners.size() / 3;

    FaceMeshData& data = s.data;
    data.indices.resize(triangles * 3);
    for (size_t t = 0; t < triangles; ++t) {
        data.indices[t * 3] = int32_t(s.corners[t * 3]);
        data.indices[t * 3 + 1] = int32_t(s.corners[t * 3 + 2]);
        data.indices[t * 3 + 2] = int32_t(s.corners[t * 3 + 1]);
    }
    data.positions.resize(vertices * 3);
    data.normals.resize(vertices * 3);
    for (size_t i = 0; i < vertices; ++i) {
        data.positions[i * 3] = float(s.points[i].x);
        data.positions[i * 3 + 1] = float(s.points[i].y);
        data.positions[i * 3 + 2] = float(s.points[i].z);
        data.normals[i * 3] = float(s.normals[i].x);
        data.normals[i * 3 + 1] = float(s.normals[i].y);
        data.normals[i * 3 + 2] = float(s.normals[i].z);
    }
    uvOf(data.front_uv, s.front, front_scale);
    if (use_back)
        uvOf(data.back_uv, s.back, back_scale);
    else
        data.back_uv.clear();
}

bool hasTexture(SUMaterialRef material) {
    if (SUIsInvalid(material)) return false;
    SUTextureRef texture = SU_INVALID;
    return SUMaterialGetTexture(material, &texture) == SU_ERROR_NONE && SUIsValid(texture);
}

bool hasTexture(SUMaterialRef material, FaceScratch& s) {
    for (const auto& [known, textured] : s.textured)
        if (SUAreEqual(known, material)) return textured;
    const bool textured = hasTexture(material);
    s.textured.emplace_back(material, textured);
    return textured;
}

template <class V>
void copyInto(mu::BorrowingArray<V>& dst, const std::vector<float>& src) {
    dst.resize(src.size() * sizeof(float) / sizeof(V));
    if (!src.empty()) std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
}

void fillMesh(const FaceMeshData& data, ms::Mesh& mesh) {
    copyInto(mesh.points, data.positions);
    copyInto(mesh.normals, data.normals);
    if (!data.back_uv.empty()) {
        copyInto(mesh.m_uv[0], data.back_uv);
        copyInto(mesh.m_uv[1], data.front_uv);
    } else {
        // Channel 1 is for the front coordinates of faces that show their back; appending
        // pads it where other faces lack it, so it stays in line with the points.
        copyInto(mesh.m_uv[0], data.front_uv);
    }
    // A face's values are its vertices', also where it has as many vertices as corners.
    mesh.corner_channels = 0;
    const size_t triangles = data.indices.size() / 3;
    mesh.counts.resize(triangles);
    for (size_t t = 0; t < triangles; ++t) mesh.counts.data()[t] = 3;
    mesh.indices.resize(data.indices.size());
    if (!data.indices.empty()) std::memcpy(mesh.indices.data(), data.indices.data(), data.indices.size() * sizeof(int32_t));
}

// The material a face shows and the id it carries: the front's, else the back's, else
// none.
struct FaceSide {
    SUMaterialRef used = SU_INVALID;
    bool use_back = false;
    int32_t id = 0;
};

FaceSide SideOf(SUFaceRef face, const MaterialIdFunction& material_id) {
    const TextureWriterlInfo no_info;
    SUMaterialRef front = SU_INVALID, back = SU_INVALID;
    FaceSide side;
    if (SUFaceGetFrontMaterial(face, &front) == SU_ERROR_NONE && SUIsValid(front)) {
        side.used = front;
        if (material_id) side.id = material_id(front, no_info);
    } else if (SUFaceGetBackMaterial(face, &back) == SU_ERROR_NONE && SUIsValid(back)) {
        side.used = back;
        side.use_back = true;
        // Negated with wrap-around: the id of the back side's material is only marked.
        if (material_id) side.id = int32_t(0u - uint32_t(material_id(back, no_info)));
    } else if (material_id) {
        side.id = material_id(SUMaterialRef SU_INVALID, no_info);
    }
    return side;
}

// The face into `mesh` (whose transform the caller has set to identity), reusing its
// arrays; false when the triangulation has fewer than 3 vertices.
bool buildFaceInto(SUFaceRef face, const MaterialIdFunction& material_id, ms::Mesh& mesh, FaceScratch& scratch) {
    const auto [used, use_back, id] = SideOf(face, material_id);

    SUMeshHelperRef helper = SU_INVALID;
    SUMeshHelperCreate(&helper, face);
    const UvScale unscaled{1.0, 1.0}, metres{kInchesToMetres, kInchesToMetres};
    const UvScale used_scale = hasTexture(used) ? unscaled : metres;
    extractInto(scratch, helper, use_back, use_back ? metres : used_scale, use_back ? used_scale : metres);
    if (SUIsValid(helper)) SUMeshHelperRelease(&helper);

    fillMesh(scratch.data, mesh);
    const size_t triangles = scratch.data.indices.size() / 3;
    mesh.material_ids.resize(triangles);
    for (size_t t = 0; t < triangles; ++t) mesh.material_ids.data()[t] = id;
    mesh.user_properties.clear();
    if (use_back) {
        ms::UserProperty use_back_uv;
        use_back_uv.name = "use_back_uv";
        use_back_uv.setInt(1);
        mesh.addUserProperty(std::move(use_back_uv));
    }
    mesh.updateDataFlags();
    return mesh.vertexCount() >= 3;
}

// Whether every face appended so far brought what appendFaceInto appends: points, normals
// and texture channel 0 per point, channel 1 per point or not at all (no face so far shows
// its back), a material id per triangle, nothing else.
bool holdsPlainFaces(const ms::Mesh& mesh) {
    const size_t points = mesh.points.size();
    if (mesh.corner_channels != 0) return false;
    if (mesh.normals.size() != points || mesh.m_uv[0].size() != points) return false;
    if (!mesh.m_uv[1].empty() && mesh.m_uv[1].size() != points) return false;
    if (mesh.material_ids.size() != mesh.counts.size()) return false;
    if (!mesh.tangents.empty() || !mesh.colors.empty() || !mesh.velocities.empty()) return false;
    for (int i = 2; i < ms::Mesh::kUvChannels; ++i)
        if (!mesh.m_uv[i].empty()) return false;
    return true;
}

// The face appended to `mesh` as buildFaceInto and the mesh's appendGeometry would append
// it, without the face's own mesh in between: every face brings the same channels, so the
// append is a plain concatenation, the corners moved past the points before them. Most of
// a large collection's conversion went into building and appending those little meshes.
// False (nothing appended) for a face with fewer than 3 vertices.
bool appendFaceInto(SUFaceRef face, const MaterialIdFunction& material_id, ms::Mesh& mesh, FaceScratch& s) {
    if (!holdsPlainFaces(mesh)) {
        auto one = ms::Mesh::create();
        one->setIdentity();
        if (!buildFaceInto(face, material_id, *one, s)) return false;
        mesh.appendGeometry(*one);
        return true;
    }
    const auto [used, use_back, id] = SideOf(face, material_id);

    SUMeshHelperRef helper = SU_INVALID;
    SUMeshHelperCreate(&helper, face);
    readHelper(s, helper, use_back);
    if (SUIsValid(helper)) SUMeshHelperRelease(&helper);
    const size_t vertices = s.points.size(), triangles = s.corners.size() / 3;
    if (vertices < 3) return false;

    const UvScale metres{kInchesToMetres, kInchesToMetres};
    const UvScale used_scale = hasTexture(used, s) ? UvScale{1.0, 1.0} : metres;
    const size_t P0 = mesh.points.size(), F0 = mesh.counts.size(), I0 = mesh.indices.size();
    mesh.points.resize(P0 + vertices);
    mesh.normals.resize(P0 + vertices);
    mu::float3* points = mesh.points.data() + P0;
    mu::float3* normals = mesh.normals.data() + P0;
    for (size_t i = 0; i < vertices; ++i) {
        points[i] = {float(s.points[i].x), float(s.points[i].y), float(s.points[i].z)};
        normals[i] = {float(s.normals[i].x), float(s.normals[i].y), float(s.normals[i].z)};
    }
    const auto uvInto = [&](mu::BorrowingArray<mu::float2>& channel, const std::vector<SUPoint3D>& stq, UvScale scale) {
        // Faces before the first one that brings the channel get zeros, as appending pads.
        channel.resize(P0, mu::float2{0, 0});
        channel.resize(P0 + vertices);
        mu::float2* out = channel.data() + P0;
        for (size_t i = 0; i < vertices; ++i)
            out[i] = {float(stq[i].x / stq[i].z * scale.first), float(-(stq[i].y / stq[i].z) * scale.second)};
    };
    if (use_back) {
        uvInto(mesh.m_uv[0], s.back, used_scale);
        uvInto(mesh.m_uv[1], s.front, metres);
    } else {
        uvInto(mesh.m_uv[0], s.front, used_scale);
        // A face showing its front has no channel 1 of its own: padded like appending does.
        if (!mesh.m_uv[1].empty()) mesh.m_uv[1].resize(P0 + vertices, mu::float2{0, 0});
    }

    mesh.counts.resize(F0 + triangles);
    mesh.material_ids.resize(F0 + triangles);
    int32_t* counts = mesh.counts.data() + F0;
    int32_t* ids = mesh.material_ids.data() + F0;
    for (size_t t = 0; t < triangles; ++t) counts[t] = 3, ids[t] = id;
    mesh.indices.resize(I0 + triangles * 3);
    int32_t* corners = mesh.indices.data() + I0;
    // Wrapping, as appendGeometry moves corners past the points before them.
    const auto moved = [&](size_t corner) { return int32_t(uint32_t(int32_t(corner)) + uint32_t(P0)); };
    for (size_t t = 0; t < triangles; ++t) {
        corners[t * 3] = moved(s.corners[t * 3]);
        corners[t * 3 + 1] = moved(s.corners[t * 3 + 2]);
        corners[t * 3 + 2] = moved(s.corners[t * 3 + 1]);
    }
    return true;
}

}  // namespace

FaceMeshData ExtractFaceMeshData(SUMeshHelperRef helper, bool use_back, UvScale front_scale, UvScale back_scale) {
    FaceScratch scratch;
    extractInto(scratch, helper, use_back, front_scale, back_scale);
    return std::move(scratch.data);
}

void FillMeshFromFaceData(const FaceMeshData& data, std::shared_ptr<ms::Mesh> mesh) { fillMesh(data, *mesh); }

std::shared_ptr<ms::Mesh> BuildFaceMesh(SUFaceRef face, MaterialIdFunction material_id) {
    auto mesh = ms::Mesh::create();
    mesh->setIdentity();
    FaceScratch scratch;
    if (!buildFaceInto(face, material_id, *mesh, scratch)) return nullptr;
    return mesh;
}

namespace {

// The collection's faces; false when it holds none.
bool CollectionFaces(SUEntitiesRef entities, std::vector<SUFaceRef>& faces) {
    size_t count = 0;
    SUEntitiesGetNumFaces(entities, &count);
    if (count == 0) return false;
    faces.resize(count);
    size_t got = 0;
    if (SUEntitiesGetFaces(entities, count, faces.data(), &got) != SU_ERROR_NONE) got = 0;
    faces.resize(got);
    return true;
}

// A collection uses few materials; asking the caller's table once per material (and chunk)
// keeps the walk off the table's lock and its key text. Faces pass no texture-writer
// information, so the material alone decides the id. `known` must outlive the function.
MaterialIdFunction RememberingMaterialIds(const MaterialIdFunction& material_id,
                                          std::vector<std::pair<SUMaterialRef, int32_t>>& known) {
    if (!material_id) return nullptr;
    return [&material_id, &known](SUMaterialRef m, const TextureWriterlInfo& info) {
        for (const auto& [material, id] : known)
            if (SUAreEqual(material, m)) return id;
        const int32_t id = material_id(m, info);
        known.emplace_back(m, id);
        return id;
    };
}

// Faces [begin, end) of the collection appended into `mesh` in order, as BuildMeshFromFaces
// appends them.
void AppendFaces(SUEntitiesRef entities, const std::vector<SUFaceRef>& faces, size_t begin, size_t end,
                 const MaterialIdFunction& material_id, ms::Mesh& mesh) {
    const bool filter_selection =
        !t_live_conversion && ActiveExportRange.load(std::memory_order_relaxed) != 0 &&
        SUAreEqual(SelectionScopeEntities.load(std::memory_order_relaxed), entities);
    // Most faces of imported models are triangles: room for a triangle per face spares a
    // fresh mesh's arrays their regrowth while the faces come in.
    if (mesh.points.empty() && mesh.indices.empty() && end > begin) {
        const size_t faceCount = end - begin;
        mesh.points.reserve(3 * faceCount);
        mesh.normals.reserve(3 * faceCount);
        mesh.m_uv[0].reserve(3 * faceCount);
        mesh.indices.reserve(3 * faceCount);
        mesh.counts.reserve(faceCount);
        mesh.material_ids.reserve(faceCount);
    }
    // One scratch serves every face.
    FaceScratch scratch;
    // Every face lies in `entities`, so they share one owner, and the faces of a collection
    // sit on few layers: what a layer decides is asked of the host once per layer here, not
    // once per face (which made every face create and release a host string).
    std::optional<SUEntitiesParent> owner;
    std::vector<std::pair<SULayerRef, bool>> layers;
    const auto visible = [&](SUDrawingElementRef element) {
        bool hidden = false;
        SUDrawingElementGetHidden(element, &hidden);
        if (hidden) return false;
        SULayerRef layer = SU_INVALID;
        if (SUDrawingElementGetLayer(element, &layer) != SU_ERROR_NONE || SUIsInvalid(layer)) return true;
        for (const auto& [known, shows] : layers)
            if (SUAreEqual(known, layer)) return shows;
        if (!owner) owner = FindEntitiesOwner(entities);
        const bool shows = IsLayerShowingElements(layer, *owner);
        layers.emplace_back(layer, shows);
        return shows;
    };
    for (size_t i = begin; i < end; ++i) {
        mu::FaultPoint(mu::FaultSite::FaceWalk);
        // Live sync's conversions are not the export's to stop.
        if (!t_live_conversion) mu::ExportStopPoint();
        const SUFaceRef face = faces[i];
        if (filter_selection && !IsSelected(SUFaceToEntity(face))) continue;
        if (!visible(SUFaceToDrawingElement(face))) continue;
        appendFaceInto(face, material_id, mesh, scratch);
    }
}

// The chunks' meshes appended in order, as appendGeometry one after another would append
// them. When every chunk lays its channels out alike (each channel empty in all of them,
// or per point in all, or per corner in all, and material ids for all faces or none),
// each of those appends only copies, so the copies run side by side into arrays sized
// once; otherwise the chunks are appended one by one.
enum class Layout { Empty, PerPoint, PerCorner, Mixed };

// One channel's layout over all chunks, as each chunk says it.
template <class Member>
Layout CommonLayout(const std::vector<std::shared_ptr<ms::Mesh>>& parts, Member member) {
    bool empty = true, perPoint = true, perCorner = true;
    for (const auto& part : parts) {
        const auto& channel = member(*part);
        const size_t n = channel.size();
        const bool corner = part->isPerCorner(channel);
        empty = empty && n == 0;
        perPoint = perPoint && n != 0 && !corner && n == part->points.size();
        perCorner = perCorner && corner;
    }
    return empty ? Layout::Empty : perPoint ? Layout::PerPoint : perCorner ? Layout::PerCorner : Layout::Mixed;
}

// One array to fill: where it is, how big an element is, where each chunk's share starts
// and how to find a chunk's own array.
struct JoinCopy {
    char* out;
    size_t elementBytes;
    const std::vector<size_t>* starts;
    std::function<std::pair<const void*, size_t>(const ms::Mesh&)> source;
};

template <class Member>
void PlanCopy(std::vector<JoinCopy>& copies, ms::Mesh& mesh, const std::vector<std::shared_ptr<ms::Mesh>>& parts, Member member,
              const std::vector<size_t>& starts) {
    auto& array = member(mesh);
    using V = typename std::remove_reference_t<decltype(array)>::value_type;
    size_t total = 0;
    for (const auto& part : parts) total += member(*part).size();
    if (total == 0) return;
    array.resizeDiscard(total);
    copies.push_back({reinterpret_cast<char*>(array.data()), sizeof(V), &starts, [member](const ms::Mesh& m) {
                          const auto& a = member(const_cast<ms::Mesh&>(m));
                          return std::pair<const void*, size_t>(a.cdata(), a.size());
                      }});
}

void JoinParts(ms::Mesh& mesh, const std::vector<std::shared_ptr<ms::Mesh>>& parts) {
    const auto normals = [](ms::Mesh& m) -> auto& { return m.normals; };
    const auto tangents = [](ms::Mesh& m) -> auto& { return m.tangents; };
    const auto colors = [](ms::Mesh& m) -> auto& { return m.colors; };
    const auto velocities = [](ms::Mesh& m) -> auto& { return m.velocities; };
    const auto uv = [](int i) { return [i](ms::Mesh& m) -> auto& { return m.m_uv[i]; }; };
    const auto materialIds = [](ms::Mesh& m) -> auto& { return m.material_ids; };

    bool alike = mesh.points.empty() && mesh.indices.empty() && mesh.counts.empty();
    bool anyIds = false, allIds = true;
    for (const auto& part : parts) {
        const bool has = !part->material_ids.empty();
        anyIds = anyIds || has;
        allIds = allIds && has && part->material_ids.size() == part->counts.size();
    }
    alike = alike && (!anyIds || allIds);
    Layout layouts[4 + ms::Mesh::kUvChannels];
    layouts[0] = CommonLayout(parts, normals);
    layouts[1] = CommonLayout(parts, tangents);
    layouts[2] = CommonLayout(parts, colors);
    layouts[3] = CommonLayout(parts, velocities);
    for (int i = 0; i < ms::Mesh::kUvChannels; ++i) layouts[4 + i] = CommonLayout(parts, uv(i));
    for (Layout l : layouts) alike = alike && l != Layout::Mixed;
    if (!alike) {
        for (const auto& part : parts) mesh.appendGeometry(*part);
        return;
    }

    // Where each chunk's points, faces and corners start.
    const size_t n = parts.size();
    std::vector<size_t> points(n + 1), faces(n + 1), corners(n + 1);
    for (size_t k = 0; k < n; ++k) {
        points[k + 1] = points[k] + parts[k]->points.size();
        faces[k + 1] = faces[k] + parts[k]->counts.size();
        corners[k + 1] = corners[k] + parts[k]->indices.size();
    }
    const auto startsOf = [&](Layout l) -> const std::vector<size_t>& { return l == Layout::PerCorner ? corners : points; };
    // Sized, and their storage fetched, here on one thread; the chunks only write into it.
    std::vector<JoinCopy> copies;
    PlanCopy(copies, mesh, parts, [](ms::Mesh& m) -> auto& { return m.points; }, points);
    PlanCopy(copies, mesh, parts, [](ms::Mesh& m) -> auto& { return m.counts; }, faces);
    PlanCopy(copies, mesh, parts, materialIds, faces);
    PlanCopy(copies, mesh, parts, normals, startsOf(layouts[0]));
    PlanCopy(copies, mesh, parts, tangents, startsOf(layouts[1]));
    PlanCopy(copies, mesh, parts, colors, startsOf(layouts[2]));
    PlanCopy(copies, mesh, parts, velocities, startsOf(layouts[3]));
    for (int i = 0; i < ms::Mesh::kUvChannels; ++i) PlanCopy(copies, mesh, parts, uv(i), startsOf(layouts[4 + i]));
    mesh.indices.resizeDiscard(corners[n]);
    int32_t* indices = mesh.indices.data();
    mesh.corner_channels = 0;
    if (layouts[0] == Layout::PerCorner) mesh.setPerCorner(mesh.normals, true);
    if (layouts[1] == Layout::PerCorner) mesh.setPerCorner(mesh.tangents, true);
    if (layouts[2] == Layout::PerCorner) mesh.setPerCorner(mesh.colors, true);
    if (layouts[3] == Layout::PerCorner) mesh.setPerCorner(mesh.velocities, true);
    for (int i = 0; i < ms::Mesh::kUvChannels; ++i)
        if (layouts[4 + i] == Layout::PerCorner) mesh.setPerCorner(mesh.m_uv[i], true);

    // Isolated for the reason the chunks' build is.
    tbb::this_task_arena::isolate([&] {
        mu::ParallelFor(n, [&](size_t k) {
            const ms::Mesh& part = *parts[k];
            for (const JoinCopy& copy : copies) {
                const auto [in, count] = copy.source(part);
                if (count) std::memcpy(copy.out + (*copy.starts)[k] * copy.elementBytes, in, count * copy.elementBytes);
            }
            // Offset by the points before the chunk, wrapping as appendGeometry does.
            const int32_t* in = part.indices.cdata();
            int32_t* out = indices + corners[k];
            const uint32_t offset = uint32_t(points[k]);
            for (size_t c = 0, m = part.indices.size(); c < m; ++c) out[c] = int32_t(uint32_t(in[c]) + offset);
        });
    });
}

}  // namespace

std::shared_ptr<ms::Mesh> BuildMeshFromFaces(SUEntitiesRef entities, MaterialIdFunction material_id) {
    std::vector<SUFaceRef> faces;
    if (!CollectionFaces(entities, faces)) return nullptr;
    auto mesh = ms::Mesh::create();
    mesh->setIdentity();
    AppendFaces(entities, faces, 0, faces.size(), material_id, *mesh);
    mesh->updateDataFlags();
    return mesh;
}

std::shared_ptr<ms::Mesh> BuildMeshFromFacesParallel(SUEntitiesRef entities, MaterialIdFunction material_id) {
    std::vector<SUFaceRef> faces;
    if (!CollectionFaces(entities, faces)) return nullptr;
    auto mesh = ms::Mesh::create();
    mesh->setIdentity();
    const size_t chunks = (faces.size() + kFacesPerChunk - 1) / kFacesPerChunk;
    if (chunks <= 1) {
        std::vector<std::pair<SUMaterialRef, int32_t>> known;
        AppendFaces(entities, faces, 0, faces.size(), RememberingMaterialIds(material_id, known), *mesh);
    } else {
        std::vector<std::shared_ptr<ms::Mesh>> parts(chunks);
        // Isolated, so that a thread waiting here for the chunks never picks up unrelated
        // work of an enclosing loop, which might want a lock its caller holds.
        tbb::this_task_arena::isolate([&] {
            mu::ParallelFor(chunks, [&](size_t c) {
                auto part = ms::Mesh::create();
                part->setIdentity();
                std::vector<std::pair<SUMaterialRef, int32_t>> known;
                AppendFaces(entities, faces, c * kFacesPerChunk, std::min(faces.size(), (c + 1) * kFacesPerChunk),
                            RememberingMaterialIds(material_id, known), *part);
                parts[c] = std::move(part);
            });
        });
        JoinParts(*mesh, parts);
    }
    mesh->updateDataFlags();
    return mesh;
}
