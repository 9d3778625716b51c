// `kestra decode` against libtiff: G4 TIFFs that libtiff writes from a few
// dozen bitmaps decode to PBM files byte-identical to libtiff's own decoding
// of the same files, whatever the chunk size, and to PNG files with the same
// pels.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "tool_support.h"

namespace tooltest {
namespace {

struct FileSet {
    std::string name;
    std::vector<LibtiffPage> pages;
};

std::vector<LibtiffPage> Pages(const std::vector<Bitmap>& bitmaps, int fillOrder, int rowsPerStrip, int photometric = 0) {
    std::vector<LibtiffPage> pages;
    for (const Bitmap& b : bitmaps) pages.push_back({b, fillOrder, rowsPerStrip, photometric});
    return pages;
}

const std::vector<FileSet>& Sets() {
    static const std::vector<FileSet> sets = [] {
        using namespace fixtures;
        std::vector<Bitmap> small = SmallCorpus();  // widths 1 to 20000
        return std::vector<FileSet>{
            {"corpus_one_strip", Pages(small, 1, 0)},
            {"corpus_fill_order_2_strips_of_3", Pages(small, 2, 3)},
            {"text_pages", Pages({TextLike(1728, 500, 1), TextLike(2550, 400, 2), TextLike(850, 1100, 3)}, 1, 64)},
            {"dithered_fill_order_2",
             Pages({DitheredGradient(1000, 150), OrderedDither8(513, 64), DitheredGradient(2481, 40)}, 2, 0)},
            {"random_strips_of_7",
             Pages({Noise(777, 60, 5, 30), RandomRuns(20000, 6, 9, 50), RandomRuns(1, 40, 3, 2), Noise(3, 17, 4, 50),
                    BlackRightEdge(301, 30, 6)},
                   1, 7)},
            {"min_is_black", Pages({TextLike(640, 120, 4), Noise(100, 20, 8, 40)}, 2, 16, 1)},
            {"one_page", Pages({TextLike(1728, 300, 5)}, 1, 0)},
        };
    }();
    return sets;
}

// The outputs of `-o out.pbm` for a file of `pages` pages.
std::vector<fs::path> Outputs(const TempDir& dir, size_t pages, const char* extension) {
    if (pages == 1) return {dir / (std::string("out") + extension)};
    std::vector<fs::path> names;
    int digits = int(std::to_string(pages).size());
    for (size_t p = 1; p <= pages; ++p) {
        char name[32];
        std::snprintf(name, sizeof name, "out-%0*zu%s", digits, p, extension);
        names.push_back(dir / name);
    }
    return names;
}

struct ConformanceCase {
    size_t set;
    int chunk;
};

void PrintTo(const ConformanceCase& c, std::ostream* os) { *os << Sets()[c.set].name << ", chunk " << c.chunk; }

class DecodeMatchesLibtiff : public testing::TestWithParam<ConformanceCase> {};

TEST_P(DecodeMatchesLibtiff, PbmIsByteIdentical) {
    const FileSet& set = Sets()[GetParam().set];
    TempDir dir;
    WriteLibtiffPages(dir / "in.tif", set.pages);
    std::vector<Bitmap> reference = LibtiffPages(dir / "in.tif");
    ASSERT_EQ(reference.size(), set.pages.size());

    ToolRun run = RunTool({"decode", "in.tif", "-o", "out.pbm", "-q", "--chunk", std::to_string(GetParam().chunk)},
                          dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");  // --quiet
    std::vector<fs::path> outputs = Outputs(dir, reference.size(), ".pbm");
    for (size_t p = 0; p < reference.size(); ++p) {
        ASSERT_TRUE(fs::exists(outputs[p])) << outputs[p];
        EXPECT_TRUE(ReadFile(outputs[p]) == Pbm(reference[p])) << set.name << " page " << p + 1 << " ("
                                                               << set.pages[p].bitmap.name << ")";
    }
    // Files that libtiff writes are sound: not a word on standard error, even
    // without -q (min-is-black pages, RowsPerStrip above the page's rows).
    if (GetParam().chunk == 65535) {
        ToolRun loud = RunTool({"decode", "in.tif", "--out-dir", "loud"}, dir.path());
        EXPECT_EQ(loud.status, 0);
        EXPECT_EQ(loud.err, "") << set.name;
        ToolRun check = RunTool({"check", "in.tif"}, dir.path());
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_EQ(check.out.find("warning"), std::string::npos) << check.out;
    }
}

std::vector<ConformanceCase> AllCases() {
    std::vector<ConformanceCase> cases;
    for (size_t s = 0; s < Sets().size(); ++s)
        for (int chunk : {65535, 1, 13}) cases.push_back({s, chunk});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sets, DecodeMatchesLibtiff, testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<ConformanceCase>& info) {
                             return Sets()[info.param.set].name + "_chunk_" + std::to_string(info.param.chunk);
                         });

TEST(DecodeToPng, PelsMatchLibtiff) {
    for (size_t s : {2u, 4u, 5u}) {
        const FileSet& set = Sets()[s];
        TempDir dir;
        WriteLibtiffPages(dir / "in.tif", set.pages);
        std::vector<Bitmap> reference = LibtiffPages(dir / "in.tif");
        ToolRun run = RunTool({"decode", "in.tif", "-o", "out.png", "-q"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<fs::path> outputs = Outputs(dir, reference.size(), ".png");
        for (size_t p = 0; p < reference.size(); ++p) {
            Bitmap png = ReadPng(outputs[p]);
            EXPECT_EQ(png.width, reference[p].width);
            EXPECT_TRUE(png.pels == reference[p].pels) << set.name << " page " << p + 1;
        }
    }
}

// Every --png-level keeps the pels; the level reaches zlib: level 0 stores
// the rows uncompressed, so its file holds at least every row's bytes, and
// the default and the smallest choice compress well below that.
TEST(DecodeToPng, EveryPngLevelKeepsThePels) {
    const FileSet& set = Sets()[6];  // one text page
    TempDir dir;
    WriteLibtiffPages(dir / "in.tif", set.pages);
    std::vector<Bitmap> reference = LibtiffPages(dir / "in.tif");
    ASSERT_EQ(reference.size(), 1u);
    size_t rowBytes = (reference[0].width + 7) / 8 * reference[0].height;
    std::map<std::string, uintmax_t> sizes;
    for (std::string level : {"", "fast", "small", "0", "1", "6", "9"}) {
        std::string name = "out-" + (level.empty() ? std::string("default") : level) + ".png";
        std::vector<std::string> args{"decode", "in.tif", "-o", name, "-q"};
        if (!level.empty()) args.insert(args.end(), {"--png-level", level});
        ToolRun run = RunTool(args, dir.path());
        ASSERT_EQ(run.status, 0) << level << ": " << run.err;
        EXPECT_TRUE(ReadPng(dir / name).pels == reference[0].pels) << level;
        sizes[level] = fs::file_size(dir / name);
    }
    EXPECT_EQ(sizes[""], sizes["fast"]);
    EXPECT_GE(sizes["0"], rowBytes);
    EXPECT_LT(sizes["fast"] * 4, sizes["0"]);
    EXPECT_LT(sizes["small"], sizes["fast"]);
    EXPECT_LT(sizes["9"], sizes["1"]);
}

// The smallest choice is never larger than the default, nor than zlib's best
// level without filters, on a text page, a dithered page and noise: it keeps
// the smallest of its codings, the default's among them.
TEST(DecodeToPng, SmallIsNeverLargerThanTheDefault) {
    using namespace fixtures;
    const Bitmap pages[] = {TextLike(1728, 300, 5), DitheredGradient(1000, 300), Noise(640, 200, 3, 50)};
    for (const Bitmap& page : pages) {
        SCOPED_TRACE(page.name);
        TempDir dir;
        WriteLibtiffPages(dir / "in.tif", {LibtiffPage{page}});
        std::map<std::string, uintmax_t> sizes;
        for (std::string level : {"fast", "small", "9"}) {
            std::string name = "out-" + level + ".png";
            ToolRun run = RunTool({"decode", "in.tif", "-o", name, "-q", "--png-level", level}, dir.path());
            ASSERT_EQ(run.status, 0) << level << ": " << run.err;
            EXPECT_TRUE(ReadPng(dir / name).pels == page.pels) << level;
            sizes[level] = fs::file_size(dir / name);
        }
        EXPECT_LE(sizes["small"], sizes["fast"]);
        EXPECT_LE(sizes["small"], sizes["9"]);
    }
}

// The filter type that begins each row of a 1-bit PNG: its IDAT chunks
// inflated with zlib, independently of the libpng that wrote them.
std::vector<uint8_t> RowFilters(const fs::path& path) {
    std::string png = ReadFile(path), data;
    uint32_t width = 0, height = 0;
    auto be32 = [&png](size_t at) {
        return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
               uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
    };
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t length = be32(at);
        std::string type = png.substr(at + 4, 4);
        if (type == "IHDR") width = be32(at + 8), height = be32(at + 12);
        if (type == "IDAT") data += png.substr(at + 8, length);
        at += 12 + size_t(length);
    }
    size_t stride = 1 + (width + 7) / 8;
    std::vector<uint8_t> raw(stride * height);
    uLongf size = raw.size();
    EXPECT_EQ(uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()), Z_OK) << path;
    EXPECT_EQ(size, raw.size()) << path;
    std::vector<uint8_t> filters;
    for (uint32_t y = 0; y < height; ++y) filters.push_back(raw[y * stride]);
    return filters;
}

bool BlankRow(const Bitmap& b, int y) {
    return std::all_of(b.row(y), b.row(y) + b.width, [](uint8_t pel) { return pel == 0; });
}

// The default level filters a row by the one above (Up, type 2) only where
// that leaves it fewer changes from byte to byte: text rows that repeat or
// nearly repeat the row above take it, blank rows and the rows after them do
// not, and dense pages, where Up gains nothing, keep every row unfiltered
// (the first row is always Up, which makes no difference to it). Either way
// the pels are libtiff's.
TEST(DecodeToPng, DefaultFiltersEachRowByWhatItHolds) {
    using namespace fixtures;
    // A blank band inside the text page: blank rows and the row after one.
    Bitmap text = Stack({TextLike(1728, 300, 11), White(1728, 40), TextLike(1728, 200, 12)});
    struct Case {
        std::string name;
        Bitmap page;
        bool dense;
    };
    const std::vector<Case> cases{
        {"text", text, false},
        {"dithered", DitheredGradient(1700, 400), true},
        {"noise", Noise(1203, 300, 5, 50), true},
        {"blank", White(999, 50), false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteLibtiffPages(dir / "in.tif", {{c.page}});
        std::vector<Bitmap> reference = LibtiffPages(dir / "in.tif");
        ToolRun run = RunTool({"decode", "in.tif", "-o", "out.png", "-q"}, dir.path());
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_TRUE(ReadPng(dir / "out.png").pels == reference[0].pels) << c.name;
        std::vector<uint8_t> filters = RowFilters(dir / "out.png");
        ASSERT_EQ(filters.size(), size_t(c.page.height)) << c.name;
        EXPECT_EQ(filters[0], 2) << c.name;
        std::map<int, int> count;
        for (int y = 1; y < c.page.height; ++y) {
            ++count[filters[size_t(y)]];
            const Bitmap& b = c.page;
            int expected = -1;  // either
            if (BlankRow(b, y) || BlankRow(b, y - 1) || c.dense)
                expected = 0;
            else if (std::equal(b.row(y), b.row(y) + b.width, b.row(y - 1)))
                expected = 2;
            if (expected >= 0) {
                EXPECT_EQ(filters[size_t(y)], expected) << c.name << " row " << y;
            }
        }
        EXPECT_EQ(count.size(), c.name == "text" ? 2u : 1u) << c.name;  // types 0 and 2 only; text both
    }
}

// The README's first command, on the bundled sample.
TEST(BundledSample, QuickStartDecodesEveryPage) {
    TempDir dir;
    ToolRun run = RunTool({"decode", SamplePath().string(), "--out-dir", "out", "--force"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<Bitmap> reference = LibtiffPages(SamplePath());
    ASSERT_EQ(reference.size(), 3u);
    int lines = 0;
    for (char c : run.out) lines += c == '\n';
    EXPECT_EQ(lines, 3) << run.out;
    for (size_t p = 0; p < reference.size(); ++p) {
        std::string name = "sample-" + std::to_string(p + 1) + ".png";
        EXPECT_NE(run.out.find("page " + std::to_string(p + 1) + " of 3"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("out/" + name), std::string::npos) << run.out;
        Bitmap png = ReadPng(dir / "out" / name);
        EXPECT_TRUE(png.pels == reference[p].pels) << name;
    }
    // The README's picture is the tool's output for page 1.
    EXPECT_TRUE(ReadPng(SamplePicturePath()).pels == reference[0].pels);
}

}  // namespace
}  // namespace tooltest

namespace tooltest {
namespace {

// Tiled Group 4 pages, as tiffcp makes them: each tile a Group 4 image of
// its own, those at the right and the bottom overhanging the page. Decoded
// to exactly tifftopnm's pels, whatever the chunks the data is handed over in.
TEST(Tiles, DecodeToTifftopnmsPelsWithEveryChunk) {
    if (RunShell("command -v tiffcp && command -v tifftopnm").status != 0) GTEST_SKIP() << "libtiff-tools or netpbm missing";
    TempDir dir;
    WriteLibtiffPages(dir / "strips.tif", {{fixtures::TextLike(600, 500, 4)}, {fixtures::Noise(512, 256, 5, 30)},
                                           {fixtures::TextLike(100, 37, 6), 2}});
    struct Tiling {
        const char* name;
        const char* options;
    };
    for (Tiling t : {Tiling{"256", "-w 256 -l 256"}, Tiling{"16", "-w 16 -l 16"}, Tiling{"32x48", "-w 32 -l 48"}}) {
        SCOPED_TRACE(t.name);
        ToolRun made = RunShell(std::string("tiffcp -c g4 -t ") + t.options + " strips.tif tiled.tif && for p in 0 1 2; do "
                                "tiffcp tiled.tif,$p page$p.tif && tifftopnm page$p.tif > ref$p.pbm 2>/dev/null; done",
                                dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
        for (const char* chunk : {"1", "3", "7", "255", "65535"}) {
            SCOPED_TRACE(chunk);
            ToolRun run = RunTool({"decode", "tiled.tif", "--out-dir", "out", "--format", "pbm", "-f", "--chunk", chunk},
                                  dir.path());
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            for (int p = 0; p < 3; ++p) {
                Bitmap ours = ReadPbm(dir / "out" / ("tiled-" + std::to_string(p + 1) + ".pbm"));
                Bitmap reference = ReadPbm(dir / ("ref" + std::to_string(p) + ".pbm"));
                EXPECT_EQ(ours.width, reference.width) << "page " << p + 1;
                EXPECT_TRUE(ours.pels == reference.pels) << "page " << p + 1;
            }
        }
    }
    // A tile with a code that is neither a mode nor an end-of-line
    // (0000001, then ones): its rows from there are lost and said by the tile.
    ToolRun bad = RunShell("cp tiled.tif bad.tif && printf '\\002\\377\\377\\377\\002\\377\\377\\377' | "
                           "dd of=bad.tif bs=1 seek=40 conv=notrunc 2>/dev/null && \"$K\" check bad.tif",
                           dir.path());
    EXPECT_EQ(bad.status, 2) << bad.out;
    EXPECT_NE(bad.out.find("bad.tif: page 1, tile "), std::string::npos) << bad.out;
}

}  // namespace
}  // namespace tooltest
