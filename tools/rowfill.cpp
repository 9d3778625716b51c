#include "rowfill.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kestra::tool {

namespace {

// The row is built in 64-bit words, pel 0 at bit 63 of word 0, so that a run
// costs a mask or two rather than a pass over its bytes; the words are then
// stored MSB first.
inline void SetRun(uint64_t* words, uint32_t from, uint32_t to) {
    if (from >= to) return;
    uint32_t first = from / 64, last = (to - 1) / 64;
    uint64_t head = ~uint64_t(0) >> (from % 64);
    uint64_t tail = ~uint64_t(0) << (63 - (to - 1) % 64);
    if (first == last) {
        words[first] |= head & tail;
        return;
    }
    words[first] |= head;
    for (uint32_t w = first + 1; w < last; ++w) words[w] = ~uint64_t(0);
    words[last] |= tail;
}

uint32_t Clamp(int32_t element, uint32_t low, uint32_t high) {
    return uint32_t(std::clamp<int64_t>(element, low, high));
}

// Stores the words MSB first and leaves them zero for the next row.
void StoreWords(uint64_t* words, size_t bytes, uint64_t flip, uint8_t* row) {
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t be = __builtin_bswap64(words[i / 8] ^ flip);
        words[i / 8] = 0;
        std::memcpy(row + i, &be, 8);
    }
    if (i < bytes) {
        uint64_t w = words[i / 8] ^ flip;
        words[i / 8] = 0;
        for (; i < bytes; ++i, w <<= 8) row[i] = uint8_t(w >> 56);
    }
}

void ClearPadBits(uint8_t* row, uint32_t width) {
    if (width % 8 != 0) row[width / 8] &= uint8_t(0xFF << (8 - width % 8));
}

}  // namespace

void WhiteRow(uint32_t width, uint8_t* row) {
    std::memset(row, 0, PackedRowBytes(width));
}

void FillRow(std::span<const int32_t> record, uint32_t width, bool invert, uint8_t* row) {
    // Zero between rows: StoreWords clears what it stores.
    thread_local std::vector<uint64_t> words;
    size_t wordCount = (size_t(width) + 63) / 64;
    if (words.size() < wordCount) words.resize(wordCount, 0);
    // The elements lie between the guard word and the terminator. Each pair
    // (even index from 0 among them) bounds a black run; every element is
    // clamped between the one before and the width.
    size_t end = record.size();
    if (end > 0 && record[end - 1] == -1) --end;
    uint32_t position = 0;
    size_t i = 1;
    for (; i + 1 < end && position < width; i += 2) {
        uint32_t from = Clamp(record[i], position, width);
        uint32_t to = Clamp(record[i + 1], from, width);
        SetRun(words.data(), from, to);
        position = to;
    }
    // An element left over starts a black run that lasts to the width.
    if (i < end && position < width) SetRun(words.data(), Clamp(record[i], position, width), width);
    StoreWords(words.data(), PackedRowBytes(width), invert ? ~uint64_t(0) : 0, row);
    if (invert) ClearPadBits(row, width);
}

}  // namespace kestra::tool
