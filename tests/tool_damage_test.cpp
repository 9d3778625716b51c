// Files that are cut, corrupted, refused or odd: the exit status, the message,
// and which rows the output keeps.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "tool_support.h"

namespace tooltest {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

RawTiffPage Page(uint32_t width, uint32_t length, std::optional<uint32_t> rowsPerStrip,
                 std::vector<std::vector<uint8_t>> strips) {
    RawTiffPage page;
    page.width = width;
    page.length = length;
    page.rowsPerStrip = rowsPerStrip;
    page.strips = std::move(strips);
    return page;
}

// Bits of codes that the first `rows` rows take in libtiff's coding of the
// bitmap: the coding of the first rows is a prefix of the whole coding, and
// each one ends with its end-of-facsimile block.
size_t CodeBits(const Bitmap& bitmap, int rows) {
    std::vector<uint8_t> stream = G4(Rows(bitmap, 0, rows));
    size_t last = stream.size() * 8;
    while ((stream[(last - 1) / 8] >> (7 - (last - 1) % 8) & 1) == 0) --last;
    return last - 24;
}

TEST(CutFile, KeepsOnlyRowsReadFromTheDataAndSaysWhere) {
    Bitmap page = fixtures::TextLike(640, 200, 11);
    std::vector<uint8_t> strip = G4(page);
    RawTiff tiff = LayOutTiff({Page(640, 200, 200, {strip})});
    TempDir dir;
    // Cuts all through the strip: wherever the file ends, every row kept is
    // the page's own and the rest are white.
    for (size_t kept = 7; kept < strip.size(); kept += 97) {
        WriteFile(dir / "cut.tif", tiff.bytes.substr(0, tiff.stripOffsets[0][0] + kept));
        // The rows whose codes lie wholly in the bytes that are left, and
        // those with at least 24 bits of data after their codes: the tool
        // keeps at most the first, since the zero bits that end the data may
        // complete a cut code as another, and at least the second, which it
        // reads from the data alone.
        int whole = 0, before = 0;
        while (whole < page.height && CodeBits(page, whole + 1) <= kept * 8) ++whole;
        while (before < page.height && CodeBits(page, before + 1) + 24 <= kept * 8) ++before;

        ToolRun run = RunTool({"decode", "cut.tif", "-o", "out.pbm", "--force"}, dir.path());
        EXPECT_EQ(run.status, 2) << run.err;
        std::smatch found;
        ASSERT_TRUE(std::regex_search(run.err, found,
                                      std::regex("cut.tif: page 1, strip 1: error: the file ends " + std::to_string(kept) +
                                                 " bytes into the strip's " + std::to_string(strip.size()) +
                                                 " bytes; rows? ([0-9]+)( to 200)? (is|are) white\\n")))
            << run.err;
        int expected = std::stoi(found[1]) - 1;
        EXPECT_GE(expected, before) << "cut after " << kept << " bytes";
        EXPECT_LE(expected, whole) << "cut after " << kept << " bytes";
        EXPECT_TRUE(Has(run.out, "(DAMAGED: " + std::to_string(expected) + " of 200 rows decoded)")) << run.out;
        Bitmap out = ReadPbm(dir / "out.pbm");
        EXPECT_TRUE(out.pels == Stack({Rows(page, 0, expected), White(640, 200 - expected)}).pels)
            << "cut after " << kept << " bytes: " << expected << " rows kept";
        EXPECT_EQ(dir.Files(), (std::vector<std::string>{"cut.tif", "out.pbm"}));

        if (kept == 7 + 97 * 15) {
            ToolRun check = RunTool({"check", "cut.tif"}, dir.path());
            EXPECT_EQ(check.status, 2);
            EXPECT_TRUE(Has(check.out, "cut.tif: page 1 of 1: DAMAGED, 640 x 200, " + std::to_string(expected) +
                                           " of 200 rows decoded"))
                << check.out;
            EXPECT_TRUE(Has(check.out, "cut.tif: DAMAGED (1 page)")) << check.out;
        }
    }
}

TEST(CutFile, StripsBeyondTheCutAreWhite) {
    Bitmap page = fixtures::TextLike(320, 150, 12);
    std::vector<std::vector<uint8_t>> strips;
    for (int y = 0; y < 150; y += 50) strips.push_back(G4(Rows(page, y, y + 50)));
    RawTiff tiff = LayOutTiff({Page(320, 150, 50, strips)});
    TempDir dir;
    WriteFile(dir / "cut.tif", tiff.bytes.substr(0, tiff.stripOffsets[0][1]));  // strips 2 and 3 are gone
    ToolRun run = RunTool({"decode", "cut.tif", "-o", "out.pbm"}, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(Has(run.err, "page 1, strip 2: error: the file ends 0 bytes into the strip's")) << run.err;
    EXPECT_TRUE(Has(run.err, "rows 101 to 150 are white")) << run.err;
    EXPECT_TRUE(ReadPbm(dir / "out.pbm").pels == Stack({Rows(page, 0, 50), White(320, 100)}).pels);
}

TEST(CorruptedStrip, KeepsTheRowsBeforeTheBadCodeAndTheLaterStrips) {
    Bitmap page = fixtures::TextLike(640, 300, 12);
    RawTiff tiff = LayOutTiff({Page(640, 300, 100,
                                    {G4(Rows(page, 0, 100)), G4WithBadCodeAtEnd(Rows(page, 100, 140)),
                                     G4(Rows(page, 200, 300))})});
    Bitmap expected = Stack({Rows(page, 0, 140), White(640, 60), Rows(page, 200, 300)});
    TempDir dir;
    WriteFile(dir / "bad.tif", tiff.bytes);
    for (const char* chunk : {"65535", "1"}) {
        ToolRun run = RunTool({"decode", "bad.tif", "-o", "out.png", "--force", "--chunk", chunk}, dir.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(Has(run.err,
                        "bad.tif: page 1, strip 2, row 141: error: undecodable data: Invalid compression code; make "
                        "sure input is good.; rows 141 to 200 are white"))
            << run.err;
        EXPECT_TRUE(ReadPng(dir / "out.png").pels == expected.pels) << "chunk " << chunk;
        // The picture says so itself.
        EXPECT_TRUE(Has(ReadFile(dir / "out.png"), "Invalid compression code"));
    }
    ToolRun check = RunTool({"check", "bad.tif"}, dir.path());
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.out,
              "bad.tif: page 1 of 1: DAMAGED, 640 x 300, 240 of 300 rows decoded\n"
              "bad.tif: page 1, strip 2, row 141: undecodable data: Invalid compression code; make sure input is "
              "good.; rows 141 to 200 are white\n"
              "bad.tif: DAMAGED (1 page)\n");
    // The module's filter id and result code, for those who ask.
    ToolRun verbose = RunTool({"check", "bad.tif", "-v"}, dir.path());
    EXPECT_TRUE(Has(verbose.out, "row 141: undecodable data: filter 0x0001: error -4456 (0xEE98): Invalid compression code"))
        << verbose.out;
}

// The data and the tags disagree on the rows: read as the widely used readers
// read it, and said.
struct RowCountCase {
    const char* name;
    std::function<RawTiffPage(const Bitmap&)> build;
    std::function<Bitmap(const Bitmap&)> expected;
    std::string message;  // in standard error; empty: nothing at all there
    int checkStatus;
};

std::vector<RowCountCase> RowCountCases() {
    auto strips = [](const Bitmap& b, std::vector<std::pair<int, int>> ranges) {
        std::vector<std::vector<uint8_t>> all;
        for (auto [from, to] : ranges) all.push_back(G4(Rows(b, from, to)));
        return all;
    };
    return {
        {"short_strip",
         [=](const Bitmap& b) { return Page(320, 300, 100, strips(b, {{0, 100}, {100, 160}, {200, 300}})); },
         [](const Bitmap& b) { return Stack({Rows(b, 0, 160), White(320, 40), Rows(b, 200, 300)}); },
         "in.tif: page 1, strip 2: warning: the strip's data ends after 60 of its 100 rows; rows 161 to 200 are white", 2},
        {"short_last_strip",
         [=](const Bitmap& b) { return Page(320, 300, 100, strips(b, {{0, 100}, {100, 200}, {200, 280}})); },
         [](const Bitmap& b) { return Stack({Rows(b, 0, 280), White(320, 20)}); },
         "in.tif: page 1, strip 3: warning: the strip's data ends after 80 of its 100 rows; rows 281 to 300 are white", 2},
        {"long_strip",
         [=](const Bitmap& b) { return Page(320, 300, 100, strips(b, {{0, 100}, {100, 230}, {200, 300}})); },
         [](const Bitmap& b) { return b; },
         "in.tif: page 1, strip 2: warning: the strip's data holds 30 rows more than its 100; they are dropped", 2},
        {"image_length_beyond_the_data",
         [=](const Bitmap& b) { return Page(320, 350, std::nullopt, strips(b, {{0, 300}})); },
         [](const Bitmap& b) { return Stack({b, White(320, 50)}); },
         "in.tif: page 1, strip 1: warning: ImageLength is 350, but the data ends after 300 rows; rows 301 to 350 are white", 2},
        {"image_length_short_of_the_data",
         [=](const Bitmap& b) { return Page(320, 250, std::nullopt, strips(b, {{0, 300}})); },
         [](const Bitmap& b) { return Rows(b, 0, 250); },
         "in.tif: page 1, strip 1: warning: ImageLength is 250, but the data holds 50 more rows; they are dropped", 2},
        // What libtiff writes for small pages: normal, not worth a word.
        {"rows_per_strip_beyond_the_image",
         [=](const Bitmap& b) { return Page(320, 300, 5000, strips(b, {{0, 300}})); },
         [](const Bitmap& b) { return b; }, "", 0},
        {"rows_per_strip_the_tiff_default",
         [=](const Bitmap& b) { return Page(320, 300, UINT32_MAX, strips(b, {{0, 300}})); },
         [](const Bitmap& b) { return b; }, "", 0},
    };
}

void PrintTo(const RowCountCase& c, std::ostream* os) { *os << c.name; }

class RowCounts : public testing::TestWithParam<RowCountCase> {};

TEST_P(RowCounts, AreMendedAndSaid) {
    const RowCountCase& c = GetParam();
    Bitmap bitmap = fixtures::TextLike(320, 300, 21);
    TempDir dir;
    WriteFile(dir / "in.tif", LayOutTiff({c.build(bitmap)}).bytes);
    ToolRun run = RunTool({"decode", "in.tif", "-o", "out.pbm"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    if (c.message.empty()) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_TRUE(Has(run.err, c.message)) << run.err;
    }
    Bitmap expected = c.expected(bitmap);
    Bitmap out = ReadPbm(dir / "out.pbm");
    EXPECT_EQ(out.height, expected.height);
    EXPECT_TRUE(out.pels == expected.pels);
    EXPECT_EQ(RunTool({"check", "in.tif"}, dir.path()).status, c.checkStatus);
    // Where libtiff reads the file without complaint, it reads the same pels.
    if (c.checkStatus == 0) {
        EXPECT_TRUE(LibtiffPages(dir / "in.tif").at(0).pels == expected.pels);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RowCounts, testing::ValuesIn(RowCountCases()),
                         [](const testing::TestParamInfo<RowCountCase>& info) { return std::string(info.param.name); });

TEST(Refused, PagesThatAreNotGroup4OrTiledAreNamedAndTheOthersDecoded) {
    Bitmap a = fixtures::TextLike(256, 64, 1), b = fixtures::Noise(256, 64, 2, 30), c = fixtures::TextLike(256, 64, 3);
    TempDir dir;
    LibtiffPage lzw{b};
    lzw.compression = 5;
    LibtiffPage tiled{c};
    tiled.tileSize = 32;
    WriteLibtiffPages(dir / "mixed.tif", {{a}, lzw, tiled, {c}});
    ToolRun run = RunTool({"decode", "mixed.tif", "-o", "out.pbm"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, "mixed.tif: page 2: error: the page is not Group 4: its compression is LZW")) << run.err;
    EXPECT_TRUE(Has(run.err, "mixed.tif: page 3: error: the page is tiled (32 x 32 tiles); only pages in strips are decoded"))
        << run.err;
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"mixed.tif", "out-1.pbm", "out-4.pbm"}));
    EXPECT_TRUE(ReadPbm(dir / "out-1.pbm").pels == a.pels);
    EXPECT_TRUE(ReadPbm(dir / "out-4.pbm").pels == c.pels);

    ToolRun check = RunTool({"check", "mixed.tif"}, dir.path());
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(Has(check.out, "mixed.tif: page 2 of 4: FAILED: the page is not Group 4: its compression is LZW"));
    EXPECT_TRUE(Has(check.out, "mixed.tif: page 1 of 4: OK, 256 x 64\n"));
    EXPECT_TRUE(Has(check.out, "mixed.tif: FAILED (4 pages)\n"));
}

TEST(Refused, APageTooWideForAnyScannerAllocatesNothing) {
    TempDir dir;
    WriteFile(dir / "wide.tif", LayOutTiff({Page((1u << 24) + 1, 10, 10, {{0x00, 0x10, 0x01}})}).bytes);
    ToolRun run = RunTool({"decode", "wide.tif", "-o", "out.png"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, "wide.tif: page 1: error: the page is 16777217 pels wide; the tool decodes up to 16777216"))
        << run.err;
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"wide.tif"});
}

TEST(Refused, FilesThatAreNotTiff) {
    TempDir dir;
    WriteFile(dir / "text.tif", "hello, this is not a picture\n");
    WriteFile(dir / "empty.tif", "");
    WriteFile(dir / "sample.png", ReadFile(SamplePicturePath()));
    struct Case {
        const char* file;
        const char* message;
    };
    for (Case c : {Case{"text.tif", "text.tif: error: not a TIFF file"}, Case{"empty.tif", "empty.tif: error: the file is empty"},
                   Case{"sample.png", "sample.png: error: not a TIFF file"},
                   Case{"missing.tif", "missing.tif: error: cannot open: No such file or directory"}}) {
        ToolRun run = RunTool({"decode", c.file, "--out-dir", "out"}, dir.path());
        EXPECT_EQ(run.status, 1) << c.file;
        EXPECT_TRUE(Has(run.err, c.message)) << run.err;
    }
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// Random strips make malformed records of every kind; the pictures still
// have exactly their rows, and nothing is written out of bounds (the
// sanitizer build runs the same test).
TEST(RandomStrips, DecodeToWholePicturesWithoutFaults) {
    std::mt19937 rng(2026);
    for (int round = 0; round < 16; ++round) {
        const uint32_t widths[] = {1, 7, 64, 333, 1728};
        uint32_t width = widths[round % 5];
        std::vector<std::vector<uint8_t>> strips;
        for (int s = 0; s < 5; ++s) {
            std::vector<uint8_t> bytes(rng() % 400);
            for (uint8_t& byte : bytes) byte = uint8_t(rng());
            strips.push_back(bytes);
        }
        TempDir dir;
        WriteFile(dir / "noise.tif", LayOutTiff({Page(width, 50, 10, strips)}).bytes);
        ToolRun run = RunTool({"decode", "noise.tif", "-o", "out.pbm", "--chunk", round % 2 ? "1" : "65535"}, dir.path());
        EXPECT_EQ(run.signal, 0) << run.err;
        EXPECT_TRUE(run.status == 0 || run.status == 2) << run.status << run.err;
        EXPECT_FALSE(Has(run.err, "Sanitizer") || Has(run.err, "runtime error")) << run.err;
        Bitmap out = ReadPbm(dir / "out.pbm");
        EXPECT_EQ(out.width, int(width));
        EXPECT_EQ(out.height, 50);
    }
}

}  // namespace
}  // namespace tooltest
