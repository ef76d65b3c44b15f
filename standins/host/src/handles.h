#pragma once
// Objects the C API hands out for the caller to release, and their live registry.
#include <cstdint>
#include <string>
#include <vector>

#include "orvex_host/model.h"
#include "orvex_host/testing.h"
#include "triangulate.h"

namespace orvex_host {

struct StringObj {
    std::string utf8;
};
struct TypedValueObj {
    Value value;
};
struct MeshHelperObj {
    FaceMesh mesh;
};
struct ImageRepObj {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};
struct InstancePathObj {
    std::vector<Instance*> instances;
    Entity* leaf = nullptr;
};
struct EntityListObj {
    std::vector<Entity*> items;
};
struct IteratorObj {
    std::vector<Entity*> items;  // a copy, so releasing the list first cannot leave it dangling
    size_t pos = 0;
};

void RegisterHandle(HandleKind kind, const void* p);
// False when p is not a live handle of that kind (already released or never created).
bool UnregisterHandle(HandleKind kind, const void* p);
bool IsLiveHandle(HandleKind kind, const void* p);
bool ShouldFail(FailPoint point);
// Sends the injected signal when InjectSignal armed this function, then throws the
// injected exception when InjectThrow armed it.
void ThrowIfInjected(const char* function);

void RegisterModel(const Model* m);
void UnregisterModel(const Model* m);

}  // namespace orvex_host
