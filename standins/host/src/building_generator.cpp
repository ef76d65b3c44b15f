// Furnished apartment buildings, written as a model file of the host's format and loaded
// through the same loader as any other file.
#include "orvex_host/building_generator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvex_host/testing.h"

namespace orvex_host {
namespace {

// Apartment size in inches: 30 ft along the corridor, 35 ft deep, 9 ft to the ceiling.
constexpr double kWidth = 360, kDepth = 420, kHeight = 108;
constexpr double kStorey = kHeight + 12;  // the slab between floors
// The corridor is centred on y = 0, so apartments start at y = 36 on one side and y = -36 on the
// other.
constexpr double kCorridor = 72;

// The name doubles as the definition name that apartments refer to; body and top must match a
// material name in kTextures or kColours.
struct Furniture {
    const char* name;
    int triangles;  // at detail 1
    double w, d, h;
    const char* body;
    const char* top;
};

// From 1 000 to 50 000 triangles, as furniture libraries ship them.
constexpr Furniture kFurniture[] = {
    {"Lamp", 1000, 16, 16, 60, "Steel", "Glass"},
    {"Plant", 1400, 20, 20, 40, "Leaf green", "Leaf green"},
    {"Chair", 2000, 18, 20, 34, "Walnut", "Fabric"},
    {"Side table", 2800, 20, 20, 22, "Walnut", "Walnut"},
    {"Stool", 4000, 14, 14, 26, "Steel", "Leather"},
    {"Desk", 5600, 54, 26, 30, "Walnut", "Walnut"},
    {"Armchair", 8000, 34, 34, 32, "Fabric", "Fabric"},
    {"Bookcase", 11000, 36, 14, 80, "Walnut", "Walnut"},
    {"Dining table", 16000, 72, 38, 30, "Walnut", "Walnut"},
    {"Wardrobe", 23000, 48, 24, 84, "Plaster", "Walnut"},
    {"Sofa", 33000, 84, 36, 32, "Leather", "Fabric"},
    {"Bed", 50000, 64, 84, 24, "Walnut", "Fabric"},
};
constexpr int kFurnitureKinds = int(sizeof kFurniture / sizeof kFurniture[0]);

// Which furniture an apartment holds, by piece: mostly small pieces, a few large ones, as
// rooms are furnished (about 190 000 triangles for 26 pieces at detail 1).
constexpr int kPattern[] = {0, 1, 2, 3, 0, 1, 4, 5, 0, 2, 6, 1, 3, 7, 0, 8, 2, 4, 1, 9, 3, 0, 10, 5, 2, 11};
constexpr int kPatternSize = int(sizeof kPattern / sizeof kPattern[0]);

struct TextureFile {
    const char* material;
    const char* file;
    double repeat;
    uint8_t a[3], b[3];
};

constexpr TextureFile kTextures[] = {
    {"Oak floor", "oak.png", 48, {176, 132, 84}, {150, 108, 66}},
    {"Tile", "tile.png", 12, {225, 225, 220}, {120, 130, 140}},
    {"Fabric", "fabric.png", 8, {70, 90, 140}, {90, 110, 160}},
    {"Walnut", "walnut.png", 24, {100, 66, 40}, {80, 50, 30}},
};

struct Colour {
    const char* material;
    int r, g, b;
    double opacity;
};

constexpr Colour kColours[] = {
    {"Plaster", 236, 232, 224, 1},  {"Ceiling", 250, 250, 250, 1}, {"Concrete", 150, 150, 150, 1},
    {"Leather", 120, 70, 40, 1},    {"Steel", 160, 165, 170, 1},   {"Leaf green", 60, 130, 60, 1},
    {"Glass", 180, 210, 230, 0.35},
};

// The model file's text, built by hand: nlohmann would hold the whole document as a tree.
class Text {
public:
    std::string s;

    Text& operator<<(const char* raw) {
        s += raw;
        return *this;
    }
    Text& operator<<(const std::string& raw) {
        s += raw;
        return *this;
    }
    // Numbers on a 1/64 inch grid print short and exactly.
    Text& num(double v) {
        // Opacity goes through here too: 0.35 times 64 is 22.4, which rounds to 22, so Glass is
        // written as 0.34375.
        v = std::round(v * 64) / 64;
        if (v == 0) v = 0;  // no "-0"
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        s.append(buf, r.ptr);
        return *this;
    }
    Text& integer(long long v) {
        s += std::to_string(v);
        return *this;
    }
    Text& point(double x, double y, double z) {
        s += '[';
        num(x);
        s += ',';
        num(y);
        s += ',';
        num(z);
        s += ']';
        return *this;
    }
    Text& quote(const std::string& v) {
        // Every name here is our own: no character needs escaping.
        s += '"';
        s += v;
        s += '"';
        return *this;
    }
};

struct Pt {
    double x, y, z;
};

// Appends one face object. The caller keeps `first` per JSON array and must start it at true,
// because it decides whether a comma goes in front. Loops are written without repeating their
// first point, and empty holes or a null layer leave out their key.
void face(Text& t, bool& first, const std::vector<Pt>& outer, const std::vector<std::vector<Pt>>& holes, const char* material,
          const char* layer) {
    t << (first ? "\n{\"outer\":[" : ",\n{\"outer\":[");
    first = false;
    for (size_t i = 0; i < outer.size(); ++i) {
        if (i) t << ",";
        t.point(outer[i].x, outer[i].y, outer[i].z);
    }
    t << "]";
    if (!holes.empty()) {
        t << ",\"holes\":[";
        for (size_t h = 0; h < holes.size(); ++h) {
            t << (h ? ",[" : "[");
            for (size_t i = 0; i < holes[h].size(); ++i) {
                if (i) t << ",";
                t.point(holes[h][i].x, holes[h][i].y, holes[h][i].z);
            }
            t << "]";
        }
        t << "]";
    }
    t << ",\"front\":";
    t.quote(material);
    if (layer) {
        t << ",\"layer\":";
        t.quote(layer);
    }
    t << "}";
}

// The floor of 12 is the smallest shape FurnitureDefinition can write: five body quads make 10
// triangles and one terrace makes 2. Lamp at detail 0.01 would be 10 and becomes 12.
int FurnitureTriangles(const Furniture& f, double detail) {
    return std::max(12, int(std::lround(f.triangles * detail)));
}

// A piece of furniture: a box body (bottom and four sides) under a top of n x m flat
// terraces, each at its own height, so that every face is planar and the count is exact.
void FurnitureDefinition(Text& t, const Furniture& f, double detail) {
    const int target = FurnitureTriangles(f, detail);
    // n x m terraces of two triangles each, just enough to reach the target.
    const int quads = std::max(1, (target - 10 + 1) / 2);
    // Lamp at detail 1: 1000 - 10 leaves 990 triangles, hence 495 quads, n = 22 and m = 23. That
    // makes 506 terraces, so the piece ends a little above its target, by fewer than n terraces.
    const int n = std::max(1, int(std::sqrt(double(quads))));
    const int m = (quads + n - 1) / n;
    t << "{\"name\":";
    t.quote(f.name);
    t << ",\"entities\":{\"faces\":[";
    bool first = true;
    const double w = f.w, d = f.d, h = f.h;
    face(t, first, {{0, 0, 0}, {0, d, 0}, {w, d, 0}, {w, 0, 0}}, {}, f.body, nullptr);
    face(t, first, {{0, 0, 0}, {w, 0, 0}, {w, 0, h}, {0, 0, h}}, {}, f.body, nullptr);
    face(t, first, {{w, 0, 0}, {w, d, 0}, {w, d, h}, {w, 0, h}}, {}, f.body, nullptr);
    face(t, first, {{w, d, 0}, {0, d, 0}, {0, d, h}, {w, d, h}}, {}, f.body, nullptr);
    face(t, first, {{0, d, 0}, {0, 0, 0}, {0, 0, h}, {0, d, h}}, {}, f.body, nullptr);
    const double cw = w / n, cd = d / m;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) {
            // Steps of 7 and 13 modulo 17 are never zero, so terraces that share an edge differ in
            // height. One level is h / 1024, more than 1/64 inch for every h in the table, so the
            // rounding in num keeps the levels apart. For Lamp, i = j = 1 gives level 3 and z =
            // 60.17578, written as 60.171875.
            const double z = h + ((i * 7 + j * 13) % 17) * (h / 1024);
            const double x0 = i * cw, y0 = j * cd;
            face(t, first, {{x0, y0, z}, {x0 + cw, y0, z}, {x0 + cw, y0 + cd, z}, {x0, y0 + cd, z}}, {}, f.top, nullptr);
        }
    t << "]}}";
}

// An upright rectangle in a plane of constant y. The corridor and outside walls and their holes
// come from here with the same y, which keeps each hole in its wall's plane.
std::vector<Pt> Rect(double x0, double x1, double z0, double z1, double y) {
    return {{x0, y, z0}, {x1, y, z0}, {x1, y, z1}, {x0, y, z1}};
}

// An apartment's content: floor, ceiling, walls with window and door holes, furniture.
// `variant` picks the floor, the windows and the furniture's arrangement.
void ApartmentEntities(Text& t, int variant, int pieces) {
    t << "{\"faces\":[";
    bool first = true;
    const double W = kWidth, D = kDepth, H = kHeight;
    face(t, first, {{0, 0, 0}, {W, 0, 0}, {W, D, 0}, {0, D, 0}}, {}, variant % 2 ? "Tile" : "Oak floor", "Walls");
    face(t, first, {{0, 0, H}, {0, D, H}, {W, D, H}, {W, 0, H}}, {}, "Ceiling", "Walls");
    // The outside wall, with two to four windows.
    const int windows = 2 + variant % 3;
    std::vector<std::vector<Pt>> holes;
    for (int k = 0; k < windows; ++k) {
        // Each window takes the middle 60 percent of its span, so windows never touch each other
        // or the corners. Variant 0 has two spans of 180, giving holes from 36 to 144 and from 216
        // to 324.
        const double span = W / windows, x0 = k * span + span * 0.2, x1 = (k + 1) * span - span * 0.2;
        holes.push_back(Rect(x0, x1, 30, 90, D));
    }
    face(t, first, Rect(0, W, 0, H, D), holes, "Plaster", "Walls");
    // The corridor wall with the front door (its hole stops short of the floor).
    face(t, first, Rect(0, W, 0, H, 0), {Rect(40 + variant % 4 * 20, 76 + variant % 4 * 20, 2, 84, 0)}, "Plaster", "Walls");
    face(t, first, {{0, 0, 0}, {0, D, 0}, {0, D, H}, {0, 0, H}}, {}, "Plaster", "Walls");
    face(t, first, {{W, 0, 0}, {W, 0, H}, {W, D, H}, {W, D, 0}}, {}, "Plaster", "Walls");
    // A partition between living room and bedroom, with a door.
    const double px = W * (0.45 + 0.05 * (variant % 3));
    face(t, first, {{px, D * 0.4, 0}, {px, D, 0}, {px, D, H}, {px, D * 0.4, H}},
         {{{px, D * 0.5, 2}, {px, D * 0.5, 84}, {px, D * 0.5 + 34, 84}, {px, D * 0.5 + 34, 2}}}, "Plaster", "Walls");
    t << "],\"instances\":[";
    const int cols = 5, rows = (pieces + cols - 1) / cols;
    for (int k = 0; k < pieces; ++k) {
        // The variant shifts every pick round the table, so piece 22, a Sofa in variant 0, becomes
        // a Bed in variant 1. Past 26 pieces the pattern starts over.
        const Furniture& f = kFurniture[(kPattern[k % kPatternSize] + variant) % kFurnitureKinds];
        const double x = 20 + (k % cols) * (W - 40) / cols, y = 30 + (k / cols) * (D - 60) / std::max(rows, 1);
        t << (k ? ",\n{\"definition\":" : "\n{\"definition\":");
        t.quote(f.name);
        t << ",\"layer\":\"Furniture\",\"transform\":{";
        if (k % 9 == 4) t << "\"scale\":[1.25,1,1],";
        t << "\"rotate_z\":";
        t.num(((k + variant) % 4) * 90 + (k % 11 == 7 ? 30 : 0));
        t << ",\"translate\":";
        t.point(x + f.w / 2, y + f.d / 2, 0);
        t << "}}";
    }
    t << "]}";
}

// Both the layout definitions and the instances that refer to them take the name from here, so the
// two cannot drift apart.
std::string LayoutName(int layout) { return "Apartment layout " + std::to_string(layout + 1); }

void WriteTexture(const TextureFile& tex, const std::filesystem::path& dir) {
    const int n = 64;
    std::vector<uint8_t> rgba(size_t(n) * n * 4);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // Checks are 8 pixels wide and 8 to a side; that number is even, so the pattern
            // carries on unbroken where the texture repeats.
            const uint8_t* c = ((x / 8 + y / 8) % 2) ? tex.a : tex.b;
            uint8_t* p = &rgba[(size_t(y) * n + x) * 4];
            p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
        }
    if (!WritePng((dir / tex.file).string(), n, n, rgba)) throw std::runtime_error("cannot write " + (dir / tex.file).string());
}

}  // namespace

// Counts one path per floor, one per apartment and one per piece in it, whether the apartment is
// an instance or its own group. With 2 floors of 3 apartments and 26 pieces that is 2 + 6 * 27 =
// 164. Widening before multiplying avoids int overflow.
size_t BuildingInstancePaths(const BuildingSpec& spec) {
    const size_t apartments = size_t(spec.floors) * size_t(spec.apartments_per_floor);
    return size_t(spec.floors) + apartments * (1 + size_t(spec.furniture_per_apartment));
}

// Of its six apartments only g = 3 is written out as its own group, and the tiny detail brings
// Lamp down to the 12-triangle minimum.
BuildingSpec SmallBuilding() {
    BuildingSpec s;
    s.floors = 2;
    s.apartments_per_floor = 3;
    s.layouts = 2;
    s.unique_every = 4;
    s.detail = 0.01;
    return s;
}

BuildingSpec MediumBuilding() { return BuildingSpec{}; }

BuildingSpec LargeBuilding() {
    BuildingSpec s;
    s.floors = 40;
    s.apartments_per_floor = 26;
    s.layouts = 4;
    s.unique_every = 9;
    s.detail = 0.75;
    return s;
}

// Builds the whole document in one Text, in the order materials, furniture, layouts, floors, and
// opens the model file only once the text is complete. Furniture and layouts are stored once as
// definitions and referred to by name, while a unique apartment carries its walls in full. Returns
// the path of the written file.
std::string WriteBuildingModel(const BuildingSpec& spec, const std::string& dir) {
    // Checked before anything touches the disk. At least one layout is needed because the
    // apartment loop takes a remainder by that count, unique_every = 0 means no unique apartments,
    // and the negated comparison also rejects a NaN detail.
    if (spec.floors < 0 || spec.apartments_per_floor < 0 || spec.layouts < 1 || spec.unique_every < 0 ||
        spec.furniture_per_apartment < 0 || !(spec.detail > 0))
        throw std::runtime_error("building: spec out of range");
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    // Textures go beside building.json because the model names them by bare file name.
    for (const TextureFile& tex : kTextures) WriteTexture(tex, dir);

    Text t;
    t << "{\"format\":\"orvex-host-model\",\"version\":1,\n\"layers\":[{\"name\":\"Walls\"},{\"name\":\"Furniture\"}],\n\"materials\":[";
    bool first = true;
    for (const TextureFile& tex : kTextures) {
        t << (first ? "\n{\"name\":" : ",\n{\"name\":");
        first = false;
        t.quote(tex.material);
        t << ",\"type\":\"textured\",\"texture\":{\"file\":";
        t.quote(tex.file);
        t << ",\"repeat\":[";
        t.num(tex.repeat) << ",";
        t.num(tex.repeat) << "]}}";
    }
    for (const Colour& c : kColours) {
        t << ",\n{\"name\":";
        t.quote(c.material);
        t << ",\"color\":[";
        t.integer(c.r) << ",";
        t.integer(c.g) << ",";
        t.integer(c.b) << "]";
        if (c.opacity < 1) {
            t << ",\"opacity\":";
            t.num(c.opacity);
        }
        t << "}";
    }
    t << "],\n\"definitions\":[";
    for (int k = 0; k < kFurnitureKinds; ++k) {
        t << (k ? ",\n" : "\n");
        FurnitureDefinition(t, kFurniture[k], spec.detail);
    }
    for (int l = 0; l < spec.layouts; ++l) {
        t << ",\n{\"name\":";
        t.quote(LayoutName(l));
        t << ",\"entities\":";
        ApartmentEntities(t, l, spec.furniture_per_apartment);
        t << "}";
    }
    t << "],\n\"entities\":{\"faces\":[";
    // Two apartments face each other across the corridor in one slot, so 3 apartments need 2 slots
    // and a length of 720.
    const int slots = (spec.apartments_per_floor + 1) / 2;
    const double length = std::max(slots, 1) * kWidth;
    first = true;
    face(t, first, {{-240, -kDepth - 240, 0}, {length + 240, -kDepth - 240, 0}, {length + 240, kDepth + 240, 0}, {-240, kDepth + 240, 0}},
         {}, "Concrete", nullptr);
    t << "],\"groups\":[";
    for (int f = 0; f < spec.floors; ++f) {
        t << (f ? ",\n{\"name\":" : "\n{\"name\":");
        t.quote("Floor " + std::to_string(f + 1));
        t << ",\"transform\":{\"translate\":";
        // The 1 inch lift keeps the lowest corridor and apartment floors out of the ground face's
        // plane at z = 0; floor index 2 sits at 241.
        t.point(0, 0, 1 + f * kStorey);
        t << "},\"entities\":{\"faces\":[";
        bool firstFace = true;
        face(t, firstFace, {{0, -kCorridor / 2, 0}, {length, -kCorridor / 2, 0}, {length, kCorridor / 2, 0}, {0, kCorridor / 2, 0}}, {},
             "Concrete", "Walls");
        // Apartments on both sides of the corridor, their doors facing it.
        std::string instances, groups;
        for (int a = 0; a < spec.apartments_per_floor; ++a) {
            const long long g = (long long)f * spec.apartments_per_floor + a;
            const int slot = a / 2;
            const bool north = a % 2 == 0;
            Text place;
            place << "\"transform\":{\"rotate_z\":";
            place.num(north ? 0 : 180);
            place << ",\"translate\":";
            // A half turn swings the apartment to negative x and y, so the south side shifts by
            // one extra width: slot 1 spans x 360 to 720 on both sides.
            if (north)
                place.point(slot * kWidth, kCorridor / 2, 0);
            else
                place.point(slot * kWidth + kWidth, -kCorridor / 2, 0);
            place << "}";
            // With unique_every = 4 this picks g = 3, 7, 11; testing for zero first keeps the
            // remainder from dividing by zero.
            if (spec.unique_every > 0 && g % spec.unique_every == spec.unique_every - 1) {
                Text group;
                group << (groups.empty() ? "\n{\"name\":" : ",\n{\"name\":");
                group.quote("Apartment " + std::to_string(g + 1));
                group << "," << place.s << ",\"entities\":";
                // Variants continue after the shared layouts: with 2 layouts and every fourth
                // apartment unique, g = 3 gets variant 2 and g = 7 variant 3. Every use of the
                // variant ends in a remainder by 2, 3, 4 or 12, so content repeats after 12
                // variants.
                ApartmentEntities(group, spec.layouts + int(g / spec.unique_every), spec.furniture_per_apartment);
                group << "}";
                groups += group.s;
            } else {
                Text inst;
                inst << (instances.empty() ? "\n{\"definition\":" : ",\n{\"definition\":");
                inst.quote(LayoutName(int(g % spec.layouts)));
                inst << ",\"name\":";
                inst.quote("Apartment " + std::to_string(g + 1));
                inst << "," << place.s << "}";
                instances += inst.s;
            }
        }
        t << "],\"instances\":[" << instances << "],\"groups\":[" << groups << "]}}";
    }
    t << "]},\n\"camera\":{\"eye\":";
    const double top = spec.floors * kStorey;
    t.point(-length * 0.6 - 600, -length * 0.9 - 1200, top + 600);
    t << ",\"target\":";
    t.point(length / 2, 0, top / 2);
    t << ",\"up\":[0,0,1],\"projection\":\"perspective\",\"fov\":35}}\n";

    const fs::path file = fs::path(dir) / "building.json";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(t.s.data(), std::streamsize(t.s.size()));
    // Closing flushes, so the check after it catches a failed open, write or final flush alike.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file.string();
}

// Leaves the model file and textures in dir. Failures in writing or loading come out as
// exceptions, the latter with the loader's message.
std::unique_ptr<Model> MakeBuilding(const BuildingSpec& spec, const std::string& dir) {
    const std::string path = WriteBuildingModel(spec, dir);
    std::string error;
    auto model = LoadModelFile(path, &error);
    if (!model) throw std::runtime_error("cannot load " + path + ": " + error);
    return model;
}

}  // namespace orvex_host
