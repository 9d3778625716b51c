// Decoding one page through the module: each strip is one image for it
// (begin, the strip's bytes in chunks, end), every record it sends becomes
// one row at once, and what the data and the tags disagree on is said.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "runner.h"

namespace kestra::tool {

// How bad a finding is; the order is the order of severity.
enum class Severity {
    kOk,
    kNotice,    // the page is read as the widely used readers read it, nothing is lost
    kRepaired,  // the data and the tags disagree on the rows: rows padded white or dropped
    kDamaged,   // undecodable or missing data: rows are lost (white)
    kFailed,    // the page, or the file, could not be decoded at all
};
const char* SeverityWord(Severity severity);  // "OK", "WARNING", ...

struct Issue {
    Severity severity;
    std::string where;  // "page 2, strip 3, row 1235", or empty
    std::string text;
};

// A file opened for reading strips, a piece at a time.
class InputFile {
public:
    explicit InputFile(const std::string& path);  // throws ToolError
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    uint64_t size() const { return size_; }
    // Reads exactly `size` bytes at `offset` (the caller stays inside the file).
    void Read(uint64_t offset, uint8_t* data, size_t size);

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    std::string path_;
};

struct StripPlace {
    uint64_t offset = 0;
    uint64_t bytes = 0;
};

struct PagePlan {
    uint32_t page = 1;            // from 1, for messages
    uint32_t width = 0;
    uint32_t rows = 0;            // rows of the page; 0: unknown, take what the data holds
    uint32_t rowsPerStrip = 0;    // at most `rows`; ignored when rows is 0
    uint32_t strips = 1;
    int32_t fillOrder = 1;
    const char* rowsFrom = "ImageLength";  // what gave `rows`, for messages
    std::function<StripPlace(uint32_t strip)> strip;
};

// Receives the page's rows in order: each decoded record, or a white row
// where the data has none.
class RowConsumer {
public:
    virtual ~RowConsumer() = default;
    virtual void Record(std::span<const int32_t> record) = 0;
    virtual void WhiteRow() = 0;
};

struct PageOutcome {
    uint64_t rowsDecoded = 0;  // rows that came from the data
    uint64_t rowsWhite = 0;    // rows padded white
    uint64_t rowsDropped = 0;  // decoded rows beyond a strip's or the page's rows
    std::vector<Issue> issues;
    Severity severity() const;
};

struct DecodeSettings {
    size_t chunk = kMaxChunkBytes;
    std::function<void(double)> progress;  // fraction of the page, now and then
};

// Decodes every strip of the page, each as one image of a filter instance of
// its own (an instance keeps a log of what the module sends it, which must
// not grow with the rows). A strip that fails is padded white to its rows,
// and the next strips are decoded all the same. Throws ToolError (and what
// the consumer throws) when the page cannot go on at all; the module's own
// failures are issues.
PageOutcome DecodePage(const PagePlan& plan, InputFile& input, const host::Module& module,
                       const DecodeSettings& settings, RowConsumer& consumer);

// The filter id of the tool's instances, which errors name.
constexpr uint16_t kFilterId = 1;

}  // namespace kestra::tool
