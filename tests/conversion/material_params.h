#pragma once
// Reading an ms::Material's parameters back in tests: names in order, and values by kind.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "converter/ms/material.h"

namespace convtest {

inline std::vector<std::string> ParamNames(const ms::Material& m) {
    std::vector<std::string> names;
    for (const auto& p : m.params) names.push_back(p.name);
    return names;
}

// The value of a parameter of one 4-byte number of the given kind; nothing when the
// parameter is missing or holds anything else.
template <class T>
std::optional<T> NumberParam(const ms::Material& m, const char* name, std::int32_t kind) {
    const ms::MaterialParam* p = m.findParam(name);
    if (!p || p->type != kind || p->data.size() != sizeof(T)) return std::nullopt;
    T v;
    std::memcpy(&v, p->data.cdata(), sizeof v);
    return v;
}

inline std::optional<float> FloatParam(const ms::Material& m, const char* name) {
    return NumberParam<float>(m, name, ms::MaterialParam::kFloat);
}

inline std::optional<int> IntParam(const ms::Material& m, const char* name) {
    return NumberParam<int>(m, name, ms::MaterialParam::kInt);
}

// The text without its terminating NUL; nothing when the parameter is missing, is not a
// text, or does not end with exactly one NUL.
inline std::optional<std::string> TextParam(const ms::Material& m, const char* name) {
    const ms::MaterialParam* p = m.findParam(name);
    if (!p || p->type != ms::MaterialParam::kText || p->data.size() == 0) return std::nullopt;
    const std::string bytes(p->data.cdata(), p->data.size());
    if (bytes.back() != '\0' || bytes.find('\0') != bytes.size() - 1) return std::nullopt;
    return bytes.substr(0, bytes.size() - 1);
}

}  // namespace convtest
