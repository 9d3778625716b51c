// Fuzz target, TIFF pages: the input is a TIFF file. The tool's TIFF page
// reading (tools/tiffpages.h: the directory walk, each page's tags and strip
// table) and its page decoder take it from memory as the tool takes a file,
// the rows going to memory. Every page must be sound, refused or damaged with
// its reason (tool_pages.h), and every sound page must equal libtiff's own
// reading of the same bytes (TIFFClientOpen over the input in memory): the
// same size and strips, each strip libtiff decodes without complaint the
// same rows (or, where the decoders part by design on malformed data, the
// module's rows on the very strip libtiff read).
//
// The tool's page checks before decoding are its own (Unsupported, the
// bounds in commands.cpp): the glue here asks for compression 4, one bit per
// pel, strips, a width within 2^24 and at most kMaxPels pels, and no more
// rows than the data can code. At most 32 pages of an input are decoded.
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tiffpages.h"
#include "tool_pages.h"
#include "toolerror.h"

namespace {

using namespace kestra::tool;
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
void CompareWithLibtiff(Reference& ref, uint32_t index, const PageInfo& info, const fuzzpages::Rows& rows,
                        const uint8_t* data, size_t size) {
    const std::string where = "page " + std::to_string(index + 1);
    ref.complaints = 0;
    if (!ref.tif || !TIFFSetDirectory(ref.tif, tdir_t(index)) || ref.complaints != 0) return;
    uint32_t width = 0, length = 0;
    uint16_t fillOrder = 1;
    TIFFGetField(ref.tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(ref.tif, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetFieldDefaulted(ref.tif, TIFFTAG_FILLORDER, &fillOrder);
    Check(width == info.width && length == info.length,
          where + ": libtiff reads " + std::to_string(width) + " x " + std::to_string(length) + ", the tool " +
              std::to_string(info.width) + " x " + std::to_string(info.length));
    const uint32_t strips = TIFFNumberOfStrips(ref.tif);
    Check(strips == info.strips, where + ": libtiff reads " + std::to_string(strips) + " strips, the tool " +
                                     std::to_string(info.strips));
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
    // The tool's libtiff handlers, as its main installs them (here, not in
    // LLVMFuzzerInitialize, which the test suite's replay does not call).
    static const bool handlers = (InstallTiffHandlers(), true);
    (void)handlers;
    fuzzpages::MemoryFile file({data, size});
    std::unique_ptr<TiffFile> tiff;
    try {
        tiff = std::make_unique<TiffFile>("input.tif", file.input());
    } catch (const std::exception& e) {
        Check(std::strlen(e.what()) != 0, "the file refused without a reason");
        return 0;
    }
    Reference reference(data, size);
    const uint32_t pages = std::min<uint32_t>(tiff->pageCount(), 32);
    for (uint32_t index = 0; index < pages; ++index) {
        PageInfo info;
        try {
            info = tiff->ReadPage(index);
        } catch (const std::exception& e) {
            Check(std::strlen(e.what()) != 0, "a page refused without a reason");
            continue;
        }
        if (info.compression != 4 || info.tiled || info.bitsPerSample != 1 || info.samplesPerPixel != 1 ||
            info.width == 0 || info.length == 0 || info.width > (1u << 24) ||
            uint64_t(info.width) * info.length > fuzzpages::kMaxPels || info.length > info.compressedBytes * 8)
            continue;
        PagePlan plan;
        plan.page = index + 1;
        plan.width = info.width;
        plan.rows = info.length;
        plan.rowsPerStrip = info.rowsPerStrip == 0 ? info.length : std::min(info.rowsPerStrip, info.length);
        plan.strips = info.strips;
        plan.fillOrder = info.fillOrder == 2 ? 2 : 1;
        TiffFile* t = tiff.get();
        plan.strip = [t](uint32_t s) { return StripPlace{t->StripOffset(s), t->StripBytes(s)}; };
        fuzzpages::DecodedPage page = fuzzpages::DecodeToRows(plan, file.input());
        if (page.sound()) CompareWithLibtiff(reference, index, info, page.rows, data, size);
    }
    return 0;
}
