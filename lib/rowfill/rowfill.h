// Turning a line record into a row of pels: the one row fill of the project,
// shared by the kestra tool and the Group 4 library (its namespace is the
// tool's, where it began). The records come from decoding
// files of unknown origin, so nothing in them is trusted: a record may be out
// of order, repeat elements, lie beyond the width or lack its closing width,
// and a row is still filled without writing outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestra::tool {

// Bytes of one packed row: pels MSB first, 1 = black, padded to a byte.
inline size_t PackedRowBytes(uint32_t width) { return (size_t(width) + 7) / 8; }

// Fills `row` (PackedRowBytes(width) bytes) from `record` (guard word, changing
// elements, closing width, terminator). The row starts white; each element
// switches the colour, as in the record format, after being clamped between
// the previous element and the width, so a backward element makes an empty
// run and keeps the colours of the later runs. The run after the last element
// lasts to the width. With `invert` black and white are swapped (a page marked
// min-is-black). Pad bits after the width are always 0.
void FillRow(std::span<const int32_t> record, uint32_t width, bool invert, uint8_t* row);

// The same from the record's elements alone (RecordElements), with `scratch`
// the zeroed working words that FillRowScratchWords(width) counts, left
// zeroed again; FillRow keeps its own per thread.
size_t FillRowScratchWords(uint32_t width);
void FillRowFromElements(std::span<const int32_t> elements, uint32_t width, bool invert, uint8_t* row,
                         uint64_t* scratch);

// The same for elements that never decrease and are never negative, as the
// decoders write them: a dense row skips the check of their order, a pass
// over the elements (a fifth of the fill on dithered pages). Elements out of
// order give wrong pels here, never a write outside the row; debug builds
// assert the order.
void FillRowFromDecodedElements(std::span<const int32_t> elements, uint32_t width, bool invert, uint8_t* row,
                                uint64_t* scratch);

// A white row.
void WhiteRow(uint32_t width, uint8_t* row);

namespace detail {
// FillRow's two ways of building a row, for lines with few and with many
// changes; from the same `elements` both give the same row.
void FillRowByFlips(std::span<const int32_t> elements, uint32_t width, bool invert, uint8_t* row,
                    uint64_t* scratch = nullptr);
void FillRowByChanges(std::span<const int32_t> elements, uint32_t width, bool invert, uint8_t* row,
                      bool ordered = false);
}  // namespace detail

}  // namespace kestra::tool
