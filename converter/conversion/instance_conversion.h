#pragma once
// One placed instance (component instance, group or image) as renderer transforms, one
// per visible instance path, each referring to the mesh variant the mesh cache gives for
// that path; and the mesh of the faces lying directly in the model's root.
#include <memory>
#include <string>
#include <vector>

#include "converter/conversion/face_mesh.h"
#include "converter/ms/mesh.h"
#include "converter/ms/transform.h"
#include "orvex_host/su_api.h"

class MeshManager;

// What converting a placed instance (component instance, group or image) starts from.
struct InstanceFacts {
    SUComponentDefinitionRef definition = SU_INVALID;
    // "[D]" and the definition's entity id: the start of a merged node's name.
    std::string keyName;
    // The instance's own visibility (hidden flag and layer).
    bool ownVisible = true;
    // An image, or a definition holding at least one face.
    bool hasGeometry = false;
};
InstanceFacts DescribeInstance(SUEntityRef entity);

// Empty for anything but a component instance, group or image.
std::vector<std::shared_ptr<ms::Transform>> ConvertInstance(SUEntityRef entity, SUModelRef model, MeshManager& meshCache);

// Named "/0"; an empty identity mesh when the root holds no face.
std::shared_ptr<ms::Mesh> BuildRootMesh(SUModelRef model, MaterialIdFunction materialId);
