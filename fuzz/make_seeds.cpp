// Writes the seed corpora of the fuzz targets (fuzz/corpus/vexmain,
// fuzz/corpus/differential, fuzz/corpus/libtiff, fuzz/corpus/library and fuzz/corpus/g3) from the test suite's
// streams and bitmaps:
//   build-fuzz/fuzz/fuzz_make_seeds fuzz/corpus
// Each seed is small; the fuzzers find the rest.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tiffio.h>
#include <unistd.h>

#include "g4fixtures.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Set by main before the seed functions run; Write puts every path under it.
fs::path root;

// The target's folder must exist already. A file of the same name is replaced, and one that cannot
// be opened ends in the exception below, which nothing here catches.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
    fs::path path = root / target / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

using fixtures::Bits;

// Joins headers and streams; the left side is taken by value, so neither operand changes.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Repeat(const std::string& unit, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += unit;
    return s;
}

using fixtures::Reversed;

// Gives the first strip only; at() throws if the encoder returned none.
Bytes Strip(const fixtures::Bitmap& b, int fillOrder = 1) { return fixtures::EncodeG4(b, {.fillOrder = fillOrder}).at(0); }

// --- the VexMain target ---------------------------------------------------------

// Settings byte [3] of the VexMain target.
enum : uint8_t {
    // Bits 0 and 1 index the target's table of fill orders (1, 2, 0, 3), bits 2 and 3 its table of
    // default results, where entry 2 is 77 and entry 3 is -3. The high bits are flags. The values
    // must stay in step with how the target reads byte [3].
    kFill1 = 0, kFill2 = 1, kFillNone = 2, kFill3 = 3,
    kDefault77 = 2 << 2, kDefaultNegative = 3 << 2,
    kNoDataOut = 0x10, kFailAlloc = 0x20, kFailSend = 0x40, kCompare = 0x80,
};
// The chunk modes of the target's Cuts: whole chunks, single bytes, 0 to 16 bytes, 0 to 300 bytes.
// The differential seeds use the same names through Cut.
enum : uint8_t { kWhole = 0, kBytes = 1, kEmpties = 2, kRandom = 3 };
// The numbers are the case labels of the target's program switch, which looks at the low four bits
// of the step's first byte. Renumbering a case there changes what the seeds do.
enum Op : uint8_t {
    kData = 0, kBegin = 1, kEnd = 2, kNegotiate = 3, kWidth = 4, kFillOrder = 5, kSetText = 6, kClearText = 7,
    kNullInstance = 8, kSwitch = 9, kGetModule = 10, kPrivateSize = 11, kOther = 12, kRest = 13, kHighBits = 14,
    kOtherAttribute = 15,
};

// The fields of one seed's header before encoding. failAt and failSendAt count calls from 1 and
// matter only with kFailAlloc or kFailSend set. An empty program selects the target's default
// sequence of set-up, chunks and end.
struct Main {
    uint8_t widthKind = 0;
    uint16_t widthValue = 0;
    uint8_t settings = kFill1;
    uint8_t failAt = 0, failSendAt = 0;
    uint8_t cuts = kWhole;
    std::vector<std::pair<uint8_t, uint8_t>> program;
};

// Widths 1 to 4096 in the plain class.
Main Width(int width, uint8_t settings = kFill1, uint8_t cuts = kWhole) {
    Main m;
    // Class 0 reduces the value modulo 4096 and class 14 takes it whole, so widths from 1 to 65536
    // can be expressed. Width 8 is stored as 7 and read as 1 + 7; 65536 needs class 14 with 65535.
    m.widthKind = width <= 4096 ? 0 : 14;
    m.widthValue = uint16_t(width - 1);
    m.settings = settings;
    m.cuts = cuts;
    return m;
}

void WriteMain(const std::string& name, const Main& m, const Bytes& data) {
    // The target adds 1 to the two failure bytes, so a failAt of 3 is stored as 2. A field left at
    // 0 becomes 255, which has no effect without its flag. The step count is read modulo 64, so a
    // program must stay below 64 steps.
    Bytes bytes{m.widthKind, uint8_t(m.widthValue), uint8_t(m.widthValue >> 8), m.settings, uint8_t(m.failAt - 1),
                uint8_t(m.failSendAt - 1), uint8_t(m.program.size()), m.cuts};
    for (auto [op, arg] : m.program) {
        bytes.push_back(op);
        bytes.push_back(arg);
    }
    bytes.insert(bytes.end(), data.begin(), data.end());
    Write("vexmain", name, bytes);
}

void VexMainSeeds() {
    const std::string eofb = "000000000001 000000000001";
    // Width 8: all white; black pels 2 and 3; all black (the driver tests' image).
    const std::string threeLines = "1  001 0111 11 1  000010 001 000101 00110101";
    // 34 bits of lines and 24 of end block make 58 bits, so 8 bytes; the byte counts in the
    // programs below rely on that. The third line starts with a vertical code two to the left of
    // column 2, which is column 0, then codes a black run of 8 and a white run of 0.
    const Bytes three = Bits(threeLines + eofb);
    // The first bit completes a white line, so the extension code falls at the start of the
    // second. The whole is 4 bytes.
    const Bytes undecodable = Bits("1 0000001 11111111 11111111 11111111");

    WriteMain("three-lines", Width(8), three);
    WriteMain("three-lines-bytes", Width(8, kFill1 | kCompare, kBytes), three);
    WriteMain("three-lines-reversed-empties", Width(8, kFill2 | kCompare, kEmpties), Reversed(three));
    WriteMain("three-lines-no-fill-order", Width(8, kFillNone, kRandom), Reversed(three));
    WriteMain("three-lines-no-block", Width(8, kFill1 | kCompare, kBytes), Bits(threeLines));
    WriteMain("three-lines-dropped", Width(8, kFill1 | kNoDataOut), three);

    // libtiff streams of the tests' generators.
    struct Image { const char* name; fixtures::Bitmap bitmap; };
    const Image images[] = {
        {"runs-37", fixtures::RandomRuns(37, 6, 11, 4)},
        {"noise-64", fixtures::Noise(64, 7, 12, 50)},
        {"bayer-64", fixtures::OrderedDither8(64, 8)},
        {"black-33", fixtures::Solid(33, 4, true)},
        {"right-edge-120", fixtures::BlackRightEdge(120, 5, 13)},
        {"text-300", fixtures::TextLike(300, 36, 14)},
        {"dither-173", fixtures::DitheredGradient(173, 6)},
        {"runs-2600", fixtures::RandomRuns(2600, 2, 15, 2600)},
        {"width-1", fixtures::Noise(1, 16, 16, 50)},
    };
    uint8_t cuts = 0;
    for (const Image& image : images) {
        Bytes strip = Strip(image.bitmap);
        // The counter runs through the four chunk modes, so the nine images use each of them at
        // least twice.
        WriteMain(std::string("libtiff-") + image.name, Width(image.bitmap.width, kFill1 | kCompare, cuts++ % 4), strip);
    }
    // The encoder already stores the bytes reversed for fill order 2, so Reversed is not applied
    // again.
    WriteMain("libtiff-runs-37-reversed", Width(37, kFill2 | kCompare, kRandom), Strip(images[0].bitmap, 2));
    {
        Main m;  // width 65536, class 11 entry 1
        // The largest width at which the target still fills packed rows from the records.
        m.widthKind = 11;
        m.widthValue = 1;
        m.settings = kFill1 | kCompare;
        m.cuts = kRandom;
        WriteMain("libtiff-width-65536", m, Strip(fixtures::RandomRuns(65536, 2, 17, 20000)));
    }

    // Malformed lines.
    WriteMain("zero-length-runs", Width(16, kFill1 | kCompare, kRandom), Bits(Repeat("001 00110101 0000110111", 40) + eofb));
    // With a white line above, the first code lands on column 15 of 16, and the next ones point at
    // column 15 again: changes pile up without progress.
    WriteMain("vl1-stuck", Width(16, kFill1 | kCompare, kBytes), Bits(Repeat("010", 60) + eofb));
    WriteMain("vl3-back", Width(40, kFill1 | kCompare, kRandom),
              Bits("001 0001000 000001101000 1" + Repeat("0000010", 50) + eofb));
    WriteMain("vl-below-zero", Width(10, kFill1 | kCompare, kBytes), Bits("000010 000000000001 000000000001"));
    WriteMain("extension-after-v0", Width(8, kFill1 | kCompare, kBytes), undecodable);
    WriteMain("uncompressed-mode", Width(8, kFill1), Bits("0000001111 11111111 11111111"));
    // Above is a white line, so the first pass code already reaches column 10; nineteen more
    // follow.
    WriteMain("pass-past-end", Width(10, kFill1 | kCompare, kBytes), Bits(Repeat("0001", 20) + "1" + eofb));
    WriteMain("zeros", Width(100, kFill1 | kCompare, kEmpties), Bytes(64, 0));
    WriteMain("ones-width-1", Width(1, kFill1 | kCompare, kRandom), Bytes(64, 0xFF));
    // The make-up codes add up to 200 * 2560 = 512000 pels in a line of 100, which exercises the
    // summing of runs far past the width.
    WriteMain("white-make-up-2560", Width(100, kFill1 | kCompare, kRandom),
              Bits("001" + Repeat("000000011111", 200) + "00110101 0000110111" + eofb));
    WriteMain("black-make-up-1728", Width(50, kFill1 | kCompare, kRandom),
              Bits("001 000111" + Repeat("0000001100101", 100) + "0000110111 1" + eofb));
    // After a white run of 2 the end-of-line code stands where a black run is expected.
    WriteMain("eol-in-horizontal", Width(20, kFill1 | kCompare, kBytes), Bits("1 001 0111 000000000001 000000000001"));
    // The white run alone is 64 pels in a line of 10.
    WriteMain("runs-past-width", Width(10, kFill1 | kCompare, kBytes), Bits("001 11011 00110101 0011 1" + eofb));

    // Message orders.
    auto withProgram = [](Main m, std::vector<std::pair<uint8_t, uint8_t>> program) {
        // A program replaces the whole default sequence, so set-up and end happen only where they
        // are listed. Data steps take consecutive bytes from one shared offset, whichever instance
        // is current.
        m.program = std::move(program);
        return m;
    };
    // The first 3 bytes are used up before set-up, so decoding afterwards starts in the middle of
    // the stream.
    WriteMain("data-before-set-up", withProgram(Width(8), {{kData, 3}, {kBegin, 0}, {kRest, 0}, {kEnd, 0}}), three);
    // The first 3 bytes are stored twice: one copy goes in before the second set-up, and the full
    // stream follows it.
    WriteMain("set-up-twice", withProgram(Width(8, kFill2), {{kBegin, 0}, {kData, 3}, {kBegin, 0}, {kRest, 0}, {kEnd, 0}}),
              Reversed(Bytes(three.begin(), three.begin() + 3)) + Reversed(three));
    WriteMain("end-without-set-up", withProgram(Width(8), {{kEnd, 0}, {kBegin, 0}, {kEnd, 0}, {kEnd, 0}}), {});
    WriteMain("data-after-end", withProgram(Width(8), {{kBegin, 0}, {kData, 4}, {kEnd, 0}, {kRest, 0}, {kEnd, 0}}), three);
    // The first chunk holds the 4 undecodable bytes and 1 byte of the good stream; an empty chunk
    // and the remaining 7 bytes follow the error.
    WriteMain("data-after-error", withProgram(Width(8), {{kBegin, 0}, {kData, 5}, {kData, 0}, {kRest, 0}, {kEnd, 0}}),
              undecodable + three);
    // The chunk of 8 bytes is exactly the complete image, so the undecodable bytes arrive after
    // its end.
    WriteMain("data-after-image-end", withProgram(Width(8), {{kBegin, 0}, {kData, 8}, {kRest, 0}, {kEnd, 0}}),
              three + undecodable);
    // A text step takes its argument less one in bytes, and 0 stands for a null text. Here 4 bytes
    // are taken, then null, then 11 are asked for with 2 left; after the two clears the last text
    // is empty.
    WriteMain("texts", withProgram(Width(8), {{kSetText, 5}, {kSetText, 0}, {kSetText, 12}, {kClearText, 0},
                                             {kClearText, 0}, {kSetText, 1}}),
              Bits("01001011 01000101 01010011 01010100 01010010 01000001"));
    // Null instance: set-up, 3 bytes of data, end, text, negotiation, fill
    // order 1, then the queries.
    WriteMain("null-instance", withProgram(Width(8), {{kNullInstance, 0}, {kNullInstance, 19}, {kNullInstance, 2},
                                                     {kNullInstance, 3}, {kNullInstance, 4}, {kNullInstance, 11},
                                                     {kGetModule, 2}, {kGetModule, 3}, {kPrivateSize, 1},
                                                     {kOther, 0x80}}),
              three);
    // The second instance gets bytes 0 to 3 and 12 to 15 of the doubled stream, together one whole
    // image. The first gets bytes 4 to 11 in between, so state shared by mistake would show.
    WriteMain("two-instances", withProgram(Width(8), {{kBegin, 0}, {kSwitch, 1}, {kBegin, 0}, {kData, 4}, {kSwitch, 0},
                                                     {kData, 8}, {kSwitch, 1}, {kData, 4}, {kEnd, 0}, {kSwitch, 0},
                                                     {kEnd, 0}}),
              three + three);
    // A width step sets its argument less one, and 0 means the seed's own width. The widths are
    // thus 0, 8 and 8, the last one arriving after set-up; the fill order then changes to 2
    // between two chunks.
    WriteMain("width-changes", withProgram(Width(8), {{kWidth, 1}, {kBegin, 0}, {kWidth, 9}, {kBegin, 0}, {kWidth, 0},
                                                     {kData, 3}, {kFillOrder, 1}, {kRest, 0}, {kEnd, 0}}),
              three);
    // Argument 40 of the high-bits step takes 40 % 32 = 8 bytes, the whole stream, and passes 1 +
    // 40 / 32 = 2 as the high bits. The step for the rest then sends an empty chunk.
    WriteMain("queries-and-others", withProgram(Width(8), {{kGetModule, 0}, {kGetModule, 1}, {kPrivateSize, 0},
                                                          {kOther, 1}, {kOther, 5}, {kOtherAttribute, 1},
                                                          {kOtherAttribute, 2}, {kNegotiate, 0}, {kBegin, 0},
                                                          {kHighBits, 40}, {kRest, 0}, {kEnd, 0}}),
              three);
    {
        // The text step takes 3 bytes, so the data is those 3 bytes followed by the stream. The
        // two seeds differ only in which HostAlloc call fails.
        Main m = withProgram(Width(8, kFill2 | kFailAlloc), {{kSetText, 4}, {kBegin, 0}, {kData, 3}, {kData, 3},
                                                           {kRest, 0}, {kEnd, 0}, {kClearText, 0}});
        m.failAt = 3;
        WriteMain("alloc-fails-on-a-copy", m, Bits("01000001 01000010 01000011") + Reversed(three));
        m.failAt = 2;
        WriteMain("alloc-fails-at-set-up", m, Bits("01000001 01000010 01000011") + Reversed(three));
    }
    {
        Main m = Width(8, kFill1 | kFailSend, kBytes);
        m.failSendAt = 2;
        WriteMain("send-fails", m, three);
        // With a program the chunk mode no longer matters. The stream has no end block here, and
        // the first data-out call is the one that fails.
        m.program = {{kBegin, 0}, {kData, 2}, {kRest, 0}, {kEnd, 0}};
        m.settings = kFill1 | kFailSend;
        m.failSendAt = 1;
        WriteMain("send-fails-at-flush", m, Bits(threeLines));
    }
    {
        // Widths that Width cannot express, given as class and value directly. Class 13 turns 0
        // into -1 and 0xFFFF into INT32_MIN; class 11 picks from the target's table of large
        // widths.
        struct Odd { const char* name; uint8_t kind; uint16_t value; } const odd[] = {
            {"width-0", 12, 0}, {"width-negative", 13, 0}, {"width-int-min", 13, 0xFFFF},
            {"width-largest", 11, 6}, {"width-too-large", 11, 7}, {"width-int-max", 11, 8}, {"width-65535", 11, 0},
        };
        for (const Odd& o : odd) {
            Main m;
            m.widthKind = o.kind;
            m.widthValue = o.value;
            // Each 1 bit codes a line equal to the one above, so a usable width gets 128 white
            // lines.
            WriteMain(o.name, m, Bytes(16, 0xFF));
        }
    }
}

// --- the differential target ----------------------------------------------------

// Settings byte [2] of the differential target.
enum : uint8_t {
    // Bits 0 and 1 hold the width range, bits 2 and 3 are flags, bits 4 and 5 the form of the
    // content, bits 6 and 7 the chunk mode from Cut.
    kRange64 = 0, kRange512 = 1, kRange4096 = 2, kRangeWide = 3,
    kReversed = 4, kDropBlock = 8,
    kRaw = 0 << 4, kRuns = 1 << 4, kEdits = 2 << 4, kPeriodic = 3 << 4,
};
// A mode must be 0 to 3 to fit the top two bits; kRandom gives 0xC0.
uint8_t Cut(uint8_t mode) { return uint8_t(mode << 6); }

// A bitmap in the raw form: its pels as contiguous bits, MSB first.
Bytes RawBits(const fixtures::Bitmap& b) {
    // Rows are not padded to bytes: at width 37 the second row starts at bit 37, which is mask
    // 0x04 of byte 4. The last byte is filled up with zeros.
    Bytes bytes((b.pels.size() + 7) / 8, 0);
    for (size_t i = 0; i < b.pels.size(); ++i)
        if (b.pels[i]) bytes[i / 8] |= uint8_t(0x80 >> (i % 8));
    return bytes;
}

void WriteDifferential(const std::string& name, int width, int settings, uint8_t seed, const Bytes& content) {
    int range = settings & 3;
    int bound = range == 0 ? 64 : range == 1 ? 512 : 4096;
    // The wide range counts from 65000, so 65535 is stored as 535 and 70000 as 5000. The check
    // below leaves this range out: a width under 65000 would wrap unnoticed.
    uint16_t v = uint16_t(range == 3 ? width - 65000 : width - 1);
    // Stops a seed whose width does not fit its range, such as 120 with kRange64, before it is
    // written.
    if (range != 3 && width > bound) throw std::runtime_error("width out of range for " + name);
    Bytes bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(settings), seed};
    bytes.insert(bytes.end(), content.begin(), content.end());
    Write("differential", name, bytes);
}

void DifferentialSeeds() {
    struct Raw { const char* name; fixtures::Bitmap bitmap; int settings; };
    const Raw raws[] = {
        {"runs-37", fixtures::RandomRuns(37, 6, 21, 4), kRange64 | Cut(kBytes)},
        {"noise-64", fixtures::Noise(64, 7, 22, 50), kRange64 | kReversed | Cut(kEmpties)},
        {"bayer-64", fixtures::OrderedDither8(64, 8), kRange64 | Cut(kRandom)},
        {"black-33", fixtures::Solid(33, 4, true), kRange64 | kDropBlock | Cut(kBytes)},
        {"right-edge-120", fixtures::BlackRightEdge(120, 6, 23), kRange512 | Cut(kRandom)},
        {"text-300", fixtures::TextLike(300, 36, 24), kRange512 | Cut(kWhole)},
        {"dither-173", fixtures::DitheredGradient(173, 12), kRange512 | kReversed | kDropBlock | Cut(kRandom)},
        {"width-1", fixtures::Noise(1, 24, 25, 50), kRange64 | Cut(kBytes)},
        {"runs-1728", fixtures::RandomRuns(1728, 3, 26, 30), kRange4096 | Cut(kRandom)},
    };
    // The settings of each entry must name a range that holds the bitmap's width, or the row
    // boundaries would fall in the wrong places.
    for (const Raw& r : raws) WriteDifferential(r.name, r.bitmap.width, r.settings | kRaw, 7, RawBits(r.bitmap));

    // Runs, with long runs for the make-up codes (a byte from 240 on and the next).
    WriteDifferential("runs-short", 50, kRange64 | kRuns | Cut(kBytes), 1, {3, 5, 0, 0, 7, 1, 1, 2, 40, 9, 0, 12, 30});
    WriteDifferential("runs-long", 4000, kRange4096 | kRuns | Cut(kRandom), 2,
                      {241, 0x80, 5, 250, 0x10, 1, 243, 0xFF, 2, 200, 0, 9});
    WriteDifferential("runs-wide", 65535, kRangeWide | kRuns | Cut(kRandom), 3, {255, 0xFF, 1, 250, 0, 33, 254, 0x20});
    WriteDifferential("runs-wider", 70000, kRangeWide | kRuns | kDropBlock | Cut(kWhole), 4, {252, 0, 7, 3, 255, 1});
    // Rows edited from the one above: vertical modes.
    WriteDifferential("edits", 200, kRange512 | kEdits | Cut(kRandom), 5,
                      {20, 30, 40, 10, 60, 0x81, 5, 0, 9, 0x8A, 0, 1, 0x93, 17, 0, 3, 2, 100, 0, 20, 0x9F});
    WriteDifferential("edits-reversed", 640, kRange4096 | kEdits | kReversed | Cut(kEmpties), 6,
                      {100, 50, 200, 0x82, 10, 0, 30, 20, 1, 40, 0x8C, 0x91, 3});
    // Periodic rows: an ordered dither codes larger than the raw image.
    WriteDifferential("periodic", 64, kRange64 | kPeriodic | Cut(kBytes), 8, {1, 1, 2, 1, 3, 2, 7, 4, 15, 8, 4, 2});
    WriteDifferential("periodic-wide", 3000, kRange4096 | kPeriodic | kDropBlock | Cut(kRandom), 9,
                      {1, 1, 2, 1, 1, 0, 3, 3});
}

// --- the libtiff target ---------------------------------------------------------

// Byte [0] of the libtiff target: width range 1..16, 1..300, 1..4000; fill
// order 2; the fuzzed chunk sizes.
enum : uint8_t {
    // The low two bits choose the width range, and WriteLibtiff treats 2 like 1. Bit 2 is the fill
    // order; the chunk mode starts at bit 3.
    kWidth16 = 0, kWidth300 = 1, kWidth4000 = 3, kLsbFirst = 4,
    kChunkBytes = 0 << 3, kChunkEmpties = 1 << 3, kChunkRandom = 2 << 3,
};

void WriteLibtiff(const std::string& name, int width, uint8_t settings, uint8_t seed, const Bytes& strip) {
    int range = (settings & 3) == 0 ? 16 : (settings & 3) == 3 ? 4000 : 300;
    // A width beyond the range wraps without an error: 1728 with kWidth300 would be stored as 227,
    // a width of 228. The settings must therefore be chosen to hold the page's width.
    uint16_t value = uint16_t((width - 1) % range);
    Write("libtiff", name, Bytes{settings, uint8_t(value & 0xFF), uint8_t(value >> 8), seed} + strip);
}

void LibtiffSeeds() {
    // Strips libtiff writes, so that mutations start from valid codes.
    struct Page { const char* name; fixtures::Bitmap bitmap; uint8_t settings; };
    const Page pages[] = {
        {"libtiff-runs-12", fixtures::RandomRuns(12, 6, 31, 3), kWidth16 | kChunkBytes},
        {"libtiff-noise-16", fixtures::Noise(16, 8, 32, 40), kWidth16 | kChunkEmpties},
        {"libtiff-right-edge-37", fixtures::BlackRightEdge(37, 6, 33), kWidth300 | kChunkRandom},
        {"libtiff-text-300", fixtures::TextLike(300, 36, 24), kWidth300 | kLsbFirst | kChunkRandom},
        {"libtiff-dither-64", fixtures::DitheredGradient(64, 8), kWidth300 | kChunkBytes},
        {"libtiff-runs-1728", fixtures::RandomRuns(1728, 2, 35, 40), kWidth4000 | kChunkRandom},
    };
    for (const Page& p : pages) {
        // The strip has to be encoded in the order the settings byte announces, so both come from
        // the same flag.
        int fillOrder = p.settings & kLsbFirst ? 2 : 1;
        WriteLibtiff(p.name, p.bitmap.width, p.settings, 11, Strip(p.bitmap, fillOrder));
    }
    // Codes libtiff's encoder never writes: horizontal mode with two empty
    // runs at the line start, which leaves the next line a reference line
    // with a repeated element (rows 0, 0, 3, 5, 8, then 0, 5, 8).
    WriteLibtiff("zero-length-runs-in-reference-line", 8, kWidth16 | kChunkBytes, 0,
                 Bits("001 00110101 0000110111  001 1000 11  1"
                      "1 1 1  000000000001 000000000001"));
}

}  // namespace

// --- the library target --------------------------------------------------------

// Settings byte [2] of the library target.
enum : uint8_t {
    // Bits 0 and 1 are left to the width range, which WriteLibrary sets to 2; the chunk mode takes
    // the top two bits.
    kLibFill2 = 4, kLibPull = 8, kLibPacked = 16, kLibRows = 32,
    kLibWhole = 0 << 6, kLibBytes = 1 << 6, kLibSmall = 2 << 6, kLibRandom = 3 << 6,
};

// Widths 1 to 4096 (range 2); `failRows`: the failing allocation (low four
// bits) and the expected rows less one (high four bits).
void WriteLibrary(const std::string& name, int width, uint8_t settings, uint8_t failRows, const Bytes& data) {
    uint16_t v = uint16_t(width - 1);
    // With failRows 0xF0 the high four bits give 15 + 1 = 16 expected rows and the low four bits
    // are 0; with 3 the low bits are 3 and one row is expected.
    Bytes bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(settings | 2), 0x5D, failRows};
    bytes.insert(bytes.end(), data.begin(), data.end());
    Write("library", name, bytes);
}

void LibrarySeeds() {
    const std::string eofb = "000000000001 000000000001";
    const Bytes three = Bits("1  001 0111 11 1  000010 001 000101 00110101" + eofb);
    WriteLibrary("three-lines", 8, kLibBytes, 0, three);
    WriteLibrary("three-lines-reversed-pulled", 8, kLibFill2 | kLibPull | kLibSmall, 0, Reversed(three));
    // Two rows are expected of a stream that holds three; the next seed expects nine, more than
    // there are.
    WriteLibrary("three-lines-of-two", 8, kLibRows | kLibPacked, 0x10, three);
    WriteLibrary("three-lines-of-nine", 8, kLibRows | kLibRandom, 0x80, three);
    WriteLibrary("undecodable", 8, kLibPacked | kLibBytes, 0, Bits("1 0000001 11111111 11111111 11111111"));
    WriteLibrary("zeros", 100, kLibSmall, 0, Bytes(32, 0));
    // Only the five header bytes, with no data after them.
    WriteLibrary("empty", 16, kLibWhole, 0, {});
    struct Image { const char* name; fixtures::Bitmap bitmap; uint8_t settings; uint8_t failRows; };
    const Image images[] = {
        {"runs-37", fixtures::RandomRuns(37, 6, 21, 4), kLibPacked | kLibRandom, 0},
        {"noise-64-pulled", fixtures::Noise(64, 7, 22, 50), kLibPull | kLibPacked | kLibSmall, 0},
        {"text-300-rows", fixtures::TextLike(300, 16, 23), kLibRows | kLibRandom, 0xF0},
        {"dither-173-fail-3", fixtures::DitheredGradient(173, 6), kLibPacked | kLibBytes, 3},
        {"right-edge-120-fail-5", fixtures::BlackRightEdge(120, 5, 24), kLibPull | kLibRandom, 5},
    };
    for (const Image& image : images) {
        WriteLibrary(std::string("libtiff-") + image.name, image.bitmap.width, image.settings, image.failRows,
                     Strip(image.bitmap));
        // The same image once more, encoded in the other fill order with the matching flag set.
        WriteLibrary(std::string("libtiff-") + image.name + "-reversed", image.bitmap.width,
                     uint8_t(image.settings | kLibFill2), image.failRows, Strip(image.bitmap, 2));
    }
    // A strip cut in a code, and one with a byte changed.
    Bytes cut = Strip(fixtures::TextLike(300, 16, 25));
    // Half the strip goes, and the end block with it, while the header still expects the 16 rows
    // of the image.
    cut.resize(cut.size() / 2);
    WriteLibrary("libtiff-text-cut", 300, kLibRows | kLibRandom | kLibPacked, 0xF0, cut);
    Bytes changed = Strip(fixtures::RandomRuns(200, 9, 26, 6));
    // The XOR value is not zero, so the byte is sure to differ.
    changed[changed.size() / 2] ^= 0x5A;
    WriteLibrary("libtiff-runs-changed", 200, kLibSmall, 0, changed);
}

// libtiff's Group 3 or CCITT RLE strip of a bitmap, as stored.
Bytes G3Strip(const fixtures::Bitmap& b, uint16_t compression, uint32_t t4Options) {
    // An array rather than a pointer to a literal, because mkstemp writes the chosen name over the
    // X characters.
    char name[] = "/tmp/kestra-seed-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    // Only the name is needed: libtiff opens the file by itself, once for writing and once for
    // reading.
    close(fd);
    TIFF* tif = TIFFOpen(name, "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(b.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(b.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    // All rows go into one strip, so strip 0 read back below is the complete image.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(b.height));
    // The options tag belongs to Compression 3; the RLE codings are written without it.
    if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, t4Options);
    for (int y = 0; y < b.height; ++y) {
        Bytes packed = fixtures::PackRow(b.row(y), b.width);
        TIFFWriteScanline(tif, packed.data(), uint32_t(y), 0);
    }
    TIFFClose(tif);
    tif = TIFFOpen(name, "r");
    Bytes strip(TIFFGetStrileByteCount(tif, 0));
    TIFFReadRawStrip(tif, 0, strip.data(), tmsize_t(strip.size()));
    TIFFClose(tif);
    std::remove(name);
    return strip;
}

// The bits after the first end-of-line code, packed again from bit 0.
Bytes WithoutFirstEol(const Bytes& strip) {
    auto bit = [&](size_t i) { return (strip[i / 8] >> (7 - i % 8)) & 1; };
    // Counts the zeros before each bit and stops at the first 1 after at least eleven, so fill
    // bits before the code go too. After 15 zeros the 1 is bit 15, and the kept data starts at bit
    // 16. In two-dimensional data that bit is the tag bit, which is kept.
    size_t at = 0, zeros = 0;
    while (at < strip.size() * 8 && !(bit(at) && zeros >= 11)) zeros = bit(at++) ? 0 : zeros + 1;
    ++at;
    // Without an end-of-line code `at` ends one past the last bit; min keeps the size from
    // wrapping, and the result is empty.
    Bytes out((strip.size() * 8 - std::min(at, strip.size() * 8) + 7) / 8, 0);
    for (size_t i = at; i < strip.size() * 8; ++i)
        if (bit(i)) out[(i - at) / 8] |= uint8_t(0x80 >> ((i - at) % 8));
    return out;
}

// fuzz_g3: [settings, width lo, width hi, rows, seed] and the strip (without
// the end-of-line code the target puts before one- and two-dimensional data).
void G3Seeds() {
    struct Image {
        const char* name;
        fixtures::Bitmap bitmap;
    };
    const Image images[] = {{"text-60", fixtures::TextLike(60, 12, 31)},
                            {"runs-40", fixtures::RandomRuns(40, 10, 32, 5)},
                            {"dither-33", fixtures::DitheredGradient(33, 9)},
                            {"text-1500", fixtures::TextLike(1500, 6, 33)}};
    struct Coding {
        const char* name;
        uint8_t settings;
        uint16_t compression;
        uint32_t t4;
    };
    // In the options, 1 asks for two-dimensional coding and 4 for fill bits before the end-of-line
    // codes, so 5 is both. They have to agree with the compression beside them; 2 and 32771 are
    // the RLE codings.
    const Coding codings[] = {{"1d", 0x10, 3, 0}, {"2d", 0x21, 3, 1}, {"1d-fill", 0x34, 3, 4},
                              {"2d-fill", 0x05, 3, 5}, {"rle", 0x12, 2, 0}, {"rlew", 0x23, 32771, 0}};
    for (const Image& image : images) {
        const int w = image.bitmap.width;
        // Widths over 64 need the top settings bit as well, which is added when the header is
        // written.
        const bool wide = w > 64;
        for (const Coding& c : codings) {
            Bytes strip = G3Strip(image.bitmap, c.compression, c.t4);
            // The target puts its own end-of-line code first: libtiff's
            // first one (and the fill before it) goes.
            if (c.compression == 3) strip = WithoutFirstEol(strip);
            // Width and rows are stored less one: 1500 becomes 1499, bytes 0xDB and 0x05. The
            // names join image and coding, which gives 24 different files.
            Write("g3", std::string(image.name) + "-" + c.name,
                  Bytes{uint8_t(c.settings | (wide ? 0x80 : 0)), uint8_t((w - 1) & 0xFF), uint8_t((w - 1) >> 8),
                        uint8_t(image.bitmap.height - 1), 7} +
                      strip);
        }
    }
    // Damage: a byte changed, and a strip cut.
    Bytes strip = WithoutFirstEol(G3Strip(fixtures::TextLike(60, 12, 34), 3, 5));
    // Copied before the strip is halved below, so each seed carries just one kind of damage.
    Bytes changed = strip;
    changed[changed.size() / 2] ^= 0x21;
    // 59 and 11 are the width of 60 and the 12 rows of the page encoded above, less one; they must
    // change along with it.
    Write("g3", "2d-fill-changed", Bytes{0x05, 59, 0, 11, 9} + changed);
    strip.resize(strip.size() / 2);
    Write("g3", "2d-fill-cut", Bytes{0x15, 59, 0, 11, 9} + strip);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    // Comes before the folders are made and the seeds written, as both build their paths from it.
    root = argv[1];
    // Seeds are written over by name; inputs kept from faults stay.
    for (const char* target : {"vexmain", "differential", "libtiff", "library", "g3"})
        fs::create_directories(root / target);
    VexMainSeeds();
    DifferentialSeeds();
    LibtiffSeeds();
    LibrarySeeds();
    G3Seeds();
    return 0;
}
