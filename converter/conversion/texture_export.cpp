#include "converter/conversion/texture_export.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "platform/debug_output.h"

namespace {

std::string lowerExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = name.substr(dot);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// A name for the temporary file that no other writer in this or another process picks,
// short enough for any file system, with the final name's extension, which tells the host
// the format to write.
std::string temporaryName(const std::string& final_name) {
    static std::atomic<unsigned long long> counter{0};
    std::string ext;
    const size_t dot = final_name.rfind('.');
    if (dot != std::string::npos && final_name.size() - dot <= 16) ext = final_name.substr(dot);
    return ".~tex" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ext;
}

}  // namespace

std::string NormalizeTextureFileName(const std::string& file_name, bool uses_alpha) {
    const std::string ext = lowerExtension(file_name);
    if (ext == ".jpg" || ext == ".jpeg") return uses_alpha ? file_name + ".png" : file_name;
    if (ext == ".bmp" || ext == ".png" || ext == ".tif" || ext == ".tiff" || ext == ".tga") return file_name;
    return file_name + ".png";
}

std::string SafeTextureFileName(const std::string& file_name) {
    std::string safe = file_name;
    for (char& c : safe) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) c = '_';
    }
    if (safe.empty() || safe == "." || safe == "..") safe.assign(std::max<size_t>(safe.size(), 1), '_');
    return safe;
}

std::string ExportTexture(const std::string& texture_folder, SUTextureRef texture, const std::string& file_name) {
    const std::string leaf = SafeTextureFileName(file_name);
    const std::string path = texture_folder + leaf;
    // A cache whose owner has not given it a folder yet has none: there is nowhere to
    // write, which is no reason to fail the conversion that needed the material (and
    // writing the bare name would drop the file in whatever the working directory is).
    if (texture_folder.empty()) {
        platform::DebugOutput("[OrvexConverter Log] ExportTexture: no texture folder is set; " + leaf + " is not written\n");
        return path;
    }
    const std::filesystem::path folder(texture_folder);
    if (!std::filesystem::exists(folder)) std::filesystem::create_directories(folder);

    size_t width = 0, height = 0;
    double s_scale = 0, t_scale = 0;
    SUTextureGetDimensions(texture, &width, &height, &s_scale, &t_scale);
    if (!std::filesystem::is_directory(folder) || width == 0 || height == 0) return path;

    const std::string temporary = texture_folder + temporaryName(leaf);
    std::error_code ec;
    if (SUTextureWriteToFile(texture, temporary.c_str()) == SU_ERROR_NONE) {
        std::filesystem::rename(temporary, path, ec);
        if (!ec) return path;
    }
    std::filesystem::remove(temporary, ec);
    platform::DebugOutput("[OrvexConverter Log] ExportTexture: the texture could not be written to " + path + "\n");
    return path;
}
