// The tool's reports as data: what check says of each page and each file,
// as records, and their one formatter, as text lines or as JSON objects
// (check --json: one object a line, jq-friendly).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestra/containers.h"
#include "kestra/pages.h"

namespace kestra::tool {

// What became of one image of a chosen page (a TIFF or raw page, a PDF image).
struct PageRecord {
    enum class Status { kDecoded, kRefused, kSkipped, kSame, kUnreadable };
    std::string file;
    containers::Kind kind = containers::Kind::kTiff;
    uint32_t page = 0;
    uint32_t pages = 0;  // the file's pages
    uint32_t image = 0;  // a PDF image's number on its page; 0 otherwise
    Status status = Status::kDecoded;
    uint32_t width = 0;
    uint64_t rows = 0;
    containers::Severity severity = containers::Severity::kOk;
    bool counted = false;          // raw data whose rows a first pass counted
    pages::PageOutcome outcome;    // kDecoded: what decoding it came to
    std::string output;            // decode: where it was written
    uint32_t sameAsPage = 0, sameAsImage = 0;
    std::string reason;            // refused, skipped, unreadable: why
    uint64_t codedBytes = 0;       // as the file says
    std::string layout;            // TIFF: " in 3 strips", " in 12 tiles"
    bool exists = false;           // decode -n: the output exists, the page is left alone
};

// What came of one input file, once all its units are in.
struct FileRecord {
    std::string file;
    containers::Kind kind = containers::Kind::kTiff;
    containers::Severity severity = containers::Severity::kOk;
    uint32_t pageCount = 0;   // pages in the file
    uint32_t chosen = 0;      // pages chosen
    uint32_t pages = 0;       // decoded or checked, damaged ones too
    uint32_t damaged = 0;
    uint32_t failed = 0;      // failed or unreadable
    uint32_t skipped = 0;     // -n
    uint32_t images = 0;      // a PDF's fax images decoded or checked
    uint32_t others = 0;      // a PDF's images of other kinds, skipped
    std::string failure;      // nothing of the file could be done: why
};

// "ok", "notice", "warning", "damaged", "failed": the JSON names.
const char* SeverityName(containers::Severity severity);
// A JSON string, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

// The text lines, for check (standard output) and decode (a summary line on
// standard output, errors on standard error).
std::string PageHead(const PageRecord& record);       // "FILE: page 2 of 3, image 1: ", "FILE: " for raw data
std::string CheckPageLine(const PageRecord& record);  // "FILE: page 2 of 3: DAMAGED, 1728 x 2200, ..."
std::string DecodePageLine(const PageRecord& record); // "FILE: page 2 of 3: 1728 x 2200, 9.5 KB in 1 strip -> OUT"
// A refused or skipped image: check's line, or decode's error (`where`:
// "page 2, image 1: ").
std::string RefusalLine(const PageRecord& record, bool check, const std::string& where);
// Where an issue is, as the tool says it for each kind of input: a raw file
// has one page and no strips; a PDF image is one piece, named by its number.
std::string Where(const containers::Issue& issue, containers::Kind kind, bool tiled);
// An issue's line: check's (standard output), or decode's warning or error.
std::string IssueLine(const std::string& file, containers::Kind kind, const containers::Issue& issue, bool tiled,
                      bool check);
// check's closing line of a file: "FILE: DAMAGED (2 of 3 pages)".
std::string CheckFileLine(const FileRecord& record);
// A PDF image drawn before; decode names where it is written.
std::string SameImageLine(const PageRecord& record, bool decode);
// `count` images of a page, `record`'s to `last`, each drawn again right
// after the one before: said once.
std::string RepeatsLine(const PageRecord& record, uint32_t last, uint32_t count, bool decode);
// How much of a damaged image was decoded.
std::string DecodedText(const PageRecord& record);

// info's lines: the file, and each image of its pages.
std::string InfoFileLine(const std::string& file, containers::Kind kind, const std::string& description, uint32_t pages,
                         uint64_t bytes, uint32_t decodable);
std::string InfoImageLine(const std::string& file, containers::Kind kind, uint32_t pages,
                          const containers::CodedImage& image);

// check --json's objects, one a line: {"type":"page",...}, {"type":"file",...},
// and {"type":"issue",...} for what is about a file and no page of it.
std::string PageJson(const PageRecord& record);
std::string FileJson(const FileRecord& record);
std::string IssueJson(const std::string& file, const containers::Issue& issue);

// One thing a unit of work says, as data: what the worker that did the unit
// sends its parent (ReportFrame), and what the parent's formatter words,
// text or JSON, so that a run says the same whichever process did its units.
struct Report {
    enum class Form : uint8_t {
        kPageJson,       // page: check --json's page object
        kCheckPage,      // page: check's line, then its outcome's issues
        kDecodePage,     // page: decode's summary line
        kCheckRefusal,   // page: a refused or skipped image, as check says it
        kDecodeRefusal,  // page: a refused image, decode's error
        kCheckSame,      // page: a PDF image drawn before
        kDecodeSame,     // page: the same, with where decode writes it
        kCheckRepeats,   // page (the first of them), count, last: images drawn again one after another
        kDecodeRepeats,  // the same, written once
        kIssueJson,      // page.file, issue
        kCheckIssue,     // page.file, page.kind, issue, tiled
        kDecodeIssue,    // the same, as decode's warning or error
        kCheckFailure,   // page.file (page.page: of that page of page.pages), issue: FAILED or DAMAGED
        kDecodeFailure,  // the same, as decode's error
        kInfoFile,       // page.file, page.kind, text (the description), page.pages, bytes, count (decodable)
        kInfoPdfPage,    // page.file, page.page of page.pages, count (images)
        kInfoImage,      // page.file, page.kind, page.pages, image
        kInfoUnreadable, // page.file, page.page of page.pages, issue
        kInfoFileIssue,  // page.file, issue
        kUnitError,      // text: what ended a unit in a worker
        kWorkerDied,     // page.file, text (why), count (the page, or 0), removed
        kCheckFile,      // file: check's closing line of a file
        kFileJson,       // file: its JSON object
        kLast = kFileJson,
    };
    Form form = Form::kCheckPage;
    PageRecord page;
    containers::Issue issue;
    bool tiled = false;
    bool removed = false;          // kWorkerDied: its unfinished output is removed
    containers::CodedImage image;  // kInfoImage: page, image, description, dpi, same-as, refusal, polarity
    std::string text;
    uint64_t bytes = 0;
    uint32_t count = 0;
    uint32_t last = 0;  // kCheckRepeats, kDecodeRepeats: the last image of the run
    FileRecord file;
};
// Whether the report goes to standard error (else to the run's output).
bool ToStandardError(const Report& report);
// Its lines, without their newlines.
std::vector<std::string> ReportLines(const Report& report);

// The batch summary, decode's and check's last line (without -q).
struct RunSummary {
    uint64_t files = 0, failedFiles = 0;
    uint64_t pages = 0, damaged = 0, failed = 0, skipped = 0;
    double seconds = 0;
};
// "kestra: 3 files (0 failed), 12 pages (1 damaged, 0 failed), 2.4 s"
std::string SummaryLine(const RunSummary& summary);

// The note a written picture carries (a PNG's text chunk): its issues of at
// least a warning, "; " between them.
std::string PictureNote(const std::vector<containers::Issue>& issues, containers::Kind kind);

// runs: a row's line, its changing elements and the closing width as the
// decoder gives them, appended with its newline.
void AppendRunsLine(std::string& text, std::span<const int32_t> elements);

}  // namespace kestra::tool
