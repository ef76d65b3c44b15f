#pragma once
// The walk of the model from its root entities through groups and component instances,
// which turns it into the plug-in library's node tree (see scene_walker.cpp). It goes 256
// levels deep: an instance inside more others is left out with all it holds, and the
// debugger output names its path.
#include <string>

#include "entity_processing/push_context.h"
#include "orvex_host/su_api.h"

namespace pellicor {

// The host's axes and inches turned into the renderer's: the first two axes exchanged in
// rows and columns, the translation multiplied by 2.54.
Matrix4F ToRendererMatrix(const Matrix4F& walk);
// A x B for column-major matrices (B applied first), computed in double.
Matrix4F ComposeMatrixF(const Matrix4F& a, const double b[16]);
Matrix4D ComposeMatrixD(const double a[16], const double b[16]);

extern const Matrix4F kIdentityF;
extern const Matrix4D kIdentityD;

struct WalkArgs {
    SUEntityRef entity;  // invalid for the root
    SUEntitiesRef entities;
    Matrix4F walk;
    Matrix4D merge;
    SUMaterialRef inherited;  // invalid when there is none
    std::u16string parentPath;
    bool visible = true;
    bool rootAdd = false;
    bool add = false;
    bool insideMergedNode = false;
};

void PushEntities(PushContext& push, const WalkArgs& args);

// The face-progress text for a percentage: 43 spaces before a one-digit value, 41 otherwise.
std::u16string FaceProgressText(int percent);

}  // namespace pellicor
