/*
 * Defines the shared state texts from the renderer link's own constants, so no spelling is
 * repeated here.
 */
#include "converter/services/render_state_names.h"

#include "converter/services/renderer_link.h"

namespace RenderStateNames {
// These have external linkage only through the header's extern declarations; a namespace-scope
// const is otherwise local to its file.
const std::string Ok = kRenderStateOk;
const std::string Cancel = kRenderStateCancel;
const std::string Rendering = kRenderStateRendering;
const std::string NotOpen = kRenderStateNotOpen;
const std::string Wait = kRenderStateWait;
const std::string ModelInvalid = kRenderStateModelInvalid;
}  // namespace RenderStateNames
