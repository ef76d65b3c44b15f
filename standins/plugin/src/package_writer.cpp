// Writes a session's scene as a package file: a zip (Deflate) of manifest.json,
// geometry.bin, the thumbnail and the texture files. The archive is written to a temporary
// file beside the target and renamed over it only once it is complete, so the target is
// either the whole new package or untouched.
#include <archive.h>
#include <archive_entry.h>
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

class GeometryBuffer {
public:
    Json add(const float* data, size_t count) {
        Json ref = {{"offset", bytes_.size()}, {"count", count}};
        const auto* p = reinterpret_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + count * sizeof(float));
        return ref;
    }
    Json add(const std::vector<float>& v) { return add(v.data(), v.size()); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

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
        if (archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
            archive_write_zip_set_compression_deflate(archive_) != ARCHIVE_OK) {
            fail("zip format");
            return;
        }
        archive_write_set_options(archive_, "zip:compression-level=9");  // best effort
        if (archive_write_open_filename(archive_, path.c_str()) != ARCHIVE_OK) fail("open");
    }
    ~ZipWriter() {
        if (archive_) archive_write_free(archive_);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    void addBytes(const std::string& name, const void* data, size_t size) {
        if (!ok() || !header(name, size)) return;
        writeData(name, data, size);
    }

    void addFile(const std::string& name, const std::string& source) {
        if (!ok()) return;
        std::ifstream in(fs::path(source), std::ios::binary);
        std::error_code ec;
        auto size = fs::file_size(fs::path(source), ec);
        if (!in || ec) {
            error_ = "cannot read " + source;
            return;
        }
        if (!header(name, static_cast<size_t>(size))) return;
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

    bool close() {
        if (!archive_) return false;
        if (archive_write_close(archive_) != ARCHIVE_OK && ok()) fail("close");
        archive_write_free(archive_);
        archive_ = nullptr;
        return ok();
    }

private:
    bool header(const std::string& name, size_t size) {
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
};

std::string TemporaryBeside(const fs::path& target) {
    static std::atomic<uint64_t> counter{0};
    fs::path dir = target.parent_path();
    std::string name = "." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                       std::to_string(counter.fetch_add(1)) + ".partial";
    return (dir / name).string();
}

}  // namespace

bool WritePackageFile(Scene scene, const std::string& thumbnailPath, const std::string& target, std::string* error) {
    // Texture files: one entry per distinct file that exists now.
    std::map<std::string, std::string> entryOf;  // source path -> entry name ("" when missing)
    std::vector<std::pair<std::string, std::string>> files;  // entry, source
    for (auto& material : scene.materials) {
        material.textures.clear();
        for (const std::string& source : TextureSources(material)) {
            auto [it, fresh] = entryOf.emplace(source, std::string());
            if (fresh && IsRegularFile(source)) {
                it->second = "textures/" + std::to_string(files.size()) + "_" + FileName(source);
                files.emplace_back(it->second, source);
            }
            material.textures.push_back(TextureFile{source, it->second});
        }
    }
    std::string thumbnailEntry;
    if (IsRegularFile(thumbnailPath)) {
        thumbnailEntry = "thumbnail" + fs::path(thumbnailPath).extension().string();
        files.emplace_back(thumbnailEntry, thumbnailPath);
    }

    GeometryBuffer geometry;
    Json manifest;
    manifest["format"] = "orvex-package";
    manifest["format_version"] = 1;
    manifest["material_version"] = scene.materialVersion;
    manifest["metadata"] = scene.metadata;
    manifest["thumbnail"] = thumbnailEntry.empty() ? Json(nullptr) : Json(thumbnailEntry);
    Json materials = Json::array();
    for (const auto& m : scene.materials) {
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
        Json textures = Json::array();
        for (const auto& t : m.textures)
            textures.push_back({{"source", t.source}, {"entry", t.entry.empty() ? Json(nullptr) : Json(t.entry)}});
        jm["textures"] = std::move(textures);
        materials.push_back(std::move(jm));
    }
    manifest["materials"] = std::move(materials);
    Json nodes = Json::array();
    for (const auto& n : scene.nodes) {
        Json jn = {{"path", n.path}, {"name", n.name}, {"matrix", geometry.add(n.matrix.data(), 16)}};
        jn["hint_triangles"] = n.hintTriangles ? Json(*n.hintTriangles) : Json(nullptr);
        Json batches = Json::array();
        for (const auto& b : n.batches) {
            Json jb = {{"material", b.material}, {"mode", b.mode}, {"count", b.count}, {"vertices", b.vertexCount()}};
            jb["positions"] = geometry.add(b.positions);
            jb["normals"] = b.normals.empty() ? Json(nullptr) : geometry.add(b.normals);
            jb["uvs"] = geometry.add(b.uvs);
            batches.push_back(std::move(jb));
        }
        jn["batches"] = std::move(batches);
        nodes.push_back(std::move(jn));
    }
    manifest["nodes"] = std::move(nodes);
    Json duplicates = Json::array();
    for (const auto& d : scene.duplicates)
        duplicates.push_back(
            {{"path", d.path}, {"source", d.source}, {"name", d.name}, {"matrix", geometry.add(d.matrix.data(), 16)}});
    manifest["duplicates"] = std::move(duplicates);
    const std::string manifestText = manifest.dump(1) + "\n";

    const fs::path targetPath(target);
    const std::string temporary = TemporaryBeside(targetPath);
    bool written = false;
    {
        ZipWriter zip(temporary);
        zip.addBytes("manifest.json", manifestText.data(), manifestText.size());
        zip.addBytes("geometry.bin", geometry.bytes().data(), geometry.bytes().size());
        for (const auto& [entry, source] : files) zip.addFile(entry, source);
        written = zip.close();
        if (!written && error) *error = "cannot write " + target + ": " + zip.error();
    }
    if (written) {
        std::error_code ec;
        fs::rename(fs::path(temporary), targetPath, ec);
        if (ec) {
            written = false;
            if (error) *error = "cannot write " + target + ": " + ec.message();
        }
    }
    if (!written) {
        std::error_code ignored;
        fs::remove(fs::path(temporary), ignored);
    }
    return written;
}

}  // namespace orvex_plugin::detail
