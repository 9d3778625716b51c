// Malformed-input classes that have broken other fax decoders, each as a
// small regression stream decoded through VexMain: the records the host
// receives, whether the image ends, stays pending or fails, and that nothing
// of it depends on where the data is cut into chunks or on the fill order.
// Every record the host receives must keep its form (guard word 0, elements
// within 0..width, closing width, terminator -1, at most width + 4 words), and
// every block is freed (the fixture checks).
#include <random>

#include "core_driver.h"
#include "module_common.h"

namespace moduletest {
namespace {

constexpr uint16_t kFilterId = 0x4711;
constexpr int32_t kBadCode = ComposeError(ERR_BAD_CODE, kFilterId);

const std::string kEol = "000000000001";
const std::string kEofb = kEol + kEol;

std::string Repeat(const std::string& unit, int times) {
    std::string s;
    s.reserve(unit.size() * size_t(times));
    for (int i = 0; i < times; ++i) s += unit;
    return s;
}

// How an image ends: at its end-of-line code, with an end-of-line check still
// waiting for input (data that just stops), or with the bad-code error.
enum class End { kEnded, kPending, kBadCode };

const char* Name(End end) { return end == End::kEnded ? "ended" : end == End::kPending ? "pending" : "bad code"; }

struct Outcome {
    std::vector<Record> records;
    End end = End::kPending;
    int32_t otherFailure = 0;  // a failure other than the bad-code error
};

testing::AssertionResult WellFormed(const Record& r, int32_t width) {
    size_t n = r.size();
    if (n < 3 || n > size_t(width) + kLineBufferExtraWords)
        return testing::AssertionFailure() << "record of " << n << " words at width " << width;
    if (r[0] != 0 || r[n - 1] != -1 || r[n - 2] != width)
        return testing::AssertionFailure() << "record framed " << r[0] << " .. " << r[n - 2] << ", " << r[n - 1];
    for (size_t i = 1; i + 1 < n; ++i)
        if (r[i] < 0 || r[i] > width) return testing::AssertionFailure() << "element " << i << " is " << r[i];
    return testing::AssertionSuccess();
}

// Set-up, the chunks starting at the given offsets (0 first; an offset may
// repeat, giving an empty chunk), end.
Outcome Decode(host::Module& module, int32_t width, int fillOrder, const std::vector<uint8_t>& data,
               const std::vector<size_t>& starts) {
    Outcome outcome;
    host::Instance filter(module, kFilterId);
    Collect(filter, outcome.records);
    std::vector<uint8_t> bytes = fillOrder == 2 ? Reversed(data) : data;
    bool bad = false;
    auto note = [&](const host::Result& r) {
        if (r.value == kBadCode) bad = true;
        else if (r.value < 0 && outcome.otherFailure == 0) outcome.otherFailure = r.value;
    };
    note(filter.Begin({.width = width, .fillOrder = fillOrder}));
    for (size_t i = 0; i < starts.size(); ++i) {
        size_t begin = starts[i], end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
        note(filter.Feed(std::span(bytes).subspan(begin, end - begin)));
    }
    note(filter.End());
    int32_t state = Area(filter).lineState;
    outcome.end = bad ? End::kBadCode : state == kImageEnded ? End::kEnded : End::kPending;
    EXPECT_TRUE(bad || state == kImageEnded || state == kEolPending) << "line state " << state;
    for (const Record& r : outcome.records) EXPECT_TRUE(WellFormed(r, width));
    return outcome;
}

// Ways to cut a stream: whole chunks of 65535; one byte each; three bytes
// with an empty chunk after each; and, for short streams, every cut in two.
std::vector<std::pair<std::string, std::vector<size_t>>> Cuttings(size_t size) {
    std::vector<std::pair<std::string, std::vector<size_t>>> all;
    std::vector<size_t> whole, bytes, threes;
    for (size_t at = 0; at < size || at == 0; at += 65535) whole.push_back(at);
    all.push_back({"whole", whole});
    if (size > 4096) return all;
    for (size_t at = 0; at < size; ++at) bytes.push_back(at);
    for (size_t at = 0; at < size; at += 3) {
        threes.push_back(at);
        threes.push_back(std::min(at + 3, size));
    }
    all.push_back({"bytes", bytes});
    all.push_back({"threes with empty chunks", threes});
    if (size <= 80)
        for (size_t cut = 1; cut < size; ++cut) all.push_back({"cut at " + std::to_string(cut), {0, cut}});
    return all;
}

// The stream in every cutting and both fill orders, as it is and followed by
// enough zero bytes for the line decoder's fast path, must give the expected
// records and end. Where the module is the units linked in (countsFastPath),
// the padded stream in whole chunks must have taken the fast path.
void ExpectEverywhere(host::Module& module, bool countsFastPath, int32_t width, const std::vector<uint8_t>& data,
                      const std::vector<Record>& records, End end) {
    for (size_t padding : {size_t(0), fixtures::kFastPathPadding}) {
        std::vector<uint8_t> padded = data;
        padded.resize(data.size() + padding);
        for (int fillOrder : {1, 2}) {
            for (const auto& [name, starts] : Cuttings(padded.size())) {
                SCOPED_TRACE(name + ", fill order " + std::to_string(fillOrder) + ", padding " +
                             std::to_string(padding));
                uint64_t entries = fixtures::FastPathEntries();
                Outcome o = Decode(module, width, fillOrder, padded, starts);
                EXPECT_EQ(o.records, records);
                EXPECT_EQ(o.end, end) << Name(o.end) << " instead of " << Name(end);
                EXPECT_EQ(o.otherFailure, 0);
                if (countsFastPath && padding != 0 && name == "whole") {
                    EXPECT_GT(fixtures::FastPathEntries(), entries) << "the padded stream missed the fast path";
                }
                if (testing::Test::HasFailure()) return;
            }
        }
    }
}

class Streams : public ModuleTest {
protected:
    void Everywhere(int32_t width, const std::vector<uint8_t>& data, const std::vector<Record>& records, End end) {
        ExpectEverywhere(module(), GetParam() == Variant::kUnits, width, data, records, end);
    }
};

struct StreamCase {
    const char* name;
    int32_t width;
    std::string bits;  // the whole stream, padded with zeros to a byte
    std::vector<Record> records;
    End end;
};

// Codes: modes V0 1, VR1 011, VR3 0000011, VL1 010, VL2 000010, VL3 0000010,
// H 001, P 0001; extension 0000001. Runs as in T.4, e.g. white 0 00110101,
// white 2 0111, white 64 11011, black 0 0000110111, black 1 010, black 64
// 0000001111, the extended 2560 000000011111.
const StreamCase kCases[] = {
    // More changing elements than the width allows: the line buffer (width + 4
    // words) fills, the line ends before the code that does not fit, and the
    // end-of-line detector rejects that code.
    {"zero-length runs fill the line", 4, Repeat("001 00110101 0000110111", 10) + kEofb, {}, End::kBadCode},
    {"VL1 while b1 stays on the width", 4, Repeat("010", 10) + kEofb, {}, End::kBadCode},
    {"VL3 stepping back at the terminator", 40,
     "001 00000011 0000100" + Repeat("0000010", 50) + kEofb, {{0, 30, 40, -1}}, End::kBadCode},
    {"the longest valid line fills width + 4 words", 2, "001 00110101 010  001 000111 0000110111" + kEofb,
     {{0, 0, 1, 2, 2, -1}}, End::kEnded},
    // Runs beyond the width, in either run and through make-up codes: the
    // record is clipped at the width and the line succeeds.
    {"white first run through a make-up code", 10, "001 11011 00110101 0011" + kEofb, {{0, 10, -1}}, End::kEnded},
    {"black second run through a make-up code", 10, "001 0111 0000001111 0000110111" + kEofb, {{0, 2, 10, -1}},
     End::kEnded},
    {"black first run through a make-up code", 10, "0000010 001 0000001111 0000110111 00110101" + kEofb,
     {{0, 7, 10, -1}}, End::kEnded},
    {"white second run through an extended make-up code", 2000, "010 001 010 000000011111 00110101" + kEofb,
     {{0, 1999, 2000, -1}}, End::kEnded},
    // VL codes below 0: the line fails with the code consumed; an end-of-line
    // code right after it still ends the image.
    {"VL1 below 0", 10, "001 00110101 0000100  010 11111111 11111111", {{0, 0, 10, -1}}, End::kBadCode},
    {"VL2 below 0", 10, "001 000111 000100  000010 11111111 11111111", {{0, 1, 10, -1}}, End::kBadCode},
    {"VL3 below 0", 10, "001 0111 000101  0000010 11111111 11111111", {{0, 2, 10, -1}}, End::kBadCode},
    {"VL1 below 0, then an end-of-line code", 10, "001 00110101 0000100  010" + kEofb, {{0, 0, 10, -1}},
     End::kEnded},
    // Pass codes past the end of the reference line: b1 and b2 stay on the
    // closing width.
    {"passes past the end, then V0", 10, Repeat("0001", 6) + "1" + kEofb, {{0, 10, -1}}, End::kEnded},
    {"passes to the width, then an end-of-line code", 10, Repeat("0001", 3) + kEofb, {{0, 10, -1}}, End::kEnded},
    {"passes past the end of a reference with elements", 10, "001 1000 11 1  0001 0001 0001 0001 1" + kEofb,
     {{0, 3, 5, 10, -1}, {0, 10, -1}}, End::kEnded},
    // Extension-code prefixes: not supported, so undecodable where a mode code
    // is expected; inside horizontal mode 0000001 begins a white code.
    {"extension code at the line start", 8, "0000001 111 11111111 11111111", {}, End::kBadCode},
    {"uncompressed-mode entry", 8, "0000001111 11111111 11111111", {}, End::kBadCode},
    {"extension code inside a line", 8, "001 1011 011  1 0000001 11111111 11111111", {{0, 4, 8, -1}},
     End::kBadCode},
    {"extension prefix followed by zeros", 8, "0000001" + std::string(40, '0'), {}, End::kBadCode},
    {"eight zeros and a 1 are no end-of-line code", 8, "00000000 1 1111111 11111111", {}, End::kBadCode},
    {"0000001 inside horizontal mode is white 29", 100, "001 00000010 11 1" + kEofb, {{0, 29, 31, 100, -1}},
     End::kEnded},
    // A width of 1.
    {"width 1, one black pel", 1, "010 1" + kEofb, {{0, 0, 1, -1}}, End::kEnded},
    {"width 1, horizontal white 0 black 1", 1, "001 00110101 010" + kEofb, {{0, 0, 1, -1}}, End::kEnded},
    {"width 1, VR1 and VR3 beyond the width", 1, "011 0000011" + kEofb, {{0, 1, -1}, {0, 1, -1}}, End::kEnded},
    {"width 1, zero-length runs fill the line", 1, Repeat("001 00110101 0000110111", 4) + kEofb, {},
     End::kBadCode},
    // A VL code that puts a1 left of a0 fails its line with the code consumed
    // (the bits after it are no end-of-line code), so records never go
    // backwards; a1 equal to a0 is an empty run and decodes.
    {"VL3 left of a0", 20, "001 1100 010 1  1 0000010 1 1 1  1 1 1 1 1" + kEofb, {{0, 5, 6, 20, -1}},
     End::kBadCode},
    // A real encoder's line start: H(white 0, black 0) leaves the elements 0,
    // 0 in the reference line; the next line's V0 V0 V0 is black on pels 0 to 4.
    {"zero-length runs at the line start", 8, "001 00110101 0000110111  001 1000 11  1  1 1 1" + kEofb,
     {{0, 0, 0, 3, 5, 8, -1}, {0, 0, 5, 8, -1}}, End::kEnded},
    {"an element equal to a0", 20, "001 1100 010 1  1 010 1" + kEofb, {{0, 5, 6, 20, -1}, {0, 5, 5, 20, -1}},
     End::kEnded},
};

TEST_P(Streams, MalformedClasses) {
    for (const StreamCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Everywhere(c.width, Bits(c.bits), c.records, c.end);
    }
}

// Runs past 2^31 - 1 pels, in each of the four places a run can stand: the
// position saturates far beyond the width instead of wrapping negative, and
// the record is clipped as for any long run.
TEST_P(Streams, RunsLongerThanThePositionHolds) {
    const std::string flood = Repeat("000000011111", 900000);  // 900 000 x 2560 pels
    const StreamCase cases[] = {
        {"white first run", 100, "001" + flood + "00110101 0000110111" + kEofb, {{0, 100, -1}}, End::kEnded},
        {"black second run", 100, "001 000111" + flood + "0000110111" + kEofb, {{0, 1, 100, -1}}, End::kEnded},
        {"black first run", 100, "010 001" + flood + "0000110111 00110101" + kEofb, {{0, 99, 100, -1}},
         End::kEnded},
        {"white second run", 100, "010 001 010" + flood + "00110101" + kEofb, {{0, 99, 100, -1}}, End::kEnded},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = Bits(c.bits);
        ASSERT_GT(data.size(), 65535u * 20);  // many chunks
        Outcome o = Decode(module(), c.width, 1, data, Cuttings(data.size()).at(0).second);
        EXPECT_EQ(o.records, c.records);
        EXPECT_EQ(o.end, c.end) << Name(o.end);
    }
}

// An end-of-line code after every code of a line, inside horizontal mode too,
// with and without fill zeros in front of its 1: the line is not sent and
// the image ends; after a pass that reached the width the line is complete.
TEST_P(Streams, EndOfLineCodeInEveryPositionOfALine) {
    // Width 200. Line 1: H white 10 black 5, V0. Line 2 against it: VR1, VL1,
    // H (white 64 + 6, black 3), pass to the width, V0.
    const std::string line1 = "001 00111 0011  1";
    const std::vector<std::string> line2 = {"011", "010", "001", "11011", "1110", "10", "0001", "1"};
    const Record first{0, 10, 15, 200, -1}, second{0, 11, 14, 84, 87, 200, -1};
    for (const std::string& eol : {kEol, "00000" + kEol}) {
        for (size_t k = 0; k <= line2.size(); ++k) {
            SCOPED_TRACE("end-of-line code after " + std::to_string(k) + " codes, " +
                         std::to_string(eol.size() - 12) + " fill zeros");
            std::string bits = line1;
            for (size_t i = 0; i < k; ++i) bits += line2[i];
            bits += eol + kEol;
            std::vector<Record> expected{first};
            if (k >= 7) expected.push_back(second);  // the pass took a0 to the width
            Everywhere(200, Bits(bits), expected, End::kEnded);
        }
    }
}

// Data that stops without an end-of-facsimile block, cut at every bit of its
// last line: the lines before are sent, the cut line is not (unless its codes
// so far already reached the width), and no message fails: the end message's
// zero bytes leave an end-of-line check waiting, as after any image that
// ends without its block.
TEST_P(Streams, DataEndingInEveryPositionOfALine) {
    const std::string line1 = "0010011100111";
    const std::string line2 = "011010001110111110100001" "1";
    const Record first{0, 10, 15, 200, -1}, second{0, 11, 14, 84, 87, 200, -1};
    for (size_t cut = 0; cut <= line2.size(); ++cut) {
        SCOPED_TRACE("data ends after " + std::to_string(cut) + " bits of the last line");
        std::vector<Record> expected{first};
        if (cut >= line2.size() - 1) expected.push_back(second);  // up to the pass: a0 at the width
        Everywhere(200, Bits(line1 + line2.substr(0, cut)), expected, End::kPending);
    }
}

// The same for a libtiff stream cut at every byte: what is sent is always the
// first rows of the bitmap, exactly, and no message fails.
TEST_P(Streams, LibtiffStreamEndingAtEveryByte) {
    fixtures::Bitmap b = fixtures::RandomRuns(61, 7, 4242, 5);
    std::vector<uint8_t> strip = WithoutEofb(fixtures::EncodeG4(b).at(0));
    size_t previous = 0;
    for (size_t size = 0; size <= strip.size(); ++size) {
        SCOPED_TRACE("the first " + std::to_string(size) + " bytes");
        std::vector<uint8_t> data(strip.begin(), strip.begin() + size);
        for (const auto& [name, starts] : Cuttings(size)) {
            SCOPED_TRACE(name);
            Outcome o = Decode(module(), b.width, 1, data, starts);
            EXPECT_EQ(o.end, End::kPending);
            EXPECT_EQ(o.otherFailure, 0);
            ASSERT_LE(o.records.size(), size_t(b.height));
            fixtures::Bitmap head = b;
            head.height = int(o.records.size());
            EXPECT_TRUE(RecordsMatch(o.records, head));
            EXPECT_GE(o.records.size(), previous);  // more data, never fewer lines
            previous = o.records.size();
        }
    }
    EXPECT_EQ(previous, size_t(b.height));
}

// A stream of zeros is an end-of-line code that never gets its 1: no line, no
// error, the check left waiting. A stream of ones is a V0 line per bit.
TEST_P(Streams, ZerosAndOnes) {
    for (size_t size : {1, 2, 3, 17, 65535, 65536, 140000}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        Everywhere(100, std::vector<uint8_t>(size, 0x00), {}, End::kPending);
    }
    for (int32_t width : {1, 8, 65535}) {
        for (size_t size : {1, 3, 100}) {
            SCOPED_TRACE(std::to_string(size) + " bytes of ones, width " + std::to_string(width));
            std::vector<Record> lines(size * 8, Record{0, width, -1});
            Everywhere(width, std::vector<uint8_t>(size, 0xFF), lines, End::kPending);
        }
    }
}

// Widths of 65535 and more (beyond any 16-bit count): libtiff's streams
// decode to their bitmaps, rows with an element at every pel included.
TEST_P(Streams, WidthsOf65535AndMore) {
    for (int width : {65535, 65536, 65537, 100000}) {
        SCOPED_TRACE(width);
        fixtures::Bitmap b = fixtures::RandomRuns(width, 6, uint32_t(width), 3000);
        for (int x = 0; x < width; ++x) {
            b.row(1)[x] = uint8_t(x % 2);        // every pel a changing element
            b.row(2)[x] = uint8_t(x % 2 == 0);
            b.row(4)[x] = 1;                     // all black
        }
        for (int fillOrder : {1, 2}) {
            std::vector<uint8_t> strip = fixtures::EncodeG4(b, {.fillOrder = fillOrder}).at(0);
            host::Instance filter(module(), kFilterId);
            std::vector<Record> records;
            Collect(filter, records);
            host::Result r = filter.Decode({.width = width, .fillOrder = fillOrder}, strip, 4099);
            EXPECT_TRUE(r) << r.message;
            EXPECT_TRUE(RecordsMatch(records, b));
        }
    }
}

// An 8x8 ordered dither codes larger than the raw image: the data outgrows
// the pels it describes, and it still decodes exactly, one byte per chunk
// too.
TEST_P(Streams, StreamLargerThanTheRawImage) {
    fixtures::Bitmap b = fixtures::OrderedDither8(1000, 16);
    std::vector<uint8_t> strip = fixtures::EncodeG4(b).at(0);
    ASSERT_GT(strip.size(), size_t(b.width / 8 * b.height));
    for (size_t chunk : {size_t(1), size_t(65535)}) {
        host::Instance filter(module(), kFilterId);
        std::vector<Record> records;
        Collect(filter, records);
        EXPECT_TRUE(filter.Decode({.width = b.width}, strip, chunk));
        EXPECT_TRUE(RecordsMatch(records, b));
    }
}

INSTANTIATE_TEST_SUITE_P(Module, Streams, MODULE_VARIANTS, VariantName);

}  // namespace
}  // namespace moduletest
