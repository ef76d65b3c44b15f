/*
 * Keeps a curve's keys as packed bytes and reaches them through a table of functions chosen by
 * data type. Each key is 4 leading bytes followed by its value. A typed row gives its own type to
 * a curve whose type is still unknown, and types outside 0 to 6 fall back to row 0, which does
 * nothing.
 */
#include "converter/ms/animation_curve.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "converter/ms/wire.h"

namespace ms {

namespace {

// Indexed by data type, as is kRows: type 3 takes 12 bytes, 4 leading and two floats.
constexpr std::size_t kKeySizes[7] = {0, 8, 8, 12, 16, 20, 20};
constexpr float kCurveTolerance = 0.0001f;

void adoptType(AnimationCurve& c, std::int32_t type) {
    if (c.dataType == AnimationCurve::kUnknown) c.dataType = type;
}

// Two key values are the same: the same int32, or every float within the tolerance (a
// difference that is not a number counts as equal).
bool sameValue(const char* a, const char* b, std::int32_t type) {
    // Read as floats, the integers 1 and 2 are tiny denormals and would pass as equal within the
    // tolerance, so integers compare bit by bit.
    if (type == AnimationCurve::kInt) return std::memcmp(a, b, 4) == 0;
    const std::size_t n = (kKeySizes[type] - 4) / 4;
    for (std::size_t i = 0; i < n; ++i) {
        float x, y;
        std::memcpy(&x, a + 4 * i, 4);
        std::memcpy(&y, b + 4 * i, 4);
        if (std::fabs(x - y) >= kCurveTolerance) return false;
    }
    return true;
}

template <std::int32_t T>
struct Row {
    static constexpr std::size_t kSize = kKeySizes[T];

    static std::size_t size(AnimationCurve& c) {
        adoptType(c, T);
        return c.data.size() / kSize;
    }
    static char* at(AnimationCurve& c, std::size_t i) {
        adoptType(c, T);
        return c.data.data() + i * kSize;
    }
    static void reserve(AnimationCurve& c, std::size_t n) {
        adoptType(c, T);
        c.data.reserve(n * kSize);
    }
    // Trims the run of equal values at the end, keeping its first key: 5, 7, 7, 7 becomes 5, 7. If
    // one key is left, the curve was constant: keepTwo puts the original last key back, otherwise
    // the curve is emptied. A curve that starts with a single key is left alone.
    static void reduce(AnimationCurve& c, bool keepTwo) {
        adoptType(c, T);
        std::size_t n = c.data.size() / kSize;
        if (n < 2) return;
        char* d = c.data.data();
        // Saved first, since the resize below cuts this key off.
        char last[kSize];
        std::memcpy(last, d + (n - 1) * kSize, kSize);
        const std::size_t before = n;
        while (n >= 2 && sameValue(d + (n - 1) * kSize + 4, d + (n - 2) * kSize + 4, T)) --n;
        if (n == before) return;
        c.data.resize(n * kSize);
        if (n == 1) {
            if (keepTwo)
                c.data.append(last, kSize);
            else
                c.data.resize(0);
        }
    }
};

std::size_t sizeNone(AnimationCurve&) { return 0; }
char* atNone(AnimationCurve&, std::size_t) { return nullptr; }
void reserveNone(AnimationCurve&, std::size_t) {}
void reduceNone(AnimationCurve&, bool) {}

template <std::int32_t T>
constexpr KeyAccess rowOf() {
    return KeyAccess{T, kKeySizes[T], &Row<T>::size, &Row<T>::at, &Row<T>::reserve, &Row<T>::reduce};
}

const KeyAccess kRows[7] = {
    KeyAccess{0, 0, &sizeNone, &atNone, &reserveNone, &reduceNone},
    rowOf<1>(),
    rowOf<2>(),
    rowOf<3>(),
    rowOf<4>(),
    rowOf<5>(),
    rowOf<6>(),
};

}  // namespace

std::shared_ptr<AnimationCurve> AnimationCurve::create() { return MakePooled<AnimationCurve>(); }

const KeyAccess& AnimationCurve::keyAccess(std::int32_t type) { return kRows[type >= 0 && type <= 6 ? type : 0]; }

std::size_t AnimationCurve::keySize(std::int32_t type) { return type >= 0 && type <= 6 ? kKeySizes[type] : 0; }

// The index is not checked, and out needs room for every component, up to four floats. Integers
// are converted, exactly up to 2^24 in magnitude.
void AnimationCurve::readValue(std::size_t index, float* out) const {
    const char* key = data.cdata() + index * keySize(dataType) + 4;
    if (dataType == kInt) {
        std::int32_t v;
        std::memcpy(&v, key, 4);
        out[0] = float(v);
        return;
    }
    std::memcpy(out, key, std::size_t(valueComponents(dataType)) * 4);
}

void AnimationCurve::serialize(std::ostream& os) const {
    write(os, name);
    write(os, data);  // byte count, bytes, zero bytes up to a multiple of 4
    write(os, dataType);
    write(os, flags);
}

void AnimationCurve::deserialize(std::istream& is) {
    read(is, name);
    read(is, data);  // a view of the buffer on a mu::MemoryStream
    read(is, dataType);
    read(is, flags);
}

// A borrowed view is detached, so the curve no longer points into the stream's buffer. The unknown
// type lets the next typed access set a new one.
void AnimationCurve::clear() {
    name.clear();
    if (data.isBorrowing())
        data.borrow(nullptr, 0);
    else
        data.clear();
    dataType = kUnknown;
    flags = 0;
}

}  // namespace ms
