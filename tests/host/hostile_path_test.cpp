// Model and texture names that lead somewhere other than a regular file of sensible size:
// a FIFO (an open or a read waits for a writer for ever), a device (endless), a directory,
// a sparse file beyond the size limit, nothing at all. Each load returns at once with the
// reason; none blocks, none reads the device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "orvex_host/model.h"
#include "orvex_host/su_api.h"
#include "orvex_host/testing.h"
#include "platform/debug_output.h"

namespace fs = std::filesystem;

namespace {

// Hostile names, made in a folder of their own under every extension a loader is chosen by.
struct HostilePaths : ::testing::Test {
    fs::path dir;

    void SetUp() override {
        dir = fs::temp_directory_path() / ("orvex_hostile_path_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        fs::remove_all(dir);
        EXPECT_EQ(orvex_host::LiveHandleReport(), "");
    }

    std::string fifo(const std::string& name) {
        const fs::path p = dir / name;
        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
        return p.string();
    }

    // A FIFO that someone may be stuck reading: a writer that comes and goes lets the
    // reader see its end, so that a failing test ends instead of hanging.
    void releaseReaders() {
        for (const auto& e : fs::directory_iterator(dir)) {
            std::error_code ec;
            if (!fs::is_fifo(e.path(), ec)) continue;
            const int fd = ::open(e.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }

    struct Case {
        std::string label, path, reason;
    };

    // The hostile cases for model files named `stem.ext`.
    std::vector<Case> cases(const std::string& ext) {
        std::vector<Case> out;
        const std::string zero = (dir / ("zero" + ext)).string();
        fs::create_symlink("/dev/zero", zero);
        out.push_back({"a link to /dev/zero", zero, "not a regular file"});
        out.push_back({"a FIFO", fifo("fifo" + ext), "not a regular file"});
        const std::string folder = (dir / ("folder" + ext)).string();
        fs::create_directory(folder);
        out.push_back({"a directory", folder, "a directory, not a regular file"});
        const std::string link = (dir / ("link" + ext)).string();
        fs::create_symlink(fifo("target_fifo" + ext), link);
        out.push_back({"a link to a FIFO", link, "not a regular file"});
        // Sparse: one byte past the limit costs no disk.
        const std::string huge = (dir / ("huge" + ext)).string();
        { std::ofstream(huge).put('{'); }
        fs::resize_file(huge, orvex_host::kMaxModelFileBytes + 1);
        out.push_back({"one byte past the limit", huge, "larger than " + std::to_string(orvex_host::kMaxModelFileBytes) + " bytes"});
        out.push_back({"a missing file", (dir / ("missing" + ext)).string(), "No such file or directory"});
        return out;
    }

    // Runs `load` on a worker with a hang guard far above what a refusal takes.
    template <class F>
    auto guarded(const std::string& label, F load) {
        auto result = std::async(std::launch::async, load);
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << label << ": still loading after 10 s";
            releaseReaders();
        }
        return result.get();
    }
};

TEST_F(HostilePaths, ModelFilesAreRefusedAtOnceWithTheReason) {
    // .json goes to the host's own loader, the others to the importer.
    struct Loader {
        std::string ext, prefix;
    };
    const Loader loaders[] = {{".json", "host: cannot open model file "},
                              {".obj", "host: cannot import model file "},
                              {".gltf", "host: cannot import model file "}};
    for (const Loader& loader : loaders) {
        std::vector<Case> table = cases(loader.ext);
        if (loader.ext == ".json") table.push_back({"/dev/zero itself", "/dev/zero", "not a regular file"});
        for (const Case& c : table) {
            const std::string label = loader.ext + ", " + c.label;
            platform::ScopedDebugCapture log;
            SUModelRef model = SU_INVALID;
            EXPECT_EQ(guarded(label, [&] { return SUModelCreateFromFile(&model, c.path.c_str()); }), SU_ERROR_MODEL_INVALID) << label;
            EXPECT_TRUE(SUIsInvalid(model)) << label;
            ASSERT_EQ(log.texts().size(), 1u) << label << "\n" << log.joined();
            EXPECT_EQ(log.texts()[0], loader.prefix + c.path + ": " + c.reason + "\n") << label;
        }
    }
}

// The files a model names are opened the same way: a glTF buffer that is a FIFO fails the
// import with the reason; an OBJ material library or a texture that is one is left out,
// as a missing one is, and the model loads.
TEST_F(HostilePaths, FilesAModelNamesAreNotWaitedFor) {
    fifo("buffer.bin");
    fifo("paint.mtl");
    fifo("skin.png");
    const std::string gltf = (dir / "box.gltf").string();
    std::ofstream(gltf) << R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
                           R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
                           R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}],)"
                           R"("bufferViews":[{"buffer":0,"byteLength":36}],"buffers":[{"byteLength":36,"uri":"buffer.bin"}]})";
    {
        platform::ScopedDebugCapture log;
        SUModelRef model = SU_INVALID;
        EXPECT_EQ(guarded("glTF", [&] { return SUModelCreateFromFile(&model, gltf.c_str()); }), SU_ERROR_MODEL_INVALID);
        ASSERT_EQ(log.texts().size(), 1u) << log.joined();
        EXPECT_NE(log.texts()[0].find((dir / "buffer.bin").string() + ": not a regular file"), std::string::npos) << log.joined();
    }

    const std::string obj = (dir / "tri.obj").string();
    std::ofstream(obj) << "mtllib paint.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    const std::string json = (dir / "skin.json").string();
    std::ofstream(json) << R"({"materials": [{"name": "M", "texture": {"file": "skin.png"}}],)"
                           R"( "entities": {"faces": [{"outer": [[0,0,0],[1,0,0],[1,1,0]], "material": "M"}]}})";
    for (const std::string& path : {obj, json}) {
        SUModelRef model = SU_INVALID;
        ASSERT_EQ(guarded(path, [&] { return SUModelCreateFromFile(&model, path.c_str()); }), SU_ERROR_NONE) << path;
        // The texture's pixels are drawn, not read from the FIFO.
        SUMaterialRef materials[4];
        size_t n = 0;
        SUModelGetMaterials(model, 4, materials, &n);
        for (size_t i = 0; i < n; ++i) {
            SUTextureRef t = SU_INVALID;
            if (SUMaterialGetTexture(materials[i], &t) != SU_ERROR_NONE) continue;
            const std::string out = (dir / "out.png").string();
            EXPECT_EQ(guarded("texture write", [&] { return SUTextureWriteToFile(t, out.c_str()); }), SU_ERROR_NONE);
            EXPECT_TRUE(fs::is_regular_file(out));
        }
        EXPECT_EQ(SUModelRelease(&model), SU_ERROR_NONE);
    }
}

// A texture file past the limit on every file the host reads for a model (sparse: it costs
// no disk) is not taken: the host's loader and the importer leave the material its colour
// with one log line, and a texture made to copy such a file refuses to write it.
TEST_F(HostilePaths, ATextureFilePastTheLimitLeavesTheMaterialItsColour) {
    const std::string huge = (dir / "huge.png").string();
    { std::ofstream(huge).put('x'); }
    fs::resize_file(huge, orvex_host::kMaxModelFileBytes + 1);
    const std::string refusal =
        "texture file " + huge + " is not read: larger than " + std::to_string(orvex_host::kMaxModelFileBytes) + " bytes";

    const std::string json = (dir / "huge.json").string();
    std::ofstream(json) << R"({"materials": [{"name": "M", "color": [10, 20, 30],)"
                           R"( "texture": {"file": "huge.png", "width": 4, "height": 4}}],)"
                           R"( "entities": {"faces": [{"outer": [[0,0,0],[1,0,0],[1,1,0]], "material": "M"}]}})";
    std::ofstream(dir / "paint.mtl") << "newmtl M\nKd 0.2 0.4 0.6\nmap_Kd huge.png\n";
    const std::string obj = (dir / "huge.obj").string();
    std::ofstream(obj) << "mtllib paint.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl M\nf 1 2 3\n";
    const std::pair<std::string, SUColor> models[] = {{json, {10, 20, 30, 255}}, {obj, {51, 102, 153, 255}}};
    for (const auto& [path, colour] : models) {
        SCOPED_TRACE(path);
        platform::ScopedDebugCapture log;
        SUModelRef model = SU_INVALID;
        ASSERT_EQ(guarded(path, [&] { return SUModelCreateFromFile(&model, path.c_str()); }), SU_ERROR_NONE);
        SUMaterialRef materials[2];
        size_t n = 0;
        SUModelGetMaterials(model, 2, materials, &n);
        ASSERT_EQ(n, 1u);
        SUTextureRef texture = SU_INVALID;
        EXPECT_NE(SUMaterialGetTexture(materials[0], &texture), SU_ERROR_NONE);
        SUMaterialType type = SUMaterialType_Textured;
        SUMaterialGetType(materials[0], &type);
        EXPECT_EQ(type, SUMaterialType_Colored);
        SUColor got{};
        SUMaterialGetColor(materials[0], &got);
        EXPECT_EQ(std::vector<int>({got.red, got.green, got.blue}), std::vector<int>({colour.red, colour.green, colour.blue}));
        ASSERT_EQ(log.texts().size(), 1u) << log.joined();
        EXPECT_NE(log.texts()[0].find(refusal + "; the material keeps its colour\n"), std::string::npos) << log.joined();
        EXPECT_EQ(SUModelRelease(&model), SU_ERROR_NONE);
    }

    orvex_host::Model model;
    orvex_host::MaterialSpec spec;
    spec.name = "edited";
    spec.type = orvex_host::MaterialType::Textured;
    spec.texture_file = "huge.png";
    spec.texture_source = huge;
    spec.texture_width = spec.texture_height = 4;
    const SUTextureRef texture{model.addMaterial(spec)->texture};
    const std::string out = (dir / "out.png").string();
    platform::ScopedDebugCapture log;
    EXPECT_EQ(guarded("texture write", [&] { return SUTextureWriteToFile(texture, out.c_str()); }), SU_ERROR_SERIALIZATION);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(log.joined(), "host: " + refusal + "\n");
}

}  // namespace
