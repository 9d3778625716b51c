// The fast path of the two-dimensional line decoder (vexd2d.cpp), included by
// it alone: the same codes as its careful steps, with the same effects, read
// through the 64-bit fast reader (vexdecod.h) while the chunk and the output
// line leave room for whole modes. It has no resume point: wherever one could
// be needed, or a line may end, it hands the line back to the careful steps.
//
// Entry (EnterFastPath, from the careful steps' mode dispatch, at a mode-code
// boundary):
//  - the exact reader has at least 16 unread bits (after a refill point) and
//    at least kFastEntryBytes of the chunk left behind its cursor;
//  - the output line has at least kFastOutputWords free words;
//  - the line is below the width: a0 <= width, and a0 < width once an element
//    is stored; the cursor stands on the word after b1 (b1 == ref[-1]); the
//    reference line does not decrease and ends with the width.
//
// While it runs:
//  - the dense loop refills its window (to kFastRefillBits at least) before
//    every other step, the text and stepping loops before every step: a
//    refill holds a mode code and both run codes of a horizontal mode, and in
//    the text loop a run of V0 codes before them too; a step without a refill
//    of its own follows one that took at most kFastStepBits of a refill,
//    which leaves its mode code, and a horizontal mode there refills for its
//    runs; the stepping loop (nearly blank lines) also takes further V0 codes
//    while the window still holds kFastStepBits. A refill is made only while
//    FastCanRefill holds (kFastMarginBytes readable), so no refill of the
//    exact reader can fail; a make-up code is followed by a refill of its own;
//  - a vertical mode is taken only with a1 in a0 ..< width and room for the
//    store, a pass only with b2 in a0 ..< width, a horizontal mode only with
//    room for both stores (RoomFor holds for each of them), so no store needs
//    a test of its own;
//  - V0 or VR at or beyond the width completes the line after its store
//    (kComplete).
//
// Ways out, each after SyncBitReader (the exact reader as it would stand
// after the same bits, at least 16 unread), with the line's values written
// back; the careful steps go on from there and consume at least one code:
//  - kModeCode, at a mode-code boundary, nothing of the code consumed: the
//    window cannot be refilled; a vertical code whose a1 is left of a0 (the
//    line fails); a pass to the width or past the reference line's end, or
//    (dense and text loops) before anything of the line is stored; the
//    output line is nearly full; the line-end pattern;
//  - kWhiteCode, kBlackCode, before a run code of that colour: the window
//    cannot be refilled, or eight zeros (the line ends); a0 holds the running
//    position;
//  - kRunsDone, both runs of a horizontal mode stored and the second at or
//    beyond the width (the line completes);
//  - kComplete, a vertical mode's a1 at or beyond the width stored.
// Results, resume points and bits consumed are therefore those of the careful
// steps alone, which the tests check by cutting every stream at every place.
//
// Three loops, chosen per entry by the density of the reference line ahead:
//  - dense lines (dither, noise): every step the same straight line of work,
//    the mode lookup, the refill every other step, and one computed update
//    for the seven vertical modes and pass, the new b1 counted from the
//    reference elements at once (CountB1); horizontal mode is the one branch
//    on the data, and ends with the same count;
//  - text lines: the same, with runs of V0 codes taken at once before the
//    mode code (CopyRun);
//  - nearly blank lines: V0 on its bit and the reference moves stepped.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "vexcodes.h"
#include "vexd2dref.h"
#include "vexdecod.h"

namespace {

// std::bit_cast where the standard library has it; Emscripten 3.1.6's libc++
// does not, but its compiler has the builtin that std::bit_cast is made of.
template <class To, class From>
constexpr To BitCast(const From& from) noexcept {
#if defined(__cpp_lib_bit_cast)
    return std::bit_cast<To>(from);
#else
    return __builtin_bit_cast(To, from);
#endif
}

// Bit budgets. The longest codes: a mode code (VR3, VL3), and the run codes,
// which the fast path reads through single-probe windows of their own sizes.
constexpr uint32_t kLongestModeCode = 7;
constexpr uint32_t kLongestRunCode = 13;  // black; white codes take at most 12
static_assert(codes::kFastWhiteBits <= int(kLongestRunCode) && codes::kFastBlackBits == int(kLongestRunCode));
// What a refill leaves in the window: FastRefill tops it up to 56..63 bits.
constexpr uint32_t kFastRefillBits = 64 - 8;
// Two run codes: a horizontal mode's pair, or a run code after a make-up code
// together with the second run's code.
constexpr uint32_t kFastRunBits = 2 * kLongestRunCode;
// The most a step takes from one refill: a mode code and both run codes.
constexpr uint32_t kFastStepBits = kLongestModeCode + kFastRunBits;
static_assert(kFastRefillBits >= kFastStepBits, "one refill covers a mode code and both runs of a horizontal mode");
// A step may peek its mode code before its own refill, from what the step
// before left: at least this much.
static_assert(kFastRefillBits - kFastStepBits >= kLongestModeCode);
// The fast path is entered with at least 16 unread bits.
constexpr uint32_t kFastEntryBits = 16;
// A refill loads 8 bytes at the fast cursor; the margin keeps them, and what
// the exact reader reads ahead after any later code, in the chunk.
static_assert(kFastLoadBytes == ptrdiff_t(sizeof(uint64_t)) && kFastMarginBytes >= kFastLoadBytes + 3);
// The fast path is entered with this much of the chunk left, a little more
// than it needs, so that it is not left again at once.
constexpr ptrdiff_t kFastEntryBytes = 2 * kFastMarginBytes;
// Free output words for a horizontal mode's two stores, each leaving RoomFor's
// three (the element, the closing width, the terminator); a vertical mode
// needs three.
constexpr ptrdiff_t kFastOutputWords = 4;

// Lines of fewer pels a run take the dense loop.
constexpr ptrdiff_t kRunsDense = 5;

// Runs of V0 codes (text): up to kV0RunCap codes at once, reading the
// kV0RunReach reference elements after b1.
constexpr uint32_t kV0RunCap = 8;
constexpr ptrdiff_t kV0RunReach = 8;
// With runs of V0 codes, a step reads the run and its mode code before its
// refill, from what the step before (or the entry) left.
static_assert(kFastRefillBits - (kV0RunCap + kFastStepBits) >= kV0RunCap + kLongestModeCode &&
              kFastEntryBits >= kV0RunCap + kLongestModeCode);

// The kind's bits above kFastBack's, tested on the whole entry: one AND in
// place of extracting the byte.
constexpr uint32_t kNotVerticalKind = BitCast<uint32_t>(codes::FastModeEntry{0, 0, 0xFF & ~codes::kFastBack, 0});
static_assert(codes::kFastForward == 0 && codes::kFastBack == 1, "the vertical kinds are 0 and 1");
static_assert(codes::kFastPass == 2 && codes::kFastHorizontal > codes::kFastPass &&
                  codes::kFastLineEnd > codes::kFastPass,
              "the kinds of the folded step come first");

// WebAssembly: clang leaves TakeRuns out of line there (three loops call it),
// and the fast reader and the line's values it takes by reference then live
// in the module's memory for the whole loop; inlined, they stay in locals
// (dense pages 4 % faster in V8). The native builds keep their compiler's
// own choice.
#if defined(__wasm__)
#define KESTRA_WASM_INLINE [[gnu::always_inline]]
#else
#define KESTRA_WASM_INLINE
#endif

enum class FastExit { kModeCode, kWhiteCode, kBlackCode, kRunsDone, kComplete };

// The line's working values, as both paths keep them.
struct LineValues {
    const int32_t* ref;  // the word after b1
    int32_t* out;
    int32_t a0;
    int32_t b1;
    int32_t changeCount;
};

// The new b1, counted. After a code that leaves a0 at x (a vertical mode's
// a1, a pass's b2, a horizontal mode's a2), T.6's b1 is the first element
// right of x of the colour opposite to a0's, which is the first of the
// candidates first[0], first[2], first[4], ... that lies right of x. With
// b1 at index j (its word b1p, the cursor b1p + 1):
//   vertical modes  first = b1p - 1 (j - 1, j + 1, ...; j - 1 can lie right
//                   of a1 only after VL)
//   pass            first = b1p + 2 (j + 2, j + 4, ...: past b2)
//   horizontal      first = b1p (j, j + 2, ...: a0's colour is unchanged)
// The reference line does not decrease, so the candidates at or left of x
// come first: with n of the first three so, the new b1 is first[2n], found at
// once, with no branch on the data. Returns the new b1's word. The
// terminator -1 compares as the largest unsigned value and is never counted;
// landing on it means that the line is exhausted (b1 takes the closing
// width, the cursor stays on the terminator, as ForwardStep leaves them).
// n = 3 walks on, rarely.
//
// Needs x below the width and first + kCountReach at or before the
// terminator: then every word compared lies before or on the terminator, and
// so does first[6] (first[4] <= x is below the closing width, which follows
// it).
constexpr ptrdiff_t kCountReach = 4;

inline const int32_t* CountB1(const int32_t* first, int32_t x) {
    const uint32_t u = uint32_t(x);
    const ptrdiff_t n = ptrdiff_t(uint32_t(first[0]) <= u) + ptrdiff_t(uint32_t(first[2]) <= u) +
                        ptrdiff_t(uint32_t(first[4]) <= u);
    const int32_t* at = first + 2 * n;
    if (__builtin_expect(*at < 0, 0)) return at - 1;
    if (__builtin_expect(n == 3, 0)) {
        const int32_t* ref = at + 1;
        int32_t b1 = *at;
        WalkB1(x, ref, b1);
        return ref - 1;
    }
    return at;
}

// Where each kind of code counts from, relative to b1's word (the mode
// table carries the first two).
constexpr ptrdiff_t kCountFromVertical = -1;
constexpr ptrdiff_t kCountFromPass = 2;
constexpr ptrdiff_t kCountFromHorizontal = 0;
static_assert(codes::kFoldedModeTable.entry[0x40].from == kCountFromVertical &&
              codes::kFoldedModeTable.entry[0x08].from == kCountFromPass);

// Both runs of a horizontal mode, their codes in the window; a make-up code
// is followed by a refill. The first run has a0's colour (`colour`, 1 for
// black), the second the other; the colour selects window and table without
// a branch. Stores a1 and a2 and leaves a0 = a2; false, with `exit` set and
// the running position in a0, before a run code that the careful steps take
// (a make-up code without a refill behind it, or eight zeros).
KESTRA_WASM_INLINE inline bool TakeRuns(FastReader& fast, const uint8_t* end, uint32_t colour, int32_t& a0,
                                        int32_t*& out, FastExit& exit) {
    for (int runsLeft = 2; runsLeft != 0; --runsLeft) {
        uint32_t entry;
        for (;;) {
            entry = codes::kFastRuns.entry[codes::FastRunIndex(fast.bits, colour)];
            if (__builtin_expect(codes::IsFastTerminating(entry), 1)) break;
            const uint32_t codeLength = entry >> 12;
            if (codeLength == 0 || !FastCanRefill(fast, end)) {  // eight zeros, not consumed
                exit = colour ? FastExit::kBlackCode : FastExit::kWhiteCode;
                return false;
            }
            FastConsume(fast, codeLength);
            a0 = AddMakeUp(a0, int32_t(entry & 0xFFF));
            FastRefill(fast);
        }
        FastConsume(fast, entry >> 12);
        a0 += int32_t(entry & 0xFFF);
        *out++ = a0;
        colour ^= 1;
    }
    return true;
}

// Copies the kV0RunCap words from b1 on (ref[-1] through ref[6]) to out, and
// returns how many of the pairs (ref[i - 1], ref[i]), i = 0 ..< 8, from the
// first increase strictly. Reads ref[-1] through ref[7].
inline uint32_t CopyRun(int32_t* out, const int32_t* ref) {
    static_assert(kV0RunCap == 8 && kV0RunReach == 8);
#ifdef __SSE2__
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref - 1));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), high);
    const __m128i next0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref));
    const __m128i next1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + 4));
    const __m128i up = _mm_packs_epi32(_mm_cmpgt_epi32(next0, low), _mm_cmpgt_epi32(next1, high));
    const uint32_t mask = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(up, up)));
#else
    std::memcpy(out, ref - 1, kV0RunCap * sizeof(int32_t));
    uint32_t mask = 0;
    for (int i = 0; i < 8; ++i) mask |= uint32_t(ref[i] > ref[i - 1]) << i;
#endif
    return uint32_t(__builtin_ctz(~mask | 0x100));
}

// A run of V0 codes on a text line: each V0 stores b1 and moves b1 one
// element on, as long as the reference line increases strictly there, so k of
// them copy the k elements from b1 on. Up to kV0RunCap of them are taken at
// once, counted from the leading 1 bits of the window, with no branch on k:
// kV0RunCap words are always copied (the output keeps room for them, and the
// words beyond the k taken are stored over later) and the cursors move on by
// k. A zero-length run repeats an element, after which b1 walks on instead;
// so the run is taken only as far as the elements increase strictly from b1
// on, which CopyRun counts. With b1 < ref[0] < ... < ref[k - 1] <= the
// closing width, every copied element lies below the width and right of a0
// (b1 is never left of a0 at a mode code), so the k V0 codes need none of
// their tests.
inline void TakeV0Run(FastReader& fast, const int32_t*& b1p, int32_t*& out, int32_t& a0, int32_t& changeCount,
                      const int32_t* refEnd, const int32_t* outEnd) {
    if (__builtin_expect((refEnd - b1p > kV0RunReach + 1) & (outEnd - out >= ptrdiff_t(kV0RunCap) + 2), 1)) {
        const uint32_t strict = CopyRun(out, b1p + 1);
        // countl_one's test of a zero word is predicted, and off the bits'
        // chain, where forcing a nonzero word is not.
        const uint32_t k = std::min(uint32_t(std::countl_one(fast.bits)), kV0RunCap);
        if (__builtin_expect(k <= strict, 1)) {
#ifdef KESTRA_COUNT_FAST_PATH
            if (k >= 2) __atomic_fetch_add(&gFastV0Runs, 1, __ATOMIC_RELAXED);
#endif
            FastConsume(fast, k);
            out += k;
            b1p += k;
            changeCount += int32_t(k);
            // a0 the last element copied, if any: a select, since k is 0 as
            // often as not.
            const int32_t keep = -int32_t(k == 0);
            a0 = (a0 & keep) | (b1p[-1] & ~keep);
        }
    }
}

// The dense and the text loop. Each step: the refill, the mode lookup, then
// one computed update for the seven vertical modes and pass.
template <bool kV0Runs>
FastExit DecodeCounted(BitReader& r, LineValues& line, const int32_t* refEnd, const int32_t* outEnd,
                       int32_t width) {
    FastReader fast = BeginFastReader(r);
    // b1's word: the cursor is the word after it.
    const int32_t* b1p = line.ref - 1;
    int32_t* out = line.out;
    int32_t a0 = line.a0;
    int32_t changeCount = line.changeCount;
    // The last word that a vertical mode may store to; the last cursor from
    // which the chunk can be refilled; the last element a count may start at.
    const int32_t* const outLast = outEnd - 3;
    const uint8_t* const refillLast = r.end - kFastMarginBytes;
    const int32_t* const countLast = refEnd - kCountReach;
    FastExit exit = FastExit::kModeCode;
    // WebAssembly: the output's room is tested once a turn of the loop, for
    // all that its steps may store before a horizontal mode's own test (the
    // dense loop's two vertical modes, the text loop's run of V0 codes and
    // its mode), rather than in every vertical mode: V8 makes the vertical
    // mode's two tests in one of some ten instructions (dense pages 3 %
    // faster, text 2 %). Leaving a little before the output is full is a way
    // out like the others. The native builds keep the test in the step (their
    // code unchanged).
#if defined(__wasm__)
    constexpr bool kRoomAhead = true;
#else
    constexpr bool kRoomAhead = false;
#endif

    // A pass with nothing stored before it keeps b1 (WalkB1), which the count
    // does not give: it is taken carefully, and only the first code of a line
    // can be one (every other mode stores).
    if (changeCount == 0 && codes::kFoldedModeTable.entry[FastPeek(fast, kLongestModeCode)].kind == codes::kFastPass)
        goto leave;

    {
        // One step: a mode code and its effect. False: the line goes on in the
        // careful steps (exit says where). With kRefill (every step of the
        // text loop, every other one of the dense loop) the refill is a fixed
        // part of the step; the step before left at least kV0RunCap +
        // kLongestModeCode bits in the window, so the run of V0 codes and the
        // mode code are read before it, and its load waits on the code before
        // only, beside the mode lookup. Without it, the step before was
        // refilled and took at most kFastStepBits, which leaves a mode code;
        // a horizontal mode then refills for its runs. The window's own count
        // is never tested.
        auto step = [&](auto refill) -> bool {
            constexpr bool kRefill = decltype(refill)::value;
            if (kV0Runs) TakeV0Run(fast, b1p, out, a0, changeCount, refEnd, outEnd);
            const codes::FoldedModeEntry& mode = codes::kFoldedModeTable.entry[FastPeek(fast, kLongestModeCode)];
            if (kRefill) {
#if defined(__wasm__)
                // The dense loop tests the chunk's room at the top of the turn.
                if (kV0Runs && __builtin_expect(fast.cursor > refillLast, 0)) return false;
#else
                if (__builtin_expect(fast.cursor > refillLast, 0)) return false;
#endif
                FastRefill(fast);
            }

            if (__builtin_expect(mode.kind <= codes::kFastPass, 1)) {
                // The seven vertical modes (a1 = b1 + delta, stored, the colour
                // flips) and pass (a0 = b2, nothing stored, the colour stays) as
                // one update, each of its parts read from the table. One test
                // for a1 outside a0 ..< width (a0 <= width here) and the output
                // bound.
                const int32_t a1 = b1p[mode.at] + mode.delta;
#if defined(__wasm__)
                if (__builtin_expect(uint32_t(a1 - a0) >= uint32_t(width - a0), 0)) {
#else
                if (__builtin_expect((uint32_t(a1 - a0) >= uint32_t(width - a0)) | (out > outLast), 0)) {
#endif
                    // V0 or VR at or beyond the width completes the line here;
                    // a pass there, or past the reference line, goes on
                    // carefully.
                    if (mode.kind != codes::kFastPass && a1 >= width && out <= outLast) {
                        FastConsume(fast, mode.bits);
                        *out++ = a1;
                        ++changeCount;
                        a0 = a1;
                        exit = FastExit::kComplete;
                    }
                    return false;
                }
                FastConsume(fast, mode.bits);
                *out = a1;
                out += mode.stores;
                changeCount += mode.stores;
                a0 = a1;
                const int32_t* first = b1p + mode.from;
                if (__builtin_expect(first <= countLast, 1)) {
                    b1p = CountB1(first, a1);
                    return true;
                }
                const int32_t* ref = b1p + 1;
                int32_t b1 = *b1p;
                if (mode.kind != codes::kFastPass) {
                    BackOrForward(a1, mode.kind == codes::kFastBack, ref, b1);
                    WalkB1(a1, ref, b1);  // after V0 and VR; VL leaves b1 right of a1
                } else {
                    Pass(ref, b1);
                    WalkB1(a1, ref, b1);  // something is stored before the pass
                }
                b1p = ref - 1;
                return true;
            }
            if (mode.kind != codes::kFastHorizontal || out > outLast - 1) return false;  // line end, full output
            if (!kRefill) {
                if (__builtin_expect(fast.cursor > refillLast, 0)) return false;
                FastRefill(fast);
            }
            FastConsume(fast, 3);
            if (!TakeRuns(fast, r.end, uint32_t(changeCount & 1), a0, out, exit)) return false;
            if (a0 >= width) {
                exit = FastExit::kRunsDone;
                return false;
            }
            changeCount += 2;
            if (__builtin_expect(b1p + kCountFromHorizontal <= countLast, 1)) {
                b1p = CountB1(b1p + kCountFromHorizontal, a0);
            } else {
                const int32_t* ref = b1p + 1;
                int32_t b1 = *b1p;
                WalkB1(a0, ref, b1);
                b1p = ref - 1;
            }
            return true;
        };
        if (kV0Runs) {
            while ((!kRoomAhead || outLast - out >= ptrdiff_t(kV0RunCap)) && step(std::true_type{})) {
            }
        } else {
            // WebAssembly: the chunk's room for the turn's refill is tested
            // with the output's, in one test at the top of the turn (the
            // refill is the turn's first step, and nothing is consumed before
            // it): dense pages 1 to 2 % faster in V8. The text loop keeps the
            // test after its run of V0 codes; the native builds, in the step.
            while ((!kRoomAhead || ((outLast - out >= 2) & (fast.cursor <= refillLast))) && step(std::true_type{}) &&
                   step(std::false_type{})) {
            }
        }
    }

leave:
    SyncBitReader(r, fast);
    line = LineValues{b1p + 1, out, a0, *b1p, changeCount};
    return exit;
}

// The dense loop, out of line: it is entered once or twice a line, and on its
// own it keeps every value of the step in a register.
[[gnu::noinline]] FastExit DecodeDense(BitReader& r, LineValues& line, const int32_t* refEnd, const int32_t* outEnd,
                                       int32_t width) {
    return DecodeCounted<false>(r, line, refEnd, outEnd, width);
}

// The stepping loop, for nearly blank lines: V0 on its bit, the reference
// moves stepped, a refill before every code but within runs of V0.
inline FastExit DecodeStepping(BitReader& r, LineValues& line, const int32_t* outEnd, int32_t width) {
    FastReader fast = BeginFastReader(r);
    const int32_t* ref = line.ref;
    int32_t* out = line.out;
    int32_t a0 = line.a0;
    int32_t b1 = line.b1;
    int32_t changeCount = line.changeCount;
    const int32_t* const outLast = outEnd - 3;
    FastExit exit = FastExit::kModeCode;

    for (;;) {
        if (__builtin_expect(!FastCanRefill(fast, r.end), 0)) goto leave;
        FastRefill(fast);
    modeCode:
        if (int64_t(fast.bits) < 0) {  // V0
            if (__builtin_expect((uint32_t(b1 - a0) >= uint32_t(width - a0)) | (out > outLast), 0)) {
                if (b1 >= width && out <= outLast) {
                    FastConsume(fast, 1);
                    *out++ = b1;
                    ++changeCount;
                    a0 = b1;
                    exit = FastExit::kComplete;
                }
                goto leave;
            }
            FastConsume(fast, 1);
            *out++ = b1;
            ++changeCount;
            a0 = b1;
            ForwardStep(ref, b1);
            if (b1 <= a0) WalkB1(a0, ref, b1);
            if (fast.count >= kFastStepBits) goto modeCode;
            continue;
        }
        const codes::FastModeEntry mode = codes::kFastModeTable.entry[FastPeek(fast, kLongestModeCode)];
        if (__builtin_expect((BitCast<uint32_t>(mode) & kNotVerticalKind) == 0, 1)) {
            // The other vertical modes, a1 = b1 + delta, on one path, with the
            // same test as V0's.
            const int32_t a1 = b1 + mode.delta;
            if (__builtin_expect((uint32_t(a1 - a0) >= uint32_t(width - a0)) | (out > outLast), 0)) {
                if (a1 >= width && out <= outLast) {
                    FastConsume(fast, mode.bits);
                    *out++ = a1;
                    ++changeCount;
                    a0 = a1;
                    exit = FastExit::kComplete;
                }
                goto leave;
            }
            FastConsume(fast, mode.bits);
            *out++ = a1;
            ++changeCount;
            a0 = a1;
            BackOrForward(a1, mode.kind == codes::kFastBack, ref, b1);
            if (a1 >= b1 && mode.pairs != 0) {
                Skip(ref);
                ForwardStep(ref, b1);
                if (mode.pairs == 2 && a1 >= b1) {
                    Skip(ref);
                    ForwardStep(ref, b1);
                }
            }
            if (b1 <= a1) WalkB1(a1, ref, b1);
            continue;
        }
        if (mode.kind == codes::kFastHorizontal) {
            if (out > outLast - 1) goto leave;
            FastConsume(fast, 3);
            if (!TakeRuns(fast, r.end, uint32_t(changeCount & 1), a0, out, exit)) goto leave;
            if (a0 >= width) {
                exit = FastExit::kRunsDone;
                goto leave;
            }
            changeCount += 2;
            WalkB1(a0, ref, b1);
            continue;
        }
        if (mode.kind == codes::kFastPass) {
            FastConsume(fast, 4);
            a0 = Pass(ref, b1);
            if (b1 <= a0 && changeCount != 0) WalkB1(a0, ref, b1);
            continue;  // even at the width: the line ends at a later code
        }
        goto leave;  // line-end pattern
    }

leave:
    SyncBitReader(r, fast);
    line = LineValues{ref, out, a0, b1, changeCount};
    return exit;
}

// The text loop, out of line: inlined into the whole line decoder beside the
// other two loops it changed how the compiler laid out the dense loop.
[[gnu::noinline]] FastExit DecodeText(BitReader& r, LineValues& line, const int32_t* refEnd, const int32_t* outEnd,
                                      int32_t width) {
    return DecodeCounted<true>(r, line, refEnd, outEnd, width);
}

// Whether the careful steps' dispatch may hand the line over.
inline bool FastPathOpen(const BitReader& r, const int32_t* out, const int32_t* outEnd) {
    return r.end - r.cursor >= kFastEntryBytes && outEnd - out >= kFastOutputWords;
}

// Hands the line to one of the loops, by the reference line ahead of b1:
// dense lines (runs shorter than kRunsDense pels on average: dither, noise)
// count; lines with the elements ahead that a run of V0 codes reads (text)
// count and take such runs (on dense lines the runs are short, and taking
// them cost more than it gave); the others (blank and nearly blank lines)
// step. refEnd is found here once a line when the caller did not know it.
inline FastExit EnterFastPath(BitReader& r, LineValues& line, const int32_t*& refEnd, const int32_t* outEnd,
                              int32_t width) {
#ifdef KESTRA_COUNT_FAST_PATH
    __atomic_fetch_add(&gFastPathEntries, 1, __ATOMIC_RELAXED);
#endif
    if (refEnd == nullptr) refEnd = FindTerminator(line.ref);
    const ptrdiff_t ahead = refEnd - line.ref;
    if (ahead * kRunsDense > width - line.a0) return DecodeDense(r, line, refEnd, outEnd, width);
    if (ahead > kV0RunReach) return DecodeText(r, line, refEnd, outEnd, width);
    return DecodeStepping(r, line, outEnd, width);
}

}  // namespace
