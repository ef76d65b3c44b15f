// Pools: reuse order, exact counters, the pool an object returns to, failure during
// construction, late release at process exit, and many threads at once.
#include "converter/ms/object_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "converter/ms/camera.h"
#include "converter/ms/property_info.h"
#include "converter/ms/transform.h"
#include "converter/mu/memory_stream.h"

namespace {
// Makes the next plain allocation on this thread fail, or shows that none happened.
thread_local bool t_failNextNew = false;
}  // namespace

// Replaced as a pair, so every sanitiser sees malloc matched with free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    if (t_failNextNew) {
        t_failNextNew = false;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The library's temporary buffers (a stable sort) take the nothrow form and give it back
// through the plain delete: it must come from malloc as well.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Each test type has a pool of its own, so its counters start at zero.
struct Probe {
    int value = 0;
    int clears = 0;
    void clear() {
        value = 0;
        ++clears;
    }
};

struct Fragile {
    static inline bool fail = false;
    Fragile() {
        if (fail) throw std::runtime_error("constructor failed");
    }
    void clear() {}
};

// Cleared by the acquire that hands it out again, not on its way back.
struct LateClearing : Probe {};

}  // namespace

template <>
struct ms::ClearedWhenTaken<LateClearing> : std::true_type {};

namespace {

// Holds its object until static destruction, which runs after the pools would have been
// destroyed had they been ordinary statics created after it. The release must still reach
// a working pool: the object goes back to it and is the next one handed out. Every test
// has reported by then, so a failure can only end the process with an error.
struct LateHolder {
    std::shared_ptr<ms::Transform> transform;
    ~LateHolder() {
        if (!transform) return;
        auto& pool = ms::TransformPool();
        const ms::Transform* raw = transform.get();
        const std::size_t free = pool.freeCount();
        transform.reset();
        const bool returned = pool.freeCount() == free + 1;
        const auto again = ms::Transform::create();
        if (!returned || again.get() != raw || !again->path.empty()) {
            std::fputs("ObjectPool: a release late in process exit did not reach its pool\n", stderr);
            std::_Exit(1);
        }
    }
} g_late;

}  // namespace

TEST(ObjectPool, ReusesTheMostRecentlyReturnedObjectClearedWithExactCounters) {
    auto& pool = ms::ObjectPool<Probe>::instance();
    auto a = ms::MakePooled<Probe>();
    auto b = ms::MakePooled<Probe>();
    EXPECT_EQ(pool.created(), 2);
    EXPECT_EQ(pool.inUse(), 2);
    Probe* first = a.get();
    Probe* second = b.get();
    a->value = 7;
    b->value = 8;
    a.reset();
    b.reset();
    EXPECT_EQ(pool.inUse(), 0);
    EXPECT_EQ(pool.freeCount(), 2u);
    auto c = ms::MakePooled<Probe>();
    auto d = ms::MakePooled<Probe>();
    EXPECT_EQ(c.get(), second);  // last in, first out
    EXPECT_EQ(d.get(), first);
    EXPECT_EQ(c->value, 0);
    EXPECT_EQ(c->clears, 1);
    EXPECT_EQ(pool.created(), 2);
    EXPECT_EQ(pool.inUse(), 2);
    ms::releaser<Probe>()(nullptr);
    EXPECT_EQ(pool.inUse(), 2);
    EXPECT_EQ(pool.freeCount(), 0u);
}

TEST(ObjectPool, AFailedConstructionLeavesTheCountersAlone) {
    auto& pool = ms::ObjectPool<Fragile>::instance();
    Fragile::fail = true;
    EXPECT_THROW(ms::MakePooled<Fragile>(), std::runtime_error);
    EXPECT_EQ(pool.created(), 0);
    EXPECT_EQ(pool.inUse(), 0);
    Fragile::fail = false;
    auto ok = ms::MakePooled<Fragile>();
    EXPECT_EQ(pool.created(), 1);
    EXPECT_EQ(pool.inUse(), 1);
}

TEST(ObjectPool, ReuseAllocatesNothingAndEveryWayBackReturnsTheObjectCleared) {
    struct Guarded : Probe {};
    auto& pool = ms::ObjectPool<Guarded>::instance();
    t_failNextNew = true;  // the first take allocates the object with its control block
    EXPECT_THROW(ms::MakePooled<Guarded>(), std::bad_alloc);
    EXPECT_EQ(pool.created(), 0);
    EXPECT_EQ(pool.inUse(), 0);

    Guarded* obj = ms::MakePooled<Guarded>().get();  // created, then straight back
    ASSERT_EQ(pool.freeCount(), 1u);
    t_failNextNew = true;
    auto again = ms::MakePooled<Guarded>();  // neither the object nor its control block allocate
    EXPECT_TRUE(t_failNextNew);
    t_failNextNew = false;
    EXPECT_EQ(again.get(), obj);
    EXPECT_NE(std::get_deleter<ms::releaser<Guarded>>(again), nullptr);

    // A weak reference keeps the control block, and with it the block, out of the pool:
    // the object is cleared at once but handed out again only once the reference goes.
    std::weak_ptr<Guarded> weak = again;
    again->value = 4;
    again.reset();
    EXPECT_EQ(obj->clears, 2);
    EXPECT_EQ(obj->value, 0);
    EXPECT_EQ(pool.inUse(), 1);
    EXPECT_EQ(pool.freeCount(), 0u);
    weak.reset();
    EXPECT_EQ(pool.inUse(), 0);
    EXPECT_EQ(pool.freeCount(), 1u);

    // Taken but never wrapped, as when wrapping throws: the guard sends it back cleared.
    {
        ms::PoolReturnGuard<Guarded> guard(pool.acquire());
        ASSERT_EQ(guard.get(), obj);
        guard->value = 5;
    }
    EXPECT_EQ(pool.inUse(), 0);
    EXPECT_EQ(pool.freeCount(), 1u);
    EXPECT_EQ(obj->clears, 3);
    EXPECT_EQ(obj->value, 0);
    EXPECT_EQ(pool.created(), 1);
}

// Every way back (last reference, last weak reference, a guard) leaves the clear to the
// next take, and every take hands the object out cleared exactly once.
TEST(ObjectPool, AClassClearedWhenTakenIsClearedOnceByEachTake) {
    auto& pool = ms::ObjectPool<LateClearing>::instance();
    auto first = ms::MakePooled<LateClearing>();
    LateClearing* obj = first.get();
    EXPECT_EQ(obj->clears, 0) << "a new object needs no clear";
    obj->value = 4;
    std::weak_ptr<LateClearing> weak = first;
    first.reset();
    weak.reset();
    EXPECT_EQ(pool.freeCount(), 1u);
    EXPECT_EQ(obj->clears, 0);
    EXPECT_EQ(obj->value, 4) << "kept until taken again";

    auto again = ms::MakePooled<LateClearing>();
    ASSERT_EQ(again.get(), obj);
    EXPECT_EQ(obj->clears, 1);
    EXPECT_EQ(obj->value, 0);
    again->value = 5;
    again.reset();
    {
        ms::PoolReturnGuard<LateClearing> guard(pool.acquire());
        ASSERT_EQ(guard.get(), obj);
        EXPECT_EQ(obj->value, 0);
        guard->value = 6;
    }
    EXPECT_EQ(obj->clears, 2);
    EXPECT_EQ(pool.inUse(), 0);
    EXPECT_EQ(ms::MakePooled<LateClearing>()->value, 0);
    EXPECT_EQ(obj->clears, 3);
    EXPECT_EQ(pool.created(), 1);
}

// A transform read from a stream views the stream's bytes; it goes back uncleared and its
// stream may be gone by the next take, whose clear must not touch those bytes (the
// address build checks).
TEST(ObjectPool, ATransformReturnedWithAViewOfAGoneStreamComesBackCleared) {
    ms::Transform* raw = nullptr;
    {
        auto s = std::make_unique<mu::MemoryStream>();
        {
            auto t = ms::Transform::create();
            ms::UserProperty p;
            p.name = "a property name too long for the inline text";
            p.setInt(3);
            t->addUserProperty(std::move(p));
            t->reference = "/[Mesh]1";
            t->path = "/0/1";
            t->updateDataFlags();
            t->serialize(*s);
        }
        s->flush();
        s->seekg(0);
        auto read = ms::Entity::create(*s);
        raw = static_cast<ms::Transform*>(read.get());
        ASSERT_TRUE(raw->user_properties.at(0).data.isBorrowing());
    }
    auto again = ms::Transform::create();
    ASSERT_EQ(again.get(), raw);
    EXPECT_EQ(again->id, -1);
    EXPECT_TRUE(again->path.empty());
    EXPECT_TRUE(again->reference.empty());
    EXPECT_TRUE(again->user_properties.empty());
    EXPECT_EQ(again->transform_flags, ms::Transform::kDefaultFlags);
    EXPECT_EQ(again->position.x, ms::Transform::kUnset);
}

TEST(ObjectPool, AnObjectHeldAsEntityGoesBackToItsOwnClassPoolCleared) {
    auto& cameras = ms::CameraPool();
    auto& entities = ms::EntityPool();
    auto& transforms = ms::TransformPool();
    std::shared_ptr<ms::Entity> held;
    ms::Camera* raw = nullptr;
    {
        auto cam = ms::Camera::create();
        raw = cam.get();
        cam->path = "/0/9";
        cam->focalLength = 50;
        cam->position = {1, 2, 3};
        held = cam;
    }
    const auto camerasFree = cameras.freeCount(), entitiesFree = entities.freeCount(), transformsFree = transforms.freeCount();
    held.reset();
    EXPECT_EQ(cameras.freeCount(), camerasFree + 1);
    EXPECT_EQ(entities.freeCount(), entitiesFree);
    EXPECT_EQ(transforms.freeCount(), transformsFree);
    auto again = ms::Camera::create();
    EXPECT_EQ(again.get(), raw);
    EXPECT_TRUE(again->path.empty());
    EXPECT_EQ(again->focalLength, 0);
    EXPECT_EQ(again->position.x, ms::Transform::kUnset);
    EXPECT_EQ(again->dataFlags, 2u);
}

TEST(ObjectPool, AReturnedPropertyInfoComesBackReset) {
    ms::PropertyInfo* raw = nullptr;
    {
        auto info = ms::PropertyInfo::create();
        raw = info.get();
        info->textA = "a";
        info->textB = "b";
        info->textC = "c";
        info->name = "DCC_CONFIG";
        info->auxInt = 4;
        info->word1 = info->word2 = 9;
        info->setString("{}", 2);
    }
    auto again = ms::PropertyInfo::create();
    ASSERT_EQ(again.get(), raw);
    EXPECT_TRUE(again->textA.empty() && again->textB.empty() && again->textC.empty() && again->name.empty());
    EXPECT_EQ(again->type, 0);
    EXPECT_EQ(again->auxInt, 0);
    EXPECT_EQ(again->word1, 0u);
    EXPECT_EQ(again->word2, 0u);
    EXPECT_TRUE(again->data.empty());
}

TEST(ObjectPool, ReleaseLateInProcessExitFindsItsPool) {
    // The pool comes into being after g_late; were it an ordinary static it would be
    // destroyed first and g_late's release would touch a dead pool (ASan would see it).
    g_late.transform = ms::Transform::create();
    g_late.transform->path = "/late";
}

TEST(ObjectPool, ManyThreadsCreatingAndReleasingKeepTheCountsExact) {
    auto& transforms = ms::TransformPool();
    auto& cameras = ms::CameraPool();
    auto& infos = ms::PropertyInfoPool();
    const int transformsInUse = transforms.inUse(), camerasInUse = cameras.inUse(), infosInUse = infos.inUse();
    const int transformsCreated = transforms.created();
    constexpr int kThreads = 8, kRounds = 400, kHeld = 6;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::shared_ptr<ms::Entity>> held;
            for (int r = 0; r < kRounds; ++r) {
                auto tr = ms::Transform::create();
                if (tr->id != -1 || !tr->path.empty()) ++mismatches;  // must come back cleared
                tr->id = t;
                tr->path = "/0/" + std::to_string(r);
                held.push_back(tr);
                auto cam = ms::Camera::create();
                cam->focalLength = float(r);
                held.push_back(cam->clone());
                held.push_back(cam);
                auto info = ms::PropertyInfo::create();
                info->name = "x";
                if (held.size() > kHeld) held.erase(held.begin(), held.begin() + 3);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(transforms.inUse(), transformsInUse);
    EXPECT_EQ(cameras.inUse(), camerasInUse);
    EXPECT_EQ(infos.inUse(), infosInUse);
    // Never more objects than were in use at once.
    EXPECT_LE(transforms.created(), transformsCreated + kThreads * (kHeld + 3));
    EXPECT_EQ(std::size_t(transforms.created() - transforms.inUse()), transforms.freeCount());
}

// Objects a thread gives back stay counted as free, whether it keeps them for itself, hands
// the overflow to the shared list or ends: another thread then takes them all again
// without a new object being made.
TEST(ObjectPool, ObjectsReturnedOnAThreadThatEndsAreTakenAgainElsewhere) {
    struct Kept : Probe {};
    auto& pool = ms::ObjectPool<Kept>::instance();
    constexpr int kObjects = 100;  // more than a thread keeps for itself
    std::thread([&] {
        std::vector<std::shared_ptr<Kept>> held;
        for (int i = 0; i < kObjects; ++i) held.push_back(ms::MakePooled<Kept>());
        EXPECT_EQ(pool.inUse(), kObjects);
        held.clear();
        EXPECT_EQ(pool.inUse(), 0);
        EXPECT_EQ(pool.freeCount(), std::size_t(kObjects));
    }).join();
    EXPECT_EQ(pool.freeCount(), std::size_t(kObjects));
    std::vector<std::shared_ptr<Kept>> again;
    for (int i = 0; i < kObjects; ++i) again.push_back(ms::MakePooled<Kept>());
    EXPECT_EQ(pool.created(), kObjects);
    EXPECT_EQ(pool.inUse(), kObjects);
    EXPECT_EQ(pool.freeCount(), 0u);
}
