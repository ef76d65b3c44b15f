// UDP sockets over loopback: whole datagrams or a refusal, and a wake-up that frees a
// receive blocked on another thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/udp_socket.h"

namespace platform {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

TEST(UdpSocket, DatagramsArriveWholeOrAsTheirHeadMarkedTooLong) {
    UdpSocket server, client;
    // Port 0 lets the system pick a free port, which LocalPort() then reports, so parallel runs do
    // not collide.
    ASSERT_TRUE(server.Bind(kLoopback, 0));
    ASSERT_TRUE(client.Bind(kLoopback, 0));
    const UdpEndpoint to{kLoopback, server.LocalPort()};
    const std::string fits(8, 'a'), too_long(9, 'b');
    // The nine-byte datagram goes first, so the receive after it would show a ninth byte left over
    // in the socket.
    ASSERT_TRUE(client.SendTo(too_long.data(), too_long.size(), to));
    ASSERT_TRUE(client.SendTo(fits.data(), fits.size(), to));
    // An empty datagram is a real one in UDP and must arrive as kDatagram with no bytes.
    ASSERT_TRUE(client.SendTo("", 0, to));

    std::string bytes;
    UdpEndpoint from;
    EXPECT_EQ(server.Receive(8, bytes, from), UdpSocket::Status::kTooLong);
    EXPECT_EQ(bytes, std::string(8, 'b')) << "the head of a datagram that does not fit";
    EXPECT_EQ(from, (UdpEndpoint{kLoopback, client.LocalPort()}));
    EXPECT_EQ(server.Receive(8, bytes, from), UdpSocket::Status::kDatagram);
    EXPECT_EQ(bytes, fits) << "the refused datagram left nothing behind";
    EXPECT_EQ(server.Receive(8, bytes, from), UdpSocket::Status::kDatagram);
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(from.DottedAddress(), "127.0.0.1");
}

TEST(UdpSocket, WakeFreesABlockedReceiveAndEveryLaterOne) {
    UdpSocket server;
    ASSERT_TRUE(server.Bind(kLoopback, 0));
    UdpSocket::Status status = UdpSocket::Status::kDatagram;
    std::thread receiver([&] {
        std::string bytes;
        UdpEndpoint from;
        status = server.Receive(512, bytes, from);
    });
    // The wake may come before or after the receiver blocks. Both orders must end in kWoken, so no
    // sleep is needed here.
    server.Wake();
    // status is a plain variable written by the other thread, and join() makes reading it well
    // defined.
    receiver.join();
    EXPECT_EQ(status, UdpSocket::Status::kWoken);
    std::string bytes;
    UdpEndpoint from;
    // The first receive must not use the wake up: with nothing sent, this one would otherwise
    // block forever.
    EXPECT_EQ(server.Receive(512, bytes, from), UdpSocket::Status::kWoken);
}

TEST(UdpSocket, AddressesParseAsDottedIpv4Only) {
    std::uint32_t a = 0;
    EXPECT_TRUE(ParseIpv4("127.0.0.1", a));
    EXPECT_EQ(a, kLoopback);
    EXPECT_TRUE(ParseIpv4("0.0.0.0", a));
    EXPECT_EQ(a, 0u);
    for (const char* bad : {"localhost", "256.0.0.1", "::1", "", "1.2.3"}) EXPECT_FALSE(ParseIpv4(bad, a)) << bad;
}

}  // namespace
}  // namespace platform
