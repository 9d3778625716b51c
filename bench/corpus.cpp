// kestra_bench_corpus: writes the benchmark's pages as Group 4 TIFF files,
// encoded by libtiff. The pages come from PBM files (pages rendered from PDF
// documents) or from generators; every page can be tiled to grow its width or
// height while keeping what a line holds.
//
//   kestra_bench_corpus OUT.tif [--tile XxY] [--dpi N] [--rows-per-strip N] SOURCE...
//
// SOURCE is one of
//   FILE.pbm                   a raw (P4) PBM page
//   dither:W:H:KIND            Floyd-Steinberg dithered gradient; KIND is
//                              across, down or radial
//   noise:W:H:PERCENT:SEED     independent pels, PERCENT of them black
//   text:W:H:SEED              lines of word-like blocks, for machines without
//                              any PDF document to render
// Each source is one page; --tile repeats every page X times across and Y
// times down. By default each page is one strip.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One byte per pel, 1 = black.
struct Bitmap {
    uint32_t width = 0;
    uint32_t height = 0;
    // Rows lie one after another from the top with no padding. The constructor zeroes the pels, so
    // a new page is white and Text only has to set the black ones.
    std::vector<uint8_t> pels;
    Bitmap(uint32_t w, uint32_t h) : width(w), height(h), pels(size_t(w) * h) {}
    // The offset is computed in size_t, so the product of y and width is not cut to 32 bits on a
    // 64-bit build.
    uint8_t* row(uint32_t y) { return pels.data() + size_t(y) * width; }
    const uint8_t* row(uint32_t y) const { return pels.data() + size_t(y) * width; }
};

[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

// Empty parts are kept except after a trailing separator: "x4" split at 'x' gives "" and "4",
// while "4x" gives just "4". Callers check the number of parts.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

// The whole text must be consumed, so "12a" fails. The largest value accepted is 16777216, and the
// error is thrown rather than returned.
uint32_t Number(const std::string& text) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value > 1u << 24) Fail("not a number: " + text);
    return uint32_t(value);
}

// splitmix64: small, fast and the same on every machine.
struct Random {
    uint64_t state;
    // The state moves by a fixed odd step and the shifts and multiplications mix a copy of it. The
    // sequence therefore depends on the seed and the number of earlier calls alone.
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The result runs from 0 to n - 1; n must not be 0, since it is the divisor.
    uint32_t Below(uint32_t n) { return uint32_t(Next() % n); }
};

Bitmap ReadPbm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot open " + path);
    std::string magic;
    in >> magic;
    if (magic != "P4") Fail(path + " is not a raw PBM file");
    uint32_t values[2];
    for (uint32_t& value : values) {
        in >> std::ws;
        // Comment lines may stand before the width and before the height, and several may follow
        // each other.
        while (in.peek() == '#') {
            std::string comment;
            std::getline(in, comment);
            in >> std::ws;
        }
        in >> value;
    }
    in.get();  // the one whitespace byte before the raster
    // A number that could not be read leaves the stream in a failed state, so this one test covers
    // malformed and truncated headers as well as zero sizes.
    if (!in || values[0] == 0 || values[1] == 0) Fail(path + ": bad PBM header");
    Bitmap page(values[0], values[1]);
    // Each raster row is padded to a whole byte: 10 pels take 2 bytes.
    std::vector<uint8_t> packed((page.width + 7) / 8);
    for (uint32_t y = 0; y < page.height; ++y) {
        if (!in.read(reinterpret_cast<char*>(packed.data()), std::streamsize(packed.size())))
            Fail(path + ": the raster is short");
        // The leftmost pel is the top bit. For x = 9 this takes byte 1 and shifts it right by 6.
        for (uint32_t x = 0; x < page.width; ++x) page.row(y)[x] = (packed[x / 8] >> (7 - x % 8)) & 1;
    }
    return page;
}

// Gray levels from 0 (white) to 1 (black), dithered with the classic weights
// 7/16, 3/16, 5/16, 1/16, left to right on every line.
Bitmap Dither(uint32_t width, uint32_t height, const std::string& kind) {
    Bitmap page(width, height);
    // Pel x is kept at index x + 1. The spare cell at each end takes the error that falls off the
    // page, so the edge pels need no special case.
    std::vector<float> current(width + 2), next(width + 2);
    double cx = width / 2.0, cy = height / 2.0, radius = std::hypot(cx, cy);
    // The kind is tested at every pel, and an unknown one throws at the first. Across and down
    // sample pel centres: a width of 4 gives 0.125, 0.375, 0.625 and 0.875. Radial is 0 in the
    // middle and 1 at the top left corner.
    auto gray = [&](uint32_t x, uint32_t y) -> double {
        if (kind == "across") return (x + 0.5) / width;
        if (kind == "down") return (y + 0.5) / height;
        if (kind == "radial") return std::hypot(x - cx, y - cy) / radius;
        Fail("unknown gradient " + kind);
    };
    for (uint32_t x = 0; x < width; ++x) current[x + 1] = float(gray(x, 0));
    for (uint32_t y = 0; y < height; ++y) {
        // The next line's gray levels must be in place before this line spreads its error, because
        // they are assigned while the error is added.
        if (y + 1 < height)
            for (uint32_t x = 0; x < width; ++x) next[x + 1] = float(gray(x, y + 1));
        for (uint32_t x = 0; x < width; ++x) {
            float value = current[x + 1];
            uint8_t black = value >= 0.5f;
            page.row(y)[x] = black;
            // A level of 0.6 becomes black and leaves an error of -0.4, of which the right
            // neighbour gets -0.175. The four weights add up to 1, so the mean gray is kept except
            // at the page's edges.
            float error = value - (black ? 1.0f : 0.0f);
            current[x + 2] += error * 7 / 16;
            next[x] += error * 3 / 16;
            next[x + 1] += error * 5 / 16;
            next[x + 2] += error * 1 / 16;
        }
        std::swap(current, next);
        std::fill(next.begin(), next.end(), 0.0f);
    }
    return page;
}

Bitmap Noise(uint32_t width, uint32_t height, uint32_t percent, uint32_t seed) {
    Bitmap page(width, height);
    Random random{seed};
    // The draw is 0 to 99, so 0 percent leaves the page white and 100 or more makes it black.
    for (uint8_t& pel : page.pels) pel = random.Below(100) < percent;
    return page;
}

// Lines of text-sized words: letters are blocks with a stem or two and a
// bar, 12 point at the page's resolution of 300 dpi.
Bitmap Text(uint32_t width, uint32_t height, uint32_t seed) {
    Bitmap page(width, height);
    Random random{seed};
    // 12 points at 300 dpi are 12 / 72 x 300 = 50 pels, the line height.
    const uint32_t margin = width / 10, lineHeight = 50, xHeight = 22, ascender = 10;
    for (uint32_t base = margin + lineHeight; base + 12 < height - margin; base += lineHeight) {
        uint32_t x = margin;
        // A word has at most 9 letters of 21 pels with gaps of 4, so it reaches no further than x
        // + 220. It may run up to 20 pels into the right margin, which is at least 24 wide
        // whenever this loop runs.
        while (x + 200 < width - margin) {
            uint32_t letters = 2 + random.Below(8);
            for (uint32_t i = 0; i < letters; ++i) {
                // The order of the random calls is part of the result: swapping or adding one
                // changes every later letter for the same seed.
                uint32_t w = 14 + random.Below(8), top = base - xHeight - (random.Below(3) == 0 ? ascender : 0);
                uint32_t stems = 1 + random.Below(2);
                for (uint32_t y = top; y < base; ++y) {
                    uint8_t* row = page.row(y);
                    // The first stem stands at the letter's left edge and the second ends at its
                    // right edge, w - 3 pels further on.
                    for (uint32_t s = 0; s < stems; ++s)
                        for (uint32_t t = 0; t < 3; ++t) row[x + s * (w - 3) + t] = 1;
                }
                // A letter is 22 or 32 rows high, so the bar starts at most 18 or 28 rows below
                // its top and its three rows stay above the base line.
                uint32_t bar = top + random.Below(base - top - 3);
                for (uint32_t y = bar; y < bar + 3; ++y)
                    for (uint32_t t = 0; t < w; ++t) page.row(y)[x + t] = 1;
                x += w + 4;
            }
            x += 20;
        }
    }
    return page;
}

// A generator needs its exact number of fields; with any other count the description falls through
// to the file test and then to the error.
Bitmap Source(const std::string& description) {
    std::vector<std::string> p = Split(description, ':');
    if (p[0] == "dither" && p.size() == 4) return Dither(Number(p[1]), Number(p[2]), p[3]);
    if (p[0] == "noise" && p.size() == 5) return Noise(Number(p[1]), Number(p[2]), Number(p[3]), Number(p[4]));
    if (p[0] == "text" && p.size() == 4) return Text(Number(p[1]), Number(p[2]), Number(p[3]));
    if (description.size() > 4 && description.substr(description.size() - 4) == ".pbm") return ReadPbm(description);
    Fail("unknown source " + description);
}

Bitmap Tile(const Bitmap& page, uint32_t across, uint32_t down) {
    Bitmap out(page.width * across, page.height * down);
    // The modulo starts the page again after its last row. Each output row holds the source row
    // end to end, so 100 pels tiled 3 across put copies at 0, 100 and 200.
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t i = 0; i < across; ++i)
            std::copy_n(page.row(y % page.height), page.width, out.row(y) + size_t(i) * page.width);
    return out;
}

void Write(const std::string& path, const std::vector<Bitmap>& pages, uint32_t dpi, uint32_t rowsPerStrip) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) Fail("cannot write " + path);
    for (size_t n = 0; n < pages.size(); ++n) {
        const Bitmap& page = pages[n];
        // A rowsPerStrip of 0 stands for one strip as high as the page, worked out for each page
        // since heights may differ.
        uint32_t strip = rowsPerStrip == 0 ? page.height : rowsPerStrip;
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, pages.size() > 1 ? FILETYPE_PAGE : 0);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        // With min-is-white a 0 bit is white, which matches the bitmap's 1 = black without
        // inverting.
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, strip);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(dpi));
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(dpi));
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, uint16_t(n), uint16_t(pages.size()));
        std::vector<uint8_t> packed((page.width + 7) / 8);
        for (uint32_t y = 0; y < page.height; ++y) {
            // The loop below only ORs bits in, so the previous row's black pels must be cleared
            // first.
            std::fill(packed.begin(), packed.end(), 0);
            for (uint32_t x = 0; x < page.width; ++x)
                if (page.row(y)[x]) packed[x / 8] |= uint8_t(0x80 >> (x % 8));
            if (TIFFWriteScanline(tif, packed.data(), y, 0) < 0) Fail("libtiff cannot encode " + path);
        }
        // This finishes the page and begins an empty directory, which is why every tag is set
        // again for each page.
        if (!TIFFWriteDirectory(tif)) Fail("libtiff cannot write " + path);
    }
    TIFFClose(tif);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() < 2) {
            std::cerr << "usage: kestra_bench_corpus OUT.tif [--tile XxY] [--dpi N] "
                         "[--rows-per-strip N] SOURCE...\n";
            return 2;
        }
        uint32_t across = 1, down = 1, dpi = 300, rowsPerStrip = 0;
        std::vector<Bitmap> pages;
        for (size_t i = 1; i < args.size(); ++i) {
            // Steps i on to the option's value, so the main loop does not take that value for a
            // source.
            auto value = [&] {
                if (i + 1 >= args.size()) Fail(args[i] + " needs a value");
                return args[++i];
            };
            if (args[i] == "--tile") {
                std::vector<std::string> f = Split(value(), 'x');
                if (f.size() != 2) Fail("--tile takes XxY");
                across = Number(f[0]);
                down = Number(f[1]);
                if (across == 0 || down == 0) Fail("--tile takes factors of at least 1");
            } else if (args[i] == "--dpi") {
                dpi = Number(value());
            } else if (args[i] == "--rows-per-strip") {
                rowsPerStrip = Number(value());
            } else {
                Bitmap page = Source(args[i]);
                // The tile factors are those read so far, so --tile affects only the sources after
                // it. The resolution and strip height are used after the loop and hold for all
                // pages.
                pages.push_back(across == 1 && down == 1 ? std::move(page) : Tile(page, across, down));
            }
        }
        if (pages.empty()) Fail("no pages");
        // The output is opened only once every source has been built, so a bad argument or
        // unreadable page leaves an existing file as it was.
        Write(args[0], pages, dpi, rowsPerStrip);
    } catch (const std::exception& error) {
        std::cerr << "kestra_bench_corpus: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
