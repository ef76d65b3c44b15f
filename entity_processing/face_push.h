#pragma once
// Faces and images of one entities collection into the open plug-in node (see
// face_push.cpp).
#include <string>

#include "entity_processing/push_context.h"
#include "orvex_host/su_api.h"

namespace pellicor {

struct TextureScale {
    double s = 1.0;
    double t = 1.0;
};

void PushFaces(PushContext& push, SUEntitiesRef entities, SUMaterialRef material, TextureScale scale);
void PushFace(PushContext& push, SUFaceRef face, SUMaterialRef inherited, TextureScale scale);
void PushFaceMesh(PushContext& push, const std::u16string& material, SUFaceRef face, bool front, double s_scale,
                  double t_scale);
void PushImage(PushContext& push, SUImageRef image, const Matrix4F& renderer_matrix, const std::u16string& image_path,
               bool inside_merged_node, const Matrix4D& merge);
void PushImageQuad(PushContext& push, SUImageRef image, const Matrix4D& transform);

// The material the renderer gets for an image: its texture file and fixed settings. Name
// and path are escaped for XML.
std::u16string MakeImageMaterialXml(const std::u16string& base_name, const std::u16string& file_path);

// The file name after the last backslash (the whole name when there is none).
std::string ImageBaseName(const std::string& file_name);

// A texture coordinate from the host's (s, t, q): (s / q x sScale, -(t / q) x tScale), and
// (0, 0) where q is 0.
void TextureCoordinate(double s, double t, double q, double s_scale, double t_scale, float out[2]);

// The cofactor matrix of the upper 3x3 part of a column-major matrix applied to a normal,
// normalised; the zero vector when the result has no length.
SUVector3D TransformNormal(const Matrix4D& m, const SUVector3D& n);

}  // namespace pellicor
