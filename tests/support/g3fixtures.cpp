/*
 * Produces Group 3 test streams with encoders that are independent of the decoder, and runs the
 * decoder over such streams. Bitmaps and PostScript pages pass through temporary files to libtiff
 * or to a `gs` process, and the encoded bytes come back as raw strips or whole files. DecodeG3
 * feeds bytes to a G3State piece by piece, while Collect gathers rows and records through its
 * context pointer. TiffParams and PdfParams turn the encoder's settings into the decoder's, so a
 * stream and its parameters have to be made from the same settings.
 */
#include "g3fixtures.h"

#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace fixtures {

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed TIFFOpen can be tested with `!tif`
// and never reaches TIFFClose.
struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Creates an empty file and returns its name; the caller removes it. mkstemps overwrites the six
// X's in place, hence the writable, terminated copy, and it needs the suffix length to find them.
std::string TempPath(const char* suffix) {
    std::string name = std::string("/tmp/kestra-g3-XXXXXX") + suffix;
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    int fd = mkstemps(buffer.data(), int(std::string(suffix).size()));
    if (fd < 0) throw std::runtime_error("mkstemps failed");
    // Only the name is used from here on: libtiff, the streams and gs open the file again by path.
    close(fd);
    return buffer.data();
}

// A file that cannot be opened reads as an empty vector, not as an exception.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The command goes through the shell, which the `</dev/null` redirections of the callers rely on.
void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Returns the strips still compressed, one vector each. With `page` given, it also receives the
// compression and the T4 options from the first directory's tags.
std::vector<std::vector<uint8_t>> RawStrips(const std::string& path, GhostscriptPage* page = nullptr) {
    TiffPtr tif(TIFFOpen(path.c_str(), "r"));
    if (!tif) throw std::runtime_error("cannot open " + path);
    if (page != nullptr) {
        uint16_t compression = 0;
        uint32_t options = 0;
        TIFFGetField(tif.get(), TIFFTAG_COMPRESSION, &compression);
        // libtiff knows this tag only for its Group 3 codec; under another compression the options
        // stay 0.
        if (compression == COMPRESSION_CCITTFAX3) TIFFGetField(tif.get(), TIFFTAG_GROUP3OPTIONS, &options);
        page->compression = compression;
        page->t4Options = options;
    }
    std::vector<std::vector<uint8_t>> strips;
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif.get()); ++s) {
        uint64_t size = TIFFGetStrileByteCount(tif.get(), s);
        std::vector<uint8_t> bytes(size);
        // An empty strip is not read but still gets its own empty vector, so that indices match
        // strip numbers.
        if (size && TIFFReadRawStrip(tif.get(), s, bytes.data(), tmsize_t(size)) != tmsize_t(size))
            throw std::runtime_error("TIFFReadRawStrip failed");
        strips.push_back(std::move(bytes));
    }
    return strips;
}

// Reads a binary PBM: the magic P4, width and height in decimal, then rows packed MSB first. Its 1
// is black, as in Bitmap, so the bits are taken over unchanged.
Bitmap ReadPbm(const std::string& path) {
    std::vector<uint8_t> d = ReadFile(path);
    size_t i = 0;
    std::vector<int> numbers;
    // Loops because more white space or another comment line may follow a comment.
    auto skip = [&] {
        for (;;) {
            while (i < d.size() && isspace(d[i])) ++i;
            if (i < d.size() && d[i] == '#') {
                while (i < d.size() && d[i] != '\n') ++i;
                continue;
            }
            return;
        }
    };
    if (d.size() < 2 || d[0] != 'P' || d[1] != '4') throw std::runtime_error("not a raw PBM: " + path);
    i = 2;
    for (int n = 0; n < 2; ++n) {
        skip();
        int v = 0;
        while (i < d.size() && isdigit(d[i])) v = v * 10 + (d[i++] - '0');
        numbers.push_back(v);
    }
    // Exactly one white-space byte ends the header. Skipping more would swallow pel bytes that
    // happen to equal one, such as 0x20.
    ++i;
    Bitmap b(numbers[0], numbers[1], path);
    // Rows are padded to whole bytes: width 10 takes (10 + 7) / 8 = 2 bytes, and pel 9 is in byte
    // 1 at shift 7 - 1 = 6.
    size_t rowBytes = size_t(b.width + 7) / 8;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) b.row(y)[x] = (d[i + y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
    return b;
}

}  // namespace

std::vector<std::vector<uint8_t>> EncodeG3WithLibtiff(const Bitmap& bitmap, const G3TiffOptions& options) {
    std::string path = TempPath(".tif");
    {
        // The handle lives in a block of its own: TIFFClose writes out the last strip and the
        // directory, which must be in the file before RawStrips opens it.
        TiffPtr tif(TIFFOpen(path.c_str(), "w"));
        if (!tif) throw std::runtime_error("cannot create " + path);
        // A bitmap without rows still gets a RowsPerStrip of 1 rather than 0.
        int rows = options.rowsPerStrip > 0 ? options.rowsPerStrip : std::max(bitmap.height, 1);
        TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, uint32_t(bitmap.width));
        TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, uint32_t(bitmap.height));
        TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, options.compression);
        // With MinIsWhite a 1 bit is black, which is how PackRow packs the pels.
        TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif.get(), TIFFTAG_FILLORDER, options.fillOrder == 2 ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB);
        TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, uint32_t(rows));
        TIFFSetField(tif.get(), TIFFTAG_XRESOLUTION, 204.0f);
        TIFFSetField(tif.get(), TIFFTAG_YRESOLUTION, options.yResolution);
        TIFFSetField(tif.get(), TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        // The tag comes with the Group 3 codec, so Compression must be set before it, and the RLE
        // compressions go without it.
        if (options.compression == COMPRESSION_CCITTFAX3)
            TIFFSetField(tif.get(), TIFFTAG_GROUP3OPTIONS, options.t4Options);
        for (int y = 0; y < bitmap.height; ++y) {
            std::vector<uint8_t> packed = PackRow(bitmap.row(y), bitmap.width);
            if (TIFFWriteScanline(tif.get(), packed.data(), uint32_t(y), 0) < 0)
                throw std::runtime_error("TIFFWriteScanline failed");
        }
    }
    std::vector<std::vector<uint8_t>> strips = RawStrips(path);
    std::remove(path.c_str());
    return strips;
}

// Writes the rows and a small PostScript program to files, lets gs push the one through the filter
// the other sets up, and returns the filter's output.
std::vector<uint8_t> EncodeWithGhostscriptFilter(const Bitmap& bitmap, const FaxFilterParams& params) {
    std::string raw = TempPath(".raw"), ps = TempPath(".ps"), out = TempPath(".bin");
    {
        // The filter's input: 0 is black (BlackIs1 false).
        std::ofstream f(raw, std::ios::binary);
        for (int y = 0; y < bitmap.height; ++y) {
            std::vector<uint8_t> packed = PackRow(bitmap.row(y), bitmap.width);
            // PackRow gives 1 for black, so each byte is inverted: 0xA0 becomes 0x5F. Padding bits
            // flip too, but lie beyond /Columns.
            for (uint8_t& b : packed) b = uint8_t(~b);
            f.write(reinterpret_cast<const char*>(packed.data()), std::streamsize(packed.size()));
        }
    }
    {
        auto flag = [](bool b) { return b ? "true" : "false"; };
        std::ofstream f(ps);
        // In the loop each piece is written before the flag from readstring is tested, so the
        // short last piece is not lost. `enc` is closed before `outfile` because closing the
        // filter flushes its remaining output into that file.
        f << "/infile (" << raw << ") (r) file def\n/outfile (" << out << ") (w) file def\n"
          << "/enc outfile << /K " << params.k << " /Columns " << bitmap.width << " /Rows " << bitmap.height
          << " /EncodedByteAlign " << flag(params.encodedByteAlign) << " /EndOfLine " << flag(params.endOfLine)
          << " /EndOfBlock " << flag(params.endOfBlock) << " /BlackIs1 false >> /CCITTFaxEncode filter def\n"
          << "/buf 65536 string def\n{ infile buf readstring exch enc exch writestring not { exit } if } loop\n"
          << "enc closefile outfile closefile\n";
    }
    // -dNOSAFER lets the program open the two files it names itself.
    Run("gs -q -dNOSAFER -dBATCH -dNODISPLAY " + ps + " </dev/null");
    std::vector<uint8_t> bytes = ReadFile(out);
    std::remove(raw.c_str());
    std::remove(ps.c_str());
    std::remove(out.c_str());
    return bytes;
}

// Renders one PostScript page twice, through pbmraw for the reference bitmap and through the
// device under test for the encoded bytes.
GhostscriptPage RenderWithGhostscript(const std::string& device, int width, int height) {
    std::string ps = TempPath(".ps"), pbm = TempPath(".pbm"), out = TempPath(".out");
    {
        // Text, strokes and a halftone: runs of every length, both colours.
        std::ofstream f(ps);
        f << "%!PS\n/Helvetica findfont 18 scalefont setfont\n"
          << "0 1 30 { /i exch def 40 i 22 mul 40 add moveto (Row ) show i 10 string cvs show"
          << " ( of the fax page: the quick brown fox jumps over the lazy dog 0123456789) show } for\n"
          << "newpath 60 60 moveto 400 500 lineto 560 80 lineto closepath 2 setlinewidth stroke\n"
          << "0.5 setgray 300 600 200 120 rectfill 0.2 setgray 100 620 120 80 rectfill\n"
          << "0 setgray 0 0 10 10 rectfill 590 0 20 20 rectfill\nshowpage\n";
    }
    // Both runs share this resolution and size; otherwise the bitmap would not be the page that
    // was encoded.
    std::string size = " -r204x196 -g" + std::to_string(width) + "x" + std::to_string(height) + " ";
    Run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pbmraw" + size + "-sOutputFile=" + pbm + " " + ps + " </dev/null");
    Run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=" + device + size + "-sOutputFile=" + out + " " + ps +
        " </dev/null");
    GhostscriptPage page;
    page.bitmap = ReadPbm(pbm);
    if (device.rfind("tiff", 0) == 0) {
        // A TIFF device states its compression and options in tags, which RawStrips copies into
        // the page. The strips are joined in order.
        std::vector<std::vector<uint8_t>> strips = RawStrips(out, &page);
        for (const auto& s : strips) page.bytes.insert(page.bytes.end(), s.begin(), s.end());
    } else {
        // The raw fax devices write no tags, so the parameters follow from the device name; bit 0
        // marks two-dimensional coding.
        page.bytes = ReadFile(out);
        page.compression = 3;
        page.t4Options = device == "faxg32d" ? 1 : 0;
    }
    std::remove(ps.c_str());
    std::remove(pbm.c_str());
    std::remove(out.c_str());
    return page;
}

namespace {

struct Collected {
    G3Decoded* result;
    int width;
};

// Receives one line from the decoder. The words are copied because the result outlives the line
// buffers, which are local to DecodeG3.
int32_t Collect(void* context, const int32_t* record, int32_t words, int32_t damaged) {
    Collected* c = static_cast<Collected*>(context);
    std::vector<int32_t> r(record, record + words);
    // Taken before the record is appended, so the size is this row's own index: with three rows
    // stored, the damaged one is row 3.
    if (damaged) c->result->damaged.push_back(int(c->result->records.size()));
    c->result->rows.push_back(RecordRow(r, c->width));
    c->result->records.push_back(std::move(r));
    return 0;
}

}  // namespace

G3Decoded DecodeG3(const std::vector<uint8_t>& data, const G3Params& params, size_t chunk) {
    G3Decoded result;
    // Two line buffers in one allocation; the second starts G3LineBufferWords(width) words in.
    // They stay in scope until after G3Finish.
    std::vector<int32_t> buffers(2 * size_t(G3LineBufferWords(params.width)));
    G3State state;
    Collected collected{&result, params.width};
    if (G3Begin(&state, &params, buffers.data(), buffers.data() + G3LineBufferWords(params.width), &Collect,
                &collected) != 0)
        throw std::runtime_error("G3Begin refused the parameters");
    // Chunk 0 becomes a step of the whole size, hence a single G3Feed call. Ten bytes with chunk 4
    // go in as 4, 4 and 2.
    size_t step = chunk == 0 ? std::max<size_t>(data.size(), 1) : chunk;
    int32_t r = kG3Going;
    for (size_t at = 0; at < data.size() && r != kG3Stopped; at += step)
        r = G3Feed(&state, data.data() + at, std::min(step, data.size() - at));
    // The loop does not run for empty data, so the decoder gets one feed of zero bytes here.
    if (data.empty()) r = G3Feed(&state, nullptr, 0);
    // Called even after kG3Stopped, and its value replaces that of the last feed: `result` is what
    // G3Finish returned.
    r = G3Finish(&state);
    result.result = r;
    result.end = state.end;
    result.endCodeBit = state.endCodeBit;
    result.endBit = state.endBit;
    result.dataAfter = state.dataAfter != 0;
    return result;
}

// Compression 2 and 32771 select the run-length codings; any other value is taken as Group 3,
// where bit 0 of the options chooses the coding and EOLs are required. Fields not set here are
// zero.
G3Params TiffParams(int width, uint16_t compression, uint32_t t4Options, int fillOrder) {
    G3Params p{};
    p.width = width;
    p.fillOrder = uint8_t(fillOrder);
    if (compression == 2) {
        p.coding = kG3RunLength;
    } else if (compression == 32771) {
        p.coding = kG3RunLengthWords;
    } else {
        p.coding = (t4Options & 1) ? kG3ModifiedRead : kG3ModifiedHuffman;
        p.requireEol = 1;
    }
    return p;
}

// A positive K selects the mixed coding and is passed on; 0 or less gives kG3ModifiedHuffman with
// k 0. The fill order is fixed, as a PDF has no setting for it.
G3Params PdfParams(int width, const FaxFilterParams& params) {
    G3Params p{};
    p.width = width;
    p.fillOrder = 1;
    p.coding = params.k > 0 ? kG3ModifiedRead : kG3ModifiedHuffman;
    p.k = params.k > 0 ? params.k : 0;
    p.requireEol = params.endOfLine;
    p.byteAlign = params.encodedByteAlign;
    return p;
}

}  // namespace fixtures
