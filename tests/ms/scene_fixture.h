#pragma once
// Scenes that hold every element kind the wire carries, shared by the scene and message
// suites and by the fuzz seed writer.
#include <cstring>
#include <memory>
#include <string>

#include "converter/ms/asset.h"
#include "converter/ms/camera.h"
#include "converter/ms/constraint.h"
#include "converter/ms/instance_info.h"
#include "converter/ms/material.h"
#include "converter/ms/property_info.h"
#include "converter/ms/scene.h"
#include "converter/ms/transform.h"

namespace mstest {

inline std::shared_ptr<ms::Transform> sampleTransform(int i) {
    auto t = ms::Transform::create();
    t->id = i;
    t->hostId = 100 + i;
    t->path = "/0/" + std::to_string(i);
    t->position = {float(i), 2, 3};
    t->rotation = {0, 0, 0, 1};
    t->scale = {1, 1, 1};
    t->visibility = ~3u;
    t->reference = "/[Mesh]" + std::to_string(i);
    ms::UserProperty p;
    p.name = "use_back_uv";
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
    for (int i = 0; i < 16; ++i) c->matrixA[i] = float(i);
    c->updateDataFlags();
    return c;
}

inline std::shared_ptr<ms::Material> sampleMaterial(int id, const char* colour = "#FF8000") {
    auto m = ms::Material::create();
    m->name = "mat" + std::to_string(id);
    m->id = id;
    m->index = id * 3;
    m->label = "lbl";
    ms::MaterialParam c("diffuse_color");
    c.setString(colour, std::strlen(colour) + 1);
    m->addParam(std::move(c));
    ms::MaterialParam t("template");
    t.setString("template_custom", 16);
    m->addParam(std::move(t));
    ms::MaterialParam r("roughness");
    r.setFloat(0.25f);
    m->addParam(std::move(r));
    m->toggles.push_back({"_EMISSION", true});
    m->toggles.push_back({"_NORMALMAP", false});
    return m;
}

template <class A>
void fillPayload(A& a, std::size_t n, char seed) {
    a.data.resizeDiscard(n);
    for (std::size_t i = 0; i < n; ++i) a.data[i] = char(seed + i);
}

// One of everything: transforms, a camera, a material and the three data assets,
// property and instance infos, all five constraint kinds and a second entity list.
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

    for (int i = 0; i < 3; ++i) s->entities.push_back(sampleTransform(i));
    s->entities.push_back(sampleCamera());

    auto parent = ms::ParentConstraint::create();
    parent->path = "/0/1";
    parent->source_paths = {"/0/0", "/0/2"};
    parent->source_offsets.resizeDiscard(2);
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
    for (int k = 0; k < 2; ++k)
        for (int e = 0; e < 16; ++e) inst->matrices[k][e] = float(k * 16 + e);
    s->instance_infos.push_back(inst);

    auto info = ms::PropertyInfo::create();
    info->name = "DCC_CONFIG";
    info->setString("{\"version\":701}", 15);
    s->property_infos.push_back(info);

    s->solo_entities.push_back(sampleTransform(9));
    return s;
}

}  // namespace mstest
