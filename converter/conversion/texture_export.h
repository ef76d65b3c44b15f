#pragma once
// Texture files of converted materials: the file name's extension chosen so the renderer
// can read the file, and the file written into the context's texture folder.
#include <string>

#include "orvex_host/su_api.h"

// Keeps a ".jpg"/".jpeg" name unless the texture uses its alpha channel (then ".png" is
// appended, the old extension staying before it), keeps ".bmp", ".png", ".tif", ".tiff"
// and ".tga" (any case), and appends ".png" to anything else.
std::string NormalizeTextureFileName(const std::string& file_name, bool uses_alpha);

// The file name as one plain name inside a folder. Texture names come from the model:
// path separators, a drive colon and control characters (NUL included) become "_", and a
// name that would be "." or ".." has its dots replaced too, so no name reaches outside the
// folder. Every other name stays exactly as it is.
std::string SafeTextureFileName(const std::string& file_name);

// Writes the texture into the folder (created with its parents when missing; a failure to
// create it throws std::filesystem::filesystem_error) and returns the file's UTF-8 path:
// the folder text, followed by a separator unless it ends with one, and the file name
// made safe. Nothing is written for a texture of zero size, nor when the folder text is
// empty (no folder has been set), but the path is returned.
// The file appears complete or not at all: the host writes a temporary file of a name
// unique to this call in the same folder, which is then renamed into place, so several
// threads may export the same texture to the same folder at once.
std::string ExportTexture(const std::string& texture_folder, SUTextureRef texture, const std::string& file_name);
