// The Group 4 library against VexMain and against the bitmaps that libtiff
// encoded: the same records for every page however the bytes are cut, the
// packed rows of the source bitmaps, the refusals, damage and expected rows
// in the tool's words, and every block through the caller's allocator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "g4fixtures.h"
#include "library_support.h"
#include "runner.h"

namespace librarytest {
namespace {

namespace host = kestra::host;

// The module is loaded on the first call and kept for the whole test run. The decoding state
// belongs to the host::Instance that DecodeWithVexMain makes anew for each strip, so the tests can
// share this one object.
const host::Module& Module() {
    static const host::Module module(KESTRA_MODULE_PATH);
    return module;
}

// The records stay as the sink received them, with the leading 0 and the closing -1 that
// ElementsOf checks and takes off before a comparison. A failed Feed or End turns ok false, and
// the records made until then remain.
struct VexResult {
    std::vector<std::vector<int32_t>> records;
    bool ok = true;
};

// The same pieces through VexMain, any above the chunk limit split as the
// library splits them.
VexResult DecodeWithVexMain(std::span<const uint8_t> data, uint32_t width, int fillOrder, const Cut& cut) {
    VexResult result;
    host::Instance filter(Module(), 1);
    filter.SetRecordSink([&](std::span<const int32_t> r) { result.records.emplace_back(r.begin(), r.end()); });
    EXPECT_TRUE(filter.Begin({.width = int32_t(width), .fillOrder = fillOrder}));
    size_t at = 0;
    for (size_t size : PieceSizes(data.size(), cut)) {
        // A piece of kMaxChunkBytes + 5 goes in as two feeds, of kMaxChunkBytes and of 5 bytes.
        // Once a feed fails, the test on result.ok keeps this loop from running again, for this
        // piece and for those after it.
        for (size_t done = 0; done < size && result.ok;) {
            size_t piece = std::min(size - done, kMaxChunkBytes);
            result.ok = filter.Feed(data.subspan(at + done, piece)).ok();
            done += piece;
        }
        at += size;
    }
    // End is called on its own line, before the two results are joined: written as result.ok &&
    // filter.End().ok(), it would be skipped after a failed feed, and records that End delivers
    // would be missing from the comparison.
    bool ended = filter.End().ok();
    result.ok = result.ok && ended;
    return result;
}

// The size check comes first because the loop indexes both lists. An ASSERT leaves only this
// function, not the test that called it, so a caller must still guard its own indexing. A record
// without its framing turns into {-2} in ElementsOf and so shows up as a difference.
void ExpectSameRecords(const VexResult& vex, const LibraryResult& lib, const std::string& what) {
    ASSERT_EQ(vex.records.size(), lib.lines.size()) << what;
    for (size_t i = 0; i < lib.lines.size(); ++i)
        ASSERT_EQ(ElementsOf(vex.records[i]), lib.lines[i]) << what << ", line " << i;
}

// The array has three places so that a fill order of 1 or 2 is the index itself; place 0 stays
// empty. Whole gives the first strip, which is the entire page only where the page was encoded in
// one strip.
struct Page {
    fixtures::Bitmap bitmap;
    int rowsPerStrip;                              // the height: one strip
    std::vector<std::vector<uint8_t>> strips[3];   // by fill order
    const std::vector<uint8_t>& Whole(int fillOrder) const { return strips[fillOrder][0]; }
};

// Every fourth page in strips of 1 to 5 rows, each strip an image of its
// own, as the tool decodes them; the others in one strip.
std::vector<Page> Pages(const std::vector<fixtures::Bitmap>& bitmaps) {
    std::vector<Page> pages;
    for (size_t i = 0; i < bitmaps.size(); ++i) {
        const fixtures::Bitmap& b = bitmaps[i];
        // Page 1 gets strips of 1 row, page 5 of 2 rows, page 17 of 5 rows, and page 21 starts
        // again at 1 row. The 0 of the other pages asks EncodeG4 for a single strip.
        int rows = i % 4 == 1 ? 1 + int(i / 4) % 5 : 0;
        // The page keeps its height in place of that 0, so that the corpus test can work out a
        // strip's row count with the same std::min for both sorts of page.
        Page page{b, rows != 0 ? rows : b.height, {}};
        for (int fillOrder : {1, 2})
            page.strips[fillOrder] = fixtures::EncodeG4(b, {.fillOrder = fillOrder, .rowsPerStrip = rows});
        pages.push_back(std::move(page));
    }
    return pages;
}

// The pages are encoded once, on first use, and then shared by the corpus cases and the damage
// test. They are const, so a test that wants to change a strip has to copy it.
const std::vector<Page>& SmallPages() {
    static const std::vector<Page> pages = Pages(fixtures::SmallCorpus());
    return pages;
}

// Kept apart from SmallPages so that the larger corpus is encoded only when a case with `full` set
// runs.
const std::vector<Page>& FullPages() {
    static const std::vector<Page> pages = Pages(fixtures::Corpus());
    return pages;
}

// One way of running the corpus: which pages, how their bytes are cut, the fill order, and whether
// lines come by the callback or are pulled. The name also becomes the last part of the test's
// name, so it may hold only letters, digits and underscores and must be unique.
struct CorpusCase {
    const char* name;
    bool full;
    Cut cut;
    int fillOrder;
    bool pull;
};

// GoogleTest finds this overload through the parameter's namespace and prints the name; without
// it, a failing case would be shown as the raw bytes of the struct.
void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.name; }

class LibraryCorpus : public testing::TestWithParam<CorpusCase> {};

// Every page, in every cut: VexMain's records, and the source bitmap's rows.
TEST_P(LibraryCorpus, RecordsOfVexMainAndRowsOfTheBitmap) {
    const CorpusCase& c = GetParam();
    for (const Page& page : c.full ? FullPages() : SmallPages()) {
        const fixtures::Bitmap& b = page.bitmap;
        // y counts rows of the whole page and runs on from strip to strip, while r starts again at
        // 0 in each. The check after the loop that y reached the height shows that the strips
        // cover the page.
        int y = 0;
        for (const std::vector<uint8_t>& strip : page.strips[c.fillOrder]) {
            // The last strip may be shorter: a page of 7 rows in strips of 5 gives 5 and then 2.
            // The decoder is told this exact number, since a larger one would make it report
            // missing rows.
            const int rows = std::min(page.rowsPerStrip, b.height - y);
            // The stride is three bytes more than a row needs: a width of 17 gives 24 / 8 + 3 = 6,
            // where the row takes 3. This shows that a stride above the minimum is accepted;
            // DecodeWithLibrary keeps just the row's own bytes.
            LibrarySettings settings{.width = uint32_t(b.width), .fillOrder = c.fillOrder,
                                     .expectedRows = uint64_t(rows), .stride = size_t(b.width + 7) / 8 + 3,
                                     .pull = c.pull};
            LibraryResult lib = DecodeWithLibrary(strip, settings, c.cut);
            VexResult vex = DecodeWithVexMain(strip, uint32_t(b.width), c.fillOrder, c.cut);
            ASSERT_TRUE(vex.ok) << b.name;
            EXPECT_EQ(lib.status, KG4_OK) << b.name << ": " << lib.message;
            ExpectSameRecords(vex, lib, b.name);
            // This has to be an ASSERT, because the loop below indexes lib.packed by row and a
            // missing row would read past its end.
            ASSERT_EQ(lib.packed.size(), size_t(rows)) << b.name;
            for (int r = 0; r < rows; ++r, ++y)
                ASSERT_EQ(lib.packed[size_t(r)], fixtures::PackRow(b.row(y), b.width)) << b.name << ", row " << y;
        }
        EXPECT_EQ(y, b.height) << b.name;
    }
}

// In a Cut, {1} is one byte at a time, {0, 11} is random sizes from seed 11, and {SIZE_MAX} is one
// piece, since PieceSizes limits a size to the bytes left. The cases mix cuts, fill orders and
// both ways of taking lines without running each combination.
INSTANTIATE_TEST_SUITE_P(Cuts, LibraryCorpus,
                         testing::Values(CorpusCase{"Bytes", false, {1}, 1, false},
                                         CorpusCase{"Bytes_Reversed", false, {1}, 2, true},
                                         CorpusCase{"Sevens", false, {7}, 2, false},
                                         CorpusCase{"Random_Pulled", false, {0, 11}, 1, true},
                                         CorpusCase{"Whole", false, {SIZE_MAX}, 1, false},
                                         CorpusCase{"Full_Random", true, {0, 5}, 1, false},
                                         CorpusCase{"Full_Whole_Reversed", true, {SIZE_MAX}, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A strip above the chunk limit, fed whole: the library splits it.
TEST(Library, PieceAboveTheChunkLimit) {
    fixtures::Bitmap b = fixtures::Noise(3000, 400, 99, 50);
    std::vector<uint8_t> strip = fixtures::EncodeG4(b)[0];
    // A precondition of the test: above three limits, the single feed needs at least four chunks.
    // If the noise ever coded smaller than this, the splitting might not be reached and the
    // comparison would prove little.
    ASSERT_GT(strip.size(), 3 * kMaxChunkBytes);
    LibraryResult lib = DecodeWithLibrary(strip, {.width = 3000, .expectedRows = 400, .stride = 375}, {SIZE_MAX});
    // VexMain gets pieces of exactly the limit while the library got the whole strip in one call,
    // so equal records mean that the library's own splitting loses or repeats no byte.
    VexResult vex = DecodeWithVexMain(strip, 3000, 1, {kMaxChunkBytes});
    EXPECT_EQ(lib.status, KG4_OK) << lib.message;
    ExpectSameRecords(vex, lib, "noise");
    for (int y = 0; y < b.height; ++y) ASSERT_EQ(lib.packed[size_t(y)], fixtures::PackRow(b.row(y), b.width));
}

// Lines of more than 8000 elements reach the data-out target in pieces of
// 32000 bytes; the library joins them, for the callback and for pulling.
TEST(Library, RecordsInSeveralPieces) {
    fixtures::Bitmap b = fixtures::Noise(20000, 6, 41, 50);
    std::vector<uint8_t> strip = fixtures::EncodeG4(b)[0];
    for (bool pull : {false, true}) {
        LibraryResult lib =
            DecodeWithLibrary(strip, {.width = 20000, .expectedRows = 6, .stride = 2500, .pull = pull}, {0, 9});
        VexResult vex = DecodeWithVexMain(strip, 20000, 1, {0, 9});
        EXPECT_EQ(lib.status, KG4_OK) << lib.message;
        ExpectSameRecords(vex, lib, "noise 20000");
        ASSERT_GT(vex.records.size(), 0u);
        // Makes sure that the first record really is larger than one piece, so that the joining is
        // exercised. An element has 4 bytes, hence 32000 / 4 = 8000 elements to a piece.
        EXPECT_GT(vex.records[0].size() * sizeof(int32_t), kMaxPieceBytes);
        for (int y = 0; y < b.height; ++y) ASSERT_EQ(lib.packed[size_t(y)], fixtures::PackRow(b.row(y), b.width));
    }
}

// Damaged strips: the lines before the damage are VexMain's, delivered;
// the failure is reported where VexMain fails, in the tool's words.
TEST(Library, DamageStopsWhereVexMainStops) {
    int failures = 0;
    for (const Page& page : SmallPages()) {
        const fixtures::Bitmap& b = page.bitmap;
        std::vector<uint8_t> strip = page.Whole(1);
        // A strip of 90 bytes is damaged at byte 30 and, in a second run, at byte 45, so that
        // lines should exist both before and after the damage.
        for (size_t at : {strip.size() / 3, strip.size() / 2}) {
            std::vector<uint8_t> damaged = strip;
            // The exclusive or flips four bits, so the byte is certain to differ from the original
            // whatever it held.
            damaged[at] ^= 0xA5;
            for (Cut cut : {Cut{1}, Cut{0, 3}}) {
                VexResult vex = DecodeWithVexMain(damaged, uint32_t(b.width), 1, cut);
                // No expected rows are given here: with them, undecodable data after the last
                // expected row would be reported as KG4_EXTRA_DATA and not as the failure that
                // VexMain gives.
                LibraryResult lib = DecodeWithLibrary(damaged, {.width = uint32_t(b.width)}, cut);
                ExpectSameRecords(vex, lib, b.name);
                // Flipped bits can still form valid codes. Such a strip decodes to a wrong picture
                // without a failure, and then equal records are all that can be asked of the
                // library.
                if (vex.ok) continue;
                ++failures;
                EXPECT_EQ(lib.status, KG4_ERR_DATA) << b.name;
                // When the damage shows only in kg4_finish, no feed has failed and firstFailure is
                // still KG4_OK; the final status then stands in for it.
                EXPECT_EQ(lib.firstFailure == KG4_OK ? lib.status : lib.firstFailure, KG4_ERR_DATA);
                EXPECT_EQ(lib.rows, lib.lines.size());
                // Messages count rows from 1: after 12 good rows the failure is in row 13. Only
                // the start of the message is compared, so more text may follow.
                std::string expected = "row " + std::to_string(lib.rows + 1) +
                                       ": undecodable data: Invalid compression code; make sure input is good.";
                EXPECT_EQ(lib.message.substr(0, expected.size()), expected) << b.name;
            }
        }
    }
    EXPECT_GT(failures, 10);  // the damage does reach the failure path
}

// After a failure nothing is decoded, every call says the failure again,
// and the lines made before it can still be pulled.
TEST(Library, FailureIsFinal) {
    std::vector<uint8_t> junk = fixtures::Bits("00000000111111110000000011111111");
    fixtures::Bitmap b = fixtures::TextLike(640, 40, 3);
    std::vector<uint8_t> strip = fixtures::EncodeG4(b)[0];
    // Half a strip is not a failure to kg4_feed, which cannot know whether more bytes will come.
    // The junk that follows then brings the failure at a point where rows have already been made.
    strip.resize(strip.size() / 2);
    kg4_decoder* d = nullptr;
    ASSERT_EQ(kg4_decoder_create(&d, 640, 1, 0, 40, nullptr), KG4_OK);
    ASSERT_EQ(kg4_decoder_set_packed(d, 80), KG4_OK);
    EXPECT_EQ(kg4_feed(d, strip.data(), strip.size()), KG4_OK);
    uint64_t rows = kg4_decoder_rows(d);
    EXPECT_GT(rows, 0u);
    EXPECT_EQ(kg4_feed(d, junk.data(), junk.size()), KG4_ERR_DATA);
    EXPECT_EQ(kg4_feed(d, strip.data(), strip.size()), KG4_ERR_DATA);
    EXPECT_EQ(kg4_finish(d), KG4_ERR_DATA);
    EXPECT_EQ(kg4_finish(d), KG4_ERR_DATA);
    // Before kg4_finish a feed repeats the data failure; after it, a feed is a call out of order
    // and gives KG4_ERR_STATE. That refusal does not replace the decoder's own status, as the next
    // line checks.
    EXPECT_EQ(kg4_feed(d, strip.data(), 1), KG4_ERR_STATE);
    EXPECT_EQ(kg4_decoder_status(d), KG4_ERR_DATA);
    // The 99 is no row that the loop expects, so the first comparison with 0 passes only if
    // kg4_read_line really writes the row number.
    uint64_t row = 99, pulled = 0;
    const uint8_t* packed = nullptr;
    while (kg4_read_line(d, &row, nullptr, nullptr, &packed) == KG4_OK) {
        EXPECT_EQ(row, pulled);
        EXPECT_EQ(std::vector<uint8_t>(packed, packed + 80), fixtures::PackRow(b.row(int(pulled)), 640));
        ++pulled;
    }
    EXPECT_EQ(pulled, kg4_decoder_rows(d));
    // `rows` was taken before the junk was fed. A row completed during that feed may add to the
    // count, and it too has to match the bitmap in the loop above.
    EXPECT_GE(pulled, rows);
    kg4_decoder_free(d);
}

// The message is compared whole, so an empty one means that nothing may be reported. An `expected`
// of 0 stands for an unknown number of rows, and `delivered` counts the lines that reach the
// caller, not those found in the data.
struct RowsCase {
    const char* name;
    int rowsInData;      // rows of the bitmap libtiff encodes
    uint64_t expected;   // the decoder's expected rows
    bool junkAfter;      // undecodable bytes in place of the end-of-facsimile block
    kg4_status status;
    const char* message;
    uint64_t delivered;
};

void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

class LibraryRows : public testing::TestWithParam<RowsCase> {};

const char* const kJunk = "0000000011111111";

// Expected rows: fewer in the data is damage; more, or undecodable data
// after them, is reported and not delivered, as the tool says it of a strip.
TEST_P(LibraryRows, AsTheToolSaysIt) {
    const RowsCase& c = GetParam();
    // The junk cases use a white page because its code can be written by hand: 20 rows are 20 bits
    // of '1', and the junk follows directly. The other cases let libtiff encode a varied page.
    fixtures::Bitmap b = c.junkAfter ? fixtures::Solid(300, c.rowsInData, false)
                                     : fixtures::RandomRuns(300, c.rowsInData, 17, 12);
    // White rows are one vertical code each; after them, in place of the
    // end-of-facsimile block, bits that begin no code.
    std::vector<uint8_t> strip = c.junkAfter ? fixtures::Bits(std::string(size_t(c.rowsInData), '1') + kJunk, 2)
                                             : fixtures::EncodeG4(b)[0];
    for (bool pull : {false, true}) {
        LibraryResult lib =
            DecodeWithLibrary(strip, {.width = 300, .expectedRows = c.expected, .stride = 38, .pull = pull}, {0, 4});
        EXPECT_EQ(lib.status, c.status) << lib.message;
        EXPECT_EQ(lib.message, c.message);
        EXPECT_EQ(lib.lines.size(), c.delivered);
        for (size_t y = 0; y < lib.lines.size(); ++y) ASSERT_EQ(lib.packed[y], fixtures::PackRow(b.row(int(y)), 300));
    }
}

// With 23 rows in the data and 20 expected, 20 are delivered and the other 3 only counted in the
// message. The same junk after row 20 is extra data when 20 rows are expected, but a failure in
// row 21 when the number is unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryRows,
    testing::Values(
        RowsCase{"Exact", 20, 20, false, KG4_OK, "", 20},
        RowsCase{"Unknown", 20, 0, false, KG4_OK, "", 20},
        RowsCase{"Fewer", 12, 20, false, KG4_ERR_ROWS_MISSING, "the strip's data ends after 12 of its 20 rows", 12},
        RowsCase{"More", 23, 20, false, KG4_EXTRA_DATA,
                 "the strip's data holds 3 rows more than its 20; they are dropped", 20},
        RowsCase{"OneMore", 21, 20, false, KG4_EXTRA_DATA,
                 "the strip's data holds 1 rows more than its 20; they are dropped", 20},
        RowsCase{"JunkAfter", 20, 20, true, KG4_EXTRA_DATA,
                 "the strip's data holds undecodable data after its 20 rows; it is not read", 20},
        RowsCase{"MoreThenJunk", 22, 20, true, KG4_EXTRA_DATA,
                 "the strip's data holds 2 rows more than its 20 and then undecodable data; they are dropped", 20},
        RowsCase{"JunkUnknown", 20, 0, true, KG4_ERR_DATA,
                 "row 21: undecodable data: Invalid compression code; make sure input is good.", 20}),
    [](const auto& info) { return std::string(info.param.name); });

// Without bytes, PieceSizes returns no piece, so kg4_feed is not called and kg4_finish alone finds
// the strip empty. The 16 zero bytes give the same status with another message, although they are
// fed and hold no row.
TEST(Library, NoRowAtAll) {
    std::vector<uint8_t> zeros(16, 0);
    LibraryResult empty = DecodeWithLibrary({}, {.width = 100}, {1});
    EXPECT_EQ(empty.status, KG4_ERR_ROWS_MISSING);
    EXPECT_EQ(empty.message, "the strip is empty (0 bytes)");
    LibraryResult none = DecodeWithLibrary(zeros, {.width = 100, .expectedRows = 5}, {1});
    EXPECT_EQ(none.status, KG4_ERR_ROWS_MISSING);
    EXPECT_EQ(none.message, "no row could be decoded: the data may not be Group 4 at all");
}

// Each parameter outside its range is refused with its own status, and
// nothing is made.
TEST(Library, ParametersOutOfRange) {
    struct Create {
        const char* name;
        uint32_t width;
        int fillOrder;
        uint32_t flags;
    };
    for (const Create& c : {Create{"width 0", 0, 1, 0}, Create{"width above the bound", KG4_MAX_WIDTH + 1, 1, 0},
                            Create{"width UINT32_MAX", UINT32_MAX, 2, 0}, Create{"fill order 0", 8, 0, 0},
                            Create{"fill order 3", 8, 3, 0}, Create{"fill order -1", 8, -1, 0},
                            Create{"flag of the one-shot call", 8, 1, KG4_FLAG_ROWS_AT_MOST},
                            Create{"unknown flag", 8, 1, 0x80}}) {
        // The pointer starts as a non-null dummy, which is not dereferenced, so that the check
        // below proves that a refused create sets it to null.
        kg4_decoder* d = reinterpret_cast<kg4_decoder*>(const_cast<Create*>(&c));
        EXPECT_EQ(kg4_decoder_create(&d, c.width, c.fillOrder, c.flags, 0, nullptr), KG4_ERR_PARAMETER) << c.name;
        EXPECT_EQ(d, nullptr) << c.name;
    }
    EXPECT_EQ(kg4_decoder_create(nullptr, 8, 1, 0, 0, nullptr), KG4_ERR_PARAMETER);
    // An allocator with an allocation function but no function to free is refused as a whole.
    kg4_allocator half{[](void*, size_t size) { return std::malloc(size); }, nullptr, nullptr};
    kg4_decoder* d = nullptr;
    EXPECT_EQ(kg4_decoder_create(&d, 8, 1, 0, 0, &half), KG4_ERR_PARAMETER);

    ASSERT_EQ(kg4_decoder_create(&d, 17, 1, 0, 0, nullptr), KG4_OK);
    EXPECT_EQ(kg4_decoder_set_packed(d, 2), KG4_ERR_PARAMETER);  // 17 pels need 3 bytes
    EXPECT_EQ(kg4_decoder_set_packed(d, 3), KG4_OK);
    // A null pointer with a size is refused without harming the decoder: the next feed works and
    // the status is still KG4_OK. The empty feed after it counts as a feed all the same, and it is
    // what fixes the settings.
    EXPECT_EQ(kg4_feed(d, nullptr, 1), KG4_ERR_PARAMETER);
    EXPECT_EQ(kg4_feed(d, nullptr, 0), KG4_OK);
    EXPECT_EQ(kg4_decoder_set_packed(d, 3), KG4_ERR_STATE);  // settings are fixed once fed
    EXPECT_EQ(kg4_decoder_set_callback(d, nullptr, nullptr), KG4_ERR_STATE);
    EXPECT_EQ(kg4_decoder_status(d), KG4_OK);
    kg4_decoder_free(d);
    // A null decoder is answered by each of these calls with a status, an empty message or, for
    // kg4_decoder_free, by doing nothing.
    EXPECT_EQ(kg4_feed(nullptr, "", 0), KG4_ERR_PARAMETER);
    EXPECT_EQ(kg4_finish(nullptr), KG4_ERR_PARAMETER);
    EXPECT_EQ(kg4_read_line(nullptr, nullptr, nullptr, nullptr, nullptr), KG4_ERR_PARAMETER);
    EXPECT_STREQ(kg4_decoder_message(nullptr), "");
    kg4_decoder_free(nullptr);

    uint8_t bitmap[64];
    struct Shot {
        const char* name;
        const void* data;
        uint32_t width;
        int fillOrder;
        uint32_t flags;
        uint8_t* bitmap;
        size_t stride;
        uint64_t rows;
    };
    const uint8_t byte = 0;
    // Each case breaks one parameter, and its name is the exact message expected. A width of 9
    // needs (9 + 7) / 8 = 2 bytes, so a stride of 1 is too small; three rows of SIZE_MAX / 2 bytes
    // exceed a size_t.
    for (const Shot& s : {Shot{"data is NULL", nullptr, 8, 1, 0, bitmap, 1, 8},
                          Shot{"width is not between 1 and KG4_MAX_WIDTH", &byte, 0, 1, 0, bitmap, 1, 8},
                          Shot{"fill_order is neither 1 nor 2", &byte, 8, 3, 0, bitmap, 1, 8},
                          Shot{"flags has unknown bits", &byte, 8, 1, 0x10, bitmap, 1, 8},
                          Shot{"stride is less than (width + 7) / 8 bytes", &byte, 9, 1, 0, bitmap, 1, 8},
                          Shot{"rows is 0", &byte, 8, 1, 0, bitmap, 1, 0},
                          Shot{"bitmap is NULL", &byte, 8, 1, 0, nullptr, 1, 8},
                          Shot{"rows x stride does not fit a size_t", &byte, 8, 1, 0, bitmap, SIZE_MAX / 2, 3}}) {
        // Message and count start with values that a refusal must overwrite; otherwise a caller
        // could take leftovers for a result.
        char message[80] = "x";
        uint64_t made = 7;
        EXPECT_EQ(kg4_decode_bitmap(s.data, 1, s.width, s.fillOrder, s.flags, s.bitmap, s.stride, s.rows, &made,
                                    nullptr, message, sizeof message),
                  KG4_ERR_PARAMETER)
            << s.name;
        EXPECT_STREQ(message, s.name);
        EXPECT_EQ(made, 0u);
    }
}

// The line callback: stopping is a failure of its own; the decoder refuses
// calls on itself from inside it, while another decoder works there.
TEST(Library, Callback) {
    fixtures::Bitmap b = fixtures::TextLike(640, 30, 5);
    std::vector<uint8_t> strip = fixtures::EncodeG4(b)[0];
    struct State {
        kg4_decoder* self;
        kg4_decoder* other;
        const std::vector<uint8_t>* strip;
        std::vector<kg4_status> fromInside;
        // Rows are numbered from 0 in the callback, so stopping at 9 stops at the tenth row. That
        // row still counts: kg4_decoder_rows gives 10 and the message says row 10.
        uint64_t stopAt;
    } state{nullptr, nullptr, &strip, {}, 9};
    ASSERT_EQ(kg4_decoder_create(&state.self, 640, 1, 0, 30, nullptr), KG4_OK);
    ASSERT_EQ(kg4_decoder_create(&state.other, 640, 1, 0, 30, nullptr), KG4_OK);
    kg4_decoder_set_callback(
        state.self,
        [](void* user, uint64_t row, const int32_t*, size_t, const uint8_t*) -> int {
            auto* s = static_cast<State*>(user);
            if (row == 0) {
                // A braced list is evaluated from left to right, so the other decoder is fed
                // before it is finished. The four refused calls leave this decoder able to go on
                // to row 9.
                s->fromInside = {kg4_feed(s->self, s->strip->data(), 1), kg4_finish(s->self),
                                 kg4_decoder_set_packed(s->self, 0),
                                 kg4_read_line(s->self, nullptr, nullptr, nullptr, nullptr),
                                 kg4_feed(s->other, s->strip->data(), s->strip->size()), kg4_finish(s->other)};
                kg4_decoder_free(s->self);  // refused: the decoder is in use
            }
            return row == s->stopAt ? 1 : 0;
        },
        &state);
    EXPECT_EQ(kg4_feed(state.self, strip.data(), strip.size()), KG4_ERR_STOPPED);
    EXPECT_EQ(state.fromInside,
              (std::vector<kg4_status>{KG4_ERR_STATE, KG4_ERR_STATE, KG4_ERR_STATE, KG4_ERR_STATE, KG4_OK, KG4_OK}));
    EXPECT_EQ(kg4_decoder_rows(state.self), 10u);
    EXPECT_STREQ(kg4_decoder_message(state.self), "row 10: the line callback stopped decoding");
    EXPECT_EQ(kg4_finish(state.self), KG4_ERR_STOPPED);
    EXPECT_EQ(kg4_decoder_rows(state.other), 30u);
    kg4_decoder_free(state.self);
    kg4_decoder_free(state.other);
}

// The one-shot call: the source bitmap's rows at the caller's stride, the
// bytes between rows untouched, polarity, and rows the data lacks white.
TEST(Library, DecodeBitmap) {
    fixtures::Bitmap b = fixtures::DitheredGradient(203, 60);
    for (int fillOrder : {1, 2}) {
        std::vector<uint8_t> strip = fixtures::EncodeG4(b, {.fillOrder = fillOrder})[0];
        for (bool swapped : {false, true}) {
            // A row of 203 pels takes (203 + 7) / 8 = 26 bytes, which leaves 5 bytes between rows
            // at a stride of 31. The 0x5A fill shows whether any of these was written.
            const size_t rowBytes = 26, stride = 31;
            std::vector<uint8_t> bitmap(stride * 64, 0x5A);
            uint64_t made = 0;
            char message[200];
            kg4_status status =
                kg4_decode_bitmap(strip.data(), strip.size(), 203, fillOrder, swapped ? KG4_FLAG_BLACK_IS_1 : 0,
                                  bitmap.data(), stride, 64, &made, nullptr, message, sizeof message);
            EXPECT_EQ(status, KG4_ERR_ROWS_MISSING);
            EXPECT_STREQ(message, "the strip's data ends after 60 of its 64 rows; rows 61 to 64 are white");
            EXPECT_EQ(made, 60u);
            for (int y = 0; y < 64; ++y) {
                std::vector<uint8_t> want(rowBytes, 0);
                if (y < 60) want = fixtures::PackRow(b.row(y), 203);
                if (swapped)
                    for (size_t i = 0; i < rowBytes; ++i) want[i] = uint8_t(~want[i]);
                // The last byte holds 203 - 200 = 3 pels, in its top three bits. Inverting the
                // wanted row also set the 5 pad bits, and the mask 0xE0 clears them again.
                if (swapped) want[rowBytes - 1] &= 0xE0;  // pad bits stay 0
                const uint8_t* row = bitmap.data() + size_t(y) * stride;
                ASSERT_EQ(std::vector<uint8_t>(row, row + rowBytes), want) << "row " << y;
                for (size_t i = rowBytes; i < stride; ++i) ASSERT_EQ(row[i], 0x5A);
            }
            // With the rows as a bound alone, fewer is no damage.
            status = kg4_decode_bitmap(strip.data(), strip.size(), 203, fillOrder,
                                       KG4_FLAG_ROWS_AT_MOST | (swapped ? KG4_FLAG_BLACK_IS_1 : 0), bitmap.data(),
                                       stride, 64, &made, nullptr, message, sizeof message);
            EXPECT_EQ(status, KG4_OK);
            EXPECT_STREQ(message, "");
            // The buffer still has room for 64 rows, but 50 are asked for: of the 60 in the data,
            // 10 are counted and dropped.
            status = kg4_decode_bitmap(strip.data(), strip.size(), 203, fillOrder, 0, bitmap.data(), stride, 50,
                                       &made, nullptr, message, sizeof message);
            EXPECT_EQ(status, KG4_EXTRA_DATA);
            EXPECT_STREQ(message, "the strip's data holds 10 rows more than its 50; they are dropped");
            EXPECT_EQ(made, 50u);
        }
    }
}

// The caller's allocator: every block through it and back, and any one
// allocation that fails gives KG4_ERR_MEMORY, never a crash or a leak.
struct Counting {
    // `live` holds the blocks handed out and not yet returned, so an empty map at the end means no
    // leak. The default failAt is out of reach, which gives an allocator that does not fail on
    // purpose.
    std::map<void*, size_t> live;
    size_t calls = 0;
    size_t failAt = SIZE_MAX;  // the allocation (from 1) that fails
    size_t peak = 0;
};

// The allocator holds the address of `c`, so `c` must stay in place and outlive each decoder made
// with it.
kg4_allocator CountingAllocator(Counting& c) {
    return kg4_allocator{[](void* opaque, size_t size) -> void* {
                             auto* c = static_cast<Counting*>(opaque);
                             // The call is counted before the comparison, so failAt 1 refuses the
                             // very first block. Only that one call fails; later ones succeed
                             // again, which would expose a decoder that carried on after the
                             // failure.
                             if (++c->calls == c->failAt) return nullptr;
                             void* block = std::malloc(size);
                             c->live[block] = size;
                             c->peak = std::max(c->peak, c->live.size());
                             return block;
                         },
                         [](void* opaque, void* block) {
                             auto* c = static_cast<Counting*>(opaque);
                             // erase returns 0 for a block that is unknown or was already given
                             // back, so this catches a double free as well as a foreign pointer.
                             EXPECT_EQ(c->live.erase(block), 1u) << "a block the allocator did not give";
                             std::free(block);
                         },
                         &c};
}

TEST(Library, CallersAllocator) {
    fixtures::Bitmap b = fixtures::TextLike(640, 40, 8);
    for (int fillOrder : {1, 2}) {
        std::vector<uint8_t> strip = fixtures::EncodeG4(b, {.fillOrder = fillOrder})[0];
        for (bool pull : {false, true}) {
            // The first run has no failure and only counts the allocations. The loop below then
            // repeats the decoding once for each of them; the fixed seed of the cut keeps the
            // pieces the same from run to run.
            Counting all;
            kg4_allocator allocator = CountingAllocator(all);
            LibraryResult whole = DecodeWithLibrary(
                strip, {.width = 640, .fillOrder = fillOrder, .expectedRows = 40, .stride = 80, .pull = pull,
                        .allocator = &allocator},
                {0, 2});
            ASSERT_EQ(whole.status, KG4_OK) << whole.message;
            EXPECT_TRUE(all.live.empty());
            // The decoder, its line buffers, its packed row, and for fill
            // order 2 a copy of every piece.
            EXPECT_GE(all.calls, fillOrder == 2 ? 4u + PieceSizes(strip.size(), {0, 2}).size() : 4u);
            for (size_t failAt = 1; failAt <= all.calls; ++failAt) {
                Counting c;
                c.failAt = failAt;
                kg4_allocator failing = CountingAllocator(c);
                LibraryResult r = DecodeWithLibrary(
                    strip, {.width = 640, .fillOrder = fillOrder, .expectedRows = 40, .stride = 80, .pull = pull,
                            .allocator = &failing},
                    {0, 2});
                EXPECT_TRUE(c.live.empty()) << "allocation " << failAt;
                // Nothing is delivered after the failure, not even by the end.
                if (r.linesAtFailure != SIZE_MAX) {
                    EXPECT_EQ(r.lines.size(), r.linesAtFailure) << failAt;
                }
                if (c.calls < failAt) continue;  // a stop before it: nothing to fail
                // firstFailure is looked at too, because it keeps an error from
                // kg4_decoder_set_packed or from a feed, whatever the final status says.
                EXPECT_TRUE(r.status == KG4_ERR_MEMORY || r.firstFailure == KG4_ERR_MEMORY ||
                            r.status == KG4_ERR_PARAMETER)
                    << "allocation " << failAt << ": " << kg4_status_text(r.status);
                // Rows delivered before the failure must still be right, so a failed allocation
                // may shorten the result but not corrupt it.
                for (size_t y = 0; y < r.packed.size(); ++y)
                    ASSERT_EQ(r.packed[y], fixtures::PackRow(b.row(int(y)), 640));
            }
        }
    }
    Counting shot;
    kg4_allocator allocator = CountingAllocator(shot);
    std::vector<uint8_t> strip = fixtures::EncodeG4(b)[0];
    std::vector<uint8_t> bitmap(80 * 40);
    EXPECT_EQ(kg4_decode_bitmap(strip.data(), strip.size(), 640, 1, 0, bitmap.data(), 80, 40, nullptr, &allocator,
                                nullptr, 0),
              KG4_OK);
    // Without this check, the empty map below would also pass if the one-shot call ignored the
    // caller's allocator.
    EXPECT_GT(shot.calls, 0u);
    EXPECT_TRUE(shot.live.empty());
}

TEST(Library, Version) {
    // Compares what the linked library reports with the macros of the header, so a header and a
    // library that do not belong together are noticed.
    EXPECT_EQ(kg4_version(), uint32_t(KG4_VERSION));
    EXPECT_STREQ(kg4_version_string(), KG4_VERSION_STRING);
    EXPECT_EQ(KG4_VERSION, 0x010000);
    EXPECT_STREQ(kg4_status_text(KG4_ERR_DATA), "KG4_ERR_DATA: undecodable data");
    // A value outside the enumeration gives a fixed text and not a null pointer, so the result can
    // be printed without a check.
    EXPECT_STREQ(kg4_status_text(kg4_status(42)), "unknown kg4_status");
}

}  // namespace
}  // namespace librarytest
