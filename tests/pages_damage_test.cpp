// Damaged pages made by the build, as a table: libtiff's coding of pages of
// several kinds, then single bits flipped at seeded places, a run of zero
// bytes, an end-of-facsimile block in the middle with rows after it, the data
// cut at a row's end and inside a row. The page decoder judges each one; a
// case is either damage with its first damaged row named, or sound with every
// row decoded from the data (the undamaged page's pels, or a flip into other
// valid codes, which no decoder can see: those are counted). None is sound
// with rows padded white while coded data followed the end. The Group 4
// library alone fails and stops where the page decoder finds damage, and the
// tool's check --json says of each one exactly what the page decoder does.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <iostream>
#include <random>

#include "kestra/g4.h"
#include "kestra/pages.h"
#include "report.h"
#include "rowfill.h"
#include "tool_support.h"

namespace tooltest {
namespace {

using kestra::containers::Severity;

struct DamageCase {
    std::string name;
    const Bitmap* page;
    int fillOrder = 1;
    std::vector<uint8_t> strip;
};

// The bits of `data` in coding order.
bool BitAt(const std::vector<uint8_t>& data, size_t bit, int fillOrder) {
    const uint8_t byte = data[bit / 8];
    return fillOrder == 2 ? (byte >> (bit % 8)) & 1 : (byte >> (7 - bit % 8)) & 1;
}
void FlipBit(std::vector<uint8_t>& data, size_t bit, int fillOrder) {
    data[bit / 8] ^= uint8_t(fillOrder == 2 ? 1u << (bit % 8) : 0x80u >> (bit % 8));
}

// libtiff's strip without its end-of-facsimile block: the data stops at the
// end of its last row, zero bits to the byte.
std::vector<uint8_t> WithoutBlock(std::vector<uint8_t> strip, int fillOrder) {
    size_t last = strip.size() * 8;
    while (last > 0 && !BitAt(strip, last - 1, fillOrder)) --last;
    for (size_t bit = last - 24; bit < last; ++bit)
        if (BitAt(strip, bit, fillOrder)) FlipBit(strip, bit, fillOrder);
    strip.resize((last - 24 + 7) / 8);
    return strip;
}

std::vector<DamageCase> Cases(const std::vector<Bitmap>& pictures) {
    std::vector<DamageCase> cases;
    std::mt19937 random(20260103);
    for (const Bitmap& picture : pictures)
        for (int fillOrder : {1, 2}) {
            const std::vector<uint8_t> strip = fixtures::EncodeG4(picture, {.fillOrder = fillOrder}).at(0);
            const std::string name = picture.name + " fill order " + std::to_string(fillOrder);
            const size_t codedBits = strip.size() * 8 - 24;  // the end-of-facsimile block's bits not among them
            for (int flip = 0; flip < 14; ++flip) {
                DamageCase c{name + ", bit flipped", &picture, fillOrder, strip};
                size_t bit = std::uniform_int_distribution<size_t>(0, codedBits - 1)(random);
                FlipBit(c.strip, bit, fillOrder);
                c.name += " " + std::to_string(bit);
                cases.push_back(std::move(c));
            }
            DamageCase zeros{name + ", 40 zero bytes in the middle", &picture, fillOrder, strip};
            std::fill_n(zeros.strip.begin() + ptrdiff_t(strip.size() / 2), std::min<size_t>(40, strip.size() / 3), 0);
            cases.push_back(std::move(zeros));
            // The top half as an image of its own, end-of-facsimile block
            // included, then the bottom half as another.
            const int half = picture.height / 2;
            std::vector<uint8_t> top = fixtures::EncodeG4(Rows(picture, 0, half), {.fillOrder = fillOrder}).at(0);
            std::vector<uint8_t> bottom =
                fixtures::EncodeG4(Rows(picture, half, picture.height), {.fillOrder = fillOrder}).at(0);
            DamageCase twice{name + ", a block in the middle and rows after it", &picture, fillOrder, top};
            twice.strip.insert(twice.strip.end(), bottom.begin(), bottom.end());
            cases.push_back(std::move(twice));
            cases.push_back({name + ", cut at a row's end", &picture, fillOrder, WithoutBlock(top, fillOrder)});
            DamageCase inside{name + ", cut inside a row", &picture, fillOrder, strip};
            inside.strip.resize(strip.size() * 2 / 3);
            cases.push_back(std::move(inside));
        }
    return cases;
}

class KeepRows : public kestra::pages::RowConsumer {
public:
    explicit KeepRows(uint32_t width) : width_(width), scratch_(kestra::tool::FillRowScratchWords(width)) {}
    void Row(std::span<const int32_t> elements) override {
        rows.emplace_back(kestra::tool::PackedRowBytes(width_));
        kestra::tool::FillRowFromElements(elements, width_, false, rows.back().data(), scratch_.data());
    }
    void WhiteRow() override { rows.emplace_back(kestra::tool::PackedRowBytes(width_), 0); }
    std::vector<std::vector<uint8_t>> rows;

private:
    uint32_t width_;
    std::vector<uint64_t> scratch_;
};

TEST(DamageTable, EachCaseIsNamedDamageOrEveryRowFromTheData) {
    const std::vector<Bitmap> pictures = {fixtures::TextLike(640, 160, 3), fixtures::RandomRuns(333, 96, 5, 9),
                                          fixtures::Noise(200, 48, 7, 30), fixtures::BlackRightEdge(250, 64, 4)};
    TempDir dir;
    size_t damaged = 0, same = 0, invisible = 0;
    for (const DamageCase& c : Cases(pictures)) {
        SCOPED_TRACE(c.name);
        const Bitmap& picture = *c.page;
        RawTiffPage page;
        page.width = uint32_t(picture.width);
        page.length = uint32_t(picture.height);
        page.fillOrder = uint16_t(c.fillOrder);
        page.strips = {c.strip};
        const fs::path path = dir / "case.tif";
        WriteFile(path, LayOutTiff({page}).bytes);

        auto file = kestra::containers::OpenFile(path.string(), {});
        kestra::containers::Page read = file->ReadPage(1);
        ASSERT_EQ(read.images.size(), 1u);
        KeepRows rows(page.width);
        kestra::pages::PageOutcome outcome = kestra::pages::DecodeImage(*file, read.images[0], {}, rows);
        ASSERT_EQ(rows.rows.size(), size_t(picture.height));
        const Severity severity = outcome.severity();
        // Zeros, a block with rows after it and cut data are damage, always.
        if (c.name.find("bit flipped") == std::string::npos) {
            EXPECT_GE(severity, Severity::kDamaged);
        }
        if (severity >= Severity::kDamaged) {
            ++damaged;
            // The first damaged row is named: by an issue's row, or in its text.
            ASSERT_NE(outcome.firstLost, 0u);
            bool named = false;
            for (const auto& issue : outcome.issues)
                named = named || issue.row == outcome.firstLost ||
                        issue.text.find(" " + std::to_string(outcome.firstLost) + " ") != std::string::npos ||
                        issue.text.find("row " + std::to_string(outcome.firstLost)) != std::string::npos;
            EXPECT_TRUE(named) << outcome.issues.at(0).text;
            EXPECT_NE(outcome.stop.why, kestra::pages::Stop::Why::kNone);
        } else {
            // Sound: every row from the data; rows padded white only where a
            // flip made other valid codes that end in the page's own block,
            // followed by nothing (a short strip, as a wrong ImageLength makes).
            bool equal = outcome.rowsWhite == 0;
            for (int y = 0; y < picture.height && equal; ++y)
                equal = rows.rows[size_t(y)] == fixtures::PackRow(picture.row(y), picture.width);
            if (outcome.rowsWhite != 0) {
                EXPECT_TRUE(c.name.find("bit flipped") != std::string::npos);
                ASSERT_EQ(outcome.issues.size(), 1u);
                EXPECT_EQ(outcome.issues[0].text.find("without"), std::string::npos) << outcome.issues[0].text;
            }
            EXPECT_EQ(outcome.rowsDecoded + outcome.rowsWhite, uint64_t(picture.height));
            ++(equal ? same : invisible);
        }
        // The Group 4 library alone, told the page's rows, fails where the
        // page decoder finds damage, and stops at the same row and byte.
        kg4_decoder* d = nullptr;
        ASSERT_EQ(kg4_decoder_create(&d, page.width, c.fillOrder, 0, page.length, nullptr), KG4_OK);
        kg4_feed(d, c.strip.data(), c.strip.size());
        const kg4_status status = kg4_finish(d);
        kg4_end end{};
        end.size = sizeof end;
        ASSERT_EQ(kg4_decoder_end(d, &end), KG4_OK);
        kg4_decoder_free(d);
        EXPECT_EQ(status < 0, severity >= Severity::kDamaged) << kg4_status_text(status);
        if (severity >= Severity::kDamaged) {
            EXPECT_EQ(end.row + 1, outcome.firstLost);
            EXPECT_EQ(end.code_bit / 8, outcome.stop.byte);
        }
        // The tool says what the page decoder says, to the letter.
        kestra::tool::PageRecord record;
        record.file = "case.tif";
        record.page = 1;
        record.pages = 1;
        record.width = page.width;
        record.rows = page.length;
        record.severity = severity;
        record.outcome = outcome;
        ToolRun run = RunTool({"check", "--json", "case.tif"}, dir.path());
        EXPECT_EQ(run.status, severity >= Severity::kDamaged ? 2 : 0);
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), kestra::tool::PageJson(record));
    }
    // Flips into other valid codes change pels that no decoder can tell from the data.
    std::cout << "damage table: " << damaged << " damaged, " << same << " sound and equal to the page, " << invisible
              << " sound with other pels (flips into other valid codes)\n";
    EXPECT_GT(damaged, 0u);
}

// Tiles too: bits flipped at seeded places of a tiled page's tiles, each
// case named damage (in its tile, at its first lost row) or sound, and the
// tool's report the page decoder's.
TEST(DamageTable, TilesAreNamedDamageOrSound) {
    const Bitmap picture = fixtures::TextLike(600, 300, 9);
    TempDir dir;
    WriteLibtiffPages(dir / "tiled.tif", {{.bitmap = picture, .tileSize = 128}});
    std::vector<std::pair<uint64_t, uint64_t>> tiles;  // offset, bytes
    {
        TIFF* tif = TIFFOpen((dir / "tiled.tif").c_str(), "r");
        ASSERT_NE(tif, nullptr);
        uint64_t* offsets = nullptr;
        uint64_t* counts = nullptr;
        ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_TILEOFFSETS, &offsets));
        ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_TILEBYTECOUNTS, &counts));
        for (uint32_t t = 0; t < TIFFNumberOfTiles(tif); ++t) tiles.emplace_back(offsets[t], counts[t]);
        TIFFClose(tif);
    }
    const std::string original = ReadFile(dir / "tiled.tif");
    std::mt19937 random(20260104);
    size_t damaged = 0, sound = 0, same = 0, invisible = 0;
    for (int flip = 0; flip < 16; ++flip) {
        const size_t tile = std::uniform_int_distribution<size_t>(0, tiles.size() - 1)(random);
        const uint64_t bit = std::uniform_int_distribution<uint64_t>(0, tiles[tile].second * 8 - 25)(random);
        SCOPED_TRACE("tile " + std::to_string(tile + 1) + ", bit " + std::to_string(bit));
        std::string bytes = original;
        bytes[size_t(tiles[tile].first + bit / 8)] ^= char(0x80u >> (bit % 8));
        WriteFile(dir / "case.tif", bytes);
        auto file = kestra::containers::OpenFile((dir / "case.tif").string(), {});
        kestra::containers::Page read = file->ReadPage(1);
        KeepRows rows(uint32_t(picture.width));
        kestra::pages::PageOutcome outcome = kestra::pages::DecodeImage(*file, read.images.at(0), {}, rows);
        ASSERT_EQ(rows.rows.size(), size_t(picture.height));
        const Severity severity = outcome.severity();
        if (severity >= Severity::kDamaged) {
            ++damaged;
            ASSERT_NE(outcome.firstLost, 0u);
            EXPECT_EQ(outcome.stop.piece, tile + 1);
            bool named = false;
            for (const auto& issue : outcome.issues)
                named = named || (issue.strip == tile + 1 && (issue.row == outcome.firstLost ||
                                                              issue.text.find(std::to_string(outcome.firstLost)) != std::string::npos));
            EXPECT_TRUE(named) << outcome.issues.at(0).text;
        } else {
            ++sound;
            bool equal = true;
            for (int y = 0; y < picture.height; ++y)
                equal = equal && rows.rows[size_t(y)] == fixtures::PackRow(picture.row(y), picture.width);
            ++(equal ? same : invisible);
            EXPECT_EQ(outcome.rowsDecoded + outcome.rowsWhite, uint64_t(picture.height));
            for (const auto& issue : outcome.issues) EXPECT_EQ(issue.text.find("without"), std::string::npos) << issue.text;
        }
        kestra::tool::PageRecord record;
        record.file = "case.tif";
        record.page = 1;
        record.pages = 1;
        record.width = uint32_t(picture.width);
        record.rows = uint64_t(picture.height);
        record.severity = severity;
        record.outcome = outcome;
        ToolRun run = RunTool({"check", "--json", "case.tif"}, dir.path());
        EXPECT_EQ(run.status, severity >= Severity::kDamaged ? 2 : 0);
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), kestra::tool::PageJson(record));
    }
    // Flips into other valid codes: more rows in a tile, or fewer ended by its own block.
    std::cout << "tiles: " << damaged << " damaged, " << sound << " sound (" << same << " equal to the page, "
              << invisible << " with other pels)\n";
    EXPECT_GT(damaged, 0u);
}

// libtiff ends every strip it encodes with the end-of-facsimile block: such
// a strip whose tags promise more rows is whole (a warning), with any zero
// padding after the block and in any chunks; one that lost its last bytes is not.
TEST(DamageTable, LibtiffsStripsEndWholeHoweverTheyArrive) {
    const std::vector<Bitmap> pictures = {fixtures::Solid(64, 5, false), fixtures::TextLike(1728, 300, 7),
                                          fixtures::Noise(333, 40, 3, 30)};
    TempDir dir;
    for (const Bitmap& picture : pictures)
        for (int fillOrder : {1, 2})
            for (size_t chunk : {size_t(1), size_t(1000), size_t(65535)}) {
                const std::vector<uint8_t> strip = fixtures::EncodeG4(picture, {.fillOrder = fillOrder}).at(0);
                struct Variant {
                    std::string name;
                    std::vector<uint8_t> data;
                    Severity severity;
                };
                std::vector<Variant> variants;
                for (size_t zeros : {size_t(0), size_t(1), size_t(4000)}) {
                    Variant v{std::to_string(zeros) + " zero bytes after it", strip, Severity::kRepaired};
                    v.data.resize(strip.size() + zeros, 0);
                    variants.push_back(std::move(v));
                }
                // Bytes lost from the block: what is left of it is whole where
                // its first end-of-line code is (the decoder's end code,
                // followed by fill alone), else the data just stops.
                size_t last = strip.size() * 8;
                while (!BitAt(strip, last - 1, fillOrder)) --last;
                const size_t firstCodeEnds = last - 12;
                for (size_t lost : {1, 2, 3})
                    variants.push_back({std::to_string(lost) + " bytes lost",
                                        std::vector<uint8_t>(strip.begin(), strip.end() - long(lost)),
                                        (strip.size() - lost) * 8 >= firstCodeEnds ? Severity::kRepaired
                                                                                   : Severity::kDamaged});
                for (const Variant& v : variants) {
                    SCOPED_TRACE(picture.name + " fill order " + std::to_string(fillOrder) + " chunk " +
                                 std::to_string(chunk) + ": " + v.name);
                    RawTiffPage page;
                    page.width = uint32_t(picture.width);
                    page.length = uint32_t(picture.height + 10);
                    page.fillOrder = uint16_t(fillOrder);
                    page.strips = {v.data};
                    WriteFile(dir / "strip.tif", LayOutTiff({page}).bytes);
                    auto file = kestra::containers::OpenFile((dir / "strip.tif").string(), {});
                    kestra::containers::Page read = file->ReadPage(1);
                    kestra::pages::NoRows none;
                    kestra::pages::DecodeSettings settings;
                    settings.chunk = chunk;
                    kestra::pages::PageOutcome outcome = kestra::pages::DecodeImage(*file, read.images.at(0), settings, none);
                    EXPECT_EQ(outcome.severity(), v.severity) << outcome.issues.at(0).text;
                    EXPECT_EQ(outcome.rowsDecoded + outcome.rowsWhite, uint64_t(page.length));
                    if (v.severity == Severity::kRepaired) {
                        EXPECT_EQ(outcome.rowsDecoded, uint64_t(picture.height));
                    }
                }
            }
}

}  // namespace
}  // namespace tooltest
