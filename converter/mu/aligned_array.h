#pragma once
// Growable arrays of plain elements on 64-byte aligned blocks that cover whole 64-byte
// lines, so the kernels may use aligned vector stores and read a whole vector at the tail.
//
// AlignedArray owns its block. BorrowingArray can also stand for elements it does not own
// (a view into a received stream buffer or a shallow copy's source); anything that may
// write through it first turns the view into owned storage. Reading a BorrowingArray
// through a non-const reference therefore copies: use cdata()/cbegin() to read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "converter/mu/aligned_memory.h"

namespace mu {

inline constexpr std::size_t kArrayAlignment = 64;

template <class T>
class AlignedArray {
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved and copied as bytes");

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    AlignedArray() = default;
    explicit AlignedArray(std::size_t n) {
        if (n) {
            data_ = allocate(n);
            size_ = capacity_ = n;
        }
    }
    AlignedArray(const T* first, std::size_t n) { assign(first, n); }
    AlignedArray(const AlignedArray& other) { assign(other); }
    AlignedArray(AlignedArray&& other) noexcept { steal(other); }
    AlignedArray& operator=(const AlignedArray& other) {
        if (this != &other) assign(other);
        return *this;
    }
    AlignedArray& operator=(AlignedArray&& other) noexcept {
        if (this != &other) {
            freeStorage();
            steal(other);
        }
        return *this;
    }
    ~AlignedArray() { freeStorage(); }

    T* data() { return data_; }
    const T* data() const { return data_; }
    const T* cdata() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::uint64_t sizeInBytes() const { return std::uint64_t(size_) * sizeof(T); }

    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    const T* cbegin() const { return data_; }
    const T* cend() const { return data_ + size_; }
    T& back() { return data_[size_ - 1]; }
    const T& back() const { return data_[size_ - 1]; }

    void resize(std::size_t n) {
        grow(n, true);
        size_ = n;
    }
    void resize(std::size_t n, const T& value) {
        std::size_t old = size_;
        resize(n);
        for (std::size_t i = old; i < n; ++i) data_[i] = value;
    }
    void resizeDiscard(std::size_t n) {
        grow(n, false);
        size_ = n;
    }
    void reserve(std::size_t n) { grow(n, true); }
    void clear() { size_ = 0; }
    void shrinkToFit() {
        if (size_ == 0) {
            freeStorage();
        } else if (size_ != capacity_) {
            T* block = allocate(size_);
            std::memcpy(block, data_, bytes(size_));
            AlignedFree(data_);
            data_ = block;
            capacity_ = size_;
        }
    }
    void freeStorage() {
        AlignedFree(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    void assign(const AlignedArray& other) { assign(other.data_, other.size_); }
    void assign(const T* first, std::size_t n) {
        grow(n, true);
        if (n) std::memmove(data_, first, bytes(n));
        size_ = n;
    }
    void push_back(const T& v) {
        T copy = v;  // v may live in this array's block, which growing releases
        grow(size_ + 1, true);
        data_[size_++] = copy;
    }
    void append(const T* first, std::size_t n) {
        if (!n) return;
        std::size_t old = size_;
        if (first >= data_ && first < data_ + size_) {
            AlignedArray tmp(first, n);  // the source would move while growing
            grow(old + n, true);
            std::memcpy(data_ + old, tmp.data_, bytes(n));
        } else {
            grow(old + n, true);
            std::memcpy(data_ + old, first, bytes(n));
        }
        size_ = old + n;
    }
    void zeroClear() {
        if (size_) std::memset(static_cast<void*>(data_), 0, bytes(size_));
    }

protected:
    static std::uint64_t bytes(std::size_t n) {
        if (n > std::numeric_limits<std::uint64_t>::max() / sizeof(T)) throw std::bad_alloc();
        return std::uint64_t(n) * sizeof(T);
    }
    static T* allocate(std::size_t n) { return static_cast<T*>(AlignedMalloc(bytes(n), kArrayAlignment)); }

    // Room for n elements: a block of max(n, 2 * size), twice the size rather than twice
    // the capacity, so a shrunk array does not balloon on its next growth.
    void grow(std::size_t n, bool keep) {
        if (n <= capacity_) return;
        std::size_t want = size_ > std::numeric_limits<std::size_t>::max() / 2 ? n : std::max(n, 2 * size_);
        if (!keep) {
            // The old contents are given up before the new block is taken; should taking
            // it fail, the array is left empty rather than claiming elements it lost.
            AlignedFree(data_);
            data_ = nullptr;
            size_ = capacity_ = 0;
            data_ = allocate(want);
        } else {
            T* block = allocate(want);
            if (size_) std::memcpy(block, data_, bytes(size_));
            AlignedFree(data_);
            data_ = block;
        }
        capacity_ = want;
    }
    void steal(AlignedArray& other) noexcept {
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

template <class T>
class BorrowingArray : protected AlignedArray<T> {
    using Base = AlignedArray<T>;

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    BorrowingArray() = default;
    explicit BorrowingArray(std::size_t n) : Base(n) {}
    BorrowingArray(const T* first, std::size_t n) : Base(first, n) {}
    // A copy owns its elements: it must not outlive a source it never knew about.
    BorrowingArray(const BorrowingArray& other) : Base(other.cdata(), other.size()) {}
    BorrowingArray(BorrowingArray&& other) noexcept : Base(std::move(other)), borrowed_(std::exchange(other.borrowed_, nullptr)) {}
    BorrowingArray& operator=(const BorrowingArray& other) {
        if (this != &other) assign(other.cdata(), other.size());
        return *this;
    }
    BorrowingArray& operator=(BorrowingArray&& other) noexcept {
        if (this != &other) {
            freeOwned();
            this->steal(other);
            borrowed_ = std::exchange(other.borrowed_, nullptr);
        }
        return *this;
    }
    ~BorrowingArray() { freeOwned(); }

    using Base::back;
    using Base::capacity;
    using Base::cbegin;
    using Base::cdata;
    using Base::cend;
    using Base::clear;
    using Base::empty;
    using Base::size;
    using Base::sizeInBytes;

    bool isBorrowing() const { return borrowed_ != nullptr; }
    const T* borrowedData() const { return borrowed_; }

    const T* data() const { return this->data_; }
    const T* begin() const { return this->data_; }
    const T* end() const { return this->data_ + this->size_; }
    const T& operator[](std::size_t i) const { return this->data_[i]; }
    const T& back() const { return this->data_[this->size_ - 1]; }

    T* data() {
        makeUnique();
        return this->data_;
    }
    T* begin() { return data(); }
    T* end() {
        makeUnique();
        return this->data_ + this->size_;
    }
    T& operator[](std::size_t i) { return *elementAt(i); }
    T* elementAt(std::size_t i) {
        makeUnique();
        return this->data_ + i;
    }
    T& back() { return *elementAt(this->size_ - 1); }

    void makeUnique() {
        if (!borrowed_) return;
        std::size_t n = this->size_;
        T* block = n ? Base::allocate(n) : nullptr;
        if (n) std::memcpy(block, borrowed_, Base::bytes(n));
        this->data_ = block;
        this->capacity_ = n;
        borrowed_ = nullptr;
    }
    void resize(std::size_t n) {
        makeUnique();
        Base::resize(n);
    }
    void resize(std::size_t n, const T& value) {
        makeUnique();
        Base::resize(n, value);
    }
    void reserve(std::size_t n) {
        makeUnique();
        Base::reserve(n);
    }
    void resizeDiscard(std::size_t n) {
        if (borrowed_) dropView();
        Base::resizeDiscard(n);
    }
    void assign(const T* first, std::size_t n) {
        // The source may be the very view being dropped, so copy before letting go of it.
        if (borrowed_ && first >= borrowed_ && first < borrowed_ + this->size_) {
            Base tmp(first, n);
            resizeDiscard(n);
            if (n) std::memcpy(this->data_, tmp.cdata(), Base::bytes(n));
            return;
        }
        resizeDiscard(n);
        if (n) std::memmove(this->data_, first, Base::bytes(n));
    }
    void assign(const BorrowingArray& other) {
        if (this != &other) assign(other.cdata(), other.size());
    }
    void append(const T* first, std::size_t n) {
        makeUnique();
        Base::append(first, n);
    }
    void push_back(const T& v) {
        makeUnique();
        Base::push_back(v);
    }
    void shrinkToFit() {
        if (!borrowed_) Base::shrinkToFit();
    }
    void freeStorage() {
        if (!borrowed_) Base::freeStorage();
    }
    void zeroClear() {
        makeUnique();
        Base::zeroClear();
    }
    // Takes the elements of `other` over, block and all, instead of copying them.
    void adopt(AlignedArray<T>&& other) noexcept {
        freeOwned();
        Base::operator=(std::move(other));
    }
    // Stand for n elements owned by someone else; an owned block is let go first.
    void borrow(const T* elements, std::size_t n) {
        freeOwned();
        this->data_ = const_cast<T*>(elements);
        borrowed_ = elements;
        this->size_ = this->capacity_ = n;
        if (!elements) {
            this->size_ = this->capacity_ = 0;
        }
    }

private:
    void dropView() {
        this->data_ = nullptr;
        this->size_ = this->capacity_ = 0;
        borrowed_ = nullptr;
    }
    void freeOwned() {
        if (borrowed_)
            dropView();
        else
            Base::freeStorage();
    }

    const T* borrowed_ = nullptr;
};

}  // namespace mu
