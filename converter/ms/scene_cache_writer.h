#pragma once
// The exporter that would hand the pending scene to a scene-cache file instead of the
// renderer. Export parts keep one beside their sender; none of them is ever given an
// output file, so as used it only holds and releases its pending lists.
#include <memory>

#include "converter/ms/scene_exporter.h"

namespace ms {

// Where a cache writer's scenes would go: a file that appends scenes on a task of its own.
class SceneCacheOutputFile {
public:
    virtual ~SceneCacheOutputFile();
    // Whether its writer task still runs.
    virtual bool isWriting() = 0;
    // Starts writing what is queued and waits until it is written.
    virtual void flush() = 0;
    virtual void write(std::shared_ptr<Scene> scene, float time) = 0;
};

class SceneCacheWriter : public SceneExporter {
public:
    std::shared_ptr<SceneCacheOutputFile> outputFile;
    float time = 0;  // time stamp of the scenes it writes

    SceneCacheWriter() = default;
    // Waits for the output file (if any) before letting go of it.
    ~SceneCacheWriter() override;

    bool isExporting() override;
    void wait() override;
    // Without an output file, nothing happens.
    void kick() override;
};

}  // namespace ms
