// Assets and the material: byte images, checksums and hashes, stream views, the
// parameter list's rules, and the asset factory.
#include <gtest/gtest.h>

#include <cstring>

#include "converter/ms/animation_clip.h"
#include "converter/ms/asset.h"
#include "converter/ms/material.h"
#include "converter/ms/wire.h"
#include "tests/ms/scene_fixture.h"
#include "tests/ms/stream_fixture.h"

using namespace mstest;

namespace {

// The asset may view the stream's buffer, so the stream is handed back with it.
std::pair<std::shared_ptr<ms::Asset>, std::unique_ptr<std::iostream>> readAsset(StreamKind kind, const Bytes& b) {
    auto s = streamOf(kind, b);
    auto a = ms::Asset::create(*s);
    EXPECT_EQ(s->peek(), std::char_traits<char>::eof()) << "bytes left unread";
    // The stream object stays at its heap address when the pointer moves, so views into its buffer
    // remain valid in the caller.
    return {a, std::move(s)};
}

Bytes imageOf(const ms::Asset& a) {
    return bytesOf([&](std::ostream& os) { a.serialize(os); });
}

}  // namespace

TEST(AssetGolden, ImagesAndTheirReadBack) {
    auto file = ms::FileAsset::create();
    file->name = "f";
    file->id = 3;
    file->data.assign("hello", 5);

    auto audio = ms::Audio::create();
    audio->name = "x";
    audio->info0 = 1;
    audio->data.assign("abc", 3);
    // Cleared after being filled, so the expected image shows which values the fields go back to:
    // id to -1, info0 to 0 and the data to nothing.
    audio->clear();

    auto mat = ms::Material::create();
    mat->name = "m";
    mat->id = 2;
    mat->index = 1;
    ms::MaterialParam c("c");
    c.setString("#FFFFFF", 8);
    mat->addParam(std::move(c));
    ms::MaterialParam odd("d");
    odd.setString("#FFFFFF", 7);
    mat->addParam(std::move(odd));
    mat->toggles.push_back({"t", true});

    struct Case {
        const char* what;
        std::shared_ptr<ms::Asset> asset;
        const char* image;
    } cases[] = {
        {"5-byte file: head, size 5, the bytes, 3 zero bytes", file,
         "01000000 01000000 66000000 03000000 05000000 68656c6c 6f000000"},
        {"cleared audio: empty name, id -1, three zero ints, no data", audio,
         "05000000 00000000 ffffffff 00000000 00000000 00000000 00000000"},
        {"material: 8-byte text unpadded, 7-byte text padded by one", mat,
         "04000000 01000000 6d000000 02000000 01000000 00000000 02000000"
         " 01000000 63000000 06000000 08000000 23464646 46464600"
         " 01000000 64000000 06000000 07000000 23464646 46464600"
         " 01000000 01000000 74000000 01000000"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(toHex(imageOf(*k.asset)), toHex(hex(k.image))) << k.what;
        for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
            // Both parts are bound because back may view the stream's buffer and is used until the
            // end of this iteration.
            auto [back, stream] = readAsset(kind, hex(k.image));
            EXPECT_EQ(back->getAssetType(), k.asset->getAssetType()) << k.what;
            EXPECT_EQ(toHex(imageOf(*back)), toHex(hex(k.image))) << k.what << " " << kindName(kind);
            EXPECT_EQ(back->checksum(), k.asset->checksum()) << k.what;
        }
    }
}

TEST(AssetChecksums, DataAssetsSumWordsAndHashTheirLastEightBytes) {
    auto file = ms::FileAsset::create();
    file->data.assign("\x01\x00\x00\x00\x05", 5);
    EXPECT_EQ(file->hash(), 0u) << "fewer than 8 bytes";
    EXPECT_EQ(file->checksum(), 1u) << "the trailing partial word does not count";

    auto tex = ms::Texture::create();
    tex->info0 = 256;
    tex->info1 = 256;
    tex->data.resizeDiscard(16);
    // Zeroed so that the 16 bytes add nothing and the sum is 256 + 256.
    tex->data.zeroClear();
    EXPECT_EQ(tex->checksum(), 512u);

    // The last eight of the nine bytes are 01 to 08, read little-endian from the odd offset 1; the
    // leading 09 must not show in the hash.
    const char tail[] = "\x09\x01\x02\x03\x04\x05\x06\x07\x08";  // 9 bytes
    tex->data.assign(tail, 9);
    EXPECT_EQ(tex->hash(), 0x0807060504030201ull);
    tex->name = "other";
    tex->id = 99;
    EXPECT_EQ(tex->hash(), 0x0807060504030201ull) << "name and id never count";

    auto audio = ms::Audio::create();
    audio->info0 = -1;  // counted as unsigned 32-bit
    audio->info2 = 1;
    // 0xFFFFFFFF + 1 carries into bit 32, so the sum has to be kept in 64 bits. Sign-extending the
    // -1 would give 0.
    EXPECT_EQ(audio->checksum(), 0x100000000ull);
}

TEST(AssetChecksums, MaterialChecksumCountsValuesNotNamesOrKinds) {
    auto a = sampleMaterial(1);
    auto b = sampleMaterial(1);
    b->params[0].name = "renamed";
    // Only the tag changes, not the stored bytes, and those are what the checksum adds up.
    b->params[2].type = ms::MaterialParam::kInt;
    b->name = "other";
    b->id = 5;
    EXPECT_EQ(a->checksum(), b->checksum());
    EXPECT_EQ(a->hash(), a->checksum());

    b->toggles[1].value = true;
    // A toggle adds 1 when it is on, so switching one on changes the sum by exactly that.
    EXPECT_EQ(b->checksum(), a->checksum() + 1);

    // Asset base sum + index + label words + data words + toggles, by hand.
    auto m = ms::Material::create();
    m->index = -2;
    m->label = "abcdXY";  // one whole word counts
    ms::MaterialParam p("p");
    p.setInt(7);
    m->addParam(std::move(p));
    std::uint32_t word;
    std::memcpy(&word, "abcd", 4);
    // The index -2 counts as 0xFFFFFFFE, the XY left over from the label adds nothing, and the
    // parameter adds its int 7 but not its name.
    EXPECT_EQ(m->checksum(), std::uint64_t(0xFFFFFFFEu) + word + 7);
}

TEST(MaterialParams, AddReplacesInPlaceFindMatchesWholeNames) {
    auto m = ms::Material::create();
    for (const char* n : {"a", "color", "b"}) {
        ms::MaterialParam p(n);
        p.setInt(1);
        m->addParam(std::move(p));
    }
    // The same name with another kind: the entry is overwritten where it stands, so the count
    // stays 3 and the index 1, while type and data both change.
    ms::MaterialParam again("color");
    again.setFloat(2.5f);
    m->addParam(std::move(again));
    ASSERT_EQ(m->getParamCount(), 3);
    EXPECT_EQ(m->getParam(1).name, "color");
    EXPECT_EQ(m->getParam(1).type, ms::MaterialParam::kFloat);
    float v;
    std::memcpy(&v, m->getParam(1).data.cdata(), 4);
    EXPECT_EQ(v, 2.5f);

    EXPECT_EQ(m->findParam("color"), &m->getParam(1));
    EXPECT_EQ(m->findParam("col"), nullptr) << "a prefix is not a match";
    EXPECT_EQ(m->findParam("colors"), nullptr);
    EXPECT_EQ(m->findParam(nullptr), nullptr);

    m->clear();
    EXPECT_EQ(m->id, -1);
    EXPECT_EQ(m->index, 0);
    EXPECT_EQ(m->getParamCount(), 0);
    EXPECT_TRUE(m->toggles.empty());
}

TEST(MaterialParams, ElementCountByKind) {
    // The count is the byte size divided by the size of one element of the kind: 32 / 16 = 2 for
    // type 3, 128 / 64 = 2 for type 4, 48 / 24 = 2 for type 5. Type 0 gives 0, and the two types
    // outside the known range give 1 whatever the size, even with no data.
    struct Case {
        std::int32_t type;
        std::size_t bytes;
        std::uint64_t count;
    } cases[] = {{0, 8, 0}, {1, 8, 2}, {2, 12, 3}, {3, 32, 2}, {4, 128, 2}, {5, 48, 2}, {6, 8, 8}, {9, 40, 1}, {-1, 0, 1}};
    for (const Case& c : cases) {
        ms::MaterialParam p;
        p.type = c.type;
        p.data.resizeDiscard(c.bytes);
        EXPECT_EQ(p.getArrayLength(), c.count) << "type " << c.type;
    }
    ms::MaterialParam moved("x");
    moved.setInt(3);
    // The language leaves a moved-from string in an unspecified state, so the empty name below
    // depends on the move constructor resetting its source.
    ms::MaterialParam target(std::move(moved));
    EXPECT_EQ(target.name, "x");
    EXPECT_TRUE(moved.name.empty());
    EXPECT_EQ(moved.type, 0);
    EXPECT_TRUE(moved.data.empty());
}

TEST(AssetPayload, ViewOfAMemoryStreamCopiedOnFirstWrite) {
    auto tex = ms::Texture::create();
    fillPayload(*tex, 40, 1);
    mu::MemoryStream s;
    tex->serialize(s);
    s.flush();
    s.seekg(0);
    auto back = std::static_pointer_cast<ms::Texture>(ms::Asset::create(s));
    ASSERT_TRUE(back->data.isBorrowing());
    EXPECT_TRUE(inside(s, back->data.cdata()));
    const char before = back->data.cdata()[0];
    // Writing through operator[] makes the copy; the reads above use cdata, which keeps the view.
    back->data[0] = char(before + 1);
    EXPECT_FALSE(back->data.isBorrowing());
    EXPECT_FALSE(inside(s, back->data.cdata()));
    EXPECT_EQ(back->data.cdata()[0], char(before + 1));
    // The copy has to bring along the bytes that were not written, here the last of the 40.
    EXPECT_EQ(back->data.cdata()[39], tex->data.cdata()[39]);
    // The stream's bytes are untouched: a second read sees the original.
    s.seekg(0);
    auto again = std::static_pointer_cast<ms::Texture>(ms::Asset::create(s));
    EXPECT_EQ(again->data.cdata()[0], before);
}

TEST(AssetFactory, UnknownTypesThrowAfterTheTypeIdAndTakeNothing) {
    // A well-formed asset head follows; the factory must not read into it.
    const Bytes rest = hex("01000000 61000000 05000000");
    for (const char* type : {"00000000", "06000000", "ffffffff"}) {
        for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
            Bytes b = hex(type);
            b.insert(b.end(), rest.begin(), rest.end());
            auto s = streamOf(kind, b);
            const auto files = ms::FileAssetPool().inUse(), mats = ms::MaterialPool().inUse();
            // inUse alone would miss an object that was newly made and given back, so the number
            // created is compared as well. Both are measured against values taken just before,
            // since other tests use the same pools.
            const auto created = ms::MaterialPool().created() + ms::FileAssetPool().created() +
                                 ms::TexturePool().created() + ms::AudioPool().created() +
                                 ms::AnimationClipPool().created();
            try {
                ms::Asset::create(*s);
                FAIL() << type;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Asset::create() failed");
            }
            // Four bytes are the type id alone, so a caller could still deal with what follows.
            EXPECT_EQ(s->tellg(), 4) << type;
            EXPECT_EQ(ms::FileAssetPool().inUse(), files);
            EXPECT_EQ(ms::MaterialPool().inUse(), mats);
            EXPECT_EQ(ms::MaterialPool().created() + ms::FileAssetPool().created() + ms::TexturePool().created() +
                          ms::AudioPool().created() + ms::AnimationClipPool().created(),
                      created);
        }
    }
}

TEST(AssetFactory, ATruncatedAssetGoesBackToItsPoolCleared) {
    auto m = sampleMaterial(4);
    Bytes b = imageOf(*m);
    // A material ends with the 4-byte value of its last toggle, so cutting three bytes leaves
    // everything before it readable and fails at the very end.
    b.resize(b.size() - 3);
    const auto inUse = ms::MaterialPool().inUse();
    auto s = streamOf(StreamKind::Plain, b);
    EXPECT_THROW(ms::Asset::create(*s), std::runtime_error);
    EXPECT_EQ(ms::MaterialPool().inUse(), inUse);
    // The pool may hand out the object the failed read gave back, so leftovers from that read
    // would show here.
    auto reused = ms::Material::create();
    EXPECT_TRUE(reused->name.empty());
    EXPECT_EQ(reused->getParamCount(), 0);
}
