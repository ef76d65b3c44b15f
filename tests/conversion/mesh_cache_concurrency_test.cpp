// Sixteen threads converting the 150 x 150 grid, then the sample house, through one mesh
// cache while other threads wait for pending builds, ask for material ids, re-check
// definitions and take the entity-manager lock as the live sender does. Every definition
// is built once per change and every instance gets the variant its material and shape
// call for; under ThreadSanitizer this also checks the order in which the locks are taken.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <set>
#include <unistd.h>
#include <thread>
#include <vector>

#include "converter/conversion/entity_path.h"
#include "converter/conversion/instance_conversion.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/ms/material.h"
#include "mesh_cache_oracle.h"

using namespace convtest;
using namespace meshoracle;

namespace {

constexpr int kThreads = 16;

struct Converted {
    const Instance* instance;
    std::shared_ptr<ms::Transform> transform;
};

// Every instance converted once, shared out over the threads; each thread starts with an
// instance of its own, so they all ask for the first definitions together. Meanwhile
// helpers exercise the other entry points until the converters are done.
std::vector<Converted> ConvertAll(Model& m, MeshManager& cache, const std::vector<const Instance*>& instances) {
    std::vector<std::vector<Converted>> perThread(kThreads);
    std::atomic<int> running{kThreads};
    std::barrier start(kThreads + 3);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (size_t i = size_t(t); i < instances.size(); i += kThreads)
                for (auto& tr : ConvertInstance(E(const_cast<Instance*>(instances[i])), M(&m), cache))
                    perThread[size_t(t)].push_back({instances[i], tr});
            --running;
        });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        while (running > 0) cache.waitForPendingBuilds();
    });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int k = 0; running > 0; ++k) cache.getMaterialId(m.materials.empty() ? SUMaterialRef SU_INVALID : SUMaterialRef{m.materials[size_t(k) % m.materials.size()]}, {});
    });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        while (running > 0) {
            {
                std::lock_guard lock(cache.entityManagerLock());
                cache.materialRegistry().getDirtyAssets();
            }
            for (const Definition* d : m.components) cache.onDefinitionChanged(Def(const_cast<Definition*>(d)));
        }
    });
    for (auto& th : threads) th.join();
    std::vector<Converted> all;
    for (auto& v : perThread) all.insert(all.end(), v.begin(), v.end());
    return all;
}

std::vector<const Instance*> Instances(const Model& m) {
    std::vector<const Instance*> out;
    for (const auto& [inst, paths] : AllPaths(m)) out.push_back(inst);
    return out;
}

void ExpectPlacedAsTheModelSays(const Model& m, MeshManager& cache, const std::vector<Converted>& converted) {
    const auto oracle = AllPaths(m);
    for (const Converted& c : converted) {
        if (c.transform->reference.empty()) continue;
        const auto& paths = oracle.at(c.instance);
        auto it = std::find_if(paths.begin(), paths.end(), [&](const OraclePath& p) { return p.text == c.transform->path; });
        ASSERT_NE(it, paths.end());
        const ms::Mesh* mesh = cache.entityManager().findRegisteredMesh(c.transform->reference);
        ASSERT_NE(mesh, nullptr);
        ASSERT_TRUE(SamePlacedGeometry(m, c.instance->definition, it->world, *mesh, c.transform->local_matrix, 1e-5))
            << c.transform->path;
    }
}

// Threads asking for the same new materials at once: one converts each while the others
// wait, and all get its one id, with the material and its swatch in place.
TEST(MeshCacheConcurrency, MaterialsAskedByManyThreadsAtOnce) {
    auto model = std::make_unique<Model>();
    CurrentModelScope scope(model.get());
    TestOwner owner;
    auto cache = std::make_unique<MeshManager>(&owner);
    constexpr size_t kMaterials = 12, kThreads = 8;
    std::vector<Material*> materials;
    for (size_t i = 0; i < kMaterials; ++i) materials.push_back(model->addMaterial({.name = "M" + std::to_string(i)}));
    std::vector<std::vector<int32_t>> ids(kThreads, std::vector<int32_t>(kMaterials));
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (size_t k = 0; k < kMaterials; ++k) {
                const size_t i = (k + t) % kMaterials;
                ids[t][i] = cache->getMaterialId(SUMaterialRef{materials[i]}, TextureWriterlInfo{});
            }
        });
    for (auto& th : threads) th.join();
    std::set<int32_t> distinct;
    for (size_t i = 0; i < kMaterials; ++i) {
        for (size_t t = 1; t < kThreads; ++t) EXPECT_EQ(ids[t][i], ids[0][i]) << i;
        distinct.insert(ids[0][i]);
        std::lock_guard lock(cache->entityManagerLock());
        const auto converted = cache->materialRegistry().find(ids[0][i]);
        ASSERT_TRUE(converted) << i;
        EXPECT_EQ(converted->name, "M" + std::to_string(i));
        EXPECT_NE(cache->entityManager().findRegisteredMesh("/[tiny]" + std::to_string(ids[0][i])), nullptr) << i;
    }
    EXPECT_EQ(distinct.size(), kMaterials);
}

TEST(MeshCacheConcurrency, GridAndHouseFromSixteenThreads) {
    {
        auto grid = MakeInstanceGrid(150, 150);
        CurrentModelScope scope(grid.get());
        TestOwner owner;
        MeshManager cache(&owner);
        const auto instances = Instances(*grid);
        Definition* cell = grid->findDefinition("Cell");
        for (int change = 1; change <= 2; ++change) {
            SCOPED_TRACE("change " + std::to_string(change));
            auto converted = ConvertAll(*grid, cache, instances);
            ASSERT_EQ(converted.size(), 150u * 150u);
            EXPECT_EQ(cache.findRecord(cell->id).buildCount, uint64_t(change));
            // One variant for every cell: same material, translations only.
            std::set<std::string> references;
            for (const auto& c : converted) references.insert(c.transform->reference);
            ASSERT_EQ(references.size(), 1u);
            ExpectPlacedAsTheModelSays(*grid, cache, {converted.begin(), converted.begin() + 200});
            grid->touchDefinition(cell);
        }
    }
    {
        std::string error;
        auto house = LoadModelFile(std::string(ORVEX_SAMPLE_MODELS) + "/house.json", &error);
        ASSERT_TRUE(house) << error;
        CurrentModelScope scope(house.get());
        const auto folder = std::filesystem::temp_directory_path() / ("mesh_cache_mt_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        struct Cleanup {
            std::filesystem::path p;
            ~Cleanup() { std::filesystem::remove_all(p); }
        } cleanup{folder};
        TestOwner owner;
        MeshManager cache(&owner);
        cache.setTextureFolder(folder.string() + "/");
        auto converted = ConvertAll(*house, cache, Instances(*house));
        const auto oracle = AllPaths(*house);
        ExpectPlacedAsTheModelSays(*house, cache, converted);
        for (const auto* defs : {&house->components, &house->groups, &house->images})
            for (const Definition* d : *defs) {
                // Definitions without faces or without a visible path are not asked for:
                // they are built only if a wait for every pending build happened to find
                // them planned.
                bool asked = false;
                for (const Instance* i : d->instances)
                    for (const OraclePath& p : oracle.at(i)) asked = asked || p.visible;
                asked = asked && !d->entities->faces.empty();
                if (asked) EXPECT_EQ(cache.findRecord(d->id).buildCount, 1u) << d->name;
                else EXPECT_LE(cache.findRecord(d->id).buildCount, 1u) << d->name;
            }
        // The variant each path gets is the one a single thread gives.
        TestOwner soloOwner;
        MeshManager solo(&soloOwner);
        solo.setTextureFolder(folder.string() + "/");
        std::map<std::string, std::string> soloKey;
        for (const Instance* inst : Instances(*house))
            for (auto& t : ConvertInstance(E(const_cast<Instance*>(inst)), M(house.get()), solo)) {
                const ms::Mesh* mesh = solo.entityManager().findRegisteredMesh(t->reference);
                soloKey[t->path] = mesh ? std::to_string(mesh->material_ids.size()) + "/" + std::to_string(mesh->points.size()) : "";
            }
        for (const auto& c : converted) {
            const ms::Mesh* mesh = cache.entityManager().findRegisteredMesh(c.transform->reference);
            EXPECT_EQ(mesh ? std::to_string(mesh->material_ids.size()) + "/" + std::to_string(mesh->points.size()) : "",
                      soloKey.at(c.transform->path));
        }
    }
}

}  // namespace
