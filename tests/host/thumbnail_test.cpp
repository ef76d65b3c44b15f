// The host's thumbnail: decoded with the system's PNG decoder and checked against pixel
// positions worked out here from the camera.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <set>

#include "orvex_host/testing.h"
#include "tests/host/image_decode.h"

namespace {

using namespace orvex_host;
namespace fs = std::filesystem;

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    std::array<uint8_t, 3> at(int x, int y) const {
        const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
        return {p[0], p[1], p[2]};
    }
};

// Decodes a PNG file; fails the test when it is not one.
Picture Decode(const fs::path& path) {
    const auto image = hosttest::DecodeImage(path.string());
    if (!image || image->format != "png") {
        ADD_FAILURE() << "not a PNG: " << path;
        return {};
    }
    return {image->width, image->height, image->rgba};
}

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("orvex_thumbnail_test_" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

bool Reddish(std::array<uint8_t, 3> c) { return c[0] > 2 * c[1] && c[0] > 2 * c[2]; }
bool Bluish(std::array<uint8_t, 3> c) { return c[2] > 2 * c[0] && c[2] > 2 * c[1]; }
bool Greyish(std::array<uint8_t, 3> c) { return c[0] == c[1] && c[1] == c[2] && c[0] < 200; }

TEST(Thumbnail, SampleHouseDecodesAndShowsTheModel) {
    auto model = LoadModelFile(ORVEX_SAMPLE_MODELS "/house.json");
    ASSERT_TRUE(model);
    TempDir dir;
    const fs::path file = dir.path / "icon.png";
    ASSERT_TRUE(SaveModelThumbnail(*model, file.string()));
    const Picture p = Decode(file);
    // 256 wide, the height from the camera's 16:9.
    EXPECT_EQ(p.width, 256);
    EXPECT_EQ(p.height, 144);
    std::set<std::array<uint8_t, 3>> colors;
    size_t brick = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            colors.insert(p.at(x, y));
            // Brick (170, 70, 50) under any shade keeps its proportions.
            const auto c = p.at(x, y);
            if (c[0] > 2 * c[1] && c[1] > c[2] && c[2] > 0) ++brick;
        }
    EXPECT_GE(colors.size(), 4u) << "not one flat colour";
    EXPECT_GT(brick, size_t(p.width * p.height / 50)) << "the brick walls are seen";
}

// A red square of 20 inches standing 100 inches in front of the eye, a large blue wall
// behind it, both facing the camera; the picture is 256 x 192.
struct Scene {
    std::unique_ptr<Model> model = std::make_unique<Model>();
    Material* red = model->addMaterial(Colour("Red", {220, 20, 20, 255}));
    Material* blue = model->addMaterial(Colour("Blue", {20, 20, 220, 255}));
    Layer* hiddenLayer = model->addLayer("Off", false);

    Scene() {
        Camera& cam = *model->camera;
        cam.eye = {0, -100, 0};
        cam.target = {0, 0, 0};
        cam.up = {0, 0, 1};
        cam.aspect_ratio = 0;
    }
    static MaterialSpec Colour(const std::string& name, std::array<uint8_t, 4> rgba) {
        MaterialSpec m;
        m.name = name;
        m.color = rgba;
        return m;
    }
    // A square face across the view, `half` inches from its centre to each side.
    static FaceSpec Square(double cx, double y, double half, Material* front = nullptr) {
        FaceSpec f;
        f.outer = {{cx - half, y, -half}, {cx + half, y, -half}, {cx + half, y, half}, {cx - half, y, half}};
        f.front = front;
        return f;
    }
    void wall() { model->addFace(model->root, Square(0, 50, 500, blue)); }
    FaceSpec front() const { return Square(0, 0, 10, red); }
    Picture render() const {
        int w = 0, h = 0;
        ThumbnailSize(*model, w, h);
        return {w, h, RenderModelPicture(*model, w, h)};
    }
};

TEST(Thumbnail, NearestVisibleFaceWinsInItsMaterialColour) {
    struct Case {
        const char* name;
        std::function<void(Scene&)> build;
        std::function<bool(std::array<uint8_t, 3>)> centre;
    };
    const std::vector<Case> cases{
        {"front face drawn after the wall", [](Scene& s) { s.wall(); s.model->addFace(s.model->root, s.front()); }, Reddish},
        {"front face drawn before the wall", [](Scene& s) { s.model->addFace(s.model->root, s.front()); s.wall(); }, Reddish},
        {"front face on a hidden layer",
         [](Scene& s) {
             FaceSpec f = s.front();
             f.layer = s.hiddenLayer;
             s.model->addFace(s.model->root, f);
             s.wall();
         },
         Bluish},
        {"front face hidden",
         [](Scene& s) {
             FaceSpec f = s.front();
             f.hidden = true;
             s.model->addFace(s.model->root, f);
             s.wall();
         },
         Bluish},
        {"face without material takes the nested groups' material and transforms",
         [](Scene& s) {
             Instance* outer = s.model->addGroup(s.model->root, Transform::Translation(20, 0, 0));
             Instance* inner = s.model->addGroup(outer->definition->entities, Transform::Translation(10, 0, 0));
             s.model->setMaterial(outer, s.red);
             s.model->addFace(inner->definition->entities, Scene::Square(-30, 0, 10));
             s.wall();
         },
         Reddish},
        {"group on a hidden layer",
         [](Scene& s) {
             Instance* g = s.model->addGroup(s.model->root, Transform{});
             g->layer = s.hiddenLayer;
             s.model->addFace(g->definition->entities, s.front());
             s.wall();
         },
         Bluish},
        {"no material anywhere", [](Scene& s) { s.model->addFace(s.model->root, Scene::Square(0, 0, 10)); }, Greyish},
        {"instance behind the wall, placed after it",
         [](Scene& s) {
             s.wall();
             Definition* d = s.model->addDefinition("Square");
             s.model->addFace(d->entities, Scene::Square(0, 0, 10, s.red));
             s.model->addInstance(s.model->root, d, Transform::Translation(0, 80, 0));
         },
         Bluish},
        {"instance in front of the wall, placed after it",
         [](Scene& s) {
             s.wall();
             Definition* d = s.model->addDefinition("Square");
             s.model->addFace(d->entities, Scene::Square(0, 0, 10, s.red));
             s.model->addInstance(s.model->root, d, Transform::Translation(0, 20, 0));
         },
         Reddish},
        {"face behind the eye is not drawn",
         [](Scene& s) {
             s.model->addFace(s.model->root, Scene::Square(0, -150, 400, s.red));
             s.wall();
         },
         Bluish},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        c.build(s);
        const Picture p = s.render();
        ASSERT_EQ(p.width, 256);
        ASSERT_EQ(p.height, 192);
        const auto centre = p.at(128, 96);
        EXPECT_TRUE(c.centre(centre)) << int(centre[0]) << "," << int(centre[1]) << "," << int(centre[2]);
    }
}

// What one picture read of the faces is kept for the next, but an edit in between shows.
TEST(Thumbnail, AnEditBetweenTwoPicturesShowsInTheSecond) {
    struct Case {
        const char* name;
        std::function<void(Model&, Face*, Layer*)> edit;
    };
    const std::vector<Case> cases{
        {"the face hidden", [](Model& m, Face* f, Layer*) { m.setHidden(f, true); }},
        {"its layer turned off", [](Model& m, Face*, Layer* l) { m.setLayerVisible(l, false); }},
        {"the face deleted", [](Model& m, Face* f, Layer*) { m.deleteEntity(f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.wall();
        Layer* layer = s.model->addLayer("Front");
        FaceSpec f = s.front();
        f.layer = layer;
        Face* face = s.model->addFace(s.model->root, f);
        EXPECT_TRUE(Reddish(s.render().at(128, 96)));
        c.edit(*s.model, face, layer);
        EXPECT_TRUE(Bluish(s.render().at(128, 96)));
    }
}

// The red square's height in pixels, under each projection, against the camera's numbers.
TEST(Thumbnail, PerspectiveAndParallelProjectionScaleAsTheCameraSays) {
    for (bool perspective : {true, false}) {
        SCOPED_TRACE(perspective ? "perspective" : "parallel");
        Scene s;
        s.model->camera->perspective = perspective;
        s.model->camera->fov = 35;
        s.model->camera->ortho_height = 80;
        s.model->addFace(s.model->root, s.front());
        const Picture p = s.render();
        int rows = 0;
        for (int y = 0; y < p.height; ++y) rows += Reddish(p.at(128, y));
        const double viewHeight = perspective ? 2 * 100 * std::tan(35.0 / 2 * M_PI / 180) : 80;
        EXPECT_NEAR(rows, 20 / viewHeight * p.height, 1.5);
    }
}

// A floor reaching from behind the eye to far in front of it: the part in front is drawn
// below the horizon, although its bounds span the eye.
TEST(Thumbnail, InstanceReachingBehindTheEyeIsCutNotDropped) {
    Scene s;
    Definition* d = s.model->addDefinition("Floor");
    FaceSpec floor;
    floor.outer = {{-300, -300, 0}, {300, -300, 0}, {300, 300, 0}, {-300, 300, 0}};
    floor.front = s.red;
    s.model->addFace(d->entities, floor);
    s.model->addInstance(s.model->root, d, Transform::Translation(0, 0, -20));
    const Picture p = s.render();
    EXPECT_TRUE(Reddish(p.at(128, 180)));
    EXPECT_FALSE(Reddish(p.at(128, 20)));
}

// 900 placements of one small square seen from straight above, checkered by the
// instances' own materials: every one shows at its place in its colour, however the
// drawing is shared out.
TEST(Thumbnail, EveryPlacementOfAGridShowsInItsInheritedColour) {
    Scene s;
    Camera& cam = *s.model->camera;
    cam.eye = {30, 30, 100};
    cam.target = {30, 30, 0};
    cam.up = {0, 1, 0};
    cam.perspective = false;
    cam.ortho_height = 64;
    cam.aspect_ratio = 1;
    Definition* d = s.model->addDefinition("Tile");
    FaceSpec tile;
    tile.outer = {{0, 0, 0}, {1.5, 0, 0}, {1.5, 1.5, 0}, {0, 1.5, 0}};
    s.model->addFace(d->entities, tile);
    constexpr int kSide = 30;
    for (int i = 0; i < kSide; ++i)
        for (int j = 0; j < kSide; ++j) {
            Instance* inst = s.model->addInstance(s.model->root, d, Transform::Translation(2 * i, 2 * j, 0));
            s.model->setMaterial(inst, (i + j) % 2 ? s.red : s.blue);
        }
    const Picture p = s.render();
    ASSERT_EQ(p.width, 256);
    ASSERT_EQ(p.height, 256);
    // The view spans 64 inches over 256 pixels, centred on (30, 30).
    int wrong = 0;
    for (int i = 0; i < kSide; ++i)
        for (int j = 0; j < kSide; ++j) {
            const auto c = p.at(int((2 * i + 0.75 - 30 + 32) * 4), int((32 - (2 * j + 0.75 - 30)) * 4));
            wrong += (i + j) % 2 ? !Reddish(c) : !Bluish(c);
        }
    EXPECT_EQ(wrong, 0);
    // Between the tiles, the background.
    const auto gap = p.at(int((1.75 - 30 + 32) * 4), int((32 - (0.75 - 30)) * 4));
    EXPECT_FALSE(Reddish(gap) || Bluish(gap));
}

// A plate of 20 000 triangles, red left of its centre and blue right of it, placed far
// enough to cover only some 15 x 15 pixels: the picture of a small placement of many
// triangles, under placements that move, turn, mirror and squeeze it.
TEST(Thumbnail, SmallPlacementOfManyTrianglesShowsWhereItsFacesAre) {
    struct Case {
        const char* name;
        Transform placed;
        // What the pixels 2 left of the centre and 2 and 6 right of it show.
        std::function<bool(std::array<uint8_t, 3>)> left, right, farRight;
    };
    auto background = [](std::array<uint8_t, 3> c) { return c == std::array<uint8_t, 3>{236, 240, 245}; };
    const Transform far = Transform::Translation(0, 100, 0);
    const std::vector<Case> cases{
        {"moved", far, Reddish, Bluish, Bluish},
        {"turned half round", Transform::Then(Transform::RotationZ(180), far), Bluish, Reddish, Reddish},
        {"mirrored", Transform::Then(Transform::Scaling(-1, 1, 1), far), Bluish, Reddish, Reddish},
        {"squeezed to half its width", Transform::Then(Transform::Scaling(0.5, 1, 1), far), Reddish, Bluish, background},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        Definition* plate = s.model->addDefinition("Plate");
        for (int i = 0; i < 100; ++i)
            for (int j = 0; j < 100; ++j) {
                const double x = -5 + 0.1 * i, z = -5 + 0.1 * j;
                FaceSpec f;
                f.outer = {{x, 0, z}, {x + 0.1, 0, z}, {x + 0.1, 0, z + 0.1}, {x, 0, z + 0.1}};
                f.front = i < 50 ? s.red : s.blue;
                s.model->addFace(plate->entities, f);
            }
        s.model->addInstance(s.model->root, plate, c.placed);
        const Picture p = s.render();
        // 200 inches away, a 35 degree view 192 pixels high shows 1.5 pixels an inch.
        EXPECT_TRUE(background(p.at(128, 96 - 12)));
        for (auto [x, check] : {std::pair{126, c.left}, {130, c.right}, {134, c.farRight}}) {
            const auto colour = p.at(x, 97);
            EXPECT_TRUE(check(colour)) << "x " << x << ": " << int(colour[0]) << "," << int(colour[1]) << "," << int(colour[2]);
        }
    }
}

// A model large enough for its drawing to be shared among threads: a plate of 80 x 80
// faces (more than one run of the faces' reading), red on its left half and blue on its
// right, some faces of its first rows hidden and green; placed close enough to be drawn
// triangle by triangle, and along a far row where each covers a few pixels and is cast
// rays at. The picture is the same on all processors as on one (drawn after a writer's
// turn, so that the faces are read anew there too), the far plates show, and no hidden
// face does while the plate's last faces do.
TEST(Thumbnail, OneProcessorOrAllGiveTheSamePicture) {
    Scene s;
    Material* green = s.model->addMaterial(Scene::Colour("Green", {20, 200, 20, 255}));
    Definition* plate = s.model->addDefinition("Plate");
    constexpr int kSide = 80;
    for (int i = 0; i < kSide; ++i)
        for (int j = 0; j < kSide; ++j) {
            const double x = -8 + 0.2 * i, z = -8 + 0.2 * j;
            FaceSpec f;
            f.outer = {{x, 0, z}, {x + 0.2, 0, z}, {x + 0.2, 0, z + 0.2}, {x, 0, z + 0.2}};
            f.hidden = i * kSide + j < 1000 && j % 5 == 0;
            f.front = f.hidden ? green : i < kSide / 2 ? s.red : s.blue;
            s.model->addFace(plate->entities, f);
        }
    s.model->addInstance(s.model->root, plate, Transform{});
    for (int k = -8; k <= 8; ++k) s.model->addInstance(s.model->root, plate, Transform::Translation(100 * k, 2000, 600));

    struct Affinity {
        cpu_set_t all;
        Affinity() { sched_getaffinity(0, sizeof all, &all); }
        ~Affinity() { sched_setaffinity(0, sizeof all, &all); }
    } affinity;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &affinity.all)) {
            CPU_SET(cpu, &one);
            break;
        }
    const Picture shared = s.render();
    // A writer's turn that changes nothing: the second picture reads the faces anew, on one
    // processor.
    s.model->touchDefinition(plate);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const Picture alone = s.render();
    ASSERT_EQ(sched_setaffinity(0, sizeof affinity.all, &affinity.all), 0);
    EXPECT_TRUE(alone.rgba == shared.rgba) << "the picture depends on the number of threads";

    auto green_ish = [](std::array<uint8_t, 3> c) { return c[1] > 2 * c[0] && c[1] > 2 * c[2]; };
    int hidden_shown = 0, far = 0;
    for (int y = 0; y < shared.height; ++y)
        for (int x = 0; x < shared.width; ++x) {
            hidden_shown += green_ish(shared.at(x, y));
            far += y < 30 && (Reddish(shared.at(x, y)) || Bluish(shared.at(x, y)));
        }
    EXPECT_EQ(hidden_shown, 0);
    EXPECT_GE(far, 17) << "each far plate shows";
    // 100 inches away, 192 pixels span 63 inches: x = -5 and x = 5 on the horizon.
    EXPECT_TRUE(Reddish(shared.at(113, 96)));
    EXPECT_TRUE(Bluish(shared.at(143, 96)));
}

TEST(Thumbnail, UnwritablePathGivesFalseAndNoFile) {
    Scene s;
    s.wall();
    TempDir dir;
    EXPECT_FALSE(SaveModelThumbnail(*s.model, (dir.path / "missing" / "icon.png").string()));
    EXPECT_FALSE(fs::exists(dir.path / "missing"));
    fs::create_directory(dir.path / "icon.png");
    EXPECT_FALSE(SaveModelThumbnail(*s.model, (dir.path / "icon.png").string()));
    EXPECT_TRUE(fs::is_directory(dir.path / "icon.png"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

}  // namespace
