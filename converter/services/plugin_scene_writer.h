#pragma once
// Fills a renderer plug-in session from one scene of the package export: materials with
// their properties, one node per visible mesh, duplicates for instances of meshes already
// written. Geometry is handed over in the renderer's axes and in centimetres.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#include "converter/ms/scene.h"
#include "orvex_plugin/orvex_plugin.h"

namespace ms {
class Scene;
class Asset;
class Material;
class Transform;
class Mesh;
struct SubmeshData;
}  // namespace ms

// Every thumbnail-and-save pair on a plug-in session runs while holding it: the library
// saves one package at a time.
std::mutex& PluginSaveMutex();

// Runs `fn` holding PluginSaveMutex. A save compresses on the task runtime's workers, and
// while this thread waits for them it takes no other task of a loop it runs in: that task
// could be another part's save, which would wait for the lock this thread holds.
template <class Fn>
void UnderPluginSaveLock(Fn&& fn) {
    std::lock_guard<std::mutex> lock(PluginSaveMutex());
    tbb::this_task_arena::isolate(std::forward<Fn>(fn));
}

// The plug-in material type of a material template name; 0 for a name it does not know.
std::int32_t MaterialTemplateIndex(const std::string& templateName);

// Called for a mesh of the scene before its geometry is first read, for a scene whose
// meshes may be left empty until they are needed (a large model's merged meshes): it fills
// the mesh when it is one of those, and leaves it alone otherwise. What it throws ends
// the write.
using MeshFill = std::function<void(ms::Mesh&)>;

// What tells a scene's materials apart, by material id: each material's whole name as the
// model holds it (the mesh cache's material keys). A material it lacks goes by its name.
using MaterialKeyTable = std::unordered_map<std::int32_t, std::string>;

// The name each of `materials` (id, name as the scene held it before its import) goes by
// in a package, by id. The package replaces "/" and "\" in names by "_" and the library
// reads a name up to its first zero byte, so names the model holds apart can come out
// equal: the keys (those of `keys` and of the materials) whose package names are equal
// are kept apart. The key that already is that name keeps it (else the first key in byte
// order), and each other key, in byte order, gets the name followed by "#" and the least
// number from 2 up that no key's package name and no name given before is. The result
// depends only on the set of keys, so every part of a package whose parts share one key
// table names a material alike; a name that meets no other is what it always was. A
// material whose name is not UTF-8 is left out.
std::unordered_map<std::int32_t, std::u16string> PackageMaterialNames(
    const std::vector<std::pair<std::int32_t, std::string>>& materials, const MaterialKeyTable& keys);

// Replaces the session in `session` (destroying the one it held) by a new one filled from
// the scene. The scene is imported into the renderer's convention in place; with
// keepEntities false every written entity is cleared as soon as its geometry is taken, so
// a large scene is not held twice, and `fill` is called for each mesh just before the
// mesh is needed, so its geometry is made no earlier either. An allocation failure (or any
// other error) propagates to the caller, who destroys the session and reports the export
// as failed; no node is left half-written in the session then. The materials are named as
// PackageMaterialNames names them with `keys`.
void WriteSceneToPluginSession(OrvexSession& session, const std::shared_ptr<ms::Scene>& scene, bool keepEntities,
                               const MeshFill& fill = {}, const MaterialKeyTable& keys = {});

// Leaves new elements uninitialised: a batch's arrays are sized first and then filled by
// several threads, and zeroing a large mesh's arrays beforehand would be a serial pass over
// all of its memory.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using PluginFloats = std::vector<float, UninitialisedAllocator<float>>;

// One batch of triangles as the library takes it.
struct PluginTriangleBatch {
    const std::u16string* material = nullptr;  // points into the writer's name table
    std::uint32_t count = 0;
    std::int32_t mode = 0;  // 0: count is triangles; 4: count is vertices
    PluginFloats positions;
    PluginFloats normals;  // empty: the mesh has no normal per point
    PluginFloats uvs;
};

// The writer of one scene into one session; WriteSceneToPluginSession runs it. Its tables
// live as long as it does.
class PluginSceneWriter {
public:
    PluginSceneWriter(OrvexSession session, bool keepEntities, MeshFill fill = {}, const MaterialKeyTable* keys = nullptr)
        : session_(session), keepEntities_(keepEntities), fill_(std::move(fill)), keys_(keys) {}

    void write(ms::Scene& scene);
    void WritePluginMaterial(const ms::Asset& asset);
    void WritePluginNodes(ms::Scene& scene, ms::Transform& entity);
    // The batches of a mesh's triangles, in the order they are handed over: one per
    // triangle submesh (converted in parallel), or for a mesh without submeshes one per
    // run of faces of one material.
    std::vector<PluginTriangleBatch> WriteMeshTriangles(const ms::Mesh& mesh) const;
    // The corners of one triangle submesh from its last index down to its first, remapped.
    PluginTriangleBatch WriteSubmeshTriangles(const ms::Mesh& mesh, const ms::SubmeshData& submesh) const;

private:
    // Everything write does once the scene's import has begun: the materials, then every
    // node in entity order.
    void writeImported(ms::Scene& scene);
    // While the scene is written mesh by mesh: refines and converts the entity if it is a
    // mesh not done yet.
    void ensureImported(ms::Transform* entity);
    // While the scene is written mesh by mesh: refines the meshes the entities from `begin`
    // on will write, and converts the triangles of those that are nodes of their own, on
    // every core at once, for a window of entities whose meshes together stay small.
    // Returns the end of the window; the nodes are still handed over one by one, in order.
    // When `lead` is one of the meshes the window refines, it is refined and converted
    // apart, and afterLead then runs on that thread while the other meshes are still
    // prepared on the other cores (it must leave them alone); otherwise afterLead is not run.
    std::size_t prepareWindow(ms::Scene& scene, std::size_t begin, ms::Transform* lead = nullptr,
                              const std::function<void()>& afterLead = {});
    // Where the materials' one-triangle nodes go: `node` placed with the bounds of `mesh`.
    // None found when `node` is null; `pending` is the mesh the search stopped at because
    // it is not imported yet and it was not to import it.
    struct Placement {
        const ms::Transform* node = nullptr;
        const ms::Mesh* mesh = nullptr;
        ms::Transform* pending = nullptr;
    };
    Placement findPlacement(ms::Scene& scene, bool import);
    // The placement of the materials' nodes, the scene's metadata and every material.
    void writeHead(ms::Scene& scene, const Placement& placement, const std::vector<const ms::Material*>& materials);
    const std::u16string& materialName(std::int32_t id) const;
    // The name `material` goes by in the package (PackageMaterialNames).
    std::u16string packageName(const ms::Material& material) const;
    // What WritePluginMaterial hands the library for one material named `name`; the name
    // table is left alone.
    void writeMaterialCalls(const ms::Material& material, const std::u16string& name);
    // Opens the node, hands the batches over in order and closes it. Each batch's arrays are
    // released once the library has taken them: a large mesh's triangles are not held in
    // the batches and in the session at once.
    void writeNode(const std::u16string& path, const float matrix[16], std::uint32_t triangleHint,
                   std::vector<PluginTriangleBatch>&& batches);

    // fill_ for a mesh not imported yet; its unwritten channels then go as the others' did.
    void fillMesh(ms::Transform* entity);

    OrvexSession session_;
    bool keepEntities_;
    MeshFill fill_;
    const MaterialKeyTable* keys_;
    // The materials' package names by id, settled from their names before the import
    // replaces characters in them.
    std::unordered_map<std::int32_t, std::u16string> packageNames_;
    bool streaming_ = false;
    ms::SceneImportSettings importSettings_;
    std::vector<std::shared_ptr<ms::EntityConverter>> converters_;
    std::unordered_set<const ms::Transform*> imported_;
    // Triangles of the window's meshes converted ahead, taken when the mesh's node is written.
    struct Prepared {
        const ms::Mesh* mesh;  // the mesh they were made of
        std::vector<PluginTriangleBatch> batches;
    };
    std::unordered_map<const ms::Transform*, Prepared> prepared_;
    // The scene's entity at `path`, as ms::Scene::findEntity gives it.
    std::shared_ptr<ms::Transform> findEntity(const ms::Scene& scene, const std::string& path);
    const ms::Scene* indexedScene_ = nullptr;
    std::unordered_map<std::string, std::vector<std::size_t>> entityIndex_;
    // Whether a reference to `path` becomes a duplicate: a node with a path was written of it.
    bool isDuplicateSource(const std::string& path) const;
    // The batches prepared for `node` if they were made of `mesh`; otherwise made now.
    std::vector<PluginTriangleBatch> takeBatches(const ms::Transform& node, const ms::Mesh& mesh);
    std::unordered_map<std::int32_t, std::u16string> materialNameTable_;
    std::unordered_map<std::string, std::u16string> nodePathTable_;
    float tinyMatrix_[16] = {};
    float tinyPositions_[9] = {};
    float tinyNormals_[9] = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    float tinyUvs_[6] = {0, 0, 0, 1, 1, 0};
};

// Saves the session as a package file in `folder` (created with its parents), unpacks it
// there and deletes the file. Returns the folder, or an empty path when there is no
// session, the save fails or the unpacking fails.
std::u16string SaveSessionPackage(OrvexSession session, const std::u16string& folder);

// Extracts the zip file `package` into `target` (when empty: the package's folder / its
// stem), creating it as needed. Entries with absolute paths, "..", or links leading outside
// the target are refused, and a refused or damaged entry fails the whole unpacking (what it
// had extracted is removed again). Returns the target, or an empty path on failure.
std::u16string UnpackPart(const std::u16string& package, const std::u16string& target);
