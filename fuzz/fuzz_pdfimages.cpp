// Fuzz target, PDF images: the input is a PDF file. The container layer reads
// it from memory (OpenBytes: qpdf, then the image walker over pages, content
// streams, forms, inline images, masks, filter chains, DecodeParms and
// polarity), listing every image a page draws; the tool's page decoder then
// decodes each image the layer accepts from the data it hands over, the rows
// going to memory. Every page and image must be sound, refused or damaged
// with its reason (tool_pages.h), and every sound image must equal a decode
// of its bytes on their own: libtiff's, on the data wrapped as the one strip
// of a Group 4 page of the image's size (or, where the decoders part by
// design on malformed data, the module's on the same bytes).
//
// What is decoded is what the layer accepts: its refusals (not Group 4, over
// the bound on pels the targets set, more rows than the data can code) are
// its own, not the glue's. At most 16 pages and 16 images a page are read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "g4memory.h"
#include "kestra/containers.h"
#include "tool_pages.h"

namespace {

using namespace kestra::containers;
using fuzzpages::Check;

// The image's coded bytes as the layer hands them over, or nothing when
// they cannot be read in full.
std::vector<uint8_t> CodedBytes(Container& pdf, const CodedImage& image) {
    std::vector<uint8_t> coded;
    PieceRead read;
    try {
        read = pdf.ReadPiece(image, 0, [&coded](std::span<const uint8_t> b) { coded.insert(coded.end(), b.begin(), b.end()); });
    } catch (const std::exception& e) {
        fuzzpages::Fail(fuzzpages::Where(image) + ": ReadPiece threw: " + e.what());
    }
    fuzzpages::CheckIssues(read.issues, fuzzpages::Where(image));
    Check(read.delivered == coded.size(), fuzzpages::Where(image) + ": the bytes delivered are not those counted");
    if (read.cut || !read.failure.empty()) coded.clear();
    return coded;
}

void Decode(Container& pdf, const CodedImage& image) {
    const std::string where = fuzzpages::Where(image);
    Check(image.pieces == 1 && image.tileWidth == 0, where + ": a PDF image in pieces");
    fuzzpages::DecodedImage decoded = fuzzpages::DecodeToRows(pdf, image);
    if (!decoded.sound()) return;
    std::vector<uint8_t> coded = CodedBytes(pdf, image);
    if (coded.empty()) return;
    fuzzhost::LibtiffRows reference =
        fuzzhost::DecodeG4WithLibtiff(coded, int(image.width), int(image.rows), image.fillOrder);
    if (reference.complaintRow >= 0 || reference.rows.size() != image.rows) return;  // not clean for libtiff
    fuzzpages::CheckAgainstReference(where, decoded.rows, 0, reference.rows, coded, image.width, image.fillOrder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<Container> pdf;
    try {
        pdf = OpenBytes({data, size}, fuzzpages::Options("input.pdf"));
    } catch (const ContainerError& e) {
        Check(std::strlen(e.what()) != 0, "the file refused without a reason");
        return 0;
    }
    if (pdf->kind() != Kind::kPdf) return 0;  // a TIFF: fuzz_tiffpages reads those
    const uint32_t pages = std::min<uint32_t>(pdf->pageCount(), 16);
    for (uint32_t number = 1; number <= pages; ++number) {
        Page page;
        try {
            page = pdf->ReadPage(number);
        } catch (const std::exception& e) {
            fuzzpages::Fail("page " + std::to_string(number) + ": ReadPage threw: " + e.what());
        }
        fuzzpages::CheckPage(page, number);
        for (size_t i = 0; i < page.images.size() && i < 16; ++i) {
            const CodedImage& image = page.images[i];
            Check(image.source == Kind::kPdf, fuzzpages::Where(image) + ": not from the PDF");
            if (fuzzpages::Decodes(image)) Decode(*pdf, image);
        }
        fuzzpages::CheckIssues(pdf->TakeIssues(), "the file");
    }
    return 0;
}
