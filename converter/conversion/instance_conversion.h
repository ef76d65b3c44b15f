#pragma once
// One placed instance (component instance, group or image) as renderer transforms, one
// per visible instance path, each referring to the mesh variant the mesh cache gives for
// that path; and the mesh of the faces lying directly in the model's root.
#include <memory>
#include <vector>

#include "converter/conversion/face_mesh.h"
#include "converter/ms/mesh.h"
#include "converter/ms/transform.h"
#include "orvex_host/su_api.h"

class MeshManager;

// Empty for anything but a component instance, group or image.
std::vector<std::shared_ptr<ms::Transform>> ConvertInstance(SUEntityRef entity, SUModelRef model, MeshManager& meshCache);

// Named "/0"; an empty identity mesh when the root holds no face.
std::shared_ptr<ms::Mesh> BuildRootMesh(SUModelRef model, MaterialIdFunction materialId);
