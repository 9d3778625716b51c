#include "rowfill.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runner.h"

namespace kestra::tool {

namespace {

// Rows are built in 64-bit words, pel 0 at bit 63 of word 0, and stored MSB
// first. Each changing element flips its word from its pel to the word's
// end, and a word starts in the colour that the one before ends in, so that
// a change costs a mask rather than a pass over bytes.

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

void ClearPadBits(uint8_t* row, uint32_t width) {
    if (width % 8 != 0) row[width / 8] &= uint8_t(0xFF << (8 - width % 8));
}

inline void Flip(uint64_t* flips, int32_t position) {
    flips[uint32_t(position) / 64 * 2] ^= ~uint64_t(0) >> (uint32_t(position) % 64);
}

// Lines with at least this many changes a word on average (dither, noise)
// are built word by word in a register; sparser ones (text) by flips in
// memory. The flips cost a store each, which dense lines pay for.
constexpr size_t kDenseChangesPerWord = 8;

// Whether no element is negative or before the one it follows: every
// record the decoder writes. Its elements need no clamping then, which is a
// chain from each element to the next.
bool InOrder(std::span<const int32_t> elements) {
    const int32_t* e = elements.data();
    const size_t count = elements.size();
    if (count == 0) return true;
    size_t i = 1;
#if defined(__SSE2__)
    // Four elements against the four before them at once (g++ -O2 does not
    // vectorise the loop below).
    __m128i backward = _mm_cmplt_epi32(_mm_cvtsi32_si128(e[0]), _mm_setzero_si128());
    for (; i + 4 <= count; i += 4) {
        __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + i));
        __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + i - 1));
        backward = _mm_or_si128(backward, _mm_cmplt_epi32(now, before));
    }
    bool ordered = _mm_movemask_epi8(backward) == 0;
#else
    bool ordered = e[0] >= 0;
#endif
    for (; i < count; ++i) ordered &= e[i] >= e[i - 1];
    return ordered;
}

inline uint64_t FlipFrom(int32_t change) { return ~uint64_t(0) >> (uint32_t(change) % 64); }

// FillRowByChanges for elements in order. Four elements at a time while the
// fourth is inside the word (so are the three before it), then one at a
// time to the word's end: a dense line's words take a handful of changes,
// and the loop's branches are one a quad rather than two an element.
void FillOrderedRow(std::span<const int32_t> elements, size_t wordCount, uint64_t colour, size_t bytes,
                    uint8_t* row) {
    const int32_t* e = elements.data();
    const size_t count = elements.size();
    size_t i = 0;
    for (size_t w = 0; w < wordCount; ++w) {
        int64_t wordEnd = int64_t(w + 1) * 64;
        uint64_t word = colour;
        for (; i + 4 <= count && e[i + 3] < wordEnd; i += 4)
            word ^= (FlipFrom(e[i]) ^ FlipFrom(e[i + 1])) ^ (FlipFrom(e[i + 2]) ^ FlipFrom(e[i + 3]));
        for (; i < count && e[i] < wordEnd; ++i) word ^= FlipFrom(e[i]);
        colour = uint64_t(0) - (word & 1);
        StoreWord(word, w, bytes, row);
    }
}

}  // namespace

namespace detail {

void FillRowByFlips(std::span<const int32_t> elements, uint32_t width, bool invert, uint8_t* row,
                    uint64_t* scratch) {
    size_t bytes = PackedRowBytes(width);
    const int32_t limit = ElementLimit(width);
    if (elements.empty() || (elements.size() == 1 && elements[0] >= limit)) {
        // One colour: the blank rows of text pages.
        std::memset(row, invert ? 0xFF : 0, bytes);
        ClearPadBits(row, width);
        return;
    }
    // Two flip words per row word, one for the elements that start black
    // runs and one for those that end them: the flips of one word are stores
    // to memory, and a short run's two ends would otherwise wait on each
    // other. No branch depends on where an element falls. Zero between rows:
    // each is cleared as it is read. A spare pair takes the flips at a width
    // that is a multiple of 64.
    size_t wordCount = (size_t(width) + 63) / 64;
    uint64_t* flips = scratch;
    if (flips == nullptr) {
        thread_local std::vector<uint64_t> words;
        if (words.size() < FillRowScratchWords(width)) words.resize(FillRowScratchWords(width), 0);
        flips = words.data();
    }
    // Every element is clamped between the one before and the width.
    int32_t position = 0;
    size_t i = 0, count = elements.size();
    for (; i + 2 <= count; i += 2) {
        position = std::max(std::min(elements[i], limit), position);
        Flip(flips, position);
        position = std::max(std::min(elements[i + 1], limit), position);
        Flip(flips + 1, position);
    }
    if (i < count) Flip(flips, std::max(std::min(elements[i], limit), position));

    size_t whole = bytes / 8;
    uint64_t colour = invert ? ~uint64_t(0) : 0;
    for (size_t w = 0; w < whole; ++w) {
        uint64_t word = flips[2 * w] ^ flips[2 * w + 1];
        flips[2 * w] = flips[2 * w + 1] = 0;
        uint64_t be = __builtin_bswap64(word ^ colour);
        colour ^= uint64_t(0) - (word & 1);
        std::memcpy(row + w * 8, &be, 8);
    }
    if (whole < wordCount) StoreWord(flips[2 * whole] ^ flips[2 * whole + 1] ^ colour, whole, bytes, row);
    std::fill(flips + 2 * whole, flips + 2 * (wordCount + 1), 0);
    ClearPadBits(row, width);
}

void FillRowByChanges(std::span<const int32_t> elements, uint32_t width, bool invert, uint8_t* row, bool ordered) {
    // Each word starts in the colour that the one before ends with; every
    // change inside it flips the colour from its pel to the end of the word.
    // Elements are clamped to the one before, so they only go forward; those
    // at or beyond the width touch pad bits at most.
    size_t bytes = PackedRowBytes(width), wordCount = (size_t(width) + 63) / 64;
    uint64_t colour = invert ? ~uint64_t(0) : 0;
    assert(!ordered || InOrder(elements));
    if (ordered || InOrder(elements)) {
        FillOrderedRow(elements, wordCount, colour, bytes, row);
        ClearPadBits(row, width);
        return;
    }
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

size_t FillRowScratchWords(uint32_t width) { return 2 * ((size_t(width) + 63) / 64 + 1); }

namespace {

void FillFrom(std::span<const int32_t> elements, uint32_t width, bool invert, uint8_t* row, uint64_t* scratch,
              bool ordered) {
    size_t wordCount = (size_t(width) + 63) / 64;
    if (elements.size() >= kDenseChangesPerWord * wordCount)
        detail::FillRowByChanges(elements, width, invert, row, ordered);
    else
        detail::FillRowByFlips(elements, width, invert, row, scratch);
}

}  // namespace

void FillRowFromElements(std::span<const int32_t> elements, uint32_t width, bool invert, uint8_t* row,
                         uint64_t* scratch) {
    FillFrom(elements, width, invert, row, scratch, false);
}

void FillRowFromDecodedElements(std::span<const int32_t> elements, uint32_t width, bool invert, uint8_t* row,
                                uint64_t* scratch) {
    FillFrom(elements, width, invert, row, scratch, true);
}

void FillRow(std::span<const int32_t> record, uint32_t width, bool invert, uint8_t* row) {
    FillRowFromElements(host::RecordElements(record), width, invert, row, nullptr);
}

}  // namespace kestra::tool
