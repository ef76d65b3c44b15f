// Reads package files and multi-part containers back. Everything in them is untrusted:
// entry names, sizes, the manifest's types and every buffer reference are checked before
// use, and anything malformed or unsafe is a PackageError.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "bounded_json.h"
#include "orvex_plugin/package.h"
#include "orvex_plugin/package_limits.h"
#include "platform/zip_records.h"
#include "scratch_file.h"

namespace orvex_plugin {
namespace {

using Json = nlohmann::json;

// The entry's name with "/" separators and without "." or empty components; absolute
// names, drive letters and ".." are refused, since whoever unpacks the archive would
// write outside the folder meant for it.
std::string SafeEntryName(const std::string& raw) {
    if (raw.empty()) throw PackageError("an entry has no name");
    if (raw[0] == '/' || raw[0] == '\\') throw PackageError("entry with an absolute path: " + raw);
    if (raw.size() >= 2 && raw[1] == ':') throw PackageError("entry with a drive letter: " + raw);
    std::string out;
    size_t start = 0;
    while (start <= raw.size()) {
        size_t end = raw.find_first_of("/\\", start);
        if (end == std::string::npos) end = raw.size();
        std::string part = raw.substr(start, end - start);
        if (part == "..") throw PackageError("entry with \"..\" in its path: " + raw);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

// The scratch file of one read: the entries that do not fit the reader's memory setting
// wait there one after the other, and it is removed by the system once closed.
class ScratchFile {
public:
    ScratchFile() {
        std::error_code ec;
        const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
        fd_ = ec ? -1 : detail::OpenScratchFile(folder);
        if (fd_ < 0) throw PackageError(std::string("no scratch file for a large entry: ") + std::strerror(errno));
    }
    ~ScratchFile() { ::close(fd_); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Where the next bytes appended go.
    uint64_t end() const { return end_; }
    void append(const void* data, size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::pwrite(fd_, p, size, off_t(end_));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw PackageError(std::string("cannot keep a large entry aside: ") + std::strerror(errno));
            p += n;
            size -= size_t(n);
            end_ += uint64_t(n);
        }
    }
    void read(uint64_t offset, void* out, size_t size) const {
        if (!detail::ReadFully(fd_, out, size, offset)) throw PackageError("cannot read back a large entry");
    }

private:
    int fd_ = -1;
    uint64_t end_ = 0;
};

// An entry's bytes: in memory, or, past the reader's memory setting, in the read's scratch
// file, read back a piece at a time.
class EntryBytes {
public:
    uint64_t size() const { return size_; }
    bool inFile() const { return file_ != nullptr; }

    void append(const void* data, size_t n) {
        if (file_) {
            file_->append(data, n);
        } else {
            const auto* p = static_cast<const uint8_t*>(data);
            memory_.insert(memory_.end(), p, p + n);
        }
        size_ += n;
    }
    // From here on the bytes go to the scratch file (which takes nothing else meanwhile),
    // those held so far with them.
    void moveTo(std::shared_ptr<ScratchFile> file) {
        file_ = std::move(file);
        start_ = file_->end();
        if (!memory_.empty()) file_->append(memory_.data(), memory_.size());
        memory_.clear();
        memory_.shrink_to_fit();
    }
    void read(uint64_t offset, void* out, size_t n) const {
        if (n == 0) return;
        if (file_)
            file_->read(start_ + offset, out, n);
        else
            std::memcpy(out, memory_.data() + offset, n);
    }
    // The whole entry, in memory.
    std::vector<uint8_t> take() {
        if (!file_) return std::move(memory_);
        if (size_ > std::numeric_limits<size_t>::max()) throw PackageError("entry too large for memory");
        std::vector<uint8_t> out(static_cast<size_t>(size_));
        read(0, out.data(), out.size());
        return out;
    }

    // The bytes one at a time, read from the file a block at a time: a manifest in the
    // scratch file is parsed from there, never held whole.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        Iterator(const EntryBytes* bytes, uint64_t at) : at_(at) {
            if (bytes) {
                block_ = std::make_shared<Block>();
                block_->bytes = bytes;
            }
        }
        reference operator*() const {
            Block& b = *block_;
            if (at_ < b.first || at_ >= b.first + b.data.size()) {
                const uint64_t n = std::min<uint64_t>(kBlock, b.bytes->size() - at_);
                b.data.resize(static_cast<size_t>(n));
                b.bytes->read(at_, b.data.data(), b.data.size());
                b.first = at_;
            }
            return b.data[static_cast<size_t>(at_ - b.first)];
        }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const Iterator& o) const { return at_ == o.at_; }
        bool operator!=(const Iterator& o) const { return at_ != o.at_; }

    private:
        static constexpr uint64_t kBlock = uint64_t{1} << 16;
        struct Block {
            const EntryBytes* bytes = nullptr;
            std::vector<char> data;
            uint64_t first = 0;
        };
        std::shared_ptr<Block> block_;  // shared by copies: the parser copies its iterators
        uint64_t at_;
    };

    // The entry as JSON, parsed where it lies.
    template <class J>
    J parseJson() const {
        if (!file_) return ParseBoundedJson<J>(memory_.begin(), memory_.end());
        return ParseBoundedJson<J>(Iterator(this, 0), Iterator(nullptr, size_));
    }

private:
    std::vector<uint8_t> memory_;
    std::shared_ptr<ScratchFile> file_;
    uint64_t start_ = 0;  // of the bytes in the file
    uint64_t size_ = 0;
};

using Entries = std::map<std::string, EntryBytes>;

struct Reader {
    archive* a = archive_read_new();
    ~Reader() {
        if (a) archive_read_free(a);
    }
    [[noreturn]] void fail(const std::string& what) const {
        const char* message = archive_error_string(a);
        throw PackageError(what + (message ? std::string(": ") + message : std::string()));
    }
};

// Every entry of the archive, checked against the package limits as it is met: its
// declared size before a byte is read, and the bytes it really holds as they come. The
// entries' bytes are held in memory up to the limits' memory setting, taken together;
// entries past it wait in the read's scratch file.
//
// The archive's own records are checked first (`readAt` gives its `size` bytes, the same
// that `open` hands the zip reader): a package cut short or damaged in its central
// directory must not read as a whole one, and the zip reader alone would read the entries
// it still finds. Each entry's bytes are then held against the size and checksum the
// central directory gives.
template <class Open>
Entries ReadEntries(uint64_t size, const platform::zip::ReadAt& readAt, Open&& open, bool headersOnly) {
    const PackageLimits limits = CurrentPackageLimits();
    ArchiveBudget budget(limits);
    auto refuse = [](const std::string& why) {
        if (!why.empty()) throw PackageError(why);
    };
    std::vector<platform::zip::CentralEntry> listed;
    refuse(platform::zip::ReadCentralDirectory(size, readAt, limits.maxEntries, listed));
    size_t next = 0;  // in `listed`, which is in the order of the entries' data, as the zip reader meets them
    Reader r;
    if (!r.a) throw PackageError("cannot create the zip reader");
    archive_read_support_format_zip(r.a);
    archive_read_support_filter_all(r.a);
    if (open(r.a) != ARCHIVE_OK) r.fail("not a readable zip");
    Entries entries;
    uint64_t inMemory = 0;
    std::shared_ptr<ScratchFile> scratch;
    auto moveToFile = [&](EntryBytes& data) {
        if (!scratch) scratch = std::make_shared<ScratchFile>();
        data.moveTo(scratch);
    };
    std::vector<uint8_t> chunk(size_t{1} << 16);
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(r.a, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) r.fail("unreadable zip entry");
        if (next == listed.size()) throw PackageError("an entry the central directory does not list");
        const platform::zip::CentralEntry& expected = listed[next++];
        // The name is the bytes the archive holds (its local header holds the same), not
        // the zip reader's, which depends on the process's locale.
        const std::string stored = platform::zip::StoredName(expected);
        const std::string name = SafeEntryName(stored);
        if (!platform::zip::ShownAt(archive_entry_pathname(entry), stored))
            throw PackageError("entry " + name + " is not where the central directory lists it");
        refuse(budget.entry(name));
        const auto type = archive_entry_filetype(entry);
        // A name ending in "/" is a folder, whatever the attributes (the zip reader tells it
        // by the name too, but cannot when it shows none).
        if (type == AE_IFDIR || expected.directory) continue;
        if (type != AE_IFREG || archive_entry_hardlink(entry) || archive_entry_symlink(entry))
            throw PackageError("entry that is not a plain file: " + name);
        if (name.empty()) continue;
        if (entries.count(name)) throw PackageError("entry stored twice: " + name);
        const bool declared = archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0;
        const uint64_t declaredSize = declared ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
        refuse(budget.check(declaredSize));
        EntryBytes& data = entries[name];
        if (headersOnly) continue;
        // An empty entry has nothing to inflate (and the zip reader's LZMA refuses the empty
        // stream a valid archive holds for one); its checksum is that of no bytes.
        uint32_t crc = 0;
        if (expected.size > 0) {
            if (declaredSize > limits.readerMemoryBytes - inMemory) moveToFile(data);
            for (;;) {
                la_ssize_t n = archive_read_data(r.a, chunk.data(), chunk.size());
                if (n < 0) r.fail("corrupt data in " + name);
                if (n == 0) break;
                refuse(budget.grow(static_cast<uint64_t>(n)));
                if (!data.inFile() && data.size() + static_cast<uint64_t>(n) > limits.readerMemoryBytes - inMemory)
                    moveToFile(data);
                data.append(chunk.data(), static_cast<size_t>(n));
                crc = crc32_gzip_refl(crc, chunk.data(), static_cast<uint64_t>(n));
            }
        }
        if (data.size() != expected.size || crc != expected.crc)
            throw PackageError("corrupt data in " + name + ": its size or checksum is not the central directory's");
        if (!data.inFile()) inMemory += data.size();
    }
    if (next != listed.size()) throw PackageError("entry " + listed[next].name + " of the central directory cannot be read");
    return entries;
}

Entries ReadFileEntries(const std::string& path, bool headersOnly = false) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw PackageError("not a readable zip: " + path + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw PackageError("not a readable zip: " + path + ": not a file");
    return ReadEntries(uint64_t(st.st_size), platform::zip::FileReadAt(fd),
                       [&](archive* a) { return archive_read_open_fd(a, fd, 1 << 16); }, headersOnly);
}

Entries ReadMemoryEntries(const std::vector<uint8_t>& bytes, bool headersOnly = false) {
    auto readAt = [&bytes](uint64_t offset, void* out, size_t n) {
        if (offset > bytes.size() || n > bytes.size() - offset) return false;
        if (n > 0) std::memcpy(out, bytes.data() + offset, n);
        return true;
    };
    return ReadEntries(bytes.size(), readAt,
                       [&](archive* a) { return archive_read_open_memory(a, bytes.data(), bytes.size()); }, headersOnly);
}

uint64_t Unsigned(const Json& j, const char* key) {
    const Json& v = j.at(key);
    if (!v.is_number_unsigned()) throw PackageError(std::string("\"") + key + "\" is not a count");
    return v.get<uint64_t>();
}

int32_t Int32(const Json& j, const char* key) {
    const Json& v = j.at(key);
    if (!v.is_number_integer()) throw PackageError(std::string("\"") + key + "\" is not an integer");
    int64_t value = v.get<int64_t>();
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        throw PackageError(std::string("\"") + key + "\" is out of range");
    return static_cast<int32_t>(value);
}

std::string Text(const Json& j, const char* key) {
    const Json& v = j.at(key);
    if (!v.is_string()) throw PackageError(std::string("\"") + key + "\" is not a text");
    return v.get<std::string>();
}

const Json& List(const Json& j, const char* key) {
    const Json& v = j.at(key);
    if (!v.is_array()) throw PackageError(std::string("\"") + key + "\" is not a list");
    return v;
}

// The arrays a manifest references, taken together, may hold no more than geometry.bin's
// bytes: the writer lays every array out once, one after the other, so a manifest that
// references more makes arrays share bytes, and each reference would copy the shared bytes
// again (64 batches over one 60 MB region of a 59 KB package would take 3.8 GB). The check
// keeps what the reader allocates for arrays within the size of geometry.bin.
class Buffers {
public:
    explicit Buffers(const EntryBytes& bytes) : bytes_(bytes), unclaimed_(bytes.size()) {}

    std::vector<float> floats(const Json& ref, uint64_t expected, const char* what) {
        if (!ref.is_object()) throw PackageError(std::string(what) + ": not a buffer reference");
        uint64_t offset = Unsigned(ref, "offset");
        uint64_t count = Unsigned(ref, "count");
        if (count != expected)
            throw PackageError(std::string(what) + ": " + std::to_string(count) + " floats where " +
                               std::to_string(expected) + " belong");
        if (offset % sizeof(float) != 0 || offset > bytes_.size() || count > (bytes_.size() - offset) / sizeof(float))
            throw PackageError(std::string(what) + ": outside geometry.bin");
        if (count > unclaimed_ / sizeof(float))
            throw PackageError(std::string(what) + ": geometry.bin referenced more than once");
        unclaimed_ -= count * sizeof(float);
        std::vector<float> out(static_cast<size_t>(count));
        bytes_.read(offset, out.data(), out.size() * sizeof(float));
        return out;
    }

    Matrix matrix(const Json& ref, const char* what) {
        std::vector<float> v = floats(ref, 16, what);
        Matrix m;
        std::copy(v.begin(), v.end(), m.begin());
        return m;
    }

private:
    const EntryBytes& bytes_;
    uint64_t unclaimed_;  // bytes of geometry.bin no reference has taken yet
};

float FloatValue(const Json& v) {
    if (v.is_number()) return static_cast<float>(v.get<double>());
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        if (s == "nan") return std::numeric_limits<float>::quiet_NaN();
        if (s == "inf") return std::numeric_limits<float>::infinity();
        if (s == "-inf") return -std::numeric_limits<float>::infinity();
    }
    throw PackageError("a float property holds no number");
}

EntryBytes Take(Entries& entries, const std::string& name) {
    auto it = entries.find(name);
    if (it == entries.end()) throw PackageError("no " + name + " in the package");
    EntryBytes data = std::move(it->second);
    entries.erase(it);
    return data;
}

TriangleBatch ReadBatch(const Json& jb, Buffers& buffers) {
    TriangleBatch b;
    b.material = Text(jb, "material");
    b.mode = Int32(jb, "mode");
    const uint64_t count = Unsigned(jb, "count");
    if (count > std::numeric_limits<uint32_t>::max()) throw PackageError("batch count out of range");
    b.count = static_cast<uint32_t>(count);
    const uint64_t vertices = Unsigned(jb, "vertices");
    uint64_t expected = 0;
    switch (b.mode) {
        case 0: expected = count * 3; break;
        case 2: expected = count == 2 ? 6 : 0; break;
        case 4: expected = count % 3 == 0 ? count : 0; break;
        default: throw PackageError("batch of unknown mode " + std::to_string(b.mode));
    }
    if (vertices == 0 || vertices != expected) throw PackageError("batch vertices disagree with its count and mode");
    b.positions = buffers.floats(jb.at("positions"), vertices * 3, "positions");
    if (!jb.at("normals").is_null()) b.normals = buffers.floats(jb.at("normals"), vertices * 3, "normals");
    b.uvs = buffers.floats(jb.at("uvs"), vertices * 2, "texture coordinates");
    return b;
}

Package ParsePackage(Entries entries) {
    try {
        const EntryBytes geometry = Take(entries, "geometry.bin");
        Json manifest = Take(entries, "manifest.json").parseJson<Json>();
        if (!manifest.is_object() || !manifest.contains("format") || manifest.at("format") != "orvex-package")
            throw PackageError("manifest.json is not a package manifest");
        if (Int32(manifest, "format_version") != 1) throw PackageError("unknown package format version");
        Buffers buffers(geometry);
        Package package;
        Scene& scene = package.scene;
        scene.materialVersion = Int32(manifest, "material_version");
        scene.metadata = Text(manifest, "metadata");
        const Json& thumbnail = manifest.at("thumbnail");
        if (!thumbnail.is_null()) {
            if (!thumbnail.is_string()) throw PackageError("\"thumbnail\" is not a text");
            package.thumbnailEntry = thumbnail.get<std::string>();
            if (!entries.count(package.thumbnailEntry)) throw PackageError("the thumbnail entry is missing");
        }
        for (const Json& jm : List(manifest, "materials")) {
            Material m;
            m.name = Text(jm, "name");
            m.type = Int32(jm, "type");
            for (const Json& jp : List(jm, "properties")) {
                MaterialProperty p;
                p.key = Text(jp, "key");
                const std::string type = Text(jp, "type");
                if (type == "int") {
                    p.value.type = PropertyValue::Type::Int;
                    p.value.i = Int32(jp, "value");
                } else if (type == "float") {
                    p.value.type = PropertyValue::Type::Float;
                    p.value.f = FloatValue(jp.at("value"));
                } else if (type == "string") {
                    p.value.type = PropertyValue::Type::String;
                    p.value.s = Text(jp, "value");
                } else {
                    throw PackageError("property of unknown type " + type);
                }
                m.properties.push_back(std::move(p));
            }
            if (jm.contains("xml")) m.xml = Text(jm, "xml");
            for (const Json& jt : List(jm, "textures")) {
                TextureFile t;
                t.source = Text(jt, "source");
                if (!jt.at("entry").is_null()) {
                    t.entry = Text(jt, "entry");
                    if (!entries.count(t.entry)) throw PackageError("texture entry missing: " + t.entry);
                }
                m.textures.push_back(std::move(t));
            }
            scene.materials.push_back(std::move(m));
        }
        // Paths looked up by hash: a package of 50 000 nodes searched its list once per node.
        std::unordered_set<std::string> nodePaths;
        for (const Json& jn : List(manifest, "nodes")) {
            Node n;
            n.path = Text(jn, "path");
            n.name = Text(jn, "name");
            n.matrix = buffers.matrix(jn.at("matrix"), "node matrix");
            if (!jn.at("hint_triangles").is_null()) {
                uint64_t hint = Unsigned(jn, "hint_triangles");
                if (hint > std::numeric_limits<uint32_t>::max()) throw PackageError("hint out of range");
                n.hintTriangles = static_cast<uint32_t>(hint);
            }
            for (const Json& jb : List(jn, "batches")) n.batches.push_back(ReadBatch(jb, buffers));
            if (!nodePaths.insert(n.path).second) throw PackageError("node written twice: " + n.path);
            scene.nodes.push_back(std::move(n));
        }
        for (const Json& jd : List(manifest, "duplicates")) {
            Duplicate d;
            d.path = Text(jd, "path");
            d.source = Text(jd, "source");
            d.name = Text(jd, "name");
            d.matrix = buffers.matrix(jd.at("matrix"), "duplicate matrix");
            if (!nodePaths.count(d.source)) throw PackageError("duplicate of a node the package lacks: " + d.source);
            scene.duplicates.push_back(std::move(d));
        }
        for (auto& [name, data] : entries) package.files.emplace(name, data.take());
        return package;
    } catch (const nlohmann::json::exception& e) {
        throw PackageError(std::string("manifest.json: ") + e.what());
    } catch (const JsonTooDeep&) {
        throw PackageError("manifest.json: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
}

// The container's own entries, and each part parsed in folder order and handed to
// `onPart`, then freed before the next is parsed. Every folder that holds files is a part
// and must be whole: the writer never leaves one without its manifest, so a part missing
// it is damage, not a part to pass over. (The empty folder of a part whose save failed
// holds no files and never becomes a part.)
Container ContainerOf(Entries entries, const std::function<void(ContainerPart&)>& onPart) {
    Container container;
    const std::vector<uint8_t> groupInfo = Take(entries, "groupinfo.json").take();
    container.groupInfo.assign(groupInfo.begin(), groupInfo.end());
    container.hasIcon = entries.count("icon.png") != 0;
    std::map<std::string, Entries> folders;
    for (auto& [name, data] : entries) {
        size_t cut = name.find('/');
        if (cut == std::string::npos) continue;  // loose files beside the parts
        folders[name.substr(0, cut)].emplace(name.substr(cut + 1), std::move(data));
    }
    entries.clear();
    for (auto it = folders.begin(); it != folders.end(); it = folders.erase(it)) {
        auto& [folder, partEntries] = *it;
        ContainerPart part{folder, {}};
        try {
            part.package = ParsePackage(std::move(partEntries));
        } catch (const PackageError& e) {
            throw PackageError("part " + folder + ": " + e.what());
        }
        onPart(part);
    }
    return container;
}

Container WholeContainerOf(Entries entries) {
    std::vector<ContainerPart> parts;
    Container container = ContainerOf(std::move(entries), [&](ContainerPart& part) { parts.push_back(std::move(part)); });
    container.parts = std::move(parts);
    return container;
}

}  // namespace

Package ReadPackage(const std::string& path) { return ParsePackage(ReadFileEntries(path)); }

Package ReadPackageBytes(const std::vector<uint8_t>& bytes) { return ParsePackage(ReadMemoryEntries(bytes)); }

bool IsContainer(const std::string& path) { return ReadFileEntries(path, true).count("groupinfo.json") != 0; }

Container ReadContainer(const std::string& path) { return WholeContainerOf(ReadFileEntries(path)); }

Container ReadContainerParts(const std::string& path, const std::function<void(ContainerPart&)>& onPart) {
    return ContainerOf(ReadFileEntries(path), onPart);
}

bool IsContainerBytes(const std::vector<uint8_t>& bytes) {
    return ReadMemoryEntries(bytes, true).count("groupinfo.json") != 0;
}

Container ReadContainerBytes(const std::vector<uint8_t>& bytes) { return WholeContainerOf(ReadMemoryEntries(bytes)); }

}  // namespace orvex_plugin
