#ifndef ORVEX_HOST_SU_API_H
#define ORVEX_HOST_SU_API_H
/* The host's C API as the converter and Pellicor call it, served by our in-memory model.
 *
 * Conventions every function follows:
 *  - A handle is one pointer wide; the same object always gives the same pointer, also
 *    through the To/From cast functions (a group and an image are component instances).
 *  - Functions return an SUResult. A failing call leaves the caller's outputs untouched.
 *  - Output handles of objects the caller must release (strings, typed values, mesh
 *    helpers, image reps, instance paths, entity lists, iterators, models) must arrive
 *    invalid (SU_ERROR_OVERWRITE_VALID otherwise). Getters that fill a string, typed value,
 *    image rep or entity list take an already created one.
 *  - Any number of threads may read a model at once; edits made through the stand-in's
 *    C++ or Ruby side take the model's writer lock.
 *  - Transformations hold 16 doubles in four groups of four; a point is the row vector
 *    (x, y, z, 1) times the matrix, so the fourth group is the translation. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SU_EXPORT __attribute__((visibility("default")))
#else
#define SU_EXPORT
#endif

typedef enum {
    SU_ERROR_NONE = 0,
    SU_ERROR_NULL_POINTER_INPUT = 1,
    SU_ERROR_INVALID_INPUT = 2,
    SU_ERROR_NULL_POINTER_OUTPUT = 3,
    SU_ERROR_INVALID_OUTPUT = 4,
    SU_ERROR_OVERWRITE_VALID = 5,
    SU_ERROR_GENERIC = 6,
    SU_ERROR_SERIALIZATION = 7,
    SU_ERROR_OUT_OF_RANGE = 8,
    SU_ERROR_NO_DATA = 9,
    SU_ERROR_INSUFFICIENT_SIZE = 10,
    SU_ERROR_UNKNOWN_EXCEPTION = 11,
    SU_ERROR_MODEL_INVALID = 12 /* a model file that cannot be read or is malformed */
} SUResult;

#define SU_DEFINE_REF(name) typedef struct { void* ptr; } name
SU_DEFINE_REF(SUModelRef);
SU_DEFINE_REF(SUEntitiesRef);
SU_DEFINE_REF(SUEntityRef);
SU_DEFINE_REF(SUDrawingElementRef);
SU_DEFINE_REF(SUFaceRef);
SU_DEFINE_REF(SUComponentDefinitionRef);
SU_DEFINE_REF(SUComponentInstanceRef);
SU_DEFINE_REF(SUGroupRef);
SU_DEFINE_REF(SUImageRef);
SU_DEFINE_REF(SUImageRepRef);
SU_DEFINE_REF(SUMaterialRef);
SU_DEFINE_REF(SUTextureRef);
SU_DEFINE_REF(SULayerRef);
SU_DEFINE_REF(SUAttributeDictionaryRef);
SU_DEFINE_REF(SUTypedValueRef);
SU_DEFINE_REF(SUStringRef);
SU_DEFINE_REF(SUMeshHelperRef);
SU_DEFINE_REF(SUSceneRef);
SU_DEFINE_REF(SUCameraRef);
SU_DEFINE_REF(SUShadowInfoRef);
SU_DEFINE_REF(SUSelectionRef);
SU_DEFINE_REF(SUEntityListRef);
SU_DEFINE_REF(SUEntityListIteratorRef);
SU_DEFINE_REF(SUInstancePathRef);
/* The host's texture writer; the converter only ever passes it along invalid. */
SU_DEFINE_REF(SUTextureWriterRef);
#undef SU_DEFINE_REF

#define SU_INVALID {0}
#define SUIsValid(ref) ((ref).ptr != 0)
#define SUIsInvalid(ref) ((ref).ptr == 0)
#define SUSetInvalid(ref) ((ref).ptr = 0)
#define SUAreEqual(a, b) ((a).ptr == (b).ptr)

typedef struct { double x, y, z; } SUPoint3D;
typedef struct { double x, y, z; } SUVector3D;
typedef struct { double values[16]; } SUTransformation;
typedef struct { uint8_t red, green, blue, alpha; } SUColor;

typedef enum {
    SURefType_Unknown = 0,
    SURefType_Face,
    SURefType_ComponentInstance,
    SURefType_Group,
    SURefType_Image,
    SURefType_ComponentDefinition,
    SURefType_Material,
    SURefType_Texture,
    SURefType_Layer,
    SURefType_Scene,
    SURefType_AttributeDictionary
} SURefType;

typedef enum {
    SUComponentType_Normal = 0,
    SUComponentType_Group = 1,
    SUComponentType_Image = 2
} SUComponentType;

typedef struct {
    bool component_always_face_camera;
    bool component_shadows_face_sun;
    bool component_no_scale;
} SUComponentBehavior;

typedef enum {
    SUMaterialType_Colored = 0,
    SUMaterialType_Textured = 1,
    SUMaterialType_ColorizedTexture = 2
} SUMaterialType;

typedef enum {
    SUTypedValueType_Empty = 0,
    SUTypedValueType_Int32 = 3,
    SUTypedValueType_Double = 5,
    SUTypedValueType_Bool = 6,
    SUTypedValueType_Time = 8,
    SUTypedValueType_String = 9
} SUTypedValueType;

/* The owner of an entities collection: the model for its root entities, otherwise the
 * definition whose entities they are (the other member invalid). */
typedef struct {
    SUModelRef model;
    SUComponentDefinitionRef definition;
} SUEntitiesParent;

/* Application, versions, models */
SU_EXPORT void SUGetAPIVersion(size_t* major, size_t* minor);
SU_EXPORT SUResult SUApplicationGetActiveModel(SUModelRef* model);
SU_EXPORT SUResult SUModelCreateFromFile(SUModelRef* model, const char* file_path);
SU_EXPORT SUResult SUModelRelease(SUModelRef* model);
/* The model behind a handle number the Ruby side gives (Model#skpdoc); invalid when unknown. */
SU_EXPORT SUModelRef SUModelFromExisting(uintptr_t data);
SU_EXPORT SUResult SUModelGetEntities(SUModelRef model, SUEntitiesRef* entities);
SU_EXPORT SUResult SUModelGetNumComponentDefinitions(SUModelRef model, size_t* count);
SU_EXPORT SUResult SUModelGetComponentDefinitions(SUModelRef model, size_t len, SUComponentDefinitionRef defs[], size_t* count);
SU_EXPORT SUResult SUModelGetNumGroupDefinitions(SUModelRef model, size_t* count);
SU_EXPORT SUResult SUModelGetGroupDefinitions(SUModelRef model, size_t len, SUComponentDefinitionRef defs[], size_t* count);
SU_EXPORT SUResult SUModelGetNumImageDefinitions(SUModelRef model, size_t* count);
SU_EXPORT SUResult SUModelGetImageDefinitions(SUModelRef model, size_t len, SUComponentDefinitionRef defs[], size_t* count);
/* Materials as they are listed in the model's material browser. */
SU_EXPORT SUResult SUModelGetNumMaterials(SUModelRef model, size_t* count);
SU_EXPORT SUResult SUModelGetMaterials(SUModelRef model, size_t len, SUMaterialRef materials[], size_t* count);
/* Every material the model holds; the stand-in has no hidden materials, so the same list. */
SU_EXPORT SUResult SUModelGetNumAllMaterials(SUModelRef model, size_t* count);
SU_EXPORT SUResult SUModelGetAllMaterials(SUModelRef model, size_t len, SUMaterialRef materials[], size_t* count);
SU_EXPORT SUResult SUModelGetNumLayers(SUModelRef model, size_t* count);
SU_EXPORT SUResult SUModelGetLayers(SUModelRef model, size_t len, SULayerRef layers[], size_t* count);
SU_EXPORT SUResult SUModelGetDefaultLayer(SUModelRef model, SULayerRef* layer);
SU_EXPORT SUResult SUModelGetNumScenes(SUModelRef model, size_t* count);
SU_EXPORT SUResult SUModelGetScenes(SUModelRef model, size_t len, SUSceneRef scenes[], size_t* count);
SU_EXPORT SUResult SUModelGetCamera(SUModelRef model, SUCameraRef* camera);
SU_EXPORT SUResult SUModelGetShadowInfo(SUModelRef model, SUShadowInfoRef* shadow_info);
SU_EXPORT SUResult SUModelGetSelection(SUModelRef model, SUSelectionRef* selection);
/* Host releases before these two came to the C API lack them; a client built for such a
 * release (ORVEX_SU_API_NO_ACTIVE_PATH) declares its own under C++ names, which do not
 * clash with these C ones when both end up in one process. */
#ifndef ORVEX_SU_API_NO_ACTIVE_PATH
/* The open editing path, created in *path (which must arrive invalid). With nothing open
 * the result is SU_ERROR_NO_DATA and *path stays invalid: there is nothing to release. */
SU_EXPORT SUResult SUModelGetActivePath(SUModelRef model, SUInstancePathRef* path);
/* The entities being edited: the innermost open instance's definition's, else the root's. */
SU_EXPORT SUResult SUModelGetActiveEntities(SUModelRef model, SUEntitiesRef* entities);
#endif
/* Resolves a persistent-id path text ("pid.pid.pid", outermost first, as the Ruby
 * InstancePath#persistent_id_path gives). *path may be invalid (a path is created) or a
 * path the caller created (its contents are replaced). An empty text gives SU_ERROR_NO_DATA,
 * a text that does not follow the model SU_ERROR_INVALID_INPUT; *path is then untouched. */
SU_EXPORT SUResult SUModelGetInstancePathByPid(SUModelRef model, SUStringRef pid_path, SUInstancePathRef* path);

/* Entities */
SU_EXPORT SUResult SUEntitiesGetParent(SUEntitiesRef entities, SUEntitiesParent* parent);
SU_EXPORT SUResult SUEntitiesGetNumFaces(SUEntitiesRef entities, size_t* count);
SU_EXPORT SUResult SUEntitiesGetFaces(SUEntitiesRef entities, size_t len, SUFaceRef faces[], size_t* count);
SU_EXPORT SUResult SUEntitiesGetNumInstances(SUEntitiesRef entities, size_t* count);
SU_EXPORT SUResult SUEntitiesGetInstances(SUEntitiesRef entities, size_t len, SUComponentInstanceRef instances[], size_t* count);
SU_EXPORT SUResult SUEntitiesGetNumGroups(SUEntitiesRef entities, size_t* count);
SU_EXPORT SUResult SUEntitiesGetGroups(SUEntitiesRef entities, size_t len, SUGroupRef groups[], size_t* count);
SU_EXPORT SUResult SUEntitiesGetNumImages(SUEntitiesRef entities, size_t* count);
SU_EXPORT SUResult SUEntitiesGetImages(SUEntitiesRef entities, size_t len, SUImageRef images[], size_t* count);

/* Entity and drawing element */
SU_EXPORT SURefType SUEntityGetType(SUEntityRef entity);
SU_EXPORT SUResult SUEntityGetID(SUEntityRef entity, int32_t* id);
SU_EXPORT SUResult SUEntityGetPersistentID(SUEntityRef entity, int64_t* pid);
SU_EXPORT SUResult SUEntityGetModel(SUEntityRef entity, SUModelRef* model);
SU_EXPORT SUResult SUEntityGetParentEntities(SUEntityRef entity, SUEntitiesRef* entities);
SU_EXPORT SUResult SUEntityGetNumAttributeDictionaries(SUEntityRef entity, size_t* count);
SU_EXPORT SUResult SUEntityGetAttributeDictionaries(SUEntityRef entity, size_t len, SUAttributeDictionaryRef dicts[], size_t* count);
SU_EXPORT SUResult SUEntityGetAttributeDictionary(SUEntityRef entity, const char* name, SUAttributeDictionaryRef* dict);
SU_EXPORT SUResult SUDrawingElementGetHidden(SUDrawingElementRef elem, bool* hidden);
SU_EXPORT SUResult SUDrawingElementGetLayer(SUDrawingElementRef elem, SULayerRef* layer);
/* SU_ERROR_NO_DATA when the element has no material of its own. */
SU_EXPORT SUResult SUDrawingElementGetMaterial(SUDrawingElementRef elem, SUMaterialRef* material);

/* Casts: the same pointer; the From-entity casts give an invalid ref when the kind differs. */
SU_EXPORT SUEntityRef SUDrawingElementToEntity(SUDrawingElementRef elem);
SU_EXPORT SUDrawingElementRef SUDrawingElementFromEntity(SUEntityRef entity);
SU_EXPORT SUEntityRef SUFaceToEntity(SUFaceRef face);
SU_EXPORT SUFaceRef SUFaceFromEntity(SUEntityRef entity);
SU_EXPORT SUDrawingElementRef SUFaceToDrawingElement(SUFaceRef face);
SU_EXPORT SUEntityRef SUComponentInstanceToEntity(SUComponentInstanceRef instance);
SU_EXPORT SUComponentInstanceRef SUComponentInstanceFromEntity(SUEntityRef entity);
SU_EXPORT SUDrawingElementRef SUComponentInstanceToDrawingElement(SUComponentInstanceRef instance);
SU_EXPORT SUEntityRef SUGroupToEntity(SUGroupRef group);
SU_EXPORT SUGroupRef SUGroupFromEntity(SUEntityRef entity);
SU_EXPORT SUDrawingElementRef SUGroupToDrawingElement(SUGroupRef group);
SU_EXPORT SUComponentInstanceRef SUGroupToComponentInstance(SUGroupRef group);
SU_EXPORT SUGroupRef SUGroupFromComponentInstance(SUComponentInstanceRef instance);
SU_EXPORT SUEntityRef SUImageToEntity(SUImageRef image);
SU_EXPORT SUImageRef SUImageFromEntity(SUEntityRef entity);
SU_EXPORT SUDrawingElementRef SUImageToDrawingElement(SUImageRef image);
SU_EXPORT SUComponentInstanceRef SUImageToComponentInstance(SUImageRef image);
SU_EXPORT SUImageRef SUImageFromComponentInstance(SUComponentInstanceRef instance);
SU_EXPORT SUEntityRef SUComponentDefinitionToEntity(SUComponentDefinitionRef def);
SU_EXPORT SUComponentDefinitionRef SUComponentDefinitionFromEntity(SUEntityRef entity);
SU_EXPORT SUEntityRef SUMaterialToEntity(SUMaterialRef material);
SU_EXPORT SUMaterialRef SUMaterialFromEntity(SUEntityRef entity);
SU_EXPORT SUEntityRef SUTextureToEntity(SUTextureRef texture);
SU_EXPORT SUEntityRef SULayerToEntity(SULayerRef layer);
SU_EXPORT SUEntityRef SUSceneToEntity(SUSceneRef scene);

/* Faces and the mesh helper */
SU_EXPORT SUResult SUFaceGetFrontMaterial(SUFaceRef face, SUMaterialRef* material);
SU_EXPORT SUResult SUFaceGetBackMaterial(SUFaceRef face, SUMaterialRef* material);
SU_EXPORT SUResult SUFaceGetNormal(SUFaceRef face, SUVector3D* normal);
SU_EXPORT SUResult SUFaceGetArea(SUFaceRef face, double* area);
SU_EXPORT SUResult SUFaceGetNumInnerLoops(SUFaceRef face, size_t* count);
/* Triangulates the face (outer loop with its holes). Vertices are the loop vertices, outer
 * loop first; triangles wind counter-clockwise about the front normal. A degenerate face
 * gives a helper with no vertices and no triangles. */
SU_EXPORT SUResult SUMeshHelperCreate(SUMeshHelperRef* helper, SUFaceRef face);
SU_EXPORT SUResult SUMeshHelperRelease(SUMeshHelperRef* helper);
SU_EXPORT SUResult SUMeshHelperGetNumVertices(SUMeshHelperRef helper, size_t* count);
SU_EXPORT SUResult SUMeshHelperGetNumTriangles(SUMeshHelperRef helper, size_t* count);
SU_EXPORT SUResult SUMeshHelperGetVertexIndices(SUMeshHelperRef helper, size_t len, size_t indices[], size_t* count);
SU_EXPORT SUResult SUMeshHelperGetVertices(SUMeshHelperRef helper, size_t len, SUPoint3D vertices[], size_t* count);
SU_EXPORT SUResult SUMeshHelperGetNormals(SUMeshHelperRef helper, size_t len, SUVector3D normals[], size_t* count);
/* Texture coordinates (s, t, q) per vertex: in inches on a side without texture, in
 * texture repeats on a textured side, or as the model gives them explicitly. */
SU_EXPORT SUResult SUMeshHelperGetFrontSTQCoords(SUMeshHelperRef helper, size_t len, SUPoint3D stq[], size_t* count);
SU_EXPORT SUResult SUMeshHelperGetBackSTQCoords(SUMeshHelperRef helper, size_t len, SUPoint3D stq[], size_t* count);

/* Component definitions, instances, groups */
SU_EXPORT SUResult SUComponentDefinitionGetName(SUComponentDefinitionRef def, SUStringRef* name);
SU_EXPORT SUResult SUComponentDefinitionGetGuid(SUComponentDefinitionRef def, SUStringRef* guid);
SU_EXPORT SUResult SUComponentDefinitionGetEntities(SUComponentDefinitionRef def, SUEntitiesRef* entities);
SU_EXPORT SUResult SUComponentDefinitionGetType(SUComponentDefinitionRef def, SUComponentType* type);
SU_EXPORT SUResult SUComponentDefinitionGetBehavior(SUComponentDefinitionRef def, SUComponentBehavior* behavior);
SU_EXPORT SUResult SUComponentDefinitionGetNumInstances(SUComponentDefinitionRef def, size_t* count);
SU_EXPORT SUResult SUComponentDefinitionGetInstances(SUComponentDefinitionRef def, size_t len, SUComponentInstanceRef instances[], size_t* count);
/* The number of instance paths from the model root that reach the definition: an instance
 * placed at the root counts once, one placed inside definition D counts as often as D is
 * reached. Instances of definitions that are never placed add nothing. */
SU_EXPORT SUResult SUComponentDefinitionGetNumUsedInstances(SUComponentDefinitionRef def, size_t* count);
SU_EXPORT SUResult SUComponentInstanceGetName(SUComponentInstanceRef instance, SUStringRef* name);
SU_EXPORT SUResult SUComponentInstanceGetDefinition(SUComponentInstanceRef instance, SUComponentDefinitionRef* def);
SU_EXPORT SUResult SUComponentInstanceGetTransform(SUComponentInstanceRef instance, SUTransformation* transform);
SU_EXPORT SUResult SUGroupGetName(SUGroupRef group, SUStringRef* name);
SU_EXPORT SUResult SUGroupGetDefinition(SUGroupRef group, SUComponentDefinitionRef* def);
SU_EXPORT SUResult SUGroupGetEntities(SUGroupRef group, SUEntitiesRef* entities);
SU_EXPORT SUResult SUGroupGetTransform(SUGroupRef group, SUTransformation* transform);

/* Images and image reps */
SU_EXPORT SUResult SUImageGetFileName(SUImageRef image, SUStringRef* file_name);
SU_EXPORT SUResult SUImageGetTransform(SUImageRef image, SUTransformation* transform);
SU_EXPORT SUResult SUImageGetPixelDimensions(SUImageRef image, size_t* width, size_t* height);
/* Fills a created image rep; SU_ERROR_NO_DATA when the image has no pixels. */
SU_EXPORT SUResult SUImageGetImageRep(SUImageRef image, SUImageRepRef rep);
SU_EXPORT SUResult SUImageRepCreate(SUImageRepRef* rep);
SU_EXPORT SUResult SUImageRepRelease(SUImageRepRef* rep);
SU_EXPORT SUResult SUImageRepGetPixelDimensions(SUImageRepRef rep, size_t* width, size_t* height);
/* Writes the pixels in the format the file's extension names (PNG, JPEG, BMP, TGA, TIFF;
 * PNG for any other extension); SU_ERROR_SERIALIZATION when the file cannot be written, in
 * which case no file of that name is left. */
SU_EXPORT SUResult SUImageRepSaveToFile(SUImageRepRef rep, const char* file_path);

/* Materials and textures */
SU_EXPORT SUResult SUMaterialGetName(SUMaterialRef material, SUStringRef* name);
SU_EXPORT SUResult SUMaterialGetType(SUMaterialRef material, SUMaterialType* type);
SU_EXPORT SUResult SUMaterialGetColor(SUMaterialRef material, SUColor* color);
SU_EXPORT SUResult SUMaterialGetOpacity(SUMaterialRef material, double* opacity);
SU_EXPORT SUResult SUMaterialGetUseOpacity(SUMaterialRef material, bool* use_opacity);
/* SU_ERROR_NO_DATA when the material has no texture. */
SU_EXPORT SUResult SUMaterialGetTexture(SUMaterialRef material, SUTextureRef* texture);
/* The leaf file name of the texture. */
SU_EXPORT SUResult SUTextureGetFileName(SUTextureRef texture, SUStringRef* file_name);
/* Pixel size, and the scales that turn inches into texture repeats (1 / repeat size). */
SU_EXPORT SUResult SUTextureGetDimensions(SUTextureRef texture, size_t* width, size_t* height, double* s_scale, double* t_scale);
SU_EXPORT SUResult SUTextureGetUseAlphaChannel(SUTextureRef texture, bool* alpha_channel_used);
/* Writes the texture image to a file, replacing one of that name, in the format the file's
 * extension names: the texture's own file when the model shipped one in that format, else
 * a generated picture of its pixel size (PNG, JPEG, BMP, TGA, TIFF; PNG for any other
 * extension). SU_ERROR_SERIALIZATION when the file cannot be written. */
SU_EXPORT SUResult SUTextureWriteToFile(SUTextureRef texture, const char* file_path);

/* Layers */
SU_EXPORT SUResult SULayerGetName(SULayerRef layer, SUStringRef* name);
SU_EXPORT SUResult SULayerGetVisibility(SULayerRef layer, bool* visible);

/* Attribute dictionaries and typed values */
SU_EXPORT SUResult SUAttributeDictionaryGetName(SUAttributeDictionaryRef dict, SUStringRef* name);
SU_EXPORT SUResult SUAttributeDictionaryGetNumKeys(SUAttributeDictionaryRef dict, size_t* count);
/* Copies the value of a key into a created typed value; SU_ERROR_NO_DATA for a missing key. */
SU_EXPORT SUResult SUAttributeDictionaryGetValue(SUAttributeDictionaryRef dict, const char* key, SUTypedValueRef* value);
SU_EXPORT SUResult SUTypedValueCreate(SUTypedValueRef* value);
SU_EXPORT SUResult SUTypedValueRelease(SUTypedValueRef* value);
SU_EXPORT SUResult SUTypedValueGetType(SUTypedValueRef value, SUTypedValueType* type);
/* The typed getters give SU_ERROR_NO_DATA when the value holds another type. */
SU_EXPORT SUResult SUTypedValueGetInt32(SUTypedValueRef value, int32_t* int32_value);
SU_EXPORT SUResult SUTypedValueSetInt32(SUTypedValueRef value, int32_t int32_value);
SU_EXPORT SUResult SUTypedValueGetDouble(SUTypedValueRef value, double* double_value);
SU_EXPORT SUResult SUTypedValueSetDouble(SUTypedValueRef value, double double_value);
SU_EXPORT SUResult SUTypedValueGetBool(SUTypedValueRef value, bool* bool_value);
SU_EXPORT SUResult SUTypedValueSetBool(SUTypedValueRef value, bool bool_value);
/* Seconds since 1970-01-01 UTC. */
SU_EXPORT SUResult SUTypedValueGetTime(SUTypedValueRef value, int64_t* time_value);
SU_EXPORT SUResult SUTypedValueSetTime(SUTypedValueRef value, int64_t time_value);
SU_EXPORT SUResult SUTypedValueGetString(SUTypedValueRef value, SUStringRef* string_value);
SU_EXPORT SUResult SUTypedValueSetString(SUTypedValueRef value, const char* utf8);

/* Scenes, cameras, shadow info */
SU_EXPORT SUResult SUSceneGetName(SUSceneRef scene, SUStringRef* name);
SU_EXPORT SUResult SUSceneGetCamera(SUSceneRef scene, SUCameraRef* camera);
SU_EXPORT SUResult SUSceneGetUseCamera(SUSceneRef scene, bool* use_camera);
SU_EXPORT SUResult SUSceneGetShadowInfo(SUSceneRef scene, SUShadowInfoRef* shadow_info);
SU_EXPORT SUResult SUSceneGetUseShadowInfo(SUSceneRef scene, bool* use_shadow_info);
SU_EXPORT SUResult SUCameraGetOrientation(SUCameraRef camera, SUPoint3D* position, SUPoint3D* target, SUVector3D* up_vector);
SU_EXPORT SUResult SUCameraGetDirection(SUCameraRef camera, SUVector3D* direction);
/* World to camera; its inverse has the eye as origin and the up vector as Y axis. */
SU_EXPORT SUResult SUCameraGetViewTransformation(SUCameraRef camera, SUTransformation* transform);
SU_EXPORT SUResult SUCameraGetPerspective(SUCameraRef camera, bool* perspective);
SU_EXPORT SUResult SUCameraGetPerspectiveFrustumFOV(SUCameraRef camera, double* fov);
SU_EXPORT SUResult SUCameraGetFOVIsHeight(SUCameraRef camera, bool* is_fov_height);
/* SU_ERROR_NO_DATA when the camera has no fixed aspect ratio. */
SU_EXPORT SUResult SUCameraGetAspectRatio(SUCameraRef camera, double* aspect_ratio);
SU_EXPORT SUResult SUCameraGetOrthographicFrustumHeight(SUCameraRef camera, double* height);
SU_EXPORT SUResult SUCameraGet2D(SUCameraRef camera, bool* make_2d);
SU_EXPORT SUResult SUCameraGetCenter2D(SUCameraRef camera, SUPoint3D* center);
SU_EXPORT SUResult SUCameraGetScale2D(SUCameraRef camera, double* scale);
/* Keys: "DisplayShadows" (bool), "ShadowTime" (time), "TZOffset", "NorthAngle",
 * "Longitude", "Latitude" (double), and any further key the model file gives. */
SU_EXPORT SUResult SUShadowInfoGetValue(SUShadowInfoRef shadow_info, const char* key, SUTypedValueRef* value);

/* Selection, entity lists and iterators */
SU_EXPORT SUResult SUSelectionGetNumElements(SUSelectionRef selection, size_t* count);
/* Fills a created entity list with the selected entities, replacing its contents. */
SU_EXPORT SUResult SUSelectionGetEntityList(SUSelectionRef selection, SUEntityListRef* list);
SU_EXPORT SUResult SUEntityListCreate(SUEntityListRef* list);
SU_EXPORT SUResult SUEntityListRelease(SUEntityListRef* list);
SU_EXPORT SUResult SUEntityListSize(SUEntityListRef list, size_t* count);
/* Points a created iterator at the first element. */
SU_EXPORT SUResult SUEntityListBegin(SUEntityListRef list, SUEntityListIteratorRef* it);
SU_EXPORT SUResult SUEntityListIteratorCreate(SUEntityListIteratorRef* it);
SU_EXPORT SUResult SUEntityListIteratorRelease(SUEntityListIteratorRef* it);
/* SU_ERROR_OUT_OF_RANGE past the end. */
SU_EXPORT SUResult SUEntityListIteratorGetEntity(SUEntityListIteratorRef it, SUEntityRef* entity);
SU_EXPORT SUResult SUEntityListIteratorNext(SUEntityListIteratorRef it);
SU_EXPORT SUResult SUEntityListIteratorIsInRange(SUEntityListIteratorRef it, bool* in_range);

/* Instance paths: placed instances outermost first, optionally ending in a leaf entity. */
SU_EXPORT SUResult SUInstancePathCreate(SUInstancePathRef* path);
SU_EXPORT SUResult SUInstancePathRelease(SUInstancePathRef* path);
SU_EXPORT SUResult SUInstancePathPushInstance(SUInstancePathRef path, SUComponentInstanceRef instance);
SU_EXPORT SUResult SUInstancePathSetLeaf(SUInstancePathRef path, SUEntityRef entity);
SU_EXPORT SUResult SUInstancePathIsEmpty(SUInstancePathRef path, bool* is_empty);
/* The number of instances plus one when a leaf is set. */
SU_EXPORT SUResult SUInstancePathGetFullDepth(SUInstancePathRef path, size_t* depth);
/* The number of instances. */
SU_EXPORT SUResult SUInstancePathGetPathDepth(SUInstancePathRef path, size_t* depth);
SU_EXPORT SUResult SUInstancePathGetInstanceAtDepth(SUInstancePathRef path, size_t depth, SUComponentInstanceRef* instance);
/* The leaf when one is set, else the innermost instance; SU_ERROR_NO_DATA for an empty path. */
SU_EXPORT SUResult SUInstancePathGetLeaf(SUInstancePathRef path, SUEntityRef* entity);

/* Strings */
SU_EXPORT SUResult SUStringCreate(SUStringRef* string);
SU_EXPORT SUResult SUStringCreateFromUTF8(SUStringRef* string, const char* utf8);
SU_EXPORT SUResult SUStringCreateFromUTF16(SUStringRef* string, const char16_t* utf16);
SU_EXPORT SUResult SUStringRelease(SUStringRef* string);
SU_EXPORT SUResult SUStringSetUTF8(SUStringRef string, const char* utf8);
/* Lengths exclude the terminating NUL; UTF-16 lengths count 16-bit units. */
SU_EXPORT SUResult SUStringGetUTF8Length(SUStringRef string, size_t* length);
SU_EXPORT SUResult SUStringGetUTF16Length(SUStringRef string, size_t* length);
/* Copies at most out_length - 1 units and a NUL; *count receives the units copied. */
SU_EXPORT SUResult SUStringGetUTF8(SUStringRef string, size_t out_length, char* out, size_t* count);
SU_EXPORT SUResult SUStringGetUTF16(SUStringRef string, size_t out_length, char16_t* out, size_t* count);

/* Geometry */
/* out transforms a point by t2 first, then by t1 (t1 is the parent of t2). */
SU_EXPORT SUResult SUTransformationMultiply(const SUTransformation* t1, const SUTransformation* t2, SUTransformation* out);
/* SU_ERROR_INVALID_INPUT for a singular transformation. */
SU_EXPORT SUResult SUTransformationGetInverse(const SUTransformation* t, SUTransformation* inverse);
SU_EXPORT SUResult SUPoint3DTransform(const SUTransformation* t, SUPoint3D* point);
SU_EXPORT SUResult SUVector3DTransform(const SUTransformation* t, SUVector3D* vector);

#ifdef __cplusplus
}
#endif
#endif
