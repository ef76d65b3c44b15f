#pragma once
// The merging part of a conversion context's entity manager: for every merge key of the
// merge mapping a merged node collects its member entities, and before a send the nodes
// whose members changed are rebuilt into one mesh each (split into parts when very
// large). Keys that share a geometry name share one hidden merged mesh and are placed by
// transforms that refer to it.
//
// Also the matrix and mesh helpers the mesh cache and the export use to decide whether a
// placement can be kept as translation, rotation and scale.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "converter/ms/merge_mapping.h"
#include "converter/ms/mesh.h"
#include "converter/ms/named_id.h"
#include "converter/ms/transform.h"
#include "converter/mu/node_allocator.h"

namespace ms {
class MyEntityManager;
}

// Every element divided by the last one (the homogeneous scale); a last element of 0 or 1
// leaves the matrix as it is.
mu::Matrix4x4 DividedByLastElement(const mu::Matrix4x4& m);
// True when |r0.r1|, |r2.r0| and |r2.r1| of the rows of the upper-left 3x3 part are each
// strictly below the tolerance. The lengths of the axes are not tested.
bool AxesOrthogonal(const std::array<double, 16>& m, double tolerance);
std::array<double, 16> ToDoubleMatrix(const mu::Matrix4x4& m);
// Whether the matrix can be taken apart into translation, rotation and (non-uniform) scale.
bool IsDecomposableTransform(const mu::Matrix4x4& m, float tolerance);

struct MeshBounds {
    mu::float3 max{0, 0, 0};
    mu::float3 min{0, 0, 0};
    bool valid = false;
};
// Bounds of the mesh's points after the matrix (row vectors, divided by the fourth
// component); valid = false and zero bounds for a mesh without points.
MeshBounds TransformedMeshBounds(const ms::Mesh& mesh, const mu::Matrix4x4& m);

// Makes the mesh fit the wire's reading, in which a channel as long as the corners is per
// corner: every texture channel, the normals and the colours that are as long as the
// corners but not marked per corner (values by point, as on a mesh of as many points as
// corners) become one value per corner, each corner taking its point's value. Channels
// marked per corner, channels of other lengths and channels an index would read past are
// left alone.
void ReorderChannelsByIndices(ms::Mesh& mesh);
// Whether ReorderChannelsByIndices would change anything in the mesh.
bool NeedsChannelReorder(const ms::Mesh& mesh);

// A merged mesh that a rebuild left empty, to be written only when it is about to be used
// (see EntityMerge::SetDeferredMergedMeshes): it holds what it is made of, so it is made as
// the rebuild would have made it, whatever happens to the entity manager and to the
// scene's other meshes meanwhile.
class DeferredMergedMesh {
public:
    // Fills the mesh the rebuild put in its lists in place of the merged one, once; a
    // second call does nothing. What it was made of is let go as soon as it is filled.
    // Throws what the build throws (the mesh is then left as it was).
    void build();
    const ms::Mesh* mesh() const { return mesh_.get(); }

private:
    friend class EntityMerge;
    std::shared_ptr<ms::Mesh> mesh_;
    std::string name_;
    mu::Matrix4x4 matrix_;
    bool flatten_ = false;  // the matrix is applied to the points, not kept as the placement
    std::vector<std::shared_ptr<ms::Entity>> members_;
    // The meshes the members refer to, by path: copies taken at the rebuild, since the
    // scene's own may be refined or cleared before this is built.
    std::unordered_map<std::string, std::shared_ptr<ms::Mesh>> sources_;
};
using DeferredMergedMeshes = std::unordered_map<const ms::Mesh*, std::shared_ptr<DeferredMergedMesh>>;

class EntityMerge {
public:
    static constexpr float kOrthogonalTolerance = 1e-6f;
    // Nodes with more members than this are split into parts of kPartMembers.
    static constexpr std::size_t kMaxMembersPerMesh = 10000;
    static constexpr std::size_t kPartMembers = 8000;

    using Members = std::map<std::string, std::shared_ptr<ms::Entity>, std::less<std::string>,
                             mu::NodeAllocator<std::pair<const std::string, std::shared_ptr<ms::Entity>>>>;

    struct MergedNodeInfo {
        std::string name;           // merge key + "/MergedMesh"
        std::string geometry_name;  // empty: the node builds its own geometry
        mu::Matrix4x4 matrix;       // placement of the key (world); identity until set
        std::shared_ptr<ms::Transform> entity;
        bool dirty = false;
        // Ordered by path, so that the merged mesh and its parts come out the same on every
        // run, whatever order the members were added in.
        Members members;
        // The members in that order, kept between rebuilds: a node made dirty by a change
        // that leaves its members as they are (a member mesh edited in place, its key moved)
        // is not walked member by member again. Members that join after the last one keep
        // it valid.
        std::vector<const ms::Entity*> ordered;
        bool ordered_valid = false;
        // The names this node has put on the renderer (its own name, or its parts'), so
        // that what it stops sending is deleted there.
        std::vector<std::string> published;
        bool deletion_sent = false;  // an empty node's deletion is queued once
    };

    // What one rebuild changes on the renderer beside the dirty lists: the names no
    // longer sent (to delete) and the names sent again (no longer to delete).
    struct RebuildResult {
        std::vector<ms::NamedId> deleted;
        std::vector<std::string> published;
    };

    explicit EntityMerge(ms::MyEntityManager& owner);
    EntityMerge(const EntityMerge&) = delete;
    EntityMerge& operator=(const EntityMerge&) = delete;

    // Adopts a filled preset mapping (emptying the preset), else calls the mapping
    // function, else empties the mapping. Only while no update runs.
    void RebuildMergeMapping();
    void SetMappingFunction(std::function<MergeMapping()> fn) { mapping_function_ = std::move(fn); }
    void SetPresetMapping(MergeMapping mapping) { preset_mapping_ = std::move(mapping); }
    // The mapping from now on, taken as it is (a grid's holds every placement, a copy of it
    // would cost as much again); a later rebuild keeps it. Only while no update runs.
    void SetFixedMapping(MergeMapping mapping) {
        preset_mapping_.clear();
        mapping_ = std::move(mapping);
        mapping_function_ = [this] { return mapping_; };
    }
    const MergeMapping& GetMapping() const { return mapping_; }

    // Read without a lock: the mapping changes only while no update runs.
    std::string GetMergeKey(const std::string& path) const;
    const std::string* FindMergeKey(const std::string& path) const;
    // 0 not in the mapping, 1 merged into another path's node, 2 a merge key itself.
    int GetMergeRole(const std::string& path) const;

    void SetMergedNodeInfo(const std::string& key, const std::string& geometry_name, const mu::Matrix4x4& matrix);
    void AddMergedMember(const std::string& key, std::shared_ptr<ms::Entity> entity);
    void RemoveMergedMember(const std::string& key, const std::string& path);
    // Rebuilds every dirty node (see the .cpp). Runs after every pending checksum task of
    // the owner has finished and while nothing is added to the owner.
    RebuildResult RebuildMergeNodes();

    // A new mesh holding the world geometry of the members, in the node's frame: its local
    // matrix is the node's matrix.
    std::shared_ptr<ms::Mesh> BuildMergedMesh(const std::string& name, const MergedNodeInfo& node);

    // With `on`, the rebuilds that follow put an empty mesh, placed and named as the merged
    // one, in the dirty lists for every part that builds its own geometry, and keep how to
    // fill it (TakeDeferredMergedMeshes): a package writer that writes and frees one mesh
    // at a time then never holds every merged mesh at once. Only for a rebuild whose lists
    // go to such a writer, never for a send.
    void SetDeferredMergedMeshes(bool on);
    // The meshes the rebuilds since the last call left to be filled, keyed by the empty
    // mesh in the lists.
    DeferredMergedMeshes TakeDeferredMergedMeshes();

    // Copies, under the merge mutex.
    std::vector<std::shared_ptr<ms::Transform>> GetDirtyMergedTransforms() const;
    std::vector<std::shared_ptr<ms::Transform>> GetDirtyMergedGeometries() const;
    std::vector<ms::NamedId> GetDeletedMergedNodes() const;
    std::size_t MergedNodeCount() const;

protected:
    // The merge mutex is held by the caller.
    MergedNodeInfo& GetOrCreateMergedNode(const std::string& key);

    // A member on its way into its node: the map node (path -> entity) is made beforehand,
    // on a worker, so that the merge mutex covers no more than linking it in.
    struct JoiningMember {
        const std::string* key = nullptr;
        Members::node_type node;
        // Known to have the key of the entry before it (false: not known).
        bool same_key = false;
    };
    // AddMergedMember of each entry it is given, in turn, across calls, for a caller that
    // holds the merge mutex while it lives. Entries of one key in path order go into its
    // members one after another without a search each. An entry whose path was a member
    // already keeps its node, emptied of the entity.
    class MemberLinker {
    public:
        explicit MemberLinker(EntityMerge& merge) : merge_(merge) {}
        void link(JoiningMember& entry);

    private:
        EntityMerge& merge_;
        const std::string* last_key_ = nullptr;
        MergedNodeInfo* node_ = nullptr;
        // The first member not before the last path linked in.
        Members::iterator next_;
    };
    std::shared_ptr<ms::Mesh> BuildMergedMeshOf(const std::string& name,
                                                const std::vector<const ms::Entity*>& members,
                                                const mu::Matrix4x4& matrix);
    // One mesh named `name` of members [first, last), in the frame of `matrix`.
    struct MergedPart {
        std::string name;
        std::size_t first = 0, last = 0;
        mu::Matrix4x4 matrix;
    };
    // The meshes of many parts (of one node or of many) in two passes over all their
    // members, each on the task runtime's workers: sizes first, then every member's data
    // written once into arrays sized for the whole part.
    std::vector<std::shared_ptr<ms::Mesh>> BuildMergedMeshesOf(const std::vector<MergedPart>& parts,
                                                               const std::vector<const ms::Entity*>& members);
    // The same with the mesh a reference names, and a member's geometry in world space
    // (for parts whose members' channels differ in layout), from the functions given; into
    // the meshes given (one per part, their placement left alone) or new ones when none.
    using MeshLookup = std::function<const ms::Mesh*(const std::string& path)>;
    using WorldGeometry = std::function<std::shared_ptr<ms::Mesh>(const ms::Entity& member)>;
    static std::vector<std::shared_ptr<ms::Mesh>> BuildMergedMeshes(const std::vector<MergedPart>& parts,
                                                                    const std::vector<const ms::Entity*>& members,
                                                                    const MeshLookup& lookup, const WorldGeometry& world,
                                                                    std::vector<std::shared_ptr<ms::Mesh>> meshes);
    friend class DeferredMergedMesh;
    // Under the merge mutex: for each part whose members fit the direct layout, an empty
    // mesh in `meshes` and how to fill it in `deferred`; `held` are the members themselves.
    void deferParts(const std::vector<MergedPart>& parts, const std::vector<const ms::Entity*>& members,
                    const std::vector<std::shared_ptr<ms::Entity>>& held, std::vector<std::shared_ptr<ms::Mesh>>& meshes,
                    std::vector<std::shared_ptr<DeferredMergedMesh>>& deferred);
    // Under the merge mutex: node dirty flags, geometry cache and the three lists.
    void ClearMergeDirtyState();
    void ClearMergedNodes();

    ms::MyEntityManager& owner_;
    MergeMapping mapping_;
    MergeMapping preset_mapping_;
    std::function<MergeMapping()> mapping_function_;
    mutable std::mutex merge_mutex_;
    // Ordered by key: the first node of a pass builds a shared geometry, the same one on
    // every run.
    std::map<std::string, std::shared_ptr<MergedNodeInfo>> merged_nodes_;
    std::map<std::string, std::shared_ptr<ms::Mesh>> geometry_cache_;
    std::vector<std::shared_ptr<ms::Transform>> dirty_merged_transforms_;
    std::vector<std::shared_ptr<ms::Transform>> dirty_merged_geometries_;
    std::vector<ms::NamedId> deleted_merged_nodes_;
    bool defer_merged_meshes_ = false;
    DeferredMergedMeshes deferred_merged_meshes_;
};
