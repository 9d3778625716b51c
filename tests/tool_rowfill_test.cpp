// Filling a row from a record the tool cannot trust: the row buffer is
// exactly as large as the row (so AddressSanitizer sees any write beyond it),
// and malformed records still give a defined row.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "rowfill.h"
#include "runner.h"

namespace {

using kestra::tool::FillRow;
using kestra::tool::PackedRowBytes;

struct RowCase {
    const char* name;
    uint32_t width;
    std::vector<int32_t> record;
    bool invert;
    const char* expected;  // one character per pel, '#' black
};

std::string Render(const std::vector<uint8_t>& row, uint32_t width) {
    std::string text;
    for (uint32_t x = 0; x < width; ++x) text += (row[x / 8] >> (7 - x % 8)) & 1 ? '#' : '.';
    return text;
}

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class FillRowTable : public testing::TestWithParam<RowCase> {};

using kestra::host::RecordElements;

using Fill = void (*)(const std::vector<int32_t>& record, uint32_t width, bool invert, uint8_t* row);

const std::pair<const char*, Fill> kFills[] = {
    {"FillRow", [](const std::vector<int32_t>& r, uint32_t w, bool i, uint8_t* row) { FillRow(r, w, i, row); }},
    {"ByFlips", [](const std::vector<int32_t>& r, uint32_t w, bool i, uint8_t* row) {
         kestra::tool::detail::FillRowByFlips(RecordElements(r), w, i, row);
     }},
    {"ByChanges", [](const std::vector<int32_t>& r, uint32_t w, bool i, uint8_t* row) {
         kestra::tool::detail::FillRowByChanges(RecordElements(r), w, i, row);
     }},
};

TEST_P(FillRowTable, FillsInsideTheRow) {
    const RowCase& c = GetParam();
    for (const auto& [name, fill] : kFills) {
        std::vector<uint8_t> row(PackedRowBytes(c.width), 0xA5);  // stale contents must not survive
        fill(c.record, c.width, c.invert, row.data());
        EXPECT_EQ(Render(row, c.width), c.expected) << name;
        if (c.width % 8 != 0) {
            EXPECT_EQ(row.back() & (0xFF >> (c.width % 8)), 0) << name << ": pad bits after the width";
        }
    }
}

const RowCase kCases[] = {
    {"plain", 8, {0, 2, 4, 8, -1}, false, "..##...."},
    {"starts_black", 8, {0, 0, 3, 8, -1}, false, "###....."},
    {"ends_black", 8, {0, 5, 8, -1}, false, ".....###"},
    {"closing_width_repeated", 8, {0, 5, 8, 8, -1}, false, ".....###"},
    {"all_white", 8, {0, 8, -1}, false, "........"},
    {"beyond_width_clamped", 8, {0, 6, 20, 30, -1}, false, "......##"},
    // A backward element is an empty run; the colours after it keep their
    // places in the record (even elements start black).
    {"out_of_order", 8, {0, 5, 2, 7, 8, -1}, false, ".......#"},
    {"repeated_elements", 8, {0, 3, 3, 3, 8, -1}, false, "...#####"},
    {"negative_element", 8, {0, -5, 4, 8, -1}, false, "####...."},
    {"no_closing_width", 8, {0, 2, -1}, false, "..######"},
    {"no_terminator", 8, {0, 2, 4}, false, "..##...."},
    {"empty_record", 8, {}, false, "........"},
    {"guard_only", 8, {0}, false, "........"},
    {"guard_not_zero", 8, {7, 2, 4, 8, -1}, false, "..##...."},
    {"largest_values", 8, {0, INT32_MAX, INT32_MAX, -1}, false, "........"},
    {"smallest_values", 8, {0, INT32_MIN, 4, -1}, false, "####...."},
    {"width_13", 13, {0, 10, 13, -1}, false, "..........###"},
    {"width_13_inverted", 13, {0, 10, 13, -1}, true, "##########..."},
    {"width_1_black", 1, {0, 0, 1, -1}, false, "#"},
    {"width_1_inverted", 1, {0, 1, -1}, true, "#"},
    {"run_across_bytes", 20, {0, 3, 17, 20, -1}, false, "...##############..."},
    {"run_inside_one_byte", 20, {0, 9, 11, 20, -1}, false, ".........##........."},
};

INSTANTIATE_TEST_SUITE_P(Records, FillRowTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

std::string ModelRow(const std::vector<int32_t>& record, uint32_t width, bool invert);

// Far more elements than pels, most beyond the width: every write stays in
// the row (the sanitizer build sees any other), and the row is the model's.
TEST(FillRow, ManyElementsBeyondANarrowRowStayInside) {
    std::vector<int32_t> record{0};
    for (int i = 0; i < 10000; ++i) record.push_back(i % 3 == 1 ? 1 << 30 : i % 7);
    record.push_back(-1);
    for (uint32_t width : {1u, 5u, 8u, 9u, 64u, 65u})
        for (const auto& [name, fill] : kFills)
            for (bool invert : {false, true}) {
                std::vector<uint8_t> row(PackedRowBytes(width), 0xA5);
                fill(record, width, invert, row.data());
                EXPECT_EQ(Render(row, width), ModelRow(record, width, invert)) << name << " width " << width;
            }
}

// The row that a record stands for, pel by pel: each element, clamped between
// the one before and the width, switches the colour.
std::string ModelRow(const std::vector<int32_t>& record, uint32_t width, bool invert) {
    std::string pels(width, invert ? '#' : '.');
    int64_t position = 0;
    bool black = false;
    for (int32_t element : RecordElements(record)) {
        int64_t change = std::clamp<int64_t>(element, position, width);
        for (int64_t x = position; x < change; ++x) pels[size_t(x)] = black != invert ? '#' : '.';
        position = change;
        black = !black;
    }
    for (int64_t x = position; x < width; ++x) pels[size_t(x)] = black != invert ? '#' : '.';
    return pels;
}

// Records of every density, well formed or not (elements backwards, repeated,
// negative, beyond the width, no closing width), through both fills and the
// choice between them: the same row as the model, pad bits clear.
TEST(FillRow, BothFillsAgreeWithThePelModel) {
    std::mt19937 random(11);
    for (int trial = 0; trial < 3000; ++trial) {
        uint32_t width = 1 + random() % (trial % 3 == 0 ? 70 : 700);
        bool invert = random() % 4 == 0;
        int malformed = int(random() % 3);  // 0 well formed, 1 sometimes out of order, 2 anything
        uint32_t meanRun = 1 + random() % (random() % 2 ? 4 : 64);
        std::vector<int32_t> record{0};
        int32_t position = 0;
        while (position < int32_t(width) && record.size() < 4 * size_t(width)) {
            position += int32_t(random() % (2 * meanRun));
            int32_t element = position;
            if (malformed == 1 && random() % 8 == 0) element -= int32_t(random() % 100);
            if (malformed == 2) element = int32_t(random() % (width + 20)) - 10;
            record.push_back(std::min(element, malformed == 0 ? int32_t(width) : element));
        }
        if (malformed == 0 && record.back() != int32_t(width) && random() % 8 != 0) record.push_back(int32_t(width));
        if (random() % 8 != 0) record.push_back(-1);
        std::string expected = ModelRow(record, width, invert);
        for (const auto& [name, fill] : kFills) {
            std::vector<uint8_t> row(PackedRowBytes(width), 0x5A);
            fill(record, width, invert, row.data());
            ASSERT_EQ(Render(row, width), expected) << name << " trial " << trial << " width " << width;
            if (width % 8 != 0) {
                ASSERT_EQ(row.back() & (0xFF >> (width % 8)), 0) << name << " trial " << trial;
            }
        }
        if (malformed == 0) {  // as the decoders write them: the fill that trusts their order
            std::vector<uint8_t> row(PackedRowBytes(width), 0x5A);
            std::vector<uint64_t> scratch(kestra::tool::FillRowScratchWords(width));
            kestra::tool::FillRowFromDecodedElements(RecordElements(record), width, invert, row.data(),
                                                     scratch.data());
            ASSERT_EQ(Render(row, width), expected) << "decoded elements, trial " << trial << " width " << width;
        }
    }
}

TEST(FillRow, WhiteRowClearsPadBitsToo) {
    std::vector<uint8_t> row(PackedRowBytes(11), 0xFF);
    kestra::tool::WhiteRow(11, row.data());
    EXPECT_EQ(row, std::vector<uint8_t>(2, 0));
}

}  // namespace
