/*
 * Puts each scene-sync reader through the same bytes twice, once from a mu::MemoryStream and once
 * from a std::istringstream, and aborts when the two reads disagree or when what was read does not
 * survive being written and read back. readAndRewrite is the shared body for messages and bare
 * scenes alike, and judges equality by serialized bytes. The seed functions build well-formed
 * objects and serialize them, so a seed follows whatever layout the writers currently produce.
 * targets() joins a name, a run function and a seed function into one table, which findTarget
 * searches by name.
 */
#include "tests/fuzz/fuzz_targets.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>

#include "converter/ms/message.h"
#include "converter/ms/scene.h"
#include "converter/mu/counter_stream.h"
#include "converter/mu/memory_stream.h"
#include "tests/fuzz/host_model_target.h"
#include "tests/fuzz/test_command_target.h"
#include "tests/ms/scene_fixture.h"

namespace msfuzz {

// A broken property is a finding: report it and stop, so the fuzzer keeps the input.
void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

namespace {

// The stream is left at byte 0 with the whole input ahead of it: without the rewind, reading would
// not start at the first byte written.
std::unique_ptr<mu::MemoryStream> memoryOf(const std::uint8_t* data, std::size_t size) {
    auto s = std::make_unique<mu::MemoryStream>();
    s->write(reinterpret_cast<const char*>(data), std::streamsize(size));
    s->flush();
    s->seekg(0);
    return s;
}

// Reading a bare scene and reading a message share this shape.
struct SceneReader {
    // Null until deserialize succeeds, and serialize dereferences it, so serialize must not follow
    // a failed read. readAndRewrite keeps to this by returning before its first bytesOf when the
    // input was refused.
    std::shared_ptr<ms::Scene> scene;
    void deserialize(std::istream& is) { scene = ms::Scene::create(is); }
    void serialize(std::ostream& os) const { scene->serialize(os); }
};

// Equal output of this function stands for equal content throughout the checks, so the message
// types need no comparison of their own.
template <class R>
std::string bytesOf(const R& r) {
    std::ostringstream os;
    r.serialize(os);
    return os.str();
}

// Reads `data` as an R from both stream kinds. Malformed input must fail on both (with
// an exception, nothing else); input that reads must read on both, and what was read
// must write the same number of bytes into a counter stream and a memory stream, and
// read back from them to the very same bytes.
template <class R>
void readAndRewrite(const std::uint8_t* data, std::size_t size) {
    auto mem = memoryOf(data, size);
    R fromMemory;
    bool memoryOk = true;
    // Only a std::exception counts as a refusal of the input. Anything else thrown is not caught
    // here and leaves the function.
    try {
        fromMemory.deserialize(*mem);
    } catch (const std::exception&) {
        memoryOk = false;
    }

    std::istringstream plain(std::string(reinterpret_cast<const char*>(data), size), std::ios::binary);
    R fromPlain;
    bool plainOk = true;
    try {
        fromPlain.deserialize(plain);
    } catch (const std::exception&) {
        plainOk = false;
    }
    // Compared before the early return, because one stream accepting what the other refuses is a
    // finding even when the memory stream is the one that refused.
    check(memoryOk == plainOk, "the two stream kinds disagree on whether the input reads");
    if (!memoryOk) return;

    const std::string once = bytesOf(fromMemory);
    check(bytesOf(fromPlain) == once, "the two stream kinds read different content");
    mu::CounterStream counter;
    fromMemory.serialize(counter);
    check(counter.size() == std::int64_t(once.size()), "counter stream and memory stream sizes differ");

    mu::MemoryStream out;
    fromMemory.serialize(out);
    out.flush();
    // Taken before the rewind, the count must equal the full image; after the rewind and a
    // complete read it must be 0. For a 40-byte image that is 40 here and 0 below.
    check(out.remaining() == std::int64_t(once.size()), "memory stream holds a different size");
    out.seekg(0);
    R again;
    // Unlike the first read, a failure here is a finding, since these bytes came from the type's
    // own serialize.
    try {
        again.deserialize(out);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        check(false, "what was written does not read back");
    }
    check(out.remaining() == 0, "reading back left bytes unread");
    check(bytesOf(again) == once, "what was written reads back as something else");
}

template <class T>
Input imageOf(const T& r) {
    const std::string s = bytesOf(r);
    return Input(s.begin(), s.end());
}

std::vector<Input> sceneSeeds() {
    auto empty = ms::Scene::create();
    auto full = mstest::fullScene();
    auto single = ms::Scene::create();
    single->solo_entities.push_back(mstest::sampleTransform(1));
    single->property_infos.push_back(ms::PropertyInfo::create());
    std::vector<Input> seeds = {imageOf(SceneReader{empty}), imageOf(SceneReader{full}), imageOf(SceneReader{single})};
    // One small scene per element of the full one, so mutations reach each reader's
    // depths without first getting past everything written before it.
    for (const auto& e : full->entities) {
        auto s = ms::Scene::create();
        s->entities.push_back(e);
        seeds.push_back(imageOf(SceneReader{s}));
    }
    for (const auto& a : full->assets) {
        auto s = ms::Scene::create();
        s->assets.push_back(a);
        seeds.push_back(imageOf(SceneReader{s}));
    }
    for (const auto& c : full->constraints) {
        auto s = ms::Scene::create();
        s->constraints.push_back(c);
        seeds.push_back(imageOf(SceneReader{s}));
    }
    return seeds;
}

std::vector<Input> setSeeds() {
    ms::SetMessage empty;
    ms::SetMessage full;
    full.scene = mstest::fullScene();
    full.session_id = 3;
    return {imageOf(empty), imageOf(full)};
}

std::vector<Input> deleteSeeds() {
    ms::DeleteMessage empty;
    ms::DeleteMessage some;
    // The numbers cover a positive, a negative and a zero value, and the last entry has an empty
    // string.
    some.entities.emplace_back("/0/1", 4);
    some.materials.emplace_back("mat", -1);
    some.instances.emplace_back("", 0);
    return {imageOf(empty), imageOf(some)};
}

std::vector<Input> fenceSeeds() {
    ms::FenceMessage begin;
    begin.type = ms::FenceMessage::kBegin;
    begin.session_id = 5;
    begin.client_name = "ab";
    begin.session_name = "Separate(5)";
    begin.fence_flag = true;
    ms::FenceMessage end;
    end.type = ms::FenceMessage::kEnd;
    return {imageOf(begin), imageOf(end)};
}

std::vector<Input> querySeeds() {
    ms::QueryMessage q;
    q.query_type = ms::QueryMessage::kRenderState;
    q.session_id = 7;
    return {imageOf(q)};
}

std::vector<Input> responseSeeds() {
    ms::ResponseMessage r;
    r.text = {"OK", "STATUS_NULL"};
    ms::ResponseMessage empty;
    return {imageOf(r), imageOf(empty)};
}

}  // namespace

// The list is built on the first call and lives until the program ends, so the pointers findTarget
// returns stay valid and callers may keep them. The replay test also uses each name as a folder
// name under the regressions, so renaming a target means renaming its folder.
const std::vector<Target>& targets() {
    static const std::vector<Target> list = {
        {"scene", readAndRewrite<SceneReader>, sceneSeeds},
        {"set_message", readAndRewrite<ms::SetMessage>, setSeeds},
        {"delete_message", readAndRewrite<ms::DeleteMessage>, deleteSeeds},
        {"fence_message", readAndRewrite<ms::FenceMessage>, fenceSeeds},
        {"query_message", readAndRewrite<ms::QueryMessage>, querySeeds},
        {"response_message", readAndRewrite<ms::ResponseMessage>, responseSeeds},
        {"host_model", loadHostModel, hostModelSeeds},
        {"test_command", runTestCommand, testCommandSeeds},
        {"legacy_material", RunLegacyMaterial, LegacyMaterialSeeds},
        {"package", RunPackage, PackageSeeds},
        {"summary", RunSummary, SummarySeeds},
    };
    return list;
}

// The match is exact, including case. An unknown name gives null, which the caller must test
// before use.
const Target* findTarget(const std::string& name) {
    for (const Target& t : targets())
        if (name == t.name) return &t;
    return nullptr;
}

}  // namespace msfuzz
