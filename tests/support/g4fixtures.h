// Test fixtures: bitmaps, their changing elements, and Group 4 streams written
// by libtiff's encoder, the independent reference for every decoding test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct tiff TIFF;

namespace fixtures {

// One byte per pel, 1 = black.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pels;
    std::string name;

    Bitmap() = default;
    Bitmap(int w, int h, std::string n = {}) : width(w), height(h), pels(size_t(w) * h), name(std::move(n)) {}
    uint8_t* row(int y) { return pels.data() + size_t(y) * width; }
    const uint8_t* row(int y) const { return pels.data() + size_t(y) * width; }
};

// The changing elements of one row: where the colour differs from the pel
// before it, the line starting white.
std::vector<int32_t> ChangingElements(const uint8_t* row, int width);

// The record the module sends for a row: 0, elements, width, -1.
std::vector<int32_t> ExpectedRecord(const uint8_t* row, int width);

// Bits written as '0' and '1' (anything else ignored), MSB first, padded
// with zeros to a whole byte, followed by zeroBytes zero bytes.
std::vector<uint8_t> Bits(const std::string& bits, size_t zeroBytes = 0);

// Every byte with its bit order reversed (TIFF fill order 2).
std::vector<uint8_t> Reversed(std::vector<uint8_t> bytes);

// Pels packed MSB first, 1 = black (TIFF MinIsWhite).
std::vector<uint8_t> PackRow(const uint8_t* row, int width);

struct G4Options {
    int fillOrder = 1;      // 1: MSB first; 2: libtiff writes the bytes bit-reversed
    int rowsPerStrip = 0;   // 0: the whole image in one strip
};

// The tags of a bilevel Group 4 page, MinIsWhite, on an open libtiff handle.
void SetG4Tags(TIFF* tif, const Bitmap& bitmap, int fillOrder, uint32_t rowsPerStrip);
void SetG4Tags(TIFF* tif, int width, int height, int fillOrder, uint32_t rowsPerStrip);

// libtiff's Group 4 encoding of the bitmap, strip by strip (raw strip bytes as
// stored in the file, end-of-facsimile block included).
std::vector<std::vector<uint8_t>> EncodeG4(const Bitmap& bitmap, const G4Options& options = {});

// Writes the bitmap as a G4 TIFF file with libtiff (several pages allowed).
void WriteG4Tiff(const std::string& path, const std::vector<Bitmap>& pages, const G4Options& options = {});

// libtiff's reading of one raw Group 4 strip (fill order 1) of the given
// width and rows, row by row through TIFFReadScanline of a one-strip file.
struct LibtiffRows {
    std::vector<std::vector<uint8_t>> rows;  // packed as PackRow packs them
    int firstComplaint = -1;  // the first row at which libtiff warned or failed; -1: none
    std::string message;      // libtiff's text for that row
};
LibtiffRows ReadWithLibtiff(const std::vector<uint8_t>& strip, int width, int rows);

// A record (guard word, elements, width, -1) as a packed row: the colour
// changes at every element, elements beyond the width clipped.
std::vector<uint8_t> RecordRow(const std::vector<int32_t>& record, int width);

// Generators. Each is deterministic for its arguments.
Bitmap Solid(int width, int height, bool black);
Bitmap RandomRuns(int width, int height, uint32_t seed, int meanRun);   // runs of varied length
Bitmap Noise(int width, int height, uint32_t seed, int blackPercent);    // independent pels
Bitmap DitheredGradient(int width, int height);                          // Floyd-Steinberg
Bitmap OrderedDither8(int width, int height);                            // 8x8 Bayer at 50 %
Bitmap TextLike(int width, int height, uint32_t seed);                   // glyph-like blobs on lines
Bitmap BlackRightEdge(int width, int height, uint32_t seed);             // rows that end black

// Several hundred bitmaps over all the classes above, widths 1 to 20000.
std::vector<Bitmap> Corpus();
// A few dozen of them, for the slower end-to-end paths.
std::vector<Bitmap> SmallCorpus();

// A PDF of the given objects, numbered from 1 (1 the catalog), with an exact
// cross-reference table.
std::string PdfFromObjects(const std::vector<std::string>& objects);

}  // namespace fixtures
