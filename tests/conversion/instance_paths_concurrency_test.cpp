// The model walk runs on many threads at once (the task-parallel loops of the merge
// mapping and of the live collection) while the main thread resets the edit-path cache
// and names the current model: every thread gets the same paths as a walk on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "converter/conversion/edit_path.h"
#include "host_fixture.h"

using namespace convtest;

namespace {

std::vector<std::vector<double>> Flatten(const std::vector<InstancePathInfo>& records) {
    std::vector<std::vector<double>> out;
    for (const InstancePathInfo& r : records) {
        std::vector<double> row(r.transformation.values, r.transformation.values + 16);
        for (SUEntityRef e : r.path) row.push_back(double(reinterpret_cast<uintptr_t>(e.ptr)));
        row.push_back(double(reinterpret_cast<uintptr_t>(r.material.ptr)));
        row.push_back(r.visible);
        out.push_back(std::move(row));
    }
    return out;
}

TEST(InstancePathsConcurrency, WorkersWalkWhileTheMainThreadResetsTheEditPath) {
    auto model = MakeDeepNesting(6, 3);  // 3^6 paths to the innermost level
    CurrentModelScope scope(model.get());
    std::vector<SUEntityRef> targets;
    for (Definition* d : model->components)
        for (Instance* i : d->instances) targets.push_back(E(i));
    std::vector<std::vector<std::vector<double>>> expected;
    for (SUEntityRef t : targets) expected.push_back(Flatten(CollectInstancePaths(M(model.get()), t, false)));

    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&, w] {
            for (int round = 0; round < 3; ++round)
                for (size_t i = (size_t(w) * 7) % targets.size(), n = 0; n < targets.size(); ++n, i = (i + 1) % targets.size())
                    if (Flatten(CollectInstancePaths(M(model.get()), targets[i], false)) != expected[i]) ++mismatches;
        });
    std::thread main_side([&] {
        while (!stop) {
            ResetEditPath();
            EXPECT_TRUE(EditPathDefinitionIds().empty());
            SetCurrentModel(M(model.get()));
        }
    });
    for (auto& t : workers) t.join();
    stop = true;
    main_side.join();
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
