// The images of a PDF file, read with qpdf: pages in order, each page's
// images in the order its content draws them (also inside form XObjects,
// inline images included, an image's masks after it), what each one is, and
// whether the tool decodes it: Group 4 data (CCITTFaxDecode, K < 0) whose
// earlier filters qpdf undoes, in a colour space that makes it black and
// white.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestra::tool {

struct PdfImage {
    uint32_t page = 1;    // from 1
    uint32_t number = 1;  // its place among the images the page draws, from 1
    std::string kind;     // "image", "stencil mask", "mask of image 2", "soft mask of image 2"
    std::string object;   // "object 7 0", or "inline image"
    uint32_t width = 0;   // /Width, /Height
    uint32_t height = 0;
    std::vector<std::string> filters;  // full names, without the slash
    std::string colorSpace;            // as written, shortened; empty for a stencil mask
    uint64_t bytes = 0;                // stored bytes (/Length)

    // The fax parameters, when the last filter is CCITTFaxDecode.
    bool ccitt = false;
    int64_t k = 0;
    uint32_t columns = 1728;
    uint32_t rows = 0;  // /Rows, 0 when absent
    bool blackIs1 = false;
    bool byteAlign = false;
    bool endOfBlock = true;
    bool endOfLine = false;

    // What is written where the data codes black: with `invert` the output
    // is black where the coded colour is white (BlackIs1, /Decode [1 0], a
    // palette of white then black, each swaps once).
    bool invert = false;
    std::string polarity;  // how `invert` was decided, for info

    // Why the tool does not decode it; empty when it does.
    std::string refusal;
    // For an image drawn before: the page and number of its first use.
    uint32_t sameAsPage = 0;
    uint32_t sameAsNumber = 0;

    // Pels per inch where the image covers its page upright; 0 otherwise.
    double xdpi = 0;
    double ydpi = 0;
    size_t id = 0;  // an inline image: the document's own reference to its stream
    // An image object's number and generation, the same in every opening of
    // the file; 0 for an inline image.
    int objectNumber = 0;
    int objectGeneration = 0;

    bool decodable() const { return refusal.empty() && sameAsPage == 0; }
    std::string where() const { return "page " + std::to_string(page) + ", image " + std::to_string(number); }
};

// Reads up to `size` bytes at `offset`; returns how many (fewer at the end).
using PdfReader = std::function<size_t(uint64_t offset, uint8_t* data, size_t size)>;

class PdfDocument {
public:
    // Opens with qpdf (which repairs what it can; its warnings are kept) and
    // an empty password. Throws ToolError with qpdf's reason when it cannot.
    explicit PdfDocument(const std::string& path);
    // The same, the file's `size` bytes read through `read` (a copy of
    // standard input, say); `name` is for messages.
    PdfDocument(const std::string& name, PdfReader read, uint64_t size);
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    uint32_t pageCount() const;
    std::string version() const;
    bool encrypted() const;
    // qpdf's warnings since the last call (repairs of the file's structure,
    // damaged streams).
    std::vector<std::string> TakeWarnings();

    // What the pages read since the last call draw but the file lacks.
    std::vector<std::string> TakeMissing();

    // The images of page `page` (from 1). An image met before, on this page
    // or an earlier one, is marked with its first use, so it is decoded
    // once; pages are to be asked for in order. Throws ToolError when the
    // page cannot be read.
    std::vector<PdfImage> PageImages(uint32_t page);

    // Hands the image's data, every filter before CCITTFaxDecode undone by
    // qpdf, to `sink` piece by piece. An image object is found by its
    // number, so it may come from another opening of the file (the plan's);
    // an inline image only from this one's PageImages. Returns an empty string, or why the data
    // could not be undone in full (what came before was handed over).
    std::string CodedData(const PdfImage& image, const std::function<void(const uint8_t*, size_t)>& sink);

private:
    void Open(const std::function<void()>& process);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether the file is a PDF: "%PDF-" within its first 1024 bytes.
bool LooksLikePdf(const std::string& path);
bool LooksLikePdf(const PdfReader& read);

}  // namespace kestra::tool
