/*
 * Remembers which entities the host has selected, tells whether an entity is among them, and
 * selects them again later. CollectSelection fills two stores: the id set here, guarded by the
 * lock, and an Array of the entities held by a Ruby module, which RestoreSelection reads.
 * IsSelected asks the id set first and walks the live selection only when that gives no answer.
 * ClearSelectionSnapshot empties the ids alone, so the remembered entities can still be restored
 * after it.
 */
#include "converter/conversion/selection_snapshot.h"

#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/host_handle.h"
#include "converter/conversion/host_ruby.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/model_queries.h"
#include "converter/conversion/ruby_call.h"

namespace {

// Written on the main thread before and after a model walk, read from the walk's threads;
// the lock keeps a stray write during a walk from being a data race.
std::shared_mutex g_mutex;
std::unordered_set<int32_t> g_selected_ids;
bool g_snapshot_exclusive = false;

// The Ruby module's own variable, named without "@" so that Ruby code cannot reach it.
constexpr const char* kRememberedSelection = "export_mem_selection";

VALUE Selection() { return CallRuby(RubyActiveModel(), "selection"); }

// Makes two protected calls per element, so a walk over the live selection costs far more than a
// lookup in the id set.
int32_t EntityIdAt(VALUE selection, long index) {
    return RubyToInt32(CallRuby(CallRuby(selection, "at", {LONG2NUM(index)}), "entityID"));
}

// Carries two values through the single VALUE that a protected function receives; it can live on
// the caller's stack because the call returns before the frame ends.
struct IvarArgs {
    VALUE module;
    VALUE value;
};

}  // namespace

void CollectSelection() {
    // Gathered in a local set first, so a Ruby error halfway leaves the ids of the previous
    // snapshot untouched.
    std::unordered_set<int32_t> ids;
    try {
        VALUE selection = Selection();
        const long count = RubyToLong(CallRuby(selection, "count"));
        for (long i = 0; i < count; ++i) ids.insert(EntityIdAt(selection, i));
        IvarArgs args{RubyConstant(rb_cObject, "Kestrune"), CallRuby(selection, "to_a")};
        ProtectedRubyCall(
            [](VALUE data) -> VALUE {
                auto* a = reinterpret_cast<IvarArgs*>(data);
                return rb_ivar_set(a->module, rb_intern(kRememberedSelection), a->value);
            },
            reinterpret_cast<VALUE>(&args));
        // Ruby's collector finds these objects through the C++ stack; the guards stop the
        // optimizer from dropping them while calls still depend on them.
        RB_GC_GUARD(selection);
        RB_GC_GUARD(args.value);
    } catch (const std::exception& e) {
        ConverterLog(std::string("CollectSelection: the selection could not be read: ") + e.what());
        return;
    }
    // Taken only for the move: no Ruby call runs under the lock, so readers never wait on the
    // interpreter.
    std::unique_lock lock(g_mutex);
    g_selected_ids = std::move(ids);
}

namespace {

// The snapshot's answer, when it holds anything.
std::optional<bool> SelectedInSnapshot(int32_t id) {
    std::shared_lock lock(g_mutex);
    // With ids {4, 9}, asking for 9 gives true and 5 gives false; an empty set gives no answer, or
    // false for every id in exclusive mode.
    if (g_selected_ids.empty() && !g_snapshot_exclusive) return std::nullopt;
    return g_selected_ids.count(id) != 0;
}

}  // namespace

#ifndef ORVEX_NATIVE_ACTIVE_PATH

bool IsSelected(SUModelRef, SUEntityRef entity) {
    const int32_t id = EntityId(entity);
    if (const auto snapshot = SelectedInSnapshot(id)) return *snapshot;
    bool selected = false;
    RunOnMainThread([&] {
        try {
            VALUE selection = Selection();
            const long count = RubyToLong(CallRuby(selection, "count"));
            for (long i = 0; i < count && !selected; ++i) selected = EntityIdAt(selection, i) == id;
            RB_GC_GUARD(selection);
        } catch (const std::exception& e) {
            selected = false;
            ConverterLog(std::string("IsSelected: the selection could not be read: ") + e.what());
        }
    });
    return selected;
}

#else  // ORVEX_NATIVE_ACTIVE_PATH

bool IsSelected(SUModelRef model, SUEntityRef entity) {
    if (const auto snapshot = SelectedInSnapshot(EntityId(entity))) return *snapshot;
    // The host's live selection, walked through the C API on this thread. A model without
    // a selection leaves the list empty: nothing is selected.
    EntityListHandle list;
    if (SUEntityListCreate(list.out()) != SU_ERROR_NONE) return false;
    SUSelectionRef selection = SU_INVALID;
    if (SUModelGetSelection(model, &selection) != SU_ERROR_NONE) return false;
    if (SUSelectionGetEntityList(selection, list.out()) != SU_ERROR_NONE) return false;
    EntityListIteratorHandle it;
    if (SUEntityListIteratorCreate(it.out()) != SU_ERROR_NONE) return false;
    if (SUEntityListBegin(list.get(), it.out()) != SU_ERROR_NONE) return false;
    bool in_range = false;
    while (SUEntityListIteratorIsInRange(it.get(), &in_range) == SU_ERROR_NONE && in_range) {
        SUEntityRef element = SU_INVALID;
        if (SUEntityListIteratorGetEntity(it.get(), &element) == SU_ERROR_NONE && SUAreEqual(element, entity)) return true;
        // An element that cannot be read is passed over, but a failed advance ends the walk, which
        // could otherwise stay on the same element forever.
        if (SUEntityListIteratorNext(it.get()) != SU_ERROR_NONE) break;
    }
    return false;
}

#endif  // ORVEX_NATIVE_ACTIVE_PATH

bool IsSelected(SUEntityRef entity) { return IsSelected(CurrentModel(), entity); }

void RestoreSelection() {
    RunOnMainThread([] {
        try {
            VALUE module = RubyConstant(rb_cObject, "Kestrune");
            VALUE remembered = ProtectedRubyCall(
                [](VALUE m) -> VALUE { return rb_ivar_get(m, rb_intern(kRememberedSelection)); }, module);
            // The whole Array goes to add as one argument, not spread into one per entity.
            CallRuby(Selection(), "add", {remembered});
            RB_GC_GUARD(remembered);
        } catch (const std::exception& e) {
            ConverterLog(std::string("RestoreSelection: the selection could not be given back: ") + e.what());
        }
    });
}

void SetSelectionSnapshotExclusive(bool on) {
    std::unique_lock lock(g_mutex);
    g_snapshot_exclusive = on;
}

void ClearSelectionSnapshot() {
    std::unique_lock lock(g_mutex);
    // The exclusive flag stays as it was: while it is on, the emptied set answers false for
    // everything.
    g_selected_ids.clear();
}
