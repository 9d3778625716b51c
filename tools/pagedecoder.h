// Decoding one coded image through the module: each strip or tile is one
// image for it (begin, the piece's bytes in chunks, end), every record it
// sends becomes one row at once (tiles: once the row of tiles is read), and
// what the data and the tags disagree on is said by the judging layer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kestra/containers.h"
#include "runner.h"

namespace kestra::tool {

using containers::Issue;
using containers::Severity;

const char* SeverityWord(Severity severity);  // "OK", "WARNING", ...

// Receives the page's rows in order: each decoded record, or a white row
// where the data has none.
class RowConsumer {
public:
    virtual ~RowConsumer() = default;
    virtual void Record(std::span<const int32_t> record) = 0;
    virtual void WhiteRow() = 0;
};

struct PageOutcome {
    uint64_t rows = 0;         // rows made
    uint64_t rowsDecoded = 0;  // of those, rows that came from the data
    uint64_t rowsWhite = 0;    // rows padded white
    uint64_t rowsDropped = 0;  // decoded rows beyond a piece's or the page's rows
    uint64_t stoppedAt = 0;    // the first row met by undecodable data, or 0
    std::vector<Issue> issues;
    Severity severity() const;
};

struct DecodeSettings {
    size_t chunk = kMaxChunkBytes;
    bool verbose = false;      // the module's filter id and result code in its messages
    bool rowsCounted = false;  // raw data whose rows a first pass counted
    std::function<void(double)> progress;  // fraction of the image, now and then
};

// Decodes every piece of `image`, an image of the page that `container` read
// last, each as one image of a filter instance of its own (an instance keeps
// a log of what the module sends it, which must not grow with the rows). A
// piece that fails is padded white to its rows, and the next pieces are
// decoded all the same. Throws ToolError (and what the consumer throws) when
// the image cannot go on at all; the module's own failures are issues.
PageOutcome DecodeImage(containers::Container& container, const containers::CodedImage& image,
                        const host::Module& module, const DecodeSettings& settings, RowConsumer& consumer);

// The filter id of the tool's instances, which errors name.
constexpr uint16_t kFilterId = 1;

}  // namespace kestra::tool
