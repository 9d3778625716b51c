// The code words of ITU-T T.6 (mode codes) and T.4 (run lengths), written as
// the recommendations print them, and the lookup tables built from them at
// compile time. Every table is checked by static_assert: no two codes share a
// window value, every window value but the invalid ones (eight leading zeros,
// the start of an end-of-line code) is taken, and every listed code decodes
// to its own run from every window value it covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace codes {

struct CodeWord {
    const char* bits;
    int32_t run;
};

// T.4 terminating codes, white, run lengths 0 to 63.
inline constexpr CodeWord kWhiteTerminating[] = {
    {"00110101", 0},  {"000111", 1},    {"0111", 2},      {"1000", 3},      {"1011", 4},
    {"1100", 5},      {"1110", 6},      {"1111", 7},      {"10011", 8},     {"10100", 9},
    {"00111", 10},    {"01000", 11},    {"001000", 12},   {"000011", 13},   {"110100", 14},
    {"110101", 15},   {"101010", 16},   {"101011", 17},   {"0100111", 18},  {"0001100", 19},
    {"0001000", 20},  {"0010111", 21},  {"0000011", 22},  {"0000100", 23},  {"0101000", 24},
    {"0101011", 25},  {"0010011", 26},  {"0100100", 27},  {"0011000", 28},  {"00000010", 29},
    {"00000011", 30}, {"00011010", 31}, {"00011011", 32}, {"00010010", 33}, {"00010011", 34},
    {"00010100", 35}, {"00010101", 36}, {"00010110", 37}, {"00010111", 38}, {"00101000", 39},
    {"00101001", 40}, {"00101010", 41}, {"00101011", 42}, {"00101100", 43}, {"00101101", 44},
    {"00000100", 45}, {"00000101", 46}, {"00001010", 47}, {"00001011", 48}, {"01010010", 49},
    {"01010011", 50}, {"01010100", 51}, {"01010101", 52}, {"00100100", 53}, {"00100101", 54},
    {"01011000", 55}, {"01011001", 56}, {"01011010", 57}, {"01011011", 58}, {"01001010", 59},
    {"01001011", 60}, {"00110010", 61}, {"00110011", 62}, {"00110100", 63},
};

// T.4 make-up codes, white, 64 to 1728.
inline constexpr CodeWord kWhiteMakeUp[] = {
    {"11011", 64},       {"10010", 128},      {"010111", 192},     {"0110111", 256},
    {"00110110", 320},   {"00110111", 384},   {"01100100", 448},   {"01100101", 512},
    {"01101000", 576},   {"01100111", 640},   {"011001100", 704},  {"011001101", 768},
    {"011010010", 832},  {"011010011", 896},  {"011010100", 960},  {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280},
    {"011011010", 1344}, {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536},
    {"010011010", 1600}, {"011000", 1664},    {"010011011", 1728},
};

// T.4 terminating codes, black, run lengths 0 to 63.
inline constexpr CodeWord kBlackTerminating[] = {
    {"0000110111", 0},    {"010", 1},           {"11", 2},            {"10", 3},
    {"011", 4},           {"0011", 5},          {"0010", 6},          {"00011", 7},
    {"000101", 8},        {"000100", 9},        {"0000100", 10},      {"0000101", 11},
    {"0000111", 12},      {"00000100", 13},     {"00000111", 14},     {"000011000", 15},
    {"0000010111", 16},   {"0000011000", 17},   {"0000001000", 18},   {"00001100111", 19},
    {"00001101000", 20},  {"00001101100", 21},  {"00000110111", 22},  {"00000101000", 23},
    {"00000010111", 24},  {"00000011000", 25},  {"000011001010", 26}, {"000011001011", 27},
    {"000011001100", 28}, {"000011001101", 29}, {"000001101000", 30}, {"000001101001", 31},
    {"000001101010", 32}, {"000001101011", 33}, {"000011010010", 34}, {"000011010011", 35},
    {"000011010100", 36}, {"000011010101", 37}, {"000011010110", 38}, {"000011010111", 39},
    {"000001101100", 40}, {"000001101101", 41}, {"000011011010", 42}, {"000011011011", 43},
    {"000001010100", 44}, {"000001010101", 45}, {"000001010110", 46}, {"000001010111", 47},
    {"000001100100", 48}, {"000001100101", 49}, {"000001010010", 50}, {"000001010011", 51},
    {"000000100100", 52}, {"000000110111", 53}, {"000000111000", 54}, {"000000100111", 55},
    {"000000101000", 56}, {"000001011000", 57}, {"000001011001", 58}, {"000000101011", 59},
    {"000000101100", 60}, {"000001011010", 61}, {"000001100110", 62}, {"000001100111", 63},
};

// T.4 make-up codes, black, 64 to 1728.
inline constexpr CodeWord kBlackMakeUp[] = {
    {"0000001111", 64},     {"000011001000", 128},  {"000011001001", 192},
    {"000001011011", 256},  {"000000110011", 320},  {"000000110100", 384},
    {"000000110101", 448},  {"0000001101100", 512}, {"0000001101101", 576},
    {"0000001001010", 640}, {"0000001001011", 704}, {"0000001001100", 768},
    {"0000001001101", 832}, {"0000001110010", 896}, {"0000001110011", 960},
    {"0000001110100", 1024}, {"0000001110101", 1088}, {"0000001110110", 1152},
    {"0000001110111", 1216}, {"0000001010010", 1280}, {"0000001010011", 1344},
    {"0000001010100", 1408}, {"0000001010101", 1472}, {"0000001011010", 1536},
    {"0000001011011", 1600}, {"0000001100100", 1664}, {"0000001100101", 1728},
};

// T.4 extended make-up codes, common to both colours, 1792 to 2560.
inline constexpr CodeWord kExtendedMakeUp[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},
    {"000000010010", 1984}, {"000000010011", 2048}, {"000000010100", 2112},
    {"000000010101", 2176}, {"000000010110", 2240}, {"000000010111", 2304},
    {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

static_assert(std::size(kWhiteTerminating) == 64 && std::size(kBlackTerminating) == 64);
static_assert(std::size(kWhiteMakeUp) == 27 && std::size(kBlackMakeUp) == 27);
static_assert(std::size(kExtendedMakeUp) == 13);

// The bits consumed before a second window: white 0000 0001, black 0000.
inline constexpr const char* kWhitePrefix = "00000001";
inline constexpr const char* kBlackPrefix = "0000";

enum RunKind : uint8_t {
    kRunInvalid = 0,      // eight leading zeros: the start of an end-of-line code
    kRunTerminating = 1,  // ends the run
    kRunMakeUp = 2,       // adds to the run; another code of the same colour follows
    kRunPrefix = 3,       // first windows only: consume `bits`, then the second window
};

// One window value's outcome, 32 bits:
//   run   bits 0-15   run length, 0 to 2560
//   bits  bits 16-23  bits of this window that the code takes (0 when invalid)
//   kind  bits 24-31  RunKind
struct RunEntry {
    uint16_t run;
    uint8_t bits;
    uint8_t kind;
};
static_assert(sizeof(RunEntry) == 4);

constexpr int Length(const char* bits) {
    int n = 0;
    while (bits[n] != '\0') ++n;
    return n;
}

constexpr bool StartsWith(const char* bits, const char* prefix) {
    for (int i = 0; prefix[i] != '\0'; ++i)
        if (bits[i] != prefix[i]) return false;
    return true;
}

// Value of bits[from, to) read as a binary number.
constexpr uint32_t Value(const char* bits, int from, int to) {
    uint32_t v = 0;
    for (int i = from; i < to; ++i) v = (v << 1) | uint32_t(bits[i] == '1');
    return v;
}

template <int WindowBits>
struct RunTable {
    RunEntry entry[1 << WindowBits] = {};
    bool overlap = false;

    // The window values from `first` on, `count` of them, all resolve to one
    // code of n bits.
    constexpr void Fill(uint32_t first, uint32_t count, int32_t run, int n, RunKind kind) {
        for (uint32_t i = 0; i < count; ++i) {
            RunEntry& e = entry[first + i];
            if (e.kind != kRunInvalid) overlap = true;
            e = RunEntry{uint16_t(run), uint8_t(n), uint8_t(kind)};
        }
    }

    constexpr void Place(const char* bits, int skip, int32_t run, RunKind kind) {
        int n = Length(bits) - skip;
        int spare = WindowBits - n;
        Fill(Value(bits, skip, skip + n) << spare, 1u << spare, run, n, kind);
    }

    // The codes of a list that this window resolves: those that begin with
    // `consumed` (the bits taken before this window) and fit the window,
    // except those that lead on to a second window through `secondPrefix`.
    // visit(code, its length in this window, its first window value, the
    // number of values it covers) returns false to stop; so does this.
    template <size_t N, typename Visit>
    static constexpr bool ForEachCode(const CodeWord (&list)[N], const char* consumed, const char* secondPrefix,
                                      Visit visit) {
        int skip = Length(consumed);
        for (const CodeWord& c : list) {
            if (!StartsWith(c.bits, consumed)) continue;
            if (secondPrefix != nullptr && StartsWith(c.bits, secondPrefix)) continue;
            int n = Length(c.bits) - skip;
            if (n > WindowBits) continue;
            int spare = WindowBits - n;
            if (!visit(c, n, Value(c.bits, skip, skip + n) << spare, 1u << spare)) return false;
        }
        return true;
    }

    template <size_t N>
    constexpr void PlaceList(const CodeWord (&list)[N], RunKind kind, const char* consumed,
                             const char* secondPrefix) {
        ForEachCode(list, consumed, secondPrefix, [&](const CodeWord& c, int n, uint32_t first, uint32_t count) {
            Fill(first, count, c.run, n, kind);
            return true;
        });
    }

    constexpr int Taken() const {
        int n = 0;
        for (const RunEntry& e : entry) n += e.kind != kRunInvalid;
        return n;
    }

    // Every code of the list that this window resolves decodes to its run and
    // length from every window value it covers.
    template <size_t N>
    constexpr bool Decodes(const CodeWord (&list)[N], RunKind kind, const char* consumed,
                           const char* secondPrefix) const {
        return ForEachCode(list, consumed, secondPrefix, [&](const CodeWord& c, int n, uint32_t first, uint32_t count) {
            for (uint32_t i = 0; i < count; ++i) {
                const RunEntry& e = entry[first + i];
                if (e.kind != kind || e.run != c.run || e.bits != n) return false;
            }
            return true;
        });
    }
};

// A colour's first window: its terminating and make-up codes, except those
// that begin with the prefix, which leads on to the colour's second window.
template <int WindowBits, size_t T, size_t M>
constexpr RunTable<WindowBits> BuildFirstWindow(const CodeWord (&terminating)[T], const CodeWord (&makeUp)[M],
                                                const char* prefix) {
    RunTable<WindowBits> t;
    t.PlaceList(terminating, kRunTerminating, "", prefix);
    t.PlaceList(makeUp, kRunMakeUp, "", prefix);
    t.Place(prefix, 0, 0, kRunPrefix);
    return t;
}

// White first window, 9 bits: every white terminating and make-up code; the
// prefix 0000 0001 leads to the extended make-up codes.
constexpr RunTable<9> BuildWhiteFirst() { return BuildFirstWindow<9>(kWhiteTerminating, kWhiteMakeUp, kWhitePrefix); }

// White second window, 4 bits after 0000 0001: the extended make-up codes.
constexpr RunTable<4> BuildWhiteSecond() {
    RunTable<4> t;
    t.PlaceList(kExtendedMakeUp, kRunMakeUp, kWhitePrefix, nullptr);
    return t;
}

// Black first window, 6 bits: the codes that do not begin with 0000 (the
// terminating codes for 1 to 9); 0000 leads to the second window.
constexpr RunTable<6> BuildBlackFirst() { return BuildFirstWindow<6>(kBlackTerminating, kBlackMakeUp, kBlackPrefix); }

// Black second window, 9 bits after 0000: all other black codes and the
// extended make-up codes.
constexpr RunTable<9> BuildBlackSecond() {
    RunTable<9> t;
    t.PlaceList(kBlackTerminating, kRunTerminating, kBlackPrefix, nullptr);
    t.PlaceList(kBlackMakeUp, kRunMakeUp, kBlackPrefix, nullptr);
    t.PlaceList(kExtendedMakeUp, kRunMakeUp, kBlackPrefix, nullptr);
    return t;
}

inline constexpr RunTable<9> kWhiteFirst = BuildWhiteFirst();
inline constexpr RunTable<4> kWhiteSecond = BuildWhiteSecond();
inline constexpr RunTable<6> kBlackFirst = BuildBlackFirst();
inline constexpr RunTable<9> kBlackSecond = BuildBlackSecond();

// No value is claimed twice, and only the values that begin with eight zeros
// stay invalid: 000000000 and 000000001 of the white first window, and the 32
// values 0000xxxxx of the black second window (0000 already consumed).
static_assert(!kWhiteFirst.overlap && kWhiteFirst.Taken() == 512 - 2);
static_assert(!kWhiteSecond.overlap && kWhiteSecond.Taken() == 16);
static_assert(!kBlackFirst.overlap && kBlackFirst.Taken() == 64);
static_assert(!kBlackSecond.overlap && kBlackSecond.Taken() == 512 - 32);
static_assert(kWhiteFirst.entry[0].kind == kRunInvalid && kWhiteFirst.entry[1].kind == kRunInvalid);

static_assert(kWhiteFirst.Decodes(kWhiteTerminating, kRunTerminating, "", kWhitePrefix));
static_assert(kWhiteFirst.Decodes(kWhiteMakeUp, kRunMakeUp, "", kWhitePrefix));
static_assert(kWhiteSecond.Decodes(kExtendedMakeUp, kRunMakeUp, kWhitePrefix, nullptr));
static_assert(kBlackFirst.Decodes(kBlackTerminating, kRunTerminating, "", kBlackPrefix));
static_assert(kBlackSecond.Decodes(kBlackTerminating, kRunTerminating, kBlackPrefix, nullptr));
static_assert(kBlackSecond.Decodes(kBlackMakeUp, kRunMakeUp, kBlackPrefix, nullptr));
static_assert(kBlackSecond.Decodes(kExtendedMakeUp, kRunMakeUp, kBlackPrefix, nullptr));

// Single-probe run tables for the decoder's fast path, which runs only where
// the chunk holds enough bytes that no refill can fail: there a code that the
// windows above resolve in two steps may be taken in one, with the same bits
// consumed. White codes are at most 12 bits long, black codes at most 13.
// An entry packs the run and the code length in 16 bits:
//   run   bits 0-11   run length, 0 to 2560
//   bits  bits 12-15  code length, 2 to 13; 0 marks the invalid values
// A run below 64 is a terminating code, any other run a make-up code; an
// invalid value reads as length 0 with the largest run, so that one test of
// the run's high bits picks out the terminating codes.
constexpr int kFastWhiteBits = 12;
constexpr int kFastBlackBits = 13;

constexpr uint16_t kFastInvalid = 0x0FFF;

constexpr bool IsFastTerminating(uint32_t entry) { return (entry & 0x0FC0) == 0; }

template <int WindowBits>
struct FastRunTable {
    uint16_t entry[1 << WindowBits] = {};
};

template <int WindowBits>
constexpr FastRunTable<WindowBits> Pack(const RunTable<WindowBits>& t) {
    FastRunTable<WindowBits> packed;
    for (int i = 0; i < (1 << WindowBits); ++i)
        packed.entry[i] = t.entry[i].kind == kRunInvalid ? kFastInvalid
                                                         : uint16_t((t.entry[i].bits << 12) | t.entry[i].run);
    return packed;
}

// A colour's single-probe window: all of its codes, the extended make-up codes
// among them.
template <int WindowBits, size_t T, size_t M>
constexpr RunTable<WindowBits> BuildSingleWindow(const CodeWord (&terminating)[T], const CodeWord (&makeUp)[M]) {
    RunTable<WindowBits> t;
    t.PlaceList(terminating, kRunTerminating, "", nullptr);
    t.PlaceList(makeUp, kRunMakeUp, "", nullptr);
    t.PlaceList(kExtendedMakeUp, kRunMakeUp, "", nullptr);
    return t;
}

inline constexpr RunTable<kFastWhiteBits> kWhiteFastFull =
    BuildSingleWindow<kFastWhiteBits>(kWhiteTerminating, kWhiteMakeUp);
inline constexpr RunTable<kFastBlackBits> kBlackFastFull =
    BuildSingleWindow<kFastBlackBits>(kBlackTerminating, kBlackMakeUp);
// Complete prefix codes: all 104 codes of each colour placed, no value twice,
// only the values with eight leading zeros left invalid.
static_assert(!kWhiteFastFull.overlap && kWhiteFastFull.Taken() == (1 << 12) - (1 << 4));
static_assert(!kBlackFastFull.overlap && kBlackFastFull.Taken() == (1 << 13) - (1 << 5));
static_assert(kWhiteFastFull.Decodes(kWhiteTerminating, kRunTerminating, "", nullptr) &&
              kWhiteFastFull.Decodes(kWhiteMakeUp, kRunMakeUp, "", nullptr) &&
              kWhiteFastFull.Decodes(kExtendedMakeUp, kRunMakeUp, "", nullptr));
static_assert(kBlackFastFull.Decodes(kBlackTerminating, kRunTerminating, "", nullptr) &&
              kBlackFastFull.Decodes(kBlackMakeUp, kRunMakeUp, "", nullptr) &&
              kBlackFastFull.Decodes(kExtendedMakeUp, kRunMakeUp, "", nullptr));

// Both colours in one table, white's window first and black's after it, so
// that the colour picks the window and the part without a branch
// (FastRunIndex: colour 0 white, 1 black).
struct FastRunTables {
    uint16_t entry[(1 << kFastWhiteBits) + (1 << kFastBlackBits)] = {};
};

constexpr FastRunTables PackBoth() {
    const FastRunTable<kFastWhiteBits> white = Pack(kWhiteFastFull);
    const FastRunTable<kFastBlackBits> black = Pack(kBlackFastFull);
    FastRunTables t;
    for (int i = 0; i < (1 << kFastWhiteBits); ++i) t.entry[i] = white.entry[i];
    for (int i = 0; i < (1 << kFastBlackBits); ++i) t.entry[(1 << kFastWhiteBits) + i] = black.entry[i];
    return t;
}

inline constexpr FastRunTables kFastRuns = PackBoth();
static_assert(sizeof(kFastRuns) == 8192 + 16384);
static_assert(kFastBlackBits == kFastWhiteBits + 1, "the colour adds one bit to the window");

// The entry of the run code at the top of a 64-bit window (the next bit at
// bit 63) in the colour's part of kFastRuns.
constexpr uint32_t FastRunIndex(uint64_t window, uint32_t colour) {
    return uint32_t(window >> (64 - kFastWhiteBits - colour)) + (colour << kFastWhiteBits);
}
static_assert(kFastRuns.entry[FastRunIndex(uint64_t(0x35) << 56, 0)] == ((8 << 12) | 0),
              "white 00110101: run 0, 8 bits");
static_assert(kFastRuns.entry[FastRunIndex(uint64_t(0x37) << 54, 1)] == ((10 << 12) | 0),
              "black 0000110111: run 0, 10 bits");
static_assert(kFastRuns.entry[FastRunIndex(uint64_t(0x2) << 62, 1)] == ((2 << 12) | 3), "black 10: run 3");

// T.6 mode codes, looked up on a 7-bit window.
enum Mode : uint8_t {
    kModeLineEnd = 0,  // 000000x: an end-of-line code or an extension code; nothing consumed
    kModeV0,
    kModeVR1,
    kModeVR2,
    kModeVR3,
    kModeVL1,
    kModeVL2,
    kModeVL3,
    kModeHorizontal,
    kModePass,
};

struct ModeCode {
    const char* bits;
    Mode mode;
};

inline constexpr ModeCode kModeCodes[] = {
    {"1", kModeV0},        {"011", kModeVR1},  {"000011", kModeVR2}, {"0000011", kModeVR3},
    {"010", kModeVL1},     {"000010", kModeVL2}, {"0000010", kModeVL3}, {"001", kModeHorizontal},
    {"0001", kModePass},
};

// Mode window value to (mode, code length); the two values left over are
// the line-end patterns 0000000 and 0000001.
struct ModeEntry {
    uint8_t mode;
    uint8_t bits;
};

struct ModeTable {
    ModeEntry entry[128] = {};
    int taken = 0;
};

constexpr ModeTable BuildModeTable() {
    ModeTable t;
    for (const ModeCode& c : kModeCodes) {
        int n = Length(c.bits);
        uint32_t first = Value(c.bits, 0, n) << (7 - n);
        for (uint32_t i = 0; i < (1u << (7 - n)); ++i) {
            t.entry[first + i] = ModeEntry{c.mode, uint8_t(n)};
            ++t.taken;
        }
    }
    return t;
}

inline constexpr ModeTable kModeTable = BuildModeTable();
static_assert(kModeTable.taken == 126);
static_assert(kModeTable.entry[0].mode == kModeLineEnd && kModeTable.entry[1].mode == kModeLineEnd);

// The fast path's mode table: one entry carries what a vertical mode needs,
// so that the seven of them share one path without a branch per mode.
//   delta  a1 - b1 (vertical modes)
//   bits   code length
//   kind   FastModeKind
//   pairs  further reference pairs a VR mode may pass (VR1, VR2: 1; VR3: 2)
enum FastModeKind : uint8_t {
    kFastForward = 0,  // V0, VR1-3: b1 steps forward
    kFastBack = 1,     // VL1-3: b1 may step back one element
    kFastPass = 2,     // with the vertical kinds, one computed update in the dense loops
    kFastHorizontal = 3,
    kFastLineEnd = 4,
};

struct FastModeEntry {
    int8_t delta;
    uint8_t bits;
    uint8_t kind;
    uint8_t pairs;
};
static_assert(sizeof(FastModeEntry) == 4);

struct FastModeTable {
    FastModeEntry entry[128] = {};
};

constexpr FastModeTable BuildFastModeTable() {
    FastModeTable t;
    for (int i = 0; i < 128; ++i) {
        const ModeEntry m = kModeTable.entry[i];
        FastModeEntry& e = t.entry[i];
        switch (m.mode) {
            case kModeV0: e = {0, m.bits, kFastForward, 0}; break;
            case kModeVR1: e = {1, m.bits, kFastForward, 1}; break;
            case kModeVR2: e = {2, m.bits, kFastForward, 1}; break;
            case kModeVR3: e = {3, m.bits, kFastForward, 2}; break;
            case kModeVL1: e = {-1, m.bits, kFastBack, 0}; break;
            case kModeVL2: e = {-2, m.bits, kFastBack, 0}; break;
            case kModeVL3: e = {-3, m.bits, kFastBack, 0}; break;
            case kModeHorizontal: e = {0, m.bits, kFastHorizontal, 0}; break;
            case kModePass: e = {0, m.bits, kFastPass, 0}; break;
            default: e = {0, 0, kFastLineEnd, 0}; break;
        }
    }
    return t;
}

inline constexpr FastModeTable kFastModeTable = BuildFastModeTable();
static_assert(kFastModeTable.entry[0x40].delta == 0 && kFastModeTable.entry[0x40].bits == 1);
static_assert(kFastModeTable.entry[0x03].delta == 3 && kFastModeTable.entry[0x03].pairs == 2);
static_assert(kFastModeTable.entry[0x04].kind == kFastBack && kFastModeTable.entry[0x04].bits == 6);
static_assert(kFastModeTable.entry[0x01].kind == kFastLineEnd);


// The dense loops' mode table, one entry a window value, each field read
// straight from the table: the seven vertical modes and pass share one
// computed update, a0 = a1 = word[at] + delta (b1 + delta, or pass's b2,
// word being b1's word of the reference line), the element stored `stores`
// times (0 or 1), and the new b1 counted from word + from (vexd2dfast.h).
//   delta  a1 - b1 (vertical modes), 0 for pass
//   bits   code length
//   kind   FastModeKind
//   stores 1 for the vertical modes, 0 for pass
//   at     where a1 is read, relative to b1's word: b1 itself, or b2 after it
//   from   the first element counted for the new b1, relative to b1's word
struct FoldedModeEntry {
    int8_t delta;
    uint8_t bits;
    uint8_t kind;
    uint8_t stores;
    int8_t at;
    int8_t from;
    uint8_t unused[2];
};
static_assert(sizeof(FoldedModeEntry) == 8);

struct FoldedModeTable {
    FoldedModeEntry entry[128] = {};
};

constexpr FoldedModeTable BuildFoldedModeTable() {
    FoldedModeTable t;
    for (int i = 0; i < 128; ++i) {
        const FastModeEntry m = kFastModeTable.entry[i];
        const bool pass = m.kind == kFastPass;
        t.entry[i] = FoldedModeEntry{m.delta, m.bits, m.kind, uint8_t(pass ? 0 : 1), int8_t(pass ? 1 : 0),
                                     int8_t(pass ? 2 : -1), {0, 0}};
    }
    return t;
}

inline constexpr FoldedModeTable kFoldedModeTable = BuildFoldedModeTable();
static_assert(kFoldedModeTable.entry[0x08].kind == kFastPass && kFoldedModeTable.entry[0x08].bits == 4 &&
              kFoldedModeTable.entry[0x08].stores == 0 && kFoldedModeTable.entry[0x08].at == 1 &&
              kFoldedModeTable.entry[0x08].from == 2 && kFoldedModeTable.entry[0x08].delta == 0);
static_assert(kFoldedModeTable.entry[0x02].delta == -3 && kFoldedModeTable.entry[0x02].stores == 1 &&
              kFoldedModeTable.entry[0x02].at == 0 && kFoldedModeTable.entry[0x02].from == -1);

// Runs are summed in a signed 32-bit position. Make-up codes saturate it here,
// far beyond any width a decoder accepts, so that a run of any length stays
// at or beyond the width instead of wrapping negative; terminating codes add
// at most 63 twice on top, which cannot overflow.
constexpr int32_t kPositionCap = int32_t(1) << 30;

constexpr int32_t AddMakeUp(int32_t position, int32_t run) {
    return position >= kPositionCap - run ? kPositionCap : position + run;
}
static_assert(AddMakeUp(kPositionCap - 64, 2560) == kPositionCap && AddMakeUp(0, 2560) == 2560);

}  // namespace codes
