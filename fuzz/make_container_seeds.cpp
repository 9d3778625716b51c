// Writes the seed corpora of the container targets (fuzz/corpus/tiffpages and
// fuzz/corpus/pdfimages): small TIFF files that libtiff writes from the test
// suite's bitmaps, in the layouts the tool reads (pages, strips, fill orders,
// polarity, orientation, tiles, BigTIFF, byte orders, pages it refuses), and
// small PDF files around libtiff's Group 4 strips (image objects, inline
// images with their abbreviations, forms, masks, filter chains, DecodeParms,
// polarity, images it refuses):
//   build-fuzz/fuzz/fuzz_make_container_seeds fuzz/corpus
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "g4fixtures.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using fixtures::Bitmap;

// Set by main before the first seed is written.
fs::path root;

// Replaces a seed of the same name. The folder must exist already, because an ofstream does not
// create it; the one check at the end also catches a failed open.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
    fs::path path = root / target / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Takes the whole file into memory and then deletes it, which frees the name for the next call of
// Tiff.
Bytes ReadBack(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses round the first iterator keep this from being parsed as a function
    // declaration.
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(path);
    return bytes;
}

// --- TIFF ---------------------------------------------------------------------------

struct Page {
    // The seeds fill these fields by position, and several are plain integers: reordering them
    // would still compile but change what the seeds contain.
    Bitmap bitmap;
    uint32_t rowsPerStrip = 0;  // 0: one strip
    int fillOrder = 1;
    int photometric = PHOTOMETRIC_MINISWHITE;
    int compression = COMPRESSION_CCITTFAX4;
    int orientation = 0;  // 0: not tagged
    uint32_t tile = 0;    // tiles of this size instead of strips
};

// The pages written by libtiff's encoder, the file in `mode` ("w", "w8"
// BigTIFF, "wb" big-endian).
Bytes Tiff(const std::vector<Page>& pages, const char* mode = "w") {
    // The process id keeps two runs at the same time from writing to one file.
    fs::path path = fs::temp_directory_path() / ("kestra-seed-" + std::to_string(getpid()) + ".tif");
    TIFF* tif = TIFFOpen(path.c_str(), mode);
    if (!tif) throw std::runtime_error("cannot create " + path.string());
    for (const Page& p : pages) {
        const Bitmap& b = p.bitmap;
        // The shared tags go first, so that the page's own photometric and compression values set
        // below replace them.
        fixtures::SetG4Tags(tif, b, p.fillOrder, p.rowsPerStrip ? p.rowsPerStrip : uint32_t(b.height));
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
        if (p.orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, p.orientation);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0f);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 100.0f);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        if (pages.size() > 1) {
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            // The page index is the distance of `p` from the start of the vector, which holds only
            // because the loop variable is a reference and not a copy.
            TIFFSetField(tif, TIFFTAG_PAGENUMBER, uint16_t(&p - pages.data()), uint16_t(pages.size()));
        }
        std::vector<Bytes> rows;
        for (int y = 0; y < b.height; ++y) rows.push_back(fixtures::PackRow(b.row(y), b.width));
        // In this polarity a 0 bit is black, so the packed rows are inverted whole bytes at a
        // time, padding bits included, to keep the picture the same.
        if (p.photometric == PHOTOMETRIC_MINISBLACK)
            for (Bytes& row : rows)
                for (uint8_t& byte : row) byte = uint8_t(~byte);
        if (p.tile) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tile);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tile);
            // Bytes in one row of a tile. Columns are copied as whole bytes, so the tile size must
            // be a multiple of 8; TIFF itself asks for multiples of 16.
            const size_t tileRow = p.tile / 8;
            for (uint32_t ty = 0; ty < uint32_t(b.height); ty += p.tile) {
                for (uint32_t tx = 0; tx < uint32_t(b.width); tx += p.tile) {
                    // Starts as zeros because edge tiles reach past the image. For 40 x 20 pels
                    // and tiles of 16 there are 3 x 2 tiles: those at column 32 get one byte a row
                    // from the image and one zero byte, and those at row 16 get only 4 rows.
                    Bytes tile(tileRow * p.tile, 0);
                    for (uint32_t y = 0; y < p.tile && ty + y < uint32_t(b.height); ++y)
                        for (uint32_t x = 0; x < tileRow && tx / 8 + x < rows[ty + y].size(); ++x)
                            tile[y * tileRow + x] = rows[ty + y][tx / 8 + x];
                    TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0);
                }
            }
        } else {
            for (int y = 0; y < b.height; ++y) TIFFWriteScanline(tif, rows[size_t(y)].data(), uint32_t(y), 0);
        }
        // Ends the page. The next turn of the loop sets its tags from the start, since they do not
        // carry over to a new directory.
        TIFFWriteDirectory(tif);
    }
    // Must come before ReadBack, since closing writes out what libtiff still holds.
    TIFFClose(tif);
    return ReadBack(path);
}

void TiffSeeds() {
    const Bitmap text = fixtures::TextLike(200, 40, 3);
    const Bitmap runs = fixtures::RandomRuns(61, 20, 5, 6);
    const Bitmap noise = fixtures::Noise(24, 12, 7, 40);
    Write("tiffpages", "one-page", Tiff({{text}}));
    // 40 rows in strips of 8 make five full strips.
    Write("tiffpages", "strips-of-8", Tiff({{text, 8}}));
    // The first page has 20 rows in strips of 7, so its last strip holds only 6; the other two
    // pages are one strip each.
    Write("tiffpages", "three-pages", Tiff({{runs, 7}, {noise}, {fixtures::Solid(9, 3, true)}}));
    Write("tiffpages", "fill-order-2", Tiff({{runs, 6, 2}}));
    Write("tiffpages", "min-is-black", Tiff({{runs, 0, 1, PHOTOMETRIC_MINISBLACK}}));
    Write("tiffpages", "orientation-3", Tiff({{noise, 5, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 3}}));
    Write("tiffpages", "group-3-then-group-4",
          Tiff({{noise, 0, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3}, {runs}}));
    // As in the seed before, the page in another compression comes first, so a reader has to get
    // past it to reach the Group 4 page.
    Write("tiffpages", "uncompressed-then-group-4", Tiff({{noise, 0, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE}, {runs}}));
    Write("tiffpages", "tiled", Tiff({{fixtures::RandomRuns(40, 20, 9, 5), 0, 1, PHOTOMETRIC_MINISWHITE,
                                       COMPRESSION_CCITTFAX4, 0, 16}}));
    Write("tiffpages", "bigtiff", Tiff({{runs, 9}}, "w8"));
    Write("tiffpages", "big-endian", Tiff({{runs, 9, 2}, {noise}}, "wb"));
    // At one pel a row, each packed row is a single byte; 30 rows in strips of 4 leave a last
    // strip of 2.
    Write("tiffpages", "width-1", Tiff({{fixtures::Noise(1, 30, 11, 50), 4}}));
}

// --- PDF ----------------------------------------------------------------------------

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Takes the first strip only; at() throws if the encoder gave none.
Bytes G4(const Bitmap& b) { return fixtures::EncodeG4(b).at(0); }

// The buffer starts at zlib's worst-case size, compress() then sets `size` to the bytes really
// used, and the resize drops the rest.
Bytes Deflate(const Bytes& data) {
    uLongf size = compressBound(uLong(data.size()));
    Bytes out(size);
    if (compress(out.data(), &size, data.data(), uLong(data.size())) != Z_OK) throw std::runtime_error("deflate");
    out.resize(size);
    return out;
}

// /Length counts the data alone, not the line break before endstream. Binary data with zero bytes
// survives because std::string carries its own length.
std::string Stream(const std::string& dictionary, const std::string& data) {
    return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

Bytes Pdf(const std::vector<std::string>& objects) {
    const std::string pdf = fixtures::PdfFromObjects(objects);
    return Bytes(pdf.begin(), pdf.end());
}

std::string Image(const Bitmap& b, const std::string& extra, const std::string& data,
                  const std::string& filter = "/CCITTFaxDecode",
                  const std::string& parms = "") {
    // Parameters given by the caller replace this dictionary whole, so they must name /K and
    // /Columns again. /Width and /Height still come from the bitmap, which lets a seed make the
    // two disagree.
    std::string dp = parms.empty() ? "<< /K -1 /Columns " + std::to_string(b.width) + " /Rows " +
                                         std::to_string(b.height) + " >>"
                                   : parms;
    return Stream("/Type /XObject /Subtype /Image /Width " + std::to_string(b.width) + " /Height " +
                      std::to_string(b.height) + " /BitsPerComponent 1 " + extra + " /Filter " + filter +
                      " /DecodeParms " + dp,
                  data);
}

// One page drawing the content with the resources given; objects from 4 on
// are the caller's.
Bytes OnePage(const std::string& resources, const std::string& content, const std::vector<std::string>& more) {
    // References follow the place in this list, counted from 1. The caller's objects start at 4
    // and the content stream comes right after them: with three of them (4, 5 and 6) /Contents
    // must point to 7.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources " + resources + " /Contents " +
            std::to_string(4 + more.size()) + " 0 R >>",
    };
    objects.insert(objects.end(), more.begin(), more.end());
    // Has to stay last to match the number worked out for /Contents.
    objects.push_back(Stream("", content));
    return Pdf(objects);
}

void PdfSeeds() {
    const Bitmap text = fixtures::TextLike(120, 24, 21);
    const Bitmap small = fixtures::RandomRuns(33, 9, 22, 5);
    const std::string g4 = Text(G4(text));
    const std::string g4small = Text(G4(small));
    const std::string draw = "q 200 0 0 100 0 0 cm /Im Do Q";
    const std::string gray = "/ColorSpace /DeviceGray";

    Write("pdfimages", "image", OnePage("<< /XObject << /Im 4 0 R >> >>", draw, {Image(text, gray, g4)}));
    // /BlackIs1 true turns the polarity round in the filter, while the next seed does it with the
    // image's /Decode array.
    Write("pdfimages", "black-is-1",
          OnePage("<< /XObject << /Im 4 0 R >> >>", draw,
                  {Image(text, gray, g4, "/CCITTFaxDecode", "<< /K -1 /Columns 120 /BlackIs1 true >>")}));
    Write("pdfimages", "decode-array",
          OnePage("<< /XObject << /Im 4 0 R >> >>", draw, {Image(text, gray + " /Decode [1 0]", g4)}));
    // Without /BlackIs1 the filter gives 0 for black, and palette entry 0 is black here, so the
    // picture looks as it does in /DeviceGray.
    Write("pdfimages", "indexed",
          OnePage("<< /XObject << /Im 4 0 R >> >>", draw,
                  {Image(text, "/ColorSpace [/Indexed /DeviceRGB 1 <000000FFFFFF>]", g4)}));
    // Filters are listed in the order of decoding: inflate first, then fax. The parameter array
    // runs parallel to it, with null for the filter that has none.
    Write("pdfimages", "flate-then-fax",
          OnePage("<< /XObject << /Im 4 0 R >> >>", draw,
                  {Image(text, gray, Text(Deflate(G4(text))), "[/FlateDecode /CCITTFaxDecode]",
                         "[null << /K -1 /Columns 120 >>]")}));
    // A stencil has no colour of its own, so the fill colour is set before it is drawn.
    Write("pdfimages", "stencil-mask",
          OnePage("<< /XObject << /Im 4 0 R >> >>", "0 0 1 rg " + draw, {Image(small, "/ImageMask true", g4small)}));
    // References 5 and 6 are the second and third entries of this list; the order of the images
    // matters.
    Write("pdfimages", "soft-mask-and-mask",
          OnePage("<< /XObject << /Im 4 0 R >> >>", draw,
                  {Image(text, gray + " /SMask 5 0 R /Mask 6 0 R", g4), Image(small, gray, g4small),
                   Image(small, "/ImageMask true", g4small)}));
    // The page draws form 4, that draws form 5, and that draws image 6 twice. Each level names the
    // next in its own resources.
    Write("pdfimages", "nested-forms",
          OnePage("<< /XObject << /Fm 4 0 R >> >>", "q /Fm Do Q",
                  {Stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /Fm2 5 0 R >> >>",
                          "q 0.5 0 0 0.5 0 0 cm /Fm2 Do Q"),
                   Stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /Im 6 0 R >> >>",
                          "/Im Do /Im Do"),
                   Image(small, gray, g4small)}));
    // The dictionary uses the short key names, and its 33 x 9 must match `small`. No length is
    // given, so the end of the data has to be found from EI.
    Write("pdfimages", "inline-image",
          OnePage("<< >>", "q 33 0 0 9 0 0 cm BI /W 33 /H 9 /BPC 1 /CS /G /F /CCF /DP << /K -1 /Columns 33 >> ID " +
                               g4small + " EI Q",
                  {}));
    // /BlackIs1 true and /D [1 0] each turn the polarity round, so together they paint the same
    // pels as a mask with neither.
    Write("pdfimages", "inline-mask-flate",
          OnePage("<< >>", "q BI /W 33 /H 9 /IM true /F [/Fl /CCF] /DP [null << /K -1 /Columns 33 /BlackIs1 true >>] "
                           "/D [1 0] ID " + Text(Deflate(G4(small))) + " EI Q",
                  {}));
    // /K 0 declares Group 3 although the strip is the Group 4 one used elsewhere; the second image
    // names another filter altogether.
    Write("pdfimages", "group-3-and-jpeg-refused",
          OnePage("<< /XObject << /Im 4 0 R /Jp 5 0 R >> >>", draw + " /Jp Do",
                  {Image(small, gray, g4small, "/CCITTFaxDecode", "<< /K 0 /Columns 33 >>"),
                   Stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace "
                          "/DeviceGray /Filter /DCTDecode",
                          "\xFF\xD8\xFF\xD9")}));
    // The strip is the same as in the other seeds; only the parameters differ. /Rows is left out
    // too, so the number of rows stands only in /Height.
    Write("pdfimages", "byte-align-no-block",
          OnePage("<< /XObject << /Im 4 0 R >> >>", draw,
                  {Image(small, gray, g4small, "/CCITTFaxDecode",
                         "<< /K -1 /Columns 33 /EncodedByteAlign true /EndOfBlock false >>")}));
    // Two pages, the second drawing the first's image again, and a wrong /Rows.
    Write("pdfimages", "two-pages-shared",
          Pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 120 24] /Resources << /XObject << /Im 5 0 R >> >> "
               "/Contents 6 0 R >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 120 24] /Resources << /XObject << /Im 5 0 R /Sm 7 0 R "
               ">> >> /Contents 6 0 R >>",
               Image(text, gray, g4, "/CCITTFaxDecode", "<< /K -1 /Columns 120 /Rows 30 >>"),
               Stream("", "q 120 0 0 24 0 0 cm /Im Do Q /Sm Do"), Image(small, gray, g4small)}));
}

}  // namespace

int main(int argc, char** argv) {
    // The folder is the one argument; any other count ends with status 2 before anything is
    // written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    // Made before the seeds, because Write does not create folders.
    for (const char* target : {"tiffpages", "pdfimages"}) fs::create_directories(root / target);
    TiffSeeds();
    PdfSeeds();
    return 0;
}
