#pragma once
// The selection snapshot of an export. Leaving the edit context during an export empties
// the host's selection, so the export first notes which entities were selected: their ids,
// for fast tests during the model walk, and the entities themselves, kept on the Ruby side
// so they can be selected again afterwards.
#include "orvex_host/su_api.h"

// Main thread: replaces the snapshot with the host's current selection. A Ruby error is
// logged and leaves the previous snapshot in place.
void CollectSelection();
// Whether the entity is selected: from the snapshot when it holds anything, otherwise from
// the host's live selection. The default form reads it through Ruby on the main thread (a
// worker waits for the next drain) and needs no model; the native form (edit_path.h) walks
// the selection of `model` through the C API on the calling thread. A model without a
// selection selects nothing. Callable from any thread.
bool IsSelected(SUModelRef model, SUEntityRef entity);
// The same in the converter's current model.
bool IsSelected(SUEntityRef entity);
// Adds the remembered entities to the host's selection (on the main thread), without
// clearing what is selected at that moment.
void RestoreSelection();
// Empties the snapshot's ids; IsSelected then asks the live selection again.
void ClearSelectionSnapshot();
// While on, the snapshot alone answers IsSelected, also when it holds nothing (nothing is
// selected then). An export turns it on once it has taken its snapshot (or, reading a
// model file, knows that nothing of that model is selected): its worker threads then never
// wait for the main thread, which may itself be waiting for them. Off by default.
void SetSelectionSnapshotExclusive(bool on);
