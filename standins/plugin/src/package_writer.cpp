// Writes a session's scene as a package file: a zip (Deflate) of manifest.json,
// geometry.bin, the thumbnail and the texture files. The archive is written to a temporary
// file beside the target and renamed over it only once it is complete, so the target is
// either the whole new package or untouched.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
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

#include "session.h"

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

// A text as a JSON string.
std::string Quoted(const std::string& text) { return Json(text).dump(); }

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

class ZipWriter {
public:
    explicit ZipWriter(const std::string& path) : archive_(archive_write_new()) {
        if (!archive_) {
            error_ = "cannot create the zip writer";
            return;
        }
        // Deflate at its fastest level: the text entries shrink nearly as much as at the
        // default level, and a save of a large model no longer waits on the compressor.
        if (archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
            archive_write_zip_set_compression_deflate(archive_) != ARCHIVE_OK ||
            archive_write_set_option(archive_, "zip", "compression-level", "1") != ARCHIVE_OK) {
            fail("zip format");
            return;
        }
        if (archive_write_open_filename(archive_, path.c_str()) != ARCHIVE_OK) fail("open");
    }
    ~ZipWriter() {
        if (archive_) archive_write_free(archive_);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Image files are compressed already and gain nothing from Deflate: they are stored as
    // they are.
    enum class Packing { Deflate, Store };

    void addBytes(const std::string& name, const void* data, size_t size) {
        if (!ok() || !header(name, size, Packing::Deflate)) return;
        writeData(name, data, size);
    }

    void addFile(const std::string& name, const std::string& source, Packing packing) {
        if (!ok()) return;
        std::ifstream in(fs::path(source), std::ios::binary);
        std::error_code ec;
        auto size = fs::file_size(fs::path(source), ec);
        if (!in || ec) {
            error_ = "cannot read " + source;
            return;
        }
        if (!header(name, static_cast<size_t>(size), packing)) return;
        std::vector<char> chunk(1 << 16);
        uintmax_t left = size;
        while (left > 0 && ok()) {
            size_t want = static_cast<size_t>(std::min<uintmax_t>(left, chunk.size()));
            in.read(chunk.data(), static_cast<std::streamsize>(want));
            if (static_cast<size_t>(in.gcount()) != want) {
                error_ = source + " changed while it was packed";
                return;
            }
            writeData(name, chunk.data(), want);
            left -= want;
        }
    }

    // An entry of `size` bytes whose data follows through append().
    void begin(const std::string& name, uint64_t size, Packing packing) {
        if (ok()) header(name, static_cast<size_t>(size), packing);
        current_ = name;
    }
    void append(const void* data, size_t size) {
        if (ok()) writeData(current_, data, size);
    }

    bool close() {
        if (!archive_) return false;
        if (archive_write_close(archive_) != ARCHIVE_OK && ok()) fail("close");
        archive_write_free(archive_);
        archive_ = nullptr;
        return ok();
    }

private:
    bool header(const std::string& name, size_t size, Packing packing) {
        const int method = packing == Packing::Store ? archive_write_zip_set_compression_store(archive_)
                                                     : archive_write_zip_set_compression_deflate(archive_);
        if (method != ARCHIVE_OK) {
            fail("compression of " + name);
            return false;
        }
        archive_entry* entry = archive_entry_new();
        if (!entry) {
            error_ = "cannot create a zip entry";
            return false;
        }
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_size(entry, static_cast<la_int64_t>(size));
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_mtime(entry, std::time(nullptr), 0);
        int r = archive_write_header(archive_, entry);
        archive_entry_free(entry);
        if (r != ARCHIVE_OK) {
            fail("entry " + name);
            return false;
        }
        return true;
    }

    void writeData(const std::string& name, const void* data, size_t size) {
        const auto* p = static_cast<const char*>(data);
        while (size > 0) {
            la_ssize_t n = archive_write_data(archive_, p, size);
            if (n <= 0) {
                fail("data of " + name);
                return;
            }
            p += n;
            size -= static_cast<size_t>(n);
        }
    }

    void fail(const std::string& what) {
        const char* message = archive_ ? archive_error_string(archive_) : nullptr;
        error_ = what + ": " + (message ? message : "zip writer error");
    }

    archive* archive_;
    std::string error_;
    std::string current_;
};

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
    for (size_t i = 0; i < session.materials.size(); ++i) {
        const Material& m = session.materials[i];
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
        for (const auto& t : textures[i])
            jt.push_back({{"source", t.source}, {"entry", t.entry.empty() ? Json(nullptr) : Json(t.entry)}});
        jm["textures"] = std::move(jt);
        manifestText += (i ? ",\n  " : "\n  ") + jm.dump();
    }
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
    ZipWriter zip(temporary.path());
    zip.addBytes("manifest.json", manifestText.data(), manifestText.size());
    // The geometry is deflated at the fast level the archive is set to: stored, a model's
    // package grew to ten times its size for a third less save time.
    zip.begin("geometry.bin", geometry.bytes(), ZipWriter::Packing::Deflate);
    std::vector<float> readBack;
    for (const GeometryLayout::Span& span : geometry.spans()) {
        if (!span.file) {
            zip.append(span.data, span.count * sizeof(float));
            continue;
        }
        // Read back a piece at a time: the scratch file is never all in memory again.
        constexpr size_t kPiece = size_t{1} << 20;
        readBack.resize(std::min(span.count, kPiece));
        for (size_t done = 0; done < span.count;) {
            const size_t n = std::min(span.count - done, kPiece);
            if (!span.file->read(span.offset + done * sizeof(float), readBack.data(), n)) {
                if (error) *error = "cannot write " + target + ": the session's geometry file could not be read";
                return false;
            }
            zip.append(readBack.data(), n * sizeof(float));
            done += n;
        }
    }
    for (const auto& [entry, source] : files) zip.addFile(entry, source, ZipWriter::Packing::Store);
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
