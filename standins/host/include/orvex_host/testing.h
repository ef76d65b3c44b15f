#pragma once
// What tests, demos and the Ruby extension reach of the host stand-in beyond the C API:
// live-handle counts, failure injection, the active model, the API version, model files
// and generators of large models.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvex_host/model.h"

namespace orvex_host {

// Objects a caller creates through the C API and must release.
enum class HandleKind { String, TypedValue, MeshHelper, ImageRep, InstancePath, EntityList, EntityListIterator, Model, Count };
const char* HandleKindName(HandleKind kind);
size_t LiveHandleCount(HandleKind kind);
size_t TotalLiveHandles();
// "" when nothing is live, otherwise one "<kind>: <count>" line per kind with live handles.
std::string LiveHandleReport();

// The next `times` calls of the named operation fail (SUTypedValueCreate gives
// SU_ERROR_GENERIC, SUModelCreateFromFile SU_ERROR_MODEL_INVALID, SUTextureWriteToFile and
// SUImageRepSaveToFile SU_ERROR_SERIALIZATION, SUInstancePathGetInstanceAtDepth
// SU_ERROR_GENERIC, SUModelGetSelection SU_ERROR_NO_DATA as for a model without a
// selection). 0 disarms.
enum class FailPoint { TypedValueCreate, FileLoad, TextureWrite, ImageRepSave, InstanceAtDepth, ModelSelection, Count };
void InjectFailure(FailPoint point, int times);
void ClearFailures();

// The next `times` calls of the named model-list function (SUModelGetComponentDefinitions,
// SUModelGetGroupDefinitions, SUModelGetImageDefinitions, SUModelGetMaterials,
// SUModelGetAllMaterials, SUModelGetLayers, SUModelGetScenes) throw
// std::runtime_error("host stand-in: injected failure in <function>"), as an allocation
// failure or a broken model inside the host would surface in-process. 0 disarms; so does
// ClearInjectedThrows.
void InjectThrow(const std::string& function, int times);
void ClearInjectedThrows();

// The next call of the named model-list function (as for InjectThrow) first sends `signal`
// to this process, then goes on as usual: the signal then arrives while the caller is in
// the middle of its native work, as one from outside would. 0 disarms; so does
// ClearInjectedThrows.
void InjectSignal(const std::string& function, int signal);

// The model SUApplicationGetActiveModel gives. The caller keeps ownership.
void SetActiveModel(Model* model);
Model* ActiveModel();

// The version SUGetAPIVersion reports (default 9.1).
void SetApiVersion(size_t major, size_t minor);

// The largest model file the host opens: 1 GiB. A model file is held in memory whole while
// it is built, and a name from outside may lead to a file of any size. Files that are not
// regular files (FIFOs, devices, directories) are refused as well, without waiting on them.
constexpr uint64_t kMaxModelFileBytes = uint64_t(1) << 30;

// Loads a model file; nullptr and a message (also written to the debugger output) on error.
std::unique_ptr<Model> LoadModelFile(const std::string& path, std::string* error = nullptr);
std::unique_ptr<Model> LoadModelText(const std::string& json_text, const std::string& base_dir, std::string* error = nullptr);

// Generators of large models.
// A definition "Cell" (one square face, material "Cell") placed rows x cols times at the
// root, spaced `spacing` inches apart.
std::unique_ptr<Model> MakeInstanceGrid(int rows, int cols, double spacing = 40);
// A definition "Terrain" of n x n square faces (2 * n * n triangles; n = 708 gives just
// over a million), placed once.
std::unique_ptr<Model> MakeTessellatedMesh(int n);
// `depth` definitions each holding one instance of the next, the innermost holding a face;
// every level placed `fanout` times in its parent.
std::unique_ptr<Model> MakeDeepNesting(int depth, int fanout = 1);
// `instances` component instances placed at the root over `definitions` definitions
// ("Part0", ...; instance i places definition i mod `definitions`), each definition a row
// of `triangles_per_definition` / 2 square faces. (200, 100000, 100) gives ten million
// placed triangles.
std::unique_ptr<Model> MakeInstancedScene(int definitions, int instances, int triangles_per_definition);

// Writes RGBA pixels as a PNG file; false (and no file) when it cannot be written.
bool WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba);

// The image format a file name's extension names (case-insensitive; PNG for any other).
enum class ImageFormat { Png, Jpeg, Bmp, Tga, Tiff };
ImageFormat ImageFormatOf(const std::string& path);
// Writes RGBA pixels in the format the extension names, as the host's image writers do:
// PNG, JPEG (alpha dropped), TIFF (LZW), and uncompressed 32-bit BMP and TGA. False, and
// no file of that name left, when the file cannot be written.
bool WriteImageFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba);

// The model drawn from its current camera (perspective or parallel) into width x height
// RGBA pixels, rows top down: its visible faces, with the world transforms of the
// instances and groups around them, flat-shaded in their front material's colour, else
// the nearest enclosing instance's material colour, else grey; the background is light.
std::vector<uint8_t> RenderModelPicture(const Model& model, int width, int height);
// The thumbnail is this many pixels wide and as high as the camera's aspect ratio makes
// it (4:3 when the camera has none; 144 for the 16:9 of the sample house): small enough
// for an icon, large enough to recognise the model.
constexpr int kThumbnailWidth = 256;
void ThumbnailSize(const Model& model, int& width, int& height);
// What the host's save_thumbnail does: the picture of the model at the thumbnail size
// written as a PNG file. False, and no file, when the path cannot be written.
bool SaveModelThumbnail(const Model& model, const std::string& path);

// Whether a pointer is a model that is alive in this process.
bool IsLiveModel(const void* model);

}  // namespace orvex_host
