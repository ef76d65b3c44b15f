// Faces of one entities collection as one mesh: material ids and their sides, texture
// coordinates and their channels, winding, filters, and triangulations that cover each
// face exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "converter/conversion/face_mesh.h"
#include "tests/conversion/host_fixture.h"

namespace {

using namespace convtest;

SUEntitiesRef Root(Model& m) { return SUEntitiesRef{m.root}; }

// Ids by material: the null material 7, others their entity id + 100; calls are counted.
struct IdTable {
    std::map<void*, int> calls;
    MaterialIdFunction fn() {
        return [this](SUMaterialRef m, const TextureWriterlInfo& info) {
            EXPECT_TRUE(SUIsInvalid(info.texture_writer) && info.texture_id == 0 && SUIsInvalid(info.face));
            ++calls[m.ptr];
            return m.ptr ? static_cast<orvex_host::Material*>(m.ptr)->id + 100 : 7;
        };
    }
};

MaterialSpec TexturedSpec(const char* name) {
    MaterialSpec s;
    s.name = name;
    s.type = MaterialType::Textured;
    s.texture_file = std::string(name) + ".png";
    s.texture_width = s.texture_height = 4;
    return s;
}

FaceSpec Triangle(Material* front, Material* back) {
    FaceSpec f;
    f.outer = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
    f.front = front;
    f.back = back;
    f.front_stq = {{2, 3, 2}, {4, 0, 1}, {0, 8, 4}};
    f.back_stq = {{1, 1, 1}, {3, 0, 1}, {0, 5, 1}};
    return f;
}

std::vector<float> Uv(const ms::Mesh& mesh, int channel) {
    std::vector<float> out;
    for (size_t i = 0; i < mesh.m_uv[channel].size(); ++i) {
        out.push_back(mesh.m_uv[channel].cdata()[i].x);
        out.push_back(mesh.m_uv[channel].cdata()[i].y);
    }
    return out;
}

std::vector<int32_t> Ints(const mu::BorrowingArray<int32_t>& a) { return {a.cdata(), a.cdata() + a.size()}; }

MaterialSpec Named(const char* name) {
    MaterialSpec s;
    s.name = name;
    return s;
}

// The host's own triangles of a face, each (a, b, c) written as (a + offset, c + offset,
// b + offset): the winding the mesh must have.
std::vector<int32_t> ReversedHostCorners(Face* face, int32_t offset = 0) {
    SUMeshHelperRef helper = SU_INVALID;
    SUMeshHelperCreate(&helper, SUFaceRef{face});
    size_t triangles = 0, got = 0;
    SUMeshHelperGetNumTriangles(helper, &triangles);
    std::vector<size_t> corners(triangles * 3);
    SUMeshHelperGetVertexIndices(helper, corners.size(), corners.data(), &got);
    SUMeshHelperRelease(&helper);
    std::vector<int32_t> out;
    for (size_t t = 0; t < triangles; ++t)
        for (size_t k : {0, 2, 1}) out.push_back(int32_t(corners[t * 3 + k]) + offset);
    return out;
}

void ExpectNear(const std::vector<float>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6 * (1 + std::fabs(want[i]))) << "at " << i;
}

TEST(FaceMesh, MaterialSidesIdsAndTextureChannels) {
    Model model;
    Material* tex = model.addMaterial(TexturedSpec("tex"));
    Material* plain = model.addMaterial(Named("plain"));
    const double k = 0.0254;
    struct Case {
        const char* what;
        Material *front, *back;
        int id;
        std::vector<double> uv0, uv1;
    };
    const std::vector<double> front_tex{1, -1.5, 4, 0, 0, -2}, front_m{1 * k, -1.5 * k, 4 * k, 0, 0, -2 * k};
    const std::vector<double> back_tex{1, -1, 3, 0, 0, -5}, back_m{k, -k, 3 * k, 0, 0, -5 * k};
    // Channel 1 only for a face that shows its back.
    const Case cases[] = {
        {"textured front: (s, t, q) = (2, 3, 2) gives (1, -1.5)", tex, nullptr, tex->id + 100, front_tex, {}},
        {"plain front: metres", plain, nullptr, plain->id + 100, front_m, {}},
        {"both sides: the front wins", plain, tex, plain->id + 100, front_m, {}},
        {"back only, textured: negated id, back in 0, front (metres) in 1", nullptr, tex, -(tex->id + 100), back_tex, front_m},
        {"back only, plain", nullptr, plain, -(plain->id + 100), back_m, front_m},
        {"no material: the null material's id, metres", nullptr, nullptr, 7, front_m, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Face* face = model.addFace(model.root, Triangle(c.front, c.back));
        IdTable ids;
        const auto mesh = BuildFaceMesh(SUFaceRef{face}, ids.fn());
        ASSERT_TRUE(mesh);
        EXPECT_EQ(ids.calls.size(), 1u) << "one material asked for";
        EXPECT_EQ(Ints(mesh->material_ids), std::vector<int32_t>{c.id});
        EXPECT_EQ(Ints(mesh->indices), ReversedHostCorners(face)) << "host corners a, b, c stored a, c, b";
        EXPECT_EQ(Ints(mesh->counts), std::vector<int32_t>{3});
        ExpectNear(Uv(*mesh, 0), c.uv0);
        ExpectNear(Uv(*mesh, 1), c.uv1);
        ASSERT_EQ(mesh->points.size(), 3u);
        EXPECT_EQ(mesh->points.cdata()[1].x, 10.0f) << "positions stay in inches";
        EXPECT_EQ(mesh->normals.cdata()[0].z, 1.0f);
        EXPECT_EQ(mesh->local_matrix, mu::Matrix4x4::identity());
        EXPECT_EQ(mesh->user_properties.size(), c.id < 0 ? 1u : 0u);
        if (c.id < 0) {
            EXPECT_EQ(mesh->user_properties[0].name, "use_back_uv");
        }
    }
}

TEST(FaceMesh, AnEmptyIdFunctionGivesZeroOnEitherSide) {
    Model model;
    Material* m = model.addMaterial(Named("m"));
    for (auto [front, back] : {std::pair<Material*, Material*>{m, nullptr}, {nullptr, m}, {nullptr, nullptr}}) {
        const auto mesh = BuildFaceMesh(SUFaceRef{model.addFace(model.root, Triangle(front, back))}, MaterialIdFunction{});
        ASSERT_TRUE(mesh);
        EXPECT_EQ(Ints(mesh->material_ids), std::vector<int32_t>{0});
    }
}

TEST(FaceMesh, CollectionsWithoutFacesHiddenFacesAndMixedSides) {
    Model model;
    Material* m = model.addMaterial(Named("m"));
    IdTable ids;
    EXPECT_EQ(BuildMeshFromFaces(Root(model), ids.fn()), nullptr) << "no faces: no mesh";

    Layer* off = model.addLayer("off", false);
    FaceSpec hidden = Square(1);
    hidden.hidden = true;
    model.addFace(model.root, hidden);
    model.addFace(model.root, Square(2, m, off));
    auto mesh = BuildMeshFromFaces(Root(model), ids.fn());
    ASSERT_TRUE(mesh) << "only hidden faces: an empty mesh";
    EXPECT_EQ(mesh->points.size(), 0u);
    EXPECT_EQ(mesh->local_matrix, mu::Matrix4x4::identity());
    EXPECT_TRUE(ids.calls.empty()) << "hidden faces are not converted";

    // A degenerate face is dropped; the others are appended in order, their channels kept
    // one entry per point whatever side each face uses.
    FaceSpec line;
    line.outer = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    model.addFace(model.root, line);
    model.addFace(model.root, Triangle(m, nullptr));
    model.addFace(model.root, Square(3));
    Face* back = model.addFace(model.root, Triangle(nullptr, m));
    mesh = BuildMeshFromFaces(Root(model), ids.fn());
    ASSERT_TRUE(mesh);
    ASSERT_EQ(mesh->points.size(), 3u + 4u + 3u);
    EXPECT_EQ(mesh->m_uv[0].size(), mesh->points.size());
    EXPECT_EQ(mesh->m_uv[1].size(), mesh->points.size());
    EXPECT_EQ(mesh->normals.size(), mesh->points.size());
    EXPECT_EQ(Ints(mesh->material_ids), (std::vector<int32_t>{m->id + 100, 7, 7, -(m->id + 100)}));
    EXPECT_EQ(Ints(mesh->counts), (std::vector<int32_t>{3, 3, 3, 3}));
    const auto idx = Ints(mesh->indices);
    EXPECT_EQ(std::vector<int32_t>(idx.end() - 3, idx.end()), ReversedHostCorners(back, 7)) << "offset by earlier points";
    EXPECT_TRUE(mesh->user_properties.empty()) << "a face's property stays with the face";
    // The back face's front coordinates sit in channel 1 at its own points.
    EXPECT_NEAR(mesh->m_uv[1].cdata()[7].x, 1 * 0.0254, 1e-7);
    EXPECT_NEAR(mesh->m_uv[0].cdata()[7].x, 1 * 0.0254, 1e-7);
}

// Channel 1 comes only with faces that show their back; appending pads it with zeros for
// the faces without it, before and after, so every channel stays one value per point, in
// line with the points, on the one-by-one walk and on the walk in chunks alike.
TEST(FaceMesh, AppendedFacesKeepTheirChannelsInLine) {
    Model model;
    Material* tex = model.addMaterial(TexturedSpec("tex"));
    // Front faces, then every 7th face showing its back, across several chunks.
    const size_t faces = kFacesPerChunk * 2 + 5;
    std::vector<bool> back(faces);
    for (size_t i = 0; i < faces; ++i) {
        back[i] = i % 7 == 3;
        FaceSpec f = Triangle(back[i] ? nullptr : tex, back[i] ? tex : nullptr);
        for (auto& p : f.outer) p.x += double(i) * 20;
        model.addFace(model.root, f);
    }
    IdTable ids;
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "in chunks" : "one by one");
        const auto mesh = parallel ? BuildMeshFromFacesParallel(Root(model), ids.fn()) : BuildMeshFromFaces(Root(model), ids.fn());
        ASSERT_TRUE(mesh);
        ASSERT_EQ(mesh->points.size(), faces * 3);
        ASSERT_EQ(mesh->m_uv[0].size(), faces * 3);
        ASSERT_EQ(mesh->m_uv[1].size(), faces * 3);
        ASSERT_EQ(mesh->normals.size(), faces * 3);
        EXPECT_EQ(mesh->corner_channels, 0u) << "a face's values are its points'";
        for (size_t i = 0; i < faces; ++i) {
            // Point 0 of face i: its position and both channels belong to that face.
            const size_t p = i * 3;
            ASSERT_EQ(mesh->points.cdata()[p].x, float(i * 20)) << i;
            const mu::float2 uv0 = mesh->m_uv[0].cdata()[p], uv1 = mesh->m_uv[1].cdata()[p];
            if (back[i]) {
                EXPECT_EQ(uv0.x, 1.0f) << i;                       // back (1, 1, 1), textured
                EXPECT_NEAR(uv1.x, 1 * 0.0254, 1e-7) << i;         // front (2, 3, 2) in metres
                EXPECT_NEAR(uv1.y, -1.5 * 0.0254, 1e-7) << i;
            } else {
                EXPECT_EQ(uv0.x, 1.0f) << i;                       // front (2, 3, 2), textured
                EXPECT_EQ(uv0.y, -1.5f) << i;
                EXPECT_EQ(uv1.x, 0.0f) << i;
                EXPECT_EQ(uv1.y, 0.0f) << i;
            }
        }
    }
}

TEST(FaceMesh, Layer0DecidesOnlyAtTheRoot) {
    Model model;
    model.setLayerVisible(model.layers[0], false);
    CurrentModelScope scope(&model);
    Definition* def = model.addDefinition("D");
    model.addFace(def->entities, Square(1, nullptr, model.layers[0]));
    model.addFace(model.root, Square(1, nullptr, model.layers[0]));
    EXPECT_EQ(BuildMeshFromFaces(SUEntitiesRef{def->entities}, {})->points.size(), 4u);
    EXPECT_EQ(BuildMeshFromFaces(Root(model), {})->points.size(), 0u);
}

}  // namespace

namespace {

// A collection's mesh is its faces' own meshes appended one after the other, bit for bit,
// whether built in one go or in pieces on several threads: every side, texture and shape
// of face, a face too thin to keep among them.
TEST(FaceMesh, ACollectionIsItsFacesAppendedInOrder) {
    Model model;
    Material* tex = model.addMaterial(TexturedSpec("tex"));
    Material* plain = model.addMaterial(Named("plain"));
    Definition* d = model.addDefinition("many");
    for (size_t i = 0; i < kFacesPerChunk * 2 + 37; ++i) {
        Material* sides[] = {tex, plain, nullptr};
        FaceSpec f;
        const double x = double(i % 40), y = double(i / 40);
        switch (i % 4) {
            case 0: f = Triangle(sides[i % 3], sides[(i / 3) % 3]); break;
            case 1: f.outer = {{x, y, 0}, {x + 1, y, 0}, {x + 1, y + 1, 0.5}, {x, y + 1, 0}}; break;
            case 2:
                f.outer = {{x, y, 0}, {x + 4, y, 0}, {x + 4, y + 4, 0}, {x, y + 4, 0}};
                f.holes = {{{x + 1, y + 1, 0}, {x + 2, y + 1, 0}, {x + 2, y + 2, 0}}};
                break;
            default: f.outer = {{x, y, 0}, {x + 1, y, 0}, {x + 2, y, 0}}; break;  // no area
        }
        if (i % 4 != 0) {
            f.front = i % 3 == 0 ? nullptr : sides[i % 3];
            f.back = sides[(i + 1) % 3];
        }
        model.addFace(d->entities, f);
    }
    IdTable ids;
    auto expected = ms::Mesh::create();
    expected->setIdentity();
    for (Face* face : d->entities->faces)
        if (auto one = BuildFaceMesh(SUFaceRef{face}, ids.fn())) expected->appendGeometry(*one);

    const auto same = [](const auto& a, const auto& b) {
        return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.cdata(), b.cdata(), a.size() * sizeof(*a.cdata())) == 0);
    };
    const SUEntitiesRef entities{d->entities};
    for (const auto& mesh : {BuildMeshFromFaces(entities, ids.fn()), BuildMeshFromFacesParallel(entities, ids.fn())}) {
        ASSERT_TRUE(mesh);
        EXPECT_TRUE(same(mesh->points, expected->points));
        EXPECT_TRUE(same(mesh->normals, expected->normals));
        EXPECT_TRUE(same(mesh->counts, expected->counts));
        EXPECT_TRUE(same(mesh->indices, expected->indices));
        EXPECT_TRUE(same(mesh->material_ids, expected->material_ids));
        for (int c = 0; c < ms::Mesh::kUvChannels; ++c) EXPECT_TRUE(same(mesh->m_uv[c], expected->m_uv[c])) << c;
        EXPECT_TRUE(mesh->tangents.empty() && mesh->colors.empty() && mesh->velocities.empty());
    }
}

}  // namespace
