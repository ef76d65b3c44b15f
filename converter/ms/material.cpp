/*
 * Stores material values as raw bytes tagged with a kind and carries them, with named toggles, to
 * and from the wire. The setters overwrite kind and bytes together; addParam and findParam then
 * work by a linear search over names. Each deserialize reads the fields in the order its serialize
 * wrote them, base part first, so the two must change together. The checksum builds on the base
 * asset's sum and also serves as the hash.
 */
#include "converter/ms/material.h"

#include <cstring>
#include <utility>

#include "converter/ms/wire.h"
#include "converter/mu/array_kernels.h"

namespace ms {

MaterialParam::MaterialParam(MaterialParam&& other) noexcept
    : name(std::move(other.name)), type(std::exchange(other.type, kNone)), data(std::move(other.data)) {
    // The standard leaves a moved-from string valid but with unspecified contents, so the name is
    // cleared explicitly.
    other.name.clear();
}

MaterialParam& MaterialParam::operator=(MaterialParam&& other) noexcept {
    // Without this test a self-move would end with the parameter clearing its own name.
    if (this != &other) {
        name = std::move(other.name);
        other.name.clear();
        type = std::exchange(other.type, kNone);
        data = std::move(other.data);
    }
    return *this;
}

void MaterialParam::setInt(std::int32_t v) {
    type = kInt;
    data.assign(reinterpret_cast<const char*>(&v), sizeof v);
}

void MaterialParam::setFloat(float v) {
    type = kFloat;
    data.assign(reinterpret_cast<const char*>(&v), sizeof v);
}

void MaterialParam::setString(const char* bytes, std::size_t length) {
    type = kText;
    data.assign(bytes, length);
}

// Byte count over element size, rounded down: 48 bytes are 12 elements as kFloat, 3 as kFloat4 and
// 2 as kRecord24.
std::uint64_t MaterialParam::getArrayLength() const {
    switch (type) {
        case kNone:
            return 0;
        case kInt:
        case kFloat:
            return data.size() / 4;
        case kFloat4:
            return data.size() / 16;
        case kMatrix:
            return data.size() / 64;
        case kRecord24:
            return data.size() / 24;
        case kText:
            return data.size();
        default:
            return 1;
    }
}

void MaterialParam::serialize(std::ostream& os) const {
    write(os, name);
    write(os, type);
    write(os, data);
}

void MaterialParam::deserialize(std::istream& is) {
    read(is, name);
    read(is, type);
    read(is, data);
}

void MaterialToggle::serialize(std::ostream& os) const {
    write(os, name);
    write(os, value);
}

void MaterialToggle::deserialize(std::istream& is) {
    read(is, name);
    read(is, value);
}

std::shared_ptr<Material> Material::create() { return MakePooled<Material>(); }

// Compared as whole strings, so a name with a NUL in it still finds only itself.
void Material::addParam(MaterialParam param) {
    for (MaterialParam& p : params) {
        if (p.name == param.name) {
            p = std::move(param);
            return;
        }
    }
    // Growing the vector may relocate the parameters, so pointers from findParam do not outlast
    // adding a new name.
    params.push_back(std::move(param));
}

MaterialParam* Material::findParam(const char* name) {
    return const_cast<MaterialParam*>(static_cast<const Material*>(this)->findParam(name));
}

const MaterialParam* Material::findParam(const char* name) const {
    if (!name) return nullptr;
    const std::size_t n = std::strlen(name);
    for (const MaterialParam& p : params)
        if (p.name.size() == n && std::memcmp(p.name.data(), name, n) == 0) return &p;
    return nullptr;
}

Asset::Type Material::getAssetType() const { return Type::Material; }

void Material::serialize(std::ostream& os) const {
    Asset::serialize(os);
    write(os, index);
    write(os, label);
    write(os, params);
    write(os, toggles);
}

void Material::deserialize(std::istream& is) {
    Asset::deserialize(is);
    read(is, index);
    read(is, label);
    read(is, params);
    read(is, toggles);
}

void Material::clear() {
    Asset::clear();
    index = 0;
    label.clear();
    params.clear();
    toggles.clear();
}

std::uint64_t Material::hash() const { return checksum(); }

std::uint64_t Material::checksum() const {
    std::uint64_t sum = Asset::checksum();
    // The cast keeps a negative index from sign-extending to 64 bits: -1 adds 4294967295.
    sum += std::uint32_t(index);
    sum += mu::SumWordsOfBuffer(label.data(), label.size());
    for (const MaterialParam& p : params)
        if (!p.data.empty()) sum += mu::SumWordsOfBuffer(p.data.cdata(), p.data.size());
    for (const MaterialToggle& t : toggles) sum += t.value ? 1 : 0;
    return sum;
}

}  // namespace ms
