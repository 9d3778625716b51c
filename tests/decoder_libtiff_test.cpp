// The decoder units against libtiff's decoder on streams that libtiff's
// encoder never writes but other encoders do: reference lines that repeat an
// element (zero-length runs at the line start, in the middle, before the
// closing width), followed by every kind of mode code. libtiff is the
// reference: up to the first row where it complains, its rows and ours are the
// same, and where it complains, our line fails there too.
#include <gtest/gtest.h>

#include "core_driver.h"

namespace {

using fixtures::Bits;

const std::string kEofb = "000000000001 000000000001";

struct Agreement {
    size_t rowsCompared = 0;
    bool moduleFailed = false;  // a bad code rather than the end of the image
};

// Decodes the stream both ways and checks that they agree. Returns how many
// rows were compared, and whether our decoder failed.
// A pass code that takes a0 to the width ends the line in libtiff; we read
// the next mode code (the line ends at a later code that reaches the width).
// Where a case may do that (mayPassToWidth), a row count that differs from
// there on is accepted; the rows before it must still agree.
Agreement ExpectSameAsLibtiff(const std::vector<uint8_t>& data, int32_t width, int rows,
                              bool mayPassToWidth = false) {
    fixtures::LibtiffRows reference = fixtures::ReadWithLibtiff(data, width, rows);
    size_t clean = reference.firstComplaint < 0 ? size_t(rows) : size_t(reference.firstComplaint);
    Agreement agreement;
    // Each cutting with the stream as it is and with zeros after it, enough
    // for the fast path: a whole padded chunk must take it, small chunks
    // never. The whole chunk also takes every padding in between, so that the
    // fast path hands over to the careful path at every code.
    std::vector<std::pair<size_t, size_t>> cuttings;  // chunk size, padding
    for (size_t padding = 0; padding <= fixtures::kFastPathPadding; ++padding) cuttings.push_back({65535, padding});
    for (size_t chunk : {size_t(1), size_t(3)})
        for (size_t padding : {size_t(0), fixtures::kFastPathPadding}) cuttings.push_back({chunk, padding});
    for (const auto& [chunk, padding] : cuttings) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk) + ", padding " + std::to_string(padding));
        std::vector<uint8_t> padded = data;
        padded.resize(data.size() + padding);
        uint64_t entries = fixtures::FastPathEntries();
        fixtures::CoreResult ours = fixtures::DecodeWithCore(padded, width, fixtures::FixedChunks(chunk));
        entries = fixtures::FastPathEntries() - entries;
        if (chunk < 8) {
            EXPECT_EQ(entries, 0u) << "small chunks reached the fast path";
        } else if (padding == fixtures::kFastPathPadding) {
            EXPECT_GT(entries, 0u) << "the padded stream missed the fast path";
        }
        // Where libtiff reads a bad code, or the end-of-facsimile block inside
        // a line, our line cannot be completed either (the image then ends
        // without that row). A line that runs past the width is the one other
        // complaint: libtiff pads or cuts it its own way, we clip it at the
        // width, so from that row on the two need not agree.
        bool overlong = reference.message.find("Line length mismatch") != std::string::npos &&
                        ours.records.size() > clean;
        if (mayPassToWidth) {
            clean = std::min(clean, size_t(2));  // the reference row and the row of the pass
        } else if (reference.firstComplaint < 0) {
            EXPECT_GE(ours.records.size(), clean);  // the data may hold more rows than asked for
        } else if (!overlong) {
            EXPECT_EQ(ours.records.size(), clean) << "libtiff: " << reference.message;
        }
        for (size_t y = 0; y < std::min(clean, ours.records.size()); ++y)
            EXPECT_EQ(fixtures::RecordRow(ours.records[y], width), reference.rows[y]) << "row " << y;
        for (const auto& record : ours.records)
            for (size_t k = 2; k + 1 < record.size(); ++k) EXPECT_LE(record[k - 1], record[k]) << "row goes back";
        agreement.rowsCompared = std::min(clean, ours.records.size());
        agreement.moduleFailed = ours.end == fixtures::CoreEnd::BadCode;
    }
    return agreement;
}

// The example of a real encoder's page, reduced to width 8: row 1 is
// H(white 0, black 0) H(white 3, black 2) V0, record 0, 0, 3, 5, 8; row 2 is
// V0 V0 V0, which T.6 reads as black on pels 0 to 4. The second V0 meets b1 = 0
// at a0 = 0: b1 moves on to 5 before the code is applied.
TEST(DecoderAgainstLibtiff, ZeroLengthRunsAtTheLineStart) {
    const std::vector<uint8_t> data = {0x26, 0xa1, 0xb9, 0x8f, 0xc0, 0x04, 0x00, 0x40};
    fixtures::CoreResult ours = fixtures::DecodeWithCore(data, 8, fixtures::FixedChunks(1));
    ASSERT_EQ(ours.end, fixtures::CoreEnd::Ended);
    EXPECT_EQ(ours.records, (std::vector<std::vector<int32_t>>{{0, 0, 0, 3, 5, 8, -1}, {0, 0, 5, 8, -1}}));
    EXPECT_EQ(ExpectSameAsLibtiff(data, 8, 2).rowsCompared, 2u);
}

// Width 64. Reference lines that repeat elements, each a first row of its own,
// then a second row that begins with a few V0 codes (so that a0 stands on or
// next to the repeated elements), one mode code of every kind, and V0 codes
// to finish. The wide closing width keeps most second rows inside the width;
// the VL codes that land left of a0 fail their rows.
TEST(DecoderAgainstLibtiff, ReferenceLinesWithRepeatedElements) {
    struct Reference { const char* name; std::string bits; };
    const Reference references[] = {
        // 0, 0, 3, 5, 16: H(w0 b0) H(w3 b2) V0
        {"at the line start", "001 00110101 0000110111  001 1000 11  1"},
        // 4, 7, 7, 7, 9, 11, 16: H(w4 b3) H(w0 b0) H(w2 b2) V0
        {"in the middle", "001 1011 10  001 00110101 0000110111  001 0111 11  1"},
        // 5, 8, 8, 8, 16: H(w5 b3) H(w0 b0) V0
        {"before the closing width", "001 1100 10  001 00110101 0000110111  1"},
        // 2, 2, 6, 6, 16: H(w2 b0) H(w4 b0) V0
        {"two empty black runs", "001 0111 0000110111  001 1011 0000110111  1"},
    };
    struct Mode { const char* name; const char* bits; };
    const Mode modes[] = {
        {"V0", "1"}, {"VR1", "011"}, {"VR2", "000011"}, {"VR3", "0000011"}, {"VL1", "010"},
        {"VL2", "000010"}, {"VL3", "0000010"}, {"pass", "0001"}, {"horizontal", "001 000111 010"},
        {"horizontal, empty runs", "001 00110101 0000110111"},
    };
    int secondRows = 0, failures = 0;
    for (const Reference& reference : references) {
        for (int lead = 0; lead <= 3; ++lead) {
            for (const Mode& mode : modes) {
                SCOPED_TRACE(std::string(reference.name) + ", " + std::to_string(lead) + " V0 then " + mode.name);
                std::string bits = reference.bits + " " + std::string(size_t(lead), '1') + " " + mode.bits +
                                   " 111111 " + kEofb;
                Agreement a = ExpectSameAsLibtiff(Bits(bits), 64, 4, std::string(mode.name) == "pass");
                if (testing::Test::HasFailure()) return;
                secondRows += a.rowsCompared >= 2;
                failures += a.moduleFailed;
            }
        }
    }
    EXPECT_GT(secondRows, 120);  // of 160
    EXPECT_GT(failures, 5);
}

// Long stretches of repeated elements, far from the reference line's end, on
// a dense line: there the decoder's fast path counts the elements at or left
// of a1 among three candidates and walks on when all three are, which only
// repeated elements call for. The data is followed by enough zero bytes for
// the fast path to run. At width 64 the lines count as text (five pels a run
// and more), where the fast path also takes runs of V0 codes; at width 40 as
// dense, where it only counts.
TEST(DecoderAgainstLibtiff, LongRepeatsOnTheFastPath) {
    struct Reference { const char* name; std::string bits; };
    const Reference references[] = {
        // 0, 0, 0, 0, 0, 0, 3, 5, 9, 12, 14, 16, 64
        {"six at the line start",
         "001 00110101 0000110111  001 00110101 0000110111  001 00110101 0000110111"
         "  001 1000 11  001 1011 10  001 0111 11  1"},
        // 4, 7, 7, 7, 7, 7, 9, 11, 14, 16, 18, 21, 64
        {"five in the middle",
         "001 1011 10  001 00110101 0000110111  001 00110101 0000110111"
         "  001 0111 11  001 1000 11  001 0111 10  1"},
    };
    struct Mode { const char* name; const char* bits; };
    const Mode modes[] = {
        {"V0", "1"}, {"VR1", "011"}, {"VR2", "000011"}, {"VR3", "0000011"}, {"VL1", "010"},
        {"VL2", "000010"}, {"VL3", "0000010"}, {"pass", "0001"}, {"horizontal", "001 000111 010"},
    };
    for (int32_t width : {40, 64}) {
        int secondRows = 0;
        for (const Reference& reference : references) {
            for (int lead = 0; lead <= 3; ++lead) {
                for (const Mode& mode : modes) {
                    SCOPED_TRACE("width " + std::to_string(width) + ", " + reference.name + ", " +
                                 std::to_string(lead) + " V0 then " + mode.name);
                    std::string bits = reference.bits + " " + std::string(size_t(lead), '1') + " " + mode.bits +
                                       " 111111 " + kEofb;
                    Agreement a = ExpectSameAsLibtiff(Bits(bits, 32), width, 4, std::string(mode.name) == "pass");
                    if (testing::Test::HasFailure()) return;
                    secondRows += a.rowsCompared >= 2;
                }
            }
        }
        EXPECT_GT(secondRows, 40) << "width " << width;  // of 72
    }
}

// T.4's terminating codes for runs of 0 to 15 pels.
const char* const kWhiteRun[] = {"00110101", "000111", "0111", "1000", "1011", "1100", "1110", "1111",
                                 "10011", "10100", "00111", "01000", "001000", "000011", "110100", "110101"};
const char* const kBlackRun[] = {"0000110111", "010", "11", "10", "011", "0011", "0010", "00011",
                                 "000101", "000100", "0000100", "0000101", "0000111", "00000100", "00000111",
                                 "000011000"};

// A first row of horizontal modes, one (white, black) pair each, then V0 to
// the width.
std::string HorizontalRow(const std::vector<std::pair<int, int>>& pairs) {
    std::string bits;
    for (auto [white, black] : pairs) bits += std::string("001 ") + kWhiteRun[white] + " " + kBlackRun[black] + " ";
    return bits + "1";
}

// Rows of text density (some five to eight pels a run), where the fast path
// takes runs of V0 codes at once: reference rows with zero-length runs at
// several places, then rows of up to eleven V0 codes, one other code and V0
// codes to the end, so that runs of V0 meet the repeated elements at every
// offset.
TEST(DecoderAgainstLibtiff, RunsOfV0CodesMeetRepeatedElements) {
    struct Reference { const char* name; std::vector<std::pair<int, int>> pairs; };
    std::vector<Reference> references = {{"none", {}}, {"empty black run", {}}, {"empty white run", {}},
                                         {"empty black and white runs", {}}, {"at the line start", {}},
                                         {"two pairs apart", {}}};
    for (Reference& reference : references) reference.pairs.assign(18, {5, 4});
    references[1].pairs[3] = {5, 0};
    references[2].pairs[4] = {0, 4};
    references[3].pairs[2] = {5, 0};
    references[3].pairs[3] = {0, 4};
    references[4].pairs[0] = {0, 0};
    references[4].pairs[1] = {0, 4};
    references[5].pairs[1] = {5, 0};
    references[5].pairs[3] = {5, 0};
    struct Mode { const char* name; const char* bits; };
    const Mode modes[] = {{"VR1", "011"}, {"VL1", "010"}, {"horizontal", "001 000111 010"}, {"pass", "0001"}};
    const uint64_t v0Runs = fixtures::FastV0Runs();
    int secondRows = 0;
    for (const Reference& reference : references) {
        for (int lead = 0; lead <= 11; ++lead) {
            for (const Mode& mode : modes) {
                SCOPED_TRACE(std::string(reference.name) + ", " + std::to_string(lead) + " V0 then " + mode.name);
                std::string bits = HorizontalRow(reference.pairs) + " " + std::string(size_t(lead), '1') + " " +
                                   mode.bits + " " + std::string(50, '1') + " " + kEofb;
                Agreement a = ExpectSameAsLibtiff(Bits(bits), 200, 4, std::string(mode.name) == "pass");
                if (testing::Test::HasFailure()) return;
                secondRows += a.rowsCompared >= 2;
            }
        }
    }
    EXPECT_GT(secondRows, 200);  // of 288
    EXPECT_GT(fixtures::FastV0Runs(), v0Runs) << "no run of V0 codes was taken at once";
}

// A VL code whose a1 lies left of a0 is no T.6 code: libtiff rejects it, and
// the line fails there with the code consumed; nothing goes backwards.
TEST(DecoderAgainstLibtiff, VerticalLeftOfA0FailsTheLine) {
    struct Case { const char* name; int32_t width; std::string bits; size_t goodRows; };
    const Case cases[] = {
        // Row 1: 5, 6, 20. Row 2: V0 to 5, then VL3 from b1 = 6 gives 3.
        {"VL3", 20, "001 1100 010 1  1 0000010 1 1 1", 1},
        // Row 1: 4, 8, 20. Row 2: VR1 gives 5, VL2 from b1 = 8 gives 6, V0:
        // 5, 6, 20. Row 3: V0 to 5, VL2 from b1 = 6 gives 4.
        {"VL2 in a later row", 20, "001 1011 011 1  011 000010 1  1 000010 1 1", 2},
        // Row 1: 1, 10. Row 2: VL1 from b1 = 1 gives 0, fine at the line start
        // (a0 is 0), then V0: 0, 10. Row 3: VR1 gives 1, VL2 from b1 = 10 gives
        // 8, VL3 from the same b1 gives 7.
        {"VL3 after VL2", 10, "001 000111 000100  010 1  011 000010 0000010 1", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Agreement a = ExpectSameAsLibtiff(Bits(c.bits + " " + kEofb), c.width, 4);
        EXPECT_EQ(a.rowsCompared, c.goodRows);
        EXPECT_TRUE(a.moduleFailed);
        EXPECT_NE(fixtures::ReadWithLibtiff(Bits(c.bits + " " + kEofb), c.width, 4).message.find("Bad code word"),
                  std::string::npos);
    }
}

}  // namespace
