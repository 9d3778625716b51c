// The Group 4 library against VexMain and against the bitmaps that libtiff
// encoded: the same records for every page however the bytes are cut, the
// packed rows of the source bitmaps, the refusals, damage and expected rows
// in the tool's words, and every block through the caller's allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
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

// The module is loaded on the first call and kept for the life of the process, so the many VexMain
// decodes below each make a new host::Instance but share this one load. C++ makes the first
// initialization of a function-local static happen once, even with several threads.
const host::Module& Module() {
    static const host::Module module(KESTRA_MODULE_PATH);
    return module;
}

// The records are kept as the module emitted them, with the leading 0 and the closing -1 that
// ElementsOf strips before a comparison. ok turns false when a feed or the end fails, and the
// records gathered up to then stay.
struct VexResult {
    std::vector<std::vector<int32_t>> records;
    bool ok = true;
};

// The same pieces through VexMain, any above the chunk limit split as the
// library splits them.
VexResult DecodeWithVexMain(std::span<const uint8_t> data, uint32_t width, int fillOrder, const Cut& cut) {
    VexResult result;
    host::Instance filter(Module(), 1);
    // The sink copies each record out of its span into result, which outlives the filter: the
    // filter is a local of this function and is gone when the result is returned.
    filter.SetRecordSink([&](std::span<const int32_t> r) { result.records.emplace_back(r.begin(), r.end()); });
    EXPECT_TRUE(filter.Begin({.width = int32_t(width), .fillOrder = fillOrder}));
    size_t at = 0;
    for (size_t size : PieceSizes(data.size(), cut)) {
        // A piece larger than kMaxChunkBytes is fed in several parts: one of two and a half limits
        // goes in as limit, limit, half. After a failed feed the ok test keeps this loop from
        // running again, so the remaining pieces are walked over without being fed.
        for (size_t done = 0; done < size && result.ok;) {
            size_t piece = std::min(size - done, kMaxChunkBytes);
            result.ok = filter.Feed(data.subspan(at + done, piece)).ok();
            done += piece;
        }
        at += size;
    }
    // End is called even after a failed feed, and its result goes into a variable of its own:
    // written as result.ok && filter.End().ok(), the short circuit would skip the call in just
    // that case.
    bool ended = filter.End().ok();
    result.ok = result.ok && ended;
    return result;
}

// The counts are compared first, so the index below is valid for both lists. A failed ASSERT here
// returns from this helper alone; the calling test goes on, and so must not take the lists to be
// equal afterwards.
void ExpectSameRecords(const VexResult& vex, const LibraryResult& lib, const std::string& what) {
    ASSERT_EQ(vex.records.size(), lib.lines.size()) << what;
    for (size_t i = 0; i < lib.lines.size(); ++i)
        ASSERT_EQ(ElementsOf(vex.records[i]), lib.lines[i]) << what << ", line " << i;
}

// One source bitmap with its encoded forms. strips is indexed by the fill order itself, 1 or 2, so
// element 0 stays empty; each entry is a list of strips, and each strip is a byte vector of its
// own.
struct Page {
    fixtures::Bitmap bitmap;
    int rowsPerStrip;                              // the height: one strip
    std::vector<std::vector<uint8_t>> strips[3];   // by fill order
    // Returns the first strip of the list. That is the entire page only when the page was encoded
    // as one strip; for a page cut into strips it is just the first rows, which is why
    // CorpusPagesEndWithTheirBlock checks the strip count before using it.
    const std::vector<uint8_t>& Whole(int fillOrder) const { return strips[fillOrder][0]; }
};

// Every fourth page in strips of 1 to 5 rows, each strip an image of its
// own, as the tool decodes them; the others in one strip.
std::vector<Page> Pages(const std::vector<fixtures::Bitmap>& bitmaps) {
    std::vector<Page> pages;
    for (size_t i = 0; i < bitmaps.size(); ++i) {
        const fixtures::Bitmap& b = bitmaps[i];
        // Pages 1, 5, 9 and so on are cut: page 1 gets 1 row per strip, page 5 gets 2, page 17
        // gets 1 + 4 % 5 = 5, and page 21 is back at 1. The others get 0, which asks the encoder
        // for a single strip.
        int rows = i % 4 == 1 ? 1 + int(i / 4) % 5 : 0;
        // The 0 that stands for one strip is replaced by the height here, so that the tests can
        // step through the rows with rowsPerStrip without a special case.
        Page page{b, rows != 0 ? rows : b.height, {}};
        for (int fillOrder : {1, 2})
            page.strips[fillOrder] = fixtures::EncodeG4(b, {.fillOrder = fillOrder, .rowsPerStrip = rows});
        pages.push_back(std::move(page));
    }
    return pages;
}

// Encoded once, on first use, then shared by the tests that ask for it. It is handed out const, so
// a test that damages a strip has to work on a copy.
const std::vector<Page>& SmallPages() {
    static const std::vector<Page> pages = Pages(fixtures::SmallCorpus());
    return pages;
}

// Kept apart from SmallPages so that the full corpus is generated and encoded only when a case
// with full set runs.
const std::vector<Page>& FullPages() {
    static const std::vector<Page> pages = Pages(fixtures::Corpus());
    return pages;
}

// One way of running the corpus: which pages, how the bytes are cut, the fill order, and whether
// the lines are pulled with kg4_read_line or come through the callback. name becomes the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct CorpusCase {
    const char* name;
    bool full;
    Cut cut;
    int fillOrder;
    bool pull;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.name; }

class LibraryCorpus : public testing::TestWithParam<CorpusCase> {};

// Every page, in every cut: VexMain's records, and the source bitmap's rows.
TEST_P(LibraryCorpus, RecordsOfVexMainAndRowsOfTheBitmap) {
    const CorpusCase& c = GetParam();
    for (const Page& page : c.full ? FullPages() : SmallPages()) {
        const fixtures::Bitmap& b = page.bitmap;
        // y counts rows over the whole page while r below restarts with each strip. Each strip is
        // decoded by a fresh decoder that numbers its rows from 0, so the two must be kept apart.
        int y = 0;
        for (const std::vector<uint8_t>& strip : page.strips[c.fillOrder]) {
            // The last strip may be shorter than the rest: a page of 7 rows in strips of 3 gives
            // 3, 3 and 1.
            const int rows = std::min(page.rowsPerStrip, b.height - y);
            // The stride is three bytes more than a row needs, so it differs from the packed size:
            // at a width of 17 the row takes 3 bytes and the stride is 6. DecodeWithLibrary keeps
            // only the bytes of the row itself.
            LibrarySettings settings{.width = uint32_t(b.width), .fillOrder = c.fillOrder,
                                     .expectedRows = uint64_t(rows), .stride = size_t(b.width + 7) / 8 + 3,
                                     .pull = c.pull};
            LibraryResult lib = DecodeWithLibrary(strip, settings, c.cut);
            VexResult vex = DecodeWithVexMain(strip, uint32_t(b.width), c.fillOrder, c.cut);
            // VexMain is the reference here, so a page it cannot decode stops the test at once;
            // comparing the library with it would say nothing.
            ASSERT_TRUE(vex.ok) << b.name;
            EXPECT_EQ(lib.status, KG4_OK) << b.name << ": " << lib.message;
            ExpectSameRecords(vex, lib, b.name);
            // Checked before the loop that indexes packed. It also shows that the stride took
            // effect, since without packed rows this list would be empty.
            ASSERT_EQ(lib.packed.size(), size_t(rows)) << b.name;
            for (int r = 0; r < rows; ++r, ++y)
                ASSERT_EQ(lib.packed[size_t(r)], fixtures::PackRow(b.row(y), b.width)) << b.name << ", row " << y;
        }
        // Together the strips must have covered the bitmap exactly, so a strip too many or too few
        // cannot go unnoticed even though the rows that were compared agreed.
        EXPECT_EQ(y, b.height) << b.name;
    }
}

// A Cut of {1} means pieces of one byte, {0, 11} random sizes drawn with seed 11, and {SIZE_MAX}
// one piece, because PieceSizes limits each piece to the bytes left. The cases mix cuts, fill
// orders and pulling rather than crossing them all, and only the last two use the full corpus.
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
    // A guard on the input: if the encoder gave a smaller strip, the single feed below would no
    // longer have to be split into several chunks and the test would pass without testing that.
    ASSERT_GT(strip.size(), 3 * kMaxChunkBytes);
    // SIZE_MAX makes PieceSizes return one piece, so the library gets the strip in a single
    // kg4_feed. The stride of 375 is 3000 / 8, a row with no spare bytes.
    LibraryResult lib = DecodeWithLibrary(strip, {.width = 3000, .expectedRows = 400, .stride = 375}, {SIZE_MAX});
    // Here the cutting at the chunk limit is done by PieceSizes, so the inner loop of
    // DecodeWithVexMain has nothing left to split. Both sides should therefore see the same chunk
    // boundaries.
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
    // The same strip is run with the callback and with pulling, because joined records must come
    // out whole on both routes.
    for (bool pull : {false, true}) {
        LibraryResult lib =
            DecodeWithLibrary(strip, {.width = 20000, .expectedRows = 6, .stride = 2500, .pull = pull}, {0, 9});
        VexResult vex = DecodeWithVexMain(strip, 20000, 1, {0, 9});
        EXPECT_EQ(lib.status, KG4_OK) << lib.message;
        ExpectSameRecords(vex, lib, "noise 20000");
        // Stops the test before records[0] is read from an empty list.
        ASSERT_GT(vex.records.size(), 0u);
        // Proves that the input is long enough to matter: at 4 bytes an element, the first record
        // must be larger than one data-out piece. With a narrower page the joining would never be
        // reached.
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
        // The damage is put a third and half of the way into the strip, so that rows have a chance
        // of being decoded before it is reached.
        for (size_t at : {strip.size() / 3, strip.size() / 2}) {
            std::vector<uint8_t> damaged = strip;
            // 0xA5 has four bits set, so the exclusive or flips four bits of the byte and can
            // never leave it as it was.
            damaged[at] ^= 0xA5;
            for (Cut cut : {Cut{1}, Cut{0, 3}}) {
                VexResult vex = DecodeWithVexMain(damaged, uint32_t(b.width), 1, cut);
                LibraryResult lib = DecodeWithLibrary(damaged, {.width = uint32_t(b.width)}, cut);
                // The records are compared whether or not VexMain failed. Flipped bits can still
                // form valid codes, and then both decoders have to produce the same wrong picture.
                ExpectSameRecords(vex, lib, b.name);
                if (vex.ok) continue;
                ++failures;
                EXPECT_EQ(lib.status, KG4_ERR_DATA) << b.name;
                // The failure may come out of a feed or only at kg4_finish, when the last bits are
                // settled. Whichever reported first must say KG4_ERR_DATA.
                EXPECT_EQ(lib.firstFailure == KG4_OK ? lib.status : lib.firstFailure, KG4_ERR_DATA);
                EXPECT_EQ(lib.rows, lib.lines.size());
                // Rows in messages are counted from 1, and the failing row is the one after those
                // delivered: with 7 lines out, the text starts with "row 8". The byte number is
                // left out of the comparison, which is why only the beginning is checked.
                std::string expected = "row " + std::to_string(lib.rows + 1) + ": no Group 4 code fits the bits at byte ";
                EXPECT_EQ(lib.message.substr(0, expected.size()), expected) << b.name;
            }
        }
    }
    EXPECT_GT(failures, 10);  // the damage does reach the failure path
}

// After a failure nothing is decoded, every call says the failure again,
// and the lines made before it can still be pulled.
TEST(Library, FailureIsFinal) {
    // Four bytes, 0x00 0xFF 0x00 0xFF, fed in the middle of a good stream to break it. The test
    // relies on this giving KG4_ERR_DATA after the half strip.
    std::vector<uint8_t> junk = fixtures::Bits("00000000111111110000000011111111");
    fixtures::Bitmap b = fixtures::TextLike(640, 40, 3);
    std::vector<uint8_t> strip = fixtures::EncodeG4(b)[0];
    // Half a strip decodes without error and leaves the decoder waiting for more, so there are
    // finished rows to pull later and the failure comes from the junk alone.
    strip.resize(strip.size() / 2);
    kg4_decoder* d = nullptr;
    ASSERT_EQ(kg4_decoder_create(&d, 640, 1, 0, 40, nullptr), KG4_OK);
    ASSERT_EQ(kg4_decoder_set_packed(d, 80), KG4_OK);
    EXPECT_EQ(kg4_feed(d, strip.data(), strip.size()), KG4_OK);
    uint64_t rows = kg4_decoder_rows(d);
    EXPECT_GT(rows, 0u);
    EXPECT_EQ(kg4_feed(d, junk.data(), junk.size()), KG4_ERR_DATA);
    // Good data after the failure changes nothing: the decoder does not look for a place to start
    // again, it repeats the status it failed with.
    EXPECT_EQ(kg4_feed(d, strip.data(), strip.size()), KG4_ERR_DATA);
    EXPECT_EQ(kg4_finish(d), KG4_ERR_DATA);
    EXPECT_EQ(kg4_finish(d), KG4_ERR_DATA);
    // Once kg4_finish has been called, a feed is a wrong order of calls and says KG4_ERR_STATE, no
    // longer the failure. The decoder's own status, asked for next, still holds the original
    // KG4_ERR_DATA.
    EXPECT_EQ(kg4_feed(d, strip.data(), 1), KG4_ERR_STATE);
    EXPECT_EQ(kg4_decoder_status(d), KG4_ERR_DATA);
    // row starts at 99 so that the comparison with pulled fails on the first line if kg4_read_line
    // does not write it.
    uint64_t row = 99, pulled = 0;
    const uint8_t* packed = nullptr;
    // No callback was set on this decoder, so its lines were kept for pulling. The null pointers
    // for elements and count show that a caller may ask for just the outputs it wants.
    while (kg4_read_line(d, &row, nullptr, nullptr, &packed) == KG4_OK) {
        EXPECT_EQ(row, pulled);
        EXPECT_EQ(std::vector<uint8_t>(packed, packed + 80), fixtures::PackRow(b.row(int(pulled)), 640));
        ++pulled;
    }
    EXPECT_EQ(pulled, kg4_decoder_rows(d));
    // The junk may still have completed a row that the half strip had begun, so the final count
    // can be above the one noted before it, but never below.
    EXPECT_GE(pulled, rows);
    kg4_decoder_free(d);
}

// --- How an image ended ------------------------------------------------------
//
// Streams put together from libtiff's coding of a page, with every bit
// position counted from the streams themselves: libtiff's strip of a page's
// first k rows is the coded rows followed by an end-of-facsimile block (two
// end-of-line codes, 000000000001) and zero pad bits, so its last 1 bit ends
// the block; and the coded rows of the first k rows are the first bits of
// the coded rows of all of them (each row is coded against the one before).

const std::string kEol = "000000000001";

// Writes the bytes out as '0' and '1', the highest bit first: 0xA0 becomes "10100000". An index
// into the string is thus a bit position in a stream of fill order 1; bytes of fill order 2 have
// to be reversed before they come here.
std::string BitsOf(const std::vector<uint8_t>& bytes) {
    std::string bits;
    for (uint8_t byte : bytes)
        for (int i = 7; i >= 0; --i) bits += char('0' + ((byte >> i) & 1));
    return bits;
}

// The bits of a libtiff strip before its end-of-facsimile block.
std::string CodedRows(const std::vector<uint8_t>& strip) {
    // Works backwards from the last 1 bit, which closes the 24-bit block, so the pad bits need no
    // separate count. If that bit has index 99, the block covers bits 76 to 99 and the coded rows
    // are the first 76 bits. The checks are EXPECTs because the fatal macros cannot be used in a
    // function that returns a value.
    const std::string bits = BitsOf(strip);
    const size_t last = bits.find_last_of('1');
    EXPECT_NE(last, std::string::npos);
    EXPECT_GE(last + 1, 24u);
    EXPECT_EQ(bits.substr(last + 1 - 24, 24), kEol + kEol);
    return bits.substr(0, last + 1 - 24);
}

// The length of T.6's mode code at the start of `bits` (table 1), or 0 for
// horizontal mode and anything else.
size_t ModeCodeLength(const std::string& bits) {
    // No code in the list is the beginning of another, so at most one can match and their order
    // does not matter. "0110" gives 3, and "001", the horizontal mode, gives 0. Bits shorter than
    // a code do not match it, because compare then sees strings of different lengths.
    for (const char* code : {"1", "011", "010", "0001", "000011", "000010", "0000011", "0000010"})
        if (bits.compare(0, std::strlen(code), code) == 0) return std::strlen(code);
    return 0;
}

// A page taken apart into the bits of its rows. prefix has one entry more than the page has rows,
// starting with the empty string, so prefix[k] is also the bit position where row k begins.
struct CodedPage {
    fixtures::Bitmap bitmap;
    std::vector<std::string> prefix;  // prefix[k]: the coded rows 0 to k - 1
    std::vector<uint8_t> strip;       // libtiff's strip of the whole page
    // The bits of row k alone: what the coding of k + 1 rows adds to that of k rows. k runs from 0
    // to the height less one.
    std::string rowBits(int k) const { return prefix[size_t(k) + 1].substr(prefix[size_t(k)].size()); }
};

// Encodes the page once for each number of rows from 1 to the height and takes the end block off
// each result. That costs one encoding per row, but the row boundaries then come from the encoder
// and not from the decoder under test.
CodedPage Code(const fixtures::Bitmap& b) {
    CodedPage page{b, {""}, fixtures::EncodeG4(b)[0]};
    for (int k = 1; k <= b.height; ++k) {
        fixtures::Bitmap first(b.width, k);
        // pels holds the rows one after another, one element a pel, so the first k rows are its
        // first width x k elements.
        std::copy(b.pels.begin(), b.pels.begin() + ptrdiff_t(size_t(b.width) * size_t(k)), first.pels.begin());
        page.prefix.push_back(CodedRows(fixtures::EncodeG4(first)[0]));
        // Each coding must begin with the one before it. If it did not, rowBits would cut at
        // places that are no row boundaries, and the positions counted in the cases below would be
        // worthless.
        EXPECT_EQ(page.prefix[size_t(k)].compare(0, page.prefix[size_t(k) - 1].size(), page.prefix[size_t(k) - 1]), 0)
            << "row " << k;
    }
    EXPECT_EQ(page.prefix.back(), CodedRows(page.strip));
    return page;
}

// The page behind the cases of the table, 160 pels wide and 24 rows high. Decoded passes the width
// 160 and the stride 20 as constants, so another width here needs a change there too.
const CodedPage& SmallCodedPage() {
    static const CodedPage page = Code(fixtures::RandomRuns(160, 24, 4, 12));
    return page;
}

// A row of the page whose first code is a vertical or pass code and that
// goes on after it.
int RowWithModeCodeFirst(const CodedPage& page) {
    // With 24 rows prefix has 25 entries, so the search runs from row 12 to row 23 and there are
    // whole rows in front of the one found.
    for (int k = int(page.prefix.size()) / 2; k + 1 < int(page.prefix.size()); ++k) {
        const std::string row = page.rowBits(k);
        const size_t first = ModeCodeLength(row);
        // The mode code must not be the entire row: a cut after it would then fall on a row
        // boundary and not inside the row.
        if (first != 0 && first < row.size()) return k;
    }
    // Marks the test as failed but still returns a valid row number, so the callers can build
    // their stream without a check of their own.
    ADD_FAILURE() << "no row with a mode code first";
    return 1;
}

// Returns the length of the string when no 1 follows, so a caller can test for data with a plain
// "less than size". from may equal the length; the search then finds nothing.
uint64_t FirstOne(const std::string& bits, size_t from) {
    size_t at = bits.find('1', from);
    return at == std::string::npos ? bits.size() : at;
}

// A stream and what the library must say of it. The positions are bit indexes counted from 0 in
// the order of the code bits, so one expectation serves both fill orders.
struct Expected {
    std::string bits;
    uint64_t expectedRows = 0;
    kg4_status status = KG4_OK;
    kg4_end_kind kind = KG4_END_NONE;
    int inRow = 0;
    // The number of whole rows decoded before the stop, which is also the index, from 0, of the
    // row where it happened. It can be larger than delivered when the stream holds more rows than
    // were expected.
    uint64_t row = 0;
    uint64_t codeBit = 0;
    uint64_t endBit = 0;
    int dataAfter = 0;
    uint64_t dataAfterBit = 0;  // when dataAfter; else the data's bits
    uint64_t beyond = 0;
    // Stays 0 in each case of the table. The value 1, for a row completed by zero bits after the
    // data, is tested in RowCompletedByTheZerosAfterTheData.
    int filled = 0;
    uint64_t delivered = 0;
    std::string message;  // exact, when not empty
};

// An image ended by an end code at `code` (`length` bits), the data's first
// 1 bit after it, if any, found in the stream itself.
Expected EndedAt(std::string bits, uint64_t expectedRows, kg4_status status, kg4_end_kind kind, int inRow,
                 uint64_t row, size_t code, size_t length) {
    Expected e;
    e.bits = std::move(bits);
    e.expectedRows = expectedRows;
    e.status = status;
    e.kind = kind;
    e.inRow = inRow;
    e.row = row;
    e.codeBit = code;
    // For a bad code the length is 0, so the end equals the start. The search for data then begins
    // at the bad code itself: with "0000001111" it finds the 1 six bits further on.
    e.endBit = code + length;
    const uint64_t one = FirstOne(e.bits, e.endBit);
    e.dataAfter = one < e.bits.size();
    e.dataAfterBit = one;
    // Rows above the expected number are decoded but not handed out: 24 rows in the data with 19
    // expected give 19. An expected number of 0 means unknown and sets no limit.
    e.delivered = expectedRows != 0 ? std::min(row, expectedRows) : row;
    return e;
}

Expected RanOut(std::string bits, uint64_t expectedRows, kg4_status status, kg4_end_kind kind, uint64_t row,
                size_t stop) {
    Expected e;
    e.bits = std::move(bits);
    e.expectedRows = expectedRows;
    e.status = status;
    e.kind = kind;
    // Inside a row or not follows from the kind alone when the data simply runs out, so the cases
    // need not state it twice.
    e.inRow = kind == KG4_END_DATA_IN_ROW;
    e.row = row;
    // No end code exists here, so both positions are the bit where the codes stopped.
    e.codeBit = e.endBit = stop;
    // A stream is passed as whole bytes, so its length is rounded up: 77 bits take 80.
    e.dataAfterBit = (e.bits.size() + 7) / 8 * 8;
    // A row that was only begun is not delivered. The exception, a row completed by the zero bits
    // after the data, does not go through this function.
    e.delivered = row;
    return e;
}

// A comma goes in front of a digit when the digits left, itself included, are a multiple of three.
// For 33980 that is so at index 2, with three digits left, giving 33,980. The test for i != 0
// keeps a number such as 980 from starting with a comma.
std::string Grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// make is a plain function pointer, so the lambdas of the table capture nothing and get the page
// as an argument. The table can thus be set up before main without encoding anything; the page is
// made when the first test runs.
struct EndCase {
    const char* name;
    Expected (*make)(const CodedPage& page);
};

// Shows the case by its name in GoogleTest's output, instead of as bytes that include a pointer.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// Each case joins strings of bits and takes its positions from their lengths, so the expectations
// do not depend on any decoder. The page has 24 rows; h stands for that number, and k for the
// number of whole rows in front of the cut or the inserted code.
const EndCase kEndCases[] = {
    {"Whole",
     [](const CodedPage& p) {
         const int h = p.bitmap.height;
         return EndedAt(p.prefix.back() + kEol + kEol, uint64_t(h), KG4_OK, KG4_END_EOFB, 0, uint64_t(h),
                        p.prefix.back().size(), 24);
     }},
    {"WholeRowsUnknown",
     [](const CodedPage& p) {
         // The same stream as before with no row count given: the end block alone is then enough
         // for KG4_OK.
         const int h = p.bitmap.height;
         return EndedAt(p.prefix.back() + kEol + kEol, 0, KG4_OK, KG4_END_EOFB, 0, uint64_t(h),
                        p.prefix.back().size(), 24);
     }},
    {"ShortButWhole",
     [](const CodedPage& p) {
         const uint64_t h = uint64_t(p.bitmap.height);
         // 34 rows are asked for and 24 come, but the stream ends properly with its block and only
         // fill bits after it. That is reported as KG4_ROWS_SHORT, not as the error
         // KG4_ERR_ROWS_MISSING that a cut stream gets.
         Expected e = EndedAt(p.prefix.back() + kEol + kEol, h + 10, KG4_ROWS_SHORT, KG4_END_EOFB, 0, h,
                              p.prefix.back().size(), 24);
         // Bytes in messages are counted from 1, hence codeBit / 8 + 1: a block at bit 800 starts
         // in byte 101. The row named is the first one not there, 25.
         e.message = "row " + std::to_string(h + 1) + ": an end-of-facsimile block at byte " +
                     Grouped(e.codeBit / 8 + 1) + " of " + Grouped((e.bits.size() + 7) / 8) + " ends the image after " +
                     std::to_string(h) + " of its " + std::to_string(h + 10) +
                     " rows; nothing but fill bits follows it";
         return e;
     }},
    {"RowsBeyond",
     [](const CodedPage& p) {
         const uint64_t h = uint64_t(p.bitmap.height);
         // 19 rows are expected and the data has 24. The decoder reads on to the block, so row is
         // 24 and the block is found at its true place, while EndedAt limits the rows delivered to
         // 19.
         Expected e = EndedAt(p.prefix.back() + kEol + kEol, h - 5, KG4_EXTRA_DATA, KG4_END_EOFB, 0, h,
                              p.prefix.back().size(), 24);
         e.beyond = 5;
         // The first row dropped is h - 4 = 20 when counted from 1, the one after the 19 that were
         // asked for.
         e.message = "row " + std::to_string(h - 4) + ": the data holds 5 rows more than its " + std::to_string(h - 5) +
                     "; they are dropped";
         return e;
     }},
    {"OneEndOfLineCode",
     [](const CodedPage& p) {
         // A single end-of-line code, 12 bits long, is accepted as the end of an image when
         // nothing follows it.
         const int h = p.bitmap.height;
         return EndedAt(p.prefix.back() + kEol, uint64_t(h), KG4_OK, KG4_END_EOL, 0, uint64_t(h),
                        p.prefix.back().size(), 12);
     }},
    {"BlockCutInItsSecondCode",
     [](const CodedPage& p) {
         // The second code breaks off after seven zeros, so only the first one counts: the kind is
         // KG4_END_EOL, 12 bits long, and the zeros left over are fill, not data.
         const int h = p.bitmap.height;
         return EndedAt(p.prefix.back() + kEol + "0000000", uint64_t(h) + 3, KG4_ROWS_SHORT, KG4_END_EOL, 0,
                        uint64_t(h), p.prefix.back().size(), 12);
     }},
    {"CutAtARowsEnd",
     [](const CodedPage& p) {
         // Rows 1 to 12 are in the data and the stream stops exactly between rows. With 24 rows
         // expected, the message names row 13 as the first one that is not there.
         const int k = p.bitmap.height / 2;
         Expected e = RanOut(p.prefix[size_t(k)], uint64_t(p.bitmap.height), KG4_ERR_ROWS_MISSING,
                             KG4_END_DATA_AT_ROW_END, uint64_t(k), p.prefix[size_t(k)].size());
         e.message = "row " + std::to_string(k + 1) + ": the data (" + Grouped((e.bits.size() + 7) / 8) +
                     " bytes) ends after " + std::to_string(k) + " of its " + std::to_string(p.bitmap.height) +
                     " rows, without an end code";
         return e;
     }},
    {"CutAtARowsEndRowsUnknown",
     [](const CodedPage& p) {
         // The same cut with no row count: nothing contradicts an image of 12 rows, so the status
         // is KG4_OK and only the kind tells that no end code was found.
         const int k = p.bitmap.height / 2;
         return RanOut(p.prefix[size_t(k)], 0, KG4_OK, KG4_END_DATA_AT_ROW_END, uint64_t(k), p.prefix[size_t(k)].size());
     }},
    {"CutInsideARow",
     [](const CodedPage& p) {
         // The stream stops after the first code of row k, a row known to go on. The stop is the
         // row's start plus the length of that code: a row beginning at bit 500 with a code of 3
         // bits stops at 503.
         const int k = RowWithModeCodeFirst(p);
         const size_t first = ModeCodeLength(p.rowBits(k));
         return RanOut(p.prefix[size_t(k)] + p.rowBits(k).substr(0, first), uint64_t(p.bitmap.height),
                       KG4_ERR_ROWS_MISSING, KG4_END_DATA_IN_ROW, uint64_t(k), p.prefix[size_t(k)].size() + first);
     }},
    {"CutInsideARowRowsUnknown",
     [](const CodedPage& p) {
         const int k = RowWithModeCodeFirst(p);
         const size_t first = ModeCodeLength(p.rowBits(k));
         // Unlike a cut between rows, a cut inside one is an error even when the row count is
         // unknown, because a row was begun and could not be finished.
         Expected e = RanOut(p.prefix[size_t(k)] + p.rowBits(k).substr(0, first), 0, KG4_ERR_ROWS_MISSING,
                             KG4_END_DATA_IN_ROW, uint64_t(k), p.prefix[size_t(k)].size() + first);
         e.message = "row " + std::to_string(k + 1) + ": the data (" + Grouped((e.bits.size() + 7) / 8) +
                     " bytes) ends inside the row after " + std::to_string(k) + " rows";
         return e;
     }},
    {"EndOfLineCodeBetweenRows",
     [](const CodedPage& p) {
         const int k = p.bitmap.height / 2;
         const std::string& before = p.prefix[size_t(k)];
         // An end-of-line code is slipped in between rows 12 and 13 and the rest of the page
         // follows it. The decoder must stop there and must not decode on, so 12 rows come out and
         // the rest is reported as data after the end.
         Expected e = EndedAt(before + kEol + p.prefix.back().substr(before.size()) + kEol + kEol,
                              uint64_t(p.bitmap.height), KG4_ERR_DATA_AFTER_END, KG4_END_EOL, 0, uint64_t(k),
                              before.size(), 12);
         const uint64_t bytes = (e.bits.size() + 7) / 8;
         // The bytes not decoded are counted from the byte that holds the first 1 bit after the
         // code. With 100 bytes in all and that bit at 645, which is in byte index 80, the message
         // says 20.
         e.message = "row " + std::to_string(k + 1) + ": an end-of-line code at byte " + Grouped(e.codeBit / 8 + 1) +
                     " of " + Grouped(bytes) + " ends the image after " + std::to_string(k) + " of its " +
                     std::to_string(p.bitmap.height) + " rows; the " + Grouped(bytes - e.dataAfterBit / 8) +
                     " bytes after it are not decoded";
         return e;
     }},
    {"EndOfLineCodeBetweenRowsRowsUnknown",
     [](const CodedPage& p) {
         const int k = p.bitmap.height / 2;
         const std::string& before = p.prefix[size_t(k)];
         // The same stream without a row count gives the milder KG4_EXTRA_DATA: the image may well
         // have ended there, and nothing shows that rows were lost.
         return EndedAt(before + kEol + p.prefix.back().substr(before.size()) + kEol + kEol, 0, KG4_EXTRA_DATA,
                        KG4_END_EOL, 0, uint64_t(k), before.size(), 12);
     }},
    {"BlockBetweenRows",
     [](const CodedPage& p) {
         // 24 / 3 = 8 whole rows stand before the block. Both of its codes are there, so the kind
         // is KG4_END_EOFB and its length 24, against 12 for the single code above.
         const int k = p.bitmap.height / 3;
         const std::string& before = p.prefix[size_t(k)];
         return EndedAt(before + kEol + kEol + p.prefix.back().substr(before.size()) + kEol + kEol,
                        uint64_t(p.bitmap.height), KG4_ERR_DATA_AFTER_END, KG4_END_EOFB, 0, uint64_t(k),
                        before.size(), 24);
     }},
    {"EndOfLineCodeInsideARow",
     [](const CodedPage& p) {
         const int k = RowWithModeCodeFirst(p);
         const size_t first = ModeCodeLength(p.rowBits(k));
         const std::string before = p.prefix[size_t(k)] + p.rowBits(k).substr(0, first);
         // before is itself a beginning of the coded page, so substr(before.size()) goes on at the
         // very bit where the code was put in. Inside a row this is KG4_ERR_DATA_AFTER_END even
         // with the row count unknown, unlike the same code between rows.
         Expected e = EndedAt(before + kEol + p.prefix.back().substr(before.size()) + kEol + kEol, 0,
                              KG4_ERR_DATA_AFTER_END, KG4_END_EOL, 1, uint64_t(k), before.size(), 12);
         return e;
     }},
    {"EndOfLineCodeInsideTheLastRow",
     [](const CodedPage& p) {
         const int k = RowWithModeCodeFirst(p);
         const size_t first = ModeCodeLength(p.rowBits(k));
         const std::string before = p.prefix[size_t(k)] + p.rowBits(k).substr(0, first);
         // The block cuts off the row that RowWithModeCodeFirst found, and no rows are put after
         // it. Since a row was broken off, the status is KG4_ERR_ROWS_MISSING and not the
         // KG4_ROWS_SHORT of an end between rows.
         return EndedAt(before + kEol + kEol, uint64_t(p.bitmap.height), KG4_ERR_ROWS_MISSING, KG4_END_EOFB, 1,
                        uint64_t(k), before.size(), 24);
     }},
    {"ZeroBytesInTheRows",
     [](const CodedPage& p) {
         // 400 zero bytes: fill in front of an end-of-line code whose 1 is
         // the first 1 bit of the rows after them.
         const int k = p.bitmap.height / 2;
         const std::string& before = p.prefix[size_t(k)];
         const std::string after = p.prefix.back().substr(before.size());
         const std::string bits = before + std::string(3200, '0') + after + kEol + kEol;
         const size_t one = FirstOne(bits, before.size());
         // The code is taken to start at the first zero after the rows and to end with the 1, so
         // its length takes in the whole run of fill. If the 1 is 3202 bits after the rows, the
         // length is 3203.
         return EndedAt(bits, uint64_t(p.bitmap.height), KG4_ERR_DATA_AFTER_END, KG4_END_EOL, 0, uint64_t(k),
                        before.size(), one + 1 - before.size());
     }},
    {"UndecodableAtARowsStart",
     [](const CodedPage& p) {
         const int k = p.bitmap.height / 2;
         const std::string& before = p.prefix[size_t(k)];
         // Six zeros and then a 1 begin none of the mode codes in ModeCodeLength, nor the
         // horizontal code 001, and an end-of-line code needs eleven zeros. Nothing fits, and the
         // length passed is 0.
         Expected e = EndedAt(before + "0000001111" + p.prefix.back().substr(before.size()), uint64_t(p.bitmap.height),
                              KG4_ERR_DATA, KG4_END_BAD_CODE, 0, uint64_t(k), before.size(), 0);
         e.message = "row " + std::to_string(k + 1) + ": no Group 4 code fits the bits at byte " +
                     Grouped(e.codeBit / 8 + 1);
         return e;
     }},
    {"UndecodableInsideARow",
     [](const CodedPage& p) {
         const int k = RowWithModeCodeFirst(p);
         const size_t first = ModeCodeLength(p.rowBits(k));
         const std::string before = p.prefix[size_t(k)] + p.rowBits(k).substr(0, first);
         // The same bits after the first code of a row: the record has to say that the row was
         // begun, with the position behind the code that still decoded.
         return EndedAt(before + "0000001111", 0, KG4_ERR_DATA, KG4_END_BAD_CODE, 1, uint64_t(k), before.size(), 0);
     }},
    {"UndecodableAfterTheRows",
     [](const CodedPage& p) {
         const uint64_t h = uint64_t(p.bitmap.height);
         // Once the expected rows are all out, bits that cannot be decoded are only surplus, so
         // the status is KG4_EXTRA_DATA and not KG4_ERR_DATA.
         return EndedAt(p.prefix.back() + "0000001111", h, KG4_EXTRA_DATA, KG4_END_BAD_CODE, 0, h,
                        p.prefix.back().size(), 0);
     }},
    {"UndecodableFirst",
     [](const CodedPage&) {
         // When not even one row was decoded, the message adds that the data may not be Group 4 at
         // all.
         Expected e = EndedAt("0000001111", 0, KG4_ERR_DATA, KG4_END_BAD_CODE, 0, 0, 0, 0);
         e.message = "row 1: no Group 4 code fits the bits at byte 1; no row could be decoded: the data may not be "
                     "Group 4 at all";
         return e;
     }},
    {"TwoImagesBackToBack",
     [](const CodedPage& p) {
         // p.strip is taken with its pad bits, so the second image begins on a byte boundary, as
         // two files joined together would. Only the first image is decoded.
         const std::string one = BitsOf(p.strip);
         return EndedAt(one + one, 0, KG4_EXTRA_DATA, KG4_END_EOFB, 0, uint64_t(p.bitmap.height),
                        p.prefix.back().size(), 24);
     }},
    {"TwoImagesForTheRowsOfTwo",
     [](const CodedPage& p) {
         const std::string one = BitsOf(p.strip);
         const uint64_t h = uint64_t(p.bitmap.height);
         // Even when the caller asks for 48 rows, the second image is not joined to the first: 24
         // rows are delivered and the status is an error.
         return EndedAt(one + one, 2 * h, KG4_ERR_DATA_AFTER_END, KG4_END_EOFB, 0, h, p.prefix.back().size(), 24);
     }},
    {"Empty",
     [](const CodedPage&) {
         // The empty input has a message of its own that does not start with a row number; the
         // check of the message form in the test allows for this kind of end.
         Expected e = RanOut("", 10, KG4_ERR_ROWS_MISSING, KG4_END_DATA_AT_ROW_END, 0, 0);
         e.message = "the data is empty (0 bytes)";
         return e;
     }},
    {"FillAlone",
     [](const CodedPage&) {
         // 128 zero bits are 16 bytes of fill. Without a single row this is an error even though
         // the row count is unknown, whereas a cut after whole rows is not.
         Expected e = RanOut(std::string(128, '0'), 0, KG4_ERR_ROWS_MISSING, KG4_END_DATA_AT_ROW_END, 0, 0);
         e.message = "row 1: the data (16 bytes) holds no row, only fill bits";
         return e;
     }},
    {"BlockAlone",
     [](const CodedPage&) {
         // A block with no rows in front of it is an error when the count is unknown. In the next
         // case, where 7 rows are asked for, the same stream is KG4_ROWS_SHORT.
         return EndedAt(kEol + kEol, 0, KG4_ERR_ROWS_MISSING, KG4_END_EOFB, 0, 0, 0, 24);
     }},
    {"BlockAloneForRows",
     [](const CodedPage&) { return EndedAt(kEol + kEol, 7, KG4_ROWS_SHORT, KG4_END_EOFB, 0, 0, 0, 24); }},
};

class LibraryEnd : public testing::TestWithParam<EndCase> {};

// Packs the bits into bytes, reverses the bits of each byte for fill order 2, and decodes them at
// the fixed width of the small page. out also receives the lines, the status and the message, for
// the callers that need more than the end record.
kg4_end Decoded(const Expected& e, int fillOrder, const Cut& cut, LibraryResult* out = nullptr) {
    std::vector<uint8_t> bytes = fixtures::Bits(e.bits);
    if (fillOrder == 2) bytes = fixtures::Reversed(bytes);
    LibraryResult r = DecodeWithLibrary(bytes, {.width = 160, .fillOrder = fillOrder, .expectedRows = e.expectedRows,
                                                .stride = 20},
                                        cut);
    if (out != nullptr) *out = r;
    return r.end;
}

// Used to compare two end records as well as to explain a failure. It writes out the fields except
// size and expected_rows, so a field added to kg4_end has to be added here too, or differences in
// it between two cuts will not be seen.
std::string Describe(const kg4_end& e) {
    return "kind " + std::to_string(e.kind) + " in_row " + std::to_string(e.in_row) + " row " + std::to_string(e.row) +
           " code " + std::to_string(e.code_bit) + " end " + std::to_string(e.end_bit) + " of " +
           std::to_string(e.data_bits) + " after " + std::to_string(e.data_after) + "@" +
           std::to_string(e.data_after_bit) + " beyond " + std::to_string(e.rows_beyond) + " filled " +
           std::to_string(e.filled);
}

// Each way of ending, in both fill orders: the record's kind and bits as
// the stream was put together, the status, the rows delivered (the page's),
// and the same record however the data is cut.
TEST_P(LibraryEnd, AsThePutTogetherStreamSays) {
    const CodedPage& page = SmallCodedPage();
    const Expected e = GetParam().make(page);
    // The library can only count whole bytes, so the stream's bits are rounded up to 8.
    const uint64_t dataBits = (e.bits.size() + 7) / 8 * 8;
    for (int fillOrder : {1, 2}) {
        SCOPED_TRACE("fill order " + std::to_string(fillOrder));
        LibraryResult r;
        // Fed as one piece first. This record is checked field by field against the expectation,
        // and the cut runs further down are then only compared with it.
        const kg4_end end = Decoded(e, fillOrder, {SIZE_MAX}, &r);
        EXPECT_EQ(r.status, e.status) << kg4_status_text(r.status) << ": " << r.message;
        EXPECT_EQ(end.kind, e.kind) << Describe(end);
        EXPECT_EQ(end.in_row, e.inRow) << Describe(end);
        EXPECT_EQ(end.row, e.row) << Describe(end);
        EXPECT_EQ(end.code_bit, e.codeBit) << Describe(end);
        EXPECT_EQ(end.end_bit, e.endBit) << Describe(end);
        EXPECT_EQ(end.data_bits, dataBits);
        EXPECT_EQ(end.data_after, e.dataAfter) << Describe(end);
        // With nothing after the end, the position is the end of the data and not 0.
        EXPECT_EQ(end.data_after_bit, e.dataAfter ? e.dataAfterBit : dataBits) << Describe(end);
        EXPECT_EQ(end.expected_rows, e.expectedRows);
        EXPECT_EQ(end.rows_beyond, e.beyond);
        EXPECT_EQ(end.filled, e.filled);
        EXPECT_EQ(r.rows, e.delivered);
        ASSERT_EQ(r.packed.size(), e.delivered);
        for (size_t y = 0; y < r.packed.size(); ++y)
            ASSERT_EQ(r.packed[y], fixtures::PackRow(page.bitmap.row(int(y % size_t(page.bitmap.height))), 160)) << y;
        // The message is empty exactly when the status is KG4_OK, so KG4_ROWS_SHORT and
        // KG4_EXTRA_DATA must also explain themselves.
        EXPECT_EQ(r.message.empty(), r.status == KG4_OK) << r.message;
        if (!e.message.empty()) {
            EXPECT_EQ(r.message, e.message);
        }
        if (!r.message.empty()) {
            EXPECT_TRUE(r.message.rfind("row ", 0) == 0 || e.kind == KG4_END_DATA_AT_ROW_END) << r.message;
        }
        EXPECT_EQ(r.message.find("make sure"), std::string::npos);

        // Every cut in two, bytes one at a time, and random pieces.
        const size_t bytes = dataBits / 8;
        std::vector<Cut> cuts{{1}, {0, 3}, {0, 77}};
        for (const Cut& cut : cuts)
            ASSERT_EQ(Describe(Decoded(e, fillOrder, cut)), Describe(end)) << "pieces " << cut.size << "/" << cut.seed;
        // at runs from 1 to the last byte, so both parts hold something. A stream of one byte, or
        // the empty one, does not enter the loop.
        for (size_t at = 1; at < bytes; ++at) {
            std::vector<uint8_t> data = fixtures::Bits(e.bits);
            if (fillOrder == 2) data = fixtures::Reversed(data);
            kg4_decoder* d = nullptr;
            ASSERT_EQ(kg4_decoder_create(&d, 160, fillOrder, 0, e.expectedRows, nullptr), KG4_OK);
            // The results of the two feeds are left aside, since a stream may fail in either of
            // them depending on the cut. What must not depend on the cut is the status of
            // kg4_finish and the record.
            kg4_feed(d, data.data(), at);
            kg4_feed(d, data.data() + at, data.size() - at);
            const kg4_status status = kg4_finish(d);
            kg4_end split{};
            // size has to be set before the call: kg4_decoder_end uses it to tell how much of the
            // struct the caller has, and refuses one that is too small.
            split.size = sizeof split;
            ASSERT_EQ(kg4_decoder_end(d, &split), KG4_OK);
            kg4_decoder_free(d);
            ASSERT_EQ(Describe(split), Describe(end)) << "cut at byte " << at;
            ASSERT_EQ(status, r.status) << "cut at byte " << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryEnd, testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The data runs out inside a row's last code, and the zero bits standing
// for more data complete it: the row is delivered, and the record says that
// the data ran out inside it. Found in libtiff's coding of a few pages: a
// row whose codes end in zero bits, cut at a byte before its last ones.
TEST(Library, RowCompletedByTheZerosAfterTheData) {
    int found = 0;
    // The number of cases found is tested only between seeds, so a seed that has been started is
    // searched to its last row and found may end above 3.
    for (uint32_t seed = 1; seed <= 12 && found < 3; ++seed) {
        const CodedPage page = Code(fixtures::RandomRuns(160, 24, seed, 9));
        for (int k = 1; k < page.bitmap.height; ++k) {
            const std::string& through = page.prefix[size_t(k) + 1];
            // The number of zero bits at the end of row k's code. Only these can be replaced by
            // the zeros that stand in for data beyond the end.
            const size_t zeros = through.size() - through.find_last_of('1') - 1;
            const size_t cut = through.size() / 8 * 8;
            // Kept are rows whose bits after the last whole byte are all zeros. With 83 bits
            // ending in four zeros, the cut is at 80 and the three bits lost are zeros. Skipped
            // are rows that do not end in a zero or that end on a byte, those that would lose a 1,
            // and cuts that do not fall inside row k.
            if (zeros == 0 || through.size() - cut == 0 || through.size() - cut > zeros || cut <= page.prefix[size_t(k)].size())
                continue;
            ++found;
            const std::vector<uint8_t> data = fixtures::Bits(through.substr(0, cut));
            ASSERT_EQ(data.size() * 8, cut);
            for (uint64_t expected : {uint64_t(0), uint64_t(page.bitmap.height)}) {
                LibraryResult r = DecodeWithLibrary(data, {.width = 160, .expectedRows = expected, .stride = 20}, {0, 5});
                EXPECT_EQ(r.status, KG4_ERR_ROWS_MISSING) << r.message;
                EXPECT_EQ(r.end.kind, KG4_END_DATA_IN_ROW) << Describe(r.end);
                EXPECT_EQ(r.end.filled, 1);
                EXPECT_EQ(r.end.in_row, 1);
                // row counts the rows complete within the data, k, while kg4_decoder_rows gives k
                // + 1, because the row filled up with zeros is delivered as well.
                EXPECT_EQ(r.end.row, uint64_t(k));
                EXPECT_EQ(r.end.code_bit, cut);
                EXPECT_EQ(r.end.end_bit, cut);
                EXPECT_EQ(r.rows, uint64_t(k) + 1);
                ASSERT_EQ(r.packed.size(), size_t(k) + 1);
                for (int y = 0; y <= k; ++y) ASSERT_EQ(r.packed[size_t(y)], fixtures::PackRow(page.bitmap.row(y), 160));
                // The wording follows the row count: with 24 rows expected it says "of its 24
                // rows", otherwise "row" for one and "rows" for more.
                EXPECT_EQ(r.message, "row " + std::to_string(k + 1) + ": the data (" + std::to_string(data.size()) +
                                         " bytes) ends inside the row after " + std::to_string(k) +
                                         (expected != 0 ? " of its " + std::to_string(expected) + " rows"
                                                        : std::string(k == 1 ? " row" : " rows")) +
                                         "; zero bits in place of the rest complete it");
            }
        }
    }
    // Guards the search: if no page had such a row, the checks above would never have run and the
    // test would pass empty.
    EXPECT_GT(found, 0);
}

// Where the line decoder stopped, found again when the reader already holds
// the failing row's codes and its chunk is used up (an input of the fuzz
// target): nine rows one pel wide end at bit 50, then a row's VL1 (010) and
// horizontal mode (001) codes, and in place of its first run code an
// end-of-line code, 14 zeros and the 1 at bit 70.
TEST(Library, StopFoundFromTheReadersOwnBits) {
    // The literals are joined into 50 + 3 + 3 + 14 + 2 = 72 bits, which is nine bytes. They are
    // kept apart so that the rows, the two mode codes and the end-of-line code can be told from
    // one another.
    const std::string bits = "11101001100001111000100010110010000000100010000011" "010" "001" "00000000000000" "10";
    ASSERT_EQ(bits.size(), 72u);
    // The same stream as the bytes that found it, written out bit by bit.
    ASSERT_EQ(fixtures::Bits(bits), (std::vector<uint8_t>{0xe9, 0x87, 0x88, 0xb2, 0x02, 0x20, 0xd1, 0x00, 0x02}));
    // Different cuts leave different numbers of bits in the reader when the row fails, and each
    // must lead back to the same stop.
    for (const Cut& cut : {Cut{SIZE_MAX}, Cut{1}, Cut{2}, Cut{3}, Cut{4}}) {
        LibraryResult r = DecodeWithLibrary(fixtures::Bits(bits), {.width = 1}, cut);
        EXPECT_EQ(r.status, KG4_ERR_ROWS_MISSING) << r.message;
        EXPECT_EQ(r.rows, 9u);
        EXPECT_EQ(r.end.kind, KG4_END_EOL);
        EXPECT_EQ(r.end.in_row, 1);
        EXPECT_EQ(r.end.code_bit, 56u);  // after 010 and 001, at bit 50
        // The code needs only eleven zeros, but the three more in front of them are counted as
        // part of it. It therefore spans bits 56 to 70, and the end is one past its 1.
        EXPECT_EQ(r.end.end_bit, 71u);   // the 1 at bit 70
        EXPECT_EQ(r.end.data_after, 0);
    }
}

// Page by page of the corpus, as libtiff wrote it: whole, ended by its
// end-of-facsimile block at the bits the strip's last 1 bit gives.
TEST(Library, CorpusPagesEndWithTheirBlock) {
    for (const Page& page : SmallPages()) {
        // Whole returns only the first strip, which ends after that strip's rows and not after the
        // page's height, so pages in several strips are left out.
        if (page.strips[1].size() != 1) continue;
        const std::vector<uint8_t>& strip = page.Whole(1);
        const std::string bits = BitsOf(strip);
        // One past the last 1 bit, taken from the bytes of fill order 1. The same number holds for
        // order 2, because positions follow the order of the codes and not the layout inside the
        // bytes.
        const uint64_t end = bits.find_last_of('1') + 1;
        for (int fillOrder : {1, 2}) {
            LibraryResult r = DecodeWithLibrary(page.Whole(fillOrder), {.width = uint32_t(page.bitmap.width),
                                                                        .fillOrder = fillOrder,
                                                                        .expectedRows = uint64_t(page.bitmap.height)},
                                                {0, 9});
            EXPECT_EQ(r.status, KG4_OK) << page.bitmap.name;
            EXPECT_EQ(r.end.kind, KG4_END_EOFB) << page.bitmap.name;
            EXPECT_EQ(r.end.in_row, 0);
            EXPECT_EQ(r.end.row, uint64_t(page.bitmap.height));
            EXPECT_EQ(r.end.end_bit, end) << page.bitmap.name;
            EXPECT_EQ(r.end.code_bit, end - 24) << page.bitmap.name;
            EXPECT_EQ(r.end.data_after, 0);
            EXPECT_EQ(r.end.data_bits, strip.size() * 8);
        }
    }
}

// kg4_decoder_end: a NULL or too small struct is refused; a larger one (a
// later header's) gets the fields this library knows, and no byte beyond;
// before the end, the kind is none; from inside the callback, refused.
TEST(Library, EndRecordItself) {
    const CodedPage& page = SmallCodedPage();
    std::vector<uint8_t> strip = page.strip;
    kg4_decoder* d = nullptr;
    ASSERT_EQ(kg4_decoder_create(&d, 160, 1, 0, 0, nullptr), KG4_OK);
    EXPECT_EQ(kg4_decoder_end(d, nullptr), KG4_ERR_PARAMETER);
    kg4_end small{};
    // A size that ends just before the field filled, so the struct lacks that field and what comes
    // after it. It must be refused, not filled in part.
    small.size = offsetof(kg4_end, filled);
    EXPECT_EQ(kg4_decoder_end(d, &small), KG4_ERR_PARAMETER);
    EXPECT_EQ(kg4_decoder_end(nullptr, &small), KG4_ERR_PARAMETER);
    struct Later {
        kg4_end end;
        uint64_t more[4];
    } later;
    // The pattern makes any write beyond the known fields visible: the words of more are compared
    // with 0xAB in each byte after the call.
    std::memset(&later, 0xAB, sizeof later);
    later.end.size = sizeof later;
    ASSERT_EQ(kg4_feed(d, strip.data(), strip.size() / 2), KG4_OK);
    ASSERT_EQ(kg4_decoder_end(d, &later.end), KG4_OK);
    // size is left as the caller set it and is not replaced by the library's own size of the
    // struct, so the same struct can be passed again after the finish.
    EXPECT_EQ(later.end.size, sizeof later);
    EXPECT_EQ(later.end.kind, KG4_END_NONE);
    // Before the end the record counts the bytes fed so far, here half the strip at 8 bits each.
    EXPECT_EQ(later.end.data_bits, strip.size() / 2 * 8);
    for (uint64_t word : later.more) EXPECT_EQ(word, 0xABABABABABABABABu);
    // Size less half the size, not the half again, so that a strip with an odd number of bytes is
    // fed to its last one.
    ASSERT_EQ(kg4_feed(d, strip.data() + strip.size() / 2, strip.size() - strip.size() / 2), KG4_OK);
    ASSERT_EQ(kg4_finish(d), KG4_OK);
    ASSERT_EQ(kg4_decoder_end(d, &later.end), KG4_OK);
    EXPECT_EQ(later.end.kind, KG4_END_EOFB);
    kg4_decoder_free(d);

    ASSERT_EQ(kg4_decoder_create(&d, 160, 1, 0, 0, nullptr), KG4_OK);
    // status starts as KG4_OK, which the check below does not accept, so the test also fails if
    // the callback is never called.
    struct Inside {
        kg4_decoder* d;
        kg4_status status = KG4_OK;
    } inside{d};
    kg4_decoder_set_callback(
        d,
        [](void* user, uint64_t, const int32_t*, size_t, const uint8_t*) -> int {
            auto* in = static_cast<Inside*>(user);
            kg4_end e{};
            e.size = sizeof e;
            in->status = kg4_decoder_end(in->d, &e);
            return 0;
        },
        &inside);
    kg4_feed(d, strip.data(), strip.size());
    EXPECT_EQ(inside.status, KG4_ERR_STATE);
    kg4_decoder_free(d);
}

// Byte counts in the messages are grouped by thousands, as in "byte 33,980
// of 52,114".
TEST(Library, MessagesGroupTheBytes) {
    const fixtures::Bitmap b = fixtures::Noise(1600, 60, 5, 40);
    const std::vector<uint8_t> strip = fixtures::EncodeG4(b)[0];
    // The size must have at least five digits, so that a comma is due in the total the message
    // gives.
    ASSERT_GT(strip.size(), 10000u);
    std::vector<uint8_t> damaged = strip;
    // 400 zero bytes in the middle of the rows read as fill that ends in an end-of-line code at
    // the next 1 bit, as in the case ZeroBytesInTheRows. So the status is data after an end, not
    // undecodable data.
    std::fill(damaged.begin() + 5000, damaged.begin() + 5400, 0);
    LibraryResult r = DecodeWithLibrary(damaged, {.width = 1600, .expectedRows = 60}, {SIZE_MAX});
    ASSERT_EQ(r.status, KG4_ERR_DATA_AFTER_END) << r.message;
    const std::string total = Grouped(strip.size());
    EXPECT_NE(r.message.find(" of " + total + " ends the image after "), std::string::npos) << r.message;
    EXPECT_NE(r.message.find(",") , std::string::npos);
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
    // The values sit on both sides of each range: 0 and one above the largest width, 0 and 3
    // around the two fill orders. KG4_FLAG_ROWS_AT_MOST is a known flag, but one that only
    // kg4_decode_bitmap takes.
    for (const Create& c : {Create{"width 0", 0, 1, 0}, Create{"width above the bound", KG4_MAX_WIDTH + 1, 1, 0},
                            Create{"width UINT32_MAX", UINT32_MAX, 2, 0}, Create{"fill order 0", 8, 0, 0},
                            Create{"fill order 3", 8, 3, 0}, Create{"fill order -1", 8, -1, 0},
                            Create{"flag of the one-shot call", 8, 1, KG4_FLAG_ROWS_AT_MOST},
                            Create{"unknown flag", 8, 1, 0x80}}) {
        // d starts out as some address that is not null and is never read through, so the check
        // after the call proves that a refused kg4_decoder_create sets the pointer to null.
        kg4_decoder* d = reinterpret_cast<kg4_decoder*>(const_cast<Create*>(&c));
        EXPECT_EQ(kg4_decoder_create(&d, c.width, c.fillOrder, c.flags, 0, nullptr), KG4_ERR_PARAMETER) << c.name;
        EXPECT_EQ(d, nullptr) << c.name;
    }
    EXPECT_EQ(kg4_decoder_create(nullptr, 8, 1, 0, 0, nullptr), KG4_ERR_PARAMETER);
    // An allocator that can give blocks but has no function to take them back is refused as a
    // whole.
    kg4_allocator half{[](void*, size_t size) { return std::malloc(size); }, nullptr, nullptr};
    kg4_decoder* d = nullptr;
    EXPECT_EQ(kg4_decoder_create(&d, 8, 1, 0, 0, &half), KG4_ERR_PARAMETER);

    ASSERT_EQ(kg4_decoder_create(&d, 17, 1, 0, 0, nullptr), KG4_OK);
    EXPECT_EQ(kg4_decoder_set_packed(d, 2), KG4_ERR_PARAMETER);  // 17 pels need 3 bytes
    EXPECT_EQ(kg4_decoder_set_packed(d, 3), KG4_OK);
    // A null pointer is accepted only together with the size 0. Neither of these two feeds decodes
    // anything, yet afterwards the settings are fixed.
    EXPECT_EQ(kg4_feed(d, nullptr, 1), KG4_ERR_PARAMETER);
    EXPECT_EQ(kg4_feed(d, nullptr, 0), KG4_OK);
    EXPECT_EQ(kg4_decoder_set_packed(d, 3), KG4_ERR_STATE);  // settings are fixed once fed
    EXPECT_EQ(kg4_decoder_set_callback(d, nullptr, nullptr), KG4_ERR_STATE);
    // Refused calls do not mark the decoder as failed; its status remains that of the decoding.
    EXPECT_EQ(kg4_decoder_status(d), KG4_OK);
    kg4_decoder_free(d);
    EXPECT_EQ(kg4_feed(nullptr, "", 0), KG4_ERR_PARAMETER);
    EXPECT_EQ(kg4_finish(nullptr), KG4_ERR_PARAMETER);
    EXPECT_EQ(kg4_read_line(nullptr, nullptr, nullptr, nullptr, nullptr), KG4_ERR_PARAMETER);
    // Without a decoder the message is an empty string, not a null pointer, so it can be printed
    // without a test. Freeing null does nothing.
    EXPECT_STREQ(kg4_decoder_message(nullptr), "");
    kg4_decoder_free(nullptr);

    uint8_t bitmap[64];
    // name is also the exact message expected from kg4_decode_bitmap, so a change of wording in
    // the library has to be made here as well.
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
    // Each entry has just one thing wrong, so that the message can only be about that. In the
    // last, SIZE_MAX / 2 x 2 would still fit a size_t, but x 3 does not.
    for (const Shot& s : {Shot{"data is NULL", nullptr, 8, 1, 0, bitmap, 1, 8},
                          Shot{"width is not between 1 and KG4_MAX_WIDTH", &byte, 0, 1, 0, bitmap, 1, 8},
                          Shot{"fill_order is neither 1 nor 2", &byte, 8, 3, 0, bitmap, 1, 8},
                          Shot{"flags has unknown bits", &byte, 8, 1, 0x10, bitmap, 1, 8},
                          Shot{"stride is less than (width + 7) / 8 bytes", &byte, 9, 1, 0, bitmap, 1, 8},
                          Shot{"rows is 0", &byte, 8, 1, 0, bitmap, 1, 0},
                          Shot{"bitmap is NULL", &byte, 8, 1, 0, nullptr, 1, 8},
                          Shot{"rows x stride does not fit a size_t", &byte, 8, 1, 0, bitmap, SIZE_MAX / 2, 3}}) {
        // message and made start with values that a refused call must overwrite, so leaving them
        // untouched would show.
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
    // What the callback needs, passed through its user pointer since a C callback cannot capture.
    // fromInside collects the results so that they can be checked after the feed has returned.
    struct State {
        kg4_decoder* self;
        kg4_decoder* other;
        const std::vector<uint8_t>* strip;
        std::vector<kg4_status> fromInside;
        uint64_t stopAt;
    } state{nullptr, nullptr, &strip, {}, 9};
    ASSERT_EQ(kg4_decoder_create(&state.self, 640, 1, 0, 30, nullptr), KG4_OK);
    ASSERT_EQ(kg4_decoder_create(&state.other, 640, 1, 0, 30, nullptr), KG4_OK);
    kg4_decoder_set_callback(
        state.self,
        [](void* user, uint64_t row, const int32_t*, size_t, const uint8_t*) -> int {
            auto* s = static_cast<State*>(user);
            if (row == 0) {
                // Done in the first row only. The elements of a braced list are evaluated from
                // left to right, so the other decoder is fed before it is finished, and the
                // results stand in the order of the list compared below.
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
    // The callback stops at row 9, counted from 0. That row had been handed over, so it counts: 10
    // rows, and "row 10" in the message.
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
            // (203 + 7) / 8 = 26 bytes hold a row, and the stride of 31 leaves 5 bytes between
            // rows that the call must not touch.
            const size_t rowBytes = 26, stride = 31;
            // Room for 64 rows although the page has 60, filled with 0x5A so that untouched bytes
            // can be told from white and from black ones.
            std::vector<uint8_t> bitmap(stride * 64, 0x5A);
            uint64_t made = 0;
            char message[200];
            kg4_status status =
                kg4_decode_bitmap(strip.data(), strip.size(), 203, fillOrder, swapped ? KG4_FLAG_BLACK_IS_1 : 0,
                                  bitmap.data(), stride, 64, &made, nullptr, message, sizeof message);
            // BitsOf expects fill order 1, so a strip of order 2 is turned round first; the
            // block's position is the same for both.
            const std::string bits = BitsOf(fillOrder == 2 ? fixtures::Reversed(strip) : strip);
            const size_t code = bits.find_last_of('1') + 1 - 24;
            EXPECT_EQ(status, KG4_ROWS_SHORT);
            EXPECT_EQ(std::string(message), "row 61: an end-of-facsimile block at byte " + Grouped(code / 8 + 1) +
                                                " of " + Grouped(strip.size()) +
                                                " ends the image after 60 of its 64 rows; nothing but fill bits "
                                                "follows it; rows 61 to 64 are white");
            EXPECT_EQ(made, 60u);
            for (int y = 0; y < 64; ++y) {
                // The rows from 60 on are not in the data and are expected to be white, which is 0
                // bits in the normal polarity and 1 bits when swapped.
                std::vector<uint8_t> want(rowBytes, 0);
                if (y < 60) want = fixtures::PackRow(b.row(y), 203);
                if (swapped)
                    for (size_t i = 0; i < rowBytes; ++i) want[i] = uint8_t(~want[i]);
                // 203 is 25 x 8 + 3, so the last byte holds three pels in its top bits. 0xE0 keeps
                // those and clears the five pad bits that the inversion above has set.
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
            // The opposite case: 50 rows asked of a page of 60. The rows written count as made,
            // and the ten beyond them appear only in the message.
            status = kg4_decode_bitmap(strip.data(), strip.size(), 203, fillOrder, 0, bitmap.data(), stride, 50,
                                       &made, nullptr, message, sizeof message);
            EXPECT_EQ(status, KG4_EXTRA_DATA);
            EXPECT_STREQ(message, "row 51: the data holds 10 rows more than its 50; they are dropped");
            EXPECT_EQ(made, 50u);
        }
    }
}

// The caller's allocator: every block through it and back, and any one
// allocation that fails gives KG4_ERR_MEMORY, never a crash or a leak.
struct Counting {
    // The blocks handed out and not yet returned. An empty map at the end means that nothing
    // leaked.
    std::map<void*, size_t> live;
    // Counts requests, the refused one included, so a run without failures gives the number of
    // places where a failure can be tried.
    size_t calls = 0;
    size_t failAt = SIZE_MAX;  // the allocation (from 1) that fails
    size_t peak = 0;
};

// The allocator keeps a pointer to c, so c must live until the last block has been returned. The
// lambdas capture nothing and reach the counts through opaque, as the C interface demands.
kg4_allocator CountingAllocator(Counting& c) {
    return kg4_allocator{[](void* opaque, size_t size) -> void* {
                             auto* c = static_cast<Counting*>(opaque);
                             // Equality and not "at least": exactly one request is refused and
                             // later ones succeed, so the test sees whether the decoder stays
                             // failed when memory is there again.
                             if (++c->calls == c->failAt) return nullptr;
                             void* block = std::malloc(size);
                             c->live[block] = size;
                             c->peak = std::max(c->peak, c->live.size());
                             return block;
                         },
                         [](void* opaque, void* block) {
                             auto* c = static_cast<Counting*>(opaque);
                             // erase returns 1 only for a block that is still live, so a second
                             // release of a block shows here as well as a foreign pointer.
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
            // The first run lets each request succeed and measures how many there are; the loop
            // below then repeats the decoding once for each of them with that one refused.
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
                // Holds for a decoder that was never made as well: whatever kg4_decoder_create had
                // allocated before it failed must have been returned.
                EXPECT_TRUE(c.live.empty()) << "allocation " << failAt;
                // Nothing is delivered after the failure, not even by the end.
                if (r.linesAtFailure != SIZE_MAX) {
                    // linesAtFailure was noted when a feed first failed. The calls after it,
                    // kg4_finish among them, must not have added a line.
                    EXPECT_EQ(r.lines.size(), r.linesAtFailure) << failAt;
                }
                if (c.calls < failAt) continue;  // a stop before it: nothing to fail
                // If the packed row is what could not be allocated, only firstFailure tells:
                // DecodeWithLibrary puts the result of kg4_decoder_set_packed there and goes on
                // decoding.
                EXPECT_TRUE(r.status == KG4_ERR_MEMORY || r.firstFailure == KG4_ERR_MEMORY ||
                            r.status == KG4_ERR_PARAMETER)
                    << "allocation " << failAt << ": " << kg4_status_text(r.status);
                for (size_t y = 0; y < r.packed.size(); ++y)
                    ASSERT_EQ(r.packed[y], fixtures::PackRow(b.row(int(y)), 640));
            }
        }
    }
    Counting shot;
    kg4_allocator allocator = CountingAllocator(shot);
    std::vector<uint8_t> strip = fixtures::EncodeG4(b)[0];
    std::vector<uint8_t> bitmap(80 * 40);
    // The row count, the message buffer and its size may be left out, here as null, null and 0.
    EXPECT_EQ(kg4_decode_bitmap(strip.data(), strip.size(), 640, 1, 0, bitmap.data(), 80, 40, nullptr, &allocator,
                                nullptr, 0),
              KG4_OK);
    EXPECT_GT(shot.calls, 0u);
    EXPECT_TRUE(shot.live.empty());
}

// Strides no block can have are refused; one the allocator cannot give is
// a failed allocation, after which the decoder goes on with elements alone.
TEST(Library, PackedStrideBounds) {
    // Gives blocks of up to 1 MiB and refuses larger ones, enough for the decoder itself but not
    // for the huge stride asked for below.
    kg4_allocator small{[](void*, size_t size) -> void* { return size > (size_t(1) << 20) ? nullptr : std::malloc(size); },
                        [](void*, void* block) { std::free(block); }, nullptr};
    kg4_decoder* d = nullptr;
    ASSERT_EQ(kg4_decoder_create(&d, 640, 1, 0, 40, &small), KG4_OK);
    EXPECT_EQ(kg4_decoder_set_packed(d, SIZE_MAX), KG4_ERR_PARAMETER);
    // No object can be larger than PTRDIFF_MAX bytes, so one more is refused as a parameter,
    // before the allocator is asked.
    EXPECT_EQ(kg4_decoder_set_packed(d, size_t(PTRDIFF_MAX) + 1), KG4_ERR_PARAMETER);
    // 1 GiB is a possible size that this allocator will not give, so the status is about memory.
    // Unlike a failed allocation during decoding, it does not make the decoder unusable.
    EXPECT_EQ(kg4_decoder_set_packed(d, size_t(1) << 30), KG4_ERR_MEMORY);
    // packed is raised by any line that comes with a packed row and never lowered, so one such
    // line among the 40 would show.
    struct Seen {
        uint64_t lines = 0;
        bool packed = false;
    } seen;
    kg4_decoder_set_callback(
        d,
        [](void* user, uint64_t, const int32_t*, size_t, const uint8_t* packed) -> int {
            auto* s = static_cast<Seen*>(user);
            ++s->lines;
            s->packed = s->packed || packed != nullptr;
            return 0;
        },
        &seen);
    const fixtures::Bitmap b = fixtures::TextLike(640, 40, 8);
    const std::vector<uint8_t> strip = fixtures::EncodeG4(b)[0];
    EXPECT_EQ(kg4_feed(d, strip.data(), strip.size()), KG4_OK);
    EXPECT_EQ(kg4_finish(d), KG4_OK);
    EXPECT_EQ(seen.lines, 40u);
    EXPECT_FALSE(seen.packed);
    kg4_decoder_free(d);
}

// An allocator that fails at every n-th call: never a crash or a leak, a
// failed allocation said as one, and the lines before it the page's. Lines
// kept for pulling, records above the data-out pieces, and copies for fill
// order 2 all grow through it; so does the one-shot call.
struct EveryNth {
    // Refuses requests n, 2n, 3n and so on. In contrast to Counting, memory fails again and again,
    // so the handling of a failure may itself meet another.
    size_t n;
    size_t calls = 0;
    // Signed, so that a release too many gives a negative number and not a huge one. It only
    // counts blocks and does not check which block comes back.
    long live = 0;
};

kg4_allocator EveryNthAllocator(EveryNth& e) {
    return kg4_allocator{[](void* opaque, size_t size) -> void* {
                             auto* e = static_cast<EveryNth*>(opaque);
                             // With n = 1 each request fails, so no decoder can be made; with n =
                             // 3 it is the third, the sixth and the ninth. A refused request does
                             // not count as live.
                             if (++e->calls % e->n == 0) return nullptr;
                             ++e->live;
                             return std::malloc(size);
                         },
                         [](void* opaque, void* block) {
                             --static_cast<EveryNth*>(opaque)->live;
                             std::free(block);
                         },
                         &e};
}

TEST(Library, AllocatorFailingAtEveryNthCall) {
    const fixtures::Bitmap text = fixtures::TextLike(640, 40, 8);
    const fixtures::Bitmap wide = fixtures::Noise(20000, 4, 41, 50);
    struct Input {
        const fixtures::Bitmap* bitmap;
        int fillOrder;
        bool pull;
    };
    // Narrow and wide pages, both fill orders, pulling and the callback. Each input leads the
    // growing buffers through another route.
    for (const Input& in : {Input{&text, 1, true}, Input{&text, 2, false}, Input{&wide, 2, true}, Input{&wide, 1, false}}) {
        const fixtures::Bitmap& b = *in.bitmap;
        const std::vector<uint8_t> strip = fixtures::EncodeG4(b, {.fillOrder = in.fillOrder})[0];
        for (size_t n = 1; n <= 9; ++n) {
            SCOPED_TRACE(b.name + " every " + std::to_string(n));
            EveryNth every{n};
            kg4_allocator failing = EveryNthAllocator(every);
            LibraryResult r = DecodeWithLibrary(strip, {.width = uint32_t(b.width), .fillOrder = in.fillOrder,
                                                        .expectedRows = uint64_t(b.height),
                                                        .stride = size_t(b.width + 7) / 8, .pull = in.pull,
                                                        .allocator = &failing},
                                                {0, 3});
            EXPECT_EQ(every.live, 0);
            // KG4_OK is a valid result too: a run that makes fewer than n requests never meets a
            // failure.
            EXPECT_TRUE(r.status == KG4_ERR_MEMORY || r.firstFailure == KG4_ERR_MEMORY || r.status == KG4_OK)
                << kg4_status_text(r.status);
            // Whatever was delivered before memory ran out must be rows of the source; a half-made
            // or repeated row would show here.
            for (size_t y = 0; y < r.packed.size(); ++y)
                ASSERT_EQ(r.packed[y], fixtures::PackRow(b.row(int(y)), b.width)) << y;
            // DecodeWithLibrary sets end.size only after the decoder has been made and returns
            // early otherwise, so a size of 0 marks a run that has no end record or message to
            // check.
            if (r.status == KG4_ERR_MEMORY && r.end.size != 0) {  // the decoder was made
                EXPECT_EQ(r.end.kind, KG4_END_MEMORY);
                EXPECT_EQ(r.message.rfind("row ", 0), 0u) << r.message;
            }

            // The one-shot call gets a counter of its own, so its failures fall on the same
            // request numbers whatever the decoder above used up.
            EveryNth shot{n};
            kg4_allocator shotAllocator = EveryNthAllocator(shot);
            const size_t stride = size_t(b.width + 7) / 8;
            std::vector<uint8_t> bitmap(stride * size_t(b.height));
            char message[200];
            const kg4_status status =
                kg4_decode_bitmap(strip.data(), strip.size(), uint32_t(b.width), in.fillOrder, 0, bitmap.data(), stride,
                                  uint64_t(b.height), nullptr, &shotAllocator, message, sizeof message);
            EXPECT_TRUE(status == KG4_OK || status == KG4_ERR_MEMORY) << kg4_status_text(status);
            EXPECT_EQ(shot.live, 0);
            // The message buffer has to be terminated in either case: empty after success, and
            // with some text after a failure.
            EXPECT_EQ(status == KG4_OK, message[0] == '\0') << message;
        }
    }
}

TEST(Library, Version) {
    // The first two checks compare the linked library with the header this test was compiled
    // against, so a library and a header that do not belong together are noticed.
    EXPECT_EQ(kg4_version(), uint32_t(KG4_VERSION));
    EXPECT_STREQ(kg4_version_string(), KG4_VERSION_STRING);
    // The number is written out, so a change of the version in the header has to be made here on
    // purpose.
    EXPECT_EQ(KG4_VERSION, 0x010100);
    EXPECT_STREQ(kg4_status_text(KG4_ERR_DATA), "KG4_ERR_DATA: undecodable data");
    // 42 is none of the library's statuses. The function must still return a text and not a null
    // pointer, since callers print it directly.
    EXPECT_STREQ(kg4_status_text(kg4_status(42)), "unknown kg4_status");
}

}  // namespace
}  // namespace librarytest

