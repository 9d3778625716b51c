// The page decoder: a coded image of the container layer (a TIFF page in
// strips or tiles, a PDF image, raw data) through the Group 4 library to
// rows and an outcome, judged by the one set of rules (kestra/judge.h). The
// kestra tool, the Python package and its Dask helpers all decode pages
// here, so that they say the same of the same data; the outcome is data,
// and each caller words it for its users.
//
//   kestra::pages::PageOutcome outcome = kestra::pages::DecodeImage(container, image, {}, consumer);
//   outcome.severity(), outcome.issues, outcome.rowsDecoded, outcome.stop ...
//
// Each strip or tile is one Group 4 image for the library; a strip that
// fails is padded white to its rows and the next strips are decoded all the
// same. Tiles are placed into bands of full rows, so the consumer always
// gets the image's rows, top to bottom, as changing elements.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestra/containers.h"

namespace kestra::pages {

using containers::CodedImage;
using containers::Issue;
using containers::Severity;

// The image cannot be decoded at all (a width the decoder does not take,
// tiles that do not cover the page): what it says is the reason.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Receives the image's rows in order: each decoded row as its changing
// elements (pel positions where the colour changes, never decreasing, the
// row starting white, then the closing width; an all-white row is {width}),
// coded black as
// black (CodedImage::invert is the consumer's to apply), or a white row
// where the data has none. What it throws ends the image and passes through.
class RowConsumer {
public:
    virtual ~RowConsumer() = default;
    virtual void Row(std::span<const int32_t> elements) = 0;
    virtual void WhiteRow() = 0;
};

// Rows kept nowhere: check.
class NoRows : public RowConsumer {
public:
    void Row(std::span<const int32_t>) override {}
    void WhiteRow() override {}
};

// How and where decoding of the image stopped, at its first piece that did
// not end whole: what the outcome's first damage is.
struct Stop {
    enum class Why {
        kNone,        // every piece ended whole
        kBadCode,     // undecodable data
        kEndCode,     // an end code with coded data after it
        kDataEnd,     // the data ran out before the piece's rows
        kCut,         // the file ends inside the piece
        kUnread,      // the container could not read the piece
        kNoRows,      // no row at all could be decoded
    };
    Why why = Why::kNone;
    uint32_t piece = 0;  // from 1; 0 for an image of one piece
    uint64_t row = 0;    // the image's first row (from 1) not decoded from the data, or 0
    uint64_t byte = 0;   // the byte of the piece's data where it stopped, from 0
    uint64_t bytes = 0;  // the piece's bytes
};
const char* StopName(Stop::Why why);  // "bad-code", "end-code", ...

// What decoding one coded image came to.
struct PageOutcome {
    uint32_t page = 0;
    uint32_t image = 0;        // a PDF image's number on its page; 0 otherwise
    uint32_t width = 0;
    uint64_t rows = 0;         // rows made (the image's, or those the data held)
    uint64_t rowsDecoded = 0;  // of those, rows that came from the data
    uint64_t rowsWhite = 0;    // rows padded white
    uint64_t rowsDropped = 0;  // decoded rows beyond a piece's or the image's rows
    uint64_t stoppedAt = 0;    // the first row (from 1) met by undecodable data, or 0
    uint64_t firstLost = 0;    // the first row (from 1) lost to damage, or 0
    Stop stop;
    std::vector<Issue> issues;
    Severity severity() const;
};

struct DecodeSettings {
    // Bytes handed to the decoder at a time (any size decodes the same;
    // small ones test that).
    size_t chunk = 65535;
    // The decoder's status names in its texts.
    bool verbose = false;
    // Raw data whose rows a first pass counted (CountRows).
    bool rowsCounted = false;
    // Fraction of the image done, now and then.
    std::function<void(double)> progress;
    // Called before every chunk is decoded (at most `chunk` bytes apart, and
    // while the data after an image's end is read); what it throws ends the
    // image and passes through: a caller's way to be interrupted.
    std::function<void()> poll;
};

// What reading a piece takes at most beyond what its image needs: once its
// rows are all decoded, or its data has ended them (an end code, an
// undecodable code), the rest of its data is read (never decoded) only up
// to as many bytes again as those, and at least kReadBeyondBytes; rows
// beyond its own are counted up to as many as it holds, and at least
// kRowsBeyond. A PDF stream of chained filters can make gigabytes of a few
// kilobytes; this is where reading it stops.
constexpr uint64_t kReadBeyondBytes = uint64_t(4) << 20;
constexpr uint64_t kRowsBeyond = uint64_t(1) << 16;

// Decodes every piece of `image`, an image of the page that `container`
// read last, into `consumer`. The image's notices come first among the
// issues. Throws DecodeError when the image cannot be decoded at all,
// std::bad_alloc, and what the consumer throws.
PageOutcome DecodeImage(containers::Container& container, const CodedImage& image, const DecodeSettings& settings,
                        RowConsumer& consumer);

// Bare Group 4 data that arrives in pieces, as a raw image of one piece:
// the same rules as DecodeImage. `rowsFrom` names what gave the rows in
// the issues' texts ("the height").
class StreamDecoder {
public:
    StreamDecoder(const CodedImage& image, RowConsumer& consumer, DecodeSettings settings = {});
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;
    void Feed(std::span<const uint8_t> bytes);
    uint64_t rows() const;  // rows decoded so far
    bool failed() const;    // undecodable data has stopped decoding
    PageOutcome Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A raw image laid out as given, for StreamDecoder: `rows` 0 is as many as
// the data holds, `rowsFrom` what gave them ("--rows", "the height").
CodedImage BareImage(uint32_t width, uint32_t rows, int fillOrder, bool blackIs1, std::string rowsFrom);

// Files and pages as a whole.
// A refused image of another kind (a logo, a mask) beside images of its page
// that are decoded is skipped, a notice; any other refusal fails its page.
bool SkippedBeside(const CodedImage& image, const std::vector<CodedImage>& page);
// A PDF whose pages draw no image at all gives nothing to decode: the file
// fails, with this reason (`allPages`: every page was chosen).
std::string NothingDrawn(bool allPages);

// Output names, one rule for every caller. A file's images are written as
// BASE + EXTENSION when the file has one page and the page one written
// image, else BASE-P + EXTENSION, or BASE-P-N for image N of a page that
// writes several; numbers padded to the largest, so that they sort. An
// image drawn again on its own page is written once (no name); drawn again
// on a later page, it is written again under that page's name.
struct NamedImage {
    uint32_t page = 1;
    uint32_t image = 0;  // PDF: its number on the page
    uint32_t sameAsPage = 0;
};
// The base of an input's outputs: its name without folder and extension;
// "stdin" for "-".
std::string OutputStem(const std::string& input);
// Archive trees (the tool's --parents, kestra.dask.write_png's root): the
// folders of an input's path kept under the output folder, as cp --parents
// and rsync -R keep them: the folders of the path as given, without a
// leading / (an absolute path's folders are kept whole), or only those
// after a "/./" in it, rsync -R's mark of where the kept part starts
// ("scans/./a/scan.tif" keeps "a"). "" for a name without folders and for
// standard input. A kept part that goes up ("..") would leave the output
// folder: std::invalid_argument, saying so.
std::string KeptFolders(const std::string& input);
// The other files beside an input whose outputs would share its outputs'
// base, FOLDER/NAME, under --parents: the same name with another extension
// that the tool reads (.tif, .tiff, .pdf in any case) or its own extension
// in another case ("scan.tif" and "scan.TIF"). Two such files cannot both
// be named by their paths, whichever run takes each.
std::vector<std::string> NameSakes(const std::string& input);
// `bareWhenSingle` false: BASE-P even for one page (the names of -o's
// several outputs). Empty where the image is not written.
std::vector<std::string> OutputNames(const std::string& base, const std::string& extension, uint32_t pageCount,
                                     const std::vector<NamedImage>& images, bool bareWhenSingle = true);

}  // namespace kestra::pages
