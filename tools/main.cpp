// kestra: decodes Group 4 TIFF, PDF and raw Group 4 files through the page
// decoder (the Group 4 library) and writes what it decodes.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include "commands.h"
#include "kestra/g4.h"
#include "toolerror.h"
#include "version.h"
#include "workers.h"

namespace fs = std::filesystem;
using namespace kestra::tool;

namespace {

// Returned for command lines the parser or Settle refuses, for an unknown help topic, and by Run
// when PlanRun throws a ToolError. It has to agree with the exit statuses listed in the footer
// text below.
constexpr int kUsageError = 3;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 have where char is signed. It works on its own copy, so the caller's text keeps
// its case.
std::string Lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// What the parser stores before Settle turns it into Options. A zero page number, width or row
// count and an empty string mean that the option was not given; the checks on those numbers refuse
// 0 from the user, so the two cases cannot be confused. Options that need no further work are
// bound straight to fields of options instead.
struct Cli {
    Options options;
    int jobs = 1;
    std::string format;
    std::string pngLevel;
    std::string output;
    std::string outDir;
    std::string pages;
    std::string filesFrom;
    bool nulSeparated = false;
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t width = 0;
    int fillOrder = 0;
    uint32_t rows = 0;
    bool byteAlign = false;
    std::string coding;       // --coding, tiffcp's names
    // Optional rather than zero by default, because 0 and negative numbers are meaningful values
    // of K and no number is left over to mean "not given".
    std::optional<int64_t> k;  // --k, PDF's K
    bool endOfLine = false;
    std::string endOfBlock;   // --end-of-block true|false
    std::string passwordFile;
};

// UnknownCommand compares the first argument with this list before CLI11 sees it, so a subcommand
// added in CommandLine but not here would be refused as unknown. The order also decides which name
// is suggested when several are close to a mistyped word.
const char* const kCommands[] = {"decode", "check", "runs", "info", "help"};

// A page number from 1, with a message that says so (CLI11's range check
// prints its bounds as floating point).
const CLI::Validator kPageNumber(
    [](std::string& text) -> std::string {
        // The order of the tests matters: std::stoull throws on an empty or non-numeric string, so
        // those are ruled out first. Ten digits always fit in 64 bits, and UINT32_MAX, 4294967295,
        // has ten itself; 4294967296 therefore passes the length test and is refused by the last
        // comparison.
        if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoull(text) == 0 || std::stoull(text) > UINT32_MAX)
            return "pages count from 1; '" + text + "' is not a page number";
        // An empty string is how a CLI11 validator accepts a value; any other text is the error
        // message.
        return {};
    },
    "PAGE");

// -o '' names nothing: said so, rather than read as no -o at all.
const CLI::Validator kOutputName(
    [](std::string& text) -> std::string {
        // With empty names refused here, an empty cli.output means that -o is absent, and Settle
        // can call back() on a name that was given.
        return text.empty() ? "-o needs a name: an output file, or - for standard output" : std::string();
    },
    "OUT");

// A count from 1, said so (CLI11's PositiveNumber prints its bounds as
// floating point, some 300 digits).
const CLI::Validator kPositiveCount(
    [](std::string& text) -> std::string {
        // The largest 19-digit number, 9999999999999999999, is below 2^64, so std::stoull cannot
        // overflow here. A longer string is refused even if it only has leading zeros.
        if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoull(text) == 0)
            return "'" + text + "' is not a whole number from 1";
        return {};
    },
    "N");

// Shared by decode, check and runs. The values go directly into cli.options, so Settle has nothing
// to convert for them.
void AddDecoderOptions(CLI::App* command, Cli& cli) {
    command->add_option("--chunk", cli.options.chunk,
                        "bytes handed to the decoder at a time (1 to " + std::to_string(kMaxChunkBytes) + ")")
        ->check(CLI::Range(size_t(1), kMaxChunkBytes))
        ->default_val(kMaxChunkBytes);
    command->add_option("--max-pels", cli.options.maxPels, "refuse pages of more pels than this (default 2^32)")
        ->check(kPositiveCount);
    command->add_option("--max-stream", cli.options.maxStream,
                        "read at most this many bytes of standard input or a pipe, which is kept in a temporary file "
                        "(default 2^32)")
        ->check(kPositiveCount);
    command->add_flag("-v,--verbose", cli.options.verbose, "show the decoder's status names in its messages");
}

void AddPasswordOptions(CLI::App* command, Cli& cli) {
    // The option is kept in a variable so that --password-file can exclude it; otherwise Settle
    // would overwrite the password given here with the one from the file.
    auto* given = command->add_option("--password", cli.options.password,
                                      "the password of encrypted PDF files (as pdfimages' -upw; others on the machine "
                                      "may see a command line: --password-file keeps it off)");
    command->add_option("--password-file", cli.passwordFile, "read the PDF password from the first line of this file")
        ->excludes(given);
}

// Each option here needs --raw, so giving one for a TIFF or PDF file is refused by the parser. The
// opposite rule, that --raw needs --width, is left to Settle.
void AddRawOptions(CLI::App* command, Cli& cli) {
    auto* raw = command->add_flag("--raw", cli.options.raw,
                                  "the files are bare fax data, not TIFF: Group 4 (a PDF CCITTFax stream with K < 0) "
                                  "unless --coding or --k says otherwise");
    command->add_option("--width", cli.width, "pels per row of the raw data")->check(CLI::Range(1u, uint32_t(KG4_MAX_WIDTH)))->needs(raw);
    command->add_option("--fill-order", cli.fillOrder, "bit order of the raw data: 1 (first pel in the high bit, default) or 2")
        ->check(CLI::IsMember({1, 2}))
        ->needs(raw);
    command->add_option("--rows", cli.rows, "rows of the raw data (default: as many as it holds)")
        ->check(CLI::Range(1u, UINT32_MAX))
        ->needs(raw);
    command->add_flag("--black-is-1", cli.options.layout.blackIs1,
                      "the raw data codes black as 1 (a PDF stream's BlackIs1 true): black and white are swapped")
        ->needs(raw);
    // Kept in a variable so that --k can exclude it: both choose the coding, and
    // RawLayoutFromOptions looks at --k only when no --coding name other than g4 was given.
    auto* coding = command->add_option("--coding", cli.coding,
                                       "the raw data's coding, as tiffcp names it: g4 (default), g3, g3:2d, g3:fill, "
                                       "g3:2d:fill (Group 3 with end-of-line codes before every row; fill bits are "
                                       "read either way), rle (TIFF Compression 2), rlew (32771)")
                       ->check(CLI::IsMember({"g4", "g3", "g3:2d", "g3:fill", "g3:2d:fill", "rle", "rlew"}))
                       ->needs(raw);
    command->add_option("--k", cli.k,
                        "the raw data's coding as a PDF stream's K: below 0 Group 4, 0 Group 3 one-dimensional, above "
                        "0 Group 3 two-dimensional (rows without an end-of-line code: every K-th one-dimensional)")
        ->excludes(coding)
        ->needs(raw);
    command->add_flag("--end-of-line", cli.endOfLine,
                      "Group 3 (--k 0 and above): every row after the first follows an end-of-line code (EndOfLine true)")
        ->needs(raw);
    command->add_flag("--encoded-byte-align,--byte-align", cli.byteAlign,
                      "Group 3 (--k 0 and above): rows without an end-of-line code start on a byte (EncodedByteAlign true)")
        ->needs(raw);
    command->add_option("--end-of-block", cli.endOfBlock,
                        "true (default) or false: whether the data ends in an end-of-block pattern (EndOfBlock)")
        ->check(CLI::IsMember({"true", "false"}))
        ->needs(raw);
}

// The raw data's coding from --coding or --k and Group 3's flags.
void RawLayoutFromOptions(const Cli& cli, kestra::containers::RawLayout& layout) {
    using Coding = kestra::containers::CodedImage::Coding;
    // The fill variants share a branch with the plain names because fill bits are read either way.
    // With g4, a negative --k or neither option, no branch is taken and layout.coding keeps the
    // value it came with.
    if (cli.coding == "g3" || cli.coding == "g3:fill") {
        layout.coding = Coding::kGroup3OneD;
        layout.endOfLine = true;
    } else if (cli.coding == "g3:2d" || cli.coding == "g3:2d:fill") {
        layout.coding = Coding::kGroup3TwoD;
        layout.endOfLine = true;
    } else if (cli.coding == "rle") {
        layout.coding = Coding::kRle;
    } else if (cli.coding == "rlew") {
        layout.coding = Coding::kRleWords;
    } else if (cli.k && *cli.k >= 0) {
        // For example, --k 0 gives one-dimensional Group 3, and --k 4 gives two-dimensional Group
        // 3 with k set to 4.
        layout.coding = *cli.k == 0 ? Coding::kGroup3OneD : Coding::kGroup3TwoD;
        // The option is parsed as 64 bits and the layout holds 32, so a larger value is capped
        // instead of wrapping: 3000000000 becomes 2147483647. The lower bound needs no care, as
        // the branch is for values from 0.
        layout.k = int32_t(std::min<int64_t>(*cli.k, INT32_MAX));
    }
    // Only ever sets the field. Assigning cli.endOfLine directly would clear the true that the g3
    // names have just stored.
    if (cli.endOfLine) layout.endOfLine = true;
    layout.encodedByteAlign = cli.byteAlign;
    // An option that was not given is an empty string, which differs from "false" and so yields
    // the default, true.
    layout.endOfBlock = cli.endOfBlock != "false";
}

void AddInputOptions(CLI::App* command, Cli& cli, const char* what) {
    // Not marked as required, because the names may come from --files-from alone. Settle checks
    // for an empty list once both sources are joined.
    command->add_option("FILE", cli.options.files, std::string(what) + "; - for standard input");
    auto* list = command->add_option("--files-from", cli.filesFrom,
                                     "read the names of the input files from this file (- for standard input), one a line");
    command->add_flag("-0,--null", cli.nulSeparated, "the names in --files-from end with a NUL byte, not a new line")
        ->needs(list);
}

// Shared by decode and check. The other commands do not offer --jobs, and Run gives them one
// worker whatever cli.jobs holds.
void AddJobOptions(CLI::App* command, Cli& cli) {
    command->add_option("-j,--jobs", cli.jobs, "share the pages among N worker processes (0: one a core)")
        ->check(CLI::Range(0, 256));
    command->add_flag("-q,--quiet", cli.options.quiet, "no summary lines, no progress bar and no warnings");
    // Kept in a variable so that --first and --last can each exclude it; those two may be given
    // together and form one range in Settle.
    auto* pages = command->add_option("--pages", cli.pages, "only these pages, as 1,3-5 or 3- (default: every page)");
    // pdfimages's -f and -l, spelt out: -f is --force here, as for cp and tiffcp.
    command->add_option("--first", cli.first, "from this page on (as --pages N-)")->check(kPageNumber)->excludes(pages);
    command->add_option("--last", cli.last, "up to this page (as --pages 1-N)")->check(kPageNumber)->excludes(pages);
}

// A --files-from list that cannot be read: a file that fails, not wrong usage.
struct FileListError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The names in a --files-from list.
std::vector<std::string> ReadFileList(const std::string& list, bool nul) {
    // Read whole through stdio, whose errno says why a read failed (a
    // folder: "Is a directory"), which an istream does not keep.
    FILE* in = list == "-" ? stdin : std::fopen(list.c_str(), "rb");
    // FileListError is not a CLI::ParseError, so Parse catches it separately and ends with status
    // 1 rather than 3.
    if (in == nullptr) throw FileListError(list + ": error: cannot open the --files-from list: " + std::strerror(errno));
    std::string text;
    char block[65536];
    size_t got = 0;
    // Cleared so that a value left by an earlier call is not reported as the reason for a failed
    // read.
    errno = 0;
    while ((got = std::fread(block, 1, sizeof block, in)) > 0) text.append(block, got);
    // Saved before fclose, which may change errno.
    const int error = errno;
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    // It has to be asked before the stream is closed.
    const bool failed = std::ferror(in) != 0;
    if (in != stdin) std::fclose(in);
    if (failed)
        throw FileListError(list + ": error: cannot read the --files-from list: " +
                            (error != 0 ? std::strerror(error) : "read error"));
    std::vector<std::string> names;
    const char end = nul ? '\0' : '\n';
    // Splits the text at each end character. "a\r\nb" gives "a\r", cut to "a", then start moves to
    // 3; no further end is found, so stop becomes 4, "b" is taken, and start = 5 ends the loop.
    // The last name thus needs no end character, and a final new line adds no empty name.
    for (size_t start = 0; start < text.size();) {
        size_t stop = text.find(end, start);
        if (stop == std::string::npos) stop = text.size();
        std::string name = text.substr(start, stop - start);
        // Lets lists with CR LF line ends work. With NUL-separated names a trailing carriage
        // return is kept, since it may belong to the name.
        if (!nul && !name.empty() && name.back() == '\r') name.pop_back();
        // Blank lines, and two end characters in a row, are skipped rather than passed on as an
        // empty file name.
        if (!name.empty()) names.push_back(name);
        start = stop + 1;
    }
    return names;
}

// After the format is known.
void SettlePngLevel(Cli& cli) {
    // Settle must have set options.format before calling this, as the next test depends on it.
    // Without --png-level the default in options stays.
    if (cli.pngLevel.empty()) return;
    if (cli.options.format != ImageFormat::kPng) throw CLI::ValidationError("--png-level is for PNG output");
    // The dereference relies on the check attached to --png-level, which lets through only text
    // that ParsePngLevel accepts.
    cli.options.pngLevel = *ParsePngLevel(cli.pngLevel);
}

// -o naming a device or a pipe that exists (/dev/null, /dev/stdout, a
// FIFO) is written as a stream, as standard output is: nothing can be
// renamed over it. It becomes standard output ("-"), which it may already
// be; true when the name was one.
bool TakeStreamOutput(std::string& output) {
    struct stat named {};
    // A name that does not exist yet, a regular file and a folder are all left to the caller. So
    // is "-", which also returns false: callers have to test for it themselves.
    if (output == "-" || stat(output.c_str(), &named) != 0 || S_ISREG(named.st_mode) || S_ISDIR(named.st_mode))
        return false;
    struct stat standard {};
    // Device and inode together identify a file, so this detects a name such as /dev/stdout that
    // already is standard output. In that case nothing is opened, and only the name changes.
    if (fstat(STDOUT_FILENO, &standard) != 0 || standard.st_dev != named.st_dev || standard.st_ino != named.st_ino) {
        // Opened without O_CREAT, since stat has just found the name. For a FIFO this open waits
        // until something opens the other end for reading.
        int fd = open(output.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw CLI::ValidationError("-o " + output + ": " + std::strerror(errno));
        // Applies only to a terminal opened here. When the name already was standard output this
        // block is skipped, and decode makes its own terminal test in Settle.
        if (isatty(fd)) {
            close(fd);
            throw CLI::ValidationError("-o " + output + " is a terminal; write the picture to a file or a pipe");
        }
        // From here on, writes to standard output go to the named device or pipe. dup2 leaves
        // close-on-exec off on the new descriptor, whatever the flag on fd.
        if (dup2(fd, STDOUT_FILENO) < 0) throw CLI::ValidationError("-o " + output + ": " + std::strerror(errno));
        close(fd);
    }
    output = "-";
    return true;
}

// Settles what the parser cannot; throws CLI::ValidationError.
void Settle(Cli& cli, Command command) {
    // The steps below depend on their order: the file list is completed before files are counted,
    // the raw layout is filled before its coding is tested, and the output format is chosen before
    // the PNG level. A CLI::ValidationError is a ParseError, so Parse reports it like any other
    // wrong usage.
    Options& o = cli.options;
    o.command = command;
    if (!cli.filesFrom.empty()) {
        std::vector<std::string> listed = ReadFileList(cli.filesFrom, cli.nulSeparated);
        // Listed names follow those on the command line, so they also take part in the counts and
        // the "-" test below.
        o.files.insert(o.files.end(), listed.begin(), listed.end());
    }
    if (o.files.empty()) throw CLI::ValidationError("no input files: name them, or give --files-from");
    if (!cli.passwordFile.empty()) {
        FILE* in = std::fopen(cli.passwordFile.c_str(), "rb");
        if (in == nullptr)
            throw CLI::ValidationError("--password-file " + cli.passwordFile + ": " + std::strerror(errno));
        char line[4096];
        bool read = std::fgets(line, sizeof line, in) != nullptr;
        std::fclose(in);
        // An empty file leaves fgets without a line and gives an empty password. Only line ends
        // are stripped afterwards; spaces at the end stay part of the password.
        o.password = read ? line : "";
        while (!o.password.empty() && (o.password.back() == '\n' || o.password.back() == '\r')) o.password.pop_back();
    }
    // hardware_concurrency may return 0 when the number is not known, and max turns that into one
    // worker.
    if (cli.jobs == 0) cli.jobs = int(std::max(1u, std::thread::hardware_concurrency()));
    if (command == Command::kDecode && cli.output.empty() && o.files.size() > 1) {
        // `kestra decode in.tif out.png`, as tiffcp takes it: said before
        // anything is written.
        const std::string& last = o.files.back();
        std::string extension = Lower(fs::path(last).extension().string());
        std::error_code error;
        // Only a last name that does not exist is taken for a misplaced output; an existing file
        // goes on as an input. The error_code overload keeps a failing lookup from throwing.
        if ((extension == ".png" || extension == ".pbm") && !fs::exists(last, error))
            throw CLI::ValidationError(last + " is not an input file; to name the output, write -o " + last);
    }
    // Adds up every use of standard input. `--files-from - -` counts 2 and is refused, as is "-"
    // given twice, or once on the command line and once inside a list.
    size_t standard = size_t(std::count(o.files.begin(), o.files.end(), "-")) + (cli.filesFrom == "-" ? 1 : 0);
    if (standard > 1) throw CLI::ValidationError("standard input can be read once: give - once, and not with --files-from -");
    if (o.raw && cli.width == 0) throw CLI::ValidationError("--raw needs --width");
    using Coding = kestra::containers::CodedImage::Coding;
    // Fills in only what the options choose. The parser has already stored --black-is-1 in the
    // same layout, so the layout must not be reset here.
    RawLayoutFromOptions(cli, o.layout);
    const bool group3 = o.layout.coding == Coding::kGroup3OneD || o.layout.coding == Coding::kGroup3TwoD;
    // Tested after the layout is filled, so that Group 3 counts whether it came from --coding or
    // from --k. A run without --raw cannot get here with the flag set, since the flag needs --raw.
    if (cli.byteAlign && !group3)
        throw CLI::ValidationError("--encoded-byte-align: rows that each start on a byte (EncodedByteAlign true) are "
                                   "read for Group 3 data (--k 0 and above) alone; Group 4 data cannot be decoded so");
    if (cli.endOfLine && !group3)
        throw CLI::ValidationError("--end-of-line: end-of-line codes before every row (EndOfLine true) are read for "
                                   "Group 3 data (--k 0 and above) alone");
    o.layout.width = cli.width;
    // The value is 0 when the option is absent, and that becomes 1, the default order.
    o.layout.fillOrder = cli.fillOrder == 2 ? 2 : 1;
    o.layout.rows = cli.rows;
    if (!cli.pages.empty()) {
        try {
            o.pages = ParsePageRanges(cli.pages);
        } catch (const std::invalid_argument& e) {
            // Turned into a ValidationError because Parse has no handler for
            // std::invalid_argument, which would otherwise leave main uncaught.
            throw CLI::ValidationError("--pages " + cli.pages + ": " + e.what());
        }
    }
    if (cli.first != 0 || cli.last != 0) {
        // --first and --last, as pdfimages's -f and -l: one range.
        if (!cli.pages.empty()) throw CLI::ValidationError("--first and --last choose pages as --pages does: give one or the other");
        // An absent --first starts at page 1: --last 5 alone gives 1 to 5, while --first 3 alone
        // gives 3 to the open end.
        uint32_t first = std::max(cli.first, 1u);
        uint64_t last = cli.last == 0 ? PageRanges::kOpenEnd : cli.last;
        // For example, --first 5 --last 3 is refused here. An absent --last has become the open
        // end and does not trip the test.
        if (last < first) throw CLI::ValidationError("--last " + std::to_string(last) + " is before --first " + std::to_string(first));
        o.pages.ranges.emplace_back(first, last);
    }
    // The parser accepts several names for runs so that this message can be given in their place.
    if (command == Command::kRuns && o.files.size() > 1)
        throw CLI::ValidationError("runs writes the line records of one page of one file; " +
                                   std::to_string(o.files.size()) + " files are given: run it once for each");
    // For runs, output is set only for a name to be written as a file. With "-", or a device or
    // pipe that TakeStreamOutput has moved onto standard output, it stays unset. The order of the
    // conditions matters, since the call may change cli.output.
    if (command == Command::kRuns && !cli.output.empty() && !TakeStreamOutput(cli.output) && cli.output != "-")
        o.output = fs::path(cli.output);
    // Everything below concerns output names and image formats, which only decode has.
    if (command != Command::kDecode) return;
    if (!cli.output.empty()) {
        if (o.files.size() != 1)
            throw CLI::ValidationError("-o names the output of one file; use --out-dir for several");
        o.output = fs::path(cli.output);
        std::error_code error;
        // A successful call has changed cli.output to "-", so the path stored two lines above is
        // replaced to match it.
        if (TakeStreamOutput(cli.output)) o.output = fs::path(cli.output);
        if (cli.output.back() == '/')
            throw CLI::ValidationError("-o " + cli.output + " names a folder; -o names one output file, --out-dir " +
                                       cli.output + " writes the pages into a folder");
        // Reached both for a plain "-" and for a stream taken over above. There is no extension to
        // read the format from, so only --format decides.
        if (cli.output == "-") {
            if (isatty(STDOUT_FILENO))
                throw CLI::ValidationError("-o - writes a picture to standard output, which is a terminal; "
                                           "redirect it to a file or a pipe");
            // Standard output: PBM, which pnm tools read, unless asked for PNG.
            o.format = cli.format == "png" ? ImageFormat::kPng : ImageFormat::kPbm;
            o.summaries = false;  // they would stand between the warnings with nothing to say
            SettlePngLevel(cli);
            return;
        }
        std::string extension = Lower(fs::path(cli.output).extension().string());
        if (extension != ".png" && extension != ".pbm")
            throw CLI::ValidationError("-o " + cli.output + ": the name must end in .png or .pbm (or be - for standard output)");
        // The extension was lowered first, so OUT.PNG is accepted as PNG.
        o.format = extension == ".png" ? ImageFormat::kPng : ImageFormat::kPbm;
        // substr(1) drops the dot, so "png" is compared with "png". A --format that agrees with
        // the name is allowed.
        if (!cli.format.empty() && cli.format != extension.substr(1))
            throw CLI::ValidationError("--format " + cli.format + " disagrees with -o " + cli.output);
    } else {
        // Without -o the format comes from --format alone, PNG by default, and the outputs go to
        // outDir under names from the plan.
        o.format = cli.format == "pbm" ? ImageFormat::kPbm : ImageFormat::kPng;
        if (!cli.outDir.empty()) o.outDir = cli.outDir;
    }
    SettlePngLevel(cli);
}

// Counts the insertions, deletions and replacements that turn a into b, keeping one row of the
// usual table. Two swapped letters cost 2, so "rnus" is at distance 2 from "runs", just inside the
// limit UnknownCommand uses.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Holds the value up and to the left of the cell being filled. It must be read before
        // row[0] is overwritten with i, the cost of deleting the first i letters of a.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before the cell is replaced, because it is the diagonal value for the next
            // column.
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// What stands where the command should: a command, an option before it that
// the tool knows (--help, --version), or a word to name in the error.
std::optional<std::string> UnknownCommand(int argc, char** argv) {
    // No argument at all is not an unknown command; the parser raises its own error, and Parse
    // answers it with the full help.
    if (argc < 2) return std::nullopt;
    std::string word = argv[1];
    for (const char* command : kCommands)
        if (word == command) return std::nullopt;
    if (word == "-h" || word == "--help" || word == "--version") return std::nullopt;
    std::string message = word.starts_with("-") ? "unknown option " + word + " before the command"
                                                : "unknown command '" + word + "'";
    // The first name within two edits wins, and words starting with a dash get no suggestion.
    // "chek" is one edit from "check", so the message ends in "(did you mean check?)".
    for (const char* command : kCommands)
        if (!word.starts_with("-") && EditDistance(word, command) <= 2) {
            message += " (did you mean " + std::string(command) + "?)";
            break;
        }
    return message;
}

std::string CommandList() {
    // Written out by hand, so it has to be kept in step with kCommands and the subcommands made in
    // CommandLine.
    return "the commands are decode, check, runs, info and help; `kestra help COMMAND` describes one";
}

// The work of the run for the unit runner: the plan's units in this process
// or in the workers, the results gathered in the parent.
class Batch : public UnitWork {
public:
    // Options and plan are held by reference and must outlive the batch, as they do in Run. The
    // units are copied because Died may add to them while the plan stays as it was made.
    Batch(const Options& options, const RunPlan& plan)
        : options_(options), plan_(plan), units_(plan.units), tally_(options, plan) {}
    size_t count() const override { return units_.size(); }
    // The reference points into units_ and may be invalid after Died, which can make the vector
    // reallocate.
    const Unit& unit(size_t id) const override { return units_[id]; }
    UnitResult Run(const Unit& unit, Reporter& reporter) override {
        return RunUnit(options_, plan_, unit, reporter);
    }
    void Finished(size_t id, const UnitResult& result, Reporter& reporter) override {
        tally_.Add(units_[id], result, reporter);
    }
    // The page the worker was on fails, its temporary file removed; the
    // pages after it are handed out again, since a page that kills a worker
    // (a fault on its data) says nothing of the next.
    UnitResult Died(size_t id, size_t pagesDone, const UnitResult& sofar, int pid, const std::string& why,
                    Reporter& reporter) override {
        // A copy, not a reference: the push_back below may move the vector's elements.
        const Unit unit = units_[id];
        const InputPlan& input = plan_.inputs[unit.input];
        // Starts from what the worker had reported, so the pages it finished still count; the
        // death is added on top.
        UnitResult result = sofar;
        result.worst = Severity::kFailed;
        // pagesDone is also the offset of the page the worker was on. If it equals the count,
        // every page was done, and the report names the file without a page and adds no failed
        // page.
        if (pagesDone < unit.count) {
            const PlannedPage& page = input.pages[unit.first + pagesDone];
            // Temporary files are looked for by the dead worker's pid and this page's output, and
            // the result is only used to word the report.
            bool removed = RemoveTemporariesOf(pid, page.output()) > 0;
            reporter.Say(WorkerDied(input, input.pageCount > 1 ? page.page : 0, why, removed));
            ++result.failed;
        } else {
            reporter.Say(WorkerDied(input, 0, why, false));
        }
        // With first 10, count 5 and pagesDone 2, page index 12 has failed and the new unit has
        // first 13 and count 2. If the failed page was the last one, nothing is left to hand out.
        // The unit is appended, so existing ids keep their meaning and count() grows by one.
        if (pagesDone + 1 < unit.count) {
            units_.push_back({unit.input, unit.first + pagesDone + 1, unit.count - pagesDone - 1});
            // The tally was built from the plan, which does not contain this extra unit, so it has
            // to be told of it.
            tally_.Expect(unit.input);
        }
        return result;
    }
    const RunTally& tally() const { return tally_; }

private:
    static Report WorkerDied(const InputPlan& input, uint32_t page, const std::string& why, bool removed) {
        Report report;
        report.form = Report::Form::kWorkerDied;
        report.page.file = input.name;
        // In this form of report the count field carries the page number; Died passes 0 for a file
        // of one page or when no page was being worked on.
        report.count = page;
        report.text = why;
        report.removed = removed;
        return report;
    }

    const Options& options_;
    const RunPlan& plan_;
    // This batch's own list, which can grow past the plan's; ids are indexes into it.
    std::vector<Unit> units_;
    RunTally tally_;
};

// Standard output that could not be written (full, closed) fails the run.
bool StandardOutputWritten() {
    // Output goes out both through std::cout and through stdio, so both buffers are emptied and
    // both states tested. ferror also catches a write that failed earlier, when the last flush has
    // nothing left to write and succeeds.
    std::cout.flush();
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good()) return true;
    std::cerr << "kestra: error: " << WriteFailure("standard output", errno != 0 ? std::strerror(errno) : "") << '\n';
    return false;
}

// The status of what wrote only to standard output (help, --version): 1 if
// it could not be written.
int Written(int status) { return StandardOutputWritten() ? status : 1; }

// The command line: the tool's commands and their options.
struct CommandLine {
    // The options are bound to fields of this member, and CLI11 writes to them during parse, so it
    // must stay in place for as long as app is used.
    Cli cli;
    CLI::App app{"Decodes CCITT fax images (Group 4, ITU-T T.6; Group 3, T.4): TIFF files, the fax images of PDF "
                 "files and raw fax data "
                 "through the KESTRA decoder.", "kestra"};
    // This pointer and the four after it refer to subcommands that app owns, so nothing here
    // deletes them.
    CLI::App* decode = nullptr;
    CLI::App* check = nullptr;
    CLI::App* runs = nullptr;
    CLI::App* info = nullptr;
    CLI::App* help = nullptr;
    std::string helpTopic;

    // The commands are made at once, their options only for the command that
    // is run (or for all of them, for `help`): each option costs its command
    // a comparison with every option before it, and a start-up made the
    // options of all five commands for one.
    CommandLine() {
        app.set_version_flag("--version", std::string("kestra ") + KESTRA_VERSION_TEXT);
        // Makes a missing command a parse error. Parse relies on it when it takes info for granted
        // once the other commands are ruled out.
        app.require_subcommand(1);
        app.footer(
            "\nExit status: 0 sound; 1 a file or page could not be decoded at all "
            "2 damaged data: rows, images or pages were lost; 3 wrong usage; 130 and 143 when stopped by SIGINT "
            "and SIGTERM (outputs not finished are removed).");
        decode = app.add_subcommand("decode", "decode every page to PNG or PBM");
        check = app.add_subcommand("check", "decode without output and report each file and page: OK or what is wrong");
        runs = app.add_subcommand("runs", "print a page's line records as text, one line per row");
        info = app.add_subcommand("info",
                                  "show each page's size, layout, fill order, photometric and compressed size "
                                  "(PDF: each page's images)");
        help = app.add_subcommand("help", "describe the tool, or one command");
    }

    // The options of the command named `name`; of every command for `help`.
    void AddOptions(const std::string& name) {
        // The name is the first argument. That is enough because UnknownCommand lets nothing stand
        // before the command but the help and version options, which need no command's options.
        const bool all = name == "help";
        if (all || name == "decode") AddDecode();
        if (all || name == "check") AddCheck();
        if (all || name == "runs") AddRuns();
        if (all || name == "info") AddInfo();
        if (all) help->add_option("COMMAND", helpTopic, "the command to describe");
    }

    void AddCheck() {
        AddInputOptions(check, cli, "files to check");
        check->add_flag("--json", cli.options.json,
                        "report as JSON: one object a line for each page and each file (\"type\": \"page\", "
                        "\"file\", or \"issue\" for what concerns a file and none of its pages)");
        check->add_flag("--strict", cli.options.strict, "warnings count as damage in the exit status (2)");
        AddJobOptions(check, cli);
        AddDecoderOptions(check, cli);
        AddRawOptions(check, cli);
        AddPasswordOptions(check, cli);
    }

    void AddInfo() {
        AddInputOptions(info, cli, "TIFF or PDF files (or raw fax data with --raw)");
        AddRawOptions(info, cli);
        AddPasswordOptions(info, cli);
    }

    void AddDecode() {
        AddInputOptions(decode, cli, "fax TIFF or PDF files (or raw fax data with --raw)");
        // Kept in a variable because --out-dir and --parents both exclude it: each says how
        // outputs are laid out in a folder, and -o names one file.
        auto* output = decode->add_option("-o,--output", cli.output,
                                          "output file for one input file: NAME.png or NAME.pbm; - for standard output "
                                          "(PBM, or PNG with --format png)")
                           ->check(kOutputName);
        decode->add_option("--out-dir", cli.outDir, "folder for the outputs (default: the current folder); made if missing")
            ->excludes(output);
        decode->add_option("--format", cli.format, "png (default) or pbm, for --out-dir and -o -")
            ->check(CLI::IsMember({"png", "pbm"}));
        decode->add_option("--png-level", cli.pngLevel,
                           "PNG compression: fast (default: quickest, and small for text), small (the smallest of "
                           "three codings, the default's among them; 10 to 50 times slower) or a zlib level 0 to 9")
            ->check(CLI::Validator(
                [](std::string& text) { return ParsePngLevel(text) ? std::string() : "fast, small or 0 to 9"; },
                "fast|small|0-9"));
        // Kept so that --skip-existing can exclude it, since the two give opposite answers for an
        // output that exists.
        auto* force = decode->add_flag("-f,--force", cli.options.force, "replace output files that exist");
        decode->add_flag("-n,--skip-existing", cli.options.skipExisting, "leave pages whose output exists alone")
            ->excludes(force);
        decode->add_flag("--parents", cli.options.parents,
                         "keep each input's folders under --out-dir, as cp --parents does (a /./ in a path marks "
                         "where the kept folders start, as for rsync -R)")
            ->excludes(output);
        decode->add_flag("--strict", cli.options.strict, "warnings count as damage in the exit status (2)");
        decode->add_flag("--orient", cli.options.orient,
                         "show the page as its Orientation tag says (turns and flips other than a left-right mirror "
                         "hold the page in memory)");
        AddJobOptions(decode, cli);
        AddDecoderOptions(decode, cli);
        AddRawOptions(decode, cli);
        AddPasswordOptions(decode, cli);
    }

    void AddRuns() {
        // One file; more are said below in the tool's words, not CLI11's.
        runs->add_option("FILE", cli.options.files, "the file; - for standard input")->required();
        // Here --pages is another name for --page and takes a single number, not the ranges that
        // decode and check accept. It is stored directly in options.page, so Settle's range
        // handling does not touch it.
        runs->add_option("--page,--pages", cli.options.page, "the page, from 1 (default 1)")->check(kPageNumber);
        runs->add_option("--image", cli.options.image,
                         "a PDF page's image, by its number on the page as kestra info lists it (default: the first "
                         "that the tool decodes)")
            ->check(kPositiveCount);
        runs->add_option("-o,--output", cli.output, "write the lines to this file instead of standard output")
            ->check(kOutputName);
        runs->add_flag("-f,--force", cli.options.force, "replace the output file if it exists");
        AddDecoderOptions(runs, cli);
        AddRawOptions(runs, cli);
        AddPasswordOptions(runs, cli);
    }

    // `help [COMMAND]`: the help asked for; the exit status.
    int ShowHelp() {
        app.clear();  // a parsed command would have its own help shown
        if (helpTopic.empty()) {
            std::cout << app.help();
            return 0;
        }
        // Compares the topic with the subcommands themselves, and AddOptions has filled them all
        // in for help, so the text shown is complete.
        for (CLI::App* command : {decode, check, runs, info, help})
            if (command->get_name() == helpTopic) {
                std::cout << command->help("kestra");
                return 0;
            }
        std::cerr << "kestra: help: unknown command '" << helpTopic << "'; " << CommandList() << '\n';
        return kUsageError;
    }

    // Parses the arguments; an exit status when the run ends here (help,
    // --version, wrong usage).
    std::optional<int> Parse(int argc, char** argv, Command& command) {
        // Runs before CLI11 so that a mistyped command gets the suggestion, and before any options
        // are added.
        if (std::optional<std::string> unknown = UnknownCommand(argc, argv)) {
            std::cerr << "kestra: " << *unknown << "; " << CommandList() << '\n';
            return kUsageError;
        }
        // Has to come before app.parse, because the subcommands have no options of their own until
        // now.
        AddOptions(argc >= 2 ? argv[1] : "");
        try {
            app.parse(argc, argv);
            // Ends the run before Settle, which would otherwise refuse it for having no input
            // files.
            if (help->parsed()) return Written(ShowHelp());
            command = decode->parsed() ? Command::kDecode
                      : check->parsed() ? Command::kCheck
                      : runs->parsed()  ? Command::kRuns
                                        : Command::kInfo;
            // Inside the try block so that what Settle throws reaches the handlers below.
            Settle(cli, command);
        } catch (const CLI::ParseError& e) {
            if (argc < 2) {
                std::cerr << app.help() << "\nkestra: a command is needed; " << CommandList() << '\n';
                return kUsageError;
            }
            // CLI11 raises --help and --version as exceptions too. app.exit prints the text and
            // returns 0 for those, and a nonzero code for real errors, all of which become status
            // 3.
            return app.exit(e) == 0 ? Written(0) : kUsageError;
        } catch (const FileListError& e) {
            std::cerr << e.what() << '\n';
            return 1;
        }
        return std::nullopt;
    }
};

// --out-dir is made once the plan has something to write in it.
bool MakeOutDir(const Options& options, const RunPlan& plan) {
    // Only decode without -o writes into a folder, and an empty outDir means the current one,
    // which needs no making.
    if (options.command != Command::kDecode || options.output || options.outDir.empty()) return true;
    bool writes = false;
    for (const InputPlan& input : plan.inputs)
        for (const PlannedPage& page : input.pages) writes = writes || !page.output().empty();
    // A plan that names no output, for instance because no page was left to write, does not leave
    // an empty folder behind.
    if (!writes) return true;
    std::error_code error;
    // A folder that already exists is not an error for create_directories, and missing parents are
    // made as well.
    fs::create_directories(options.outDir, error);
    if (error) {
        std::cerr << "kestra: error: cannot make " << options.outDir.string() << ": " << error.message() << '\n';
        return false;
    }
    if (!options.parents) return true;
    // --parents: the inputs' folders under it, before any worker writes there.
    std::set<fs::path> folders;
    for (const InputPlan& input : plan.inputs)
        for (const PlannedPage& page : input.pages)
            for (const PlannedImage& image : page.images)
                if (!image.output.empty()) folders.insert(image.output.parent_path());
    for (const fs::path& folder : folders) {
        fs::create_directories(folder, error);
        if (error) {
            std::cerr << "kestra: error: cannot make " << folder.string() << ": " << error.message() << '\n';
            return false;
        }
    }
    return true;
}

// Plans and does the run; the exit status.
int Run(const Cli& cli, Command command) {
    const Options& options = cli.options;
    bool parallel = command == Command::kDecode || command == Command::kCheck;
    // runs and info work with a single worker, whatever --jobs would say.
    int workers = parallel ? cli.jobs : 1;
    // True when the picture itself goes to standard output. The progress bar and the summary then
    // go to stderr, as text mixed into the image data would spoil it.
    bool toStandardOutput = options.output && IsStandardStream(*options.output) && command == Command::kDecode;
    RunPlan plan;
    try {
        plan = PlanRun(options, workers);
    } catch (const ToolError& e) {
        // The run as asked cannot be carried out: a clash of names.
        std::cerr << "kestra: error: " << e.what() << '\n';
        return kUsageError;
    }
    // Done before the units run, so that workers find their folders in place; a failure ends the
    // run with no page attempted.
    if (!MakeOutDir(options, plan)) return 1;
    // Starts as failed so that an exception out of the batch leaves a failing status; only a batch
    // that ran through replaces it.
    Severity worst = Severity::kFailed;
    try {
        Batch batch(options, plan);
        RunUnits(batch, workers, parallel && !options.quiet, toStandardOutput ? stderr : stdout);
        worst = batch.tally().worst();
        // The closing line is for several files only. JSON output leaves it out, since it would
        // not be an object like the other lines.
        if (parallel && !options.quiet && options.summaries && !options.json && options.files.size() > 1)
            std::fprintf(toStandardOutput ? stderr : stdout, "%s\n", batch.tally().Summary().c_str());
    } catch (const std::exception& e) {
        // Flushed first so that lines already printed come before the error when both streams go
        // to the same place.
        std::fflush(stdout);
        std::cerr << "kestra: error: " << e.what() << '\n';
    }
    // An output that could not be written takes precedence over the batch's own result, so even a
    // sound run ends with 1.
    if (!StandardOutputWritten()) return 1;
    return ExitStatus(worst, options.strict);
}

}  // namespace

int main(int argc, char** argv) {
    // Lives until main returns, because Run and its batch hold references into line.cli.
    CommandLine line;
    // Only a starting value: Parse sets the command whenever it returns no status.
    Command command = Command::kDecode;
    if (std::optional<int> status = line.Parse(argc, argv, command)) return *status;
    // Installed after parsing, so help and usage errors end without it, and before Run, which is
    // where pages are first decoded.
    InstallCleanupHandlers();
    // Each PNG page's compressor takes some 300 KB and gives them back at its
    // end; without this the heap is trimmed after every page and the kernel
    // clears the same pages again for the next (6 % of a run on text pages).
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    return Run(line.cli, command);
}
