// The tool on Group 3 and CCITT RLE TIFF pages written by libtiff: every
// coding, both fill orders, strips and tiles decode to their bitmaps; info
// shows T4Options and the fax tags; uncompressed mode is refused with its
// reason; damaged rows are reported with the page damaged (exit 2).
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>

#include "g3fixtures.h"
#include "tool_support.h"

namespace tooltest {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Coding {
    const char* name;
    int compression;
    uint32_t t4;
};
const Coding kCodings[] = {{"g3", 3, 0}, {"g3-2d", 3, 1}, {"g3-fill", 3, 4}, {"g3-2d-fill", 3, 5},
                           {"rle", 2, 0}, {"rlew", 32771, 0}};

TEST(ToolGroup3, PagesOfEveryCodingInStripsAndTiles) {
    TempDir dir;
    const Bitmap text = fixtures::TextLike(700, 150, 21), dither = fixtures::DitheredGradient(250, 90);
    for (const Coding& c : kCodings) {
        for (int fillOrder : {1, 2}) {
            for (int layout = 0; layout < 3; ++layout) {
                if (layout == 2 && c.compression != 3) continue;  // libtiff tiles Group 3 alone
                LibtiffPage a{text, fillOrder};
                a.compression = c.compression;
                a.t4Options = c.t4;
                LibtiffPage b{dither, fillOrder};
                b.compression = c.compression;
                b.t4Options = c.t4;
                b.photometric = layout == 2 ? 0 : 1;  // the tiles' writer codes shown colours alone
                if (layout == 1) a.rowsPerStrip = b.rowsPerStrip = 16;
                if (layout == 2) a.tileSize = b.tileSize = 64;
                const std::string name = std::string(c.name) + "-" + std::to_string(fillOrder) + "-" + std::to_string(layout);
                SCOPED_TRACE(name);
                WriteLibtiffPages(dir / (name + ".tif"), {a, b});
                ToolRun run = RunTool({"decode", name + ".tif", "--format", "pbm", "--out-dir", name}, dir.path());
                ASSERT_EQ(run.status, 0) << run.err;
                EXPECT_EQ(ReadPbm(dir / name / (name + "-1.pbm")).pels, text.pels);
                EXPECT_EQ(ReadPbm(dir / name / (name + "-2.pbm")).pels, dither.pels);
            }
        }
    }
}

TEST(ToolGroup3, InfoShowsT4OptionsAndTheFaxTags) {
    TempDir dir;
    LibtiffPage page{fixtures::TextLike(300, 40, 22)};
    page.compression = 3;
    page.t4Options = 5;
    WriteLibtiffPages(dir / "fax.tif", {page});
    {
        TIFF* t = TIFFOpen((dir / "fax.tif").c_str(), "r+");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_BADFAXLINES, uint32_t(3));
        TIFFSetField(t, TIFFTAG_CLEANFAXDATA, uint16_t(1));
        TIFFSetField(t, TIFFTAG_CONSECUTIVEBADFAXLINES, uint32_t(2));
        TIFFRewriteDirectory(t);
        TIFFClose(t);
    }
    ToolRun run = RunTool({"info", "fax.tif"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "Group 3, T4Options 5 (two-dimensional, fill bits), BadFaxLines 3, CleanFaxData 1 "
                             "(regenerated), ConsecutiveBadFaxLines 2"))
        << run.out;
}

TEST(ToolGroup3, UncompressedModeIsRefusedWithItsReason) {
    TempDir dir;
    LibtiffPage page{fixtures::TextLike(200, 20, 23)};
    page.compression = 3;
    WriteLibtiffPages(dir / "u.tif", {page});
    // T4Options bit 1 set after the fact: libtiff writes no uncompressed mode.
    std::string bytes = ReadFile(dir / "u.tif");
    size_t entry = EntryAt(bytes, DirectoryOffsets(bytes)[0], 292);
    ASSERT_NE(entry, 0u);
    bytes[entry + 8] = char(bytes[entry + 8] | 2);
    WriteFile(dir / "u.tif", bytes);
    ToolRun run = RunTool({"decode", "u.tif", "-o", "u.pbm"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, "uncompressed mode (T4Options bit 1)")) << run.err;
}

// A page with a damaged row (a bit flipped in its codes): decoded on after
// the next end-of-line code, the row reported, the page damaged.
TEST(ToolGroup3, DamagedRowsAreReportedAndTheRestDecoded) {
    TempDir dir;
    const Bitmap b = fixtures::TextLike(640, 60, 24);
    for (uint32_t t4 : {0u, 4u}) {
        LibtiffPage page{b};
        page.compression = 3;
        page.t4Options = t4;
        WriteLibtiffPages(dir / "d.tif", {page});
        std::string bytes = ReadFile(dir / "d.tif");
        // The strip starts after the header (libtiff writes the data first).
        std::vector<size_t> ends;
        size_t zeros = 0;
        for (size_t i = 8 * 8; i < bytes.size() * 8; ++i) {
            const bool bit = (uint8_t(bytes[i / 8]) >> (7 - i % 8)) & 1;
            if (!bit) {
                ++zeros;
                continue;
            }
            if (zeros >= 11) ends.push_back(i + 1);
            zeros = 0;
            if (ends.size() > 40) break;
        }
        size_t row = 20;
        while (ends[row + 1] - ends[row] < 80) ++row;
        const size_t bit = (ends[row] + ends[row + 1] - 12) / 2;
        bytes[bit / 8] = char(uint8_t(bytes[bit / 8]) ^ (0x80 >> (bit % 8)));
        WriteFile(dir / "d.tif", bytes);
        ToolRun run = RunTool({"decode", "d.tif", "-o", "d.pbm", "-f"}, dir.path());
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_TRUE(Has(run.err, "row " + std::to_string(row + 1) + " is damaged (1 row)")) << run.err;
        Bitmap got = ReadPbm(dir / "d.pbm");
        ASSERT_EQ(got.height, b.height);
        for (int y = 0; y < b.height; ++y) {
            if (y != int(row)) {
                EXPECT_TRUE(std::equal(got.row(y), got.row(y) + b.width, b.row(y))) << "row " << y;
            }
        }
    }
}

// Raw Group 3 data ends at its return to control, as Group 4 data ends at
// its end-of-facsimile block: without --rows the page is its rows up to it,
// sound; a second page after it is said and the data damaged; bytes after it
// that are no rows are a notice.
TEST(ToolGroup3, RawDataEndsAtItsReturnToControl) {
    TempDir dir;
    const Bitmap b = fixtures::TextLike(500, 60, 25);
    const std::vector<uint8_t> page = fixtures::EncodeWithGhostscriptFilter(b, {0, false, false, true});
    const std::string once(page.begin(), page.end());
    struct Case {
        const char* name;
        std::string data;
        int status;
        const char* said;
    };
    const Case cases[] = {
        {"one page", once, 0, "raw.g3: OK, 500 x 60"},
        {"two pages", once + once, 2, "the data holds a second image after the return to control that ends its first 60 rows"},
        {"a line end after it", once + "\n", 0, "the data goes on after its return to control with bytes that are not Group 3 rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "raw.g3", c.data);
        ToolRun check = RunTool({"check", "--raw", "--width", "500", "--k", "0", "raw.g3"}, dir.path());
        EXPECT_EQ(check.status, c.status) << check.out;
        EXPECT_TRUE(Has(check.out, c.said)) << check.out;
        EXPECT_FALSE(Has(check.out, "has no return to control")) << check.out;
        ToolRun decode = RunTool({"decode", "--raw", "--width", "500", "--k", "0", "raw.g3", "-o", "raw.pbm", "-f"}, dir.path());
        EXPECT_EQ(decode.status, c.status) << decode.err;
        EXPECT_EQ(ReadPbm(dir / "raw.pbm").pels, b.pels);
    }
}

}  // namespace
}  // namespace tooltest

namespace tooltest {
namespace {

// Raw Group 3 data with the coding named as tiffcp names it (--coding) or as
// a PDF stream's parameters (--k, --end-of-line, --encoded-byte-align):
// Ghostscript's fax devices and its CCITTFaxEncode filter, each to its page.
TEST(ToolGroup3, RawDataWithItsCodingNamed) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        Bitmap bitmap;
        std::vector<std::string> options;
    };
    fixtures::GhostscriptPage g3 = fixtures::RenderWithGhostscript("faxg3", 1728, 300);
    fixtures::GhostscriptPage g32d = fixtures::RenderWithGhostscript("faxg32d", 1728, 300);
    const Bitmap b = fixtures::TextLike(500, 60, 25);
    std::vector<Case> cases = {
        {"faxg3, --coding g3", g3.bytes, g3.bitmap, {"--coding", "g3"}},
        {"faxg32d, --coding g3:2d:fill", g32d.bytes, g32d.bitmap, {"--coding", "g3:2d:fill"}},
        {"faxg3, --k 0 --end-of-line", g3.bytes, g3.bitmap, {"--k", "0", "--end-of-line"}},
        {"K 4 without end-of-line codes", fixtures::EncodeWithGhostscriptFilter(b, {4, false, false, true}), b,
         {"--k", "4"}},
        {"K 0 on bytes", fixtures::EncodeWithGhostscriptFilter(b, {0, true, false, false}), b,
         {"--k", "0", "--encoded-byte-align", "--end-of-block", "false"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "raw.g3", std::string(c.data.begin(), c.data.end()));
        std::vector<std::string> args = {"decode", "--raw", "--width", std::to_string(c.bitmap.width), "raw.g3", "-o",
                                         "raw.pbm", "-f", "--rows", std::to_string(c.bitmap.height)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun run = RunTool(args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(ReadPbm(dir / "raw.pbm").pels, c.bitmap.pels);
    }
    ToolRun refused = RunTool({"decode", "--raw", "--width", "500", "raw.g3", "--end-of-line"}, dir.path());
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(Has(refused.err, "read for Group 3 data (--k 0 and above) alone")) << refused.err;
}

}  // namespace
}  // namespace tooltest
