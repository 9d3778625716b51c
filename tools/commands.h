// The tool's one run for every kind of input: the plan (pages chosen,
// outputs named, units cut), the work on a unit of pages, the tally of
// results and the exit status. Files are read through the container layer,
// images decoded by the page decoder, rows written by the outputs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestra/containers.h"
#include "kestra/pages.h"
#include "output.h"
#include "report.h"

namespace kestra::tool {

using containers::Issue;
using containers::Severity;
using pages::DecodeSettings;
using pages::PageOutcome;

// The bytes handed to the decoder at a time, at most (--chunk).
constexpr size_t kMaxChunkBytes = 65535;

const char* SeverityWord(Severity severity);  // "OK", "WARNING", ...

enum class Command { kDecode, kCheck, kRuns, kInfo };

// Pages chosen with --pages, as "1,3-5" or "3-" (from 1); none: every page.
struct PageRanges {
    // "3-": no last page; apart from every page number, 4294967295 included.
    static constexpr uint64_t kOpenEnd = UINT64_MAX;
    std::vector<std::pair<uint32_t, uint64_t>> ranges;  // first and last, in the order given
    bool all() const { return ranges.empty(); }
    bool Has(uint32_t page) const;
};
// Throws std::invalid_argument with what is wrong.
PageRanges ParsePageRanges(const std::string& text);

struct Options {
    Command command = Command::kDecode;
    std::vector<std::string> files;
    size_t chunk = kMaxChunkBytes;
    bool quiet = false;     // no summary lines, no progress, no warnings
    bool summaries = true;  // decode's summary lines; not with -o -, where standard output is the picture
    bool verbose = false;   // the decoder's status names in its messages
    bool json = false;      // check --json: one JSON object a page and a file
    bool strict = false;    // --strict: warnings count as damage in the exit status
    bool force = false;
    // The most pels a page may have; pages beyond are refused.
    uint64_t maxPels = uint64_t(1) << 32;
    // The most of standard input or a pipe kept (in a temporary file) to be read.
    uint64_t maxStream = containers::kMaxStreamBytes;
    bool skipExisting = false;  // decode -n: pages whose output exists are left alone
    bool parents = false;       // decode --parents: the inputs' folders kept under --out-dir
    bool orient = false;        // decode --orient: the Orientation tag applied
    PageRanges pages;           // --pages (runs: the one page)
    // decode: -o FILE ("-": standard output), or --out-dir (default: the
    // current folder) and --format
    std::optional<std::filesystem::path> output;
    std::filesystem::path outDir;  // empty: the current folder
    ImageFormat format = ImageFormat::kPng;
    PngLevel pngLevel;
    // an encrypted PDF's password (--password, --password-file)
    std::string password;
    // raw Group 4 input
    bool raw = false;
    containers::RawLayout layout;
    // runs
    uint32_t page = 1;
    uint32_t image = 0;  // runs --image: a PDF page's image, by its number (0: the first decoded)
};

// What the container layer is asked, from the options.
containers::OpenOptions OpenOptionsFor(const Options& options, const std::string& name);

struct UnitResult;

class Reporter {
public:
    virtual ~Reporter() = default;
    // A report, worded by the parent's formatter (ReportLines): to standard
    // output (standard error when it carries a picture) or standard error.
    virtual void Say(const Report& report) = 0;
    virtual void Progress(double /*fractionOfUnit*/) {}
    // After each page of a unit: how many are done and what they came to.
    virtual void PageDone(size_t /*pagesDone*/, const UnitResult& /*sofar*/) {}
};

// An image of a chosen page that decode writes (or check checks).
struct PlannedImage {
    uint32_t number = 0;  // a PDF image's number on its page; 0 for TIFF and raw
    std::filesystem::path output;
    // decode: the same picture under the names of later chosen pages that
    // draw the same image, decoded once.
    std::vector<std::filesystem::path> copies;
    bool skip = false;  // -n: the output exists
    // Not decoded here: the image drawn first on this page, at this number.
    uint32_t sameAsPage = 0;
    uint32_t sameAsImage = 0;
};

// One chosen page of the plan.
struct PlannedPage {
    uint32_t page = 1;
    std::vector<PlannedImage> images;
    // The output a worker that dies on the page may have left unfinished.
    std::filesystem::path output() const;
};

// One input of the run, as the parent found it before any work began.
struct InputPlan {
    std::string name;                              // as given
    containers::Kind kind = containers::Kind::kTiff;
    std::shared_ptr<containers::ByteSource> kept;  // standard input or a pipe, copied once; else each unit opens the file
    std::shared_ptr<const containers::Memo> memo;  // what the plan found of its structure
    std::shared_ptr<containers::Container> opened; // a PDF or TIFF file as the plan opened it, for the units; or null
    uint32_t pageCount = 0;                        // pages in the file (1 for raw data)
    std::vector<PlannedPage> pages;                // the chosen pages, in order
    std::string failure;                           // why nothing of the file can be done, or empty
    std::vector<std::string> missing;              // chosen pages that the file lacks, said as errors
    std::string identity;                          // the file as the plan opened it (ByteSource::identity)
};

// A share of the work: pages [first, first + count) of one input's plan.
// Units run in this process or in workers, in any order.
struct Unit {
    size_t input = 0;
    size_t first = 0;
    size_t count = 0;
};

struct RunPlan {
    std::vector<InputPlan> inputs;
    std::vector<Unit> units;
};

// What a unit did, for the file's closing line and the batch summary. Plain
// numbers: a worker sends it to its parent as bytes.
struct UnitResult {
    Severity worst = Severity::kOk;
    uint32_t pages = 0;       // pages decoded or checked (damaged ones too)
    uint32_t damaged = 0;     // of those, with rows lost
    uint32_t failed = 0;      // pages that could not be decoded at all
    uint32_t unreadable = 0;  // pages whose directory cannot be read
    uint32_t skipped = 0;     // -n
    uint32_t images = 0;      // a PDF's images decoded or checked
    uint32_t others = 0;      // a PDF's images not decoded (not Group 4)
    bool fileFailed = false;  // nothing of the file could be done
};

// Plans the run: opens every input once (counting pages; a stream is kept
// in a temporary file), names every output of every chosen page, refuses
// two outputs of the same name and outputs that exist (unless -f or -n), and
// cuts the pages into units for `workers` processes. Throws ToolError for a
// plan that cannot be carried out at all (a clash of names).
RunPlan PlanRun(const Options& options, int workers);

// Does the command for one unit of the plan's inputs (one of plan.units, or
// what is left of one).
UnitResult RunUnit(const Options& options, const RunPlan& plan, const Unit& unit, Reporter& reporter);

// Gathers the units' results in the parent as they come in: a file's
// closing line for `check` once all its units are in, and the batch summary.
class RunTally {
public:
    RunTally(const Options& options, const RunPlan& plan);
    // One more unit of `input` to wait for (what a dead worker left).
    void Expect(size_t input) { ++files_[input].unitsLeft; }
    void Add(const Unit& unit, const UnitResult& result, Reporter& reporter);
    Severity worst() const { return worst_; }
    // "kestra: 3 files (0 failed), 12 pages (1 damaged, 0 failed), 2.4 s"
    std::string Summary() const;

private:
    struct File {
        size_t unitsLeft = 0;
        UnitResult result;
        std::string failure;  // found by the tally: a PDF that draws nothing
    };
    FileRecord FileRecordOf(const InputPlan& input, const File& file) const;
    const Options& options_;
    const RunPlan& plan_;
    std::vector<File> files_;
    Severity worst_ = Severity::kOk;
    std::chrono::steady_clock::time_point start_;
};

// The process's exit status for the worst severity of a run, the same for
// every command: 0 sound (warnings included, unless `strict`: then 2); 1 a
// file or page could not be decoded at all; 2 damaged data: rows, images or
// pages lost.
int ExitStatus(Severity worst, bool strict = false);

}  // namespace kestra::tool
