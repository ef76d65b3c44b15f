// The sender's concurrency with replies held at the server until the test lets them go,
// so every interleaving below is forced, never waited for with sleeps. Runs under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/ms/sender_fixture.h"

using namespace mstest;
using syncserver::RequestKind;
using syncserver::SyncServer;

namespace {

using Strings = std::vector<std::string>;

struct Rig {
    SyncServer server;
    Events events;
    std::unique_ptr<ms::AsyncSceneSender> sender = std::make_unique<ms::AsyncSceneSender>(5);
    std::atomic<int> sends{0};

    Rig() {
        sender->clientSettings.port = server.port();
        sender->clientSettings.timeoutMs = 10000;
        recordCallbacks(*sender, events);
        // Each send carries one transform of its own, named by its number.
        sender->onPrepare = [this] {
            const int n = sends++;
            events.add("prepare " + std::to_string(n));
            sender->transforms = {orderedTransform("/send" + std::to_string(n), n)};
        };
        sender->onComplete = [this] { events.add("complete"); };
    }
};

// The log as whole sends: begin, one set, end, again and again, ids counting up.
void expectWholeSends(const SyncServer& server, int count) {
    const auto log = server.log(RequestKind::AnyMessage);
    ASSERT_EQ(log.size(), std::size_t(count) * 3);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("send " + std::to_string(i));
        EXPECT_EQ(describe(log[3 * i]), "begin /");
        EXPECT_EQ(describe(log[3 * i + 1]).rfind("set entities:/send", 0), 0u);
        EXPECT_EQ(describe(log[3 * i + 2]), "end");
        for (int k = 0; k < 3; ++k) EXPECT_EQ(log[3 * i + k].message->message_id, 3 * i + k);
    }
}

}  // namespace

TEST(SenderRace, KickDuringASendWaitsForIt) {
    Rig rig;
    auto hold = rig.server.holdReply(RequestKind::Set);
    rig.sender->kick();
    hold->waitUntilHeld();
    EXPECT_TRUE(rig.sender->isExporting());

    std::thread second([&] { rig.sender->kick(); });
    // The first send cannot end while its set is held, so neither can the second kick's
    // wait for it: the second send has not begun.
    EXPECT_EQ(rig.server.count(RequestKind::Fence), 1u);
    EXPECT_TRUE(hold->isHeld());
    hold->release();
    second.join();
    rig.sender->wait();
    EXPECT_EQ(rig.events.take(),
              (Strings{"prepare 0", "before", "success", "complete", "prepare 1", "before", "success", "complete"}));
    expectWholeSends(rig.server, 2);
}

// Kicks from four threads, and a fifth that keeps asking whether a send runs and waiting
// for it: every send is whole, none overlaps another.
TEST(SenderRace, SendsNeverInterleave) {
    Rig rig;
    constexpr int kThreads = 4, kKicks = 5;
    std::atomic<bool> done{false};
    std::atomic<int> busySeen{0};
    std::thread poller([&] {
        while (!done) {
            if (rig.sender->isExporting()) ++busySeen;
            rig.sender->wait();
        }
    });
    std::vector<std::thread> kickers;
    for (int t = 0; t < kThreads; ++t)
        kickers.emplace_back([&] {
            for (int i = 0; i < kKicks; ++i) rig.sender->kick();
        });
    for (auto& k : kickers) k.join();
    rig.sender->wait();
    done = true;
    poller.join();
    EXPECT_EQ(rig.sends.load(), kThreads * kKicks);
    expectWholeSends(rig.server, kThreads * kKicks);
    const Strings events = rig.events.take();
    for (std::size_t i = 0; i < events.size(); i += 4) {
        EXPECT_EQ(events[i], "prepare " + std::to_string(i / 4));
        EXPECT_EQ(events[i + 3], "complete");
    }
}

TEST(SenderRace, BusyWhileASendIsHeld) {
    Rig rig;
    EXPECT_FALSE(rig.sender->isExporting());
    auto hold = rig.server.holdReply(RequestKind::Fence, 1);  // the end fence
    rig.sender->kick();
    hold->waitUntilHeld();
    bool busyElsewhere = false;
    std::thread other([&] { busyElsewhere = rig.sender->isExporting(); });
    other.join();
    EXPECT_TRUE(busyElsewhere);
    EXPECT_TRUE(rig.sender->isExporting());
    hold->release();
    rig.sender->wait();
    EXPECT_FALSE(rig.sender->isExporting());
    expectWholeSends(rig.server, 1);
}

TEST(SenderRace, DestroyingTheSenderWaitsForItsSend) {
    Rig rig;
    auto hold = rig.server.holdReply(RequestKind::Set);
    rig.sender->kick();
    hold->waitUntilHeld();
    std::thread destroyer([&] {
        rig.sender.reset();
        rig.events.add("destroyed");
    });
    hold->release();
    destroyer.join();
    EXPECT_EQ(rig.events.take(), (Strings{"prepare 0", "before", "success", "complete", "destroyed"}));
    expectWholeSends(rig.server, 1);
}

// The owner's pattern: a lock taken in the before-send callback and released in the
// completion one. A throw in between must not leave it held.
TEST(SenderRace, ThrowingCallbackLeavesNoLockHeld) {
    Rig rig;
    std::mutex sendMutex;
    rig.sender->onBeforeSend = [&] { sendMutex.lock(); };
    rig.sender->onComplete = [&] { sendMutex.unlock(); };
    bool throwOnce = true;
    rig.sender->onSuccess = [&] {
        if (std::exchange(throwOnce, false)) throw std::runtime_error("success refuses");
    };
    auto hold = rig.server.holdReply(RequestKind::Fence, 1);
    rig.sender->kick();
    hold->waitUntilHeld();
    // The send holds the owner's lock now.
    bool lockedDuringSend = true;
    std::thread probe([&] {
        lockedDuringSend = !sendMutex.try_lock();
        if (!lockedDuringSend) sendMutex.unlock();
    });
    probe.join();
    EXPECT_TRUE(lockedDuringSend);
    hold->release();
    rig.sender->wait();
    ASSERT_TRUE(sendMutex.try_lock());
    sendMutex.unlock();

    rig.sender->kick();
    rig.sender->wait();
    expectWholeSends(rig.server, 2);
    ASSERT_TRUE(sendMutex.try_lock());
    sendMutex.unlock();
}

// Several senders and a polling client at once: the server keeps every connection apart.
TEST(SenderRace, ParallelSendersAndAPoller) {
    SyncServer server;
    server.setDefaultQueryReply({.texts = {"IDLE"}});
    constexpr int kSenders = 6, kSends = 4;
    std::vector<std::unique_ptr<ms::AsyncSceneSender>> senders;
    for (int i = 0; i < kSenders; ++i) {
        auto s = std::make_unique<ms::AsyncSceneSender>(100 + i);
        s->clientSettings.port = server.port();
        s->transforms = {orderedTransform("/s" + std::to_string(i), 1)};
        senders.push_back(std::move(s));
    }
    std::atomic<bool> done{false};
    std::atomic<int> replies{0};
    std::thread poller([&] {
        ms::ClientSettings cs;
        cs.port = server.port();
        ms::SyncClient client(cs);
        ms::QueryMessage q;
        q.query_type = ms::QueryMessage::kRenderState;
        while (!done)
            if (auto r = client.sendQuery(q); r && r->text == std::vector<std::string>{"IDLE"}) ++replies;
    });
    std::vector<std::thread> threads;
    for (auto& s : senders)
        threads.emplace_back([&s] {
            for (int k = 0; k < kSends; ++k) {
                s->transforms = {orderedTransform("/x", 1)};
                s->kick();
                s->wait();
            }
        });
    for (auto& t : threads) t.join();
    done = true;
    poller.join();
    // Per session: whole sends with consecutive ids, whatever the interleaving between them.
    std::map<std::int32_t, std::vector<std::string>> bySession;
    for (const auto& r : server.log(RequestKind::AnyMessage)) {
        if (r.kind == RequestKind::Query) continue;
        ASSERT_TRUE(r.message) << r.decodeError;
        bySession[r.message->session_id].push_back(describe(r) + " #" + std::to_string(r.message->message_id));
    }
    ASSERT_EQ(bySession.size(), std::size_t(kSenders));
    for (const auto& [session, lines] : bySession) {
        ASSERT_EQ(lines.size(), std::size_t(kSends) * 3) << session;
        for (int k = 0; k < kSends; ++k) {
            EXPECT_EQ(lines[3 * k], "begin / #" + std::to_string(3 * k));
            EXPECT_EQ(lines[3 * k + 2], "end #" + std::to_string(3 * k + 2));
        }
    }
    EXPECT_EQ(std::uint64_t(replies.load()), server.count(RequestKind::Query));
}
