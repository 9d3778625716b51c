#include "rowfill.h"

#include <algorithm>
#include <cstring>

namespace kestra::tool {

namespace {

// Sets pels [from, to) to black; from <= to <= width.
void SetRun(uint8_t* row, uint32_t from, uint32_t to) {
    if (from >= to) return;
    size_t first = from / 8, last = (to - 1) / 8;
    uint8_t head = uint8_t(0xFF >> (from % 8));
    uint8_t tail = uint8_t(0xFF << (7 - (to - 1) % 8));
    if (first == last) {
        row[first] |= uint8_t(head & tail);
        return;
    }
    row[first] |= head;
    std::memset(row + first + 1, 0xFF, last - first - 1);
    row[last] |= tail;
}

void ClearPadBits(uint8_t* row, uint32_t width) {
    if (width % 8 != 0) row[width / 8] &= uint8_t(0xFF << (8 - width % 8));
}

}  // namespace

void WhiteRow(uint32_t width, uint8_t* row) {
    std::memset(row, 0, PackedRowBytes(width));
}

void FillRow(std::span<const int32_t> record, uint32_t width, bool invert, uint8_t* row) {
    size_t bytes = PackedRowBytes(width);
    std::memset(row, 0, bytes);
    // The elements lie between the guard word and the terminator.
    size_t end = record.size();
    if (end > 0 && record[end - 1] == -1) --end;
    uint32_t position = 0;
    bool black = false;
    for (size_t i = 1; i < end && position < width; ++i) {
        int64_t element = std::clamp<int64_t>(record[i], position, width);
        if (black) SetRun(row, position, uint32_t(element));
        position = uint32_t(element);
        black = !black;
    }
    if (black) SetRun(row, position, width);
    if (invert) {
        for (size_t i = 0; i < bytes; ++i) row[i] = uint8_t(~row[i]);
        ClearPadBits(row, width);
    }
}

}  // namespace kestra::tool
