#pragma once
// UDP sockets (Winsock on the host platform): an IPv4 datagram socket whose blocking
// receive another thread can stop. Closing a descriptor does not wake a thread blocked on
// it here, and a closed number may be handed out again at once, so a stop goes through a
// wake-up descriptor instead and the socket is closed only by its owner.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// An IPv4 address and port, both in host byte order.
struct UdpEndpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;

    // The address in dotted form, "127.0.0.1".
    std::string DottedAddress() const;
    bool operator==(const UdpEndpoint&) const = default;
};

// Parses a dotted IPv4 address ("0.0.0.0" means any local address); false when it is not one.
bool ParseIpv4(const std::string& dotted, std::uint32_t& address);

class UdpSocket {
public:
    enum class Status {
        kDatagram,  // `bytes` holds the whole datagram (possibly empty)
        kTooLong,   // the datagram was longer than the capacity; `bytes` holds its first
                    // `capacity` bytes, the rest is gone
        kWoken,     // Wake() was called
        kError,     // the receive failed; error() tells why
    };

    // Creates the socket; error() is non-zero when that failed.
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool valid() const { return fd_ >= 0; }
    // The errno of the last failed operation of this object.
    int error() const { return error_.load(); }

    // Binds to the address (host order) and port; 0 for the port takes a free one.
    bool Bind(std::uint32_t address, std::uint16_t port);
    // The port bound to (0 before Bind).
    std::uint16_t LocalPort() const;

    // Waits for one datagram of at most `capacity` bytes. A datagram that does not fit is
    // reported as kTooLong with only its head, so the caller decides whether the head will
    // do. Safe against Wake() from another thread.
    Status Receive(std::size_t capacity, std::string& bytes, UdpEndpoint& from);

    // Sends one datagram; false when the system refused it.
    bool SendTo(const void* data, std::size_t size, const UdpEndpoint& to);

    // Makes the pending or the next Receive return kWoken, and every later one too.
    // Callable from any thread while another receives.
    void Wake();

private:
    int fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<int> error_{0};
};

}  // namespace platform
