// Group 3 fixtures: streams written by independent encoders (libtiff's
// Group 3 and CCITT RLE encoders, Ghostscript's fax devices and its
// CCITTFaxEncode filter) from bitmaps that are the reference, and the Group 3
// decoder driven over them in pieces of any size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "g4fixtures.h"
#include "g3decode.h"

namespace fixtures {

// libtiff's encoding of a bitmap as a TIFF page: Compression 3 with
// `t4Options` (bit 0 two-dimensional, bit 2 fill bits), 2 (CCITT RLE) or
// 32771 (RLE on words); raw strips as stored.
struct G3TiffOptions {
    uint16_t compression = 3;
    uint32_t t4Options = 0;
    int fillOrder = 1;
    int rowsPerStrip = 0;  // 0: one strip
    float yResolution = 196;  // libtiff's encoder makes every fourth row one-dimensional above 150 dpi, else every second
};
std::vector<std::vector<uint8_t>> EncodeG3WithLibtiff(const Bitmap& bitmap, const G3TiffOptions& options);

// Ghostscript's CCITTFaxEncode filter on the bitmap's rows, with the
// parameters of a PDF /CCITTFaxDecode stream.
struct FaxFilterParams {
    int k = 0;
    bool encodedByteAlign = false;
    bool endOfLine = false;
    bool endOfBlock = true;
};
std::vector<uint8_t> EncodeWithGhostscriptFilter(const Bitmap& bitmap, const FaxFilterParams& params);

// A page that Ghostscript renders from PostScript, and what one of its
// devices writes for it: `faxg3`, `faxg32d` (raw data), `tiffg3`,
// `tiffg32d`, `tiffcrle` (a TIFF file). The bitmap is the page as its
// `pbmraw` device renders it.
struct GhostscriptPage {
    Bitmap bitmap;
    std::vector<uint8_t> bytes;  // raw data, or the TIFF file's one strip
    uint32_t t4Options = 0;
    int compression = 3;
};
GhostscriptPage RenderWithGhostscript(const std::string& device, int width, int height);

// The decoder's outcome for one stream.
struct G3Decoded {
    std::vector<std::vector<uint8_t>> rows;  // packed as PackRow packs them
    std::vector<std::vector<int32_t>> records;
    std::vector<int> damaged;  // the rows delivered damaged
    int32_t end = kG3EndNone;
    int32_t result = 0;
    uint64_t endCodeBit = 0, endBit = 0;
    bool dataAfter = false;
};

// Decodes `data` in pieces of `chunk` bytes (0: one piece).
G3Decoded DecodeG3(const std::vector<uint8_t>& data, const G3Params& params, size_t chunk = 0);

// Params for a TIFF page and for a PDF stream.
G3Params TiffParams(int width, uint16_t compression, uint32_t t4Options, int fillOrder);
G3Params PdfParams(int width, const FaxFilterParams& params);

}  // namespace fixtures
