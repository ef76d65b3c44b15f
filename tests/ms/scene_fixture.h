/*
 * Builds small scene objects from fixed values, so two calls with the same arguments give separate
 * objects that can be compared by content. Each sample builder fills one kind of element and hands
 * it back through a shared pointer, and fullScene puts them together into one scene. The pieces
 * refer to each other by path string, not by pointer: the clip and the constraints name paths that
 * sampleTransform generates. Changing a path or a value here therefore changes the bytes and
 * hashes of whatever is built from it.
 */
#pragma once
// Scenes that hold every element kind the wire carries, shared by the scene and message
// suites and by the fuzz seed writer.
#include <cstring>
#include <memory>
#include <string>

#include "converter/ms/animation_clip.h"
#include "converter/ms/asset.h"
#include "converter/ms/camera.h"
#include "converter/ms/constraint.h"
#include "converter/ms/curve.h"
#include "converter/ms/instance_info.h"
#include "converter/ms/light.h"
#include "converter/ms/material.h"
#include "converter/ms/points.h"
#include "converter/ms/property_info.h"
#include "converter/ms/scene.h"
#include "converter/ms/transform.h"
#include "tests/ms/mesh_fixture.h"

namespace mstest {

// The argument drives identity and content together: 1 gives id 1, hostId 101, path "/0/1", x
// position 1 and reference "/[Mesh]1".
inline std::shared_ptr<ms::Transform> sampleTransform(int i) {
    auto t = ms::Transform::create();
    t->id = i;
    t->hostId = 100 + i;
    t->path = "/0/" + std::to_string(i);
    t->position = {float(i), 2, 3};
    t->rotation = {0, 0, 0, 1};
    t->scale = {1, 1, 1};
    // Sets all bits but the lowest two.
    t->visibility = ~3u;
    t->reference = "/[Mesh]" + std::to_string(i);
    ms::UserProperty p;
    p.name = "use_back_uv";
    // Alternates with the parity of i, so transforms 0, 1 and 2 carry 0, 1 and 0, and both values
    // appear in a full scene.
    p.setInt(i & 1);
    t->addUserProperty(std::move(p));
    t->updateDataFlags();
    return t;
}

inline std::shared_ptr<ms::Camera> sampleCamera() {
    auto c = ms::Camera::create();
    c->path = "/cam";
    c->position = {0, 1, 5};
    c->fieldOfView = 60;
    c->nearPlane = 0.1f;
    c->farPlane = 1000;
    // Each element equals its own index, so a dropped or swapped one shows up in a comparison.
    for (int i = 0; i < 16; ++i) c->matrixA[i] = float(i);
    c->updateDataFlags();
    return c;
}

inline std::shared_ptr<ms::Material> sampleMaterial(int id, const char* colour = "#FF8000") {
    auto m = ms::Material::create();
    m->name = "mat" + std::to_string(id);
    m->id = id;
    // Differs from the id for any id but 0 (7 gives 21), so mixing up the two fields is
    // noticeable.
    m->index = id * 3;
    m->label = "lbl";
    ms::MaterialParam c("diffuse_color");
    // The length counts the terminating null: "#FF8000" is passed as 8 bytes.
    c.setString(colour, std::strlen(colour) + 1);
    m->addParam(std::move(c));
    ms::MaterialParam t("template");
    // 15 characters plus the terminating null, as for the colour above.
    t.setString("template_custom", 16);
    m->addParam(std::move(t));
    ms::MaterialParam r("roughness");
    r.setFloat(0.25f);
    m->addParam(std::move(r));
    m->toggles.push_back({"_EMISSION", true});
    m->toggles.push_back({"_NORMALMAP", false});
    return m;
}

inline std::shared_ptr<ms::Light> sampleLight() {
    auto l = ms::Light::create();
    l->path = "/sun";
    l->rotation = {0, 0, 0, 1};
    l->mode1 = 1;
    l->color = {1, 0.5f, 0.25f, 1};
    l->intensity = 2;
    l->range = 40;
    l->maskBits = 0x11;
    l->updateDataFlags();
    // Added after updateDataFlags so that call cannot overwrite the bit, and with |= so the flags
    // it computed stay.
    l->dataFlags |= ms::Light::kHasMaskBits;
    return l;
}

inline std::shared_ptr<ms::Points> samplePoints() {
    auto p = ms::Points::create();
    p->path = "/0/cloud";
    // The arrays run in parallel, three elements each, one per point; adding a point means
    // extending all of them.
    setArray(p->points, {mu::float3{0, 0, 0}, {2, 4, 6}, {-1, 1, 0.5f}});
    setArray(p->rotations, {mu::Quaternion{0, 0, 0, 1}, {0, 1, 0, 0}, {1, 0, 0, 0}});
    setArray(p->directions, {mu::float3{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    setArray(p->attributes4, {mu::float4{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    setArray(p->attributes3, {mu::float3{7, 8, 9}, {1, 1, 1}, {2, 2, 2}});
    setArray(p->ids, {10, 11, 12});
    // Needs the points in place first; they span (-1, 0, 0) to (2, 4, 6).
    p->updateBounds();
    p->updateDataFlags();
    return p;
}

inline std::shared_ptr<ms::Curve> sampleCurve() {
    auto c = ms::Curve::create();
    c->path = "/0/wire";
    // The two splines fill different arrays: a has points0 and points2, b only points1. Together
    // they cover all three, and each also has an empty one.
    auto a = ms::CurveSpline::create();
    setArray(a->points0, {mu::float3{1, 2, 3}, {4, 5, 6}});
    setArray(a->points2, {mu::float3{7, 8, 9}});
    a->flag = true;
    auto b = ms::CurveSpline::create();
    setArray(b->points1, {mu::float3{-1, -2, -3}});
    c->splines = {a, b};
    c->updateDataFlags();
    return c;
}

// A mesh with every section, placed under the root.
inline std::shared_ptr<ms::Mesh> sampleMesh() {
    auto m = populated();
    m->path = "/0/mesh";
    return m;
}

// Two animations: a transform's translation (float3 keys) and a light's intensity.
inline std::shared_ptr<ms::AnimationClip> sampleClip() {
    auto clip = ms::AnimationClip::create();
    clip->name = "walk";
    clip->id = 12;
    clip->frameRate = 24;
    auto move = ms::Animation::create();
    move->entityType = int(ms::Entity::Type::Transform);
    move->path = "/0/1";
    auto t = ms::AnimationCurve::create();
    t->name = "Transform.translation";
    t->dataType = ms::AnimationCurve::kFloat3;
    t->flags = ms::AnimationCurve::kScaleBit | ms::AnimationCurve::kConversionBit;
    // Two keys of four floats, time first: (1, 2, 3) at time 0 and (4, 5, 6) at time 1.
    const float keys[8] = {0, 1, 2, 3, 1, 4, 5, 6};
    // The curve holds its keys as raw bytes, here 32, so the element layout is known only through
    // dataType.
    t->data.append(reinterpret_cast<const char*>(keys), sizeof keys);
    move->curves.push_back(t);
    auto glow = ms::Animation::create();
    glow->entityType = int(ms::Entity::Type::Light);
    glow->path = "/sun";
    auto i = ms::AnimationCurve::create();
    i->name = "Light.intensity";
    i->dataType = ms::AnimationCurve::kFloat;
    // Time and value pairs: 1 at time 0, 3 at time 2.
    const float ikeys[4] = {0, 1, 2, 3};
    i->data.append(reinterpret_cast<const char*>(ikeys), sizeof ikeys);
    glow->curves.push_back(i);
    clip->animations = {move, glow};
    return clip;
}

// Sizes the payload and then writes all n bytes, counting up from seed: 13 bytes from 'a' run 'a'
// to 'm'. The content is thus the same on each run.
template <class A>
void fillPayload(A& a, std::size_t n, char seed) {
    a.data.resizeDiscard(n);
    for (std::size_t i = 0; i < n; ++i) a.data[i] = char(seed + i);
}

// One of everything: every entity kind (transforms, a camera, a light, a mesh, a point
// cloud, a curve), every asset kind (a material, an animation clip and the three data
// assets), property and instance infos, all five constraint kinds and a second entity
// list.
inline std::shared_ptr<ms::Scene> fullScene() {
    auto s = ms::Scene::create();
    s->settings = {ms::Handedness::RightZUp, 39.3700787f};
    s->assets.push_back(sampleMaterial(7));
    auto file = ms::FileAsset::create();
    file->name = "readme";
    file->id = 1;
    fillPayload(*file, 13, 'a');
    s->assets.push_back(file);
    auto tex = ms::Texture::create();
    tex->name = "wood.png";
    tex->id = 2;
    tex->info0 = tex->info1 = 256;
    fillPayload(*tex, 64, 3);
    s->assets.push_back(tex);
    auto audio = ms::Audio::create();
    audio->name = "beep";
    audio->info2 = 44100;
    fillPayload(*audio, 9, 1);
    s->assets.push_back(audio);
    s->assets.push_back(sampleClip());

    // Yields "/0/0", "/0/1" and "/0/2", the paths that the clip and the constraints below point
    // at.
    for (int i = 0; i < 3; ++i) s->entities.push_back(sampleTransform(i));
    s->entities.push_back(sampleCamera());
    s->entities.push_back(sampleLight());
    s->entities.push_back(sampleMesh());
    s->entities.push_back(samplePoints());
    s->entities.push_back(sampleCurve());

    auto parent = ms::ParentConstraint::create();
    parent->path = "/0/1";
    parent->source_paths = {"/0/0", "/0/2"};
    // One offset per source path, so this count has to follow source_paths.
    parent->source_offsets.resizeDiscard(2);
    // Fills the first offset with bytes of 1 and the second with bytes of 2. The patterns only
    // tell the two apart; they are not meant as sensible transforms.
    for (std::size_t i = 0; i < 2; ++i) std::memset(parent->source_offsets[i].bytes, int(i + 1), 28);
    s->constraints.push_back(parent);
    s->constraints.push_back(ms::AimConstraint::create());
    s->constraints.push_back(ms::PositionConstraint::create());
    s->constraints.push_back(ms::RotationConstraint::create());
    auto scale = ms::ScaleConstraint::create();
    scale->path = "/0/2";
    s->constraints.push_back(scale);

    auto inst = ms::InstanceInfo::create();
    inst->path = "/[Mesh]1";
    inst->parent_path = "/0";
    inst->matrices.resizeDiscard(2);
    // Numbers the elements on across both matrices, 0 to 15 and then 16 to 31, so no two are
    // equal.
    for (int k = 0; k < 2; ++k)
        for (int e = 0; e < 16; ++e) inst->matrices[k][e] = float(k * 16 + e);
    s->instance_infos.push_back(inst);

    auto info = ms::PropertyInfo::create();
    info->name = "DCC_CONFIG";
    // Exactly the 15 characters of the text, without the terminating null that the material
    // strings include.
    info->setString("{\"version\":701}", 15);
    s->property_infos.push_back(info);

    // Index 9 lies outside the 0 to 2 used above, so "/0/9" occurs in this list alone.
    s->solo_entities.push_back(sampleTransform(9));
    return s;
}

}  // namespace mstest
