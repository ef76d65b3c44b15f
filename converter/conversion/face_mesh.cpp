#include "converter/conversion/face_mesh.h"

#include <cstring>
#include <optional>

#include <tbb/task_arena.h>

#include "converter/conversion/model_queries.h"
#include "converter/conversion/selection_snapshot.h"
#include "converter/ms/user_property.h"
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

void extractInto(FaceScratch& s, SUMeshHelperRef helper, bool use_back, UvScale front_scale, UvScale back_scale) {
    size_t vertices = 0, triangles = 0;
    SUMeshHelperGetNumVertices(helper, &vertices);
    SUMeshHelperGetNumTriangles(helper, &triangles);
    helperArray(s.corners, helper, triangles * 3, SUMeshHelperGetVertexIndices);
    helperArray(s.points, helper, vertices, SUMeshHelperGetVertices);
    helperArray(s.normals, helper, vertices, SUMeshHelperGetNormals);
    helperArray(s.front, helper, vertices, SUMeshHelperGetFrontSTQCoords);
    if (use_back) helperArray(s.back, helper, vertices, SUMeshHelperGetBackSTQCoords);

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
        copyInto(mesh.m_uv[0], data.front_uv);
        // Channel 1 holds the front-side coordinates of every point, also where the front
        // is the side in use: a channel that some faces of a mesh have and others lack
        // would no longer line up with the points once faces are appended or refined.
        copyInto(mesh.m_uv[1], data.front_uv);
    }
    const size_t triangles = data.indices.size() / 3;
    mesh.counts.resize(triangles);
    for (size_t t = 0; t < triangles; ++t) mesh.counts.data()[t] = 3;
    mesh.indices.resize(data.indices.size());
    if (!data.indices.empty()) std::memcpy(mesh.indices.data(), data.indices.data(), data.indices.size() * sizeof(int32_t));
}

// The face into `mesh` (whose transform the caller has set to identity), reusing its
// arrays; false when the triangulation has fewer than 3 vertices.
bool buildFaceInto(SUFaceRef face, const MaterialIdFunction& material_id, ms::Mesh& mesh, FaceScratch& scratch) {
    const TextureWriterlInfo no_info;
    SUMaterialRef front = SU_INVALID, back = SU_INVALID, used = SU_INVALID;
    bool use_back = false;
    int32_t id = 0;
    if (SUFaceGetFrontMaterial(face, &front) == SU_ERROR_NONE && SUIsValid(front)) {
        used = front;
        if (material_id) id = material_id(front, no_info);
    } else if (SUFaceGetBackMaterial(face, &back) == SU_ERROR_NONE && SUIsValid(back)) {
        used = back;
        use_back = true;
        // Negated with wrap-around: the id of the back side's material is only marked.
        if (material_id) id = int32_t(0u - uint32_t(material_id(back, no_info)));
    } else if (material_id) {
        id = material_id(SUMaterialRef SU_INVALID, no_info);
    }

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
    // One face mesh and one scratch serve every face: each face is built into them as
    // BuildFaceMesh would build it, then appended.
    auto face_mesh = ms::Mesh::create();
    face_mesh->setIdentity();
    FaceScratch scratch;
    // Every face here lies in `entities`: its owner is looked up once, not once a face.
    std::optional<SUEntitiesParent> owner;
    for (size_t i = begin; i < end; ++i) {
        const SUFaceRef face = faces[i];
        if (filter_selection && !IsSelected(SUFaceToEntity(face))) continue;
        if (!IsDrawingElementVisible(SUFaceToDrawingElement(face), entities, owner)) continue;
        const MaterialIdFunction copy = material_id;
        if (buildFaceInto(face, copy, *face_mesh, scratch)) mesh.appendGeometry(*face_mesh);
    }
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
        for (const auto& part : parts) mesh->appendGeometry(*part);
    }
    mesh->updateDataFlags();
    return mesh;
}
