// Hand-made cases for the bit reader, the line decoder and the end-of-line
// detector: small streams whose records and consumed bits are worked out by
// hand from the mode and run-length codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core_driver.h"
#include "vexdecod.h"
#include "vexresume.h"

namespace {

using fixtures::Bits;

// Bits consumed so far, for a reader primed at `start` with one chunk.
int64_t Consumed(const DecodeState& s, const uint8_t* start) {
    return (s.inputCursor - start) * 8 - (s.bitPosition + 16);
}

TEST(BitReader, Priming) {
    const uint8_t bytes[] = {0xA5, 0x3C, 0x7E};
    struct Case { uint32_t count; uint32_t accumulator; int32_t bitPosition; };
    for (Case c : {Case{1, 0xA5, -8}, Case{2, 0xA53C, 0}, Case{3, 0xA53C, 0}}) {
        DecodeState s{};
        EXPECT_EQ(PrimeBitReader(&s, bytes, c.count), 0);
        EXPECT_EQ(s.accumulator, c.accumulator) << c.count;
        EXPECT_EQ(s.bitPosition, c.bitPosition) << c.count;
        EXPECT_EQ(s.inputCursor, bytes + std::min(c.count, 2u)) << c.count;
        EXPECT_EQ(s.inputEnd, bytes + c.count) << c.count;
    }
}

TEST(BitReader, WorkedExampleTakesTheOneByteTail) {
    const uint8_t bytes[] = {0xA5, 0x3C, 0x7E};
    DecodeState s{};
    PrimeBitReader(&s, bytes, 3);
    BitReader r = LoadBitReader(&s);
    EXPECT_EQ(PeekBits(r, 3), 5u);
    ConsumeBits(r, 3);
    EXPECT_TRUE(Refill(r));  // one byte left: the tail brings 21 unread bits
    EXPECT_EQ(r.accumulator, 0xA53C7Eu);
    EXPECT_EQ(r.bitPosition, 5);
    EXPECT_EQ(r.cursor, bytes + 3);
    EXPECT_EQ(PeekBits(r, 1), 0u);
}

TEST(BitReader, TailToExactlySixteenBitsIsNotEnough) {
    const uint8_t one[] = {0xFF};
    DecodeState s{};
    PrimeBitReader(&s, one, 1);
    BitReader r = LoadBitReader(&s);
    EXPECT_FALSE(Refill(r));  // 8 bits, no byte
    r.cursor = one;
    r.end = one + 1;
    EXPECT_FALSE(Refill(r));  // tail: exactly 16 bits
    EXPECT_EQ(r.bitPosition, 0);
    EXPECT_EQ(r.cursor, r.end);
}

std::string Repeat(const std::string& unit, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += unit;
    return s;
}

// One line decoded by DecodeLine on a given reference line. The bytes come
// whole (chunk 0) or in chunks of `chunk` bytes, each in an exact allocation
// so that the sanitizers see a read past it, DecodeLine called again with the
// next chunk while it asks for more; result 1 if the chunks run out first.
struct LineRun {
    std::vector<int32_t> record;
    int32_t result;
    int64_t consumed;
    uint64_t fastPathEntries;
};

LineRun RunLine(int32_t width, std::vector<int32_t> reference, const std::vector<uint8_t>& bytes,
                size_t chunk = 0) {
    std::vector<int32_t> ref{0};
    ref.insert(ref.end(), reference.begin(), reference.end());
    ref.push_back(-1);
    size_t words = size_t(width) + kLineBufferExtraWords;
    std::unique_ptr<int32_t[]> out(new int32_t[words]);
    out[0] = 0;
    DecodeState s{};
    s.width = width;
    s.referenceCursor = ref.data() + 1;
    s.outputCursor = out.get() + 1;
    s.outputEnd = out.get() + words;
    uint64_t entriesBefore = fixtures::FastPathEntries();
    size_t offset = 0;
    std::unique_ptr<uint8_t[]> piece;
    auto next = [&] {
        size_t n = chunk == 0 ? bytes.size() : std::min(chunk, bytes.size() - offset);
        piece.reset(new uint8_t[n ? n : 1]);
        std::copy(bytes.begin() + ptrdiff_t(offset), bytes.begin() + ptrdiff_t(offset + n), piece.get());
        offset += n;
        return n;
    };
    size_t n = next();
    PrimeBitReader(&s, piece.get(), uint32_t(n));
    LineRun run;
    while ((run.result = DecodeLine(&s)) == 1 && offset < bytes.size()) {
        n = next();
        s.inputCursor = piece.get();
        s.inputEnd = piece.get() + n;
    }
    run.record.assign(out.get(), s.outputCursor);
    run.consumed = int64_t(offset) * 8 - (s.inputEnd - s.inputCursor) * 8 - (s.bitPosition + 16);
    run.fastPathEntries = fixtures::FastPathEntries() - entriesBefore;
    if (run.result != 1) {
        EXPECT_EQ(s.resumePoint, 0);
    }
    return run;
}

// The ways every table of hand-made lines is decoded: whole, and in chunks
// of 1 and 2 bytes (the careful path alone, resuming at every refill point),
// each with the zero bytes a stream needs after its last code (no padding)
// and with enough for the fast path. A padded stream decoded whole must go
// through the fast path; small chunks never reach it. Whole streams also take
// every padding in between, so that the fast path runs out of chunk, and
// hands over to the careful path, at every code of the stream.
struct Cutting {
    std::string name;
    size_t chunk;  // 0: whole
    size_t padding;
};

std::vector<Cutting> LineCuttings() {
    std::vector<Cutting> all;
    for (size_t padding = 0; padding <= fixtures::kFastPathPadding; ++padding)
        all.push_back({"whole, padding " + std::to_string(padding), 0, padding});
    for (size_t padding : {size_t(0), fixtures::kFastPathPadding})
        for (size_t chunk : {1, 2})
            all.push_back({"chunks of " + std::to_string(chunk) + ", padding " + std::to_string(padding), chunk, padding});
    return all;
}

// A blank line under a blank one (V0 first on a reference of the closing
// width alone) is taken by the blank-line step, which never enters the fast
// path.
void ExpectPath(const Cutting& cutting, const LineRun& run, bool blankUnderBlank = false) {
    if (cutting.chunk != 0 || blankUnderBlank) {
        EXPECT_EQ(run.fastPathEntries, 0u) << "small chunks or a blank line reached the fast path";
    } else if (cutting.padding == fixtures::kFastPathPadding) {
        EXPECT_GT(run.fastPathEntries, 0u) << "the padded stream missed the fast path";
    }
}

struct LineCase {
    const char* name;
    int32_t width;
    std::vector<int32_t> reference;  // elements, closing width included
    const char* bits;
    std::vector<int32_t> record;
    int32_t result;
    int64_t consumed;  // -1: not checked
};

// Codes used below. Modes: V0 1, VR1 011, VR2 000011, VR3 0000011, VL1 010,
// VL2 000010, VL3 0000010, H 001, P 0001.
const LineCase kLineCases[] = {
    {"V0 on a white reference", 10, {10}, "1", {0, 10, -1}, 0, 1},
    {"V0 VL1 V0", 8, {4, 8}, "1 010 1", {0, 4, 7, 8, -1}, 0, 5},
    {"VR1 passes a pair, VL3 steps back, pass, V0", 12, {5, 6, 9, 10, 12}, "011 0000010 0001 1",
     {0, 6, 7, 12, -1}, 0, 15},
    {"VR3 passes two pairs", 30, {10, 11, 12, 13, 20, 30}, "0000011 1", {0, 13, 30, -1}, 0, 8},
    {"VR3 beyond the width is clipped", 10, {3, 9, 10}, "1 0000011", {0, 3, 10, -1}, 0, 8},
    {"VR1 to the width ends the line before the next V0", 10, {3, 9, 10}, "1 011 1", {0, 3, 10, -1}, 0, 4},
    {"VL2 below 0 fails with its code consumed", 10, {1, 10}, "000010", {0, -1}, -1, 6},
    {"end-of-line code at the line start", 8, {8}, "000000000001", {0, -1}, -1, 0},
    {"extension code after V0", 8, {4, 8}, "1 0000001 111", {0, 4, -1}, -1, 1},
    {"pass to the width, then the line-end pattern", 10, {5, 10}, "0001 0000000", {0, 10, -1}, 0, 4},
    {"width 1, V0", 1, {1}, "1", {0, 1, -1}, 0, 1},
    {"width 1, one black pel", 1, {1}, "010 1", {0, 0, 1, -1}, 0, 4},
    // H(white 0, black 1) H(white 1, black 0): the record needs width + 4 words.
    {"repeated closing width fills width + 4 words", 2, {2},
     "001 00110101 010  001 000111 0000110111", {0, 0, 1, 2, 2, -1}, 0, 33},
    {"H white 5 black 15", 20, {20}, "001 1100 000011000", {0, 5, 20, -1}, 0, 16},
    {"H after an odd count: black 3 then white 2", 20, {4, 20}, "1 001 10 0111 1",
     {0, 4, 7, 9, 20, -1}, 0, 11},
    {"H after an even count: white 3 then black 2", 20, {20},
     "001 1011 0000110111 001 1000 11 1", {0, 4, 4, 7, 9, 20, -1}, 0, 27},
    {"H white 100 black 0 stores the width twice", 100, {100}, "001 11011 00010101 0000110111",
     {0, 100, 100, -1}, 0, 26},
    {"H white 0 black 0 stores a0 twice", 100, {100}, "001 00110101 0000110111 1",
     {0, 0, 0, 100, -1}, 0, 22},
    {"make-up codes 2560 2560 1728 64 1792 and 7", 9000, {9000},
     "001 000000011111 000000011111 010011011 11011 00000001000 1111 000001011011 000001101011",
     {0, 8711, 9000, -1}, 0, 3 + 12 + 12 + 9 + 5 + 11 + 4 + 12 + 12},
    {"black make-up 1728 2560 64 and 0", 5000, {5000},
     "001 000111 0000001100101 000000011111 0000001111 0000110111 1", {0, 1, 4353, 5000, -1}, 0,
     3 + 6 + 13 + 12 + 10 + 10 + 1},
    // Reference 2, 6, 7: after H, a0 = 4 (white) and b1 = 7; VL2 and VL3 from
    // there put a1 left of the element 6 before b1, which becomes b1.
    {"VL2 steps b1 back to the element before it", 10, {2, 6, 7, 10}, "001 1000 010 000010 1 1 1",
     {0, 3, 4, 5, 6, 7, 10, -1}, 0, 19},
    {"VL3 steps b1 back to the element before it", 10, {2, 6, 7, 10}, "001 1000 010 0000010 1 1 1",
     {0, 3, 4, 4, 6, 7, 10, -1}, 0, 20},
    {"b1 walk past a0 (white 25 black 10)", 100, {10, 20, 30, 40, 50, 60, 100},
     "001 0101011 0000100 1 1 1", {0, 25, 35, 50, 60, 100, -1}, 0, 3 + 7 + 7 + 3},
    {"b1 walk from a0 equal to b1", 100, {10, 20, 30, 40, 50, 60, 100}, "001 1100 0011 1 000000000001",
     {0, 5, 10, 30, -1}, -1, 3 + 4 + 4 + 1},
    {"b1 stays right of a0", 100, {10, 20, 30, 40, 50, 60, 100}, "001 0111 10 1 000000000001",
     {0, 2, 5, 10, -1}, -1, 3 + 4 + 2 + 1},
    {"b1 walk meets the terminator in its first pair", 100, {10, 100},
     "001 0001000 000001101000 1", {0, 20, 50, 100, -1}, 0, 3 + 7 + 12 + 1},
    {"b1 walk meets the terminator in its second pair", 100, {10, 20, 30, 100},
     "001 0001000 000001101000 1", {0, 20, 50, 100, -1}, 0, 3 + 7 + 12 + 1},
    {"runs beyond the width are clipped", 10, {10}, "001 11011 00110101 0011", {0, 10, -1}, 0, 20},
    {"clip back to the width after 95", 100, {100},
     "001 11011 00011010 0000110111  001 1100 00001101000", {0, 95, 95, 100, -1}, 0, 26 + 18},
    {"clip keeps 98", 100, {100}, "001 11011 00011010 0000110111  001 1000 00001101000",
     {0, 95, 95, 98, 100, -1}, 0, 26 + 18},
    {"eight zeros for the first white code", 10, {10}, "001 00000000 0001", {0, -1}, -1, 3},
    {"eight zeros for a black code keep the prefix", 10, {10}, "001 0111 00000000 0001",
     {0, 2, -1}, -1, 7},
    {"make-up 64 then eight zeros at width 64", 64, {64}, "001 11011 00000000 0001", {0, 64, -1}, 0, 8},
    {"make-up 64 then eight zeros at width 30", 30, {30}, "001 11011 00000000 0001", {0, 30, -1}, 0, 8},
    // Lines of some ten pels a run, where the fast path takes runs of V0 codes
    // at once, as far as the reference line increases strictly.
    {"V0 codes copy the reference line", 100, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, "1111111111",
     {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, -1}, 0, 10},
    {"seven V0 then VR1 VL1 V0", 100, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, "1111111 011 010 1",
     {0, 10, 20, 30, 40, 50, 60, 70, 81, 89, 100, -1}, 0, 14},
    {"a repeated element in a run of V0", 100, {10, 20, 30, 40, 50, 60, 70, 80, 80, 90, 100}, "111111111",
     {0, 10, 20, 30, 40, 50, 60, 70, 80, 100, -1}, 0, 9},
    {"a repeated element after b1", 100, {10, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, "1 11111111",
     {0, 10, 30, 40, 50, 60, 70, 80, 90, 100, -1}, 0, 9},
    // Nearly blank lines (the stepping loop). Reference 20, 60, 61: after H
    // (white 50, black 5) a0 is 55 and b1 61; VL3 and VL2 put a1 left of the
    // element 60 before b1, which becomes b1.
    {"stepping: VL3 steps b1 back", 200, {20, 60, 61, 200}, "001 01010011 0011 0000010 1 1 1",
     {0, 50, 55, 58, 60, 61, 200, -1}, 0, 25},
    {"stepping: VL2 steps b1 back", 200, {20, 60, 61, 200}, "001 01010011 0011 000010 1 1 1",
     {0, 50, 55, 59, 60, 61, 200, -1}, 0, 24},
    {"stepping: VR1 passes a pair, VL3 steps back, pass, V0", 100, {5, 6, 9, 10, 100}, "011 0000010 0001 1",
     {0, 6, 7, 100, -1}, 0, 15},
    // A text line (the loop with runs of V0 codes): nine V0 copy 10 to 90,
    // H (black 63, white 2) takes a0 to 155 and b1 to 161; near the end of
    // the reference line VL3 and VL2 step b1 back to 160.
    {"text: VL3 steps b1 back near the end", 200, {10, 20, 30, 40, 50, 60, 70, 80, 90, 150, 160, 161, 200},
     "111111111 001 000001100111 0111 0000010 1 1 1",
     {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 153, 155, 158, 160, 161, 200, -1}, 0, 38},
    {"text: VL2 steps b1 back near the end", 200, {10, 20, 30, 40, 50, 60, 70, 80, 90, 150, 160, 161, 200},
     "111111111 001 000001100111 0111 000010 1 1 1",
     {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 153, 155, 159, 160, 161, 200, -1}, 0, 37},
    // Dense lines (the loop that counts b1 from the reference elements):
    // every kind of code far from the end, each b1 shown by a later V0 or
    // vertical code. H (white 2, black 1) leaves b1 on 4; V0, VR1, VL1; H
    // (black 6, white 2) takes b1 to 22, VL2 back to 21; V0; VR2 passes the
    // pair 22, 24 to 32; pass to 36, b1 40; V0; VR3; V0.
    {"dense: every mode counted", 64, {4, 8, 12, 16, 21, 22, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64},
     "001 0111 010 1 011 010 001 0010 0111 000010 1 000011 0001 1 0000011 1 000000000001",
     {0, 2, 3, 4, 9, 11, 17, 19, 20, 21, 24, 40, 47, 48, -1}, -1, 54},
    {"dense: VR3 counts three pairs and walks on", 40,
     {2, 4, 6, 8, 10, 11, 12, 13, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40}, "1111 0000011 1 000000000001",
     {0, 2, 4, 6, 8, 13, 22, -1}, -1, 12},
    {"dense: pass over repeated elements walks b1 on", 40,
     {2, 4, 6, 8, 8, 8, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40}, "1 1 0001 1 000000000001",
     {0, 2, 4, 12, -1}, -1, 7},
    // At the line start a0 stands before position 0: b1 stays on the 4
    // after b2 = 4, which V0 then stores.
    {"dense: pass at the line start keeps b1", 40,
     {2, 4, 4, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40}, "0001 1 1 000000000001",
     {0, 4, 8, -1}, -1, 6},
    {"dense: VR1 counts onto the terminator", 40,
     {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 35, 36, 40}, "11111111111111111 011 1",
     {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 40, -1}, 0, 21},
    {"dense: H counts two pairs, then three and walks on", 40,
     {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40},
     "001 000111 0010 1 001 010 000011 1 000000000001", {0, 1, 7, 10, 11, 24, 28, -1}, -1, 27},
    // The pass keeps a0's colour (black), so H reads black 3 first.
    {"dense: pass, then H in a0's colour", 40,
     {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40}, "1 0001 001 10 0111 1 000000000001",
     {0, 2, 9, 11, 12, -1}, -1, 15},
};

TEST(LineDecoder, HandMadeCases) {
    const uint64_t v0Runs = fixtures::FastV0Runs();
    for (const Cutting& cutting : LineCuttings()) {
        for (const LineCase& c : kLineCases) {
            SCOPED_TRACE(std::string(c.name) + ", " + cutting.name);
            LineRun run = RunLine(c.width, c.reference, Bits(c.bits, 4 + cutting.padding), cutting.chunk);
            EXPECT_EQ(run.record, c.record);
            EXPECT_EQ(run.result, c.result);
            if (c.consumed >= 0) {
                EXPECT_EQ(run.consumed, c.consumed);
            }
            ExpectPath(cutting, run, c.reference.size() == 1 && c.bits[0] == '1');
        }
    }
    EXPECT_GT(fixtures::FastV0Runs(), v0Runs) << "no run of V0 codes was taken at once";
}

// Each case again through the stand-in driver, in the same cuttings: the
// same records and results as one whole unpadded chunk, also in the lines
// the driver decodes after it.
TEST(LineDecoder, HandMadeCasesThroughTheDriver) {
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.name);
        if (c.reference.size() != 1) continue;  // the driver's first reference line is all white
        auto whole = fixtures::DecodeWithCore(Bits(c.bits, 4), c.width, fixtures::FixedChunks(1000), false);
        for (const Cutting& cutting : LineCuttings()) {
            SCOPED_TRACE(cutting.name);
            size_t size = cutting.chunk == 0 ? 1000 : cutting.chunk;
            uint64_t entries = fixtures::FastPathEntries();
            auto cut = fixtures::DecodeWithCore(Bits(c.bits, 4 + cutting.padding), c.width,
                                                fixtures::FixedChunks(size), false);
            EXPECT_EQ(cut.records, whole.records);
            EXPECT_EQ(cut.end, whole.end);
            if (cutting.chunk == 0 && cutting.padding == fixtures::kFastPathPadding) {
                EXPECT_GT(fixtures::FastPathEntries(), entries) << "the padded stream missed the fast path";
            }
        }
    }
}

TEST(LineDecoder, LineStartWaitsForMoreThanSixteenBits) {
    const uint8_t first[] = {0x80}, second[] = {0x00}, third[] = {0x00};
    int32_t out[8] = {0};
    const int32_t ref[] = {0, 10, -1};
    DecodeState s{};
    s.width = 10;
    PrimeBitReader(&s, first, 1);
    s.referenceCursor = ref + 1;
    s.outputCursor = out + 1;
    s.outputEnd = out + 8;
    EXPECT_EQ(DecodeLine(&s), 1);
    EXPECT_EQ(s.resumePoint, kLineStart);
    s.inputCursor = second;
    s.inputEnd = second + 1;
    EXPECT_EQ(DecodeLine(&s), 1);  // the tail leaves exactly 16 bits
    EXPECT_EQ(s.bitPosition, 0);
    EXPECT_EQ(s.resumePoint, kLineStart);
    s.inputCursor = third;
    s.inputEnd = third + 1;
    // 16 bits were enough to read V0; the third byte, taken by the tail,
    // brings the 16 its effect needs, and the line completes.
    EXPECT_EQ(DecodeLine(&s), 0);
    EXPECT_EQ(std::vector<int32_t>(out, s.outputCursor), (std::vector<int32_t>{0, 10, -1}));
}

TEST(LineDecoder, HorizontalModeWaitsAfterItsRunsAtPoint15) {
    // Width 8: H white 5 black 3 followed by only 15 more bits.
    std::vector<uint8_t> bytes = Bits("001 1100 10 " + std::string(15, '0'));
    ASSERT_EQ(bytes.size(), 3u);  // 9 + 15 bits, no padding
    int32_t out[12] = {0};
    const int32_t ref[] = {0, 8, -1};
    DecodeState s{};
    s.width = 8;
    PrimeBitReader(&s, bytes.data(), 3);
    s.referenceCursor = ref + 1;
    s.outputCursor = out + 1;
    s.outputEnd = out + 12;
    EXPECT_EQ(DecodeLine(&s), 1);
    EXPECT_EQ(s.resumePoint, kLineAfterRuns);
    EXPECT_EQ(s.a0, 8);
    EXPECT_EQ(std::vector<int32_t>(out + 1, s.outputCursor), (std::vector<int32_t>{5, 8}));
    const uint8_t more[] = {0};
    s.inputCursor = more;
    s.inputEnd = more + 1;
    EXPECT_EQ(DecodeLine(&s), 0);
    EXPECT_EQ(std::vector<int32_t>(out, s.outputCursor), (std::vector<int32_t>{0, 5, 8, -1}));
}

// Malformed lines that never reach the width keep every store inside the
// width + 4 words of the output line (an exact allocation, so the sanitizers
// see any overrun) and end with -1 once it is full, leaving a code with a 1
// bit in front of the end-of-line detector.
TEST(LineDecoder, OutputBoundHoldsForMalformedLines) {
    struct Case {
        const char* name;
        std::string lead;  // once, before the unit repeated
        std::string unit;
        int32_t width;
        std::vector<int32_t> reference;
    };
    const Case cases[] = {
        {"zero-length horizontal runs", "", "001 00110101 0000110111", 16, {16}},
        {"VL1 while b1 is stuck on the width", "", "010", 16, {16}},
        {"VL3 stepping back at the terminator", "", "0000010", 40, {30, 40}},
        {"VL1 against a non-increasing reference", "", "010", 5, {3, 2, 1, 5}},
        // V0 to 8, then eight H(black 0, white 0) there: two words left, and
        // V0 codes with b1 at 12, below the width.
        {"V0 on a line with two words left", "1" + Repeat("001 0000110111 00110101", 8), "1", 16, {8, 12, 16}},
    };
    for (const Cutting& cutting : LineCuttings()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + cutting.name);
            std::string bits = c.lead + Repeat(c.unit, 200);
            LineRun run = RunLine(c.width, c.reference, Bits(bits, 4 + cutting.padding), cutting.chunk);
            EXPECT_EQ(run.result, -1);
            EXPECT_LE(run.record.size(), size_t(c.width) + kLineBufferExtraWords);
            EXPECT_EQ(run.record.back(), -1);
            ExpectPath(cutting, run);
        }
    }
}

TEST(LineDecoder, FullLineIsReportedAsUndecodable) {
    std::string bits;
    for (int i = 0; i < 50; ++i) bits += "001 00110101 0000110111";
    bits += "000000000001 000000000001";
    auto result = fixtures::DecodeWithCore(Bits(bits), 16, fixtures::FixedChunks(3));
    EXPECT_EQ(result.end, fixtures::CoreEnd::BadCode);
    EXPECT_TRUE(result.records.empty());
}

TEST(LineDecoder, HorizontalRunsSaturateInsteadOfWrapping) {
    // About 900 000 make-up codes of 2560 would pass 2^31; the position stops
    // far beyond any width and the line is clipped as usual.
    std::string bits = "001";
    bits.reserve(3 + 12 * 900000 + 40);
    for (int i = 0; i < 900000; ++i) bits += "000000011111";
    bits += "00110101 0000110111";
    LineRun run = RunLine(100, {100}, Bits(bits, 4));
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.record, (std::vector<int32_t>{0, 100, -1}));
}

// End-of-line detector.
struct EolCase {
    const char* name;
    std::string bits;
    int32_t result;
    int64_t consumed;
};

const EolCase kEolCases[] = {
    {"plain end-of-line code", "000000000001" + std::string(16, '1'), 0, 12},
    {"ten zeros and a 1", "00000000001 11111", -1, 0},
    {"forty zeros and a 1", std::string(40, '0') + "1" + std::string(16, '1'), 0, 41},
    {"code in the last bits waits", "000000000001 1111", 1, -1},
};

TEST(EndOfLineDetector, Cases) {
    for (const EolCase& c : kEolCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = Bits(c.bits);
        DecodeState s{};
        PrimeBitReader(&s, bytes.data(), uint32_t(bytes.size()));
        EXPECT_EQ(CheckEol(&s), c.result);
        if (c.consumed >= 0) {
            EXPECT_EQ(Consumed(s, bytes.data()), c.consumed);
        }
        if (c.result != 1) {
            EXPECT_EQ(s.resumePoint, 0);
        }
    }
}

// Every cut into chunks of 1, 2 or 3 bytes gives the same result and the same
// bits consumed, after results of 1 while the bits are still arriving.
TEST(EndOfLineDetector, SplitAcrossChunks) {
    std::set<int32_t> resumes;
    for (const EolCase& c : kEolCases) {
        if (c.result == 1) continue;
        std::vector<uint8_t> bytes = Bits(c.bits + std::string(16, '1'));
        for (size_t size : {1, 2, 3}) {
            SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(size));
            DecodeState s{};
            size_t offset = std::min(size, bytes.size());
            PrimeBitReader(&s, bytes.data(), uint32_t(offset));
            int32_t r;
            while ((r = CheckEol(&s)) == 1) {
                resumes.insert(s.resumePoint);
                ASSERT_LT(offset, bytes.size());
                size_t n = std::min(size, bytes.size() - offset);
                s.inputCursor = bytes.data() + offset;
                s.inputEnd = bytes.data() + offset + n;
                offset += n;
            }
            EXPECT_EQ(r, c.result);
            if (r == 0) {
                EXPECT_EQ(Consumed(s, bytes.data()), c.consumed);
            }
        }
    }
    for (int32_t point : {kEolAfterZeros, kEolAfterZeroGroup, kEolAfterOne, kEolBeforeTest})
        EXPECT_TRUE(resumes.count(point)) << point;
}

TEST(EndOfLineDetector, WaitsForMoreThanSixteenBitsBeforeItsTest) {
    const uint8_t zero[3] = {0, 0, 0};
    DecodeState s{};
    PrimeBitReader(&s, zero, 1);
    EXPECT_EQ(CheckEol(&s), 1);
    EXPECT_EQ(s.resumePoint, kEolBeforeTest);
    s.inputCursor = zero + 1;
    s.inputEnd = zero + 2;
    EXPECT_EQ(CheckEol(&s), 1);
    EXPECT_EQ(s.resumePoint, kEolBeforeTest);
    EXPECT_EQ(s.bitPosition, 0);
    s.inputCursor = zero + 2;
    s.inputEnd = zero + 3;
    EXPECT_EQ(CheckEol(&s), 1);  // 11 zeros consumed, 13 left, no 1 yet
    EXPECT_EQ(s.resumePoint, kEolAfterZeros);
}

TEST(EndOfLineDetector, OnlyZerosKeepWaiting) {
    const uint8_t zeros[2] = {0, 0};
    DecodeState s{};
    PrimeBitReader(&s, zeros, 2);
    EXPECT_EQ(CheckEol(&s), 1);  // 11 zeros consumed, 5 left
    EXPECT_EQ(s.resumePoint, kEolAfterZeros);
    const uint8_t more[4] = {0};
    s.inputCursor = more;
    s.inputEnd = more + 4;
    EXPECT_EQ(CheckEol(&s), 1);  // a further 16 consumed
    EXPECT_EQ(s.resumePoint, kEolAfterZeroGroup);
}

TEST(EndOfLineDetector, CodeFollowedByFewerThanSixteenBits) {
    std::vector<uint8_t> bytes = Bits("0000 000000000001 00000000");
    DecodeState s{};
    PrimeBitReader(&s, bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(CheckEol(&s), 1);
    // 11 zeros taken; the tail then leaves 5 bits, the last zeros and the 1 unread.
    EXPECT_EQ(s.resumePoint, kEolAfterZeros);
    const uint8_t flush[4] = {0, 0, 0, 0};
    s.inputCursor = flush;
    s.inputEnd = flush + 4;
    EXPECT_EQ(CheckEol(&s), 0);
}

}  // namespace
