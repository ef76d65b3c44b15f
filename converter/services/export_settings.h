#pragma once
// The two value records the Ruby scripts exchange with the export: the settings of one
// export and its progress. Field types are the ones Ruby sees (int, bool, size_t).
#include <cstddef>
#include <future>
#include <mutex>
#include <string>

#include "platform/thread_start.h"

struct SuCacheSettings {
    // 0: the package of the open model carries a thumbnail. Ruby has no accessor for it.
    int skip_thumbnail = 0;
    // Path of the package file; also the base of the side JSON path.
    std::string out_file_path;
    // true: build the package file; false: send the part scenes to the running renderer.
    bool export_zizodo = true;
    // How the model is split into parts: 0, 1 or 2.
    int part_strategy = 0;
    // 0: the whole model; 1: the selection.
    int range = 0;
    // Also write the side JSON.
    bool with_additional_json = false;
    // Data version of the export parts (0 or 701).
    int data_version = 0;
};

struct ExportProgress {
    std::string stage;
    size_t current = 0;
    size_t total = 1;
};

// The process-wide progress of the running (or last) export. The export thread writes it
// while the main thread reads it, so every access goes through the mutex.
class ExportProgressRecord {
public:
    ExportProgress snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }
    void setStage(std::string stage, size_t current, size_t total) {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.stage = std::move(stage);
        progress_.current = current;
        progress_.total = total;
    }
    void setCurrent(size_t current) {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.current = current;
    }
    // The bodies of a parallel loop each count their own step.
    void addCurrent(size_t steps = 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.current += steps;
    }
    // A new stage that leaves `current` as the last stage left it.
    void setStage(std::string stage, size_t total) {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.stage = std::move(stage);
        progress_.total = total;
    }

    // The future of the last asynchronous export; main thread only. Replacing it waits
    // for the export it held.
    platform::Task<bool> lastAsyncExport;

private:
    mutable std::mutex mutex_;
    ExportProgress progress_;
};

// Created at its first use with stage "", current 0, total 1; never destroyed.
ExportProgressRecord& GetExportProgress();
