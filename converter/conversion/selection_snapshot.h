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
// the host's live selection, read on the main thread (a worker waits for the next drain).
// Callable from any thread.
bool IsSelected(SUEntityRef entity);
// Adds the remembered entities to the host's selection (on the main thread), without
// clearing what is selected at that moment.
void RestoreSelection();
// Empties the snapshot's ids; IsSelected then asks the live selection again.
void ClearSelectionSnapshot();
