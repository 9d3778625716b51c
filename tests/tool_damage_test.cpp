// Files that are cut, corrupted, refused or odd: the exit status, the message,
// and which rows the output keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>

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
    // The bad code stands where libtiff's end-of-facsimile block stood: the
    // strip's last 1 bit ended it.
    const std::vector<uint8_t> whole = G4(Rows(page, 100, 140));
    size_t last = whole.size() * 8;
    while (last > 0 && ((whole[(last - 1) / 8] >> (7 - (last - 1) % 8)) & 1) == 0) --last;
    const std::string reason = "no Group 4 code fits the bits at byte " + std::to_string((last - 24) / 8 + 1);
    TempDir dir;
    WriteFile(dir / "bad.tif", tiff.bytes);
    for (const char* chunk : {"65535", "1"}) {
        ToolRun run = RunTool({"decode", "bad.tif", "-o", "out.png", "--force", "--chunk", chunk}, dir.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(Has(run.err, "bad.tif: page 1, strip 2, row 141: error: undecodable data; rows 141 to 200 are "
                                 "white (the decoder: " + reason + ")"))
            << run.err;
        EXPECT_TRUE(ReadPng(dir / "out.png").pels == expected.pels) << "chunk " << chunk;
        // The picture says so itself.
        EXPECT_TRUE(Has(ReadFile(dir / "out.png"), reason));
    }
    ToolRun check = RunTool({"check", "bad.tif"}, dir.path());
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.out,
              "bad.tif: page 1 of 1: DAMAGED, 640 x 300, 240 of 300 rows decoded\n"
              "bad.tif: page 1, strip 2, row 141: undecodable data; rows 141 to 200 are white (the decoder: " + reason +
                  ")\n"
                  "bad.tif: DAMAGED (1 page)\n");
    // The decoder's status name, for those who ask.
    ToolRun verbose = RunTool({"check", "bad.tif", "-v"}, dir.path());
    EXPECT_TRUE(Has(verbose.out, "row 141: undecodable data; rows 141 to 200 are white (the decoder: KG4_ERR_DATA: "
                               "undecodable data: " + reason + ")"))
        << verbose.out;
}

// The data and the tags disagree on the rows: read as the widely used readers
// read it, and said. Data that ends in its end-of-facsimile block is whole:
// rows that the tags promise beyond it are padded white, rows beyond the
// tags' dropped, and either is a warning. Data that stops short of its strip
// without one (the byte count cuts it) has lost its rows: damage. decode and
// check give one status.
struct RowCountCase {
    const char* name;
    std::function<RawTiffPage(const Bitmap&)> build;
    std::function<Bitmap(const Bitmap&)> expected;
    std::string message;  // in standard error; empty: nothing at all there
    int status;
    bool libtiffSame = true;  // libtiff reads the same pels (where it warns of a premature end, it may not)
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
         "in.tif: page 1, strip 2: warning: the strip's data ends after 60 of its 100 rows; rows 161 to 200 are white", 0,
         false},
        {"short_last_strip",
         [=](const Bitmap& b) { return Page(320, 300, 100, strips(b, {{0, 100}, {100, 200}, {200, 280}})); },
         [](const Bitmap& b) { return Stack({Rows(b, 0, 280), White(320, 20)}); },
         "in.tif: page 1, strip 3: warning: the strip's data ends after 80 of its 100 rows; rows 281 to 300 are white", 0,
         false},
        {"long_strip",
         [=](const Bitmap& b) { return Page(320, 300, 100, strips(b, {{0, 100}, {100, 230}, {200, 300}})); },
         [](const Bitmap& b) { return b; },
         "in.tif: page 1, strip 2: warning: the strip's data holds 30 rows more than its 100; they are dropped", 0},
        {"image_length_beyond_the_data",
         [=](const Bitmap& b) { return Page(320, 350, std::nullopt, strips(b, {{0, 300}})); },
         [](const Bitmap& b) { return Stack({b, White(320, 50)}); },
         "in.tif: page 1, strip 1: warning: the strip's data ends after 300 of its 350 rows; rows 301 to 350 are white", 0},
        // A StripByteCounts short of the strip: the rows after its end are
        // lost, and ImageLength is not to blame.
        {"byte_count_short_of_the_strip",
         [=](const Bitmap& b) {
             RawTiffPage page = Page(320, 300, std::nullopt, strips(b, {{0, 300}}));
             page.strips[0].resize(page.strips[0].size() / 3);
             return page;
         },
         nullptr, "in.tif: page 1, strip 1", 2},
        {"image_length_short_of_the_data",
         [=](const Bitmap& b) { return Page(320, 250, std::nullopt, strips(b, {{0, 300}})); },
         [](const Bitmap& b) { return Rows(b, 0, 250); },
         "in.tif: page 1, strip 1: warning: ImageLength is 250, but the data holds 50 more rows; they are dropped", 0},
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
    EXPECT_EQ(run.status, c.status) << run.err;
    // --strict: a warning counts as damage in the exit status, the rest is as without it.
    const bool warned = Has(c.message, ": warning: ");
    EXPECT_EQ(RunTool({"check", "--strict", "in.tif"}, dir.path()).status, warned ? 2 : c.status);
    if (c.message.empty()) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_TRUE(Has(run.err, c.message)) << run.err;
    }
    if (c.status != 0) {
        EXPECT_TRUE(Has(run.err, "error:")) << run.err;
        EXPECT_FALSE(Has(run.err, "ImageLength")) << run.err;
        EXPECT_EQ(RunTool({"check", "in.tif"}, dir.path()).status, c.status);
        return;
    }
    Bitmap expected = c.expected(bitmap);
    Bitmap out = ReadPbm(dir / "out.pbm");
    EXPECT_EQ(out.height, expected.height);
    EXPECT_TRUE(out.pels == expected.pels);
    EXPECT_EQ(RunTool({"check", "in.tif"}, dir.path()).status, c.status);
    // Where libtiff reads the file without complaint, it reads the same pels.
    if (c.libtiffSame) {
        EXPECT_TRUE(LibtiffPages(dir / "in.tif").at(0).pels == expected.pels);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RowCounts, testing::ValuesIn(RowCountCases()),
                         [](const testing::TestParamInfo<RowCountCase>& info) { return std::string(info.param.name); });

TEST(Refused, PagesThatAreNotGroup4AreNamedAndTheOthersDecoded) {
    Bitmap a = fixtures::TextLike(256, 64, 1), b = fixtures::Noise(256, 64, 2, 30), c = fixtures::TextLike(256, 64, 3);
    TempDir dir;
    LibtiffPage lzw{b};
    lzw.compression = 5;
    LibtiffPage tiled{c};
    tiled.tileSize = 32;
    WriteLibtiffPages(dir / "mixed.tif", {{a}, lzw, tiled, {c}});
    ToolRun run = RunTool({"decode", "mixed.tif", "-o", "out.pbm"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, "mixed.tif: page 2: error: the page is not Group 4 or Group 3: its compression is LZW")) << run.err;
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"mixed.tif", "out-1.pbm", "out-3.pbm", "out-4.pbm"}));
    EXPECT_TRUE(ReadPbm(dir / "out-1.pbm").pels == a.pels);
    EXPECT_TRUE(ReadPbm(dir / "out-3.pbm").pels == c.pels);  // tiled
    EXPECT_TRUE(ReadPbm(dir / "out-4.pbm").pels == c.pels);

    ToolRun check = RunTool({"check", "mixed.tif"}, dir.path());
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(Has(check.out, "mixed.tif: page 2 of 4: FAILED: the page is not Group 4 or Group 3: its compression is LZW"));
    EXPECT_TRUE(Has(check.out, "mixed.tif: page 1 of 4: OK, 256 x 64\n"));
    EXPECT_TRUE(Has(check.out, "mixed.tif: FAILED (4 pages)\n"));
}

TEST(Refused, APageTooWideForTheDecoderAllocatesNothing) {
    TempDir dir;
    WriteFile(dir / "wide.tif", LayOutTiff({Page(536870908, 1, 1, {{0x00, 0x10, 0x01}})}).bytes);
    ToolRun run = RunTool({"decode", "wide.tif", "-o", "out.png"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, "wide.tif: page 1: error: the page is 536870908 pels wide; kestra decodes up to 536870907"))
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
    // Bare Group 4 data has no header to know it by: the message says how to read it.
    for (Case c : {Case{"text.tif", "text.tif: error: not a TIFF or PDF file; bare Group 4 data is read with --raw --width N"},
                   Case{"empty.tif", "empty.tif: error: the file is empty"},
                   Case{"sample.png", "sample.png: error: not a TIFF or PDF file"},
                   Case{"missing.tif", "missing.tif: error: cannot open: No such file or directory"}}) {
        ToolRun run = RunTool({"decode", c.file, "--out-dir", "out"}, dir.path());
        EXPECT_EQ(run.status, 1) << c.file;
        EXPECT_TRUE(Has(run.err, c.message)) << run.err;
    }
    // Nothing decoded, nothing made: not even the folder.
    EXPECT_FALSE(fs::exists(dir / "out"));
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

// ---- The directory chain and the strip tables, damaged in real files ----

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The pages that `decode` wrote for a file of `pages` pages, read back.
std::vector<std::optional<Bitmap>> Written(const TempDir& dir, const std::string& name, size_t pages) {
    std::vector<std::optional<Bitmap>> written;
    for (size_t p = 1; p <= pages; ++p) {
        fs::path path = dir / ("out/" + name + (pages == 1 ? "" : "-" + std::to_string(p)) + ".pbm");
        written.push_back(fs::exists(path) ? std::optional<Bitmap>(ReadPbm(path)) : std::nullopt);
    }
    return written;
}

struct ChainCase {
    const char* name;
    std::function<std::string(const std::string&)> damage;  // the sample's bytes, damaged
    std::vector<std::string> report;                         // parts of check's lines, in order
    int status;                                              // of check and of decode
    std::vector<int> written;                                // the sample's pages that decode writes whole
};

std::vector<ChainCase> ChainCases() {
    auto dirs = [](const std::string& t) { return DirectoryOffsets(t); };
    return {
        {"directory_cut_short", [=](const std::string& t) { return t.substr(0, dirs(t)[1] + 20); },
         {"cut.tif: page 1 of 1: OK, 1700 x 2200",
          "cut.tif: directory 2 cannot be read: libtiff: TIFFFetchDirectory: ", "; the pages from there on are lost",
          "cut.tif: DAMAGED (1 page)"},
         2, {1}},
        {"next_directory_past_the_end",
         [=](const std::string& t) {
             std::string d = t;
             Set32(d, NextOffsetAt(d, dirs(d)[0]), uint32_t(d.size() + 1000));
             return d;
         },
         {"cut.tif: page 1 of 1: OK", "cut.tif: directory 2 cannot be read: libtiff: ", "cut.tif: DAMAGED (1 page)"}, 2, {1}},
        {"chain_loops_back",
         [=](const std::string& t) {
             std::string d = t;
             Set32(d, NextOffsetAt(d, dirs(d)[2]), uint32_t(dirs(d)[0]));
             return d;
         },
         {"cut.tif: page 3 of 3: OK", "cut.tif: directory 4 cannot be read: libtiff: ", "IFD looping",
          "cut.tif: DAMAGED (3 pages)"},
         2, {1, 2, 3}},
        {"strip_table_cut",
         [=](const std::string& t) {
             size_t table = Get32(t, EntryAt(t, dirs(t)[2], 273) + 8);  // page 3's StripOffsets
             return t.substr(0, table + 5);
         },
         {"cut.tif: page 2 of 3: OK",
          "cut.tif: page 3 of 3: FAILED: the page's directory cannot be read: libtiff: ", "StripOffsets",
          "cut.tif: DAMAGED (3 pages)"},
         2, {1, 2}},
        {"strip_table_one_short",
         [=](const std::string& t) {
             std::string d = t;
             size_t entry = EntryAt(d, dirs(d)[1], 273);  // page 2: 35 strips
             Set32(d, entry + 4, Get32(d, entry + 4) - 1);
             return d;
         },
         {"cut.tif: page 1 of 3: OK",
          "cut.tif: page 2 of 3: FAILED: the page's directory cannot be read: libtiff: ",
          "Incorrect count for \"StripOffsets\"", "cut.tif: page 3 of 3: OK", "cut.tif: DAMAGED (3 pages)"},
         2, {1, 3}},
        {"first_directory_past_the_end",
         [=](const std::string& t) {
             std::string d = t;
             Set32(d, 4, uint32_t(d.size() + 8));
             return d;
         },
         {"cut.tif: FAILED: cannot read the TIFF header or its first directory"}, 1, {}},
    };
}

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class DamagedChains : public testing::TestWithParam<ChainCase> {};

// The pages before the damage are decoded as they are; the damage is said,
// with libtiff's reason, by check, decode and info alike.
TEST_P(DamagedChains, AreReportedAndThePagesBeforeDecoded) {
    const ChainCase& c = GetParam();
    std::string sample = ReadFile(SamplePath());
    std::vector<Bitmap> pages = LibtiffPages(SamplePath());
    TempDir dir;
    WriteFile(dir / "cut.tif", c.damage(sample));

    ToolRun check = RunTool({"check", "cut.tif"}, dir.path());
    EXPECT_EQ(check.status, c.status) << check.out;
    size_t at = 0;
    for (const std::string& part : c.report) {
        size_t found = check.out.find(part, at);
        ASSERT_NE(found, std::string::npos) << "'" << part << "' in\n" << check.out;
        at = found + part.size();
    }
    ToolRun decode = RunTool({"decode", "cut.tif", "--out-dir", "out", "--format", "pbm"}, dir.path());
    EXPECT_EQ(decode.status, c.status) << decode.err;
    size_t listed = c.name == std::string("chain_loops_back") || c.written.size() == 2 ? 3 : c.written.size();
    std::vector<std::optional<Bitmap>> written = Written(dir, "cut", listed);
    for (int page : c.written) {
        ASSERT_TRUE(written.at(size_t(page - 1))) << "page " << page;
        EXPECT_TRUE(written[size_t(page - 1)]->pels == pages[size_t(page - 1)].pels) << "page " << page;
    }
    EXPECT_EQ(size_t(std::count_if(written.begin(), written.end(), [](const auto& w) { return w.has_value(); })),
              c.written.size());
    ToolRun info = RunTool({"info", "cut.tif"}, dir.path());
    EXPECT_EQ(info.status, c.status) << info.out << info.err;
}

INSTANTIATE_TEST_SUITE_P(Sample, DamagedChains, testing::ValuesIn(ChainCases()),
                         [](const testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

TEST(DamagedChains, ABigTiffWhoseLastStripTableIsCut) {
    std::vector<LibtiffPage> pages;
    for (int p = 0; p < 3; ++p) {
        LibtiffPage page{fixtures::TextLike(400, 160, 30 + p)};
        page.rowsPerStrip = 16;
        pages.push_back(page);
    }
    TempDir dir;
    WriteLibtiffPages(dir / "whole.tif", pages, true);
    std::string whole = ReadFile(dir / "whole.tif");
    ASSERT_EQ(whole.substr(0, 4), std::string("II+\0", 4));
    // libtiff writes each page's strips, then its directory, then the
    // directory's tables: the last bytes are page 3's strip table.
    WriteFile(dir / "cut.tif", whole.substr(0, whole.size() - 6));
    ASSERT_FALSE(ReadWithLibtiff(dir / "cut.tif").pages.at(2)) << "libtiff reads the cut page";
    ToolRun check = RunTool({"check", "cut.tif"}, dir.path());
    EXPECT_EQ(check.status, 2);
    EXPECT_TRUE(Has(check.out, "cut.tif: page 2 of 3: OK, 400 x 160\n")) << check.out;
    EXPECT_TRUE(Has(check.out, "cut.tif: page 3 of 3: FAILED: the page's directory cannot be read: libtiff: "))
        << check.out;
    ToolRun decode = RunTool({"decode", "cut.tif", "--out-dir", "out", "--format", "pbm"}, dir.path());
    EXPECT_EQ(decode.status, 2);
    std::vector<std::optional<Bitmap>> written = Written(dir, "cut", 3);
    ASSERT_TRUE(written[0] && written[1]);
    EXPECT_TRUE(written[0]->pels == pages[0].bitmap.pels);
    EXPECT_TRUE(written[1]->pels == pages[1].bitmap.pels);
    EXPECT_FALSE(written[2]);
}

// libtiff reads a last directory that lacks the four bytes of its
// next-directory offset at the end of the file; so does the tool.
TEST(DamagedChains, ALastDirectoryWithoutItsNextOffsetIsAPage) {
    Bitmap bitmap = fixtures::TextLike(200, 40, 5);
    RawTiff laid = LayOutTiff({Page(200, 40, 40, {G4(bitmap)})});
    // Header, the strip, then the directory (every value in its entry).
    size_t ifd = Get32(laid.bytes, 4);
    size_t strip = laid.stripOffsets[0][0];
    std::string directory = laid.bytes.substr(ifd, NextOffsetAt(laid.bytes, ifd) - ifd);
    std::string data = laid.bytes.substr(strip);
    std::string file = laid.bytes.substr(0, 8) + data + directory;
    Set32(file, 4, uint32_t(8 + data.size()));
    Set32(file, EntryAt(file, 8 + data.size(), 273) + 8, 8);
    TempDir dir;
    WriteFile(dir / "noeof.tif", file);
    ASSERT_EQ(ReadWithLibtiff(dir / "noeof.tif").pages.size(), 1u);
    ToolRun check = RunTool({"check", "noeof.tif"}, dir.path());
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, "noeof.tif: page 1 of 1: OK, 200 x 40\nnoeof.tif: OK (1 page)\n");
    ToolRun info = RunTool({"info", "noeof.tif"}, dir.path());
    EXPECT_TRUE(Has(info.out, "noeof.tif: 1 page,")) << info.out;
    ASSERT_EQ(RunTool({"decode", "noeof.tif", "-o", "out.pbm"}, dir.path()).status, 0);
    EXPECT_TRUE(ReadPbm(dir / "out.pbm").pels == bitmap.pels);
}

// Whatever the byte a file is cut at, either every page decodes exactly or
// the report names the first page that libtiff finds lost or wrong, and the
// pages before it decode exactly: check never passes what libtiff fails.
void CutEverywhere(const fs::path& whole, size_t step) {
    std::string bytes = ReadFile(whole);
    std::vector<Bitmap> pages = LibtiffPages(whole);
    TempDir dir;
    const std::regex item("^cut\\.tif: (page ([0-9]+) of [0-9]+: ([A-Z]+)|directory ([0-9]+) cannot be read|FAILED)");
    for (size_t cut = 1; cut < bytes.size(); cut += step) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(bytes.size()) + " bytes");
        WriteFile(dir / "cut.tif", bytes.substr(0, cut));
        LibtiffReading libtiff = ReadWithLibtiff(dir / "cut.tif");
        // The first page that libtiff does not read as the whole file has it.
        size_t lost = 0;
        while (lost < pages.size() && lost < libtiff.pages.size() && libtiff.pages[lost] &&
               libtiff.pages[lost]->pels == pages[lost].pels)
            ++lost;
        bool sound = libtiff.opened && !libtiff.chainDamaged && lost == pages.size() && libtiff.pages.size() == pages.size();
        ToolRun check = RunTool({"check", "cut.tif"}, dir.path());
        if (sound) {
            EXPECT_EQ(check.status, 0) << check.out;
            fs::remove_all(dir / "out");
            ASSERT_EQ(RunTool({"decode", "cut.tif", "--out-dir", "out", "--format", "pbm"}, dir.path()).status, 0);
            std::vector<std::optional<Bitmap>> written = Written(dir, "cut", pages.size());
            for (size_t p = 0; p < pages.size(); ++p)
                EXPECT_TRUE(written[p] && written[p]->pels == pages[p].pels) << "page " << p + 1;
            continue;
        }
        EXPECT_TRUE(check.status == 1 || check.status == 2) << check.out;
        // The first thing the report finds wrong.
        std::string first;
        size_t named = 0;
        for (const std::string& line : Lines(check.out)) {
            std::smatch m;
            if (!std::regex_search(line, m, item)) continue;
            if (m[2].matched && m[3] == "OK") {
                EXPECT_LT(size_t(std::stoul(m[2])), lost + 1) << "page " << m[2] << " passed:\n" << check.out;
                continue;
            }
            first = line;
            named = m[2].matched ? std::stoul(m[2]) : m[4].matched ? std::stoul(m[4]) : 0;
            break;
        }
        ASSERT_FALSE(first.empty()) << check.out;
        if (!libtiff.opened) {
            EXPECT_EQ(check.status, 1);
            continue;
        }
        EXPECT_EQ(named, lost + 1) << first << "\n" << check.out;
    }
}

TEST(CutEverywhere, TheBundledSample) { CutEverywhere(SamplePath(), 97); }

TEST(CutEverywhere, AFileOfManyLayouts) {
    std::vector<LibtiffPage> pages;
    LibtiffPage strips{fixtures::TextLike(300, 200, 41)};
    strips.rowsPerStrip = 24;
    LibtiffPage reversed{fixtures::TextLike(333, 90, 42)};
    reversed.fillOrder = 2;
    reversed.rowsPerStrip = 40;
    LibtiffPage black{fixtures::TextLike(128, 64, 43)};
    black.photometric = 1;
    pages = {strips, {fixtures::Noise(200, 30, 44, 20)}, reversed, black};
    TempDir dir;
    WriteLibtiffPages(dir / "pages.tif", pages);
    CutEverywhere(dir / "pages.tif", 97);
}

// Files of 500 and 4000 pages: every command takes every page, and decode
// writes them all. (That each directory is read once, in order, so that the
// time a page takes does not grow with the number of pages, is a benchmark
// figure: bench/tool_scaling.py; reaching each page from the start of the
// chain once made 4000 pages cost 8 times the time per page of 500 pages.)
TEST(ManyPages, EveryCommandTakesThemAll) {
    std::vector<uint8_t> strip = G4(White(16, 4));
    TempDir dir;
    for (int count : {500, 4000})
        WriteFile(dir / ("pages" + std::to_string(count) + ".tif"),
                  LayOutTiff(std::vector<RawTiffPage>(size_t(count), Page(16, 4, 4, {strip}))).bytes);
    std::vector<std::vector<std::string>> commands = {
        {"check", "-q"}, {"info"}, {"decode", "-q", "-f", "--format", "pbm", "--out-dir", "out"}};
    for (const std::vector<std::string>& command : commands) {
        for (int count : {500, 4000}) {
            std::vector<std::string> args = command;
            args.push_back("pages" + std::to_string(count) + ".tif");
            ToolRun run = RunTool(args, dir.path());
            ASSERT_EQ(run.status, 0) << command[0] << run.err;
            if (command[0] == "info") {
                EXPECT_NE(run.out.find(std::to_string(count) + " pages"), std::string::npos);
            }
        }
    }
    EXPECT_EQ(dir.Files().size(), 2u + 500 + 4000);
}

// A 24 KB file that declares 2^24 x 2^24 pels: libtiff's own check of the
// strip table refuses it, and the page-size bound refuses what passes that,
// at once and writing nothing.
TEST(PageSize, IsBoundedAndTheRefusalSaysWhy) {
    std::vector<uint8_t> data(24000, 0x55);
    const uint32_t huge = 1u << 24;
    TempDir dir;
    WriteFile(dir / "strips.tif", LayOutTiff({Page(huge, huge, 1, {data})}).bytes);  // 2^24 strips, one listed
    WriteFile(dir / "tall.tif", LayOutTiff({Page(1728, 1u << 31, 1, {data})}).bytes);
    WriteFile(dir / "one.tif", LayOutTiff({Page(huge, huge, huge, {data})}).bytes);
    WriteFile(dir / "long.tif", LayOutTiff({Page(1000, 1000000, std::nullopt, {G4(White(1000, 10))})}).bytes);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {{"decode", "strips.tif", "-o", "out.png"}, 1, "Incorrect count for \"StripOffsets\""},
             {{"info", "strips.tif"}, 1, "Incorrect count for \"StripOffsets\""},
             {{"info", "tall.tif"}, 1, "Incorrect count for \"StripOffsets\""},
             {{"decode", "one.tif", "-o", "out.png"}, 1,
              "one.tif: page 1: error: the page is 16777216 x 16777216, 281474976710656 pels; kestra makes at most "
              "4294967296 pels a page (--max-pels, or max_pels in Python, raises it)"},
             // Raised, the bound on what the data can code still holds.
             {{"check", "one.tif", "--max-pels", "1000000000000000"}, 2,
              "one.tif: page 1 of 1: DAMAGED: the page is 16777216 x 16777216, but its 24000 bytes of data can code at "
              "most 192000 rows"},
             {{"decode", "long.tif", "-o", "out.png"}, 2,
              "long.tif: page 1: error: the page is 1000 x 1000000, but its 5 bytes of data can code at most 40 rows"},
             {{"decode", "--raw", "--width", "1728", "--rows", "4294967295", "one.tif", "-o", "out.png"}, 1,
              "one.tif: error: the page is 1728 x 4294967295, 7421703485760 pels; kestra makes at most 4294967296 pels"},
             {{"check", "--raw", "--width", "1", "--rows", "4294967295", "one.tif"}, 2,
              "one.tif: DAMAGED: the page is 1 x 4294967295, but its " + std::to_string(fs::file_size(dir / "one.tif")) +
                  " bytes of data can code at most " + std::to_string(fs::file_size(dir / "one.tif") * 8) +
                  " rows: --rows is wrong; not decoded"},
         }) {
        ToolRun run = RunTool(c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << c.args[1] << run.out << run.err;
        EXPECT_TRUE(Has(run.out + run.err, c.message)) << run.out << run.err;
    }
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"long.tif", "one.tif", "strips.tif", "tall.tif"}));
}

// Undecodable data after all the page's rows is no damage: libtiff reads the
// page cleanly. No row is named that the data did not reach.
TEST(DataAfterTheRows, IsAWarningAtMost) {
    Bitmap page = fixtures::TextLike(400, 140, 8);
    TempDir dir;
    WriteFile(dir / "after.tif", LayOutTiff({Page(400, 100, 100, {G4WithBadCodeAtEnd(page)})}).bytes);
    ASSERT_TRUE(ReadWithLibtiff(dir / "after.tif").pages.at(0));
    ToolRun run = RunTool({"decode", "after.tif", "-o", "out.pbm"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              "after.tif: page 1, strip 1: warning: ImageLength is 100, but the data holds 40 more rows and then "
              "undecodable data; they are dropped\n");
    EXPECT_TRUE(ReadPbm(dir / "out.pbm").pels == Rows(page, 0, 100).pels);
    // decode and check agree: the tags and the data disagree, no row is lost.
    ToolRun check = RunTool({"check", "after.tif"}, dir.path());
    EXPECT_EQ(check.status, 0);
    EXPECT_FALSE(Has(check.out, "DAMAGED")) << check.out;
    EXPECT_FALSE(Has(check.out, "row 1")) << check.out;
}

// A strip that yields no row at all (zero bytes, Group 3 data tagged as
// Group 4, an empty strip) is damage, and the message says what it may be.
TEST(StripsWithoutRows, AreDamage) {
    Bitmap page = fixtures::TextLike(320, 150, 9);
    TempDir dir;
    WriteFile(dir / "zeros.tif", LayOutTiff({Page(320, 150, 50, {G4(Rows(page, 0, 50)), std::vector<uint8_t>(600, 0),
                                                                 G4(Rows(page, 100, 150))})})
                                     .bytes);
    WriteFile(dir / "empty.tif",
              LayOutTiff({Page(320, 150, 50, {G4(Rows(page, 0, 50)), {}, G4(Rows(page, 100, 150))})}).bytes);
    for (const char* file : {"zeros.tif", "empty.tif"}) {
        ToolRun run = RunTool({"decode", file, "-o", "out.pbm", "-f"}, dir.path());
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_TRUE(Has(run.err, std::string(file) + ": page 1, strip 2: error: " +
                                     (file == std::string("zeros.tif")
                                          ? "no row could be decoded: the data may not be Group 4 at all"
                                          : "the strip is empty (0 bytes)") +
                                     "; rows 51 to 100 are white"))
            << run.err;
        EXPECT_TRUE(ReadPbm(dir / "out.pbm").pels == Stack({Rows(page, 0, 50), White(320, 50), Rows(page, 100, 150)}).pels);
        EXPECT_EQ(RunTool({"check", file}, dir.path()).status, 2);
    }
}

// One wrong RowsPerStrip makes every strip short: said once, with a count;
// -q leaves warnings out, not errors.
TEST(Warnings, RepeatedInEveryStripAreSaidOnceAndQuietSilencesThem) {
    Bitmap page = fixtures::TextLike(256, 400, 10);
    std::vector<std::vector<uint8_t>> strips;
    for (int y = 0; y < 400; y += 10) strips.push_back(G4(Rows(page, y, y + 10)));
    TempDir dir;
    // RowsPerStrip 20 where each strip codes 10 rows: libtiff reads 20 strips
    // of 20 rows and leaves the other 20 alone.
    WriteFile(dir / "rps.tif", LayOutTiff({Page(256, 400, 20, strips)}).bytes);
    ToolRun run = RunTool({"decode", "rps.tif", "-o", "out.pbm"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err,
              "rps.tif: page 1, strip 1: warning: the strip's data ends after 10 of its 20 rows; rows 11 to 20 are "
              "white (and the same in 19 more strips)\n");
    ToolRun quiet = RunTool({"decode", "rps.tif", "-o", "out.pbm", "-f", "-q"}, dir.path());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    WriteFile(dir / "bad.tif", LayOutTiff({Page(256, 20, 20, {G4WithBadCodeAtEnd(Rows(page, 0, 12))})}).bytes);
    ToolRun bad = RunTool({"decode", "bad.tif", "-o", "bad.pbm", "-q"}, dir.path());
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(Has(bad.err, "bad.tif: page 1, strip 1, row 13: error: undecodable data; rows 13 to 20 are white")) << bad.err;
}

// Bare data: what the end of the data tells, and what a failure hints at.
TEST(RawEnds, AreJudgedAlikeByCheckAndDecode) {
    Bitmap page = fixtures::TextLike(800, 120, 12);
    std::vector<uint8_t> whole = G4(page);
    TempDir dir;
    auto write = [&](const std::string& name, std::vector<uint8_t> bytes) {
        WriteFile(dir / name, std::string(bytes.begin(), bytes.end()));
    };
    write("whole.g4", whole);
    write("half.g4", std::vector<uint8_t>(whole.begin(), whole.begin() + long(whole.size() / 2)));
    write("empty.g4", {});
    write("zeros.g4", std::vector<uint8_t>(65536, 0));
    std::vector<uint8_t> second = G4WithBadCodeAtEnd(Rows(page, 0, 1));  // fails at row 2
    write("row2.g4", second);
    struct Case {
        const char* file;
        std::vector<std::string> extra;
        int decode, check;
        std::string message;  // in decode's standard error
    };
    for (const Case& c : std::vector<Case>{
             {"whole.g4", {}, 0, 0, ""},
             {"whole.g4", {"--rows", "120"}, 0, 0, ""},
             // No row lost that anything says is there: a warning, for both.
             {"half.g4", {}, 0, 0, "half.g4: warning: the data has no end-of-facsimile block"},
             // Rows lost: damage, for both.
             {"half.g4", {"--rows", "120"}, 2, 2, "half.g4: error: --rows is 120, but the data ends after"},
             {"empty.g4", {}, 1, 1, "empty.g4: error: the data is empty (0 bytes)"},
             {"zeros.g4", {}, 2, 2, "zeros.g4: error: no row could be decoded: the data may not be Group 4 at all"},
             {"row2.g4", {}, 2, 2, "often byte-aligned"},
             {"whole.g4", {"--width", "1728"}, 2, 2, ""},
         }) {
        std::vector<std::string> args = {"decode", "--raw", c.file, "-o", "out.pbm", "-f"};
        if (std::find(c.extra.begin(), c.extra.end(), "--width") == c.extra.end()) {
            args.push_back("--width");
            args.push_back("800");
        }
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ToolRun run = RunTool(args, dir.path());
        EXPECT_EQ(run.status, c.decode) << c.file << ": " << run.err;
        EXPECT_TRUE(c.message.empty() ? run.err.empty() || c.decode != 0 : Has(run.err, c.message)) << c.file << run.err;
        args[0] = "check";
        args.erase(args.begin() + 3, args.begin() + 6);  // -o out.pbm -f
        ToolRun check = RunTool(args, dir.path());
        EXPECT_EQ(check.status, c.check) << c.file << ": " << check.out;
        EXPECT_EQ(check.status == 0, !Has(check.out, "DAMAGED") && !Has(check.out, "FAILED")) << check.out;
        if (c.check == 0 && c.message.empty()) {
            EXPECT_TRUE(ReadPbm(dir / "out.pbm").pels == page.pels);
        }
    }
    // A wrong width: where decoding stopped, and that the width may be wrong.
    ToolRun wrong = RunTool({"decode", "--raw", "--width", "1728", "whole.g4", "-o", "w.pbm"}, dir.path());
    EXPECT_TRUE(std::regex_search(wrong.out, std::regex(R"(whole.g4: 1728 x [0-9]+, [0-9.]+ KB -> w.pbm \(DAMAGED: decoding stopped at row [0-9]+\))")))
        << wrong.out;
    EXPECT_TRUE(Has(wrong.err, "width (1728)")) << wrong.err;
}

}  // namespace
}  // namespace tooltest
