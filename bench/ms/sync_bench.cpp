// The scene-sync client and sender over loopback against the server stand-in, each beside
// a baseline measured in the same run:
// - one 256 MB set message (server in discard mode) against a raw loopback socket write
//   of the same bytes;
// - fences one after another and from 8 senders at once, against a raw loopback
//   connect-request-reply round trip;
// - the latency of a small send (begin fence, one set with a transform and a material,
//   end fence) over 1000 sends: median and 99th percentile, against the same round trip.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "converter/ms/material.h"
#include "converter/ms/scene_exporter.h"
#include "converter/ms/sync_client.h"
#include "converter/mu/memory_stream.h"
#include "standins/sync_server/sync_server.h"

namespace {

constexpr std::size_t kBigBytes = std::size_t(256) << 20;

// A plain loopback peer: for each connection, reads until the client shuts its side and
// answers with a short reply, so the baselines measure sockets and nothing else.
class RawPeer {
public:
    RawPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0)
            throw std::runtime_error("raw peer: listen failed");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            std::vector<char> buf(256 * 1024);
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                while (::recv(c, buf.data(), buf.size(), 0) > 0) {
                }
                static const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
                ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~RawPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    // Connect, write the bytes, close our side, read the reply.
    void exchange(const char* data, std::size_t n) const {
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("raw connect");
        while (n > 0) {
            ssize_t w = ::send(c, data, n, MSG_NOSIGNAL);
            if (w <= 0) throw std::runtime_error("raw send");
            data += w;
            n -= std::size_t(w);
        }
        ::shutdown(c, SHUT_WR);
        char reply[256];
        while (::recv(c, reply, sizeof reply, 0) > 0) {
        }
        ::close(c);
    }

private:
    int fd_;
    std::uint16_t port_;
    std::thread thread_;
};

const RawPeer& rawPeer() {
    static RawPeer peer;
    return peer;
}

syncserver::SyncServer& server() {
    static syncserver::SyncServer s({.discardBodies = true, .control = false});
    return s;
}

ms::ClientSettings settings() {
    ms::ClientSettings s;
    s.port = server().port();
    return s;
}

const ms::SetMessage& bigSet() {
    static const ms::SetMessage* m = [] {
        auto* msg = new ms::SetMessage();
        auto asset = ms::FileAsset::create();
        asset->name = "payload.bin";
        asset->data.resizeDiscard(kBigBytes);
        std::memset(asset->data.data(), 0x5a, kBigBytes);
        msg->scene->assets.push_back(asset);
        return msg;
    }();
    return *m;
}

const mu::MemoryStream& bigSetBytes() {
    static mu::MemoryStream* s = [] {
        auto* out = new mu::MemoryStream();
        bigSet().serialize(*out);
        out->flush();
        return out;
    }();
    return *s;
}

void BM_RawLoopbackWrite(benchmark::State& state) {
    const mu::MemoryStream& bytes = bigSetBytes();
    const std::size_t n = std::size_t(const_cast<mu::MemoryStream&>(bytes).remaining());
    for (auto _ : state) rawPeer().exchange(bytes.getBuffer().data(), n);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}
BENCHMARK(BM_RawLoopbackWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendSet256MB(benchmark::State& state) {
    const ms::SetMessage& m = bigSet();
    const std::size_t n = std::size_t(const_cast<mu::MemoryStream&>(bigSetBytes()).remaining());
    ms::SyncClient client(settings());
    for (auto _ : state)
        if (!client.sendSet(m)) state.SkipWithError("set refused");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}
BENCHMARK(BM_SendSet256MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fence-sized request on a fresh connection: what one protocol message costs at least.
void BM_RawRoundTrip(benchmark::State& state) {
    static const char request[] = "POST fence HTTP/1.0\r\nContent-Length: 40\r\n\r\n0123456789012345678901234567890123456789";
    for (auto _ : state) rawPeer().exchange(request, sizeof request - 1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime();

void BM_Fence(benchmark::State& state) {
    ms::SyncClient client(settings());
    ms::FenceMessage fence;
    fence.type = ms::FenceMessage::kBegin;
    fence.client_name = "bench";
    for (auto _ : state)
        if (!client.sendFence(fence)) state.SkipWithError("fence refused");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fence)->UseRealTime();
BENCHMARK(BM_Fence)->Threads(8)->UseRealTime();

// One iteration is one send; the 1000 iterations give the latency distribution.
void BM_SmallSend(benchmark::State& state) {
    ms::AsyncSceneSender sender(5);
    sender.clientSettings = settings();
    auto material = ms::Material::create();
    material->name = "m";
    material->id = 1;
    auto transform = ms::Transform::create();
    transform->path = "/0/1";
    transform->setIdentity();
    std::vector<double> us;
    us.reserve(std::size_t(state.max_iterations));
    bool failed = false;
    sender.onError = [&] { failed = true; };
    for (auto _ : state) {
        sender.materials.push_back(material);
        sender.transforms.push_back(transform);
        const auto t0 = std::chrono::steady_clock::now();
        sender.kick();
        sender.wait();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    if (failed) state.SkipWithError("a send failed");
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallSend)->Iterations(1000)->UseRealTime();

const bool registered = [] {
    benchutil::AddRatio("256 MB set message / raw loopback write (throughput)", "BM_SendSet256MB/real_time",
                        "BM_RawLoopbackWrite/real_time", benchutil::RatioKind::Throughput);
    benchutil::AddRatio("fence, sequential / raw round trip (time)", "BM_Fence/real_time",
                        "BM_RawRoundTrip/real_time", benchutil::RatioKind::Time);
    benchutil::AddRatio("fence, 8 senders / sequential (time per fence)", "BM_Fence/real_time/threads:8",
                        "BM_Fence/real_time", benchutil::RatioKind::Time);
    benchutil::AddRatio("small send (3 messages), mean / raw round trip (time)", "BM_SmallSend/iterations:1000/real_time",
                        "BM_RawRoundTrip/real_time", benchutil::RatioKind::Time);
    return true;
}();

}  // namespace
