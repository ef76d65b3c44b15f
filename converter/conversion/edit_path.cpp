#include "converter/conversion/edit_path.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/host_handle.h"
#include "converter/conversion/host_ruby.h"
#include "converter/conversion/model_queries.h"
#include "converter/conversion/ruby_call.h"
#include "converter/conversion/selection_snapshot.h"

namespace {

struct EditPathCache {
    std::mutex mutex;
    std::condition_variable refreshed;
    uint64_t refreshes = 0;
    std::vector<int32_t> instance_ids;
    std::vector<int32_t> definition_ids;
    std::vector<SUTransformation> edit_transforms;
    // Whether instance_ids is empty, written under the mutex: with nothing open for editing
    // (the usual case) a correction has nothing to do, and finding that out must not make
    // every converting thread queue for the mutex.
    std::atomic<bool> nothing_open{true};
};

EditPathCache& Cache() {
    static EditPathCache cache;
    return cache;
}

SUTransformation Multiply(const SUTransformation& parent, const SUTransformation& child) {
    SUTransformation out = child;
    SUTransformationMultiply(&parent, &child, &out);
    return out;
}

// inverse(EQ) x M x EP with the given edit transforms (null for identity); false when EQ
// cannot be inverted.
bool ApplyCorrection(SUTransformation& m, const SUTransformation* ep, const SUTransformation* eq) {
    SUTransformation inverse_eq = IdentityTransformation();
    if (eq && SUTransformationGetInverse(eq, &inverse_eq) != SU_ERROR_NONE) return false;
    const SUTransformation corrected = ep ? Multiply(m, *ep) : m;
    m = Multiply(inverse_eq, corrected);
    return true;
}

// Main thread: the host's current edit transform, Sketchup.active_model.edit_transform.to_a;
// identity when to_a gives nil. Throws when Ruby fails or gives something else.
SUTransformation ReadEditTransform() {
    SUTransformation innermost = IdentityTransformation();
    VALUE numbers = CallRuby(CallRuby(RubyActiveModel(), "edit_transform"), "to_a");
    if (!NIL_P(numbers)) {
        if (!RB_TYPE_P(numbers, T_ARRAY) || RARRAY_LEN(numbers) != 16)
            throw std::runtime_error("edit_transform.to_a did not give 16 numbers");
        for (long i = 0; i < 16; ++i) innermost.values[i] = RubyToDouble(rb_ary_entry(numbers, i));
    }
    RB_GC_GUARD(numbers);
    return innermost;
}

// Puts a complete new path in place (under the cache's lock): the id lists are replaced,
// the transforms resized keeping the outer levels' entries, and the innermost takes the
// current edit transform.
void CommitPath(EditPathCache& cache, std::vector<int32_t> instance_ids, std::vector<int32_t> definition_ids,
                const SUTransformation& innermost) {
    cache.edit_transforms.resize(instance_ids.size(), IdentityTransformation());
    if (!cache.edit_transforms.empty()) cache.edit_transforms.back() = innermost;
    cache.instance_ids = std::move(instance_ids);
    cache.definition_ids = std::move(definition_ids);
    cache.nothing_open.store(cache.instance_ids.empty(), std::memory_order_release);
}

void NotifyRefreshed(EditPathCache& cache) {
    ++cache.refreshes;
    cache.refreshed.notify_all();
}

void LogCorrectionFailure(SUEntityRef entity, SUComponentDefinitionRef parent) {
    ConverterLog("LocalTransformManager: Failed in GetCorrectionTransForEntity(" + std::to_string(EntityId(entity)) +
                 ")InDefinition(" + std::to_string(EntityId(SUComponentDefinitionToEntity(parent))) + ")\n");
}

}  // namespace

#ifndef ORVEX_NATIVE_ACTIVE_PATH

namespace {

// The edit-context correction of M from the cached ids; false when it cannot be made.
bool Correct(SUTransformation& m, int32_t definition_id, int32_t owner_id) {
    EditPathCache& cache = Cache();
    if (cache.nothing_open.load(std::memory_order_acquire)) return true;
    std::lock_guard lock(cache.mutex);
    if (cache.instance_ids.empty()) return true;
    if (cache.instance_ids.size() != cache.edit_transforms.size()) return false;
    std::optional<size_t> p, q;
    for (size_t i = 0; i < cache.definition_ids.size() && !(p && q); ++i) {
        if (!p && cache.definition_ids[i] == definition_id) p = i;
        if (!q && cache.definition_ids[i] == owner_id) q = i;
    }
    if (!p && !q) return true;
    return ApplyCorrection(m, p ? &cache.edit_transforms[*p] : nullptr, q ? &cache.edit_transforms[*q] : nullptr);
}

}  // namespace

void UpdateEditPath(SUModelRef) {
    std::vector<int32_t> instance_ids, definition_ids;
    SUTransformation innermost = IdentityTransformation();
    try {
        VALUE path = CallRuby(RubyActiveModel(), "active_path");
        if (!NIL_P(path)) {
            if (!RB_TYPE_P(path, T_ARRAY)) throw std::runtime_error("active_path is not an Array");
            for (long i = 0; i < RARRAY_LEN(path); ++i) {
                VALUE element = rb_ary_entry(path, i);
                instance_ids.push_back(RubyToInt32(CallRuby(element, "entityID")));
                definition_ids.push_back(RubyToInt32(CallRuby(CallRuby(element, "definition"), "entityID")));
            }
        }
        if (!instance_ids.empty()) innermost = ReadEditTransform();
        RB_GC_GUARD(path);
    } catch (const std::exception& e) {
        ConverterLog(std::string("UpdateEditPath: the active path could not be read: ") + e.what());
        return;
    }
    EditPathCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    CommitPath(cache, std::move(instance_ids), std::move(definition_ids), innermost);
    NotifyRefreshed(cache);
}

SUTransformation GetCorrectionTransForEntity(SUEntityRef entity, SUModelRef, SUComponentDefinitionRef own,
                                             SUComponentDefinitionRef parent) {
    const SUTransformation local = GetEntityTransform(entity);
    SUTransformation corrected = local;
    if (Correct(corrected, EntityId(SUComponentDefinitionToEntity(own)), EntityId(SUComponentDefinitionToEntity(parent))))
        return corrected;
    LogCorrectionFailure(entity, parent);
    return local;
}

#else  // ORVEX_NATIVE_ACTIVE_PATH

namespace {

// The ids of the host's active path, outermost first; empty lists with nothing open.
// Throws when the host cannot give a level of a path it reported.
void ReadActivePathIds(SUModelRef model, std::vector<int32_t>& instance_ids, std::vector<int32_t>& definition_ids) {
    InstancePathHandle path;
    // Nothing open, or no answer at all, leaves the path invalid: no active path.
    SUModelGetActivePath(model, path.out());
    if (!path.valid()) return;
    size_t depth = 0;
    if (SUInstancePathGetFullDepth(path.get(), &depth) != SU_ERROR_NONE)
        throw std::runtime_error("the depth of the active path could not be read");
    for (size_t i = 0; i < depth; ++i) {
        SUComponentInstanceRef instance = SU_INVALID;
        SUComponentDefinitionRef definition = SU_INVALID;
        int32_t instance_id = 0, definition_id = 0;
        if (SUInstancePathGetInstanceAtDepth(path.get(), i, &instance) != SU_ERROR_NONE ||
            SUEntityGetID(SUComponentInstanceToEntity(instance), &instance_id) != SU_ERROR_NONE ||
            SUComponentInstanceGetDefinition(instance, &definition) != SU_ERROR_NONE ||
            SUEntityGetID(SUComponentDefinitionToEntity(definition), &definition_id) != SU_ERROR_NONE)
            throw std::runtime_error("level " + std::to_string(i) + " of the active path could not be read");
        instance_ids.push_back(instance_id);
        definition_ids.push_back(definition_id);
    }
}

}  // namespace

void UpdateEditPath(SUModelRef model) {
    EditPathCache& cache = Cache();
    // Held for the whole refresh, host and Ruby calls included, so that a correction sees
    // the old path or the new one, never a mix.
    std::lock_guard lock(cache.mutex);
    std::vector<int32_t> instance_ids, definition_ids;
    SUTransformation innermost = IdentityTransformation();
    try {
        ReadActivePathIds(model, instance_ids, definition_ids);
        if (!instance_ids.empty()) innermost = ReadEditTransform();
    } catch (const std::exception& e) {
        ConverterLog(std::string("UpdateEditPath: the active path could not be read: ") + e.what());
        return;
    }
    CommitPath(cache, std::move(instance_ids), std::move(definition_ids), innermost);
    NotifyRefreshed(cache);
}

SUTransformation GetCorrectionTransForEntity(SUEntityRef entity, SUModelRef model, SUComponentDefinitionRef own,
                                             SUComponentDefinitionRef parent) {
    EditPathCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    const SUTransformation local = GetEntityTransform(entity);
    const auto corrected = [&]() -> std::optional<SUTransformation> {
        InstancePathHandle path;
        SUModelGetActivePath(model, path.out());
        if (!path.valid()) return local;
        size_t depth = 0;
        if (SUInstancePathGetFullDepth(path.get(), &depth) != SU_ERROR_NONE) return std::nullopt;
        // A path deeper than the cache: the user opened a level that on_path_changed has not
        // reported yet, so there is no edit transform for it.
        if (depth > cache.edit_transforms.size()) return std::nullopt;
        std::optional<size_t> parent_index, own_index;
        for (size_t i = 0; i < depth && !(parent_index && own_index); ++i) {
            SUComponentInstanceRef instance = SU_INVALID;
            SUComponentDefinitionRef definition = SU_INVALID;
            if (SUInstancePathGetInstanceAtDepth(path.get(), i, &instance) != SU_ERROR_NONE ||
                SUComponentInstanceGetDefinition(instance, &definition) != SU_ERROR_NONE)
                return std::nullopt;
            if (SUIsValid(parent) && SUAreEqual(definition, parent)) parent_index = i;
            if (SUIsValid(own) && SUAreEqual(definition, own)) own_index = i;
        }
        if (!parent_index && !own_index) return local;
        SUTransformation m = local;
        if (!ApplyCorrection(m, own_index ? &cache.edit_transforms[*own_index] : nullptr,
                             parent_index ? &cache.edit_transforms[*parent_index] : nullptr))
            return std::nullopt;
        return m;
    }();
    if (corrected) return *corrected;
    LogCorrectionFailure(entity, parent);
    return local;
}

#endif  // ORVEX_NATIVE_ACTIVE_PATH

void UpdateEditPath() { UpdateEditPath(CurrentModel()); }

void ResetEditPath() {
    EditPathCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    cache.instance_ids.clear();
    cache.definition_ids.clear();
    cache.edit_transforms.clear();
    cache.nothing_open.store(true, std::memory_order_release);
}

std::vector<int32_t> EditPathDefinitionIds() {
    EditPathCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    return cache.definition_ids;
}

std::vector<int32_t> EditPathInstanceIds() {
    EditPathCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    return cache.instance_ids;
}

std::vector<SUTransformation> EditPathTransforms() {
    EditPathCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    return cache.edit_transforms;
}

uint64_t EditPathRefreshes() {
    EditPathCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    return cache.refreshes;
}

bool WaitForEditPathRefresh(uint64_t seen, std::chrono::milliseconds timeout) {
    EditPathCache& cache = Cache();
    std::unique_lock lock(cache.mutex);
    return cache.refreshed.wait_for(lock, timeout, [&] { return cache.refreshes != seen; });
}

SUTransformation GetCorrectionTransForEntity(SUEntityRef entity, SUComponentDefinitionRef own,
                                             SUComponentDefinitionRef parent) {
    return GetCorrectionTransForEntity(entity, CurrentModel(), own, parent);
}

SUTransformation GetCorrectedEntityTransform(SUModelRef model, SUEntityRef entity) {
    SUEntitiesRef parent_entities = SU_INVALID;
    SUEntityGetParentEntities(entity, &parent_entities);
    return GetCorrectionTransForEntity(entity, model, GetInstanceDefinition(entity),
                                       FindEntitiesOwner(parent_entities).definition);
}

namespace {

// One entity of the walk up from the entity asked about: its owner, the instances of the
// definition that owns it (the ways further up), and where its records begin in `out`.
struct Level {
    SUEntityRef entity;
    SUEntitiesParent owner;
    std::vector<SUComponentInstanceRef> parents;
    size_t next = 0;
    size_t first = 0;
};

// Every path from the model root to `entity`, outermost first, each up to the outermost
// instance left out for its depth: a path of more than kMaxInstanceNesting + 1 elements is
// not followed further up, so the walk holds at most that many levels however deep the
// model nests. With a list of its own, not recursion: a thread's stack is no bound on
// what the host's API can nest. An instance already on the way up (a definition that
// wrongly contains itself) ends that way instead of going round without end.
void Collect(SUModelRef model, SUEntityRef entity, bool ask_selection, std::vector<InstancePathInfo>& out,
             bool* own_visible) {
    constexpr size_t kLongest = kMaxInstanceNesting + 2;  // the outermost instance left out ends it
    std::vector<Level> levels;
    const auto enter = [&](SUEntityRef e) {
        Level& level = levels.emplace_back();
        level.entity = e;
        level.first = out.size();
        // The owner of the entity's collection, looked up once for the parents, the
        // visibility and the correction.
        SUEntitiesRef parent_entities = SU_INVALID;
        SUEntityGetParentEntities(e, &parent_entities);
        level.owner = FindEntitiesOwner(parent_entities);
        if (SUIsValid(level.owner.definition) && levels.size() < kLongest)
            level.parents = GetDefinitionInstances(level.owner.definition);
    };
    enter(entity);
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next < level.parents.size()) {
            const SUComponentInstanceRef parent = level.parents[level.next++];
            const auto on_the_way = [&](const Level& l) { return l.entity.ptr == parent.ptr; };
            if (std::none_of(levels.begin(), levels.end(), on_the_way)) enter(SUComponentInstanceToEntity(parent));
            continue;
        }
        const Level done = std::move(level);
        levels.pop_back();
        if (out.size() == done.first) {
            if (SUIsInvalid(done.owner.model)) continue;
            InstancePathInfo root;
            root.transformation = IdentityTransformation();
            out.push_back(std::move(root));
        }

        const SUDrawingElementRef element = SUDrawingElementFromEntity(done.entity);
        SUMaterialRef material = SU_INVALID;
        SUDrawingElementGetMaterial(element, &material);
        const bool visible = IsDrawingElementVisible(element, done.owner);
        if (levels.empty() && own_visible) *own_visible = visible;
        // GetCorrectedEntityTransform, with the owner already at hand.
        const SUTransformation local =
            GetCorrectionTransForEntity(done.entity, model, GetInstanceDefinition(done.entity), done.owner.definition);
        const bool selected = ask_selection && IsSelected(model, done.entity);

        for (size_t i = done.first; i < out.size(); ++i) {
            InstancePathInfo& record = out[i];
            record.path.push_back(done.entity);
            if (!record.selected) record.selected = selected;
            if (SUIsValid(material)) record.material = material;
            if (record.visible && !visible) record.visible = false;
            record.transformation = Multiply(record.transformation, local);
        }
    }
}

// Takes the records that are left out of `out`: those too deep, and those whose placement
// does not fit, into `left_out` when given. Only the complete paths are judged: a path
// through an outsized group may still come out finite, and it is the product that is
// placed.
void TakeOutLeftOut(std::vector<InstancePathInfo>& out, std::vector<InstancePathInfo>* left_out) {
    auto unfit = [](const InstancePathInfo& r) { return NestedTooDeep(r) || !PlacementFits(r.transformation); };
    auto first = std::find_if(out.begin(), out.end(), unfit);
    if (first == out.end()) return;
    auto kept = first;
    for (auto it = first; it != out.end(); ++it) {
        if (!unfit(*it)) *kept++ = std::move(*it);
        else if (left_out) left_out->push_back(std::move(*it));
    }
    out.erase(kept, out.end());
}

}  // namespace

std::vector<InstancePathInfo> CollectInstancePaths(SUModelRef model, SUEntityRef entity, bool ask_selection,
                                                   std::vector<InstancePathInfo>* left_out) {
    std::vector<InstancePathInfo> out;
    Collect(model, entity, ask_selection, out, nullptr);
    TakeOutLeftOut(out, left_out);
    return out;
}

std::vector<InstancePathInfo> CollectInstancePaths(SUModelRef model, SUEntityRef entity, bool ask_selection,
                                                   bool& own_visible, std::vector<InstancePathInfo>* left_out) {
    std::vector<InstancePathInfo> out;
    Collect(model, entity, ask_selection, out, &own_visible);
    TakeOutLeftOut(out, left_out);
    return out;
}
