/*
 * Each kick merges the pending lists into one pooled scene for the output file, running the
 * callbacks on the calling thread; without a file every call does nothing.
 */
#include "converter/ms/scene_cache_writer.h"

namespace ms {

SceneCacheOutputFile::~SceneCacheOutputFile() = default;

SceneCacheWriter::~SceneCacheWriter() {
    if (outputFile) {
        outputFile->flush();
        outputFile.reset();
    }
}

bool SceneCacheWriter::isExporting() { return outputFile && outputFile->isWriting(); }

void SceneCacheWriter::wait() {
    if (outputFile) outputFile->flush();
}

void SceneCacheWriter::kick() {
    if (!outputFile) return;
    if (onPrepare) onPrepare();
    // Checked after onPrepare, which may fill the lists; returning here skips the other callbacks
    // and leaves the lists as they are.
    if (assets.empty() && transforms.empty() && geometries.empty()) return;
    for (auto* list : {&transforms, &geometries})
        for (const auto& e : *list)
            if (e) e->updateDataFlags();
    // Ids outlive clear(), so a path written again keeps its number.
    idTable.assignEntityIds(transforms);
    idTable.assignEntityIds(geometries);

    auto scene = Scene::create();
    scene->settings = sceneSettings;
    for (auto* list : {&assets, &singleAssets, &materials, &trailingAssets})
        scene->assets.insert(scene->assets.end(), list->begin(), list->end());
    scene->entities = transforms;
    scene->entities.insert(scene->entities.end(), geometries.begin(), geometries.end());
    outputFile->write(std::move(scene), time);
    if (onSuccess) onSuccess();
    if (onComplete) onComplete();
    // Drops only this exporter's references; the scene holds its own.
    clear();
}

}  // namespace ms
