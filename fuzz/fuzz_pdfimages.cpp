// Fuzz target, PDF images: the input is a PDF file. qpdf opens it from memory
// through the tool's PDF image walker (tools/pdfimages.h: pages, content
// streams, forms, inline images, masks, filter chains, DecodeParms and
// polarity), which lists every image a page draws; the tool's page decoder
// then decodes each image it accepts from the data qpdf hands over, the rows
// going to memory. Every page and image must be sound, refused or damaged
// with its reason (tool_pages.h), and every sound image must equal a decode
// of its bytes on their own: libtiff's, on the data wrapped as the one strip
// of a Group 4 page of the image's size (or, where the decoders part by
// design on malformed data, the module's on the same bytes).
//
// The glue plans an image as the tool's PDF command does (the image's
// Columns and Height, one strip, fill order 1) and leaves out, as it does,
// images of more rows than their data can code; it also leaves out images of
// more than kMaxPels pels. At most 16 pages and 16 images a page are read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "g4memory.h"
#include "pdfimages.h"
#include "tool_pages.h"
#include "toolerror.h"

namespace {

using namespace kestra::tool;
using fuzzpages::Check;

void DecodeImage(PdfDocument& pdf, const PdfImage& image) {
    const std::string where = image.where();
    std::vector<uint8_t> coded;
    std::string failure;
    try {
        failure = pdf.CodedData(
            image, [&coded](const uint8_t* data, size_t size) { coded.insert(coded.end(), data, data + size); });
    } catch (const std::exception& e) {
        Check(std::strlen(e.what()) != 0, where + ": its data refused without a reason");
        return;
    }
    if (image.columns == 0 || image.height == 0 || uint64_t(image.columns) * image.height > fuzzpages::kMaxPels ||
        image.height > coded.size() * 8)
        return;
    fuzzpages::MemoryFile file(coded);
    PagePlan plan;
    plan.page = image.page;
    plan.width = image.columns;
    plan.rows = plan.rowsPerStrip = image.height;
    plan.strips = 1;
    plan.fillOrder = 1;
    plan.rowsFrom = "its Height";
    const uint64_t size = coded.size();
    plan.strip = [size](uint32_t) { return StripPlace{0, size}; };
    fuzzpages::DecodedPage page = fuzzpages::DecodeToRows(plan, file.input());
    if (!page.sound() || !failure.empty()) return;
    fuzzhost::LibtiffRows reference = fuzzhost::DecodeG4WithLibtiff(coded, int(image.columns), int(image.height), 1);
    if (reference.complaintRow >= 0 || reference.rows.size() != image.height) return;  // not clean for libtiff
    fuzzpages::CheckAgainstReference(where, page.rows, 0, reference.rows, coded, image.columns, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PdfReader read = [data, size](uint64_t offset, uint8_t* to, size_t n) -> size_t {
        if (offset >= size) return 0;
        size_t take = std::min<uint64_t>(n, size - offset);
        std::memcpy(to, data + offset, take);
        return take;
    };
    std::unique_ptr<PdfDocument> pdf;
    try {
        pdf = std::make_unique<PdfDocument>("input.pdf", read, size);
    } catch (const std::exception& e) {
        Check(std::strlen(e.what()) != 0, "the file refused without a reason");
        return 0;
    }
    const uint32_t pages = std::min<uint32_t>(pdf->pageCount(), 16);
    for (uint32_t page = 1; page <= pages; ++page) {
        std::vector<PdfImage> images;
        try {
            images = pdf->PageImages(page);
        } catch (const std::exception& e) {
            Check(std::strlen(e.what()) != 0, "page " + std::to_string(page) + " refused without a reason");
            continue;
        }
        for (size_t i = 0; i < images.size() && i < 16; ++i) {
            const PdfImage& image = images[i];
            Check(image.page == page, image.where() + ": listed for page " + std::to_string(page));
            if (!image.decodable()) {
                Check(!image.refusal.empty() || image.sameAsPage != 0, image.where() + ": refused without a reason");
                continue;
            }
            Check(image.ccitt && image.k < 0, image.where() + ": accepted, but not Group 4 data");
            DecodeImage(*pdf, image);
        }
        pdf->TakeWarnings();
        pdf->TakeMissing();
    }
    return 0;
}
