/*
 * Turns each message kind into bytes and back by writing or reading its members one after another,
 * so the order of the calls is the wire layout. Each override runs the Message version first,
 * which puts the header in front and lets a version mismatch throw before any body member changes.
 * A field added to one serialize needs the same place in the matching deserialize.
 */
#include "converter/ms/message.h"

#include <random>
#include <stdexcept>

#include "converter/ms/wire.h"

namespace ms {

Message::~Message() = default;

void Message::serialize(std::ostream& os) const {
    // Sends the member, not kProtocolVersion, so an object that kept a foreign version from a
    // failed read would send that version.
    write(os, protocol_version);
    write(os, session_id);
    write(os, message_id);
    write(os, timestamp);
}

void Message::deserialize(std::istream& is) {
    read(is, protocol_version);
    if (protocol_version != kProtocolVersion) throw std::runtime_error(kProtocolVersionText);
    read(is, session_id);
    read(is, message_id);
    read(is, timestamp);
}

SetMessage::SetMessage() : scene(Scene::create()) {}

// The scene's writer updates its flag word; the content it writes is unchanged.
void SetMessage::serialize(std::ostream& os) const {
    Message::serialize(os);
    scene->serialize(os);
}

// The previous scene is released only once the new one was read in full.
void SetMessage::deserialize(std::istream& is) {
    Message::deserialize(is);
    // If create throws, the old scene stays, but the header members already hold the new message's
    // values.
    scene = Scene::create(is);
}

void DeleteMessage::serialize(std::ostream& os) const {
    Message::serialize(os);
    write(os, entities);
    write(os, materials);
    // Written even when empty, because deserialize reads three lists unconditionally.
    write(os, instances);
}

void DeleteMessage::deserialize(std::istream& is) {
    Message::deserialize(is);
    read(is, entities);
    read(is, materials);
    read(is, instances);
}

void FenceMessage::serialize(std::ostream& os) const {
    Message::serialize(os);
    write(os, type);
    write(os, client_name);
    write(os, session_name);
    write(os, fence_flag);
}

void FenceMessage::deserialize(std::istream& is) {
    Message::deserialize(is);
    read(is, type);
    read(is, client_name);
    read(is, session_name);
    read(is, fence_flag);
}

void QueryMessage::serialize(std::ostream& os) const {
    Message::serialize(os);
    write(os, query_type);
}

void QueryMessage::deserialize(std::istream& is) {
    Message::deserialize(is);
    read(is, query_type);
}

void ResponseMessage::serialize(std::ostream& os) const {
    Message::serialize(os);
    write(os, text);
}

void ResponseMessage::deserialize(std::istream& is) {
    Message::deserialize(is);
    read(is, text);
}

std::int32_t RandomSessionId() {
    thread_local std::mt19937 gen{std::random_device{}()};
    // Both bounds are inclusive and none is negative, so a drawn id never equals session_id's
    // initial -1.
    std::uniform_int_distribution<std::int32_t> dist(0, 1879048192);
    return dist(gen);
}

}  // namespace ms
