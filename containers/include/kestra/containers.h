// The container layer: TIFF files, PDF files and bare Group 4 data read as
// coded images, with what is wrong with them. It knows nothing of decoding:
// it says where an image's coded bytes are, how its rows are laid out and
// what they are meant to look like, and hands the bytes over.
//
// Using it:
//
//     auto file = kestra::containers::OpenFile("scan.pdf", {});   // or OpenBytes
//     for (uint32_t n = 1; n <= file->pageCount(); ++n) {
//         kestra::containers::Page page = file->ReadPage(n);       // one page at a time
//         for (const Issue& issue : page.issues) ...               // damage found reading it
//         for (const CodedImage& image : page.images) {
//             if (!image.refusal.empty()) ...                      // not a Group 4 image to decode, and why
//             if (image.sameAsPage != 0) ...                       // drawn before: decode it once
//             for (uint32_t p = 0; p < image.pieces; ++p)           // strips or tiles
//                 PieceRead read = file->ReadPiece(image, p, sink); // bytes to `sink`; read.cut, read.failure
//         }
//     }
//     for (const Issue& issue : file->TakeIssues()) ...            // the file's own damage (its end, repairs)
//
// Memory is O(one page): a page's images are read when the page is, and the
// pieces of the page read last are readable until the next ReadPage. Pages
// may be read in any order. OpenFile and OpenBytes throw ContainerError when
// the input cannot be read as its kind at all (not a TIFF, an unreadable
// PDF); everything after that is an Issue or a CodedImage::refusal, never an
// exception, except that a sink's own exception passes through ReadPiece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestra::containers {

// Thrown from the PDF part too, which is loaded as a library of its own: its
// type is seen alike on both sides.
class __attribute__((visibility("default"))) ContainerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The input is none of the kinds known by their content (bare Group 4 data
// has no header: it is read only when OpenOptions::raw says so).
class __attribute__((visibility("default"))) UnknownKind : public ContainerError {
public:
    using ContainerError::ContainerError;
};

enum class Kind { kTiff, kPdf, kRaw };
const char* KindName(Kind kind);  // "TIFF", "PDF", "raw"

// How bad an issue is; the order is the order of severity.
enum class Severity {
    kOk,
    kNotice,    // read as the widely used readers read it; nothing is lost
    kRepaired,  // the data and its tags disagree, or the file's structure was repaired: nothing is lost
    kDamaged,   // rows, images or pages are lost
    kFailed,    // the image or the file cannot be decoded at all (refused, unreadable)
};

// One finding, placed as closely as it is known. Numbers count from 1; 0
// means "not about one": page 0 is the file as a whole.
struct Issue {
    Severity severity = Severity::kOk;
    uint32_t page = 0;
    uint32_t image = 0;  // a PDF image's number among those its page draws
    uint32_t strip = 0;  // strip or tile
    uint64_t row = 0;    // row of the page
    std::string text;
    // Issues of one kind in many strips of a page can be said once with a
    // count: the kind's name ("short", "long", ...), or empty.
    std::string kind = {};
};

// A coded image: a TIFF page, one image a PDF page draws, or raw data.
struct CodedImage {
    Kind source = Kind::kTiff;
    uint32_t page = 1;            // from 1
    uint32_t image = 0;           // PDF: its number on the page, from 1; otherwise 0
    std::string origin;           // "directory 3", "object 7 0", "inline image", "raw data"
    std::string role = "page";    // PDF: "image", "stencil mask", "soft mask of image 2", ...

    uint32_t width = 0;
    uint32_t rows = 0;            // 0: unknown (raw data without a row count): as many as the data holds
    std::string rowsFrom;         // what gave `rows`, for messages: "ImageLength", "Height", "--rows"
    uint32_t rowsCoded = 0;       // PDF: /Rows where it says more rows than `rows`; else 0
    int fillOrder = 1;            // 1: first pel in the byte's high bit; 2: in its low bit
    bool invert = false;          // write coded black as white (min-is-black, BlackIs1, /Decode [1 0], ...)
    std::string polarity;         // how `invert` was decided, for `info`
    bool endOfBlock = true;       // the data may end in an end-of-facsimile block

    // How the data is coded: Group 4 unless a container says otherwise.
    // Group 3 (T.4): one- or two-dimensional rows; CCITT RLE: TIFF
    // Compression 2 (rows from bytes) and 32771 (from 16-bit words).
    enum class Coding { kGroup4, kGroup3OneD, kGroup3TwoD, kRle, kRleWords };
    Coding coding = Coding::kGroup4;
    // Group 3 two-dimensional rows that no end-of-line code precedes: every
    // k-th row one-dimensional (PDF K); 0 otherwise.
    int32_t k = 0;
    bool endOfLine = false;          // Group 3: every row after the first follows an end-of-line code
    bool encodedByteAlign = false;   // Group 3: rows without one start on a byte (PDF EncodedByteAlign)
    // Group 3: decoding stops at the damaged row after this many (PDF
    // DamagedRowsBeforeError) when damageLimit is set.
    bool damageLimit = false;
    uint64_t damagedRowsBeforeError = 0;

    // Pels per inch across and down; 0 when not known.
    double xdpi = 0;
    double ydpi = 0;
    uint16_t orientation = 1;     // TIFF's Orientation (1 to 8); 1 for other kinds

    // The rows in pieces, each a Group 4 image of its own: strips of
    // `pieceRows` rows (the last may have fewer), or, when `tileWidth` is not
    // 0, tiles of tileWidth x pieceRows pels, row of tiles by row of tiles,
    // those at the right and bottom overhanging the page.
    uint32_t pieces = 1;
    uint32_t pieceRows = 0;
    uint32_t tileWidth = 0;
    uint64_t codedBytes = 0;      // as the file says
    uint32_t tilesAcross() const { return tileWidth == 0 ? 1 : (width + tileWidth - 1) / tileWidth; }

    // Why it is not decoded (not Group 4, over the bound on pels, ...);
    // empty when it is.
    std::string refusal;
    // How a refusal counts: kFailed for a kind not decoded or over the bound,
    // kDamaged for tags that cannot be right (more rows than the data codes).
    Severity refusalSeverity = Severity::kFailed;
    // Refused for its kind (not Group 4, not black and white: a logo or a
    // mask beside a page's scan), not for its size or its tags.
    bool refusedKind = false;
    // A PDF image drawn before, on a page read earlier through the same
    // container: the page and number of its first use; 0 otherwise.
    uint32_t sameAsPage = 0;
    uint32_t sameAsImage = 0;
    // Read as the widely used readers read it, nothing lost: said all the same.
    std::vector<Issue> notices;
    // What `info` says of it: "Group 4, 3 strips, 128 rows per strip, ...".
    std::string description;

    bool decodable() const { return refusal.empty() && sameAsPage == 0; }
    size_t handle = 0;  // the container's own
};

struct Page {
    uint32_t number = 1;
    std::vector<CodedImage> images;  // TIFF and raw: one, unless the page cannot be read
    std::vector<Issue> issues;       // what reading the page found wrong
};

// What ReadPiece handed over.
struct PieceRead {
    uint64_t declared = 0;   // the piece's bytes as the file says
    uint64_t delivered = 0;  // those handed to the sink
    bool cut = false;        // the file ends inside the piece
    std::string failure;     // the piece's data could not be read in full, and why; empty otherwise
    std::vector<Issue> issues;  // what else reading it found (a stream that qpdf repaired)
};

using ByteSink = std::function<void(std::span<const uint8_t>)>;

// Bytes read at any offset: a file (standard input or a pipe is copied once
// into an unnamed temporary file), or memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Up to `size` bytes at `offset`; fewer only at the end. Throws
    // ContainerError when the bytes cannot be read.
    virtual size_t ReadAt(uint64_t offset, uint8_t* data, size_t size) const = 0;
    // Which file, as it was when opened (device, inode, size and time of the
    // last change), so that a file opened again by name can be told from
    // one renamed over it or rewritten meanwhile; empty for a stream's copy
    // and for memory.
    virtual std::string identity() const { return {}; }
};
// "-" is standard input. Throws ContainerError ("cannot open: ..."). A
// stream (standard input, a pipe, a device) is kept in a temporary file up
// to `maxStreamBytes`; one that goes on beyond is refused, saying so, with
// nothing more read or kept (/dev/zero never ends).
constexpr uint64_t kMaxStreamBytes = uint64_t(4) << 30;
std::shared_ptr<ByteSource> FileBytes(const std::string& path, uint64_t maxStreamBytes = kMaxStreamBytes);
// Borrowed: `bytes` must outlive every user of the source.
std::shared_ptr<ByteSource> MemoryBytes(std::span<const uint8_t> bytes);
std::shared_ptr<ByteSource> MemoryBytes(std::vector<uint8_t> bytes);

// Bare Group 4 data: what the data itself cannot say.
struct RawLayout {
    uint32_t width = 0;
    uint32_t rows = 0;   // 0: as many as the data holds
    int fillOrder = 1;
    bool blackIs1 = false;
    // The coding, Group 4 unless said, with Group 3's parameters (CodedImage).
    CodedImage::Coding coding = CodedImage::Coding::kGroup4;
    int32_t k = 0;
    bool endOfLine = false;
    bool encodedByteAlign = false;
    bool endOfBlock = true;
};

// What a container of the same file found before (the TIFF directory
// chain), so that opening it again does not walk it again.
struct Memo;

struct OpenOptions {
    std::string name;     // for messages; the path when empty
    bool raw = false;     // read as bare Group 4 data laid out as `layout`
    RawLayout layout;
    // Images of more pels are refused, as is a row count that the data
    // cannot code (a row takes at least one bit).
    uint64_t maxPels = uint64_t(1) << 32;
    // A TIFF named .tif or .tiff that holds a PDF is refused rather than
    // read as what its name denies.
    bool refuseMisnamed = true;
    std::shared_ptr<const Memo> memo;
    // An encrypted PDF's user (or owner) password; empty: the empty one.
    std::string password;
};

class Container {
public:
    virtual ~Container() = default;
    virtual Kind kind() const = 0;
    virtual uint32_t pageCount() const = 0;
    // Page `number` (from 1 to pageCount()).
    virtual Page ReadPage(uint32_t number) = 0;
    // Hands the bytes of piece `piece` of `image`, an image of the page read
    // last, to `sink` a block at a time.
    virtual PieceRead ReadPiece(const CodedImage& image, uint32_t piece, const ByteSink& sink) = 0;
    // The file's own issues found since the last call: a directory chain
    // that breaks off, qpdf's repairs.
    virtual std::vector<Issue> TakeIssues() = 0;
    // What `info` says of the file before its pages ("PDF 1.4, encrypted ...");
    // may be empty.
    virtual std::string description() const = 0;
    virtual std::shared_ptr<const Memo> memo() const { return nullptr; }
    virtual const ByteSource& bytes() const = 0;
};

// By content: "%PDF-" in the first 1024 bytes is PDF, a TIFF header is TIFF;
// options.raw reads anything as raw data. Anything else is refused with a
// hint (raw data needs --raw).
std::unique_ptr<Container> Open(std::shared_ptr<ByteSource> bytes, const OpenOptions& options);
std::unique_ptr<Container> OpenFile(const std::string& path, const OpenOptions& options);
std::unique_ptr<Container> OpenBytes(std::span<const uint8_t> bytes, const OpenOptions& options);

// The bound on what one image may make, the same for every kind: an empty
// string, or why an image of `width` x `rows` coded in `codedBytes` is
// refused (`noun`: "page" or "image"). More rows than the data can code (a
// row takes at least one bit) is damage, not a kind refused: `damage` is
// set, and `rowsFrom` ("its ImageLength", "--rows") is said to be wrong.
// The containers apply it; a caller that counts the rows of raw data
// applies it to the count.
std::string OverBound(const char* noun, uint32_t width, uint64_t rows, uint64_t codedBytes, const OpenOptions& options,
                      const std::string& rowsFrom, bool& damage);

// Whether the bytes look like a PDF: "%PDF-" within the first 1024.
bool LooksLikePdf(const ByteSource& bytes);

}  // namespace kestra::containers
