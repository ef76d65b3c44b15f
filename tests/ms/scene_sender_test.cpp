// The asynchronous scene sender end to end against the server stand-in: the message order
// of a full send, ids and numbering across sends, failure at every position, exceptions
// inside a send, and the cache writer beside it.
#include <gtest/gtest.h>

#include <climits>

#include "converter/ms/scene_cache_writer.h"
#include "platform/debug_output.h"
#include "tests/ms/sender_fixture.h"

using namespace mstest;
using syncserver::Fault;
using syncserver::RequestKind;
using syncserver::SyncServer;

namespace {

class SenderTest : public ::testing::Test {
protected:
    SyncServer server;
    ms::AsyncSceneSender sender{5};
    Events events;

    void SetUp() override {
        sender.clientSettings.port = server.port();
        sender.clientSettings.timeoutMs = 5000;
        sender.clientSettings.clientName = "client";
        sender.fenceText = "fence text";
        sender.fenceFlag = true;
        recordCallbacks(sender, events);
    }

    void sendOnce() {
        sender.kick();
        sender.wait();
    }

    std::vector<std::int32_t> messageIds() const {
        std::vector<std::int32_t> ids;
        for (const auto& r : server.log(RequestKind::AnyMessage)) ids.push_back(r.message->message_id);
        return ids;
    }
};

using Strings = std::vector<std::string>;

}  // namespace

TEST_F(SenderTest, FullSendInOrderWithConsecutiveIds) {
    fillEverything(sender);
    auto firstTransform = sender.transforms[0];  // "/t3", numbered first
    sendOnce();
    EXPECT_EQ(events.take(), (Strings{"prepare", "before", "success", "complete"}));
    EXPECT_EQ(describeLog(server), everythingSequence());
    const auto log = server.log(RequestKind::AnyMessage);
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].decodeError, "") << i;
        EXPECT_EQ(log[i].message->message_id, std::int32_t(i));
        EXPECT_EQ(log[i].message->session_id, 5);
    }
    // Numbered in list order before the sort: transforms, geometries, single entities.
    EXPECT_EQ(firstTransform->id, 1);
    EXPECT_EQ(sender.idTable.lastId(), 7);
    auto sentT3 = log[5].as<ms::SetMessage>()->scene->entities[1];
    EXPECT_EQ(sentT3->path, "/t3");
    EXPECT_EQ(sentT3->id, 1);

    // Cleared but for the property infos and the single entities.
    EXPECT_TRUE(sender.assets.empty() && sender.singleAssets.empty() && sender.materials.empty() &&
                sender.transforms.empty() && sender.geometries.empty() && sender.trailingAssets.empty() &&
                sender.instanceInfos.empty() && sender.deletedEntities.empty() && sender.deletedMaterials.empty() &&
                sender.deletedInstances.empty());
    EXPECT_EQ(sender.propertyInfos.size(), 1u);
    EXPECT_EQ(sender.singleEntities.size(), 2u);

    // The next send continues the ids; a known path keeps its id, a new one gets the next.
    server.clearLog();
    sender.singleEntities.clear();
    sender.transforms = {orderedTransform("/new", 0), orderedTransform("/t3", 1)};
    sendOnce();
    EXPECT_EQ(describeLog(server), (Strings{"begin client/fence text/flag", "set props:1", "set entities:/new,/t3", "end"}));
    EXPECT_EQ(messageIds(), (std::vector<std::int32_t>{13, 14, 15, 16}));
    EXPECT_EQ(sender.messageCounter, 17);
    const auto sent = server.log(RequestKind::Set)[1].as<ms::SetMessage>()->scene->entities;
    EXPECT_EQ(sent[0]->id, 8);
    EXPECT_EQ(sent[1]->id, 1);
}

TEST_F(SenderTest, WhatASendCarries) {
    // Property infos alone are no reason to send: only the prepare callback runs.
    auto info = ms::PropertyInfo::create();
    sender.propertyInfos = {info};
    sendOnce();
    EXPECT_EQ(events.take(), Strings{"prepare"});
    EXPECT_EQ(server.count(RequestKind::AnyMessage), 0u);
    EXPECT_EQ(sender.propertyInfos.size(), 1u);
    sender.propertyInfos.clear();

    // Deletions alone: begin, delete, end with consecutive ids.
    sender.deletedEntities = {{"/a", 1}};
    sendOnce();
    EXPECT_EQ(describeLog(server), (Strings{"begin client/fence text/flag", "delete 1/0/0", "end"}));
    EXPECT_EQ(messageIds(), (std::vector<std::int32_t>{0, 1, 2}));

    // What onPrepare leaves is what goes out.
    server.clearLog();
    events.take();
    sender.onPrepare = [&] {
        events.add("prepare");
        sender.geometries = {orderedTransform("/g2", 2), orderedTransform("/g1", 1)};
        sender.transforms = {orderedTransform("/t", 0)};
    };
    sendOnce();
    EXPECT_EQ(describeLog(server),
              (Strings{"begin client/fence text/flag", "set entities:/t", "set entities:/g1,/g2", "end"}));
    EXPECT_EQ(events.take(), (Strings{"prepare", "before", "success", "complete"}));
}

// A refused message at position k: error then completion, nothing after position k, and
// the lists emptied as after a success.
TEST(SenderFailure, AtEveryPosition) {
    const auto& full = everythingSequence();
    for (std::size_t k = 0; k < full.size(); ++k) {
        SCOPED_TRACE("refused message " + std::to_string(k) + ": " + full[k]);
        SyncServer server;
        server.injectFault(RequestKind::AnyMessage, k, Fault::withStatus(500));
        Events events;
        ms::AsyncSceneSender sender(5);
        sender.clientSettings.port = server.port();
        sender.clientSettings.clientName = "client";
        sender.fenceText = "fence text";
        sender.fenceFlag = true;
        recordCallbacks(sender, events);
        sender.onPrepare = [&] {
            events.add("prepare");
            fillEverything(sender);
        };
        sender.kick();
        sender.wait();
        EXPECT_EQ(events.take(), (Strings{"prepare", "before", "error", "complete"}));
        EXPECT_EQ(describeLog(server), Strings(full.begin(), full.begin() + std::ptrdiff_t(k) + 1));
        EXPECT_TRUE(sender.assets.empty() && sender.transforms.empty() && sender.deletedEntities.empty());
        EXPECT_EQ(sender.messageCounter, std::int32_t(k + 1));
    }
}

TEST_F(SenderTest, SessionIdsAndCounterWrap) {
    EXPECT_EQ(sender.sessionId, 5);
    ms::AsyncSceneSender random(-1);
    EXPECT_GE(random.sessionId, 0);
    EXPECT_LE(random.sessionId, 1879048192);

    sender.messageCounter = INT32_MAX;
    sender.deletedEntities = {{"/a", 1}};
    sendOnce();
    EXPECT_EQ(messageIds(), (std::vector<std::int32_t>{INT32_MAX, INT32_MIN, INT32_MIN + 1}));
}

namespace {

struct ThrowingRecord : ms::Transform {
    void updateDataFlags() override { throw std::runtime_error("record refuses"); }
};

}  // namespace

// Whatever throws inside a send is logged; once the before-send callback ran, the error
// and completion callbacks still run (what the one took, the other gives back), the lists
// are emptied, and the next kick sends normally.
TEST_F(SenderTest, ExceptionsInsideASend) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Strings events;
    } cases[] = {
        {"prepare throws",
         [&] { sender.onPrepare = [&] { events.add("prepare"); throw std::runtime_error("prepare refuses"); }; },
         {"prepare"}},
        {"before-send throws",
         [&] { sender.onBeforeSend = [&] { events.add("before"); throw std::runtime_error("before refuses"); }; },
         {"prepare", "before", "error", "complete"}},
        {"a record throws",
         [&] { sender.geometries.push_back(std::make_shared<ThrowingRecord>()); },
         {"prepare", "before", "error", "complete"}},
        {"success throws",
         [&] { sender.onSuccess = [&] { events.add("success"); throw std::runtime_error("success refuses"); }; },
         {"prepare", "before", "success", "complete"}},
        {"error throws after a refused message",
         [&] {
             server.injectFault(RequestKind::Set, 0, Fault::withStatus(500));
             sender.onError = [&] { events.add("error"); throw std::runtime_error("error refuses"); };
         },
         {"prepare", "before", "error", "complete"}},
        {"complete throws",
         [&] { sender.onComplete = [&] { events.add("complete"); throw std::runtime_error("complete refuses"); }; },
         {"prepare", "before", "success", "complete"}},
        {"something not a standard exception",
         [&] { sender.onBeforeSend = [&] { events.add("before"); throw 42; }; },
         {"prepare", "before", "error", "complete"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        recordCallbacks(sender, events);
        sender.transforms = {orderedTransform("/t", 1)};
        c.arrange();
        platform::ScopedDebugCapture capture;
        sendOnce();
        EXPECT_EQ(events.take(), c.events);
        EXPECT_NE(capture.joined().find("AsyncSceneSender: exception in"), std::string::npos) << capture.joined();
        if (c.events.size() > 1) {
            EXPECT_TRUE(sender.transforms.empty() && sender.geometries.empty());
        }
        EXPECT_FALSE(sender.isExporting());

        // Usable again.
        recordCallbacks(sender, events);
        sender.transforms = {orderedTransform("/t", 1)};
        sender.geometries.clear();
        server.clearLog();
        sendOnce();
        EXPECT_EQ(events.take(), (Strings{"prepare", "before", "success", "complete"}));
        EXPECT_EQ(describeLog(server), (Strings{"begin client/fence text/flag", "set entities:/t", "end"}));
        server.clearLog();
    }
}

TEST_F(SenderTest, UnreachableServerReportsAnError) {
    std::uint16_t port;
    {
        SyncServer gone;
        port = gone.port();
    }
    sender.clientSettings.port = port;
    sender.transforms = {orderedTransform("/t", 1)};
    sendOnce();
    EXPECT_EQ(events.take(), (Strings{"prepare", "before", "error", "complete"}));
}

namespace {

// Bodies of the logged messages with the send time (header bytes 12 to 20) blanked, so
// two sends of the same content compare byte for byte.
Strings timelessBodies(const SyncServer& server) {
    Strings out;
    for (const auto& r : server.log(RequestKind::AnyMessage)) {
        std::string b = r.body();
        if (b.size() >= 20) b.replace(12, 8, 8, '\0');
        out.push_back(std::move(b));
    }
    return out;
}

// Geometries of uneven sizes: meshes with every section, placements with long paths.
std::vector<std::shared_ptr<ms::Transform>> unevenGeometries() {
    std::vector<std::shared_ptr<ms::Transform>> list;
    for (int i = 0; i < 14; ++i) {
        std::shared_ptr<ms::Transform> e;
        if (i % 3 == 0) {
            e = sampleMesh();
        } else {
            e = orderedTransform("", 0);
            e->reference = std::string(std::size_t(40 * i), 'r');
        }
        e->path = "/g" + std::to_string(i);
        e->order = i;
        list.push_back(e);
    }
    return list;
}

}  // namespace

// Lists that would pass the bound go over consecutive set messages between the same
// fences, in order, each body within the bound; a send whose messages fit is unchanged
// byte for byte.
TEST(SenderSplit, ListsOverTheBoundSplitInOrderBetweenOneFencePair) {
    auto run = [](std::uint64_t bound, auto&& fill, Strings* events) {
        SyncServer server;
        ms::AsyncSceneSender sender{5};
        sender.clientSettings.port = server.port();
        sender.clientSettings.timeoutMs = 5000;
        sender.clientSettings.clientName = "client";
        sender.maxMessageBytes = bound;
        Events recorded;
        recordCallbacks(sender, recorded);
        fill(sender);
        sender.kick();
        sender.wait();
        if (events) *events = recorded.take();
        return server.log(RequestKind::AnyMessage);
    };
    auto geometriesOnly = [](ms::SceneExporter& s) { s.geometries = unevenGeometries(); };

    // The reference: all geometries in one message.
    const auto whole = run(ms::AsyncSceneSender::kDefaultMaxMessageBytes, geometriesOnly, nullptr);
    ASSERT_EQ(whole.size(), 3u);
    const auto& all = whole[1].as<ms::SetMessage>()->scene->entities;
    ASSERT_EQ(all.size(), 14u);
    const std::uint64_t wholeBytes = whole[1].receivedLength;

    for (const std::uint64_t bound : {wholeBytes / 5, wholeBytes / 2, std::uint64_t(1)}) {
        SCOPED_TRACE("bound " + std::to_string(bound));
        Strings events;
        const auto log = run(bound, geometriesOnly, &events);
        EXPECT_EQ(events, (Strings{"prepare", "before", "success", "complete"}));
        ASSERT_GE(log.size(), 4u);
        EXPECT_EQ(describe(log.front()), "begin client/");
        EXPECT_EQ(describe(log.back()), "end");
        std::vector<std::shared_ptr<ms::Transform>> joined;
        for (std::size_t i = 1; i + 1 < log.size(); ++i) {
            const auto set = log[i].as<ms::SetMessage>();
            ASSERT_TRUE(set) << describe(log[i]);
            EXPECT_EQ(log[i].message->message_id, std::int32_t(i));
            // Over the bound only as an element alone in its message.
            if (set->scene->entities.size() > 1) {
                EXPECT_LE(log[i].receivedLength, bound);
            }
            joined.insert(joined.end(), set->scene->entities.begin(), set->scene->entities.end());
        }
        if (bound == 1) {
            EXPECT_EQ(log.size(), 16u);  // one element a message
        } else if (bound == wholeBytes / 5) {
            EXPECT_GE(log.size(), 2u + 4u);
        }
        ASSERT_EQ(joined.size(), all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(joined[i]->path, all[i]->path);
            EXPECT_EQ(joined[i]->hash(), all[i]->hash()) << all[i]->path;
        }
    }

    // Materials and transforms share a message, and every list of a full send splits as
    // the bound asks; with a bound each message fits, the bytes are as they ever were.
    const auto full = run(ms::AsyncSceneSender::kDefaultMaxMessageBytes, fillEverything, nullptr);
    std::uint64_t largest = 0;
    for (const auto& r : full) largest = std::max<std::uint64_t>(largest, r.receivedLength);
    auto bodiesWith = [&](std::uint64_t bound) {
        SyncServer server;
        ms::AsyncSceneSender sender{5};
        sender.clientSettings.port = server.port();
        sender.clientSettings.clientName = "client";
        sender.fenceText = "fence text";
        sender.fenceFlag = true;
        sender.maxMessageBytes = bound;
        fillEverything(sender);
        sender.kick();
        sender.wait();
        return std::make_pair(timelessBodies(server), describeLog(server));
    };
    const auto reference = bodiesWith(ms::AsyncSceneSender::kDefaultMaxMessageBytes);
    EXPECT_EQ(reference.second, everythingSequence());
    EXPECT_EQ(bodiesWith(largest), reference);
    const auto split = bodiesWith(1).second;
    EXPECT_EQ(split, (Strings{"begin client/fence text/flag", "set assets:a1", "set assets:a2", "set assets:s1",
                              "set assets:s2", "set props:1", "set assets:m3", "set entities:/t1", "set entities:/t3",
                              "set entities:/g2", "set entities:/g5", "set entities:/g9", "set solo:/e4", "set solo:/e8",
                              "set infos:1", "set assets:tail", "delete 1/1/1", "end"}));
}

// The renderer refusing a message as too large: the send fails, and the sender keeps the
// reply's status for its owner (a lost connection leaves 0).
TEST(SenderSplit, ARefusedMessageReportsItsStatus) {
    SyncServer server({.maxBodyBytes = 4096});
    ms::AsyncSceneSender sender{5};
    sender.clientSettings.port = server.port();
    sender.clientSettings.timeoutMs = 5000;
    Events events;
    recordCallbacks(sender, events);
    int seen = -1;
    sender.onError = [&] {
        events.add("error");
        seen = sender.failedStatus;
    };
    // Past the socket buffers, so the server closes on a body still being written.
    auto big = orderedTransform("/big", 0);
    big->reference = std::string(std::size_t(8) << 20, 'r');
    sender.geometries = {big};
    sender.kick();
    sender.wait();
    EXPECT_EQ(events.take(), (Strings{"prepare", "before", "error", "complete"}));
    EXPECT_EQ(seen, 413);
    EXPECT_EQ(server.count(RequestKind::Fence), 1u);

    // Within the bound the same server takes it, in messages under its limit.
    sender.maxMessageBytes = 4096;
    sender.geometries = unevenGeometries();
    sender.kick();
    sender.wait();
    EXPECT_EQ(events.take(), (Strings{"prepare", "before", "success", "complete"}));
    EXPECT_EQ(sender.failedStatus, 0);
    EXPECT_EQ(server.scene().entities.size(), 14u);
}

namespace {

struct RecordingFile : ms::SceneCacheOutputFile {
    std::vector<std::shared_ptr<ms::Scene>> scenes;
    int flushes = 0;
    bool isWriting() override { return false; }
    void flush() override { ++flushes; }
    void write(std::shared_ptr<ms::Scene> scene, float) override { scenes.push_back(std::move(scene)); }
};

}  // namespace

TEST(SceneCacheWriter, WithoutAFileNothingHappens) {
    Events events;
    {
        ms::SceneCacheWriter writer;
        recordCallbacks(writer, events);
        writer.transforms = {orderedTransform("/t", 1)};
        EXPECT_FALSE(writer.isExporting());
        writer.kick();
        writer.wait();
        EXPECT_EQ(writer.transforms.size(), 1u);
    }
    EXPECT_TRUE(events.take().empty());
}

TEST(SceneCacheWriter, WithAFileItHandsOverOneScene) {
    auto file = std::make_shared<RecordingFile>();
    Events events;
    {
        ms::SceneCacheWriter writer;
        writer.outputFile = file;
        recordCallbacks(writer, events);
        writer.kick();  // nothing pending: prepare only
        writer.assets = {namedAsset("a")};
        writer.trailingAssets = {namedAsset("z")};
        writer.transforms = {orderedTransform("/t", 1)};
        writer.geometries = {orderedTransform("/g", 2)};
        writer.kick();
        EXPECT_TRUE(writer.assets.empty());
    }
    EXPECT_EQ(events.take(), (Strings{"prepare", "prepare", "success", "complete"}));
    ASSERT_EQ(file->scenes.size(), 1u);
    EXPECT_EQ(file->scenes[0]->assets.size(), 2u);
    EXPECT_EQ(paths(file->scenes[0]->entities), "/t,/g");
    EXPECT_EQ(file->scenes[0]->entities[1]->id, 2);
    EXPECT_EQ(file->flushes, 1);  // the destructor waits for the file
}
