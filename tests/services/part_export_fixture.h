/*
 * Computes part placements twice from one model: once through the converter and once by plain
 * double-precision matrix arithmetic, so a test can compare the two. RunPartStages drives the
 * converter and leaves its results in an ExportedParts; its stages must run in the order written,
 * because the mapping visits fill the path records that the collection loop reads, and scenes need
 * the entities that loop added. OraclePlacements takes the other route: CollectPaths flattens the
 * instance tree into world matrices, and the faces on each path are then measured in the frame of
 * the part they belong to. Matrices act on row vectors throughout, with the translation in
 * elements 12 to 14, so the left factor of Mul applies first.
 */
#pragma once
// The part stages of an export run the way the export runs them: the mapping with the
// per-path visits, the placements, a data collection that registers every visible path
// with its part's mesh cache, and the scenes, each stage a parallel loop over parts or
// paths. Beside it, the oracle: every part's placement computed from the host model's
// own records in double precision.

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "converter/conversion/entity_path.h"
#include "converter/conversion/global_merge_mapping.h"
#include "converter/conversion/instance_conversion.h"
#include "converter/conversion/model_queries.h"
#include "converter/mu/parallel.h"
#include "converter/services/part_manager.h"
#include "tests/conversion/host_fixture.h"

namespace parttest {

using namespace convtest;

// The state holds a raw pointer to the manager beside it, so the object has to stay at one address
// once the stages have run.
struct ExportedParts {
    PartManager manager;
    PartVisitState state;
    std::map<std::string, InstancePathInfo> paths;
};

// Mapping, placement, collection and scenes of one export at the strategy's depth.
inline void RunPartStages(ExportedParts& x, Model& model, int strategy, const std::filesystem::path& textures) {
    x.state.manager = &x.manager;
    x.state.model = M(&model);
    x.state.textureFolder = textures;
    x.state.takeMergeMapping(BuildGlobalMergeMapping(M(&model), [](std::string) {}));
    int range = 0;
    // The builder captures the local range and strategy by reference, so it may be called only
    // while RunPartStages is running.
    x.manager.mappingBuilder = [&] {
        return BuildPartMapping(strategy, range, [&](const InstancePathInfo& info, const MyInstancePath& part,
                                                     SUEntitiesParent owner) {
            x.paths.emplace(EntityPathText(info.path, false), info);
            visitPartInstancePath(x.state, info, part, owner);
        });
    };
    // Runs the builder, whose visits fill x.paths; from here on the map is only read, which is why
    // the parallel loops below use it without a lock.
    RebuildPartMapping(x.manager);

    const auto parts = x.manager.partsInOrder();
    mu::ParallelFor(parts.size(), [&](size_t i) { parts[i]->computePlacement(); });

    // The parallel loop needs an index, which a map lacks. Map nodes keep their addresses, so
    // pointers to them stay valid as long as nothing is erased.
    std::vector<const std::pair<const std::string, InstancePathInfo>*> records;
    for (const auto& r : x.paths) records.push_back(&r);
    mu::ParallelFor(records.size(), [&](size_t i) {
        const auto* r = records[i];
        const InstancePathInfo& info = r->second;
        // A hidden path adds no entity, although the mapping has already given it a part.
        if (!info.visible) return;
        auto part = getPartForPath(x.manager, r->first);
        std::shared_ptr<ms::Transform> entity;
        if (info.path.empty()) {
            entity = BuildRootMesh(M(&model), nullptr);
        } else {
            entity = CreateInstanceTransform(info, false);
            // A path without a mesh still registers its transform, just with no reference set.
            if (auto mesh = part->meshManager.getInstanceMesh(info, *entity)) entity->reference = mesh->path;
        }
        // Several paths can share one part, at depth 1 for instance everything below the same top
        // instance, so additions to its entity manager are serialised. The mesh lookup stays
        // outside this lock.
        std::lock_guard<std::mutex> lock(part->meshManager.entityManagerLock());
        part->meshManager.entityManager().addEntity(entity, false, false);
    });

    mu::ParallelFor(parts.size(), [&](size_t i) { parts[i]->buildScene(); });
}

// ---- The oracle ----

inline bool Visible(const DrawingElement* e, bool insideDefinition, const Model& m) {
    // The entity's own hidden flag wins over its layer. Inside a definition, layers[0] counts as
    // visible even when switched off; at the root it does not. An entity without a layer is
    // visible.
    if (e->hidden) return false;
    if (insideDefinition && e->layer == m.layers[0]) return true;
    return !e->layer || e->layer->visible;
}

// The path runs from the outermost instance to the innermost, and visible is true only if every
// instance along it is visible.
struct OraclePath {
    std::vector<const Instance*> path;
    Mat world;
    bool visible;
};

// Hidden instances are recorded and descended into as well, with visible false, since their parts
// must still appear in the result. The path vector is shared by the recursion, so each push needs
// its pop; the record keeps a copy.
inline void CollectPaths(const Model& m, const Entities* where, std::vector<const Instance*>& path, const Mat& world,
                         bool visible, std::vector<OraclePath>& out) {
    for (const auto* list : {&where->instances, &where->groups, &where->images})
        for (const Instance* inst : *list) {
            path.push_back(inst);
            // The instance's own matrix goes first, then its parent's: an instance moved by 100 in
            // x inside one moved by -50 ends up at 50.
            const Mat w = Mul(inst->transform.m, world);
            const bool v = visible && Visible(inst, where->owner != nullptr, m);
            out.push_back({path, w, v});
            if (inst->definition && inst->definition->entities) CollectPaths(m, inst->definition->entities, path, w, v, out);
            path.pop_back();
        }
}

// Instances with ids 12 and 345 give "/0/12/345"; an empty path gives "/0".
inline std::string OracleText(const std::vector<const Instance*>& path) {
    std::string t = "/0";
    for (const Instance* i : path) t += "/" + std::to_string(i->id);
    return t;
}

// Divides by the determinant, so the 3x3 part must not be singular.
inline Mat Inverse(const Mat& a) {
    // Affine: invert the 3x3 part by cofactors, then the translation.
    const double* m = a.data();
    const double c00 = m[5] * m[10] - m[6] * m[9], c01 = m[6] * m[8] - m[4] * m[10], c02 = m[4] * m[9] - m[5] * m[8];
    const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    Mat r = kIdentity;
    r[0] = c00 / det, r[1] = (m[2] * m[9] - m[1] * m[10]) / det, r[2] = (m[1] * m[6] - m[2] * m[5]) / det;
    r[4] = c01 / det, r[5] = (m[0] * m[10] - m[2] * m[8]) / det, r[6] = (m[2] * m[4] - m[0] * m[6]) / det;
    r[8] = c02 / det, r[9] = (m[1] * m[8] - m[0] * m[9]) / det, r[10] = (m[0] * m[5] - m[1] * m[4]) / det;
    // The inverse translation is the negated one passed through the inverted 3x3: scale 2 with
    // translation 10 gives -5.
    for (int j = 0; j < 3; ++j) r[size_t(12 + j)] = -(m[12] * r[size_t(j)] + m[13] * r[size_t(4 + j)] + m[14] * r[size_t(8 + j)]);
    return r;
}

// Rows are the images of the axes under row vectors, so a equal to b gives a squared axis length
// and a different from b tests for a right angle.
inline double Dot3(const Mat& m, int a, int b) {
    return m[size_t(4 * a)] * m[size_t(4 * b)] + m[size_t(4 * a + 1)] * m[size_t(4 * b + 1)] +
           m[size_t(4 * a + 2)] * m[size_t(4 * b + 2)];
}

struct OraclePlacement {
    Mat placement;
    // Visible faces reach the part (an image's definition holds none).
    bool hasGeometry = false;
};

// Every part's placement, keyed by its file name.
inline std::map<std::string, OraclePlacement> OraclePlacements(const Model& m, int depth) {
    std::vector<OraclePath> all;
    std::vector<const Instance*> scratch;
    CollectPaths(m, m.root, scratch, kIdentity, true, all);

    // The limits start inverted, so the first point sets both; valid tells an empty box from a
    // measured one.
    struct Acc {
        Mat root = kIdentity;
        double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
        bool valid = false;
        bool geometry = false;
        void add(const Vec3& p, const Mat& t) {
            const double v[3] = {p.x * t[0] + p.y * t[4] + p.z * t[8] + t[12], p.x * t[1] + p.y * t[5] + p.z * t[9] + t[13],
                                 p.x * t[2] + p.y * t[6] + p.z * t[10] + t[14]};
            for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], v[i]), hi[i] = std::max(hi[i], v[i]);
            valid = true;
        }
    };
    std::map<std::string, Acc> parts;
    // The root part exists even when the model has no loose faces, and being created here it keeps
    // the identity as its frame.
    parts["/0"];
    for (const Face* f : m.root->faces)
        if (Visible(f, false, m))
            for (const Vec3& p : f->outer) parts["/0"].add(p, kIdentity), parts["/0"].geometry = true;

    // The first two names match as prefixes, the other two only in full.
    auto skipped = [](const Definition* d) {
        for (const AttributeDictionary* dict : d->dictionaries)
            if (dict->name.rfind("OrvexRenderLight", 0) == 0 || dict->name.rfind("Lumaveil.Light", 0) == 0 ||
                dict->name == "OrvexLiteModeAsset" || dict->name == "OrvexLightModeAsset")
                return true;
        return false;
    };
    for (const OraclePath& p : all) {
        const Definition* def = p.path.back()->definition;
        if (skipped(def)) continue;
        // At depth 1 the path /0/12/345 belongs to part /0/12, at depth 2 to itself; a path
        // shorter than the depth stays whole.
        const std::vector<const Instance*> top(p.path.begin(), p.path.begin() + std::min<size_t>(size_t(depth), p.path.size()));
        auto [it, fresh] = parts.try_emplace(OracleText(top));
        Acc& acc = it->second;
        if (fresh) {
            Mat w = kIdentity;
            for (auto e = top.rbegin(); e != top.rend(); ++e) w = Mul(w, (*e)->transform.m);
            // Only a frame with square axes is taken; a skewed one leaves the identity.
            const bool square = std::fabs(Dot3(w, 0, 1)) < 1e-6 * std::sqrt(Dot3(w, 0, 0) * Dot3(w, 1, 1)) &&
                                std::fabs(Dot3(w, 0, 2)) < 1e-6 * std::sqrt(Dot3(w, 0, 0) * Dot3(w, 2, 2)) &&
                                std::fabs(Dot3(w, 1, 2)) < 1e-6 * std::sqrt(Dot3(w, 1, 1) * Dot3(w, 2, 2));
            // An axis of zero length also fails the strict comparisons, since 0 < 0 is false, so a
            // collapsed frame becomes the identity and Inverse is not handed a zero determinant.
            acc.root = square ? w : kIdentity;
        }
        // The part has already been entered above, so one with only hidden paths still gets a
        // placement, without geometry.
        if (!p.visible) continue;
        // Takes a definition's points to the world and from there into the part's frame.
        const Mat toRoot = Mul(p.world, Inverse(acc.root));
        for (const Face* f : def->entities->faces) {
            if (!Visible(f, true, m)) continue;
            acc.geometry = true;
            for (const Vec3& v : f->outer) acc.add(v, toRoot);
        }
    }

    std::map<std::string, OraclePlacement> result;
    for (const auto& [key, acc] : parts) {
        Mat pivot = kIdentity;
        // Bounds from (0, 0, 5) to (10, 20, 5) put the pivot at (5, 10, 5): centred in x and y, at
        // the lowest z. Without any points it stays at the frame's origin.
        if (acc.valid) pivot[12] = (acc.lo[0] + acc.hi[0]) / 2, pivot[13] = (acc.lo[1] + acc.hi[1]) / 2, pivot[14] = acc.lo[2];
        std::string file = key;
        for (char& c : file)
            if (c == '/') c = '_';
        result[file] = {Mul(pivot, acc.root), acc.geometry};
    }
    return result;
}

}  // namespace parttest
