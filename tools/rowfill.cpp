#include "rowfill.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "runner.h"

namespace kestra::tool {

namespace {

// Rows are built in 64-bit words, pel 0 at bit 63 of word 0, and stored MSB
// first, so that a run or a change costs a mask rather than a pass over bytes.

// Records are clamped to the largest element; a wider row is filled to its
// width all the same.
int32_t ElementLimit(uint32_t width) { return int32_t(std::min<uint32_t>(width, INT32_MAX)); }

void StoreWord(uint64_t word, size_t index, size_t bytes, uint8_t* row) {
    size_t at = index * 8;
    if (at + 8 <= bytes) {
        uint64_t be = __builtin_bswap64(word);
        std::memcpy(row + at, &be, 8);
        return;
    }
    for (; at < bytes; ++at, word <<= 8) row[at] = uint8_t(word >> 56);
}

inline void SetRun(uint64_t* words, uint32_t from, uint32_t to) {
    if (from >= to) return;
    uint32_t first = from / 64, last = (to - 1) / 64;
    uint64_t head = ~uint64_t(0) >> (from % 64);
    uint64_t tail = ~uint64_t(0) << ((0 - to) % 64);
    if (first == last) {
        words[first] |= head & tail;
        return;
    }
    words[first] |= head;
    for (uint32_t w = first + 1; w < last; ++w) words[w] = ~uint64_t(0);
    words[last] |= tail;
}

void ClearPadBits(uint8_t* row, uint32_t width) {
    if (width % 8 != 0) row[width / 8] &= uint8_t(0xFF << (8 - width % 8));
}

// Lines with at least this many changes a word on average (dither, noise)
// are built word by word; sparser ones (text) run by run.
constexpr size_t kDenseChangesPerWord = 8;

}  // namespace

namespace detail {

void FillRowByRuns(std::span<const int32_t> elements, uint32_t width, bool invert, uint8_t* row) {
    // Zero between rows: each word is cleared as it is stored.
    thread_local std::vector<uint64_t> words;
    size_t wordCount = (size_t(width) + 63) / 64;
    if (words.size() < wordCount) words.resize(wordCount, 0);
    // Each pair bounds a black run; every element is clamped between the one
    // before and the width.
    const int32_t limit = ElementLimit(width);
    int32_t position = 0;
    size_t i = 0;
    for (; i + 1 < elements.size() && position < limit; i += 2) {
        int32_t from = std::max(std::min(elements[i], limit), position);
        int32_t to = std::max(std::min(elements[i + 1], limit), from);
        SetRun(words.data(), uint32_t(from), uint32_t(to));
        position = to;
    }
    // An element left over starts a black run that lasts to the width.
    if (i < elements.size() && position < limit)
        SetRun(words.data(), uint32_t(std::max(std::min(elements[i], limit), position)), width);

    size_t bytes = PackedRowBytes(width), whole = bytes / 8;
    uint64_t flip = invert ? ~uint64_t(0) : 0;
    for (size_t w = 0; w < whole; ++w) {
        uint64_t be = __builtin_bswap64(words[w] ^ flip);
        words[w] = 0;
        std::memcpy(row + w * 8, &be, 8);
    }
    if (whole < wordCount) {
        StoreWord(words[whole] ^ flip, whole, bytes, row);
        words[whole] = 0;
    }
    ClearPadBits(row, width);
}

void FillRowByChanges(std::span<const int32_t> elements, uint32_t width, bool invert, uint8_t* row) {
    // Each word starts in the colour that the one before ends with; every
    // change inside it flips the colour from its pel to the end of the word.
    // Elements are clamped to the one before, so they only go forward; those
    // at or beyond the width touch pad bits at most.
    size_t bytes = PackedRowBytes(width), wordCount = (size_t(width) + 63) / 64;
    uint64_t colour = invert ? ~uint64_t(0) : 0;
    int32_t position = 0;
    size_t i = 0;
    for (size_t w = 0; w < wordCount; ++w) {
        int64_t wordEnd = int64_t(w + 1) * 64;
        uint64_t word = colour;
        for (; i < elements.size(); ++i) {
            int32_t change = std::max(elements[i], position);
            if (change >= wordEnd) break;
            word ^= ~uint64_t(0) >> (change % 64);
            position = change;
        }
        colour = uint64_t(0) - (word & 1);
        StoreWord(word, w, bytes, row);
    }
    ClearPadBits(row, width);
}

}  // namespace detail

void WhiteRow(uint32_t width, uint8_t* row) {
    std::memset(row, 0, PackedRowBytes(width));
}

void FillRow(std::span<const int32_t> record, uint32_t width, bool invert, uint8_t* row) {
    std::span<const int32_t> elements = host::RecordElements(record);
    size_t wordCount = (size_t(width) + 63) / 64;
    if (elements.size() >= kDenseChangesPerWord * wordCount)
        detail::FillRowByChanges(elements, width, invert, row);
    else
        detail::FillRowByRuns(elements, width, invert, row);
}

}  // namespace kestra::tool
