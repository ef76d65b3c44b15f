#pragma once
// Asset proxies: components that stand for one of the renderer's own furniture assets
// (definition dictionary "OrvexLiteModeAsset", or "OrvexLightModeAsset", key
// "furniture_id"). They never travel in a scene; instead every visible placement goes to
// the renderer's plug-in library as a proxy model, through a plug-in session that lives
// for one send, and placements that disappeared are withdrawn.
#include <string>

#include "orvex_host/su_api.h"

class msSuContext;

// Registers a transform for every visible placement of every proxy in the context's
// proxy entity manager. False (nothing done) when the model was not edited since the
// last collection.
bool collectProxyModels(msSuContext& context);
// Sends the changed placements and withdraws the stale ones. False when the model was not
// edited since the last send, or when nothing changed.
bool sendProxyModels(msSuContext& context);

// The pair as its callers run it: once the first update is done, collect, and send when
// collected; logs "msSuContext: onIdleTick - proxy models sent.\n" when both did
// something, and returns that. The main thread, the status thread and the proxy waiter's
// task may get here at once: one pair runs at a time. The main thread drains its queue
// while it waits for another thread's pair, which may be waiting for the main thread.
bool collectAndSendProxyModels(msSuContext& context);

// The furniture id of a proxy definition: "furniture_id" of its "OrvexLiteModeAsset"
// dictionary, or of "OrvexLightModeAsset" when the first is missing; empty when there is
// no such text.
std::string ProxyFurnitureId(SUComponentDefinitionRef definition);
