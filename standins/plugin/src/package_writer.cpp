// Writes a session's scene as a package file: a zip (Deflate) of manifest.json,
// geometry.bin, the thumbnail and the texture files. The archive is written to a temporary
// file beside the target and renamed over it only once it is complete, so the target is
// either the whole new package or untouched.
#include <unistd.h>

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
#include "platform/atomic_file.h"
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

    // The next `count` floats of the entry are at `data`.
    void place(const float* data, size_t count) {
        if (count) spans_.push_back({data, count, nullptr, 0});
        bytes_ += count * sizeof(float);
    }
    // The same for `count` floats at `offset` of a scratch file; runs that follow each
    // other there are read back as one.
    void place(const SpillFile& file, uint64_t offset, size_t count) {
        if (count) {
            Span* last = spans_.empty() ? nullptr : &spans_.back();
            if (last && last->file == &file && last->offset + last->count * sizeof(float) == offset)
                last->count += count;
            else
                spans_.push_back({nullptr, count, &file, offset});
        }
        bytes_ += count * sizeof(float);
    }
    uint64_t bytes() const { return bytes_; }
    const std::vector<Span>& spans() const { return spans_; }

    // The manifest's reference to `count` floats at byte `offset`: {"offset":bytes,"count":floats}.
    static std::string Reference(uint64_t offset, size_t count) {
        char text[80];
        std::snprintf(text, sizeof text, "{\"offset\":%llu,\"count\":%zu}", static_cast<unsigned long long>(offset), count);
        return text;
    }

private:
    std::vector<Span> spans_;
    uint64_t bytes_ = 0;
};

// The float counts of a batch's arrays, wherever they wait: positions, normals (when the
// batch has them) and texture coordinates, laid out in that order.
struct BatchFloats {
    size_t positions;
    bool hasNormals;
    size_t normals;
    size_t uvs;
};
BatchFloats FloatsOf(const StoredBatch& stored) {
    if (stored.file) {
        const size_t v = stored.vertices;
        return {v * 3, stored.normals, stored.normals ? v * 3 : 0, v * 2};
    }
    const TriangleBatch& b = stored.batch;
    return {b.positions.size(), !b.normals.empty(), b.normals.size(), b.uvs.size()};
}

// Where a node's arrays go, in the order the manifest names them: its matrix, then each
// batch's arrays. fn(data, count) for an array in memory, fn(file, offset, count) for one
// waiting in a scratch file.
template <class InMemory, class InFile>
void ForEachArray(const Session::Resolved& r, InMemory&& inMemory, InFile&& inFile) {
    const NodeRecord& n = *r.record;
    inMemory(n.matrix.data(), size_t(16));
    if (!r.source.empty()) return;
    for (const StoredBatch& stored : n.geometry->batches) {
        const BatchFloats f = FloatsOf(stored);
        if (stored.file) {
            inFile(*stored.file, stored.offset, f.positions);
            if (f.hasNormals) inFile(*stored.file, stored.offset + f.positions * sizeof(float), f.normals);
            inFile(*stored.file, stored.offset + (f.positions + f.normals) * sizeof(float), f.uvs);
        } else {
            const TriangleBatch& b = stored.batch;
            inMemory(b.positions.data(), f.positions);
            if (f.hasNormals) inMemory(b.normals.data(), f.normals);
            inMemory(b.uvs.data(), f.uvs);
        }
    }
}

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

// A node's line of the manifest, its arrays starting at byte `start` of geometry.bin.
std::string NodeText(const Session::Resolved& r, uint64_t start) {
    const NodeRecord& n = *r.record;
    uint64_t at = start;
    auto next = [&](size_t count) {
        std::string text = GeometryLayout::Reference(at, count);
        at += count * sizeof(float);
        return text;
    };
    std::string out = "{\"path\":" + Quoted(n.path);
    if (!r.source.empty()) out += ",\"source\":" + Quoted(r.source);
    out += ",\"name\":" + Quoted(n.name) + ",\"matrix\":" + next(16);
    if (!r.source.empty()) return out + "}";
    out += ",\"hint_triangles\":" + (n.hintTriangles ? std::to_string(*n.hintTriangles) : std::string("null"));
    out += ",\"batches\":[";
    bool first = true;
    std::string lastMaterial, lastMaterialQuoted;
    for (const StoredBatch& stored : n.geometry->batches) {
        const TriangleBatch& b = stored.batch;
        if (b.material != lastMaterial || lastMaterialQuoted.empty()) {
            lastMaterial = b.material;
            lastMaterialQuoted = Quoted(b.material);
        }
        const BatchFloats f = FloatsOf(stored);
        const uint32_t vertexCount = stored.file ? stored.vertices : b.vertexCount();
        const std::string positions = next(f.positions);
        const std::string normalsText = f.hasNormals ? next(f.normals) : "null";
        const std::string uvs = next(f.uvs);
        out += first ? "\n   " : ",\n   ";
        first = false;
        out += "{\"material\":" + lastMaterialQuoted + ",\"mode\":" + std::to_string(b.mode) +
               ",\"count\":" + std::to_string(b.count) + ",\"vertices\":" + std::to_string(vertexCount) +
               ",\"positions\":" + positions + ",\"normals\":" + normalsText + ",\"uvs\":" + uvs + "}";
    }
    out += first ? "]}" : "\n  ]}";
    return out;
}

// Where the manifest says a texture file is: its copy in the package, or, for a file that
// was missing when the package was saved, its bare name. The path it had on the saving
// machine (mostly a work folder that is gone once the export ends) is never written: a
// package is read elsewhere, and only what it holds can be found there.
std::string InPackage(const std::string& source, const std::map<std::string, std::string>& entryOf);
// A string property naming a texture file.
bool IsTextureKey(const std::string& key);

std::string EscapedXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string UnescapedXml(const std::string& text) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&')
            for (const auto& [entity, c] : kEntities)
                if (text.compare(i, std::strlen(entity), entity) == 0) {
                    out += c;
                    i += std::strlen(entity);
                    replaced = true;
                    break;
                }
        if (!replaced) out += text[i++];
    }
    return out;
}

// A material's line of the manifest, its texture files named where the package holds them.
std::string MaterialText(const Material& m, const std::vector<TextureFile>& textures,
                         const std::map<std::string, std::string>& entryOf) {
    Json jm = {{"name", m.name}, {"type", m.type}};
    Json props = Json::array();
    for (const auto& p : m.properties) {
        Json jp = {{"key", p.key}};
        switch (p.value.type) {
            case PropertyValue::Type::Int: jp["type"] = "int"; jp["value"] = p.value.i; break;
            case PropertyValue::Type::Float: jp["type"] = "float"; jp["value"] = FloatValue(p.value.f); break;
            case PropertyValue::Type::String:
                jp["type"] = "string";
                jp["value"] = IsTextureKey(p.key) && !p.value.s.empty() ? InPackage(p.value.s, entryOf) : p.value.s;
                break;
        }
        props.push_back(std::move(jp));
    }
    jm["properties"] = std::move(props);
    if (!m.xml.empty()) {
        // The <Filepath> elements name the package's copies too.
        static const std::string open = "<Filepath>", close = "</Filepath>";
        std::string xml;
        size_t from = 0;
        for (size_t at = m.xml.find(open); at != std::string::npos; at = m.xml.find(open, at)) {
            const size_t begin = at + open.size();
            const size_t end = m.xml.find(close, begin);
            if (end == std::string::npos) break;
            xml.append(m.xml, from, begin - from);
            if (end > begin) xml += EscapedXml(InPackage(UnescapedXml(m.xml.substr(begin, end - begin)), entryOf));
            from = end;
            at = end + close.size();
        }
        xml.append(m.xml, from, std::string::npos);
        jm["xml"] = xml;
    }
    Json jt = Json::array();
    for (const auto& t : textures)
        jt.push_back({{"source", InPackage(t.source, entryOf)}, {"entry", t.entry.empty() ? Json(nullptr) : Json(t.entry)}});
    jm["textures"] = std::move(jt);
    return jm.dump();
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The texture files a material names: "*_map" string properties and <Filepath> elements
// of its material XML (whose text is escaped).
std::vector<std::string> TextureSources(const Material& m) {
    std::vector<std::string> out;
    for (const auto& p : m.properties)
        if (p.value.type == PropertyValue::Type::String && IsTextureKey(p.key) && !p.value.s.empty())
            out.push_back(p.value.s);
    static const std::string open = "<Filepath>", close = "</Filepath>";
    for (size_t at = m.xml.find(open); at != std::string::npos; at = m.xml.find(open, at)) {
        size_t begin = at + open.size();
        size_t end = m.xml.find(close, begin);
        if (end == std::string::npos) break;
        if (end > begin) out.push_back(UnescapedXml(m.xml.substr(begin, end - begin)));
        at = end + close.size();
    }
    return out;
}

bool IsTextureKey(const std::string& key) { return EndsWith(key, "_map"); }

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

std::string InPackage(const std::string& source, const std::map<std::string, std::string>& entryOf) {
    const auto it = entryOf.find(source);
    return it != entryOf.end() && !it->second.empty() ? it->second : FileName(source);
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

    // Where every array goes is settled first, in order: the geometry's compression can
    // then begin while the manifest, which names those places, is made.
    GeometryLayout geometry;
    const std::vector<Session::Resolved> resolved = session.resolveNodes();
    std::vector<uint64_t> nodeStart(resolved.size());
    for (size_t i = 0; i < resolved.size(); ++i) {
        nodeStart[i] = geometry.bytes();
        ForEachArray(
            resolved[i], [&](const float* data, size_t count) { geometry.place(data, count); },
            [&](const SpillFile& file, uint64_t offset, size_t count) { geometry.place(file, offset, count); });
    }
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

    // The manifest is written as text piece by piece, one batch a line: a push of a large
    // model hands over one batch per face, and a document tree of a million batches would
    // cost far more than the geometry itself.
    auto manifest = [&] {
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
                        [&](size_t i) { materialTexts[i] = MaterialText(session.materials[i], textures[i], entryOf); });
        for (size_t i = 0; i < materialTexts.size(); ++i) manifestText += (i ? ",\n  " : "\n  ") + materialTexts[i];
        manifestText += session.materials.empty() ? "],\n" : "\n ],\n";

        // The nodes' lines are made on every core a block at a time (a large push has a
        // line per face) and joined in order.
        std::string duplicatesText;
        std::string nodesText;
        constexpr size_t kLinesPerBlock = 4096;
        std::vector<std::string> lines;
        for (size_t first = 0; first < resolved.size(); first += kLinesPerBlock) {
            const size_t n = std::min(kLinesPerBlock, resolved.size() - first);
            lines.assign(n, std::string());
            mu::ParallelFor(n, [&](size_t k) { lines[k] = NodeText(resolved[first + k], nodeStart[first + k]); });
            for (size_t k = 0; k < n; ++k) {
                std::string& out = resolved[first + k].source.empty() ? nodesText : duplicatesText;
                out += out.empty() ? "\n  " : ",\n  ";
                out += lines[k];
            }
        }
        lines.clear();
        lines.shrink_to_fit();
        manifestText += " \"nodes\": [" + nodesText + (nodesText.empty() ? "],\n" : "\n ],\n");
        nodesText.clear();
        nodesText.shrink_to_fit();
        manifestText += " \"duplicates\": [" + duplicatesText + (duplicatesText.empty() ? "]\n" : "\n ]\n");
        manifestText += "}\n";
        return manifestText;
    };

    // Written under a fresh name beside the target, created exclusively, and renamed into
    // place once whole: nothing planted in the folder is written through.
    platform::AtomicFile temporary{fs::path(target)};
    if (!temporary.valid()) {
        if (error) *error = "cannot write " + target + ": " + temporary.error();
        return false;
    }
    ZipFileWriter zip(temporary.releaseDescriptor());
    // The manifest comes first in the archive; the geometry's first chunks are deflated on
    // the other cores meanwhile.
    std::shared_ptr<ZipFileWriter::Head> geometryHead;
    mu::IsolatedInvoke(
        [&] {
            const std::string manifestText = manifest();
            zip.addDeflated("manifest.json", {{manifestText.data(), manifestText.size()}});
        },
        [&] { geometryHead = ZipFileWriter::deflateHead(pieces); });
    zip.addDeflated("geometry.bin", pieces, std::move(geometryHead));
    for (const auto& [entry, source] : files) zip.addStoredFile(entry, source);
    if (!zip.close()) {
        if (error) *error = "cannot write " + target + ": " + zip.error();
        return false;
    }
    if (!temporary.commit()) {
        if (error) *error = "cannot write " + target + ": " + temporary.error();
        return false;
    }
    return true;
}

}  // namespace orvex_plugin::detail
