#pragma once
// A client that sends exactly the bytes it is given, for requests no real client would send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace rawclient {

// A connected socket, or -1. Reads give up after 30 s so a server that never answers
// fails the test instead of hanging it.
inline int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval guard{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes (or the guard runs out).
inline std::string readAll(int fd) {
    std::string reply;
    char buf[4096];
    ssize_t r;
    while ((r = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, std::size_t(r));
    return reply;
}

// Sends the bytes as they are, optionally closes early, returns the whole reply.
inline std::string rawExchange(std::uint16_t port, const std::string& bytes, bool closeWrite = true) {
    int fd = connectTo(port);
    if (fd < 0) return "connect failed";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (closeWrite) ::shutdown(fd, SHUT_WR);
    std::string reply = readAll(fd);
    ::close(fd);
    return reply;
}

inline std::string post(const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

inline nlohmann::json jsonBody(const std::string& reply) {
    auto at = reply.find("\r\n\r\n");
    return nlohmann::json::parse(reply.substr(at + 4));
}

}  // namespace rawclient
