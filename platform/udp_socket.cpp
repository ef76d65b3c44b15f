/*
 * Sends and receives IPv4 datagrams, with a blocking receive that another thread can end. The
 * constructor opens the socket and an eventfd, and keeps neither if one fails. Receive polls both;
 * Wake writes to the eventfd, which nothing reads back, so a stop is permanent. Addresses and
 * ports stay in host order outside and are converted around the system calls.
 */
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

sockaddr_in ToSockaddr(const UdpEndpoint& e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(e.address);
    a.sin_port = htons(e.port);
    return a;
}

}  // namespace

std::string UdpEndpoint::DottedAddress() const {
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

bool ParseIpv4(const std::string& dotted, std::uint32_t& address) {
    in_addr a{};
    // inet_pton wants all four decimal parts, so "127.1" is refused; `address` is left untouched
    // then.
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) return false;
    address = ntohl(a.s_addr);
    return true;
}

UdpSocket::UdpSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        error_ = errno;
        ::close(fd_);
        // Back to -1 so that valid() is false and the destructor does not close the same number
        // again, when it might belong to another file.
        fd_ = -1;
    }
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool UdpSocket::Bind(std::uint32_t address, std::uint16_t port) {
    if (fd_ < 0) return false;
    const sockaddr_in a = ToSockaddr({address, port});
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        error_ = errno;
        return false;
    }
    return true;
}

std::uint16_t UdpSocket::LocalPort() const {
    if (fd_ < 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

UdpSocket::Status UdpSocket::Receive(std::size_t capacity, std::string& bytes, UdpEndpoint& from) {
    // Cleared first, so a kWoken or kError result leaves `bytes` empty; `from` is written only
    // once a datagram has been read.
    bytes.clear();
    if (fd_ < 0) {
        error_ = EBADF;
        return Status::kError;
    }
    // One byte more than allowed: a datagram that fills it is too long, whatever the
    // system says about truncation.
    std::vector<char> buffer(capacity + 1);
    for (;;) {
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return Status::kError;
        }
        // Tested before the socket, so a wake wins even when a datagram is waiting; that datagram
        // stays queued, unread.
        if (fds[0].revents != 0) return Status::kWoken;
        if (fds[1].revents == 0) continue;

        sockaddr_in sender{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_name = &sender;
        msg.msg_namelen = sizeof sender;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // poll's answer is only a hint: Linux may drop a datagram with a bad checksum after
        // reporting it. A blocking read would then hang where Wake cannot reach it, so EAGAIN goes
        // back to poll instead.
        const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            error_ = errno;
            return Status::kError;
        }
        from.address = ntohl(sender.sin_addr.s_addr);
        from.port = ntohs(sender.sin_port);
        // With a capacity of 4 the buffer has 5 bytes: a 6-byte datagram fills it, n is 5, and the
        // first 4 are kept. One of exactly 4 bytes passes as whole.
        if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) > capacity) {
            bytes.assign(buffer.data(), capacity);
            return Status::kTooLong;
        }
        bytes.assign(buffer.data(), static_cast<std::size_t>(n));
        return Status::kDatagram;
    }
}

bool UdpSocket::SendTo(const void* data, std::size_t size, const UdpEndpoint& to) {
    if (fd_ < 0) return false;
    const sockaddr_in a = ToSockaddr(to);
    const ssize_t n = ::sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    if (n < 0) {
        error_ = errno;
        return false;
    }
    return static_cast<std::size_t>(n) == size;
}

void UdpSocket::Wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    // The counter only grows, so the descriptor stays readable: every later receive
    // returns at once too. A full counter is still readable, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace platform
