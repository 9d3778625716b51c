// Whole images end to end through VexMain: the fixtures' corpus, encoded by
// libtiff into single- and multi-strip G4 files with their end-of-facsimile
// blocks, decodes to exactly the source bitmaps however the strips are cut
// into chunks, in either fill order, and agrees with libtiff's own decoding.
#include <tiffio.h>
#include <unistd.h>

#include <random>

#include "module_common.h"

namespace moduletest {
namespace {

// Turns generated bitmaps into G4 strips once, then replays those strips through the filter under
// different chunkings and compares the records it sends. EncodeAll keeps each strip set beside a
// pointer to its source bitmap, and Full and Small cache the results for the life of the process.
// DecodeStrips is the shared path: it hooks up a collector, runs each strip as an image of its own
// and returns the records of all strips in row order. The parameterized test and the fill order
// test go through it, while the libtiff test drives the filter itself, on strips read back from a
// file.
struct Encoded {
    const fixtures::Bitmap* bitmap;
    int rowsPerStrip;                              // 0: one strip
    std::vector<std::vector<uint8_t>> strips[3];   // by fill order: [1] and [2]
};

std::vector<Encoded> EncodeAll(const std::vector<fixtures::Bitmap>& bitmaps) {
    std::vector<Encoded> all;
    for (size_t i = 0; i < bitmaps.size(); ++i) {
        // Encoded stores the address of this element, so the caller's vector must outlive the
        // result and must not be resized. The sizes cycle: image 5 gets 1 + 1 % 5 = 2 rows per
        // strip, image 21 gets 1 + 5 % 5 = 1.
        const fixtures::Bitmap& b = bitmaps[i];
        // Every fourth image in strips of 1 to 5 rows, the others whole.
        int rows = i % 4 == 1 ? 1 + int(i / 4) % 5 : 0;
        Encoded e{&b, rows, {}};
        // The array is indexed by the fill order itself, so element 0 stays empty.
        for (int fillOrder : {1, 2})
            e.strips[fillOrder] = fixtures::EncodeG4(b, {.fillOrder = fillOrder, .rowsPerStrip = rows});
        all.push_back(std::move(e));
    }
    return all;
}

const std::vector<Encoded>& Full() {
    static const std::vector<fixtures::Bitmap> bitmaps = fixtures::Corpus();
    // Must follow the bitmaps: the encodings point into that vector, and statics are destroyed in
    // reverse order, so the pointers hold until the encodings are gone.
    static const std::vector<Encoded> encoded = EncodeAll(bitmaps);
    return encoded;
}

const std::vector<Encoded>& Small() {
    static const std::vector<fixtures::Bitmap> bitmaps = fixtures::SmallCorpus();
    static const std::vector<Encoded> encoded = EncodeAll(bitmaps);
    return encoded;
}

// Chunk sizes: a fixed size, or 0 for random sizes from 1 to 700.
std::vector<Record> DecodeStrips(host::Instance& filter, const Encoded& e, int fillOrder, size_t chunk,
                                 std::mt19937& rng) {
    std::vector<Record> records;
    Collect(filter, records);
    // G4 codes each strip against a fresh white reference line, so each needs its own begin and
    // end. The records simply accumulate, which lines them up with the bitmap's rows.
    for (const std::vector<uint8_t>& strip : e.strips[fillOrder]) {
        host::ImageAttributes attributes{.width = e.bitmap->width, .fillOrder = fillOrder};
        if (chunk != 0) {
            host::Result r = filter.Decode(attributes, strip, chunk);
            // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function
            // that returns a value.
            EXPECT_TRUE(r) << r.message;
            continue;
        }
        EXPECT_TRUE(filter.Begin(attributes));
        for (size_t offset = 0; offset < strip.size();) {
            // At least 1, so the loop always advances, and never past the end: at offset 900 of a
            // 1000-byte strip, a draw of 250 becomes 100.
            size_t size = std::min<size_t>(1 + rng() % 700, strip.size() - offset);
            host::Result r = filter.Feed(std::span(strip).subspan(offset, size));
            EXPECT_TRUE(r) << r.message;
            offset += size;
        }
        host::Result r = filter.End();
        EXPECT_TRUE(r) << r.message;
    }
    return records;
}

struct CorpusCase {
    Variant variant;
    size_t chunk;  // 0: random
    int fillOrder;
    bool small;
};

std::string Describe(const CorpusCase& c) {
    // Gives names such as Shared_Chunk3_FillOrder2 or Shared_Random_FillOrder1. They must stay
    // distinct, since googletest rejects duplicate parameter names.
    return std::string(c.variant == Variant::kUnits ? "Units" : "Shared") + "_" +
           (c.chunk == 0 ? std::string("Random") : "Chunk" + std::to_string(c.chunk)) + "_FillOrder" +
           std::to_string(c.fillOrder) + (c.small ? "_SmallCorpus" : "");
}

std::string CaseName(const testing::TestParamInfo<CorpusCase>& info) { return Describe(info.param); }
// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CorpusCase.
void PrintTo(const CorpusCase& c, std::ostream* out) { *out << Describe(c); }

class Corpus : public testing::TestWithParam<CorpusCase> {
protected:
    void SetUp() override { testhost::Reset(); }
};

TEST_P(Corpus, DecodesToTheSourceBitmaps) {
    const CorpusCase& c = GetParam();
    const std::vector<Encoded>& corpus = c.small ? Small() : Full();
    // Keeps a shrunken or empty corpus from letting the loop below pass with little or nothing
    // checked.
    ASSERT_GE(corpus.size(), c.small ? 20u : 300u);
    host::Module module = LoadModule(c.variant);
    // One instance decodes the whole corpus, so state left over from one image would show up in
    // the next.
    host::Instance filter(module, 0x0042);
    // A fixed seed makes a failure repeatable. Numbers are drawn only when chunk is 0, where the
    // seed is just the fill order.
    std::mt19937 rng(uint32_t(c.chunk * 7 + c.fillOrder));
    int multiStrip = 0;
    for (const Encoded& e : corpus) {
        SCOPED_TRACE(e.bitmap->name);
        std::vector<Record> records = DecodeStrips(filter, e, c.fillOrder, c.chunk, rng);
        ASSERT_TRUE(RecordsMatch(records, *e.bitmap));
        multiStrip += e.strips[c.fillOrder].size() > 1;
    }
    // A quarter of the images ask for short strips, but one with too few rows still fits in a
    // single strip, hence the looser bound of a fifth: 60 of 300, where 75 ask.
    EXPECT_GE(multiStrip, int(corpus.size() / 5));
    // Checked while the filter still exists, so the end messages must have released the blocks,
    // not its destruction.
    EXPECT_EQ(testhost::LiveBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Module, Corpus,
                         testing::Values(CorpusCase{Variant::kShared, 65535, 1, false},
                                         CorpusCase{Variant::kShared, 65535, 2, false},
                                         CorpusCase{Variant::kShared, 3, 1, false},
                                         CorpusCase{Variant::kShared, 3, 2, false},
                                         CorpusCase{Variant::kShared, 2, 1, false},
                                         CorpusCase{Variant::kShared, 0, 1, false},
                                         CorpusCase{Variant::kShared, 0, 2, false},
                                         CorpusCase{Variant::kShared, 1, 1, true},
                                         CorpusCase{Variant::kShared, 1, 2, true},
                                         CorpusCase{Variant::kUnits, 65535, 1, false},
                                         CorpusCase{Variant::kUnits, 0, 2, false}),
                         CaseName);

// The same strip in either bit order gives the same records, word for word
// (repeated closing widths included).
TEST(CorpusFillOrder, FillOrderTwoGivesTheSameRecordsAsFillOrderOne) {
    testhost::Reset();
    host::Module module(ModulePath());
    host::Instance filter(module);
    std::mt19937 rng(5);
    for (const Encoded& e : Full()) {
        SCOPED_TRACE(e.bitmap->name);
        std::vector<Record> msbFirst = DecodeStrips(filter, e, 1, 65535, rng);
        // Random chunks here against large ones above, so equality also shows that the cuts leave
        // no trace in the records.
        std::vector<Record> lsbFirst = DecodeStrips(filter, e, 2, 0, rng);
        ASSERT_EQ(msbFirst, lsbFirst);
    }
}

// libtiff reads its own files: the records, drawn as rows, equal what
// TIFFReadEncodedStrip decodes from the same strips.
TEST(CorpusLibtiff, RecordsAgreeWithLibtiffsDecoding) {
    testhost::Reset();
    TIFFSetWarningHandler(nullptr);
    host::Module module(ModulePath());
    host::Instance filter(module);
    std::vector<Record> records;
    Collect(filter, records);
    std::mt19937 rng(11);
    // The process id keeps test processes running side by side from overwriting each other's file.
    std::string path = "/tmp/kestra-libtiff-" + std::to_string(getpid()) + ".tif";
    int index = 0, strips = 0;
    for (const Encoded& e : Full()) {
        const fixtures::Bitmap& b = *e.bitmap;
        SCOPED_TRACE(b.name);
        int fillOrder = 1 + index++ % 2;
        fixtures::WriteG4Tiff(path, {b}, {.fillOrder = fillOrder, .rowsPerStrip = e.rowsPerStrip});
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        uint16_t fileFillOrder = 1;
        TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fileFillOrder);
        EXPECT_EQ(fileFillOrder, fillOrder);
        uint32_t rowsPerStrip = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        size_t rowBytes = size_t(TIFFScanlineSize(tif));
        for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s, ++strips) {
            std::vector<uint8_t> raw(TIFFGetStrileByteCount(tif, s));
            // A raw read returns the bytes as stored, without reversing bits, so the filter has to
            // be told the file's fill order.
            ASSERT_EQ(TIFFReadRawStrip(tif, s, raw.data(), tmsize_t(raw.size())), tmsize_t(raw.size()));
            std::vector<uint8_t> decoded(size_t(TIFFStripSize(tif)));
            tmsize_t got = TIFFReadEncodedStrip(tif, s, decoded.data(), tmsize_t(decoded.size()));
            ASSERT_GT(got, 0);
            // The last strip may be short: 5 rows of 37 pels in strips of 2 take 5 bytes a row, so
            // the final read returns 5 bytes, not 10, and gives 1 row.
            size_t rows = size_t(got) / rowBytes;

            records.clear();
            host::Result r = filter.Decode({.width = b.width, .fillOrder = fileFillOrder}, raw, 1 + rng() % 300);
            ASSERT_TRUE(r) << r.message;
            // Has to hold before the loop below indexes the records by row.
            ASSERT_EQ(records.size(), rows);
            std::vector<uint8_t> row;
            for (size_t y = 0; y < rows; ++y) {
                ASSERT_TRUE(RenderRecord(records[y], b.width, row));
                ASSERT_EQ(fixtures::PackRow(row.data(), b.width),
                          std::vector<uint8_t>(decoded.begin() + y * rowBytes, decoded.begin() + (y + 1) * rowBytes))
                    << "strip " << s << " row " << y;
            }
        }
        TIFFClose(tif);
    }
    std::remove(path.c_str());
    // Each image has at least one strip, so a larger total proves that some image had several.
    EXPECT_GT(strips, int(Full().size()));
}

}  // namespace
}  // namespace moduletest
