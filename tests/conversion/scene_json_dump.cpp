// Writes the scenes text and the package side file of a model file, for the check that
// reads them with a standard JSON parser and compares them with the model file itself.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "converter/conversion/scene_json.h"
#include "orvex_host/su_api.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <model file> <output folder>\n", argv[0]);
        return 2;
    }
    SUModelRef model = SU_INVALID;
    if (SUModelCreateFromFile(&model, argv[1]) != SU_ERROR_NONE) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    const std::filesystem::path out(argv[2]);
    std::filesystem::create_directories(out);
    std::ofstream(out / "scenes.json", std::ios::binary) << ScenesToJsonText(model);
    const bool written = WritePackageSceneFile(model, (out / "side.json").u16string(), (out / "model.zizodo").u16string());
    SUModelRelease(&model);
    return written ? 0 : 1;
}
