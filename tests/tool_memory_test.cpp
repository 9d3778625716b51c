// Memory grows with the width, not with the height: the tool writes each row
// as its record arrives and reads a strip a piece at a time, so a page of
// 100000 rows takes about the memory of a page of 1000.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "tool_support.h"

namespace tooltest {
namespace {

// Under AddressSanitizer freed blocks wait in a quarantine of up to 256 MB
// before they are used again, which would be counted here as the tool's; the
// tool runs without it. Other builds ignore the variable.
class PeakMemory : public testing::Test {
protected:
    void SetUp() override {
        const char* options = std::getenv("ASAN_OPTIONS");
        saved_ = options ? std::optional<std::string>(options) : std::nullopt;
        std::string changed = saved_ ? *saved_ + ":" : "";
        setenv("ASAN_OPTIONS", (changed + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            setenv("ASAN_OPTIONS", saved_->c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }

private:
    std::optional<std::string> saved_;
};

uint32_t PngHeight(const fs::path& path) {
    std::string bytes = ReadFile(path).substr(0, 24);
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    uint32_t height = 0;
    for (int i = 20; i < 24; ++i) height = height << 8 | uint8_t(bytes[size_t(i)]);
    return height;
}

TEST_F(PeakMemory, OfATallPageIsThatOfAShortOne) {
    TempDir dir;
    WriteTallTextTiff(dir / "short.tif", 2550, 1000);
    WriteTallTextTiff(dir / "tall.tif", 2550, 100000);
    ASSERT_GT(fs::file_size(dir / "tall.tif"), 4u << 20) << "the tall page's strip is several MB";
    for (const char* format : {"png", "pbm"}) {
        std::string extension = std::string(".") + format;
        ToolRun small = RunTool({"decode", "short.tif", "-o", "short" + extension, "-q"}, dir.path(), true);
        ToolRun tall = RunTool({"decode", "tall.tif", "-o", "tall" + extension, "-q"}, dir.path(), true);
        ASSERT_EQ(small.status, 0) << small.err;
        ASSERT_GT(small.maxRssKb, 0);
        ASSERT_EQ(tall.status, 0) << tall.err;
        if (extension == ".png") {
            EXPECT_EQ(PngHeight(dir / "tall.png"), 100000u);
        } else {
            EXPECT_EQ(fs::file_size(dir / "tall.pbm"), 100000u * 319 + 15);
        }
        std::cout << format << ": peak resident memory " << small.maxRssKb << " KB for 1000 rows, " << tall.maxRssKb
                  << " KB for 100000 rows\n";
        EXPECT_LT(tall.maxRssKb, small.maxRssKb + 3 * 1024) << format;
    }
    ToolRun small = RunTool({"check", "short.tif"}, dir.path(), true);
    ToolRun tall = RunTool({"check", "tall.tif"}, dir.path(), true);
    ASSERT_EQ(tall.status, 0) << tall.err;
    std::cout << "check: peak resident memory " << small.maxRssKb << " KB, " << tall.maxRssKb << " KB\n";
    EXPECT_LT(tall.maxRssKb, small.maxRssKb + 3 * 1024);
}

// A strip per row: 100000 images for the module, 100000 strip offsets. What
// grows is libtiff's table of them, 16 bytes a strip.
TEST_F(PeakMemory, OfAPageOfManyStripsIsThatOfAFewStrips) {
    TempDir dir;
    WriteTallTextTiff(dir / "short.tif", 2550, 1000, 1);
    WriteTallTextTiff(dir / "tall.tif", 2550, 100000, 1);
    ToolRun small = RunTool({"decode", "short.tif", "-o", "short.png", "-q"}, dir.path(), true);
    ToolRun tall = RunTool({"decode", "tall.tif", "-o", "tall.png", "-q"}, dir.path(), true);
    ASSERT_EQ(small.status, 0) << small.err;
    ASSERT_EQ(tall.status, 0) << tall.err;
    ASSERT_GT(small.maxRssKb, 0);
    std::cout << "strips of one row: peak resident memory " << small.maxRssKb << " KB for 1000 rows, "
              << tall.maxRssKb << " KB for 100000 rows\n";
    EXPECT_LT(tall.maxRssKb, small.maxRssKb + 3 * 1024);
}

// Every strip of a page warned of the same thing (whole data that codes
// fewer rows than the strip's): one finding said with a count, not one kept
// for each of 100000 strips.
TEST_F(PeakMemory, OfAPageOfManyWarnedStripsIsThatOfAFewStrips) {
    TempDir dir;
    const Bitmap row = fixtures::TextLike(64, 1, 3);
    const std::vector<uint8_t> strip = G4(row);
    for (uint32_t strips : {1000u, 100000u}) {
        RawTiffPage page{.width = 64, .length = 2 * strips, .rowsPerStrip = 2u,
                         .strips = std::vector<std::vector<uint8_t>>(strips, strip)};
        WriteFile(dir / ("warned-" + std::to_string(strips) + ".tif"), LayOutTiff({page}).bytes);
    }
    ToolRun small = RunTool({"check", "warned-1000.tif"}, dir.path(), true);
    ToolRun tall = RunTool({"check", "warned-100000.tif"}, dir.path(), true);
    ASSERT_EQ(small.status, 0) << small.err;
    ASSERT_EQ(tall.status, 0) << tall.err;
    EXPECT_NE(tall.out.find("the strip's data ends after 1 of its 2 rows; row 2 is white (and the same in 99999 more "
                            "strips)"), std::string::npos)
        << tall.out;
    ASSERT_GT(small.maxRssKb, 0);
    std::cout << "warned strips: peak resident memory " << small.maxRssKb << " KB for 1000, " << tall.maxRssKb
              << " KB for 100000\n";
    // libtiff's own table of the strips: 16 bytes a strip.
    EXPECT_LT(tall.maxRssKb, small.maxRssKb + 3 * 1024);
}

}  // namespace
}  // namespace tooltest
