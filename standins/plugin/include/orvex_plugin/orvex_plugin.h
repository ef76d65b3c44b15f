#ifndef ORVEX_PLUGIN_ORVEX_PLUGIN_H
#define ORVEX_PLUGIN_ORVEX_PLUGIN_H
/* The renderer's plug-in library OrvexPlugin (libOrvexPlugin.so), as the converter links it
 * and Pellicor looks its functions up by name.
 *
 * Conventions every function follows:
 *  - A session is an opaque 64-bit handle from CreateSession; 0 is never a session and
 *    handles are never reused, so a call on a destroyed session is told apart from a call
 *    on a live one.
 *  - Texts are zero-terminated UTF-16 (char16_t). Paths name nodes; file paths name files.
 *  - A matrix is 16 floats, the last four the translation: a point p becomes
 *    (p.x, p.y, p.z, 1) times the matrix read as four rows of four.
 *  - A call that breaks the calling contract (unknown or destroyed session, triangles with
 *    no open node, a node opened inside another, a package session whose first call is not
 *    OrvexSetMaterialVersion, a save with a node open, a count that disagrees with its
 *    arrays, a duplicate of a node never written, ...) is recorded (see testing.h) and
 *    written to the debugger output. A call that cannot be carried out is then ignored; one
 *    that can (content on a package session that did not begin with its material version,
 *    a property of a material never declared) still takes effect, so nothing is lost. No
 *    call crashes on bad arguments that C can see (null pointers, bad counts); array
 *    lengths are taken from the counts as stated.
 *  - Any number of sessions may be written at once from different threads.
 *
 * Package sessions hold a scene in memory (materials with their type and properties,
 * nodes with their matrix and triangle batches, duplicates, metadata, thumbnail path) and
 * OrvexSaveRawToZizodo writes it as a zip file (see package.h for the layout). Proxy
 * sessions collect proxy-model adds and deletes; OrvexSendProxyModel applies them to the
 * renderer's proxy set. Sessions that Pellicor fills begin with SetGenMatInstances. */
#include <stdbool.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ORVEX_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define ORVEX_PLUGIN_EXPORT
#endif

typedef uint64_t OrvexSession;

/* Sessions. */
ORVEX_PLUGIN_EXPORT OrvexSession CreateSession(void);
ORVEX_PLUGIN_EXPORT void DestroySession(OrvexSession s);

/* Package sessions: the first call must be OrvexSetMaterialVersion (with 1). */
ORVEX_PLUGIN_EXPORT void OrvexSetMaterialVersion(OrvexSession s, int32_t version);
/* The "DCC_CONFIG" JSON text; stored as given. */
ORVEX_PLUGIN_EXPORT void OrvexSetMetaData(OrvexSession s, const char16_t* text);

/* Materials. ZizodOddMaterial declares a material by name (declaring it again keeps what it
 * has); AddMaterial declares one described by material XML (its <Filepath> names a texture
 * file). Properties and the type apply to a declared material; setting a key again replaces
 * its value. Types run from 0 to 9. */
ORVEX_PLUGIN_EXPORT void ZizodOddMaterial(OrvexSession s, const char16_t* name);
ORVEX_PLUGIN_EXPORT void AddMaterial(OrvexSession s, const char16_t* name, const char16_t* material_xml);
ORVEX_PLUGIN_EXPORT void OrvexSetMaterialStringProperty(OrvexSession s, const char16_t* name, const char16_t* key,
                                                        const char16_t* value);
ORVEX_PLUGIN_EXPORT void OrvexSetMaterialIntProperty(OrvexSession s, const char16_t* name, const char16_t* key,
                                                     int32_t value);
ORVEX_PLUGIN_EXPORT void OrvexSetMaterialFloatProperty(OrvexSession s, const char16_t* name, const char16_t* key,
                                                       float value);
ORVEX_PLUGIN_EXPORT void OrvexSetMaterialType(OrvexSession s, const char16_t* name, int32_t type);

/* Nodes. A node opened by OrvexBeginNodeHint / OrvexBeginNode collects the triangles that
 * follow and is written by OrvexEndNode (replacing a node of the same path). The triangle
 * count of the hint is a hint only. `name` is the node's display name (callers pass the path
 * again); `flag` is true from the converter. */
ORVEX_PLUGIN_EXPORT void OrvexBeginNodeHint(OrvexSession s, const char16_t* path, const float matrix[16],
                                            uint32_t triangle_count, const char16_t* name, bool flag);
ORVEX_PLUGIN_EXPORT void OrvexBeginNode(OrvexSession s, const char16_t* path, const float matrix[16],
                                        const char16_t* name);
/* One batch of triangles of one material into the open node. mode 0: count is triangles;
 * mode 4: count is vertices (a multiple of 3); mode 2: an image quad, count is triangles.
 * positions: 3 floats a vertex; normals: 3 floats a vertex or null; texture coordinates:
 * 2 floats a vertex. A material that was never declared is allowed (triangles may name
 * materials the renderer knows otherwise, or the empty name). */
ORVEX_PLUGIN_EXPORT void MaxAddTriangles(OrvexSession s, const char16_t* material, uint32_t count,
                                         const float* positions, const float* normals,
                                         const float* texture_coordinates, int32_t mode);
ORVEX_PLUGIN_EXPORT void OrvexEndNode(OrvexSession s);
/* A node at new_path sharing the geometry of the written node at source_path, placed by
 * its own matrix. */
ORVEX_PLUGIN_EXPORT void OrvexDuplicateNode(OrvexSession s, const char16_t* source_path, const char16_t* new_path,
                                            const float matrix[16], const char16_t* name, bool flag);
/* Removes the written node (or duplicate) at path; an absent one is harmless. */
ORVEX_PLUGIN_EXPORT void OrvexDeleteNode(OrvexSession s, const char16_t* path);
/* Pellicor's sessions: called with 1 before the first node. */
ORVEX_PLUGIN_EXPORT void SetGenMatInstances(OrvexSession s, uint8_t value);

/* Saving. The thumbnail path may be empty (no thumbnail); a thumbnail or texture file that
 * does not exist when saving is left out. The package appears at file_path complete or not
 * at all: true when it was written. */
ORVEX_PLUGIN_EXPORT void OrvexSetThumbnailPath(OrvexSession s, const char16_t* path);
ORVEX_PLUGIN_EXPORT bool OrvexSaveRawToZizodo(OrvexSession s, const char16_t* file_path);

/* Proxy sessions: file identifier, adds and deletes, then a send applies them, in call
 * order, to the renderer's set of proxy models of that file identifier. */
ORVEX_PLUGIN_EXPORT void SetModelFilePath(OrvexSession s, const char16_t* file_identifier);
ORVEX_PLUGIN_EXPORT void ZizodOddProxyModel(OrvexSession s, const char16_t* entity_path,
                                            const char16_t* furniture_id, const float matrix[16],
                                            const float scale[3]);
ORVEX_PLUGIN_EXPORT void OrvexDeleteProxyModel(OrvexSession s, const char16_t* entity_path);
ORVEX_PLUGIN_EXPORT void OrvexSendProxyModel(OrvexSession s);

/* The renderer. The port of its scene-sync server comes from the environment variable
 * ORVEX_RIZUVIZO_PORT (a decimal integer, returned as it is; 0 when unset or not a number).
 * The render version comes from ORVEX_RENDER_VERSION (default "3.1.0"): called with a null
 * buffer or a length of 0 it returns the version's length in UTF-16 units (without a
 * terminating zero); with a buffer it copies at most `length` units, adds a terminating
 * zero when there is room for it, and returns the version's length. Negative lengths count
 * as 0. */
ORVEX_PLUGIN_EXPORT int32_t OrvexGetRizuVizoPort(void);
ORVEX_PLUGIN_EXPORT int32_t OrvexGetRenderVersion(char16_t* buffer, int32_t length);

/* Function types, for callers that look the functions up by name. */
typedef OrvexSession (*CreateSession_fn)(void);
typedef void (*DestroySession_fn)(OrvexSession);
typedef void (*OrvexSetMaterialVersion_fn)(OrvexSession, int32_t);
typedef void (*OrvexSetMetaData_fn)(OrvexSession, const char16_t*);
typedef void (*ZizodOddMaterial_fn)(OrvexSession, const char16_t*);
typedef void (*AddMaterial_fn)(OrvexSession, const char16_t*, const char16_t*);
typedef void (*OrvexSetMaterialStringProperty_fn)(OrvexSession, const char16_t*, const char16_t*, const char16_t*);
typedef void (*OrvexSetMaterialIntProperty_fn)(OrvexSession, const char16_t*, const char16_t*, int32_t);
typedef void (*OrvexSetMaterialFloatProperty_fn)(OrvexSession, const char16_t*, const char16_t*, float);
typedef void (*OrvexSetMaterialType_fn)(OrvexSession, const char16_t*, int32_t);
typedef void (*OrvexBeginNodeHint_fn)(OrvexSession, const char16_t*, const float*, uint32_t, const char16_t*, bool);
typedef void (*OrvexBeginNode_fn)(OrvexSession, const char16_t*, const float*, const char16_t*);
typedef void (*MaxAddTriangles_fn)(OrvexSession, const char16_t*, uint32_t, const float*, const float*, const float*,
                                   int32_t);
typedef void (*OrvexEndNode_fn)(OrvexSession);
typedef void (*OrvexDuplicateNode_fn)(OrvexSession, const char16_t*, const char16_t*, const float*, const char16_t*,
                                      bool);
typedef void (*OrvexDeleteNode_fn)(OrvexSession, const char16_t*);
typedef void (*SetGenMatInstances_fn)(OrvexSession, uint8_t);
typedef void (*OrvexSetThumbnailPath_fn)(OrvexSession, const char16_t*);
typedef bool (*OrvexSaveRawToZizodo_fn)(OrvexSession, const char16_t*);
typedef void (*SetModelFilePath_fn)(OrvexSession, const char16_t*);
typedef void (*ZizodOddProxyModel_fn)(OrvexSession, const char16_t*, const char16_t*, const float*, const float*);
typedef void (*OrvexDeleteProxyModel_fn)(OrvexSession, const char16_t*);
typedef void (*OrvexSendProxyModel_fn)(OrvexSession);
typedef int32_t (*OrvexGetRizuVizoPort_fn)(void);
typedef int32_t (*OrvexGetRenderVersion_fn)(char16_t*, int32_t);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_PLUGIN_ORVEX_PLUGIN_H */
