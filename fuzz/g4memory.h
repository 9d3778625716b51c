// libtiff's Group 4 encoder on a TIFF held in memory: the fuzz targets encode
// thousands of bitmaps a second and touch no file.
#pragma once

#include <cstdint>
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

}  // namespace fuzzhost
