#include "converter/conversion/texture_export.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/debug_output.h"

namespace {

std::string lowerExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = name.substr(dot);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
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
    // The live folder comes from the scripts, which may give it without the separator:
    // the name alone would put the file beside the folder, in its parent.
    const bool separated = texture_folder.empty() || texture_folder.back() == '/';
    const std::string path = texture_folder + (separated ? "" : "/") + leaf;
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

    // The host writes the picture over a name taken here, exclusively, beside the final
    // one (with its extension, which tells the host the format); the result is renamed
    // into place.
    platform::AtomicFile temporary{std::filesystem::path(path)};
    if (temporary.valid() && temporary.closeDescriptor() &&
        SUTextureWriteToFile(texture, temporary.temporaryPath().c_str()) == SU_ERROR_NONE && temporary.commit())
        return path;
    platform::DebugOutput("[OrvexConverter Log] ExportTexture: the texture could not be written to " + path + "\n");
    return path;
}
