#include "converter/conversion/edit_path.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/host_ruby.h"
#include "converter/conversion/model_queries.h"
#include "converter/conversion/ruby_call.h"
#include "converter/conversion/selection_snapshot.h"

namespace {

struct EditPathCache {
    std::mutex mutex;
    std::vector<int32_t> instance_ids;
    std::vector<int32_t> definition_ids;
    std::vector<SUTransformation> edit_transforms;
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

// The edit-context correction of M; false when it cannot be made.
bool Correct(SUTransformation& m, int32_t definition_id, int32_t owner_id) {
    EditPathCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    if (cache.instance_ids.empty()) return true;
    if (cache.instance_ids.size() != cache.edit_transforms.size()) return false;
    std::optional<size_t> p, q;
    for (size_t i = 0; i < cache.definition_ids.size() && !(p && q); ++i) {
        if (!p && cache.definition_ids[i] == definition_id) p = i;
        if (!q && cache.definition_ids[i] == owner_id) q = i;
    }
    if (!p && !q) return true;
    const SUTransformation identity = IdentityTransformation();
    const SUTransformation& ep = p ? cache.edit_transforms[*p] : identity;
    SUTransformation inverse_eq = identity;
    if (q && SUTransformationGetInverse(&cache.edit_transforms[*q], &inverse_eq) != SU_ERROR_NONE) return false;
    m = Multiply(inverse_eq, Multiply(m, ep));
    return true;
}

}  // namespace

void UpdateEditPath() {
    std::vector<int32_t> instance_ids, definition_ids;
    SUTransformation innermost = IdentityTransformation();
    try {
        VALUE model = RubyActiveModel();
        VALUE path = CallRuby(model, "active_path");
        if (!NIL_P(path)) {
            if (!RB_TYPE_P(path, T_ARRAY)) throw std::runtime_error("active_path is not an Array");
            for (long i = 0; i < RARRAY_LEN(path); ++i) {
                VALUE element = rb_ary_entry(path, i);
                instance_ids.push_back(RubyToInt32(CallRuby(element, "entityID")));
                definition_ids.push_back(RubyToInt32(CallRuby(CallRuby(element, "definition"), "entityID")));
            }
        }
        if (!instance_ids.empty()) {
            VALUE numbers = CallRuby(CallRuby(model, "edit_transform"), "to_a");
            if (!NIL_P(numbers)) {
                if (!RB_TYPE_P(numbers, T_ARRAY) || RARRAY_LEN(numbers) != 16)
                    throw std::runtime_error("edit_transform.to_a did not give 16 numbers");
                for (long i = 0; i < 16; ++i) innermost.values[i] = RubyToDouble(rb_ary_entry(numbers, i));
            }
            RB_GC_GUARD(numbers);
        }
        RB_GC_GUARD(path);
    } catch (const std::exception& e) {
        ConverterLog(std::string("UpdateEditPath: the active path could not be read: ") + e.what());
        return;
    }
    EditPathCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    cache.edit_transforms.resize(instance_ids.size(), IdentityTransformation());
    if (!cache.edit_transforms.empty()) cache.edit_transforms.back() = innermost;
    cache.instance_ids = std::move(instance_ids);
    cache.definition_ids = std::move(definition_ids);
}

void ResetEditPath() {
    EditPathCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    cache.instance_ids.clear();
    cache.definition_ids.clear();
    cache.edit_transforms.clear();
}

std::vector<int32_t> EditPathDefinitionIds() {
    EditPathCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    return cache.definition_ids;
}

SUTransformation GetCorrectionTransForEntity(SUEntityRef entity, SUComponentDefinitionRef definition,
                                             SUComponentDefinitionRef owner) {
    const SUTransformation local = GetEntityTransform(entity);
    SUTransformation corrected = local;
    const int32_t owner_id = EntityId(SUComponentDefinitionToEntity(owner));
    if (Correct(corrected, EntityId(SUComponentDefinitionToEntity(definition)), owner_id)) return corrected;
    ConverterLog("LocalTransformManager: Failed in GetCorrectionTransForEntity(" + std::to_string(EntityId(entity)) +
                 ")InDefinition(" + std::to_string(owner_id) + ")\n");
    return local;
}

namespace {

// `ancestors` holds the instances being collected further out on this branch: a definition
// that (wrongly) contains itself ends the branch instead of recursing without end.
void Collect(SUModelRef model, SUEntityRef entity, bool ask_selection, std::vector<void*>& ancestors,
             std::vector<InstancePathInfo>& out) {
    const size_t first = out.size();
    // The owner of the entity's collection, looked up once for the parents, the
    // visibility and the correction.
    SUEntitiesRef parent_entities = SU_INVALID;
    SUEntityGetParentEntities(entity, &parent_entities);
    const SUEntitiesParent owner = FindEntitiesOwner(parent_entities);
    if (SUIsValid(owner.definition)) {
        ancestors.push_back(entity.ptr);
        for (SUComponentInstanceRef parent : GetDefinitionInstances(owner.definition)) {
            if (std::find(ancestors.begin(), ancestors.end(), parent.ptr) != ancestors.end()) continue;
            Collect(model, SUComponentInstanceToEntity(parent), ask_selection, ancestors, out);
        }
        ancestors.pop_back();
    }
    if (out.size() == first) {
        if (SUIsInvalid(owner.model)) return;
        InstancePathInfo root;
        root.transformation = IdentityTransformation();
        out.push_back(std::move(root));
    }

    const SUDrawingElementRef element = SUDrawingElementFromEntity(entity);
    SUMaterialRef material = SU_INVALID;
    SUDrawingElementGetMaterial(element, &material);
    const bool visible = IsDrawingElementVisible(element, owner);
    const SUTransformation local = GetCorrectionTransForEntity(entity, GetInstanceDefinition(entity), owner.definition);
    const bool selected = ask_selection && IsSelected(entity);

    for (size_t i = first; i < out.size(); ++i) {
        InstancePathInfo& record = out[i];
        record.path.push_back(entity);
        if (!record.selected) record.selected = selected;
        if (SUIsValid(material)) record.material = material;
        if (record.visible && !visible) record.visible = false;
        record.transformation = Multiply(record.transformation, local);
    }
}

}  // namespace

std::vector<InstancePathInfo> CollectInstancePaths(SUModelRef model, SUEntityRef entity, bool ask_selection) {
    std::vector<InstancePathInfo> out;
    std::vector<void*> ancestors;
    Collect(model, entity, ask_selection, ancestors, out);
    return out;
}
