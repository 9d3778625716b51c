// Filling a row from a record the tool cannot trust: the row buffer is
// exactly as large as the row (so AddressSanitizer sees any write beyond it),
// and malformed records still give a defined row.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "rowfill.h"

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

TEST_P(FillRowTable, FillsInsideTheRow) {
    const RowCase& c = GetParam();
    std::vector<uint8_t> row(PackedRowBytes(c.width), 0xA5);  // stale contents must not survive
    FillRow(c.record, c.width, c.invert, row.data());
    EXPECT_EQ(Render(row, c.width), c.expected);
    if (c.width % 8 != 0) {
        EXPECT_EQ(row.back() & (0xFF >> (c.width % 8)), 0) << "pad bits after the width";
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

TEST(FillRow, ManyElementsBeyondANarrowRowStayInside) {
    std::vector<int32_t> record{0};
    for (int i = 0; i < 10000; ++i) record.push_back(i % 3 == 0 ? 1 << 30 : i);
    record.push_back(-1);
    for (uint32_t width : {1u, 5u, 8u, 9u}) {
        std::vector<uint8_t> row(PackedRowBytes(width));
        FillRow(record, width, false, row.data());
        FillRow(record, width, true, row.data());
    }
}

TEST(FillRow, WhiteRowClearsPadBitsToo) {
    std::vector<uint8_t> row(PackedRowBytes(11), 0xFF);
    kestra::tool::WhiteRow(11, row.data());
    EXPECT_EQ(row, std::vector<uint8_t>(2, 0));
}

}  // namespace
