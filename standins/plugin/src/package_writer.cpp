// Writes a session's scene as a package file: a zip (Deflate) of manifest.json,
// geometry.bin, the thumbnail and the texture files. The archive is written to a temporary
// file beside the target and renamed over it only once it is complete, so the target is
// either the whole new package or untouched.
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "converter/mu/parallel.h"
#include "session.h"
#include "zip_file_writer.h"

namespace orvex_plugin::detail {
namespace {

static_assert(std::endian::native == std::endian::little, "geometry.bin is little-endian");

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A float property that JSON cannot hold as a number is kept as text.
Json FloatValue(float f) {
    if (std::isnan(f)) return "nan";
    if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
    return static_cast<double>(f);
}

// Where each float array goes in geometry.bin. The arrays stay where they are and are
// streamed into the archive once the manifest (which names their offsets) is written.
class GeometryLayout {
public:
    // A run of the geometry entry: floats in memory, or in a session's scratch file.
    struct Span {
        const float* data;
        size_t count;
        const SpillFile* file;
        uint64_t offset;
    };

    // The manifest's reference to the array: {"offset":bytes,"count":floats}.
    std::string add(const float* data, size_t count) {
        const std::string text = reference(count);
        if (count) spans_.push_back({data, count, nullptr, 0});
        bytes_ += count * sizeof(float);
        return text;
    }
    std::string add(const std::vector<float>& v) { return add(v.data(), v.size()); }
    // The same for `count` floats at `offset` of a scratch file; runs that follow each
    // other there are read back as one.
    std::string add(const SpillFile& file, uint64_t offset, size_t count) {
        const std::string text = reference(count);
        if (count) {
            Span* last = spans_.empty() ? nullptr : &spans_.back();
            if (last && last->file == &file && last->offset + last->count * sizeof(float) == offset)
                last->count += count;
            else
                spans_.push_back({nullptr, count, &file, offset});
        }
        bytes_ += count * sizeof(float);
        return text;
    }
    uint64_t bytes() const { return bytes_; }
    const std::vector<Span>& spans() const { return spans_; }

private:
    std::string reference(size_t count) const {
        char text[80];
        std::snprintf(text, sizeof text, "{\"offset\":%llu,\"count\":%zu}", static_cast<unsigned long long>(bytes_), count);
        return text;
    }
    std::vector<Span> spans_;
    uint64_t bytes_ = 0;
};

// A text as a JSON string. Paths and names are mostly printable ASCII, which needs no more
// than its quotes and backslashes escaped; anything else goes through the JSON library.
std::string Quoted(const std::string& text) {
    std::size_t escapes = 0;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) return Json(text).dump();
        escapes += c == '"' || c == '\\';
    }
    std::string out;
    out.reserve(text.size() + escapes + 2);
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// A material's line of the manifest.
std::string MaterialText(const Material& m, const std::vector<TextureFile>& textures) {
    Json jm = {{"name", m.name}, {"type", m.type}};
    Json props = Json::array();
    for (const auto& p : m.properties) {
        Json jp = {{"key", p.key}};
        switch (p.value.type) {
            case PropertyValue::Type::Int: jp["type"] = "int"; jp["value"] = p.value.i; break;
            case PropertyValue::Type::Float: jp["type"] = "float"; jp["value"] = FloatValue(p.value.f); break;
            case PropertyValue::Type::String: jp["type"] = "string"; jp["value"] = p.value.s; break;
        }
        props.push_back(std::move(jp));
    }
    jm["properties"] = std::move(props);
    if (!m.xml.empty()) jm["xml"] = m.xml;
    Json jt = Json::array();
    for (const auto& t : textures)
        jt.push_back({{"source", t.source}, {"entry", t.entry.empty() ? Json(nullptr) : Json(t.entry)}});
    jm["textures"] = std::move(jt);
    return jm.dump();
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The texture files a material names: "*_map" string properties and <Filepath> elements
// of its material XML.
std::vector<std::string> TextureSources(const Material& m) {
    std::vector<std::string> out;
    for (const auto& p : m.properties)
        if (p.value.type == PropertyValue::Type::String && EndsWith(p.key, "_map") && !p.value.s.empty())
            out.push_back(p.value.s);
    static const std::string open = "<Filepath>", close = "</Filepath>";
    for (size_t at = m.xml.find(open); at != std::string::npos; at = m.xml.find(open, at)) {
        size_t begin = at + open.size();
        size_t end = m.xml.find(close, begin);
        if (end == std::string::npos) break;
        if (end > begin) out.push_back(m.xml.substr(begin, end - begin));
        at = end + close.size();
    }
    return out;
}

bool IsRegularFile(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(fs::path(path), ec);
}

// The last component of a path written with either separator.
std::string FileName(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    return name.empty() ? std::string("texture") : name;
}

// Removes the temporary file unless the package was moved into place, also when an
// exception leaves the writer.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!kept_) {
            std::error_code ignored;
            fs::remove(fs::path(path_), ignored);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

std::string TemporaryBeside(const fs::path& target) {
    static std::atomic<uint64_t> counter{0};
    fs::path dir = target.parent_path();
    std::string name = "." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                       std::to_string(counter.fetch_add(1)) + ".partial";
    return (dir / name).string();
}

}  // namespace

bool WritePackageFile(const Session& session, const std::string& target, std::string* error) {
    // Texture files: one entry per distinct file that exists now.
    std::map<std::string, std::string> entryOf;  // source path -> entry name ("" when missing)
    std::vector<std::pair<std::string, std::string>> files;  // entry, source
    std::vector<std::vector<TextureFile>> textures(session.materials.size());
    for (size_t i = 0; i < session.materials.size(); ++i) {
        for (const std::string& source : TextureSources(session.materials[i])) {
            auto [it, fresh] = entryOf.emplace(source, std::string());
            if (fresh && IsRegularFile(source)) {
                it->second = "textures/" + std::to_string(files.size()) + "_" + FileName(source);
                files.emplace_back(it->second, source);
            }
            textures[i].push_back(TextureFile{source, it->second});
        }
    }
    std::string thumbnailEntry;
    if (IsRegularFile(session.thumbnailPath)) {
        thumbnailEntry = "thumbnail" + fs::path(session.thumbnailPath).extension().string();
        files.emplace_back(thumbnailEntry, session.thumbnailPath);
    }

    // The manifest is written as text piece by piece, one batch a line: a push of a large
    // model hands over one batch per face, and a document tree of a million batches would
    // cost far more than the geometry itself.
    GeometryLayout geometry;
    std::string manifestText = "{\n";
    auto field = [&](const char* key, const Json& value) {
        manifestText += " \"";
        manifestText += key;
        manifestText += "\": ";
        manifestText += value.dump();
        manifestText += ",\n";
    };
    field("format", "orvex-package");
    field("format_version", 1);
    field("material_version", session.materialVersion);
    field("metadata", session.metadata);
    field("thumbnail", thumbnailEntry.empty() ? Json(nullptr) : Json(thumbnailEntry));
    manifestText += " \"materials\": [";
    // Each material's line is made on its own (a model may have hundreds), then joined in order.
    std::vector<std::string> materialTexts(session.materials.size());
    mu::ParallelFor(materialTexts.size(),
                    [&](size_t i) { materialTexts[i] = MaterialText(session.materials[i], textures[i]); });
    for (size_t i = 0; i < materialTexts.size(); ++i) manifestText += (i ? ",\n  " : "\n  ") + materialTexts[i];
    manifestText += session.materials.empty() ? "],\n" : "\n ],\n";

    std::string duplicatesText;
    std::string nodesText;
    std::string lastMaterial, lastMaterialQuoted;
    for (const Session::Resolved& r : session.resolveNodes()) {
        const NodeRecord& n = *r.record;
        std::string& out = r.source.empty() ? nodesText : duplicatesText;
        out += out.empty() ? "\n  " : ",\n  ";
        out += "{\"path\":" + Quoted(n.path);
        if (!r.source.empty()) out += ",\"source\":" + Quoted(r.source);
        const std::string matrix = geometry.add(n.matrix.data(), 16);
        out += ",\"name\":" + Quoted(n.name) + ",\"matrix\":" + matrix;
        if (!r.source.empty()) {
            out += "}";
            continue;
        }
        out += ",\"hint_triangles\":" + (n.hintTriangles ? std::to_string(*n.hintTriangles) : std::string("null"));
        out += ",\"batches\":[";
        bool first = true;
        for (const StoredBatch& stored : n.geometry->batches) {
            const TriangleBatch& b = stored.batch;
            if (b.material != lastMaterial || lastMaterialQuoted.empty()) {
                lastMaterial = b.material;
                lastMaterialQuoted = Quoted(b.material);
            }
            // The arrays are laid out in this order: positions, normals, texture coordinates.
            std::string positions, normals = "null", uvs;
            if (stored.file) {
                const size_t v = stored.vertices;
                positions = geometry.add(*stored.file, stored.offset, v * 3);
                if (stored.normals) normals = geometry.add(*stored.file, stored.offset + v * 3 * sizeof(float), v * 3);
                uvs = geometry.add(*stored.file, stored.offset + v * (stored.normals ? 6 : 3) * sizeof(float), v * 2);
            } else {
                positions = geometry.add(b.positions);
                if (!b.normals.empty()) normals = geometry.add(b.normals);
                uvs = geometry.add(b.uvs);
            }
            const uint32_t vertexCount = stored.file ? stored.vertices : b.vertexCount();
            out += first ? "\n   " : ",\n   ";
            first = false;
            out += "{\"material\":" + lastMaterialQuoted + ",\"mode\":" + std::to_string(b.mode) +
                   ",\"count\":" + std::to_string(b.count) + ",\"vertices\":" + std::to_string(vertexCount) +
                   ",\"positions\":" + positions + ",\"normals\":" + normals + ",\"uvs\":" + uvs + "}";
        }
        out += first ? "]}" : "\n  ]}";
    }
    manifestText += " \"nodes\": [" + nodesText + (nodesText.empty() ? "],\n" : "\n ],\n");
    nodesText.clear();
    nodesText.shrink_to_fit();
    manifestText += " \"duplicates\": [" + duplicatesText + (duplicatesText.empty() ? "]\n" : "\n ]\n");
    manifestText += "}\n";

    const fs::path targetPath(target);
    TemporaryFile temporary(TemporaryBeside(targetPath));
    ZipFileWriter zip(temporary.path());
    zip.addDeflated("manifest.json", {{manifestText.data(), manifestText.size()}});
    // The geometry is deflated at the fast level: stored, a model's package grew to ten
    // times its size for a third less save time. Arrays waiting in the session's scratch
    // file are read from it as the compressor reaches them.
    ZipFileWriter::Pieces pieces;
    pieces.reserve(geometry.spans().size());
    for (const GeometryLayout::Span& span : geometry.spans()) {
        if (span.file)
            pieces.emplace_back(span.file, span.offset, span.count * sizeof(float));
        else
            pieces.emplace_back(span.data, span.count * sizeof(float));
    }
    zip.addDeflated("geometry.bin", pieces);
    for (const auto& [entry, source] : files) zip.addStoredFile(entry, source);
    if (!zip.close()) {
        if (error) *error = "cannot write " + target + ": " + zip.error();
        return false;
    }
    std::error_code ec;
    fs::rename(fs::path(temporary.path()), targetPath, ec);
    if (ec) {
        if (error) *error = "cannot write " + target + ": " + ec.message();
        return false;
    }
    temporary.keep();
    return true;
}

}  // namespace orvex_plugin::detail
