// Fuzz target, TIFF pages: the input is a TIFF file. The container layer
// (containers/: the directory walk, each page's tags and strip or tile table)
// reads it from memory (OpenBytes), and the tool's page decoder decodes each
// image the layer accepts, the rows going to memory. Every page must be
// sound, refused or damaged with its reason (tool_pages.h), and every sound
// page in strips must equal libtiff's own reading of the same bytes
// (TIFFClientOpen over the input in memory): the same size and strips, each
// strip libtiff decodes without complaint the same rows (or, where the
// decoders part by design on malformed data, the module's rows on the very
// strip libtiff read).
//
// What is decoded is what the layer accepts: its refusals (not Group 4, over
// the bound on pels the targets set, more rows than the data can code) are
// its own, not the glue's. At most 32 pages of an input are read.
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kestra/containers.h"
#include "tool_pages.h"

namespace {

using namespace kestra::containers;
using fuzzpages::Check;

// The input for libtiff's own reading.
struct Memory {
    const uint8_t* data;
    uint64_t size;
    uint64_t position = 0;
};

tmsize_t MemoryRead(thandle_t h, void* to, tmsize_t n) {
    auto* m = static_cast<Memory*>(static_cast<void*>(h));
    uint64_t left = m->position < m->size ? m->size - m->position : 0;
    uint64_t take = std::min<uint64_t>(left, uint64_t(n));
    std::memcpy(to, m->data + m->position, size_t(take));
    m->position += take;
    return tmsize_t(take);
}
tmsize_t MemoryWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t MemorySeek(thandle_t h, toff_t offset, int whence) {
    auto* m = static_cast<Memory*>(static_cast<void*>(h));
    uint64_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? m->size : 0;
    m->position = base + offset;
    return m->position;
}
int MemoryClose(thandle_t) { return 0; }
toff_t MemorySize(thandle_t h) { return static_cast<Memory*>(static_cast<void*>(h))->size; }
int MemoryMap(thandle_t, void**, toff_t*) { return 0; }
void MemoryUnmap(thandle_t, void*, toff_t) {}

// libtiff's complaints about the reference handle, counted.
int NoteComplaint(TIFF*, void* count, const char*, const char*, va_list) {
    ++*static_cast<int*>(count);
    return 1;
}

struct Reference {
    Memory memory;
    int complaints = 0;
    TIFF* tif = nullptr;
    Reference(const uint8_t* data, size_t size) : memory{data, size} {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, NoteComplaint, &complaints);
        TIFFOpenOptionsSetWarningHandlerExtR(options, NoteComplaint, &complaints);
        tif = TIFFClientOpenExt("reference", "rm", static_cast<thandle_t>(static_cast<void*>(&memory)), MemoryRead,
                                MemoryWrite, MemorySeek, MemoryClose, MemorySize, MemoryMap, MemoryUnmap, options);
        TIFFOpenOptionsFree(options);
    }
    ~Reference() {
        if (tif) TIFFClose(tif);
    }
};

// A sound page against libtiff's reading of its directory and strips.
void CompareWithLibtiff(Reference& ref, uint32_t index, const CodedImage& info, const fuzzpages::Rows& rows,
                        const uint8_t* data, size_t size) {
    const std::string where = "page " + std::to_string(index + 1);
    ref.complaints = 0;
    if (!ref.tif || !TIFFSetDirectory(ref.tif, tdir_t(index)) || ref.complaints != 0) return;
    uint32_t width = 0, length = 0;
    uint16_t fillOrder = 1;
    TIFFGetField(ref.tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(ref.tif, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetFieldDefaulted(ref.tif, TIFFTAG_FILLORDER, &fillOrder);
    Check(width == info.width && length == info.rows,
          where + ": libtiff reads " + std::to_string(width) + " x " + std::to_string(length) + ", the layer " +
              std::to_string(info.width) + " x " + std::to_string(info.rows));
    const uint32_t strips = TIFFNumberOfStrips(ref.tif);
    Check(strips == info.pieces, where + ": libtiff reads " + std::to_string(strips) + " strips, the layer " +
                                     std::to_string(info.pieces));
    uint32_t rowsPerStrip = UINT32_MAX;
    TIFFGetFieldDefaulted(ref.tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::max<uint32_t>(1, std::min(rowsPerStrip, length));
    const size_t rowBytes = (size_t(width) + 7) / 8;
    for (uint32_t s = 0; s < strips && uint64_t(s) * rowsPerStrip < length; ++s) {
        const uint32_t first = s * rowsPerStrip;
        const uint32_t count = std::min(rowsPerStrip, length - first);
        std::vector<uint8_t> pels(rowBytes * count);
        ref.complaints = 0;
        tmsize_t got = TIFFReadEncodedStrip(ref.tif, s, pels.data(), tmsize_t(pels.size()));
        if (got != tmsize_t(pels.size()) || ref.complaints != 0) continue;  // not clean for libtiff: not judged
        fuzzpages::Rows reference(count);
        for (uint32_t y = 0; y < count; ++y)
            reference[y].assign(pels.begin() + ptrdiff_t(y * rowBytes), pels.begin() + ptrdiff_t((y + 1) * rowBytes));
        uint64_t offset = TIFFGetStrileOffset(ref.tif, s), bytes = TIFFGetStrileByteCount(ref.tif, s);
        offset = std::min<uint64_t>(offset, size);
        bytes = std::min<uint64_t>(bytes, size - offset);
        fuzzpages::CheckAgainstReference(where + ", strip " + std::to_string(s + 1), rows, first, reference,
                                         {data + offset, size_t(bytes)}, width, fillOrder == 2 ? 2 : 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<Container> tiff;
    try {
        tiff = OpenBytes({data, size}, fuzzpages::Options("input.tif"));
    } catch (const ContainerError& e) {
        Check(std::strlen(e.what()) != 0, "the file refused without a reason");
        return 0;
    }
    if (tiff->kind() != Kind::kTiff) return 0;  // a PDF: fuzz_pdfimages reads those
    Reference reference(data, size);
    const uint32_t pages = std::min<uint32_t>(tiff->pageCount(), 32);
    for (uint32_t number = 1; number <= pages; ++number) {
        Page page;
        try {
            page = tiff->ReadPage(number);
        } catch (const std::exception& e) {
            fuzzpages::Fail("page " + std::to_string(number) + ": ReadPage threw: " + e.what());
        }
        fuzzpages::CheckPage(page, number);
        for (const CodedImage& image : page.images) {
            if (!fuzzpages::Decodes(image)) continue;
            fuzzpages::DecodedImage decoded = fuzzpages::DecodeToRows(*tiff, image);
            if (decoded.sound() && image.tileWidth == 0)
                CompareWithLibtiff(reference, number - 1, image, decoded.rows, data, size);
        }
    }
    fuzzpages::CheckIssues(tiff->TakeIssues(), "the file");
    return 0;
}
