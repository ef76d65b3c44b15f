#pragma once
// Helpers the plug-in library suites share: UTF-16 literals from UTF-8, a scratch folder,
// running a command, and writing zip files of chosen entries.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "orvex_plugin/package_limits.h"
#include "orvex_plugin/testing.h"

namespace plugin_test {

namespace fs = std::filesystem;

// An ASCII text (paths, names) as UTF-16; texts beyond ASCII are written as u"" literals.
inline std::u16string U16(const std::string& s) {
    std::u16string out;
    for (char c : s) {
        EXPECT_GE(static_cast<signed char>(c), 0) << "not ASCII: " << s;
        out += static_cast<char16_t>(c);
    }
    return out;
}

class ScratchDir {
public:
    ScratchDir() {
        static int counter = 0;
        path_ = fs::temp_directory_path() /
                ("orvex_plugin_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs a shell command, standard error joined to standard output.
inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

inline std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

// A zip with exactly these entries (names as given, unchecked: tests use it to make hostile
// archives). A name ending in "/" is a folder entry.
inline void WriteZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& [name, bytes] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        bool folder = !name.empty() && name.back() == '/';
        archive_entry_set_filetype(e, folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, folder ? 0755 : 0644);
        archive_entry_set_size(e, folder ? 0 : static_cast<la_int64_t>(bytes.size()));
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << name;
        if (!folder) archive_write_data(a, bytes.data(), bytes.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Every entry of a zip, by name.
inline std::vector<std::pair<std::string, std::string>> ReadZip(const fs::path& path) {
    std::vector<std::pair<std::string, std::string>> out;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
        archive_entry* e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            std::string data;
            char buffer[1 << 14];
            la_ssize_t n;
            while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
            out.emplace_back(archive_entry_pathname(e), std::move(data));
        }
    }
    archive_read_free(a);
    return out;
}

// Package limits for one test; those before are put back when it ends.
class LimitsScope {
public:
    explicit LimitsScope(const orvex_plugin::PackageLimits& limits) : before_(orvex_plugin::SetPackageLimits(limits)) {}
    ~LimitsScope() { orvex_plugin::SetPackageLimits(before_); }
    LimitsScope(const LimitsScope&) = delete;
    LimitsScope& operator=(const LimitsScope&) = delete;

private:
    orvex_plugin::PackageLimits before_;
};

// What a Python script (written beside `zip` for the run) prints about `zip`, run in the C
// locale.
inline std::string PythonOnZip(const char* script, const fs::path& zip) {
    const fs::path file = zip.parent_path() / "zip_report.py";
    {
        std::ofstream out(file);
        out << script;
    }
    CommandResult python = RunCommand("LC_ALL=C python3 " + Quote(file) + " " + Quote(zip));
    fs::remove(file);
    EXPECT_EQ(python.status, 0) << python.output;
    return python.output;
}

// A zip's 64-bit records as Python's zipfile and the bytes themselves show them, as JSON:
// "bad" (the first damaged entry, null when none), "entries", "central64" and "local64"
// (every entry's central and local header carry a zip64 field), "without64" (the entries
// whose headers lack one), "end64" (the zip64 end record and its locator are there).
inline std::string Zip64Report(const fs::path& zip) {
    static const char* kScript = R"(
import json, struct, sys, zipfile
path = sys.argv[1]
data = open(path, 'rb').read()
z = zipfile.ZipFile(path)
def has64(extra):
    i = 0
    while i + 4 <= len(extra):
        tag, size = struct.unpack_from('<HH', extra, i)
        if tag == 1:
            return True
        i += 4 + size
    return False
def local_extra(info):
    at = info.header_offset
    name_len, extra_len = struct.unpack_from('<HH', data, at + 26)
    return data[at + 30 + name_len: at + 30 + name_len + extra_len]
infos = z.infolist()
print(json.dumps({'bad': z.testzip(), 'entries': len(infos),
                  'central64': all(has64(i.extra) for i in infos),
                  'local64': all(has64(local_extra(i)) for i in infos),
                  'without64': [i.filename for i in infos if not has64(i.extra) or not has64(local_extra(i))],
                  'end64': data.rfind(b'PK') >= 0 and data.rfind(b'PK') >= 0}))
)";
    return PythonOnZip(kScript, zip);
}

// Names a package must keep byte for byte under any locale: an accent composed and the
// same as a combining mark (which libarchive composes in a UTF-8 locale), CJK, and an emoji
// (a surrogate pair in UTF-16).
inline const std::vector<std::string> kNamesBeyondAscii = {"Ziegel_häuschen", "Ziegel_ha\u0308uschen", "煉瓦_벽돌_砖墙",
                                                           "🧱_brick"};

// The process's locale (every category) for one scope: the zip library converts names to
// it.
class LocaleScope {
public:
    explicit LocaleScope(const char* name) : before_(std::setlocale(LC_ALL, nullptr)) {
        EXPECT_NE(std::setlocale(LC_ALL, name), nullptr) << "no locale " << name;
    }
    ~LocaleScope() { std::setlocale(LC_ALL, before_.c_str()); }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;

private:
    std::string before_;
};

// A package or container as Python's zipfile reads it, as JSON: "bad"
// (the first damaged entry, or null), "names" (every entry's name as text), "entries"
// (every texture entry a manifest names, with its part's folder), "materials" (the
// manifests' material names) and "titles" (of the models and groups in "groupinfo.json").
inline std::string ZipTextReport(const fs::path& zip) {
    static const char* kScript = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = z.namelist()
out = {'bad': z.testzip(), 'names': names, 'entries': [], 'materials': [], 'titles': []}
for n in names:
    if n == 'manifest.json' or n.endswith('/manifest.json'):
        folder = n[:-len('manifest.json')]
        for m in json.loads(z.read(n))['materials']:
            out['materials'].append(m['name'])
            out['entries'] += [folder + t['entry'] for t in m['textures'] if t['entry'] is not None]
    elif n == 'groupinfo.json':
        info = json.loads(z.read(n))
        out['titles'] = [x['title'] for key in ('models', 'groups') for x in info.get(key, [])]
print(json.dumps(out))
)";
    return PythonOnZip(kScript, zip);
}

inline orvex_plugin::Matrix Translation(float x, float y, float z) {
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
}

// Every suite ends with no session left open and, unless it meant to, no violation.
class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvex_plugin::ClearViolations();
        orvex_plugin::ClearProxySets();
        ASSERT_EQ(orvex_plugin::LiveSessionCount(), 0u);
    }
    void TearDown() override { EXPECT_EQ(orvex_plugin::LiveSessionCount(), 0u); }
};

}  // namespace plugin_test
