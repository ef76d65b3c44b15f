// Faces as lists of triangles of one material each, images as textured quads whose
// texture is written to a file and announced to the renderer as a material in XML. The
// renderer works in centimetres with the host's first two axes exchanged; the image quads
// keep the host's axis order, as the renderer's image materials expect.
#include "entity_processing/face_push.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "entity_processing/host_handles.h"
#include "entity_processing/ruby_access.h"
#include "entity_processing/scene_walker.h"
#include "platform/utf16.h"

namespace pellicor {

// Reading takes two host calls, first the length and then the bytes. The length leaves out the
// closing null, so the buffer has one extra byte that the last resize drops: "abc" reads into 4
// bytes and comes back as 3. If either call fails the result is "", which callers can't tell from
// an empty string.
std::string HostString::utf8() const {
    std::size_t length = 0;
    if (SUStringGetUTF8Length(ref_, &length) != SU_ERROR_NONE) return {};
    std::string out(length + 1, '\0');
    std::size_t copied = 0;
    if (SUStringGetUTF8(ref_, out.size(), out.data(), &copied) != SU_ERROR_NONE) return {};
    out.resize(std::min(copied, length));
    return out;
}

namespace {

// Host lengths are in inches. This factor scales the texture coordinates of faces without a
// texture, the other one scales positions.
constexpr double kInchesToMetres = 0.0254;
constexpr double kInchesToCentimetres = 2.54;

std::string MaterialName(SUMaterialRef material) {
    HostString name;
    if (SUMaterialGetName(material, name.out()) != SU_ERROR_NONE) return {};
    return name.utf8();
}

// Lets the scripts know of a material they have not met yet.
void RegisterMaterial(PushContext& push, SUMaterialRef material, const std::string& name) {
    // The lookup goes by name but the scripts are told the entity id. Nothing is stored here, so a
    // name that stays absent from the map is announced again with the next face that uses it.
    if (!NIL_P(HashGet(push.materialMap, Utf8String(name)))) return;
    std::int32_t id = 0;
    SUEntityGetID(SUMaterialToEntity(material), &id);
    Call(push.infoTrans, "add_material_to_map_C", {INT2NUM(id)});
}

void AppendEscaped(std::u16string& out, const std::u16string& text) {
    // A single pass over the input, so the ampersand of an entity just written is not escaped
    // again. Working by UTF-16 unit is enough, as no half of a surrogate pair equals one of the
    // five characters.
    for (char16_t c : text) {
        switch (c) {
            case u'&': out += u"&amp;"; break;
            case u'<': out += u"&lt;"; break;
            case u'>': out += u"&gt;"; break;
            case u'"': out += u"&quot;"; break;
            case u'\'': out += u"&apos;"; break;
            default: out += c;
        }
    }
}

// The base name as a file name inside the texture folder: a name from the model must not
// lead out of the folder, so separators the name still holds become "_".
std::string TextureFileComponent(const std::string& base_name) {
    std::string out = base_name;
    // Only the forward slash is handled, because ImageBaseName has already cut everything up to
    // the last backslash: "a/b.png" becomes "a_b.png". The material keeps the unchanged name.
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
}

}  // namespace

std::string ImageBaseName(const std::string& file_name) {
    const std::size_t slash = file_name.rfind('\\');
    // A name that ends in a backslash gives "", and PushImageQuad then draws nothing.
    return slash == std::string::npos ? file_name : file_name.substr(slash + 1);
}

void TextureCoordinate(double s, double t, double q, double s_scale, double t_scale, float out[2]) {
    // The host's coordinates are homogeneous, so s and t mean something only after division by q.
    // With scales of 1, (2, 3, 2) gives (1, -1.5).
    if (q == 0.0) {
        out[0] = 0.0f;
        out[1] = 0.0f;
        return;
    }
    out[0] = static_cast<float>(s / q * s_scale);
    out[1] = static_cast<float>(-(t / q) * t_scale);
}

// Normals can't go through the matrix as points do, since uneven scaling would tilt them off the
// surface. Scaling x by 2 gives the cofactors diag(1, 2, 2), so (1, 1, 0) becomes (1, 2, 0) before
// normalising. Unlike the inverse transpose, cofactors need no division by the determinant, and
// under a mirroring matrix the normal still matches the winding of the transformed triangle.
SUVector3D TransformNormal(const Matrix4D& m, const SUVector3D& n) {
    // L[r][c] = m[c * 4 + r]; the cofactor of (r, c) from the two other rows and columns.
    auto l = [&](int r, int c) { return m[c * 4 + r]; };
    auto cof = [&](int r, int c) {
        // Taking the next two rows and columns cyclically builds the cofactor's sign in, so no
        // separate alternating sign is needed.
        const int r0 = (r + 1) % 3, r1 = (r + 2) % 3, c0 = (c + 1) % 3, c1 = (c + 2) % 3;
        return l(r0, c0) * l(r1, c1) - l(r0, c1) * l(r1, c0);
    };
    const double in[3] = {n.x, n.y, n.z};
    double out[3];
    for (int r = 0; r < 3; ++r) out[r] = cof(r, 0) * in[0] + cof(r, 1) * in[1] + cof(r, 2) * in[2];
    const double length = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
    // Written as a negated comparison so that a NaN length also ends here; the second test catches
    // an overflow to infinity.
    if (!(length > 0.0) || !std::isfinite(length)) return {0, 0, 0};
    return {out[0] / length, out[1] / length, out[2] / length};
}

// The name must be the one later passed to maxAddTriangles, which is how the quad refers to this
// material. PushImageQuad uses the same string for both.
std::u16string MakeImageMaterialXml(const std::u16string& base_name, const std::u16string& file_path) {
    std::u16string xml = u"<Material><Name>";
    AppendEscaped(xml, base_name);
    xml += u"</ Name><Type>Custom</Type><Opacity>1.0</Opacity><DiffuseColor>#FFFFFF</DiffuseColor>"
           u"<EmissiveColor>#FFFFFF</EmissiveColor><EmissiveStrength>0</EmissiveStrength>"
           u"<TintColor>#FFFFFF</TintColor><Roughness>0.4</Roughness><BumpAmount>1.0</BumpAmount>"
           u"<Metallic>0</Metallic><Specular>0.30</Specular><IndexOfRefraction>1.52</IndexOfRefraction>"
           u"<IsSolidGlass>false</IsSolidGlass><TextureWidth>1.0</TextureWidth><TextureHeight>1.0</TextureHeight>"
           u"<DiffuseTexture><Filepath>";
    AppendEscaped(xml, file_path);
    xml += u"</Filepath><Brightness>1.0</Brightness><IsInverted>false</IsInverted>"
           u"<UseExplicitTransformation>false</UseExplicitTransformation><Width>1.0</Width><Height>1.0</Height>"
           u"<U_Offset>0.0</U_Offset><V_Offset>0.0</V_Offset><Rotation>0.0</Rotation></DiffuseTexture></Material>";
    return xml;
}

void PushFaces(PushContext& push, SUEntitiesRef entities, SUMaterialRef material, TextureScale scale) {
    const auto faces = HostList<SUFaceRef>(entities, SUEntitiesGetNumFaces, SUEntitiesGetFaces);
    for (SUFaceRef face : faces) {
        const SUDrawingElementRef element = SUFaceToDrawingElement(face);
        // Skipped faces never reach PushFace, so their materials are not registered and no mesh
        // helper is created for them.
        if (Hidden(element) || !OnVisibleLayer(element)) continue;
        PushFace(push, face, material, scale);
    }
}

void PushFace(PushContext& push, SUFaceRef face, SUMaterialRef inherited, TextureScale scale) {
    SUMaterialRef material = SU_INVALID;
    // Stays false for a back material and for an inherited one, so in both cases PushFaceMesh
    // reads the back side's texture coordinates.
    bool front = false;
    bool is_inherited = false;
    SUMaterialRef side = SU_INVALID;
    // The face's own front material wins, then its own back material, then the one handed down
    // from the caller. If none is valid the face is pushed with an empty material name.
    if (SUFaceGetFrontMaterial(face, &side) == SU_ERROR_NONE && SUIsValid(side)) {
        material = side;
        front = true;
    } else if (SUFaceGetBackMaterial(face, &side) == SU_ERROR_NONE && SUIsValid(side)) {
        material = side;
    } else if (SUIsValid(inherited)) {
        material = inherited;
        is_inherited = true;
    }

    std::u16string name;
    if (SUIsValid(material)) {
        const std::string utf8 = MaterialName(material);
        name = platform::Utf8ToUtf16(utf8);
        RegisterMaterial(push, material, utf8);
    }

    // The caller's scale belongs to the inherited material, so a face with its own material starts
    // again from 1. Without a texture the factor for metres is applied on top: an inherited scale
    // of (2, 3) becomes (0.0508, 0.0762).
    TextureScale used = is_inherited ? scale : TextureScale{};
    SUTextureRef texture = SU_INVALID;
    if (SUIsInvalid(material) || SUMaterialGetTexture(material, &texture) != SU_ERROR_NONE) {
        used.s *= kInchesToMetres;
        used.t *= kInchesToMetres;
    }
    PushFaceMesh(push, name, face, front, used.s, used.t);
}

void PushFaceMesh(PushContext& push, const std::u16string& material, SUFaceRef face, bool front, double s_scale,
                  double t_scale) {
    PushState& st = push.state;
    SUMeshHelperRef helper = SU_INVALID;
    // Helpers are kept by face handle, so a face met again through another instance is not
    // triangulated twice. They stay in the shared state after this call and must not be released
    // here. A failed creation is not stored.
    if (auto it = st.meshHelpers.find(face.ptr); it != st.meshHelpers.end()) {
        helper = it->second;
    } else {
        if (SUMeshHelperCreate(&helper, face) != SU_ERROR_NONE || SUIsInvalid(helper)) return;
        st.meshHelpers.emplace(face.ptr, helper);
    }

    // The results of these calls are not tested: a count that was not filled in stays 0 and the
    // face is left out.
    std::size_t vertex_count = 0, triangle_count = 0;
    SUMeshHelperGetNumVertices(helper, &vertex_count);
    SUMeshHelperGetNumTriangles(helper, &triangle_count);
    if (vertex_count == 0 || triangle_count == 0) return;
    // Keeps the corner count, three per triangle, within 32 bits. It is checked before the arrays
    // are sized.
    if (triangle_count > std::numeric_limits<std::uint32_t>::max() / 3) {
        throw std::runtime_error("a face has more triangles than the plug-in library takes in one call");
    }

    std::vector<std::size_t> indices(triangle_count * 3);
    std::vector<SUPoint3D> vertices(vertex_count);
    std::vector<SUVector3D> normals(vertex_count);
    std::vector<SUPoint3D> stq(vertex_count);
    std::size_t got = 0;
    SUMeshHelperGetVertexIndices(helper, indices.size(), indices.data(), &got);
    // Cuts an incomplete last triangle: 8 indices received leave 6.
    indices.resize(std::min(got, indices.size()) / 3 * 3);
    std::size_t got_vertices = 0, got_normals = 0, got_stq = 0;
    SUMeshHelperGetVertices(helper, vertex_count, vertices.data(), &got_vertices);
    SUMeshHelperGetNormals(helper, vertex_count, normals.data(), &got_normals);
    if (front) {
        SUMeshHelperGetFrontSTQCoords(helper, vertex_count, stq.data(), &got_stq);
    } else {
        SUMeshHelperGetBackSTQCoords(helper, vertex_count, stq.data(), &got_stq);
    }
    // Every index must name a vertex the helper gave, with its normal and coordinates.
    const std::size_t usable = std::min({got_vertices, got_normals, got_stq, vertex_count});
    // One index out of range drops the whole face, not just its triangle. With 10 vertices but
    // only 8 coordinates, an index of 8 or 9 is enough.
    if (indices.empty() ||
        std::any_of(indices.begin(), indices.end(), [&](std::size_t i) { return i >= usable; })) {
        return;
    }

    // The matrix is applied while the points are still in inches and in the host's axis order, so
    // it must come before the conversion below.
    if (st.faceMatrix) {
        SUTransformation t;
        std::copy(st.faceMatrix->begin(), st.faceMatrix->end(), t.values);
        for (std::size_t i = 0; i < usable; ++i) {
            SUPoint3DTransform(&t, &vertices[i]);
            normals[i] = TransformNormal(*st.faceMatrix, normals[i]);
        }
    }

    const std::size_t corners = indices.size();
    // The renderer gets no index list, so shared vertices are written out per corner: two
    // triangles over 4 vertices become 6 corners, with 18 position floats and 12 texture floats.
    std::vector<float> positions(corners * 3), corner_normals(corners * 3), uvs(corners * 2);
    for (std::size_t c = 0; c < corners; ++c) {
        const SUPoint3D& p = vertices[indices[c]];
        const SUVector3D& n = normals[indices[c]];
        const SUPoint3D& q = stq[indices[c]];
        // x and y change places and inches become centimetres: (1, 2, 3) is sent as (5.08, 2.54,
        // 7.62). Normals need the same exchange but no unit factor.
        positions[c * 3 + 0] = static_cast<float>(p.y * kInchesToCentimetres);
        positions[c * 3 + 1] = static_cast<float>(p.x * kInchesToCentimetres);
        positions[c * 3 + 2] = static_cast<float>(p.z * kInchesToCentimetres);
        corner_normals[c * 3 + 0] = static_cast<float>(n.y);
        corner_normals[c * 3 + 1] = static_cast<float>(n.x);
        corner_normals[c * 3 + 2] = static_cast<float>(n.z);
        // The host returns s, t and q in the x, y and z of a point.
        TextureCoordinate(q.x, q.y, q.z, s_scale, t_scale, &uvs[c * 2]);
    }
    st.plugin.maxAddTriangles(st.session, material.c_str(), static_cast<std::uint32_t>(corners / 3), positions.data(),
                              corner_normals.data(), uvs.data(), 0);
}

void PushImage(PushContext& push, SUImageRef image, const Matrix4F& renderer_matrix, const std::u16string& image_path,
               bool inside_merged_node, const Matrix4D& merge) {
    // A merged node is already open and takes the quad directly, so the image's placement has to
    // come from the merge matrix instead of a node matrix.
    if (inside_merged_node) {
        PushImageQuad(push, image, merge);
        return;
    }
    PushState& st = push.state;
    std::int32_t id = 0;
    SUEntityGetID(SUImageToEntity(image), &id);
    // The entity id fills the upper 32 bits and the lower half stays 0: id 5 gives 21474836480.
    const std::int64_t key = static_cast<std::int64_t>(id) << 32;
    // The lookup creates an empty entry for a new key, and that empty path marks an image with no
    // node yet.
    std::u16string& cached = st.nodePaths[key];
    // Clears the target path before either branch creates a node there.
    st.plugin.deleteNode(st.session, image_path.c_str());
    if (!cached.empty()) {
        st.plugin.duplicateNode(st.session, cached.c_str(), image_path.c_str(), renderer_matrix.data(),
                                image_path.c_str(), true);
        return;
    }
    cached = image_path;
    st.beginNode(image_path, renderer_matrix);
    // Identity, because the node opened above already carries the placement; passing it here too
    // would apply it twice.
    PushImageQuad(push, image, kIdentityD);
    st.endNode();
}

void PushImageQuad(PushContext& push, SUImageRef image, const Matrix4D& transform) {
    PushState& st = push.state;
    std::string file_name;
    {
        HostString name;
        if (SUImageGetFileName(image, name.out()) == SU_ERROR_NONE) file_name = name.utf8();
    }
    const std::string base_name = ImageBaseName(file_name);
    if (base_name.empty()) return;

    HostImageRep rep;
    if (SUImageGetImageRep(image, rep.get()) != SU_ERROR_NONE) return;

    const std::u16string base_name16 = platform::Utf8ToUtf16(base_name);
    const VALUE key = Utf8String(base_name);
    // The map is keyed by base name, so the first image with a given name supplies the file and
    // the material, and later ones only add their quad.
    if (NIL_P(HashGet(push.materialMap, key))) {
        HashSet(push.materialMap, key, INT2FIX(1));
        const VALUE model = Call(TopConstant("Sketchup"), "active_model");
        const std::string folder = StringBytes(Call(push.infoTrans, "get_texture_dir", {model}), "the texture folder");
        std::int64_t pid = 0;
        SUEntityGetPersistentID(SUImageToEntity(image), &pid);
        const std::u16string file_path = platform::Utf8ToUtf16(folder) + u"/" + DecimalText(pid) + u"_" +
                                         platform::Utf8ToUtf16(TextureFileComponent(base_name));
        // The host writes the file; its path goes through a host string, as the host's
        // own file names do.
        SUImageRepSaveToFile(rep.get(), HostString(file_path).utf8().c_str());
        // Announced after the file is saved, since the XML refers to it by path.
        st.plugin.addMaterial(st.session, base_name16.c_str(), MakeImageMaterialXml(base_name16, file_path).c_str());
    }

    std::size_t width = 0, height = 0;
    SUImageRepGetPixelDimensions(rep.get(), &width, &height);
    SUTransformation image_transform{};
    SUImageGetTransform(image, &image_transform);
    const Matrix4D m = ComposeMatrixD(transform.data(), image_transform.values);
    const double w = static_cast<double>(width), h = static_cast<double>(height);
    // Corners are in pixels, and the image's own transform takes them to inches. If that scales by
    // 0.1, an image 200 pixels wide spans 20 inches, or 50.8 cm.
    const double corners[4][3] = {{0, 0, 0}, {0, h, 0}, {w, 0, 0}, {w, h, 0}};  // A, B, C, D
    float points[4][3];
    for (int i = 0; i < 4; ++i) {
        const double x = corners[i][0], y = corners[i][1], z = corners[i][2];
        for (int r = 0; r < 3; ++r) {
            // The matrix is column-major, with the translation in elements 12 to 14.
            points[i][r] = static_cast<float>((m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r]) * kInchesToCentimetres);
        }
    }
    constexpr int kOrder[6] = {0, 3, 1, 3, 0, 2};  // (A, D, B), (D, A, C)
    // One pair per corner in kOrder's sequence, so both tables must change together. A is (0, 0),
    // B (0, -1), C (1, 0) and D (1, -1), with v negated as in TextureCoordinate; A and D have the
    // same values in both triangles.
    constexpr float kUv[12] = {0, 0, 1, -1, 0, -1, 1, -1, 0, 0, 1, 0};
    float positions[18];
    for (int c = 0; c < 6; ++c) {
        for (int r = 0; r < 3; ++r) positions[c * 3 + r] = points[kOrder[c]][r];
    }
    st.plugin.maxAddTriangles(st.session, base_name16.c_str(), 2, positions, nullptr, kUv, 2);
}

}  // namespace pellicor
