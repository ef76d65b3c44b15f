// Saving a session of a multi-part package and unpacking it into the part's folder.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "converter/services/plugin_scene_writer.h"
#include "orvex_plugin/package_limits.h"
#include "platform/zip_records.h"

namespace fs = std::filesystem;

namespace {

// Splits an entry or link name into its components; both separators count, since a zip
// written on Windows may use either.
std::vector<std::string> Components(const std::string& name) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : name) {
        if (c == '/' || c == '\\') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

bool IsAbsoluteName(const std::string& name) {
    if (name.empty()) return false;
    if (name[0] == '/' || name[0] == '\\') return true;
    return name.size() >= 2 && name[1] == ':';  // a drive letter
}

// An entry name that stays inside the target: relative and without "..".
bool IsSafeEntryName(const std::string& name) {
    if (name.empty() || IsAbsoluteName(name)) return false;
    for (const std::string& part : Components(name))
        if (part == "..") return false;
    return true;
}

// A symbolic link at `entry` pointing at `link` resolves inside the target.
bool LinkStaysInside(const std::string& entry, const char* link) {
    if (!link || !*link || IsAbsoluteName(link)) return false;
    std::vector<std::string> at = Components(entry);
    at.pop_back();  // the link's own name: the target is relative to its folder
    for (const std::string& part : Components(link)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
        } else {
            at.push_back(part);
        }
    }
    return true;
}

bool CopyData(archive* in, archive* out) {
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return true;
        if (r != ARCHIVE_OK) return false;
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return false;
    }
}

// Extracts every entry, named as `listed` (the central directory, in the order of the
// entries' data) names it; false at the first entry that is refused, damaged or cannot be
// written. `written` receives every path created, in order.
bool ExtractAll(archive* in, const std::vector<platform::zip::CentralEntry>& listed, const fs::path& target,
                std::vector<fs::path>& written) {
    archive* out = archive_write_disk_new();
    if (!out) return false;
    // The names are joined to the target here (libarchive extracts relative to the working
    // directory, which worker threads must not change), so absolute names and ".." are
    // refused before the join; libarchive still refuses ".." in the joined path and any
    // write through a symbolic link on disk, and replaces an existing file rather than
    // writing through it.
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_UNLINK);
    bool ok = true;
    for (size_t next = 0;; ++next) {
        archive_entry* entry = nullptr;
        // A warning is a name the zip reader could not convert to the process's locale: the
        // name taken is the archive's own bytes.
        const int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        if ((r != ARCHIVE_OK && r != ARCHIVE_WARN) || next == listed.size()) {
            ok = false;
            break;
        }
        const std::string entryName = platform::zip::StoredName(listed[next]);
        if (!IsSafeEntryName(entryName) || !platform::zip::ShownAt(archive_entry_pathname(entry), entryName)) {
            ok = false;
            break;
        }
        if (archive_entry_filetype(entry) == AE_IFLNK && !LinkStaysInside(entryName, archive_entry_symlink(entry))) {
            ok = false;
            break;
        }
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            if (!IsSafeEntryName(hardlink)) {
                ok = false;
                break;
            }
            archive_entry_copy_hardlink(entry, (target / hardlink).c_str());
        }
        const fs::path dest = target / entryName;
        archive_entry_copy_pathname(entry, dest.c_str());
        if (archive_write_header(out, entry) != ARCHIVE_OK) {
            ok = false;
            break;
        }
        written.push_back(dest);
        if (!CopyData(in, out)) {
            ok = false;
            break;
        }
        if (archive_write_finish_entry(out) != ARCHIVE_OK) {
            ok = false;
            break;
        }
    }
    if (archive_write_close(out) != ARCHIVE_OK) ok = false;
    archive_write_free(out);
    return ok;
}

}  // namespace

std::u16string UnpackPart(const std::u16string& package, const std::u16string& target) {
    const fs::path file(package);
    const fs::path folder = target.empty() ? file.parent_path() / file.stem() : fs::path(target);
    fs::create_directories(folder);

    // The entries' names come from the central directory, read first.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    std::vector<platform::zip::CentralEntry> listed;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !platform::zip::ReadCentralDirectory(std::uint64_t(st.st_size), platform::zip::FileReadAt(fd),
                                             orvex_plugin::CurrentPackageLimits().maxEntries, listed)
             .empty())
        return {};
    archive* in = archive_read_new();
    if (!in) return {};
    archive_read_support_format_zip(in);
    std::vector<fs::path> written;
    const bool ok = archive_read_open_fd(in, fd, 1 << 16) == ARCHIVE_OK && ExtractAll(in, listed, folder, written);
    archive_read_close(in);
    archive_read_free(in);
    if (!ok) {
        // A part unpacked halfway must not pass for a whole one.
        for (auto it = written.rbegin(); it != written.rend(); ++it) {
            std::error_code ec;
            fs::remove(*it, ec);
        }
        return {};
    }
    return target.empty() ? folder.u16string() : target;
}

std::u16string SaveSessionPackage(OrvexSession session, const std::u16string& folder) {
    if (session == 0) return {};
    fs::path dir(folder);
    if (!dir.has_filename()) dir = dir.parent_path();  // "parts/a/" names the folder "a"
    fs::create_directories(dir);
    const fs::path file = dir / (dir.filename().u16string() + u".zizodo");
    bool saved = false;
    UnderPluginSaveLock([&] {
        OrvexSetThumbnailPath(session, u"");
        saved = OrvexSaveRawToZizodo(session, file.u16string().c_str());
    });
    if (!saved) return {};
    const std::u16string result = UnpackPart(file.u16string(), folder);
    fs::remove(file);
    return result;
}
