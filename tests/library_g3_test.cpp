// The Group 4 library with Group 3 and CCITT RLE data (kg4_options): pages
// encoded by libtiff and Ghostscript decode to their bitmaps in one call and
// fed in pieces, end as kg4_decoder_end says, and report their damaged rows
// as the runs that differ from the page; the options are checked.
#include <gtest/gtest.h>

#include <cstring>

#include "g3fixtures.h"
#include "kestra/g4.h"

namespace {

using fixtures::Bitmap;

kg4_options Options(const Bitmap& b, kg4_coding coding, int endOfLine = 1) {
    kg4_options o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.width = uint32_t(b.width);
    o.fill_order = 1;
    o.coding = coding;
    o.end_of_line = coding == KG4_CODING_G3_1D || coding == KG4_CODING_G3_2D ? endOfLine : 0;
    return o;
}

std::vector<uint8_t> Packed(const Bitmap& b) {
    std::vector<uint8_t> rows;
    for (int y = 0; y < b.height; ++y) {
        std::vector<uint8_t> r = fixtures::PackRow(b.row(y), b.width);
        rows.insert(rows.end(), r.begin(), r.end());
    }
    return rows;
}

struct Coding {
    const char* name;
    uint16_t compression;
    uint32_t t4;
    kg4_coding coding;
};
const Coding kCodings[] = {{"g3", 3, 0, KG4_CODING_G3_1D},   {"g3:2d", 3, 1, KG4_CODING_G3_2D},
                           {"g3:fill", 3, 4, KG4_CODING_G3_1D}, {"g3:2d:fill", 3, 5, KG4_CODING_G3_2D},
                           {"rle", 2, 0, KG4_CODING_RLE},     {"rlew", 32771, 0, KG4_CODING_RLE_WORDS}};

TEST(LibraryGroup3, LibtiffPagesInOneCallAndInPieces) {
    const Bitmap bitmaps[] = {fixtures::TextLike(1728, 90, 4), fixtures::DitheredGradient(301, 40),
                              fixtures::RandomRuns(2600, 12, 5, 900)};
    for (const Bitmap& b : bitmaps) {
        for (const Coding& c : kCodings) {
            for (int fillOrder : {1, 2}) {
                SCOPED_TRACE(b.name + " " + c.name + " fill order " + std::to_string(fillOrder));
                auto strip = fixtures::EncodeG3WithLibtiff(b, {c.compression, c.t4, fillOrder, 0})[0];
                kg4_options o = Options(b, c.coding);
                o.fill_order = fillOrder;
                const size_t rowBytes = size_t(b.width + 7) / 8;
                std::vector<uint8_t> bitmap(rowBytes * size_t(b.height), 0xA5);
                uint64_t made = 0;
                char message[256];
                ASSERT_EQ(kg4_decode_bitmap_with(strip.data(), strip.size(), &o, bitmap.data(), rowBytes,
                                                 uint64_t(b.height), &made, message, sizeof message),
                          KG4_OK)
                    << message;
                EXPECT_EQ(made, uint64_t(b.height));
                EXPECT_EQ(bitmap, Packed(b));

                // Fed a few bytes at a time, lines pulled as packed rows.
                o.expected_rows = uint64_t(b.height);
                kg4_decoder* d = nullptr;
                ASSERT_EQ(kg4_decoder_create_with(&d, &o), KG4_OK);
                ASSERT_EQ(kg4_decoder_set_packed(d, rowBytes), KG4_OK);
                std::vector<uint8_t> pulled;
                for (size_t at = 0; at < strip.size(); at += 5) {
                    ASSERT_EQ(kg4_feed(d, strip.data() + at, std::min<size_t>(5, strip.size() - at)), KG4_OK);
                    const uint8_t* packed = nullptr;
                    while (kg4_read_line(d, nullptr, nullptr, nullptr, &packed) == KG4_OK)
                        pulled.insert(pulled.end(), packed, packed + rowBytes);
                }
                EXPECT_EQ(kg4_finish(d), KG4_OK) << kg4_decoder_message(d);
                const uint8_t* packed = nullptr;
                while (kg4_read_line(d, nullptr, nullptr, nullptr, &packed) == KG4_OK)
                    pulled.insert(pulled.end(), packed, packed + rowBytes);
                EXPECT_EQ(pulled, Packed(b));
                kg4_end end;
                std::memset(&end, 0, sizeof end);
                end.size = sizeof end;
                ASSERT_EQ(kg4_decoder_end(d, &end), KG4_OK);
                EXPECT_EQ(end.kind, KG4_END_DATA_AT_ROW_END);  // libtiff writes no return to control
                EXPECT_EQ(end.row, uint64_t(b.height));
                EXPECT_EQ(end.data_after, 0);
                uint64_t damaged = 1;
                size_t runs = 1;
                EXPECT_EQ(kg4_decoder_damage(d, &damaged, &runs), KG4_OK);
                EXPECT_EQ(damaged, 0u);
                EXPECT_EQ(runs, 0u);
                kg4_decoder_free(d);
            }
        }
    }
}

// Ghostscript's CCITTFaxEncode with the end-of-block pattern: the image
// ends at it, and data after it is seen, not decoded.
TEST(LibraryGroup3, GhostscriptStreamEndsAtItsReturnToControl) {
    const Bitmap b = fixtures::TextLike(640, 30, 8);
    for (int k : {0, 4}) {
        SCOPED_TRACE("K " + std::to_string(k));
        std::vector<uint8_t> data = fixtures::EncodeWithGhostscriptFilter(b, {k, false, true, true});
        kg4_options o = Options(b, k > 0 ? KG4_CODING_G3_2D : KG4_CODING_G3_1D);
        o.k = k;
        for (bool trailing : {false, true}) {
            std::vector<uint8_t> fed = data;
            if (trailing) fed.insert(fed.end(), {0xFF, 0x00});
            kg4_decoder* d = nullptr;
            ASSERT_EQ(kg4_decoder_create_with(&d, &o), KG4_OK);
            ASSERT_EQ(kg4_feed(d, fed.data(), fed.size()), KG4_OK);
            const kg4_status status = kg4_finish(d);
            EXPECT_EQ(status, trailing ? KG4_EXTRA_DATA : KG4_OK) << kg4_decoder_message(d);
            kg4_end end;
            std::memset(&end, 0, sizeof end);
            end.size = sizeof end;
            ASSERT_EQ(kg4_decoder_end(d, &end), KG4_OK);
            EXPECT_EQ(end.kind, KG4_END_RTC);
            EXPECT_EQ(end.row, uint64_t(b.height));
            // The return to control is the data's last code, fill bits after it.
            EXPECT_GT(end.end_bit, uint64_t(data.size() - 1) * 8);
            EXPECT_LE(end.end_bit, uint64_t(data.size()) * 8);
            EXPECT_EQ(end.data_after, trailing ? 1 : 0);
            EXPECT_EQ(end.data_after_bit, uint64_t(fed.size() == data.size() ? fed.size() * 8 : data.size() * 8));
            EXPECT_EQ(kg4_decoder_rows(d), uint64_t(b.height));
            kg4_decoder_free(d);
        }
    }
}

// Damaged rows through the library: the runs reported are the rows that
// differ from the page; with a limit (PDF DamagedRowsBeforeError) decoding
// stops at the damaged row after it, the rest white.
TEST(LibraryGroup3, DamagedRunsAndTheirLimit) {
    const Bitmap b = fixtures::TextLike(500, 40, 9);
    auto strip = fixtures::EncodeG3WithLibtiff(b, {3, 0, 1, 0})[0];
    // Where each end-of-line code ends (the bit after its 1).
    std::vector<size_t> eolEnds;
    size_t zeros = 0;
    for (size_t i = 0; i < strip.size() * 8; ++i) {
        const bool bit = (strip[i / 8] >> (7 - i % 8)) & 1;
        if (!bit) {
            ++zeros;
            continue;
        }
        if (zeros >= 11) eolEnds.push_back(i + 1);
        zeros = 0;
    }
    ASSERT_EQ(eolEnds.size(), size_t(b.height));
    // Damage two rows of text (rows with long codes: a blank row's two codes
    // are short enough for a flipped bit to take the end-of-line code after
    // them into a code): a bit flipped in the middle of each one's codes.
    std::vector<uint8_t> damaged = strip;
    for (size_t from : {size_t(8), size_t(22)}) {
        size_t row = from;
        while (row + 1 < eolEnds.size() && eolEnds[row + 1] - eolEnds[row] < 80) ++row;
        ASSERT_LT(row + 1, eolEnds.size());
        const size_t bit = (eolEnds[row] + eolEnds[row + 1] - 12) / 2;
        damaged[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
    }
    kg4_options o = Options(b, KG4_CODING_G3_1D);
    const size_t rowBytes = size_t(b.width + 7) / 8;
    std::vector<uint8_t> bitmap(rowBytes * size_t(b.height));
    char message[400];
    uint64_t made = 0;
    const kg4_status status = kg4_decode_bitmap_with(damaged.data(), damaged.size(), &o, bitmap.data(), rowBytes,
                                                     uint64_t(b.height), &made, message, sizeof message);
    ASSERT_EQ(status, KG4_DAMAGED_ROWS) << message;
    EXPECT_EQ(made, uint64_t(b.height));
    EXPECT_NE(std::string(message).find("damaged"), std::string::npos) << message;
    std::vector<uint64_t> differ;
    const std::vector<uint8_t> page = Packed(b);
    for (int y = 0; y < b.height; ++y)
        if (std::memcmp(bitmap.data() + size_t(y) * rowBytes, page.data() + size_t(y) * rowBytes, rowBytes) != 0)
            differ.push_back(uint64_t(y));

    kg4_decoder* d = nullptr;
    o.expected_rows = uint64_t(b.height);
    ASSERT_EQ(kg4_decoder_create_with(&d, &o), KG4_OK);
    ASSERT_EQ(kg4_feed(d, damaged.data(), damaged.size()), KG4_OK);
    EXPECT_EQ(kg4_finish(d), KG4_DAMAGED_ROWS);
    uint64_t count = 0;
    size_t runs = 0;
    ASSERT_EQ(kg4_decoder_damage(d, &count, &runs), KG4_OK);
    std::vector<uint64_t> reported;
    for (size_t i = 0; i < runs; ++i) {
        uint64_t first = 0, last = 0;
        ASSERT_EQ(kg4_decoder_damaged_run(d, i, &first, &last), KG4_OK);
        for (uint64_t y = first; y <= last; ++y) reported.push_back(y);
    }
    EXPECT_EQ(kg4_decoder_damaged_run(d, runs, nullptr, nullptr), KG4_ERR_PARAMETER);
    EXPECT_EQ(count, reported.size());
    EXPECT_EQ(reported, differ);
    kg4_decoder_free(d);

    // One damaged row allowed: the second stops decoding there.
    o.damage_limit = 1;
    o.damaged_rows_before_error = 1;
    std::fill(bitmap.begin(), bitmap.end(), 0xA5);
    EXPECT_EQ(kg4_decode_bitmap_with(damaged.data(), damaged.size(), &o, bitmap.data(), rowBytes, uint64_t(b.height),
                                     &made, message, sizeof message),
              KG4_ERR_DATA);
    EXPECT_EQ(made, differ.size() > 1 ? differ[1] : uint64_t(b.height)) << message;
    for (uint64_t y = made; y < uint64_t(b.height); ++y)
        EXPECT_EQ(bitmap[size_t(y) * rowBytes], 0) << "row " << y << " is white";
}

TEST(LibraryGroup3, OptionsAreChecked) {
    const Bitmap b = fixtures::Solid(16, 2, false);
    kg4_decoder* d = reinterpret_cast<kg4_decoder*>(1);
    kg4_options o = Options(b, KG4_CODING_G3_1D);
    EXPECT_EQ(kg4_decoder_create_with(&d, nullptr), KG4_ERR_PARAMETER);
    EXPECT_EQ(d, nullptr);
    o.size = sizeof o - 1;
    EXPECT_EQ(kg4_decoder_create_with(&d, &o), KG4_ERR_PARAMETER);
    // A coding outside the enum, as a C caller may pass it.
    o = Options(b, KG4_CODING_G3_1D);
    const int unknown = 9;
    std::memcpy(&o.coding, &unknown, sizeof unknown);
    EXPECT_EQ(kg4_decoder_create_with(&d, &o), KG4_ERR_PARAMETER);
    o = Options(b, KG4_CODING_G4);
    o.k = 2;
    EXPECT_EQ(kg4_decoder_create_with(&d, &o), KG4_ERR_PARAMETER);
    o = Options(b, KG4_CODING_G3_2D);
    o.k = -1;
    EXPECT_EQ(kg4_decoder_create_with(&d, &o), KG4_ERR_PARAMETER);
    o = Options(b, KG4_CODING_G3_1D);
    o.width = 0;
    EXPECT_EQ(kg4_decoder_create_with(&d, &o), KG4_ERR_PARAMETER);
    // Group 4 through the options is kg4_decoder_create.
    o = Options(b, KG4_CODING_G4);
    ASSERT_EQ(kg4_decoder_create_with(&d, &o), KG4_OK);
    const std::vector<uint8_t> eofb = fixtures::Bits("1 1 000000000001 000000000001");
    EXPECT_EQ(kg4_feed(d, eofb.data(), eofb.size()), KG4_OK);
    EXPECT_EQ(kg4_finish(d), KG4_OK);
    EXPECT_EQ(kg4_decoder_rows(d), 2u);
    kg4_decoder_free(d);
    EXPECT_STREQ(kg4_status_text(KG4_DAMAGED_ROWS), "KG4_DAMAGED_ROWS: rows were damaged; decoding went on after them");
}

}  // namespace
