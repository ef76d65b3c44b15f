#include "handles.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

namespace orvex_host {
namespace {

// Every getter of a caller-created object looks its handle up, from many threads at once.
std::shared_mutex g_mutex;
std::unordered_map<const void*, HandleKind>& registry() {
    static std::unordered_map<const void*, HandleKind> r;
    return r;
}
std::array<size_t, size_t(HandleKind::Count)> g_counts{};
std::array<int, size_t(FailPoint::Count)> g_failures{};
std::unordered_set<const void*>& models() {
    static std::unordered_set<const void*> m;
    return m;
}
Model* g_active = nullptr;

}  // namespace

const char* HandleKindName(HandleKind kind) {
    switch (kind) {
        case HandleKind::String: return "string";
        case HandleKind::TypedValue: return "typed value";
        case HandleKind::MeshHelper: return "mesh helper";
        case HandleKind::ImageRep: return "image rep";
        case HandleKind::InstancePath: return "instance path";
        case HandleKind::EntityList: return "entity list";
        case HandleKind::EntityListIterator: return "entity list iterator";
        case HandleKind::Model: return "model";
        default: return "?";
    }
}

void RegisterHandle(HandleKind kind, const void* p) {
    std::lock_guard lock(g_mutex);
    registry()[p] = kind;
    ++g_counts[size_t(kind)];
}

bool UnregisterHandle(HandleKind kind, const void* p) {
    std::lock_guard lock(g_mutex);
    auto it = registry().find(p);
    if (it == registry().end() || it->second != kind) return false;
    registry().erase(it);
    --g_counts[size_t(kind)];
    return true;
}

bool IsLiveHandle(HandleKind kind, const void* p) {
    std::shared_lock lock(g_mutex);
    auto it = registry().find(p);
    return it != registry().end() && it->second == kind;
}

size_t LiveHandleCount(HandleKind kind) {
    std::lock_guard lock(g_mutex);
    return g_counts[size_t(kind)];
}

size_t TotalLiveHandles() {
    std::lock_guard lock(g_mutex);
    size_t n = 0;
    for (size_t c : g_counts) n += c;
    return n;
}

std::string LiveHandleReport() {
    std::lock_guard lock(g_mutex);
    std::string out;
    for (size_t k = 0; k < g_counts.size(); ++k)
        if (g_counts[k]) out += std::string(HandleKindName(HandleKind(k))) + ": " + std::to_string(g_counts[k]) + "\n";
    return out;
}

void InjectFailure(FailPoint point, int times) {
    std::lock_guard lock(g_mutex);
    g_failures[size_t(point)] = times;
}

void ClearFailures() {
    std::lock_guard lock(g_mutex);
    g_failures.fill(0);
}

bool ShouldFail(FailPoint point) {
    std::lock_guard lock(g_mutex);
    int& n = g_failures[size_t(point)];
    if (n <= 0) return false;
    --n;
    return true;
}

void RegisterModel(const Model* m) {
    std::lock_guard lock(g_mutex);
    models().insert(m);
}

void UnregisterModel(const Model* m) {
    std::lock_guard lock(g_mutex);
    models().erase(m);
    if (g_active == m) g_active = nullptr;
}

bool IsLiveModel(const void* m) {
    std::lock_guard lock(g_mutex);
    return models().count(m) != 0;
}

void SetActiveModel(Model* model) {
    std::lock_guard lock(g_mutex);
    g_active = model;
}

Model* ActiveModel() {
    std::lock_guard lock(g_mutex);
    return g_active;
}

}  // namespace orvex_host
