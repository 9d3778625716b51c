// The tool's commands, file by file: what `decode`, `check`, `runs` and
// `info` do with one input, reported through a Reporter so that the same
// code runs in this process or in a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "pagedecoder.h"
#include "runner.h"
#include "tiffpages.h"

namespace kestra::tool {

enum class Command { kDecode, kCheck, kRuns, kInfo };

// Pages chosen with --pages, as "1,3-5" (from 1); none: every page.
struct PageRanges {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // first and last, in the order given
    bool all() const { return ranges.empty(); }
    bool Has(uint32_t page) const;
    uint32_t Last() const;  // the largest page named
};
// Throws std::invalid_argument with what is wrong.
PageRanges ParsePageRanges(const std::string& text);

struct Options {
    Command command = Command::kDecode;
    std::vector<std::string> files;
    size_t chunk = kMaxChunkBytes;
    bool quiet = false;    // no summary lines, no progress, no warnings
    bool summaries = true;  // decode's summary lines; not with -o -, where standard output is the picture
    bool verbose = false;  // the module's result codes in its messages
    bool force = false;
    // The most pels a page may have; pages beyond are refused.
    uint64_t maxPels = uint64_t(1) << 32;
    bool skipExisting = false;  // decode -n: pages whose output exists are left alone
    bool orient = false;        // decode --orient: the Orientation tag applied
    PageRanges pages;           // decode and check --pages
    // decode: -o FILE ("-": standard output), or --out-dir (default: the
    // current folder) and --format
    std::optional<std::filesystem::path> output;
    std::filesystem::path outDir;  // empty: the current folder
    ImageFormat format = ImageFormat::kPng;
    PngLevel pngLevel;
    // raw Group 4 input
    bool raw = false;
    uint32_t rawWidth = 0;
    int32_t rawFillOrder = 1;
    uint32_t rawRows = 0;  // 0: as many as the data holds
    bool rawBlackIs1 = false;  // black coded as 1: written swapped
    // runs
    uint32_t page = 1;
};

struct UnitResult;

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void Out(const std::string& line) = 0;  // standard output (standard error when it carries a picture)
    virtual void Err(const std::string& line) = 0;  // standard error
    virtual void Progress(double /*fractionOfUnit*/) {}
    // After each page of a unit: how many are done and what they came to.
    virtual void PageDone(size_t /*pagesDone*/, const UnitResult& /*sofar*/) {}
};

// One page of the plan: its number in the file and, for decode, its output.
struct PlannedPage {
    uint32_t page = 1;
    std::filesystem::path output;
    bool skip = false;  // -n: the output exists
    uint32_t image = 0;  // a PDF file's: the image's number on its page, or 0
};

struct PdfPlan;

// One input of the run, as the parent found it before any work began.
struct InputPlan {
    std::string name;                    // as given
    std::shared_ptr<InputFile> kept;     // standard input or a pipe, copied once; else each unit opens the file
    std::shared_ptr<const TiffChain> chain;  // its directories, as the plan found them
    uint32_t pageCount = 0;              // pages in the file (1 for raw data)
    std::vector<PlannedPage> pages;      // the chosen pages, in order
    std::string failure;                 // why nothing of the file can be done, or empty
    std::vector<std::string> missing;    // chosen pages that the file lacks, said as errors
    // A PDF file: its steps (images to decode, skipped, ...), one planned
    // page each, in the same order; null for TIFF and raw data.
    std::shared_ptr<PdfPlan> pdf;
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

// What a unit did, for the file's closing line and the batch summary.
struct UnitResult {
    Severity worst = Severity::kOk;
    uint32_t pages = 0;    // pages decoded or checked (damaged ones too)
    uint32_t damaged = 0;  // of those, with rows lost
    uint32_t failed = 0;   // pages that could not be decoded at all
    uint32_t unreadable = 0;  // pages whose directory cannot be read
    uint32_t skipped = 0;  // -n
    bool fileFailed = false;  // nothing of the file could be done
};

// Plans the run: opens every input once (counting pages; a stream is kept
// in a temporary file), names every output of every chosen page, refuses
// two outputs of the same name and outputs that exist (unless -f or -n), and
// cuts the pages into units for `workers` processes. Throws ToolError for a
// plan that cannot be carried out at all (a clash of names).
RunPlan PlanRun(const Options& options, int workers);

// The output files of `file` when it has `pages` pages (decode):
//   -o OUT:      OUT for one page; OUT's name with -1, -2, ... before its
//                extension for several;
//   --out-dir D: D/NAME.png (or .pbm), NAME being the input's name without
//                its extension; D/NAME-1.png, ... for several pages.
// Page numbers have as many digits as the largest, so that they sort.
std::vector<std::filesystem::path> OutputNames(const Options& options, const std::string& file,
                                               uint32_t pages);

// Does the command for one unit of the plan's inputs (one of plan.units, or
// what is left of one). `info` needs no module (null).
UnitResult RunUnit(const Options& options, const RunPlan& plan, const Unit& unit, const host::Module* module,
                   Reporter& reporter);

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
    };
    const Options& options_;
    const RunPlan& plan_;
    std::vector<File> files_;
    Severity worst_ = Severity::kOk;
    std::chrono::steady_clock::time_point start_;
};

// The process's exit status for the worst severity of a command:
// 0 sound; 1 a file or page could not be decoded at all; 2 damaged data
// (for `check` also rows padded or dropped).
int ExitStatus(Command command, Severity worst);

}  // namespace kestra::tool
