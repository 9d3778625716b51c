/*
 * Makes both sides of a decoding test: generators paint bitmaps with one byte per pel, libtiff
 * turns them into Group 4 strips, and the row helpers give the change lists or packed bytes that a
 * decoder's output is compared with. Strips travel through a temporary TIFF file, which is closed
 * after writing, reopened for reading and then removed. Random generators seed their own engine,
 * so a bitmap depends on its arguments alone. Reading with libtiff borrows process-wide message
 * handlers and one shared pointer, so one such reading may run at a time.
 */
#include "g4fixtures.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

namespace fixtures {

// The colour before the first pel counts as white, so a row that starts black yields 0 as its
// first element: pels 1 1 0 1 give 0, 2, 3. The end of the row adds nothing.
std::vector<int32_t> ChangingElements(const uint8_t* row, int width) {
    std::vector<int32_t> elements;
    uint8_t colour = 0;
    for (int x = 0; x < width; ++x) {
        if (row[x] != colour) {
            elements.push_back(x);
            colour = row[x];
        }
    }
    return elements;
}

// For pels 1 1 0 1 the record is 0, 0, 2, 3, 4, -1: the first 0 is the guard word and the second a
// real element. An all-white row of four is 0, 4, -1.
std::vector<int32_t> ExpectedRecord(const uint8_t* row, int width) {
    std::vector<int32_t> record{0};
    for (int32_t e : ChangingElements(row, width)) record.push_back(e);
    record.push_back(width);
    record.push_back(-1);
    return record;
}

std::vector<uint8_t> Bits(const std::string& bits, size_t zeroBytes) {
    std::vector<uint8_t> bytes;
    int n = 0;
    for (char c : bits) {
        // Skipped characters leave n alone, so spaces may separate codes without shifting bits:
        // "001 1" becomes the single byte 0x30.
        if (c != '0' && c != '1') continue;
        if (n % 8 == 0) bytes.push_back(0);
        if (c == '1') bytes.back() |= uint8_t(0x80 >> (n % 8));
        ++n;
    }
    bytes.insert(bytes.end(), zeroBytes, 0);
    return bytes;
}

std::vector<uint8_t> Reversed(std::vector<uint8_t> bytes) {
    for (uint8_t& b : bytes) {
        uint8_t r = 0;
        // Bit i moves to bit 7 - i, so 0x13 (00010011) becomes 0xC8 (11001000). Applying the
        // function twice restores the input.
        for (int i = 0; i < 8; ++i)
            if (b & (1 << i)) r |= uint8_t(0x80 >> i);
        b = r;
    }
    return bytes;
}

std::vector<uint8_t> PackRow(const uint8_t* row, int width) {
    // A width of 10 takes two bytes, and the six unused low bits of the second stay 0, that is,
    // white.
    std::vector<uint8_t> packed((width + 7) / 8, 0);
    for (int x = 0; x < width; ++x)
        if (row[x]) packed[x / 8] |= uint8_t(0x80 >> (x % 8));
    return packed;
}

namespace {

// unique_ptr skips the deleter for a null pointer, so a failed TIFFOpen can be tested after it is
// wrapped. The handle is also closed when a later step throws.
struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// mkstemp creates the file and fills in the name in place. The descriptor is closed because
// libtiff opens the file again by name; removing the file is left to the caller.
std::string TempPath() {
    char name[] = "/tmp/kestra-fixture-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    return name;
}

void WritePage(TIFF* tif, const Bitmap& bitmap, const G4Options& options, int page, int pages) {
    // With no strip height given, the whole image is one strip. The lower bound of 1 keeps an
    // image without rows from asking for strips of 0 rows.
    int rows = options.rowsPerStrip > 0 ? options.rowsPerStrip : std::max(bitmap.height, 1);
    SetG4Tags(tif, bitmap, options.fillOrder, uint32_t(rows));
    if (pages > 1) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, uint16_t(page), uint16_t(pages));
    }
    for (int y = 0; y < bitmap.height; ++y) {
        std::vector<uint8_t> packed = PackRow(bitmap.row(y), bitmap.width);
        if (TIFFWriteScanline(tif, packed.data(), uint32_t(y), 0) < 0)
            throw std::runtime_error("TIFFWriteScanline failed");
    }
    // This ends the page and leaves the handle with a fresh directory, which is why the tags are
    // set again for each page.
    if (!TIFFWriteDirectory(tif)) throw std::runtime_error("TIFFWriteDirectory failed");
}

}  // namespace

void SetG4Tags(TIFF* tif, const Bitmap& bitmap, int fillOrder, uint32_t rowsPerStrip) {
    SetG4Tags(tif, bitmap.width, bitmap.height, fillOrder, rowsPerStrip);
}

void SetG4Tags(TIFF* tif, int width, int height, int fillOrder, uint32_t rowsPerStrip) {
    // TIFFSetField is variadic, so nothing converts the arguments: the dimensions must be passed
    // in the 32-bit type libtiff reads for these tags.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, fillOrder == 2 ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
}

void WriteG4Tiff(const std::string& path, const std::vector<Bitmap>& pages, const G4Options& options) {
    TiffPtr tif(TIFFOpen(path.c_str(), "w"));
    if (!tif) throw std::runtime_error("cannot create " + path);
    for (size_t i = 0; i < pages.size(); ++i) WritePage(tif.get(), pages[i], options, int(i), int(pages.size()));
}

std::vector<std::vector<uint8_t>> EncodeG4(const Bitmap& bitmap, const G4Options& options) {
    std::string path = TempPath();
    // The writer's handle is closed when this returns, so the strips are complete on disk before
    // the file is opened again.
    WriteG4Tiff(path, {bitmap}, options);
    std::vector<std::vector<uint8_t>> strips;
    {
        TiffPtr tif(TIFFOpen(path.c_str(), "r"));
        if (!tif) throw std::runtime_error("cannot reopen " + path);
        tstrip_t count = TIFFNumberOfStrips(tif.get());
        for (tstrip_t s = 0; s < count; ++s) {
            uint64_t size = TIFFGetStrileByteCount(tif.get(), s);
            std::vector<uint8_t> bytes(size);
            // Raw reading returns the stored bytes without decoding them, and a short read counts
            // as a failure. An empty strip skips the read but still takes its place in the result,
            // so indexes match strip numbers.
            if (size && TIFFReadRawStrip(tif.get(), s, bytes.data(), tmsize_t(size)) != tmsize_t(size))
                throw std::runtime_error("TIFFReadRawStrip failed");
            strips.push_back(std::move(bytes));
        }
    }
    std::remove(path.c_str());
    return strips;
}

namespace {

// libtiff reports through process-wide handlers; the reader below notes the
// first message of the row it is reading.
std::string* gLibtiffMessage = nullptr;

// Later messages are ignored until the reader clears the string, so the first cause is not
// overwritten by its consequences. A null pointer means no reading is under way. Text beyond 511
// characters is cut.
void NoteLibtiffMessage(const char* module, const char* format, va_list args) {
    if (!gLibtiffMessage || !gLibtiffMessage->empty()) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    *gLibtiffMessage = std::string(module ? module : "") + ": " + text;
}

}  // namespace

LibtiffRows ReadWithLibtiff(const std::vector<uint8_t>& strip, int width, int rows) {
    std::string path = TempPath();
    {
        TiffPtr tif(TIFFOpen(path.c_str(), "w"));
        if (!tif) throw std::runtime_error("cannot create " + path);
        SetG4Tags(tif.get(), Bitmap(width, rows), 1, uint32_t(rows));
        // The strip is stored as given, without passing through the encoder, so damaged data
        // reaches the reader unchanged. The handlers are installed only after this file is closed,
        // and messages about writing are not noted.
        if (TIFFWriteRawStrip(tif.get(), 0, const_cast<uint8_t*>(strip.data()), tmsize_t(strip.size())) < 0)
            throw std::runtime_error("TIFFWriteRawStrip failed");
    }
    LibtiffRows result;
    std::string message;
    TIFFErrorHandler oldError = TIFFSetErrorHandler(NoteLibtiffMessage);
    TIFFErrorHandler oldWarning = TIFFSetWarningHandler(NoteLibtiffMessage);
    gLibtiffMessage = &message;
    {
        TiffPtr tif(TIFFOpen(path.c_str(), "r"));
        if (!tif) throw std::runtime_error("cannot reopen " + path);
        std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif.get())));
        for (int y = 0; y < rows; ++y) {
            // Clearing here ties a message to the row being read, and on the first pass drops
            // whatever was reported while opening the file.
            message.clear();
            // A row that libtiff leaves partly unwritten then shows white pels there instead of
            // those of the row before.
            std::fill(row.begin(), row.end(), 0);
            int status = TIFFReadScanline(tif.get(), row.data(), uint32_t(y), 0);
            result.rows.push_back(row);
            if ((status < 0 || !message.empty()) && result.firstComplaint < 0) {
                result.firstComplaint = y;
                result.message = message.empty() ? "TIFFReadScanline failed" : message;
            }
            // A warning alone lets reading go on, while a failure ends it. The failing row has
            // already been stored, so rows can be shorter than asked for but includes that row.
            if (status < 0) break;
        }
    }
    // The pointer refers to a local string, so it is reset before the function returns.
    gLibtiffMessage = nullptr;
    TIFFSetErrorHandler(oldError);
    TIFFSetWarningHandler(oldWarning);
    std::remove(path.c_str());
    return result;
}

std::vector<uint8_t> RecordRow(const std::vector<int32_t>& record, int width) {
    std::vector<uint8_t> pels(size_t(width), 0);
    uint8_t colour = 0;
    int32_t from = 0;
    // The loop skips the guard word and the closing -1, while the width serves as the end of the
    // last run. At width 8, the record 0, 2, 5, 8, -1 paints two white, three black and three
    // white pels: 0x38.
    for (size_t i = 1; i + 1 < record.size(); ++i) {
        // The lower bound keeps runs from going backwards: an element smaller than the one before
        // gives an empty run, yet the colour still flips.
        int32_t to = std::clamp(record[i], from, width);
        std::fill(pels.begin() + from, pels.begin() + to, colour);
        colour ^= 1;
        from = to;
    }
    return PackRow(pels.data(), width);
}

Bitmap Solid(int width, int height, bool black) {
    Bitmap b(width, height, std::string(black ? "black" : "white") + "-" + std::to_string(width));
    std::fill(b.pels.begin(), b.pels.end(), uint8_t(black ? 1 : 0));
    return b;
}

Bitmap RandomRuns(int width, int height, uint32_t seed, int meanRun) {
    Bitmap b(width, height, "runs-" + std::to_string(width) + "-" + std::to_string(meanRun) + "-" + std::to_string(seed));
    std::mt19937 rng(seed);
    // The distribution counts failures before a success, (1 - p) / p on average. The 1 added to
    // each length below brings the mean to meanRun: for 3, p is 1/3, the average draw 2 and the
    // average run 3.
    std::geometric_distribution<int> run(1.0 / std::max(meanRun, 1));
    std::bernoulli_distribution copyAbove(0.5);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = b.row(y);
        if (y > 0 && copyAbove(rng)) {
            // Shift the row above a little, so vertical modes dominate as on real pages.
            std::copy(b.row(y - 1), b.row(y - 1) + width, row);
            // The shift is from -3 to 3. A shift of 2 takes pel 5 from pel 7 above, moving the
            // picture left, and clamping repeats the edge pel where the source would lie outside
            // the row.
            int shift = int(rng() % 7) - 3;
            for (int x = 0; x < width; ++x) {
                int from = std::clamp(x + shift, 0, width - 1);
                row[x] = b.row(y - 1)[from];
            }
            // About one copied row in four gets a single flipped pel, which adds, removes or moves
            // a run compared with the row above.
            if (rng() % 4 == 0) row[rng() % width] ^= 1;
            continue;
        }
        uint8_t colour = uint8_t(rng() & 1);
        int x = 0;
        while (x < width) {
            int len = 1 + run(rng);
            for (int i = 0; i < len && x < width; ++i) row[x++] = colour;
            colour ^= 1;
        }
    }
    return b;
}

Bitmap Noise(int width, int height, uint32_t seed, int blackPercent) {
    Bitmap b(width, height, "noise-" + std::to_string(width) + "-" + std::to_string(blackPercent));
    std::mt19937 rng(seed);
    for (auto& p : b.pels) p = uint8_t(int(rng() % 100) < blackPercent);
    return b;
}

Bitmap DitheredGradient(int width, int height) {
    Bitmap b(width, height, "dither-" + std::to_string(width) + "x" + std::to_string(height));
    // Two error rows are used in turn, each with a spare cell at both ends, so that spreading the
    // error to x - 1 and x + 1 needs no test at the edges.
    std::vector<float> error(size_t(width + 2) * 2, 0.0f);
    for (int y = 0; y < height; ++y) {
        float* cur = error.data() + size_t(y % 2) * (width + 2) + 1;
        float* next = error.data() + size_t((y + 1) % 2) * (width + 2) + 1;
        // This row still holds errors from earlier use and must be emptied before the current row
        // adds to it. The range covers both spare cells.
        std::fill(next - 1, next + width + 1, 0.0f);
        for (int x = 0; x < width; ++x) {
            // Grey rises from 0 at the top left to 1 at the bottom right, four fifths of it across
            // the width. A dimension of one pel uses the middle value, which avoids dividing by
            // zero.
            float grey = (width > 1 ? float(x) / float(width - 1) : 0.5f) * 0.8f +
                         (height > 1 ? float(y) / float(height - 1) : 0.5f) * 0.2f;
            float value = grey + cur[x];
            uint8_t black = value < 0.5f;
            b.row(y)[x] = black;
            // The error is what the chosen pel misses: 0.3 becomes black and passes on 0.3, 0.7
            // becomes white and passes on -0.3. The four shares add up to 16/16.
            float err = value - (black ? 0.0f : 1.0f);
            cur[x + 1] += err * 7 / 16;
            next[x - 1] += err * 3 / 16;
            next[x] += err * 5 / 16;
            next[x + 1] += err * 1 / 16;
        }
    }
    return b;
}

// With the threshold at 32 the matrix comes out as a checkerboard: its first row starts 0, 32, 8,
// 40 (black, white, black, white) and the second 48, 16 (white, black). The colour thus changes at
// every pel, the densest row there can be.
Bitmap OrderedDither8(int width, int height) {
    static const int bayer[8][8] = {
        {0, 32, 8, 40, 2, 34, 10, 42},   {48, 16, 56, 24, 50, 18, 58, 26},
        {12, 44, 4, 36, 14, 46, 6, 38},  {60, 28, 52, 20, 62, 30, 54, 22},
        {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
        {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};
    Bitmap b(width, height, "bayer-" + std::to_string(width));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) b.row(y)[x] = uint8_t(bayer[y % 8][x % 8] < 32);
    return b;
}

Bitmap TextLike(int width, int height, uint32_t seed) {
    Bitmap b(width, height, "text-" + std::to_string(width) + "-" + std::to_string(seed));
    std::mt19937 rng(seed);
    int lineHeight = 24;
    // A glyph is at most 17 rows high and 13 pels wide, so this test and the one on x keep drawing
    // inside the bitmap without clipping. A height of 80 gives lines at 8, 32 and 56; a height of
    // 26 or less stays blank.
    for (int top = 8; top + 18 < height; top += lineHeight) {
        int x = 10 + int(rng() % 20);
        while (x + 14 < width - 10) {
            if (rng() % 6 == 0) { x += 10; continue; }  // word gap
            int w = 6 + int(rng() % 8), h = 10 + int(rng() % 8), stroke = 1 + int(rng() % 3);
            int shape = int(rng() % 4);
            for (int y = 0; y < h; ++y)
                for (int dx = 0; dx < w; ++dx) {
                    bool on = false;
                    switch (shape) {
                        case 0: on = dx < stroke || dx >= w - stroke || y < stroke; break;  // n
                        case 1: on = dx < stroke || y >= h - stroke || y < stroke; break;  // c
                        case 2: on = std::abs(dx - w / 2) < stroke || y < stroke; break;   // T
                        // A pel belongs to the slash when it lies less than stroke pels sideways
                        // from the diagonal dx = y * w / h; multiplying by h keeps the test in
                        // integers.
                        default: on = std::abs(dx * h - y * w) < stroke * h; break;        // slash
                    }
                    if (on) b.row(top + y)[x + dx] = 1;
                }
            x += w + 2;
        }
    }
    return b;
}

Bitmap BlackRightEdge(int width, int height, uint32_t seed) {
    Bitmap b = RandomRuns(width, height, seed, 5);
    b.name = "rightedge-" + std::to_string(width);
    for (int y = 0; y < height; ++y) {
        // The black run at the edge is 1 to 9 pels long and changes from row to row: width 97,
        // seed 5 and row 0 start at 91, giving six pels. Narrow bitmaps may turn wholly black.
        int from = std::max(0, width - 1 - int(seed + y) % 9);
        for (int x = from; x < width; ++x) b.row(y)[x] = 1;
    }
    return b;
}

std::vector<Bitmap> Corpus() {
    std::vector<Bitmap> corpus;
    // One counter seeds the whole list, so adding or removing a seeded entry changes the random
    // bitmaps after it.
    uint32_t seed = 1;
    for (int w : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 100, 127, 255, 256, 257}) {
        corpus.push_back(Solid(w, 3, false));
        corpus.push_back(Solid(w, 3, true));
        corpus.push_back(Noise(w, 12, seed++, 50));
        corpus.push_back(RandomRuns(w, 12, seed++, 3));
        corpus.push_back(BlackRightEdge(w, 6, seed++));
    }
    for (int i = 0; i < 120; ++i) {
        // The product wraps at 32 bits, which scatters consecutive seeds over the widths 1 to 700.
        // The mean run below follows the seed too: seed 9 gives 1 + 4 * 3 * 4 = 49.
        int w = 1 + int((seed * 2654435761u) % 700);
        int mean = 1 + int(seed % 5) * int(seed % 7 + 1) * 4;
        corpus.push_back(RandomRuns(w, 4 + i % 13, seed++, mean));
    }
    for (int i = 0; i < 40; ++i) corpus.push_back(Noise(20 + i * 17, 6, seed++, 5 + (i * 13) % 90));
    for (int w : {40, 173, 512, 1728, 2481}) corpus.push_back(DitheredGradient(w, 16));
    for (int w : {64, 301, 1000}) corpus.push_back(OrderedDither8(w, 16));
    for (int w : {300, 850, 1728, 2550}) corpus.push_back(TextLike(w, 60, seed++));
    // Wide rows: runs of 2560 and more, so the extended make-up codes repeat.
    for (int w : {2559, 2560, 2561, 2623, 2624, 5120, 5185, 7000, 12000, 20000}) {
        corpus.push_back(Solid(w, 2, false));
        corpus.push_back(Solid(w, 2, true));
        corpus.push_back(RandomRuns(w, 3, seed++, 3000));
        corpus.push_back(RandomRuns(w, 3, seed++, 40));
        corpus.push_back(BlackRightEdge(w, 3, seed++));
    }
    return corpus;
}

std::vector<Bitmap> SmallCorpus() {
    std::vector<Bitmap> corpus;
    uint32_t seed = 7;
    for (int w : {1, 5, 8, 13, 64, 97, 200}) {
        corpus.push_back(RandomRuns(w, 9, seed++, 4));
        corpus.push_back(Noise(w, 7, seed++, 50));
    }
    corpus.push_back(Solid(33, 4, false));
    corpus.push_back(Solid(33, 4, true));
    corpus.push_back(BlackRightEdge(120, 8, seed++));
    corpus.push_back(DitheredGradient(300, 20));
    corpus.push_back(OrderedDither8(128, 16));
    corpus.push_back(TextLike(640, 80, seed++));
    corpus.push_back(RandomRuns(2560, 3, seed++, 2600));
    corpus.push_back(RandomRuns(6000, 3, seed++, 3000));
    corpus.push_back(Solid(20000, 2, true));
    corpus.push_back(RandomRuns(20000, 3, seed++, 50));
    return corpus;
}

std::string PdfFromObjects(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Offsets count bytes from the start of the file and are taken before the object is
        // appended. The header is 15 bytes long, so object 1 is at 15.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char entry[24];
        // An entry must be exactly 20 bytes, the space before the newline included, because
        // readers find entry n by multiplying. Entry 0, the head of the free list, is why the
        // counts are one more than the objects.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace fixtures
