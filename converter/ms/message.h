#pragma once
// The messages of the scene-sync protocol, one per HTTP body: a 20-byte header (protocol
// version, session, message number, time) and a body by kind. Set messages carry a
// scene, delete messages name what was removed, fences bracket an update, a query asks
// and a response answers.
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "converter/ms/named_id.h"
#include "converter/ms/scene.h"

namespace ms {

inline constexpr std::int32_t kProtocolVersion = 126;
inline constexpr const char kProtocolVersionText[] = "Protocol version doesn't match";

class Message {
public:
    static constexpr std::uint64_t kHeaderBytes = 20;

    std::int32_t protocol_version = kProtocolVersion;
    std::int32_t session_id = -1;
    std::int32_t message_id = 0;
    std::int64_t timestamp = 0;

    virtual ~Message();
    // Header, then body.
    virtual void serialize(std::ostream& os) const;
    // Header, then body. A version other than kProtocolVersion throws
    // kProtocolVersionText; the version read is kept and nothing after it is read.
    virtual void deserialize(std::istream& is);
};

class SetMessage : public Message {
public:
    // Never empty: a cleared scene from ScenePool until a read replaces it.
    std::shared_ptr<Scene> scene;

    SetMessage();
    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
};

class DeleteMessage : public Message {
public:
    std::vector<NamedId> entities;
    std::vector<NamedId> materials;
    std::vector<NamedId> instances;  // always sent empty by this system

    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
};

class FenceMessage : public Message {
public:
    enum FenceType : std::int32_t { kNone = 0, kBegin = 1, kEnd = 2 };

    std::int32_t type = kNone;
    std::string client_name;
    std::string session_name;
    bool fence_flag = false;

    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
};

class QueryMessage : public Message {
public:
    static constexpr std::int32_t kRenderState = 6;

    std::int32_t query_type = 0;

    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
};

class ResponseMessage : public Message {
public:
    std::vector<std::string> text;

    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
};

// A session id drawn uniformly from [0, 7 * 2^28] by a generator of the calling thread's
// own, seeded once from std::random_device, so calls from any thread are independent.
// (Seeding one per call was a visible share of exporting a model of many small parts.)
std::int32_t RandomSessionId();

}  // namespace ms
