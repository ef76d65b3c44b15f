// Models written by other tools, read through libassimp. The importer's scene is a tree of
// nodes, each with a transform and a list of meshes; meshes may be listed by several nodes.
// Here each node becomes a group, a mesh that only one node lists becomes faces in that
// node's group, and a mesh that several nodes list becomes one component definition placed
// once per listing, so the host keeps the file's instancing.
//
// Units and axes: the importer gives its scene in metres with Y up (readers of files that
// state a unit or an up axis fold them into the root node; files without a unit are taken
// in metres). The host works in inches with Z up. Geometry is stored in inches: the uniform
// scale from the file's units to inches goes into the vertices and the translations, and
// only what is left of the root's transform (its rotation) stays in the placements.
#include "import_assimp.h"

#include <assimp/DefaultIOSystem.h>
#include <assimp/IOStream.hpp>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "input_file.h"
#include "load_limits.h"
#include "orvex_host/testing.h"
#include "platform/atomic_file.h"
#include "platform/debug_output.h"

namespace orvex_host {
namespace fs = std::filesystem;

namespace {

constexpr double kInchesPerMetre = 1.0 / 0.0254;
// The same bounds the JSON loader keeps: deeper trees would be walked recursively towards a
// stack overflow, and numbers beyond this make normals and areas overflow.
using load_limits::kMaxCoordinate;
using load_limits::kMaxNesting;
// Nodes of one file: the importer has built them already, but each becomes a group here,
// and a file of a few bytes can make a reader expand shared subtrees into very many.
constexpr size_t kMaxNodes = size_t(1) << 20;
// Embedded textures given as raw pixels: per texture and for the whole file.
constexpr unsigned kMaxEmbeddedSide = load_limits::kMaxImageSide;
using load_limits::kMaxTotalImagePixels;

// Texts from the file or the importer, fit for one line of the debugger output.
std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

struct ImportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Folder of the textures a file carries inside itself, written out so that they can be
// read as files like any other texture. The model owns it (it sits in the model's arena
// and goes with the model), so nothing is left behind and no other folder is touched.
struct TextureCache : Object {
    TextureCache() : Object(Kind::Texture) {}
    ~TextureCache() override {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    std::string dir;
};

// Pixel size and alpha of an image file, read from its header (PNG, JPEG, TGA, BMP).
struct ImageInfo {
    int width = 0, height = 0;
    bool alpha = false;
};

ImageInfo ReadImageInfo(const std::string& path) {
    ImageInfo info;
    // The name comes from the model file: only a regular file's header is read.
    std::vector<unsigned char> b(64 * 1024);
    b.resize(InputFile::Open(path).ReadHead(b.data(), b.size()));
    auto be16 = [&](size_t i) { return int(b[i] << 8 | b[i + 1]); };
    auto le16 = [&](size_t i) { return int(b[i] | b[i + 1] << 8); };
    auto be32 = [&](size_t i) { return int64_t(b[i]) << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3]; };
    auto le32 = [&](size_t i) { return int32_t(uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 24); };
    int64_t w = 0, h = 0;
    if (b.size() >= 26 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G' && std::memcmp(&b[12], "IHDR", 4) == 0) {
        w = be32(16), h = be32(20);
        info.alpha = b[25] == 4 || b[25] == 6;
        // A palette or grey image may still carry transparency in a tRNS chunk.
        for (size_t i = 8; i + 8 <= b.size() && !info.alpha;) {
            const int64_t len = be32(i);
            if (std::memcmp(&b[i + 4], "tRNS", 4) == 0) info.alpha = true;
            if (std::memcmp(&b[i + 4], "IDAT", 4) == 0) break;
            i += size_t(len) + 12;
        }
    } else if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8) {
        // Walk the segments to the first start-of-frame marker.
        for (size_t i = 2; i + 9 < b.size();) {
            if (b[i] != 0xFF) break;
            const int marker = b[i + 1];
            if (marker == 0xFF) {
                ++i;
                continue;
            }
            if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
                h = be16(i + 5), w = be16(i + 7);
                break;
            }
            i += size_t(be16(i + 2)) + 2;
        }
    } else if (b.size() >= 26 && b[0] == 'B' && b[1] == 'M') {
        w = le32(18), h = std::abs(int64_t(le32(22)));
        info.alpha = le16(28) == 32;
    } else if (b.size() >= 18 && (b[2] == 2 || b[2] == 3 || b[2] == 10 || b[2] == 11) && b[1] <= 1) {
        w = le16(12), h = le16(14);
        info.alpha = b[16] == 32 || (b[17] & 0x0F) != 0;
    }
    if (w > 0 && h > 0 && w <= kMaxEmbeddedSide && h <= kMaxEmbeddedSide) info.width = int(w), info.height = int(h);
    return info;
}

Transform FromImporter(const aiMatrix4x4& a) {
    // The importer's matrices act on column vectors; the host's on row vectors.
    Transform t;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) t.m[size_t(c * 4 + r)] = double(a[r][c]);
    return t;
}

bool IsIdentity(const Transform& t) { return t.m == Transform{}.m; }

double Det3(const Transform& t) {
    const auto& m = t.m;
    return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) + m[2] * (m[4] * m[9] - m[5] * m[8]);
}

class Importer {
public:
    Importer(Model& m, const aiScene& s, std::string path) : m_(m), s_(s), path_(std::move(path)) {
        dir_ = fs::path(path_).parent_path().string();
        if (dir_.empty()) dir_ = ".";
    }

    void build() {
        const aiNode* root = s_.mRootNode;
        if (!root) throw ImportError("the file holds no scene");
        survey(root);
        std::unique_lock lock(m_.mutex);
        layer0_ = m_.layers[0];
        // The root's world transform: its own, then Y up to Z up and metres to inches.
        const double k = kInchesPerMetre;
        Transform axes;
        axes.m = {k, 0, 0, 0, 0, 0, k, 0, 0, -k, 0, 0, 0, 0, 0, 1};
        const Transform world = Transform::Then(FromImporter(root->mTransformation), axes);
        // The uniform part of that goes into the geometry; the rest places the root's content.
        scale_ = std::cbrt(std::fabs(Det3(world)));
        if (!std::isfinite(scale_) || scale_ <= 0) scale_ = k;
        const Transform rest = Transform::Then(Transform::Scaling(1 / scale_, 1 / scale_, 1 / scale_), world);
        checkTransform(rest, root);

        for (unsigned i = 0; i < s_.mNumMeshes; ++i)
            if (uses_[i] > 1 && hasFaces(s_.mMeshes[i])) shared_[i] = definitionFor(i);
        node(root, m_.root, rest);
        frame();
        if (degenerate_)
            platform::DebugOutput("host: " + path_ + ": " + std::to_string(degenerate_) + " degenerate triangle" + (degenerate_ == 1 ? "" : "s") + " dropped\n");
    }

private:
    // Files from other tools carry no view of the host's, and the default camera stands a
    // few feet from the origin, inside or beside a building of many metres: the model's
    // picture would be a wall or the sky. The host opens such a file looking at all of it,
    // so the camera looks at the model's bounds from the front, left and above, far enough
    // back for the whole of them to fit the picture's height.
    struct Box {
        Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
        bool empty() const { return !(lo.x <= hi.x); }
        void add(const Vec3& p) {
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
        void add(const Box& b, const Transform& t) {
            if (b.empty()) return;
            for (int i = 0; i < 8; ++i) add(t.apply({i & 1 ? b.hi.x : b.lo.x, i & 2 ? b.hi.y : b.lo.y, i & 4 ? b.hi.z : b.lo.z}));
        }
    };

    // Bounds of entities in their own frame; each definition's are worked out once, from the
    // corners of what it places (the tree is bounded in depth already).
    Box boundsOf(const Entities& e, std::unordered_map<const Entities*, Box>& known) const {
        auto it = known.find(&e);
        if (it != known.end()) return it->second;
        Box b;
        for (const Face* f : e.faces)
            for (const Vec3& p : f->outer) b.add(p);
        for (const auto* list : {&e.instances, &e.groups})
            for (const Instance* i : *list)
                if (i->definition && i->definition->entities) b.add(boundsOf(*i->definition->entities, known), i->transform);
        known.emplace(&e, b);
        return b;
    }

    void frame() {
        std::unordered_map<const Entities*, Box> known;
        const Box b = boundsOf(*m_.root, known);
        if (b.empty() || !m_.camera) return;
        const Vec3 centre{(b.lo.x + b.hi.x) / 2, (b.lo.y + b.hi.y) / 2, (b.lo.z + b.hi.z) / 2};
        const double dx = b.hi.x - b.lo.x, dy = b.hi.y - b.lo.y, dz = b.hi.z - b.lo.z;
        const double radius = std::max(std::sqrt(dx * dx + dy * dy + dz * dz) / 2, 1.0);
        Camera& c = *m_.camera;
        const double half = std::clamp(c.fov, 1.0, 179.0) * M_PI / 360;
        const double distance = radius / std::sin(half);
        const Vec3 towards{-0.55, -1.0, 0.65};
        const double len = std::sqrt(towards.x * towards.x + towards.y * towards.y + towards.z * towards.z);
        c.target = centre;
        c.eye = {centre.x + towards.x / len * distance, centre.y + towards.y / len * distance, centre.z + towards.z / len * distance};
        c.up = {0, 0, 1};
        c.perspective = true;
        c.ortho_height = 2 * radius;
    }

    // Node count and depth, how many nodes list each mesh, and which nodes hold anything,
    // all without recursion: the tree has not been checked yet.
    void survey(const aiNode* root) {
        uses_.assign(s_.mNumMeshes, 0);
        std::vector<std::pair<const aiNode*, int>> todo{{root, 0}};
        std::vector<const aiNode*> order;
        while (!todo.empty()) {
            auto [n, depth] = todo.back();
            todo.pop_back();
            if (depth > kMaxNesting) throw ImportError("nodes nested too deeply (more than " + std::to_string(kMaxNesting) + " levels)");
            if (order.size() >= kMaxNodes) throw ImportError("more than " + std::to_string(kMaxNodes) + " nodes");
            order.push_back(n);
            for (unsigned i = 0; i < n->mNumMeshes; ++i) {
                if (n->mMeshes[i] >= s_.mNumMeshes) throw ImportError("a node lists a mesh that does not exist");
                ++uses_[n->mMeshes[i]];
            }
            for (unsigned i = 0; i < n->mNumChildren; ++i)
                if (n->mChildren[i]) todo.emplace_back(n->mChildren[i], depth + 1);
        }
        // Children come after their parents in `order`: walking it backwards sees them first.
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const aiNode* n = *it;
            bool content = false;
            for (unsigned i = 0; i < n->mNumMeshes && !content; ++i) content = hasFaces(s_.mMeshes[n->mMeshes[i]]);
            for (unsigned i = 0; i < n->mNumChildren && !content; ++i) content = n->mChildren[i] && content_.count(n->mChildren[i]);
            if (content) content_.insert(n);
        }
    }

    static bool hasFaces(const aiMesh* mesh) {
        return mesh && (mesh->mPrimitiveTypes & aiPrimitiveType_TRIANGLE) && mesh->mNumFaces > 0 && mesh->mFaces;
    }

    void checkTransform(const Transform& t, const aiNode* n) const {
        for (double v : t.m)
            if (!std::isfinite(v) || std::fabs(v) > kMaxCoordinate) throw ImportError("node \"" + std::string(n->mName.C_Str()) + "\": transform out of range");
    }

    // A node's transform with its translation in inches (the linear part is unchanged: it
    // commutes with the uniform scale taken into the geometry).
    Transform placement(const aiNode* n) const {
        Transform t = FromImporter(n->mTransformation);
        for (size_t i = 12; i < 15; ++i) t.m[i] *= scale_;
        checkTransform(t, n);
        return t;
    }

    void node(const aiNode* n, Entities* into, const Transform& pending) {
        for (unsigned i = 0; i < n->mNumMeshes; ++i) {
            const unsigned mi = n->mMeshes[i];
            if (Definition* d = sharedDefinition(mi)) place(into, d, pending, n->mName.C_Str());
            else faces(s_.mMeshes[mi], into, pending);
        }
        for (unsigned i = 0; i < n->mNumChildren; ++i) {
            const aiNode* c = n->mChildren[i];
            if (!c || !content_.count(c)) continue;
            const Transform t = Transform::Then(placement(c), pending);
            // A node that only places a shared mesh is that mesh's instance.
            if (c->mNumChildren == 0 && c->mNumMeshes == 1 && sharedDefinition(c->mMeshes[0])) {
                place(into, sharedDefinition(c->mMeshes[0]), t, c->mName.C_Str());
                continue;
            }
            Definition* d = m_.addDefinitionLocked(freeName("Group#", m_.groups.size(), next_group_), DefinitionType::Group);
            names_.insert(d->name);
            place(into, d, t, c->mName.C_Str());
            node(c, d->entities, Transform{});
        }
    }

    Definition* sharedDefinition(unsigned mi) const {
        auto it = shared_.find(mi);
        return it == shared_.end() ? nullptr : it->second;
    }

    Instance* place(Entities* into, Definition* d, const Transform& t, const std::string& name) {
        Instance* inst = m_.makeInstance(d->type == DefinitionType::Group ? Kind::Group : Kind::ComponentInstance);
        inst->definition = d;
        inst->transform = t;
        inst->name = name;
        inst->layer = layer0_;
        m_.placeLocked(into, inst);
        return inst;
    }

    std::string freeName(const std::string& prefix, size_t count, size_t& next) const {
        for (next = std::max(next, count + 1);; ++next) {
            std::string name = prefix + std::to_string(next);
            if (!names_.count(name)) return name;
        }
    }

    Definition* definitionFor(unsigned mi) {
        const aiMesh* mesh = s_.mMeshes[mi];
        std::string name = mesh->mName.C_Str();
        if (name.empty()) name = "Mesh";
        if (names_.count(name)) name = freeName(name + "#", 0, next_mesh_name_[name]);
        names_.insert(name);
        Definition* d = m_.addDefinitionLocked(name, DefinitionType::Component);
        faces(mesh, d->entities, Transform{});
        return d;
    }

    void faces(const aiMesh* mesh, Entities* into, const Transform& pending) {
        if (!hasFaces(mesh)) return;
        if (!mesh->mVertices) throw ImportError("mesh \"" + std::string(mesh->mName.C_Str()) + "\" has no vertices");
        const bool bake = !IsIdentity(pending);
        std::vector<Vec3> pts(mesh->mNumVertices);
        for (unsigned i = 0; i < mesh->mNumVertices; ++i) {
            const aiVector3D& v = mesh->mVertices[i];
            Vec3 p{double(v.x) * scale_, double(v.y) * scale_, double(v.z) * scale_};
            if (bake) p = pending.apply(p);
            for (double c : {p.x, p.y, p.z})
                if (!std::isfinite(c) || std::fabs(c) > kMaxCoordinate)
                    throw ImportError("mesh \"" + std::string(mesh->mName.C_Str()) + "\": coordinate out of range");
            pts[i] = p;
        }
        Material* mat = material(mesh->mMaterialIndex);
        const aiVector3D* uv = mat && mat->texture ? mesh->mTextureCoords[0] : nullptr;
        for (unsigned fi = 0; fi < mesh->mNumFaces; ++fi) {
            const aiFace& face = mesh->mFaces[fi];
            if (face.mNumIndices != 3 || !face.mIndices) continue;  // points and lines are no faces
            unsigned idx[3];
            for (int k = 0; k < 3; ++k) {
                idx[k] = face.mIndices[k];
                if (idx[k] >= mesh->mNumVertices) throw ImportError("mesh \"" + std::string(mesh->mName.C_Str()) + "\": vertex index out of range");
            }
            const Vec3 &a = pts[idx[0]], &b = pts[idx[1]], &c = pts[idx[2]];
            if (Degenerate(a, b, c)) {
                ++degenerate_;
                continue;
            }
            Face* f = m_.makeEntity<Face>();
            f->outer = {a, b, c};
            f->front = mat;
            f->layer = layer0_;
            f->parent = into;
            if (uv) {
                bool ok = true;
                for (int k = 0; k < 3; ++k)
                    for (float t : {uv[idx[k]].x, uv[idx[k]].y}) ok = ok && std::isfinite(t) && std::fabs(t) <= kMaxCoordinate;
                if (ok)
                    for (int k = 0; k < 3; ++k) f->front_stq.push_back({double(uv[idx[k]].x), double(uv[idx[k]].y), 1.0});
            }
            into->faces.push_back(f);
        }
    }

    // Flat beyond what the host can give a normal and triangles for: the area is tiny next
    // to the edges, or in absolute terms (square inches).
    static bool Degenerate(const Vec3& a, const Vec3& b, const Vec3& c) {
        const Vec3 u{b.x - a.x, b.y - a.y, b.z - a.z}, v{c.x - a.x, c.y - a.y, c.z - a.z};
        const Vec3 n{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
        const double area2 = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        const double edges = u.x * u.x + u.y * u.y + u.z * u.z + v.x * v.x + v.y * v.y + v.z * v.z;
        return !(area2 > 1e-10 * edges) || area2 < 1e-11;
    }

    Material* material(unsigned index) {
        if (index >= s_.mNumMaterials || !s_.mMaterials[index]) return nullptr;
        auto it = materials_.find(index);
        if (it != materials_.end()) return it->second;
        const aiMaterial* am = s_.mMaterials[index];
        Material* m = m_.makeEntity<Material>();
        aiString ai_name;
        std::string name = am->Get(AI_MATKEY_NAME, ai_name) == AI_SUCCESS ? ai_name.C_Str() : "";
        if (name.empty()) name = "Material";
        // Names are unique in a model; a clash gets a number, as the host numbers them.
        std::string unique = name;
        for (int n = 1; material_names_.count(unique); ++n) unique = name + std::to_string(n);
        material_names_.insert(unique);
        m->name = unique;
        aiColor4D colour(1, 1, 1, 1);
        if (am->Get(AI_MATKEY_COLOR_DIFFUSE, colour) != AI_SUCCESS) am->Get(AI_MATKEY_BASE_COLOR, colour);
        auto byte = [](float c) { return uint8_t(std::lround(std::clamp(std::isfinite(c) ? double(c) : 1.0, 0.0, 1.0) * 255)); };
        m->color = {byte(colour.r), byte(colour.g), byte(colour.b), 255};
        float opacity = colour.a;
        am->Get(AI_MATKEY_OPACITY, opacity);
        m->opacity = std::isfinite(opacity) ? std::clamp(double(opacity), 0.0, 1.0) : 1.0;
        m->use_opacity = m->opacity < 1.0;
        aiString tex;
        if (am->GetTexture(aiTextureType_DIFFUSE, 0, &tex) == AI_SUCCESS || am->GetTexture(aiTextureType_BASE_COLOR, 0, &tex) == AI_SUCCESS) {
            if (Texture* t = texture(tex.C_Str())) {
                m->texture = t;
                m->type = MaterialType::Textured;
            }
        }
        m_.materials.push_back(m);
        materials_[index] = m;
        return m;
    }

    Texture* texture(const std::string& ref) {
        // Several materials may name one texture: it is looked for (and missed) once.
        auto known = texture_files_.find(ref);
        if (known == texture_files_.end()) {
            std::string found;
            if (const aiTexture* embedded = embeddedTexture(ref)) {
                found = writeEmbedded(embedded);
            } else {
                found = besideModel(ref);
                // A file past the model file's limit would be copied whole wherever the
                // texture is written: the material keeps its colour instead.
                if (!found.empty()) {
                    if (InputFile source = InputFile::Open(found, kMaxModelFileBytes); source.tooLarge()) {
                        platform::DebugOutput("host: " + path_ + ": texture file " + found + " is not read: " +
                                              source.error() + "; the material keeps its colour\n");
                        texture_files_.emplace(ref, std::string());
                        return nullptr;
                    }
                }
            }
            if (found.empty()) platform::DebugOutput("host: " + path_ + ": texture \"" + OneLine(ref) + "\" not found beside the model\n");
            known = texture_files_.emplace(ref, found).first;
        }
        const std::string& file = known->second;
        if (file.empty()) return nullptr;
        Texture* t = m_.makeEntity<Texture>();
        t->file_name = fs::path(file).filename().string();
        t->source_path = file;
        const ImageInfo info = ReadImageInfo(file);
        t->width = info.width;
        t->height = info.height;
        t->use_alpha = info.alpha;
        // Faces carry the file's own texture coordinates; a mesh without any gets the
        // host's projection at one repeat per metre.
        t->s_scale = t->t_scale = 1 / kInchesPerMetre;
        return t;
    }

    const aiTexture* embeddedTexture(const std::string& ref) const {
        if (!ref.empty() && ref[0] == '*') {
            // "*n": the n-th texture the file carries.
            if (ref.size() < 2 || ref.size() > 11 || !std::all_of(ref.begin() + 1, ref.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                return nullptr;
            const unsigned long long n = std::stoull(ref.substr(1));
            return n < s_.mNumTextures ? s_.mTextures[n] : nullptr;
        }
        return s_.mNumTextures ? s_.GetEmbeddedTexture(ref.c_str()) : nullptr;
    }

    std::string writeEmbedded(const aiTexture* t) {
        auto done = written_.find(t);
        if (done != written_.end()) return done->second;
        if (!cache_) {
            cache_ = m_.make<TextureCache>();
            std::string tmpl = (fs::temp_directory_path() / "orvex_host_textures_XXXXXX").string();
            if (!mkdtemp(tmpl.data())) throw ImportError("cannot make a folder for the textures the file carries");
            cache_->dir = tmpl;
        }
        const std::string stem = (fs::path(cache_->dir) / ("texture" + std::to_string(written_.size()))).string();
        std::string file;
        if (t->mHeight == 0) {
            // Compressed image bytes: written as they are, named after their format.
            if (!t->pcData && t->mWidth) throw ImportError("an embedded texture has no data");
            const auto* bytes = reinterpret_cast<const unsigned char*>(t->pcData);
            std::string ext;
            if (t->mWidth >= 4 && bytes[0] == 0x89 && bytes[1] == 'P') ext = "png";
            else if (t->mWidth >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8) ext = "jpg";
            else if (t->mWidth >= 2 && bytes[0] == 'B' && bytes[1] == 'M') ext = "bmp";
            else {
                for (char c : std::string(t->achFormatHint, strnlen(t->achFormatHint, sizeof t->achFormatHint)))
                    if (std::isalnum(static_cast<unsigned char>(c))) ext += char(std::tolower(static_cast<unsigned char>(c)));
                if (ext.empty()) ext = "bin";
            }
            file = stem + "." + ext;
            if (!platform::WriteFileAtomically(file, std::string_view(reinterpret_cast<const char*>(bytes), t->mWidth)))
                throw ImportError("cannot write an embedded texture");
        } else {
            // Raw pixels, blue first.
            if (t->mWidth > kMaxEmbeddedSide || t->mHeight > kMaxEmbeddedSide || !t->pcData) throw ImportError("embedded texture too large");
            const size_t pixels = size_t(t->mWidth) * t->mHeight;
            if (pixels > kMaxTotalImagePixels - texel_pixels_) throw ImportError("embedded textures too large together");
            texel_pixels_ += pixels;
            std::vector<uint8_t> rgba(pixels * 4);
            for (size_t i = 0; i < pixels; ++i) {
                const aiTexel& p = t->pcData[i];
                rgba[i * 4] = p.r, rgba[i * 4 + 1] = p.g, rgba[i * 4 + 2] = p.b, rgba[i * 4 + 3] = p.a;
            }
            file = stem + ".png";
            if (!WritePng(file, int(t->mWidth), int(t->mHeight), rgba)) throw ImportError("cannot write an embedded texture");
        }
        written_[t] = file;
        return file;
    }

    // A texture file lies beside the model or in a folder below it. A name that climbs out
    // of the model's folder or names an absolute place is looked for by its leaf name beside
    // the model, and names are matched without case when no exact match exists (files made
    // on systems that ignore case name them in any case).
    std::string besideModel(std::string ref) const {
        for (unsigned char c : ref)
            if (c < 0x20 || c == 0x7f) return {};
        std::replace(ref.begin(), ref.end(), '\\', '/');
        std::vector<std::string> parts;
        bool escapes = !ref.empty() && ref[0] == '/';
        for (size_t from = 0; from <= ref.size();) {
            size_t sep = ref.find('/', from);
            if (sep == std::string::npos) sep = ref.size();
            std::string part = ref.substr(from, sep - from);
            if (part == "..") escapes = true;
            else if (!part.empty() && part != ".") parts.push_back(part);
            from = sep + 1;
        }
        if (parts.empty()) return {};
        if (parts[0].size() >= 2 && parts[0][1] == ':') escapes = true;  // a drive letter
        std::vector<std::vector<std::string>> tries;
        if (!escapes && parts.size() > 1) tries.push_back(parts);
        tries.push_back({parts.back()});
        for (const auto& t : tries) {
            fs::path p = dir_;
            for (const auto& part : t) p /= part;
            std::error_code ec;
            if (fs::is_regular_file(p, ec)) return p.string();
        }
        for (const auto& t : tries) {
            fs::path p = dir_;
            bool found = true;
            for (const auto& part : t) {
                std::error_code ec;
                fs::path next;
                for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
                    if (Lower(it->path().filename().string()) == Lower(part)) {
                        next = it->path();
                        break;
                    }
                if (next.empty()) {
                    found = false;
                    break;
                }
                p = next;
            }
            std::error_code ec;
            if (found && fs::is_regular_file(p, ec)) return p.string();
        }
        return {};
    }

    Model& m_;
    const aiScene& s_;
    std::string path_, dir_;
    Layer* layer0_ = nullptr;
    double scale_ = 1;
    std::vector<unsigned> uses_;
    std::unordered_set<const aiNode*> content_;
    std::unordered_map<unsigned, Definition*> shared_;
    std::unordered_map<unsigned, Material*> materials_;
    std::unordered_set<std::string> names_, material_names_;
    std::map<std::string, size_t> next_mesh_name_;
    size_t next_group_ = 1;
    size_t degenerate_ = 0;
    TextureCache* cache_ = nullptr;
    size_t texel_pixels_ = 0;
    std::map<const aiTexture*, std::string> written_;
    std::unordered_map<std::string, std::string> texture_files_;  // by the name materials give
};

// A file the importer opens, read through a descriptor that InputFile has judged a regular
// file within the limit; the size is the one seen on that descriptor.
class CheckedStream : public Assimp::IOStream {
public:
    CheckedStream(std::FILE* file, size_t size) : file_(file), size_(size) {}
    ~CheckedStream() override { std::fclose(file_); }
    size_t Read(void* buffer, size_t size, size_t count) override { return std::fread(buffer, size, count, file_); }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    aiReturn Seek(size_t offset, aiOrigin origin) override {
        const int whence = origin == aiOrigin_SET ? SEEK_SET : origin == aiOrigin_CUR ? SEEK_CUR : SEEK_END;
        return ::fseeko(file_, off_t(offset), whence) == 0 ? aiReturn_SUCCESS : aiReturn_FAILURE;
    }
    size_t Tell() const override { return size_t(::ftello(file_)); }
    size_t FileSize() const override { return size_; }
    void Flush() override {}

private:
    std::FILE* file_;
    size_t size_;
};

// Every file the importer opens, the model and the files it names (materials, buffers,
// textures), is opened as InputFile opens it: the importer's own opener would wait for ever
// on a FIFO and read a device or a huge file to its end. The first refusal is kept for the
// error text.
class RegularFilesOnly : public Assimp::DefaultIOSystem {
public:
    bool Exists(const char* path) const override {
        struct stat st {};
        return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
    }
    Assimp::IOStream* Open(const char* path, const char* mode) override {
        // The importer only reads.
        if (!path || !mode || std::strpbrk(mode, "wa+")) return nullptr;
        InputFile file = InputFile::Open(path, kMaxModelFileBytes);
        if (!file) {
            if (refusal.empty()) refusal = std::string(path) + ": " + file.error();
            return nullptr;
        }
        const size_t size = size_t(file.size());
        const int fd = file.Release();
        std::FILE* f = ::fdopen(fd, "rb");
        if (!f) {
            ::close(fd);
            return nullptr;
        }
        return new CheckedStream(f, size);
    }
    std::string refusal;
};

}  // namespace

bool IsImportedFormat(const std::string& path) {
    static const std::unordered_set<std::string> kFormats{".obj", ".gltf", ".glb", ".dae", ".3ds", ".ply", ".stl", ".ifc"};
    return kFormats.count(Lower(fs::path(path).extension().string())) > 0;
}

std::unique_ptr<Model> ImportModelFile(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<Model> {
        const std::string msg = "host: cannot import model file " + path + ": " + OneLine(why);
        platform::DebugOutput(msg + "\n");
        if (error) *error = msg;
        return nullptr;
    };
    try {
        // Checked before the importer sees the name, so that the refusal is the error given.
        if (InputFile file = InputFile::Open(path, kMaxModelFileBytes); !file) return fail(file.error());
        Assimp::Importer importer;
        auto* io = new RegularFilesOnly;
        importer.SetIOHandler(io);  // the importer owns it
        // Points and lines bound no surface: the reader drops them, and a file of nothing
        // else is refused as holding no mesh.
        importer.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, aiPrimitiveType_POINT | aiPrimitiveType_LINE);
        const aiScene* scene = importer.ReadFile(path, aiProcess_Triangulate | aiProcess_SortByPType | aiProcess_ValidateDataStructure);
        if (!scene) return fail(io->refusal.empty() ? importer.GetErrorString() : importer.GetErrorString() + std::string(" (") + io->refusal + ")");
        if (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE) return fail("the file holds no complete scene");
        auto model = std::make_unique<Model>();
        Importer(*model, *scene, path).build();
        model->path = path;
        return model;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace orvex_host
