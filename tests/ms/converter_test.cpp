// Coordinate converters: every entity kind and field against hand-computed values, the
// converter list of scene import, the quarter turn of cameras and lights, animation
// curves, and input that views a received buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "converter/ms/animation.h"
#include "converter/ms/animation_clip.h"
#include "converter/ms/camera.h"
#include "converter/ms/curve.h"
#include "converter/ms/entity_converter.h"
#include "converter/ms/light.h"
#include "converter/ms/mesh.h"
#include "converter/ms/points.h"
#include "tests/ms/stream_fixture.h"

using namespace mstest;
using namespace ms;

namespace {

// Runs the coordinate converters on small hand-made inputs and compares the results with literals,
// so a wrong sign or component order shows up as a wrong number. The sample builders return fresh
// objects because converting changes its argument in place. Entities go through convert,
// animations through convertAnimation or convertAnimationClip, and GetEntityConverters supplies
// the list that import applies from front to back. The ownership tests first serialize or clone an
// object, convert the copy and then check that the source kept its values. kK is the sine and
// cosine of 45 degrees, which make up the quaternion of a quarter turn.
constexpr float kK = 0.70710677f;

mu::Matrix4x4 counting() {
    mu::Matrix4x4 m;
    // Each element is its index plus 1, so a value tells where it came from; elements 12 to 14 are
    // the translation, 13, 14 and 15.
    for (int i = 0; i < 16; ++i) m[i] = float(i + 1);
    return m;
}

template <class T>
void fill(T& t, const char* path) {
    t.path = path;
    t.position = {1, 2, 3};
    // The components all differ, so a swapped pair or a lost sign shows. The squares add up to
    // 0.95, so a converter that normalized the quaternion would fail the exact comparisons.
    t.rotation = {0.1f, 0.2f, 0.3f, 0.9f};
    t.scale = {4, 5, 6};
}

// The default path is top-level, which RotateX needs before it acts.
std::shared_ptr<Transform> sampleTransform(const char* path = "/a") {
    auto t = Transform::create();
    fill(*t, path);
    return t;
}
std::shared_ptr<Camera> sampleCamera() {
    auto c = Camera::create();
    fill(*c, "/cam");
    c->nearPlane = 0.5f;
    c->farPlane = 100;
    c->fieldOfView = 60;
    c->matrixA = counting();
    c->matrixB = counting();
    return c;
}
std::shared_ptr<Light> sampleLight() {
    auto l = Light::create();
    fill(*l, "/sun");
    l->range = 10;
    l->intensity = 2;
    return l;
}
std::shared_ptr<Points> samplePoints() {
    auto p = Points::create();
    fill(*p, "/cloud");
    // The vector is a temporary that dies with the statement, so assign has to copy the element,
    // and the array ends up owning its storage.
    p->points.assign(std::vector<mu::float3>{{1, 2, 3}}.data(), 1);
    p->directions.assign(std::vector<mu::float3>{{1, 2, 3}}.data(), 1);
    p->rotations.assign(std::vector<mu::Quaternion>{{0.1f, 0.2f, 0.3f, 0.9f}}.data(), 1);
    p->attributes3.assign(std::vector<mu::float3>{{1, 2, 3}}.data(), 1);
    p->attributes4.assign(std::vector<mu::float4>{{1, 2, 3, 4}}.data(), 1);
    return p;
}
// One point, normal, velocity, tangent and texture coordinate; a bone whose bind pose
// counts 1 to 16; a blend shape with one frame.
std::shared_ptr<Mesh> sampleMesh(const char* path = "/mesh") {
    auto m = Mesh::create();
    fill(*m, path);
    m->points.assign(std::vector<mu::float3>{{1, 2, 3}}.data(), 1);
    m->normals.assign(std::vector<mu::float3>{{0, 0.6f, 0.8f}}.data(), 1);
    m->velocities.assign(std::vector<mu::float3>{{4, 5, 6}}.data(), 1);
    // w holds -1 so that a converter treating it as a fourth coordinate, or resetting it to 1, is
    // caught.
    m->tangents.assign(std::vector<mu::float4>{{0.6f, 0.8f, 0, -1}}.data(), 1);
    m->colors.assign(std::vector<mu::float4>{{1, 2, 3, 4}}.data(), 1);
    m->m_uv[0].assign(std::vector<mu::float2>{{0.25f, 0.5f}}.data(), 1);
    m->counts.assign(std::vector<std::int32_t>{1}.data(), 1);
    m->indices.assign(std::vector<std::int32_t>{0}.data(), 1);
    auto bone = BoneData::create();
    bone->path = "/mesh/bone";
    bone->bind_pose = counting();
    bone->weights.assign(std::vector<float>{1}.data(), 1);
    m->bones.push_back(bone);
    auto frame = BlendShapeFrameData::create();
    frame->weight = 1;
    frame->points.assign(std::vector<mu::float3>{{1, 2, 3}}.data(), 1);
    frame->normals.assign(std::vector<mu::float3>{{0, 1, 0}}.data(), 1);
    frame->tangents.assign(std::vector<mu::float3>{{1, 0, 2}}.data(), 1);
    auto shape = BlendShapeData::create();
    shape->name = "smile";
    shape->frames.push_back(frame);
    m->blend_shapes.push_back(shape);
    // Comes after the last array is filled; a test below serializes this mesh without calling it
    // again.
    m->updateDataFlags();
    return m;
}

std::shared_ptr<Curve> sampleCurve() {
    auto c = Curve::create();
    fill(*c, "/wire");
    auto s = CurveSpline::create();
    s->points0.assign(std::vector<mu::float3>{{1, 2, 3}}.data(), 1);
    // A second array with other values, so converting points0 twice or skipping points2 is
    // noticed.
    s->points2.assign(std::vector<mu::float3>{{-1, 0, 5}}.data(), 1);
    c->splines.push_back(s);
    return c;
}

void expectVec(const mu::float3& v, mu::float3 e, const std::string& what) {
    // EXPECT_FLOAT_EQ allows 4 units in the last place, which covers the rounding of scaled
    // values, and treats -0 as equal to 0.
    EXPECT_FLOAT_EQ(v.x, e.x) << what;
    EXPECT_FLOAT_EQ(v.y, e.y) << what;
    EXPECT_FLOAT_EQ(v.z, e.z) << what;
}
void expectQuat(const mu::Quaternion& q, mu::Quaternion e, const std::string& what, float tol = 0) {
    // Sign changes and swaps do not round and can be compared with ==. Callers pass a tolerance
    // where multiplied terms may round differently.
    if (tol == 0) {
        EXPECT_EQ(q, e) << what;
        return;
    }
    EXPECT_NEAR(q.x, e.x, tol) << what;
    EXPECT_NEAR(q.y, e.y, tol) << what;
    EXPECT_NEAR(q.z, e.z, tol) << what;
    EXPECT_NEAR(q.w, e.w, tol) << what;
}

// A curve with keys at times 0, 1, ... and the given values.
std::shared_ptr<AnimationCurve> curveOf(const char* name, std::int32_t type, std::int32_t flags,
                                        std::vector<std::vector<float>> values) {
    auto c = AnimationCurve::create();
    c->name = name;
    c->dataType = type;
    c->flags = flags;
    const std::size_t ks = AnimationCurve::keySize(type);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // 20 bytes fit the largest key, a time and four floats; bytes that no value fills stay
        // zero.
        char key[20] = {};
        const float t = float(i);
        std::memcpy(key, &t, 4);
        if (type == AnimationCurve::kInt) {
            // An int key takes the first value alone, converted to int32 rather than copied as
            // float bits.
            const std::int32_t v = std::int32_t(values[i][0]);
            std::memcpy(key + 4, &v, 4);
        } else {
            std::memcpy(key + 4, values[i].data(), 4 * values[i].size());
        }
        c->data.append(key, ks);
    }
    return c;
}

std::vector<float> curveValues(const AnimationCurve& c, std::size_t i = 0) {
    float v[4];
    // Int keys come back as floats too, so one table of float vectors can serve all types.
    c.readValue(i, v);
    return std::vector<float>(v, v + AnimationCurve::valueComponents(c.dataType));
}

}  // namespace

// One row per converter and entity kind; the expected values are worked out by hand from
// the sample entities above (position (1,2,3), rotation (.1,.2,.3,.9), scale (4,5,6)).
TEST(EntityConverters, EveryKindByField) {
    const mu::Quaternion q{0.1f, 0.2f, 0.3f, 0.9f};
    // make builds a new entity for each row because convert changes its argument in place. The
    // casts in check hold only while make returns the kind named in the row.
    struct Case {
        const char* what;
        EntityConverterPtr conv;
        std::function<std::shared_ptr<Entity>()> make;
        std::function<void(Entity&)> check;
    };
    // These four instances serve many rows, so a converter must carry nothing over from one entity
    // to the next.
    auto scale2 = ScaleConverter::create(2);
    auto flipX = FlipX_HandednessCorrector::create();
    auto flipYZ = FlipYZ_ZUpCorrector::create();
    auto rotX = RotateX_ZUpCorrector::create();
    const std::vector<Case> cases = {
        {"scale transform", scale2, [] { return sampleTransform(); },
         [&](Entity& e) {
             auto& t = static_cast<Transform&>(e);
             expectVec(t.position, {2, 4, 6}, "position");
             expectQuat(t.rotation, q, "rotation stays");
             expectVec(t.scale, {4, 5, 6}, "scale stays");
         }},
        {"scale camera", scale2, [] { return sampleCamera(); },
         [](Entity& e) {
             auto& c = static_cast<Camera&>(e);
             expectVec(c.position, {2, 4, 6}, "position");
             EXPECT_EQ(c.nearPlane, 1);
             EXPECT_EQ(c.farPlane, 200);
             EXPECT_EQ(c.fieldOfView, 60);
             for (int i = 0; i < 16; ++i) {
                 // Elements 12 to 14, the translation, are lengths: 13, 14 and 15 become 26, 28
                 // and 30, while the rotation part and element 15 stay.
                 const float e1 = (i >= 12 && i <= 14) ? 2 * float(i + 1) : float(i + 1);
                 EXPECT_EQ(c.matrixA[i], e1) << i;
                 EXPECT_EQ(c.matrixB[i], e1) << i;
             }
         }},
        {"scale light", scale2, [] { return sampleLight(); },
         [](Entity& e) {
             auto& l = static_cast<Light&>(e);
             expectVec(l.position, {2, 4, 6}, "position");
             EXPECT_EQ(l.range, 20);
             EXPECT_EQ(l.intensity, 2);
         }},
        {"scale mesh", scale2, [] { return sampleMesh(); },
         [](Entity& e) {
             auto& m = static_cast<Mesh&>(e);
             expectVec(m.position, {2, 4, 6}, "position");
             expectVec(m.points[0], {2, 4, 6}, "points");
             expectVec(m.normals[0], {0, 0.6f, 0.8f}, "normals stay");
             expectVec(m.velocities[0], {4, 5, 6}, "velocities stay");
             EXPECT_EQ(m.tangents[0], (mu::float4{0.6f, 0.8f, 0, -1}));
             for (int i = 0; i < 16; ++i)
                 EXPECT_EQ(m.bones[0]->bind_pose[i], (i >= 12 && i <= 14) ? 2 * float(i + 1) : float(i + 1)) << i;
             const auto& f = *m.blend_shapes[0]->frames[0];
             expectVec(f.points[0], {2, 4, 6}, "frame points");
             expectVec(f.normals[0], {0, 1, 0}, "frame normals stay");
             expectVec(f.tangents[0], {1, 0, 2}, "frame tangents stay");
         }},
        {"scale points", scale2, [] { return samplePoints(); },
         [](Entity& e) {
             auto& p = static_cast<Points&>(e);
             expectVec(p.points[0], {2, 4, 6}, "points");
             expectVec(p.directions[0], {1, 2, 3}, "directions stay");
             expectVec(p.attributes3[0], {1, 2, 3}, "attributes3 stay");
         }},
        {"scale curve", scale2, [] { return sampleCurve(); },
         [](Entity& e) {
             auto& c = static_cast<Curve&>(e);
             expectVec(c.position, {2, 4, 6}, "position");
             expectVec(c.splines[0]->points0[0], {2, 4, 6}, "points0");
             expectVec(c.splines[0]->points2[0], {-2, 0, 10}, "points2");
         }},
        {"mirror transform", flipX, [] { return sampleTransform(); },
         [&](Entity& e) {
             auto& t = static_cast<Transform&>(e);
             expectVec(t.position, {-1, 2, 3}, "position");
             // Mirroring the x axis keeps the x and w of a rotation and reverses its y and z
             // parts; negating x alone would give a different rotation.
             expectQuat(t.rotation, {0.1f, -0.2f, -0.3f, 0.9f}, "rotation");
             expectVec(t.scale, {4, 5, 6}, "scale stays");
         }},
        {"mirror camera", flipX, [] { return sampleCamera(); },
         [](Entity& e) {
             auto& c = static_cast<Camera&>(e);
             // The matrix is mirrored on both sides: row 0 and column 0 change sign, and element
             // 0, which lies in both, changes twice and stays 1.
             const float m[16] = {1, -2, -3, -4, -5, 6, 7, 8, -9, 10, 11, 12, -13, 14, 15, 16};
             for (int i = 0; i < 16; ++i) EXPECT_EQ(c.matrixA[i], m[i]) << i;
             EXPECT_EQ(c.nearPlane, 0.5f);
         }},
        {"mirror light", flipX, [] { return sampleLight(); },
         [](Entity& e) {
             auto& l = static_cast<Light&>(e);
             expectQuat(l.rotation, {0.1f, -0.2f, -0.3f, 0.9f}, "rotation, no quarter turn");
             EXPECT_EQ(l.range, 10);
         }},
        {"mirror mesh", flipX, [] { return sampleMesh(); },
         [](Entity& e) {
             auto& m = static_cast<Mesh&>(e);
             expectVec(m.position, {-1, 2, 3}, "position");
             expectQuat(m.rotation, {0.1f, -0.2f, -0.3f, 0.9f}, "rotation");
             expectVec(m.points[0], {-1, 2, 3}, "points");
             expectVec(m.normals[0], {-0.0f, 0.6f, 0.8f}, "normals");
             expectVec(m.velocities[0], {-4, 5, 6}, "velocities");
             EXPECT_EQ(m.tangents[0], (mu::float4{-0.6f, 0.8f, 0, -1})) << "tangents keep w";
             EXPECT_EQ(m.colors[0], (mu::float4{1, 2, 3, 4}));
             EXPECT_EQ(m.indices[0], 0);
             const float pose[16] = {1, -2, -3, -4, -5, 6, 7, 8, -9, 10, 11, 12, -13, 14, 15, 16};
             for (int i = 0; i < 16; ++i) EXPECT_EQ(m.bones[0]->bind_pose[i], pose[i]) << i;
             const auto& f = *m.blend_shapes[0]->frames[0];
             expectVec(f.points[0], {-1, 2, 3}, "frame points");
             expectVec(f.normals[0], {0, 1, 0}, "frame normals");
             expectVec(f.tangents[0], {-1, 0, 2}, "frame tangents");
         }},
        {"mirror points", flipX, [] { return samplePoints(); },
         [](Entity& e) {
             auto& p = static_cast<Points&>(e);
             expectVec(p.points[0], {-1, 2, 3}, "points");
             expectVec(p.directions[0], {-1, 2, 3}, "directions");
             expectQuat(p.rotations[0], {0.1f, -0.2f, -0.3f, 0.9f}, "rotations");
             expectVec(p.attributes3[0], {1, 2, 3}, "attributes3 stay");
             EXPECT_EQ(p.attributes4[0], (mu::float4{1, 2, 3, 4}));
         }},
        {"mirror curve", flipX, [] { return sampleCurve(); },
         [](Entity& e) {
             auto& c = static_cast<Curve&>(e);
             expectVec(c.splines[0]->points0[0], {-1, 2, 3}, "points0");
             expectVec(c.splines[0]->points2[0], {1, 0, 5}, "points2");
         }},
        {"exchange transform", flipYZ, [] { return sampleTransform(); },
         [&](Entity& e) {
             auto& t = static_cast<Transform&>(e);
             // (x, y, z) becomes (x, z, -y), here (1, 3, -2). The scale follows the same swap
             // without the sign, since a negative factor would mirror the object.
             expectVec(t.position, {1, 3, -2}, "position");
             expectQuat(t.rotation, {0.1f, 0.3f, -0.2f, 0.9f}, "rotation, no quarter turn");
             expectVec(t.scale, {4, 6, 5}, "scale");
         }},
        {"exchange camera", flipYZ, [] { return sampleCamera(); },
         [](Entity& e) {
             auto& c = static_cast<Camera&>(e);
             expectVec(c.position, {1, 3, -2}, "position");
             // Exchanged rotation (0.1, 0.3, -0.2, 0.9), then (x) (-k, 0, 0, k).
             expectQuat(c.rotation, {kK * (0.1f - 0.9f), kK * (0.3f + 0.2f), kK * (0.3f - 0.2f), kK * (0.9f + 0.1f)},
                        "rotation with the quarter turn", 1e-6f);
             // The exchange is applied to columns and rows alike: 1 and 2 swap, and the new 2 is
             // negated. So row 1 is the old row 2, 9 10 11 12, turned into 9 11 -10 12, and row 2
             // is the old row 1 negated, with the 6 negated twice and so positive.
             const float m[16] = {1, 3, -2, 4, 9, 11, -10, 12, -5, -7, 6, -8, 13, 15, -14, 16};
             for (int i = 0; i < 16; ++i) EXPECT_EQ(c.matrixB[i], m[i]) << i;
         }},
        {"exchange light", flipYZ, [] { return sampleLight(); },
         [](Entity& e) {
             auto& l = static_cast<Light&>(e);
             // The quarter turn is multiplied on the right of the exchanged rotation, so it
             // happens in the light's own frame; the mesh and points rows below get none.
             expectQuat(l.rotation, {kK * (0.1f - 0.9f), kK * (0.3f + 0.2f), kK * (0.3f - 0.2f), kK * (0.9f + 0.1f)},
                        "rotation with the quarter turn", 1e-6f);
             EXPECT_EQ(l.range, 10);
         }},
        {"exchange mesh", flipYZ, [] { return sampleMesh(); },
         [](Entity& e) {
             auto& m = static_cast<Mesh&>(e);
             expectVec(m.position, {1, 3, -2}, "position");
             expectQuat(m.rotation, {0.1f, 0.3f, -0.2f, 0.9f}, "rotation, no quarter turn");
             expectVec(m.scale, {4, 6, 5}, "scale");
             expectVec(m.points[0], {1, 3, -2}, "points");
             expectVec(m.normals[0], {0, 0.8f, -0.6f}, "normals");
             expectVec(m.velocities[0], {4, 6, -5}, "velocities");
             EXPECT_EQ(m.tangents[0], (mu::float4{0.6f, 0, -0.8f, -1})) << "tangents keep w";
             EXPECT_EQ(m.m_uv[0][0], (mu::float2{0.25f, 0.5f}));
             const float pose[16] = {1, 3, -2, 4, 9, 11, -10, 12, -5, -7, 6, -8, 13, 15, -14, 16};
             for (int i = 0; i < 16; ++i) EXPECT_EQ(m.bones[0]->bind_pose[i], pose[i]) << i;
             const auto& f = *m.blend_shapes[0]->frames[0];
             expectVec(f.points[0], {1, 3, -2}, "frame points");
             expectVec(f.normals[0], {0, 0, -1}, "frame normals");
             expectVec(f.tangents[0], {1, 2, 0}, "frame tangents");
         }},
        {"exchange points", flipYZ, [] { return samplePoints(); },
         [](Entity& e) {
             auto& p = static_cast<Points&>(e);
             expectVec(p.points[0], {1, 3, -2}, "points");
             // Directions differ from points here: y and z swap, but the 2 keeps its sign. Sharing
             // the point code would give -2.
             expectVec(p.directions[0], {1, 3, 2}, "directions without a sign");
             expectQuat(p.rotations[0], {0.1f, 0.3f, -0.2f, 0.9f}, "rotations");
             expectVec(p.attributes3[0], {1, 2, 3}, "attributes3 stay");
             expectQuat(p.rotation, {0.1f, 0.3f, -0.2f, 0.9f}, "no quarter turn for points");
         }},
        {"exchange curve", flipYZ, [] { return sampleCurve(); },
         [](Entity& e) {
             auto& c = static_cast<Curve&>(e);
             expectVec(c.splines[0]->points0[0], {1, 3, -2}, "points0");
             expectVec(c.splines[0]->points2[0], {-1, 5, 0}, "points2");
         }},
        {"rotate top-level transform", rotX, [] { return sampleTransform("/a"); },
         [](Entity& e) {
             auto& t = static_cast<Transform&>(e);
             expectVec(t.position, {1, 3, -2}, "position");
             // Here the quarter turn stands on the left, so it is applied in the parent's frame:
             // with R = (-k, 0, 0, k) the x part is k * 0.1 - k * 0.9. In the exchange rows for
             // cameras and lights it stands on the right, after y and z were swapped.
             expectQuat(t.rotation, {kK * (0.1f - 0.9f), kK * (0.2f + 0.3f), kK * (0.3f - 0.2f), kK * (0.9f + 0.1f)},
                        "R (x) rotation");
             expectVec(t.scale, {4, 6, 5}, "scale");
         }},
        {"rotate top-level camera as a transform", rotX, [] { return sampleCamera(); },
         [](Entity& e) {
             auto& c = static_cast<Camera&>(e);
             expectVec(c.position, {1, 3, -2}, "position");
             // RotateX turns the entity's transform and leaves the camera matrices alone, unlike
             // the mirror and the exchange above.
             EXPECT_EQ(c.matrixA, counting());
         }},
        {"rotate top-level points as a transform", rotX, [] { return samplePoints(); },
         [](Entity& e) {
             auto& p = static_cast<Points&>(e);
             expectVec(p.position, {1, 3, -2}, "position");
             // The points are stored relative to the transform that has just been turned; turning
             // them too would apply the rotation twice.
             expectVec(p.points[0], {1, 2, 3}, "points stay");
         }},
        {"rotate top-level mesh as a transform", rotX, [] { return sampleMesh(); },
         [](Entity& e) {
             auto& m = static_cast<Mesh&>(e);
             expectVec(m.position, {1, 3, -2}, "position");
             expectVec(m.scale, {4, 6, 5}, "scale");
             expectVec(m.points[0], {1, 2, 3}, "points stay");
             expectVec(m.normals[0], {0, 0.6f, 0.8f}, "normals stay");
             EXPECT_EQ(m.bones[0]->bind_pose, counting());
         }},
        {"rotate a nested mesh not at all", rotX, [] { return sampleMesh("/a/mesh"); },
         [](Entity& e) { expectVec(static_cast<Mesh&>(e).position, {1, 2, 3}, "position"); }},
        {"rotate top-level curve as a transform", rotX, [] { return sampleCurve(); },
         [](Entity& e) {
             auto& c = static_cast<Curve&>(e);
             expectVec(c.position, {1, 3, -2}, "position");
             expectVec(c.splines[0]->points0[0], {1, 2, 3}, "points stay");
         }},
        {"rotate top-level light as a transform", rotX, [] { return sampleLight(); },
         [](Entity& e) { expectVec(static_cast<Light&>(e).position, {1, 3, -2}, "position"); }},
    };
    for (const Case& c : cases) {
        auto e = c.make();
        c.conv->convert(*e);
        // Adds the row's name to the failures reported by check, whose own messages name at most
        // the field.
        SCOPED_TRACE(c.what);
        c.check(*e);
    }
}

TEST(EntityConverters, PlainEntitiesPassUnchanged) {
    // The braces form one list, so the create functions must all return the same pointer type for
    // this to compile.
    for (const auto& conv : {ScaleConverter::create(2), FlipX_HandednessCorrector::create(), FlipYZ_ZUpCorrector::create(),
                             RotateX_ZUpCorrector::create()}) {
        auto e = Entity::create();
        e->path = "/x";
        conv->convert(*e);
        EXPECT_EQ(e->path, "/x");
        // Empty arrays and spline lists are no error.
        auto p = Points::create();
        auto c = Curve::create();
        c->splines.push_back(CurveSpline::create());
        auto m = Mesh::create();  // no arrays, bones or blend shapes
        auto hollow = Mesh::create();
        // A null entry in bones has to be skipped rather than dereferenced. The frame added below
        // exists but has no arrays filled.
        hollow->bones.push_back(nullptr);
        hollow->blend_shapes.push_back(BlendShapeData::create());
        hollow->blend_shapes[0]->frames.push_back(BlendShapeFrameData::create());
        conv->convert(*p);
        conv->convert(*c);
        conv->convert(*m);
        conv->convert(*hollow);
        EXPECT_TRUE(m->points.empty());
        EXPECT_TRUE(p->points.empty());
    }
    // A factor of 1 still multiplies (an unset position stays +inf).
    auto t = sampleTransform();
    ScaleConverter::create(1)->convert(*t);
    expectVec(t->position, {1, 2, 3}, "factor 1");
}

TEST(SceneImport, ConverterListBySettings) {
    // As the table shows, handedness 1 asks for the mirror, 2 for the change of up axis and 3 for
    // both; mode picks how the up axis changes.
    struct Case {
        std::int32_t handedness;
        float scale;
        std::int32_t mode;
        std::vector<const char*> kinds;
    };
    // Names the concrete class of a converter, so the test can compare kinds and order as plain
    // text; ? marks a class it does not know.
    auto kindOf = [](const EntityConverterPtr& c) -> const char* {
        if (dynamic_cast<ScaleConverter*>(c.get())) return "scale";
        if (dynamic_cast<FlipX_HandednessCorrector*>(c.get())) return "flipx";
        if (dynamic_cast<FlipYZ_ZUpCorrector*>(c.get())) return "flipyz";
        if (dynamic_cast<RotateX_ZUpCorrector*>(c.get())) return "rotatex";
        return "?";
    };
    // The order is fixed: scale, then mirror, then up axis. A scale of 1 adds no converter. Mode 0
    // chooses the exchange and mode 1 the rotation, while mode 4 adds neither, so handedness 3
    // with mode 4 leaves just the mirror.
    for (const Case& c : {Case{0, 1, 0, {}}, Case{1, 1, 0, {"flipx"}}, Case{2, 1, 0, {"flipyz"}}, Case{2, 1, 1, {"rotatex"}},
                          Case{3, 2, 0, {"scale", "flipx", "flipyz"}}, Case{3, 1, 1, {"flipx", "rotatex"}},
                          Case{3, 1, 4, {"flipx"}}, Case{0, 39.3700787f, 0, {"scale"}}}) {
        auto list = GetEntityConverters(c.handedness, c.scale, c.mode);
        // Strings, because comparing const char* values would compare addresses.
        std::vector<std::string> got, want(c.kinds.begin(), c.kinds.end());
        for (const auto& conv : list) got.push_back(kindOf(conv));
        EXPECT_EQ(got, want) << c.handedness << " " << c.scale << " " << c.mode;
    }
    // The factor is the inverse of the setting: 1 / 39.3700787 = 0.0254. front() is the scale
    // converter because it comes first in the list.
    auto scale = std::dynamic_pointer_cast<ScaleConverter>(GetEntityConverters(3, 39.3700787f, 0).front());
    EXPECT_FLOAT_EQ(scale->factor(), 0.0254f);
}

// The package writer's settings: handedness 3, scale 39.3700787, mode 0.
TEST(SceneImport, PackageSettingsMapPositionsToMetresYUp) {
    auto list = GetEntityConverters(3, 39.3700787f, 0);
    auto t = Transform::create();
    t->path = "/0/1";
    t->position = {100, 200, 300};
    // In list order (100, 200, 300) is scaled to (2.54, 5.08, 7.62), mirrored to (-2.54, 5.08,
    // 7.62) and exchanged to (-2.54, 7.62, -5.08).
    for (const auto& c : list) c->convert(*t);
    expectVec(t->position, {0.0254f * -100, 0.0254f * 300, 0.0254f * -200}, "0.0254 x (-x, z, -y)");

    auto cam = Camera::create();
    // The exchange leaves the identity rotation as it is, so what remains in the result is the
    // quarter turn by itself: -90 degrees about x.
    cam->rotation = {0, 0, 0, 1};
    FlipYZ_ZUpCorrector::create()->convert(*cam);
    expectQuat(cam->rotation, {-0.70710677f, 0, 0, 0.70710677f}, "camera at rest");
}

TEST(SceneImport, RepeatedAxisConvertersComeBackAround) {
    auto yz = FlipYZ_ZUpCorrector::create();
    auto t = sampleTransform("/a/b");
    // The position runs (1, 2, 3), (1, 3, -2), (1, -2, -3), (1, -3, 2) and back to the start. The
    // scale takes no signs and is back after two steps already.
    for (int i = 0; i < 4; ++i) yz->convert(*t);
    EXPECT_EQ(t->position, (mu::float3{1, 2, 3}));
    EXPECT_EQ(t->scale, (mu::float3{4, 5, 6}));
    expectQuat(t->rotation, {0.1f, 0.2f, 0.3f, 0.9f}, "FlipYZ four times");

    auto rx = RotateX_ZUpCorrector::create();
    // The path has to be top-level here, or the converter would do nothing and the position check
    // would pass without testing anything.
    auto r = sampleTransform("/a");
    for (int i = 0; i < 4; ++i) rx->convert(*r);
    EXPECT_EQ(r->position, (mu::float3{1, 2, 3}));
    // Four turns of 90 degrees make 360, and a quaternion changes sign over a full circle; q and
    // -q are the same rotation. Only after eight turns do the numbers themselves return. Products
    // with k round, hence the tolerance.
    expectQuat(r->rotation, {-0.1f, -0.2f, -0.3f, -0.9f}, "four quarter turns: the same rotation, negated", 1e-6f);
    for (int i = 0; i < 4; ++i) rx->convert(*r);
    expectQuat(r->rotation, {0.1f, 0.2f, 0.3f, 0.9f}, "eight", 1e-6f);
}

TEST(SceneImport, RotateXActsOnlyOnTopLevelPaths) {
    auto rx = RotateX_ZUpCorrector::create();
    struct Case {
        const char* path;
        bool turns;
    };
    // A path is top-level when it starts with a slash and has no second one. Entities and
    // animations follow the same rule, so both are run on each path.
    for (Case c : {Case{"/a", true}, Case{"/0", true}, Case{"/a/b", false}, Case{"a", false}, Case{"", false}, Case{"a/b", false}}) {
        auto t = sampleTransform(c.path);
        rx->convert(*t);
        EXPECT_EQ(t->position == (mu::float3{1, 3, -2}), c.turns) << c.path;
        auto a = Animation::create();
        a->path = c.path;
        a->curves = {curveOf("Transform.translation", 4, 3, {{1, 2, 3}})};
        rx->convertAnimation(*a);
        EXPECT_EQ(curveValues(*a->curves[0]) == (std::vector<float>{1, 3, -2}), c.turns) << c.path;
    }
}

// ---- animation curves ------------------------------------------------------------------------

TEST(AnimationConversion, RotationCurvesTurnOnlyForCamerasAndLights) {
    auto yz = FlipYZ_ZUpCorrector::create();
    // The turn needs both an entity type of 2 or 3 and the exact name Transform.rotation; a longer
    // name or another prefix is not enough.
    struct Case {
        std::int32_t entityType;
        const char* name;
        bool turns;
    };
    for (Case c : {Case{1, "Transform.rotation", false}, Case{2, "Transform.rotation", true}, Case{3, "Transform.rotation", true},
                   Case{4, "Transform.rotation", false}, Case{5, "Transform.rotation", false},
                   Case{2, "Transform.rotationX", false}, Case{3, "Light.rotation", false}}) {
        auto a = Animation::create();
        a->entityType = c.entityType;
        a->path = "/a/b";
        // The identity quaternion is not changed by swapping y and z, so any difference in the
        // result comes from the quarter turn alone.
        a->curves = {curveOf(c.name, 6, AnimationCurve::kConversionBit, {{0, 0, 0, 1}})};
        // This converter does its work on the whole animation, since a curve alone does not know
        // the entity type that decides about the turn.
        yz->convertAnimation(*a);
        const std::vector<float> turned{-0.70710677f, 0, 0, 0.70710677f}, plain{0, 0, 0, 1};
        EXPECT_EQ(curveValues(*a->curves[0]), c.turns ? turned : plain) << c.entityType << " " << c.name;
        // Called on the curve alone, this converter does nothing.
        yz->convertAnimationCurve(*a->curves[0]);
        EXPECT_EQ(curveValues(*a->curves[0]), c.turns ? turned : plain);
    }
}

TEST(AnimationConversion, CurveKeysByConverterAndFlags) {
    const std::int32_t S = AnimationCurve::kScaleBit, C = AnimationCurve::kConversionBit, V = AnimationCurve::kScaleVectorBit;
    struct Case {
        const char* what;
        EntityConverterPtr conv;
        std::int32_t type, flags;
        std::vector<float> in, out;
    };
    auto scale2 = ScaleConverter::create(2);
    auto fx = FlipX_HandednessCorrector::create();
    auto yz = FlipYZ_ZUpCorrector::create();
    auto rx = RotateX_ZUpCorrector::create();
    // Each converter first looks at its flag: scale needs S, the others need C. V marks a vector
    // of scale factors, which the mirror leaves alone and the exchange and rotation swap without a
    // sign, (1, 2, 3) to (1, 3, 2). Int keys pass the scale and the exchange unchanged, and
    // scaling leaves quaternions as well. In float4 keys all four components are scaled, while the
    // mirror and the exchange keep the fourth.
    const std::vector<Case> cases = {
        {"scale float with scale bit", scale2, 2, S, {3}, {6}},
        {"scale float2", scale2, 3, S, {1, 2}, {2, 4}},
        {"scale float4, all four", scale2, 5, S, {1, 2, 3, 4}, {2, 4, 6, 8}},
        {"scale without the bit", scale2, 4, C, {1, 2, 3}, {1, 2, 3}},
        {"scale leaves quaternions", scale2, 6, S, {0, 0, 0, 1}, {0, 0, 0, 1}},
        {"scale leaves ints", scale2, 1, S, {7}, {7}},
        {"mirror float3", fx, 4, C, {1, 2, 3}, {-1, 2, 3}},
        {"mirror float4", fx, 5, C, {1, 2, 3, 4}, {-1, 2, 3, 4}},
        {"mirror quaternion", fx, 6, C, {0.1f, 0.2f, 0.3f, 0.9f}, {0.1f, -0.2f, -0.3f, 0.9f}},
        {"mirror leaves scale vectors", fx, 4, C | V, {1, 2, 3}, {1, 2, 3}},
        {"mirror without conversion bit", fx, 4, S, {1, 2, 3}, {1, 2, 3}},
        {"exchange float3", yz, 4, C, {1, 2, 3}, {1, 3, -2}},
        {"exchange scale vector", yz, 4, C | V, {1, 2, 3}, {1, 3, 2}},
        {"exchange float4", yz, 5, C, {1, 2, 3, 4}, {1, 3, -2, 4}},
        {"exchange float4 scale vector", yz, 5, C | V, {1, 2, 3, 4}, {1, 3, 2, 4}},
        {"exchange quaternion", yz, 6, C, {0.1f, 0.2f, 0.3f, 0.9f}, {0.1f, 0.3f, -0.2f, 0.9f}},
        {"exchange without conversion bit", yz, 4, S, {1, 2, 3}, {1, 2, 3}},
        {"exchange leaves ints", yz, 1, C, {1}, {1}},
        {"rotate float3", rx, 4, C, {1, 2, 3}, {1, 3, -2}},
        {"rotate scale vector", rx, 4, C | V, {1, 2, 3}, {1, 3, 2}},
        {"rotate quaternion", rx, 6, C, {0, 0, 0, 1}, {-kK, 0, 0, kK}},
        {"rotate without conversion bit", rx, 6, 0, {0, 0, 0, 1}, {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        auto a = Animation::create();
        // A top-level path, so that the RotateX rows take effect.
        a->path = "/top";
        // Two equal keys, so a converter that handles just the first is caught. The name k keeps
        // the camera and light quarter turn out of the exchange rows.
        a->curves = {curveOf("k", c.type, c.flags, {c.in, c.in})};
        auto clip = AnimationClip::create();
        clip->animations = {a};
        c.conv->convertAnimationClip(*clip);
        EXPECT_EQ(curveValues(*a->curves[0], 0), c.out) << c.what;
        EXPECT_EQ(curveValues(*a->curves[0], 1), c.out) << c.what;
        float t;
        // Key 1 starts one key size into the data and begins with its time, 1.0; a converter
        // writing one float too early would overwrite it.
        std::memcpy(&t, a->curves[0]->data.cdata() + AnimationCurve::keySize(c.type), 4);
        EXPECT_EQ(t, 1.0f) << c.what << ": times stay";
    }
    // Unknown data type: nothing read, nothing written.
    auto odd = AnimationCurve::create();
    odd->flags = S | C;
    odd->data.resize(8);
    // There is nothing to compare: the loop passes when the calls return. The exchange converter
    // is left out, as it does nothing on a lone curve.
    for (const auto& conv : {scale2, fx, rx}) conv->convertAnimationCurve(*odd);
}

TEST(AnimationConversion, ImportCleansThenConverts) {
    auto a = Animation::create();
    a->entityType = 1;
    a->path = "/a";
    // The scale curve is all +inf, so the clean-up drops it before a converter runs. The
    // translation has flags 3, which include the scale and the conversion bit, so it is both
    // scaled and turned.
    a->curves = {curveOf("Transform.translation", 4, 3, {{100, 200, 300}}),
                 curveOf("Transform.scale", 4, 6, {{INFINITY, INFINITY, INFINITY}})};
    ImportAnimation(GetEntityConverters(3, 39.3700787f, 0), a);
    ASSERT_EQ(a->curves.size(), 1u);
    const auto v = curveValues(*a->curves[0]);
    EXPECT_FLOAT_EQ(v[0], 0.0254f * -100);
    EXPECT_FLOAT_EQ(v[1], 0.0254f * 300);
    EXPECT_FLOAT_EQ(v[2], 0.0254f * -200);
}

// ---- borrowed and shared input ---------------------------------------------------------------

// Entities and clips read from a MemoryStream view its buffer; converting them must copy
// first and leave the received bytes as they were.
TEST(ConverterOwnership, ConvertingStreamViewsLeavesTheBufferUnchanged) {
    auto points = samplePoints();
    auto curve = sampleCurve();
    // The mesh sample does this in its builder; the points sample does not, so it is done here
    // before serializing.
    points->updateDataFlags();
    auto a = Animation::create();
    a->path = "/a";
    a->curves = {curveOf("Transform.translation", 4, 3, {{1, 2, 3}})};
    auto clip = AnimationClip::create();
    clip->animations = {a};
    const Bytes image = bytesOf([&](std::ostream& os) {
        points->serialize(os);
        curve->serialize(os);
        clip->serialize(os);
    });
    auto s = streamOf(StreamKind::Memory, image);
    auto p2 = std::static_pointer_cast<Points>(Entity::create(*s));
    auto c2 = std::static_pointer_cast<Curve>(Entity::create(*s));
    // Entity::create consumes the type ids of the points and the curve. The clip is read directly,
    // so its 4-byte asset type has to be skipped by hand.
    s->ignore(4);
    auto clip2 = AnimationClip::create();
    clip2->deserialize(*s);
    // Without borrowed arrays the converters could not reach the buffer and the test would prove
    // nothing, so it stops here.
    ASSERT_TRUE(p2->points.isBorrowing() && c2->splines[0]->isBorrowing() && clip2->animations[0]->curves[0]->data.isBorrowing());
    // Scale setting 2 means a factor of 0.5: (1, 2, 3) becomes (0.5, 1, 1.5), mirrored (-0.5, 1,
    // 1.5), exchanged (-0.5, 1.5, -1).
    for (const auto& conv : GetEntityConverters(3, 2, 0)) {
        conv->convert(*p2);
        conv->convert(*c2);
        conv->convertAnimationClip(*clip2);
    }
    const auto& buf = static_cast<mu::MemoryStream&>(*s).getBuffer();
    EXPECT_EQ(std::memcmp(buf.cdata(), image.data(), image.size()), 0);
    expectVec(p2->points[0], {-0.5f, 1.5f, -1}, "points converted");
    expectVec(c2->splines[0]->points0[0], {-0.5f, 1.5f, -1}, "spline converted");
    EXPECT_EQ(curveValues(*clip2->animations[0]->curves[0]), (std::vector<float>{-0.5f, 1.5f, -1}));
    // Arrays the converters do not touch still view the buffer.
    EXPECT_TRUE(p2->attributes3.isBorrowing());
}

TEST(ConverterOwnership, ConvertingACloneLeavesTheSourceCurveAlone) {
    auto source = sampleCurve();
    auto copy = std::static_pointer_cast<Curve>(source->clone());
    // The clone shares the spline record, so writing into it would change the source; the
    // converter has to give the clone a record of its own first.
    ASSERT_EQ(copy->splines[0], source->splines[0]);
    ScaleConverter::create(10)->convert(*copy);
    expectVec(copy->splines[0]->points0[0], {10, 20, 30}, "clone converted");
    expectVec(source->splines[0]->points0[0], {1, 2, 3}, "source unchanged");

    auto pts = samplePoints();
    // A clone that is not detached views the source's arrays, so the mirror must copy before it
    // writes.
    auto view = std::static_pointer_cast<Points>(pts->clone(false));
    FlipX_HandednessCorrector::create()->convert(*view);
    expectVec(pts->points[0], {1, 2, 3}, "source points unchanged");
    expectVec(view->points[0], {-1, 2, 3}, "clone points mirrored");
}

// A mesh read from a MemoryStream views the buffer with its arrays, its bones' weights
// and its frames' arrays: converting it copies each array it writes and nothing else.
TEST(ConverterOwnership, ConvertingAReceivedMeshLeavesTheBufferUnchanged) {
    auto mesh = sampleMesh();
    const Bytes image = bytesOf([&](std::ostream& os) { mesh->serialize(os); });
    auto s = streamOf(StreamKind::Memory, image);
    auto m = std::static_pointer_cast<Mesh>(Entity::create(*s));
    // Looks at the frame as it was read. After converting, the checks go through m again, because
    // the converter may have put a new record in its place.
    const auto& frame = *m->blend_shapes[0]->frames[0];
    ASSERT_TRUE(m->points.isBorrowing() && m->tangents.isBorrowing() && frame.points.isBorrowing() &&
                m->bones[0]->weights.isBorrowing());
    for (const auto& conv : GetEntityConverters(3, 2, 0)) conv->convert(*m);
    const auto& buf = static_cast<mu::MemoryStream&>(*s).getBuffer();
    EXPECT_EQ(std::memcmp(buf.cdata(), image.data(), image.size()), 0);
    // Scale 1/2, mirror, exchange: (x, y, z) to 0.5 (-x, z, -y).
    expectVec(m->points[0], {-0.5f, 1.5f, -1}, "points converted");
    expectVec(m->normals[0], {0, 0.8f, -0.6f}, "normals converted");
    EXPECT_EQ(m->tangents[0], (mu::float4{-0.6f, 0, -0.8f, -1}));
    expectVec(m->blend_shapes[0]->frames[0]->points[0], {-0.5f, 1.5f, -1}, "frame points converted");
    // 13 * 0.5 is 6.5, and the mirror negates it; the exchange leaves element 12 where it is.
    EXPECT_EQ(m->bones[0]->bind_pose[12], -6.5f);
    // Arrays the converters do not touch still view the buffer.
    EXPECT_TRUE(m->indices.isBorrowing() && m->colors.isBorrowing() && m->m_uv[0].isBorrowing());
    EXPECT_TRUE(m->bones[0]->weights.isBorrowing());
}

// A clone shares its source's bone and blend-shape records (and, unless detached, views
// its arrays): converting the clone must leave the source as it was.
TEST(ConverterOwnership, ConvertingAMeshCloneLeavesTheSourceAlone) {
    // Detaching copies the arrays but not the bone and blend-shape records, which both kinds of
    // clone share with the source, as the two ASSERTs confirm.
    for (bool detach : {false, true}) {
        SCOPED_TRACE(detach ? "detached clone" : "viewing clone");
        auto source = sampleMesh();
        auto copy = std::static_pointer_cast<Mesh>(source->clone(detach));
        ASSERT_EQ(copy->bones[0], source->bones[0]);
        ASSERT_EQ(copy->blend_shapes[0], source->blend_shapes[0]);
        FlipX_HandednessCorrector::create()->convert(*copy);
        ScaleConverter::create(10)->convert(*copy);
        expectVec(copy->points[0], {-10, 20, 30}, "clone points converted");
        // 13 becomes -13 and then -130. Element 1 is not part of the translation, so it is just
        // mirrored to -2.
        EXPECT_EQ(copy->bones[0]->bind_pose[12], -130) << "mirrored, then scaled";
        EXPECT_EQ(copy->bones[0]->bind_pose[1], -2);
        expectVec(copy->blend_shapes[0]->frames[0]->points[0], {-10, 20, 30}, "clone frame converted");
        // Records replaced for the clone have to carry over what these converters do not touch:
        // name, path and weights.
        EXPECT_EQ(copy->blend_shapes[0]->name, "smile");
        EXPECT_EQ(copy->bones[0]->path, "/mesh/bone");
        EXPECT_EQ(copy->bones[0]->weights[0], 1.0f);

        expectVec(source->points[0], {1, 2, 3}, "source points unchanged");
        EXPECT_EQ(source->bones[0]->bind_pose, counting());
        expectVec(source->blend_shapes[0]->frames[0]->points[0], {1, 2, 3}, "source frame unchanged");
        expectVec(source->blend_shapes[0]->frames[0]->normals[0], {0, 1, 0}, "source frame normals unchanged");
    }
}
