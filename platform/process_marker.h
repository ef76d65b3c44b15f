#pragma once
// Process markers: what a named Win32 mutex that nobody waits on does for the system. A
// process creates one under a name ("Orvex Converter for SketchUp", "Orvex Tidelink for
// SketchUp") to tell other processes that it has loaded an extension; the marker vanishes
// when the process ends, however it ends.
//
// Here a marker is a datagram socket bound to an abstract-namespace Unix address derived
// from the name, bound once and never closed: the kernel drops it with the process, and
// no file is left behind.
#include <string_view>

namespace platform {

// Creates the marker for this process. Like creating a named mutex that already exists,
// creating an existing marker (held by this or another process) is not an error: the
// result tells whether the name is marked after the call. False only when the system
// refused (no sockets, a name too long for an address).
bool CreateProcessMarker(std::string_view name);

// Whether some process, this one included, holds the marker of that name.
bool ProcessMarkerExists(std::string_view name);

}  // namespace platform
