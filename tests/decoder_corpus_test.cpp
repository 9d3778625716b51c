// The decoder units against libtiff's Group 4 encoder: every stream decodes to
// exactly the changing elements of its source bitmap, however it is cut into
// chunks.
#include <gtest/gtest.h>

#include <random>

#include "core_driver.h"
#include "g4fixtures.h"

namespace {

using fixtures::Bitmap;
using fixtures::CoreEnd;
using fixtures::CoreResult;

struct Encoded {
    const Bitmap* bitmap;
    std::vector<uint8_t> stream;
};

const std::vector<Bitmap>& Corpus() {
    static const std::vector<Bitmap> corpus = fixtures::Corpus();
    return corpus;
}

const std::vector<Encoded>& EncodedCorpus() {
    static const std::vector<Encoded> encoded = [] {
        std::vector<Encoded> all;
        for (const Bitmap& b : Corpus()) all.push_back({&b, fixtures::EncodeG4(b).at(0)});
        return all;
    }();
    return encoded;
}

// Whole-image check: one record per row, each the row's changing elements,
// and the image ended by its end-of-facsimile block.
void ExpectDecodes(const Encoded& e, const CoreResult& result, int* repeatedWidths = nullptr) {
    const Bitmap& b = *e.bitmap;
    ASSERT_EQ(result.end, CoreEnd::Ended) << b.name;
    ASSERT_EQ(result.records.size(), size_t(b.height)) << b.name;
    for (int y = 0; y < b.height; ++y) {
        const std::vector<int32_t>& record = result.records[y];
        std::vector<int32_t> plain = fixtures::WithoutRepeatedWidth(record);
        if (repeatedWidths && plain.size() != record.size()) ++*repeatedWidths;
        ASSERT_EQ(plain, fixtures::ExpectedRecord(b.row(y), b.width)) << b.name << " row " << y;
    }
}

TEST(DecoderCorpus, DecodesEveryBitmapExactly) {
    ASSERT_GE(EncodedCorpus().size(), 300u);
    int repeatedWidths = 0;
    for (const Encoded& e : EncodedCorpus()) {
        CoreResult whole = fixtures::DecodeWithCore(e.stream, e.bitmap->width, fixtures::FixedChunks(65535));
        ExpectDecodes(e, whole, &repeatedWidths);
        if (HasFatalFailure()) return;
    }
    // libtiff ends a line that closes black with an empty white run, which the
    // record keeps as a repeated width.
    EXPECT_GT(repeatedWidths, 0);
}

TEST(DecoderCorpus, ChunkBoundariesChangeNothing) {
    std::set<int32_t> lineResumes, eolResumes;
    uint32_t seed = 1;
    for (const Encoded& e : EncodedCorpus()) {
        CoreResult whole = fixtures::DecodeWithCore(e.stream, e.bitmap->width, fixtures::FixedChunks(65535));
        std::vector<fixtures::Chunker> chunkers = {fixtures::FixedChunks(1), fixtures::FixedChunks(2),
                                                   fixtures::FixedChunks(3),
                                                   fixtures::RandomChunks(seed++, 40),
                                                   // Chunks long enough for the fast path to run
                                                   // and hand over to the exact reader near their ends.
                                                   fixtures::RandomChunks(seed++, 300)};
        for (size_t i = 0; i < chunkers.size(); ++i) {
            CoreResult cut = fixtures::DecodeWithCore(e.stream, e.bitmap->width, chunkers[i]);
            ASSERT_EQ(cut.records, whole.records) << e.bitmap->name << " chunker " << i;
            ASSERT_EQ(cut.end, whole.end) << e.bitmap->name << " chunker " << i;
            ASSERT_EQ(cut.consumedBits, whole.consumedBits) << e.bitmap->name << " chunker " << i;
            lineResumes.insert(cut.lineResumes.begin(), cut.lineResumes.end());
            eolResumes.insert(cut.eolResumes.begin(), cut.eolResumes.end());
        }
    }
    // Every resume point of the line decoder is reached by real streams; the
    // end-of-line detector's come from the end-of-facsimile blocks.
    for (int32_t point = 1; point <= 15; ++point) EXPECT_TRUE(lineResumes.count(point)) << "line resume " << point;
    for (int32_t point : {1, 3}) EXPECT_TRUE(eolResumes.count(point)) << "end-of-line resume " << point;
}

// Without its end-of-facsimile block an image still decodes whole: the flush
// of four zero bytes completes its last line, and the end-of-line check then
// waits for input.
TEST(DecoderCorpus, ImagesWithoutEndOfFacsimileBlock) {
    int checked = 0;
    for (const Encoded& e : EncodedCorpus()) {
        if (e.bitmap->width > 300) continue;
        // Re-encode with one more row; cutting the data where the last row
        // began is not possible at a bit, so drop the block instead: find the
        // last 24 bits 000000000001000000000001 and clear them.
        std::vector<uint8_t> stream = e.stream;
        size_t bits = stream.size() * 8;
        auto bitAt = [&](size_t i) { return (stream[i / 8] >> (7 - i % 8)) & 1; };
        size_t end = bits;
        while (end > 0 && bitAt(end - 1) == 0) --end;  // padding after the block
        if (end < 24) continue;
        bool block = true;
        for (size_t i = 0; i < 24; ++i) block &= bitAt(end - 24 + i) == ((i == 11 || i == 23) ? 1 : 0);
        ASSERT_TRUE(block) << e.bitmap->name;
        for (size_t i = end - 24; i < bits; ++i) stream[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
        CoreResult result = fixtures::DecodeWithCore(stream, e.bitmap->width, fixtures::FixedChunks(7));
        ASSERT_EQ(result.end, CoreEnd::Pending) << e.bitmap->name;
        ASSERT_EQ(result.records.size(), size_t(e.bitmap->height)) << e.bitmap->name;
        for (int y = 0; y < e.bitmap->height; ++y)
            ASSERT_EQ(fixtures::WithoutRepeatedWidth(result.records[y]),
                      fixtures::ExpectedRecord(e.bitmap->row(y), e.bitmap->width))
                << e.bitmap->name << " row " << y;
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

}  // namespace

namespace {

// Random bytes, and streams that are mostly zeros or mostly ones, at small and
// large widths: whatever they decode to, every store stays inside the exact
// line buffers (the sanitizer build checks this) and each record is well formed.
TEST(DecoderMalformed, RandomStreamsStayInBounds) {
    std::mt19937 rng(2024);
    int badCodes = 0;
    for (int i = 0; i < 400; ++i) {
        int32_t width = (i % 4 == 0) ? 1 + int32_t(rng() % 5) : 1 + int32_t(rng() % 3000);
        std::vector<uint8_t> data(1 + rng() % 600);
        int mode = i % 3;
        for (auto& byte : data) {
            uint8_t bits = uint8_t(rng());
            byte = mode == 0 ? bits : mode == 1 ? uint8_t(bits & rng() & rng()) : uint8_t(bits | rng() | rng());
        }
        fixtures::CoreResult result = fixtures::DecodeWithCore(
            data, width, i % 2 ? fixtures::FixedChunks(1) : fixtures::RandomChunks(uint32_t(i), 50));
        badCodes += result.end == fixtures::CoreEnd::BadCode;
        for (const std::vector<int32_t>& record : result.records) {
            ASSERT_GE(record.size(), 3u);
            ASSERT_LE(record.size(), size_t(width) + kLineBufferExtraWords);
            EXPECT_EQ(record.front(), 0);
            EXPECT_EQ(record.back(), -1);
            EXPECT_EQ(record[record.size() - 2], width);
            for (size_t k = 1; k + 1 < record.size(); ++k) {
                EXPECT_GE(record[k], 0);
                EXPECT_LE(record[k], width);
            }
        }
    }
    EXPECT_GT(badCodes, 100);
}

}  // namespace
