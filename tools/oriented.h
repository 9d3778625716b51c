// Pictures shown as a TIFF page's Orientation tag says (values 1 to 8).
#pragma once

#include <cstdint>
#include <memory>

#include "output.h"

namespace kestra::tool {

// Whether the orientation turns the page a quarter: the picture's sides swap.
inline bool Transposes(uint16_t orientation) { return orientation >= 5 && orientation <= 8; }
// "mirrored left to right", "turned upside down", ...
const char* OrientationName(uint16_t orientation);
// Writes the rows of a page of `width` x `height`, as stored, to `shown` as
// the orientation shows them. A mirror is made row by row as the rows
// arrive; the other orientations hold the whole page, packed, until its last
// row.
std::unique_ptr<ImageWriter> Oriented(std::unique_ptr<ImageWriter> shown, uint32_t width, uint32_t height,
                                      uint16_t orientation);

}  // namespace kestra::tool
