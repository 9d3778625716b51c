// Decoding a coded image of the container layer (a TIFF page in strips or
// tiles, a PDF image) through the Group 4 library into a canvas, each piece
// judged by the judging layer, as the kestra tool's are.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "canvas.h"
#include "kestra/containers.h"

namespace kestra::python {

struct ImageOutcome {
    uint64_t stoppedAt = 0;    // the first row (from 1) lost to undecodable or missing data, or 0
    std::vector<containers::Issue> issues;
    containers::Severity severity() const;
};

// A decoder's failure that is no fault of the data (memory, a width beyond
// the library's bound): the image cannot be decoded at all.
class DecodeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes every piece of `image`, one of the page that `container` read
// last, into `canvas` (made for the image's width and rows). A piece that
// fails is left white from the row where it failed, and the next pieces are
// decoded all the same, each being a Group 4 image of its own.
ImageOutcome DecodeImage(containers::Container& container, const containers::CodedImage& image, Canvas& canvas);

}  // namespace kestra::python
