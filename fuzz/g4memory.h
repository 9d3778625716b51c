// libtiff's Group 4 encoder and decoder on a TIFF held in memory: the fuzz
// targets encode and decode thousands of strips a second and touch no file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "g4fixtures.h"

namespace fuzzhost {

// The single strip of the bitmap as libtiff codes it, end-of-facsimile block
// included; fill order 2 gives the bytes bit-reversed. Empty if libtiff
// refuses.
std::vector<uint8_t> EncodeG4InMemory(const fixtures::Bitmap& bitmap, int fillOrder);

// The strip without its end-of-facsimile block, the bits before it padded
// with zeros to a whole byte (MSB-first data). Empty if there is none.
std::vector<uint8_t> StripEofb(const std::vector<uint8_t>& strip);

// What libtiff makes of a Group 4 strip, row by row.
struct LibtiffRows {
    std::vector<std::vector<uint8_t>> rows;  // packed, MSB first, 1 = black
    // The first row whose decoding libtiff complained about (an error, or a
    // warning such as a premature end of data or a line of the wrong length),
    // with its last message; -1 if it complained about none of the rows.
    int complaintRow = -1;
    std::string complaint;
};

// Decodes `strip` (the bytes as stored, in the given fill order) as the one
// strip of a Group 4 page of `width` x `rows` through TIFFReadScanline, which
// runs libtiff's strip decoder one row a call, so that every message is
// known by its row. Stops after the first row it complained about. Empty
// rows and complaint row 0 if libtiff cannot even set the page up.
LibtiffRows DecodeG4WithLibtiff(const std::vector<uint8_t>& strip, int width, int rows, int fillOrder);

// The same for a Group 3 strip: Compression 3 with `t4Options`, 2 (CCITT
// RLE) or 32771 (CCITT RLE on words).
LibtiffRows DecodeFaxWithLibtiff(const std::vector<uint8_t>& strip, int width, int rows, int fillOrder,
                                 int compression, uint32_t t4Options);

}  // namespace fuzzhost
