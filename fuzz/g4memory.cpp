/*
 * Runs libtiff's fax encoder and decoder on a byte vector, through client callbacks that keep a
 * read and write position in it. Encoding writes a bitmap as scanlines, reopens the same bytes and
 * takes out the raw strip. Decoding goes the other way: it stores a given strip raw in a new TIFF,
 * reopens that and reads it row by row. Each handle opened for decoding has its own message
 * record, so that a complaint can be tied to the row being read. The vector outlives the handles
 * on it, and its position goes back to 0 before it is reopened.
 */
#include "g4memory.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace fuzzhost {
namespace {

// After a seek the position may lie past the end: a read there gives 0 bytes, and a write there
// first grows the vector.
struct MemoryFile {
    std::vector<uint8_t> bytes;
    uint64_t position = 0;
};

MemoryFile& FileOf(thandle_t handle) { return *static_cast<MemoryFile*>(handle); }

tmsize_t Read(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryFile& f = FileOf(handle);
    // Also keeps the subtraction below from wrapping when the position is past the end.
    if (f.position >= f.bytes.size()) return 0;
    size_t n = std::min<size_t>(size_t(size), f.bytes.size() - f.position);
    std::memcpy(buffer, f.bytes.data() + f.position, n);
    f.position += n;
    return tmsize_t(n);
}

tmsize_t Write(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryFile& f = FileOf(handle);
    // Growing fills a gap left by a seek with zeros; a write inside the existing bytes leaves the
    // size alone.
    if (f.position + uint64_t(size) > f.bytes.size()) f.bytes.resize(f.position + size);
    std::memcpy(f.bytes.data() + f.position, buffer, size_t(size));
    f.position += uint64_t(size);
    return size;
}

toff_t Seek(thandle_t handle, toff_t offset, int whence) {
    MemoryFile& f = FileOf(handle);
    uint64_t base = whence == SEEK_CUR ? f.position : whence == SEEK_END ? f.bytes.size() : 0;
    // The offset is unsigned, so a step backwards arrives wrapped and the sum wraps back: position
    // 10 with offset -4 gives 6.
    f.position = base + offset;
    return f.position;
}

// Nothing to release: the caller owns the bytes and reads them again after TIFFClose.
int Close(thandle_t) { return 0; }
toff_t Size(thandle_t handle) { return FileOf(handle).bytes.size(); }
// 0 means the file cannot be mapped, so libtiff goes through Read instead.
int Map(thandle_t, void**, toff_t*) { return 0; }
void Unmap(thandle_t, void*, toff_t) {}

TIFF* Open(MemoryFile& file, const char* mode) {
    return TIFFClientOpen("memory", mode, &file, Read, Write, Seek, Close, Size, Map, Unmap);
}

// Messages of one libtiff handle: how many so far, and the latest.
struct Messages {
    // Callers compare the count before and after a call to learn whether that call raised a
    // message.
    int count = 0;
    std::string last;
};

int Record(TIFF*, void* user, const char* module, const char* format, va_list args) {
    Messages& m = *static_cast<Messages*>(user);
    ++m.count;
    // Longer messages are cut to 511 characters.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    m.last = std::string(module ? module : "") + ": " + text;
    return 1;  // handled: the global handlers stay silent
}

struct OptionsCloser {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// A handle whose errors and warnings both go to `messages`.
TIFF* OpenCounted(MemoryFile& file, const char* mode, Messages& messages) {
    // The options are needed only until the handle is open. `messages` has to outlive the handle,
    // since Record writes through its address.
    std::unique_ptr<TIFFOpenOptions, OptionsCloser> options(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), Record, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), Record, &messages);
    return TIFFClientOpenExt("memory", mode, &file, Read, Write, Seek, Close, Size, Map, Unmap, options.get());
}

}  // namespace

std::vector<uint8_t> EncodeG4InMemory(const fixtures::Bitmap& bitmap, int fillOrder) {
    // Open installs no handlers of its own, so the global ones are switched off, once, on the
    // first call.
    static const bool quiet = [] {
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandler(nullptr);
        return true;
    }();
    (void)quiet;
    MemoryFile file;
    TIFF* tif = Open(file, "w");
    if (!tif) return {};
    fixtures::SetG4Tags(tif, bitmap, fillOrder, uint32_t(bitmap.height));
    bool ok = true;
    for (int y = 0; y < bitmap.height && ok; ++y) {
        std::vector<uint8_t> packed = fixtures::PackRow(bitmap.row(y), bitmap.width);
        ok = TIFFWriteScanline(tif, packed.data(), uint32_t(y), 0) >= 0;
    }
    // Skipped after a failed row, but the handle is closed either way before the result is judged.
    ok = ok && TIFFWriteDirectory(tif);
    TIFFClose(tif);
    if (!ok) return {};

    file.position = 0;
    tif = Open(file, "rm");
    if (!tif) return {};
    std::vector<uint8_t> strip;
    if (TIFFNumberOfStrips(tif) == 1) {
        uint64_t size = TIFFGetStrileByteCount(tif, 0);
        strip.resize(size);
        // A strip read short counts as none, so the caller gets the whole strip or an empty
        // vector.
        if (size == 0 || TIFFReadRawStrip(tif, 0, strip.data(), tmsize_t(size)) != tmsize_t(size)) strip.clear();
    }
    TIFFClose(tif);
    return strip;
}

// The last 1 bit must be the end of the block, since only zero padding may follow it. With 30 bits
// of data, last is 54 and start is 30: 4 bytes are kept, and the mask 0xFC clears the last 2 bits.
std::vector<uint8_t> StripEofb(const std::vector<uint8_t>& strip) {
    auto bit = [&](size_t i) { return (strip[i / 8] >> (7 - i % 8)) & 1; };
    size_t last = strip.size() * 8;
    while (last > 0 && !bit(last - 1)) --last;
    if (last < 24) return {};
    size_t start = last - 24;
    // The block is two codes of eleven zeros and a one, so the ones stand at offsets 11 and 23.
    for (size_t i = start; i < last; ++i)
        if (bit(i) != ((i - start) % 12 == 11 ? 1 : 0)) return {};
    std::vector<uint8_t> out(strip.begin(), strip.begin() + (start + 7) / 8);
    if (start % 8) out.back() &= uint8_t(0xFF << (8 - start % 8));
    return out;
}

namespace {

void SetFaxTags(TIFF* tif, int width, int rows, int fillOrder, int compression) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(rows));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(compression));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, fillOrder == 2 ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // One strip holds the whole page, as the caller writes strip 0 only.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(rows));
}

LibtiffRows DecodeWithLibtiff(const std::vector<uint8_t>& strip, int width, int rows, int fillOrder, int compression,
                              uint32_t t4Options) {
    LibtiffRows out;
    // Stays 0 through the early returns below, which marks a page that could not be set up; it
    // becomes -1 once the page is open for reading.
    out.complaintRow = 0;
    MemoryFile file;
    Messages writing;
    TIFF* tif = OpenCounted(file, "w", writing);
    if (!tif) return out;
    if (compression == COMPRESSION_CCITTFAX4) {
        fixtures::SetG4Tags(tif, width, rows, fillOrder, uint32_t(rows));
    } else {
        SetFaxTags(tif, width, rows, fillOrder, compression);
        if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, t4Options);
    }
    std::vector<uint8_t> bytes = strip;
    // Written raw, so malformed codes reach the decoder unchanged.
    bool ok = TIFFWriteRawStrip(tif, 0, bytes.data(), tmsize_t(bytes.size())) == tmsize_t(bytes.size()) &&
              TIFFWriteDirectory(tif);
    TIFFClose(tif);
    // A mere warning while writing also counts as a failed set-up.
    if (!ok || writing.count != 0) {
        out.complaint = "writing the page: " + writing.last;
        return out;
    }

    file.position = 0;
    Messages reading;
    tif = OpenCounted(file, "r", reading);
    if (!tif) {
        out.complaint = "opening the page: " + reading.last;
        return out;
    }
    out.complaintRow = -1;
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif)));
    for (int y = 0; y < rows; ++y) {
        int before = reading.count;
        int result = TIFFReadScanline(tif, row.data(), uint32_t(y), 0);
        // The row is kept even if it failed, with whatever the buffer then holds, so after a
        // complaint there are complaintRow + 1 rows.
        out.rows.push_back(row);
        // Both signs are needed: a warning can come with a successful return.
        if (result < 0 || reading.count != before) {
            out.complaintRow = y;
            out.complaint = reading.count != before ? reading.last : "TIFFReadScanline failed";
            break;
        }
    }
    TIFFClose(tif);
    return out;
}

}  // namespace

LibtiffRows DecodeG4WithLibtiff(const std::vector<uint8_t>& strip, int width, int rows, int fillOrder) {
    return DecodeWithLibtiff(strip, width, rows, fillOrder, COMPRESSION_CCITTFAX4, 0);
}

LibtiffRows DecodeFaxWithLibtiff(const std::vector<uint8_t>& strip, int width, int rows, int fillOrder,
                                 int compression, uint32_t t4Options) {
    return DecodeWithLibtiff(strip, width, rows, fillOrder, compression, t4Options);
}

}  // namespace fuzzhost
