// Parts sent to the running renderer: the sync-server stand-in decodes every message, and
// its log shows each part between its own fences, named after the part's session, with
// the part's scene and nothing else.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "converter/ms/mesh.h"
#include "tests/conversion/host_ruby_fixture.h"
#include "tests/services/link_fixture.h"
#include "tests/services/part_export_fixture.h"

using namespace linktest;
using syncserver::RequestKind;

namespace {

class PartSendTest : public convtest::HostRubyTest, public RendererStandIn {
protected:
    void SetUp() override {
        HostRubyTest::SetUp();
        ruby_test::Eval("OrvexScripts.model_file_identifier = 'C:/models/parts.skp'");
        server->setDefaultQueryReply(syncserver::QueryReply{.texts = {"OK"}});
        auto* leaf = model->addDefinition("Leaf");
        model->addFace(leaf->entities, convtest::Square(10));
        auto* box = model->addDefinition("Box");
        model->addFace(box->entities, convtest::Square(4));
        model->addInstance(box->entities, leaf, convtest::Transform::Translation(20, 0, 0));
        model->addFace(model->root, convtest::Square(1));
        model->addInstance(model->root, leaf, convtest::Transform::Translation(0, 50, 0), "left");
        model->addInstance(model->root, box, convtest::Transform::Translation(0, -50, 0), "right");
    }

    std::vector<std::string> SendAll(parttest::ExportedParts& x) {
        parttest::RunPartStages(x, *model, 2, std::filesystem::temp_directory_path() / "orvex_part_send_textures");
        const auto parts = x.manager.partsInOrder();
        std::vector<std::string> results(parts.size());
        OnWorker([&] {
            mu::ParallelFor(parts.size(), [&](size_t i) { results[i] = parts[i]->sendScene(); });
            return 0;
        });
        return results;
    }
};

TEST_F(PartSendTest, EveryPartArrivesBetweenItsOwnFences) {
    parttest::ExportedParts x;
    const auto results = SendAll(x);
    const auto parts = x.manager.partsInOrder();
    ASSERT_EQ(parts.size(), 4u) << "the root, left, right and the leaf inside right";
    for (const auto& r : results) EXPECT_EQ(r, "");

    const auto log = server->log();
    for (const auto& part : parts) {
        SCOPED_TRACE(part->key);
        ASSERT_NE(part->sessionId, -1);
        const std::string name = "Separate(" + std::to_string(part->sessionId) + ")";
        // The last begin fence under the part's name opens its send; the session the
        // messages carry is the one that fence carries.
        const syncserver::LoggedRequest* begin = nullptr;
        for (const auto& r : log)
            if (auto f = r.as<ms::FenceMessage>(); f && f->type == ms::FenceMessage::kBegin && f->session_name == name)
                begin = &r;
        ASSERT_TRUE(begin);
        const int32_t session = begin->message->session_id;
        EXPECT_EQ(session, part->sender.sessionId);
        const syncserver::LoggedRequest* end = nullptr;
        for (const auto& r : log)
            if (auto f = r.as<ms::FenceMessage>();
                f && r.index > begin->index && f->type == ms::FenceMessage::kEnd && f->session_id == session) {
                end = &r;
                break;
            }
        ASSERT_TRUE(end);

        // The server's copy of this session: the entities its set messages carried.
        std::map<std::string, size_t> copy;  // path -> points (0 for a transform)
        for (const auto& r : log) {
            auto set = r.as<ms::SetMessage>();
            if (!set || set->session_id != session) continue;
            EXPECT_GT(r.index, begin->index);
            EXPECT_LT(r.index, end->index);
            for (const auto& e : set->scene->entities) {
                const auto* mesh = dynamic_cast<const ms::Mesh*>(e.get());
                copy[e->path] = mesh ? mesh->points.size() : 0;
            }
        }
        std::map<std::string, size_t> scene;
        for (const auto& e : part->scene->entities) {
            const auto* mesh = dynamic_cast<const ms::Mesh*>(e.get());
            scene[e->path] = mesh ? mesh->points.size() : 0;
        }
        EXPECT_FALSE(scene.empty());
        EXPECT_EQ(copy, scene);
    }
}

TEST_F(PartSendTest, AFailedSendIsReportedAndReleasesThePart) {
    // The renderer refuses every scene: each part reports its failure and nothing waits.
    for (uint64_t n = 0; n < 8; ++n) server->injectFault(RequestKind::Set, n, syncserver::Fault::withStatus(500));
    parttest::ExportedParts x;
    const auto results = SendAll(x);
    for (const auto& r : results) EXPECT_EQ(r, kPartSendFailed);
    for (const auto& part : x.manager.partsInOrder()) EXPECT_FALSE(part->sender.isExporting());
}

TEST_F(PartSendTest, NoRendererGivesTheLinkError) {
    AnnouncePort(DeadPort());
    parttest::ExportedParts x;
    for (const auto& r : SendAll(x)) EXPECT_NE(r, "");
}

}  // namespace
