#include "platform/process_marker.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace platform {
namespace {

// The marker's address: a leading NUL puts it in the abstract namespace; the prefix keeps
// it apart from other programs' abstract sockets.
bool MarkerAddress(std::string_view name, sockaddr_un* addr, socklen_t* len) {
    static constexpr std::string_view kPrefix = "orvex-process-marker:";
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    const std::size_t used = 1 + kPrefix.size() + name.size();
    if (used > sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path + 1, kPrefix.data(), kPrefix.size());
    std::memcpy(addr->sun_path + 1 + kPrefix.size(), name.data(), name.size());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);
    return true;
}

std::mutex g_mutex;
std::set<std::string, std::less<>> g_held;  // names this process has bound

}  // namespace

bool CreateProcessMarker(std::string_view name) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!MarkerAddress(name, &addr, &len)) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_held.count(name)) return true;
    // Close-on-exec, as a Windows handle is not inherited by default: a program this
    // process starts must not keep the marker alive after it ends.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        const int err = errno;
        close(fd);
        // Held by another process: the name is marked, as an existing mutex would be.
        return err == EADDRINUSE;
    }
    // Deliberately never closed: the descriptor is the marker.
    g_held.emplace(name);
    return true;
}

bool ProcessMarkerExists(std::string_view name) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!MarkerAddress(name, &addr, &len)) return false;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting a datagram socket sends nothing; it only succeeds when the address is bound.
    const bool exists = connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    close(fd);
    return exists;
}

}  // namespace platform
