#pragma once
// The material asset (type 4): an index, a text, named typed parameters and named on/off
// toggles. The converter fills it from a host material; the renderer reads the
// parameters back by name.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "converter/ms/asset.h"

namespace ms {

class MaterialParam {
public:
    enum Kind : std::int32_t {
        kNone = 0,
        kInt = 1,
        kFloat = 2,
        kFloat4 = 3,
        kMatrix = 4,
        kRecord24 = 5,
        kText = 6,
    };
    static constexpr std::uint64_t kMinWireBytes = 12;  // empty name, type, empty data

    std::string name;
    std::int32_t type = kNone;
    mu::BorrowingArray<char> data;

    MaterialParam() = default;
    explicit MaterialParam(std::string n) : name(std::move(n)) {}
    MaterialParam(const MaterialParam&) = default;
    MaterialParam& operator=(const MaterialParam&) = default;
    // A moved-from parameter is empty: no name, no value.
    MaterialParam(MaterialParam&& other) noexcept;
    MaterialParam& operator=(MaterialParam&& other) noexcept;

    void setInt(std::int32_t v);
    void setFloat(float v);
    // Exactly these bytes; callers that want a terminator pass it.
    void setString(const char* bytes, std::size_t length);
    // Elements of the value by its kind; an unknown kind counts as one element.
    std::uint64_t getArrayLength() const;

    void serialize(std::ostream& os) const;
    void deserialize(std::istream& is);
};

struct MaterialToggle {
    static constexpr std::uint64_t kMinWireBytes = 8;  // empty name, value

    std::string name;
    bool value = false;

    void serialize(std::ostream& os) const;
    void deserialize(std::istream& is);
};

class Material : public Asset {
public:
    std::int32_t index = 0;
    std::string label;
    std::vector<MaterialParam> params;
    std::vector<MaterialToggle> toggles;

    static std::shared_ptr<Material> create();

    // Names stay unique: a parameter of a name already present replaces that one where it
    // stands; a new name is appended.
    void addParam(MaterialParam param);
    // The parameter whose name is exactly the given text (up to its first NUL), or null.
    MaterialParam* findParam(const char* name);
    const MaterialParam* findParam(const char* name) const;
    MaterialParam& getParam(std::int32_t i) { return params[std::size_t(i)]; }
    const MaterialParam& getParam(std::int32_t i) const { return params[std::size_t(i)]; }
    std::int32_t getParamCount() const { return std::int32_t(params.size()); }

    Type getAssetType() const override;
    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    void clear() override;
    // The material's part of the scene hash is its checksum.
    std::uint64_t hash() const override;
    // A sum of 32-bit words over the index, the label and every parameter's value bytes
    // plus one per set toggle. Names and kinds do not enter it, and since it is a plain
    // sum, values whose words are merely rearranged ("#FF0000" and "#0000FF" as texts)
    // sum alike. Peers see it through the scene hash, so it stays as it is; change
    // tracking must not take an equal sum as proof that nothing changed.
    std::uint64_t checksum() const override;
};

inline ObjectPool<Material>& MaterialPool() { return ObjectPool<Material>::instance(); }

}  // namespace ms
