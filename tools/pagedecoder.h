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
    // Warnings of one kind in many strips of a page are said once, with a
    // count: the kind's name, or empty.
    std::string kind = {};
};

// The issues of at least the given severity as one text ("where: text; ..."),
// as a picture's Warning note carries them.
inline std::string IssuesText(const std::vector<Issue>& issues, Severity from) {
    std::string text;
    for (const Issue& issue : issues) {
        if (issue.severity < from) continue;
        if (!text.empty()) text += "; ";
        text += (issue.where.empty() ? "" : issue.where + ": ") + issue.text;
    }
    return text;
}

// A file opened for reading strips, a piece at a time, at any offset.
// Standard input ("-"), a pipe or a device is copied once into an unnamed
// temporary file, since TIFF must be read out of order; nothing is read from
// it before that, so no check consumes a byte of the stream.
class InputFile {
public:
    explicit InputFile(const std::string& path);  // throws ToolError
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    uint64_t size() const { return size_; }
    // Reads exactly `size` bytes at `offset` (the caller stays inside the file).
    void Read(uint64_t offset, uint8_t* data, size_t size);
    // Reads up to `size` bytes at `offset`; returns how many (fewer at the end).
    size_t ReadSome(uint64_t offset, uint8_t* data, size_t size);

private:
    void Spool(int from);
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
    // Bare Group 4 data: one strip, and whether --rows gave its rows or they
    // were counted from the data (then the end of the data is all there is
    // to tell a cut, and an end-of-facsimile block is looked for).
    bool raw = false;
    bool rowsGiven = true;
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
    uint64_t stoppedAt = 0;    // the first row met by undecodable data, or 0
    std::vector<Issue> issues;
    Severity severity() const;
};

struct DecodeSettings {
    size_t chunk = kMaxChunkBytes;
    bool verbose = false;  // the module's result codes in its messages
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
