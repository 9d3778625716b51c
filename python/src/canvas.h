// The rows of a decoded image as they arrive, in the array layout that
// Python receives: one byte a pel (1 = black) or packed bits (MSB first,
// 1 = black, each row padded to a byte). The block is handed to NumPy at the
// end without a copy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <Python.h>

namespace kestra::python {

class Canvas {
public:
    // `rows` 0: unknown, the canvas grows with the rows written.
    Canvas(uint32_t width, bool packed, uint64_t rows)
        : width_(width), packed_(packed), stride_(packed ? (size_t(width) + 7) / 8 : width), fixed_(rows != 0) {
        if (fixed_) {
            if (rows > SIZE_MAX / std::max<size_t>(stride_, 1)) throw std::bad_alloc();
            // Not zeroed here: each row is cleared when it is first written
            // (or at the end), so that every byte is written once, in cache.
            data_ = static_cast<uint8_t*>(PyMem_RawMalloc(std::max<size_t>(size_t(rows) * stride_, 1)));
            if (data_ == nullptr) throw std::bad_alloc();
            capacity_ = rows;
            rows_ = rows;
        }
    }
    ~Canvas() { Free(data_); }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    uint32_t width() const { return width_; }
    bool packed() const { return packed_; }
    size_t stride() const { return stride_; }
    uint64_t rows() const { return rows_; }
    // The rows so far, rows() of them, those not written white.
    const uint8_t* data() {
        ClearTo(rows_);
        return data_;
    }

    // Row `r`, white until written; a growing canvas grows to hold it, a
    // fixed one returns nullptr beyond its rows.
    uint8_t* Row(uint64_t r) {
        if (r >= capacity_) {
            if (fixed_) return nullptr;
            Grow(r + 1);
        }
        if (r >= rows_) rows_ = r + 1;
        if (r >= cleared_) ClearTo(r + 1);
        return data_ + size_t(r) * stride_;
    }

    // The block, for NumPy to own (Free releases it); the canvas is empty after.
    uint8_t* Release() {
        if (data_ == nullptr) {
            data_ = static_cast<uint8_t*>(PyMem_RawCalloc(1, 1));
            if (data_ == nullptr) throw std::bad_alloc();
        }
        ClearTo(rows_);
        uint8_t* data = data_;
        data_ = nullptr;
        capacity_ = 0;
        cleared_ = 0;
        return data;
    }

    // Fills a row of pels from `offset` on, `limit` pels at most, from a
    // line's changing elements (the line starting white, then the closing
    // width). `invert`: coded black is written white. The elements come
    // from damaged files too: each is clamped between the previous one and
    // the limit, so nothing is written outside the row. (Packed canvases
    // take the library's packed rows, PutPacked.)
    void FillFromElements(uint8_t* row, uint32_t offset, uint32_t limit, const int32_t* elements, size_t count,
                          bool invert) {
        uint8_t* pels = row + offset;
        if (invert) std::memset(pels, 1, limit);
        const uint8_t black = invert ? 0 : 1;
        int64_t previous = 0;
        for (size_t i = 0; i < count; i += 2) {
            int64_t from = std::clamp<int64_t>(elements[i], previous, limit);
            int64_t to = i + 1 < count ? std::clamp<int64_t>(elements[i + 1], from, limit) : limit;
            if (to > from) std::memset(pels + from, black, size_t(to - from));
            previous = to;
        }
    }

    // Copies a packed row of `pels` pels into `row` at pel `offset` (a
    // tile's place); the row was white.
    void PutPacked(uint8_t* row, uint32_t offset, uint32_t pels, const uint8_t* packed) {
        if (offset % 8 == 0) {
            size_t bytes = (size_t(pels) + 7) / 8;
            std::memcpy(row + offset / 8, packed, bytes);
            if (pels % 8 != 0) row[offset / 8 + bytes - 1] &= uint8_t(0xFF00u >> (pels % 8));
            return;
        }
        for (uint32_t x = 0; x < pels; ++x)
            if (packed[x / 8] & (0x80u >> (x % 8))) SetBit(row, offset + x);
    }

    // Releases a block of a canvas. Blocks come from Python's raw allocator
    // (malloc and realloc underneath, callable without the GIL), so that
    // tracemalloc counts the pages as it counts NumPy's arrays.
    static void Free(uint8_t* data) { PyMem_RawFree(data); }

private:
    static void SetBit(uint8_t* row, uint64_t x) { row[x / 8] |= uint8_t(0x80u >> (x % 8)); }

    void Grow(uint64_t rows) {
        uint64_t capacity = std::max<uint64_t>({rows, capacity_ * 2, 64});
        if (capacity > SIZE_MAX / std::max<size_t>(stride_, 1)) throw std::bad_alloc();
        void* grown = PyMem_RawRealloc(data_, std::max<size_t>(size_t(capacity) * stride_, 1));
        if (grown == nullptr) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(grown);
        capacity_ = capacity;
    }

    uint32_t width_;
    bool packed_;
    size_t stride_;
    bool fixed_;
    uint8_t* data_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t rows_ = 0;
    uint64_t cleared_ = 0;  // rows [0, cleared_) have been made white (and maybe written since)

    void ClearTo(uint64_t rows) {
        if (rows <= cleared_ || data_ == nullptr) return;
        std::memset(data_ + size_t(cleared_) * stride_, 0, size_t(rows - cleared_) * stride_);
        cleared_ = rows;
    }
};

}  // namespace kestra::python
