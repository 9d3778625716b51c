// Two-dimensional line decoder (ITU-T T.6) with its horizontal-mode section.
//
// DecodeLine turns the codes of one coding line into its LineRecord, decoding
// against the reference line (the record of the line before). It is
// resumable: when the chunk runs out it saves its working values and a resume
// point (vexresume.h) in the DecodeState and returns 1; the next call, with the
// next chunk, enters the same step again. Each step that reads bits begins
// with its refill point, so a code is examined only with at least 16 unread
// bits and a mode's effect is applied only once 16 bits follow its code.
//
// Reference line conventions: the cursor stands on the word after b1 and never
// passes the terminator -1; once the line is exhausted, b1 stays on its last
// element, the closing width (T.6's imaginary changing element after the last
// pel).
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "vexcodes.h"
#include "vexdecod.h"
#include "vexresume.h"

namespace {

using codes::RunEntry;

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

// Runs are summed in a signed 32-bit position. Make-up codes saturate it here,
// far beyond any width the driver accepts, so that a run of any length stays
// at or beyond the width instead of wrapping negative; terminating codes add
// at most 63 twice on top, which cannot overflow.
constexpr int32_t kPositionCap = int32_t(1) << 30;

inline int32_t AddMakeUp(int32_t position, int32_t run) {
    return position >= kPositionCap - run ? kPositionCap : position + run;
}

// T.6 b1 one element on. At the terminator b1 takes the reference line's last
// element and the cursor stays.
inline void ForwardStep(const int32_t*& ref, int32_t& b1) {
    int32_t word = *ref;
    if (word != kLineTerminator) {
        b1 = word;
        ++ref;
    } else {
        b1 = ref[-1];
    }
}

inline void Skip(const int32_t*& ref) {
    if (*ref != kLineTerminator) ++ref;
}

// The output bound. A store of an element below the width leaves room for the
// closing width and the terminator behind it; a store at or beyond the width
// leaves room for the terminator (line completion clips, and never needs
// more). Valid lines always fit the width + 4 words of a line buffer.
inline bool RoomFor(const int32_t* out, const int32_t* outEnd, int32_t element, int32_t width) {
    ptrdiff_t free = outEnd - out;
    if (__builtin_expect(free >= 3, 1)) return true;
    return free == 2 && element >= width;
}

// VR1, VR2, VR3 after a1 is known: store a1, then b1 on until it lies
// strictly right of a1, passing at most `pairs` further pairs (one for VR1
// and VR2, two for VR3); no loop.
inline void VerticalRight(int32_t a1, int pairs, const int32_t*& ref, int32_t& b1, int32_t*& out) {
    *out++ = a1;
    ForwardStep(ref, b1);
    if (a1 >= b1) {
        Skip(ref);
        ForwardStep(ref, b1);
        if (pairs == 2 && a1 >= b1) {
            Skip(ref);
            ForwardStep(ref, b1);
        }
    }
}

// The reference move of a vertical mode after its store, one code path for
// all seven: the VL modes (mayStepBack) step b1 back to the element before it
// when that lies right of a1 (the look-back reads the guard word 0 when b1 is
// the first element), the cursor moving back with it also from the
// terminator, so that it stays the word after b1; otherwise the forward step.
// For VL1 the element before b1 can lie right of a1 only where the reference
// line repeats an element; T.6's b1 is then that element. The compiler keeps
// one branch on the step back; conditional moves were slower, since they put
// the reference loads on the chain from one code to the next.
inline void BackOrForward(int32_t a1, bool mayStepBack, const int32_t*& ref, int32_t& b1) {
    int32_t look = ref[-2];
    int32_t word = *ref;
    int32_t onTerminator = word == kLineTerminator;
    int32_t forward = onTerminator ? ref[-1] : word;
    bool back = mayStepBack & (look > a1);
    b1 = back ? look : forward;
    ref += back ? -1 : (1 - onTerminator);
}

// With a0 below the width: b1 on in pairs, keeping its colour relation to
// a0, until it lies right of a0 or the reference line is exhausted.
//
// Horizontal mode ends with this walk. b1 must also lie right of a0 before
// every later mode code once the line has stored an element, as T.6's b1
// does. The fixed steps of the modes give that on reference lines whose
// elements increase strictly; a reference line that repeats an element
// (zero-length runs, which real encoders write at line starts) can leave b1
// at or left of a0 after V0, VR or pass, the modes that move b1 forward onto
// an element that may equal a0 (VL leaves b1 right of a1). There b1 then
// walks on too, which is how libtiff reads such lines. After V0 and VR the
// same test also finds the line end: a0 at or beyond the width leaves b1, the
// closing width at most, not right of a0. A pass that has nothing stored
// before it keeps b1: at the line start a0 stands for T.6's imaginary element
// before position 0, so an element 0 there is right of it.
inline void WalkB1(int32_t a0, const int32_t*& ref, int32_t& b1) {
    if (a0 < b1) return;
    for (;;) {
        if (*ref == kLineTerminator) return;
        b1 = *ref++;
        if (*ref == kLineTerminator) return;
        b1 = *ref++;
        if (a0 < b1) return;
    }
}

// The terminator at or after the cursor, for callers that do not say where
// the reference line ends (DecodeState::referenceWords 0).
inline const int32_t* FindTerminator(const int32_t* ref) {
    while (*ref != kLineTerminator) ++ref;
    return ref;
}

// Pass: a0 = b2, and b1 the element after b2.
inline int32_t Pass(const int32_t*& ref, int32_t& b1) {
    int32_t b2;
    if (*ref != kLineTerminator) {
        b2 = *ref++;
    } else {
        b2 = ref[-1];
    }
    ForwardStep(ref, b1);
    return b2;
}


// ---------------------------------------------------------------------------
// The fast path.
//
// DecodeFast takes the same codes as the careful steps of DecodeLine, with the
// same effects, through the 64-bit fast reader, while the chunk and the output
// line leave room for a whole mode. It has no resume point: wherever one could
// be needed, or a line may end, it hands the line back to the careful steps.
//
// On entry (DecodeLine's dispatch, at a mode-code boundary):
//  - the exact reader has at least 16 unread bits (after a refill point) and
//    at least kFastEntryBytes of the chunk left behind its cursor;
//  - the output line has at least kFastOutputWords free words;
//  - the line is below the width: a0 <= width, and a0 < width once an element
//    is stored; the cursor stands on the word after b1 (b1 == ref[-1]).
// While it runs:
//  - a mode code is read with at least kLongestModeCode bits in the window, a
//    horizontal mode's first run code with kFastRunBits (both run codes), a
//    run code after a make-up code with kFastRunBits too. The counting loop
//    (kCounted, dense lines) refills only when the window holds fewer; with
//    runs of V0 codes (kV0Runs, text) it refills before every run and the
//    mode code after it (kV0RunCap + kLongestModeCode bits); the stepping
//    loop (nearly blank lines) before every code, except within a run of V0
//    codes while the window still holds kLongestModeCode + kFastRunBits.
//    Either refills only while FastCanRefill holds (kFastMarginBytes
//    readable), so no refill of the exact reader can fail;
//  - a vertical mode is taken only with a1 in a0 ..< width and room for the
//    store, a horizontal mode only with room for both stores (RoomFor holds
//    for each of them), so no store needs a test of its own;
//  - V0 or VR at or beyond the width completes the line after its store
//    (kComplete).
// Ways out, each after SyncBitReader (the exact reader as it would stand
// after the same bits, at least 16 unread), with the line's values written
// back; the careful steps go on from there and consume at least one code:
//  - kModeCode, at a mode-code boundary, nothing of the code consumed: the
//    window cannot be refilled; a vertical code whose a1 is left of a0 (the
//    line fails); the output line is nearly full; the line-end pattern;
//  - kWhiteCode, kBlackCode, before a run code of that colour: the window
//    cannot be refilled, or eight zeros (the line ends); a0 holds the running
//    position;
//  - kRunsDone, both runs of a horizontal mode stored and the second at or
//    beyond the width (the line completes);
//  - kComplete, a vertical mode's a1 at or beyond the width stored.
// Results, resume points and bits consumed are therefore those of the careful
// steps alone, which the tests check by cutting every stream at every place.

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
static_assert(kFastRefillBits >= kFastRunBits && kFastRefillBits >= kLongestModeCode,
              "one refill covers a mode code, and both runs of a horizontal mode");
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

// Lines of fewer pels a run count without taking runs of V0 codes at once.
constexpr ptrdiff_t kRunsDense = 5;

// The kind's bits above kFastBack's, tested on the whole entry: one AND in
// place of extracting the byte.
constexpr uint32_t kNotVerticalKind = BitCast<uint32_t>(codes::FastModeEntry{0, 0, 0xFF & ~codes::kFastBack, 0});
static_assert(codes::kFastForward == 0 && codes::kFastBack == 1, "the vertical kinds are 0 and 1");

enum class FastExit { kModeCode, kWhiteCode, kBlackCode, kRunsDone, kComplete };

// The line's working values, as both paths keep them.
struct LineValues {
    const int32_t* ref;  // the word after b1
    int32_t* out;
    int32_t a0;
    int32_t b1;
    int32_t changeCount;
};

// The new b1 after a vertical mode has stored a1 (a0 < a1 < width). T.6's b1
// is the first element right of a1 of the colour after a1's: with b1 at index
// j, the first of j - 1, j + 1, j + 3, ... that lies right of a1 (j - 1 only
// for VL, since after V0 and VR it is at or left of a1). The reference line
// does not decrease, so the candidates at or left of a1 come first, and with
// n of the three nearest of them so, the new b1 is at j - 1 + 2n: loaded at
// once and counted, with no branch on the data. The terminator -1 compares as
// the largest unsigned value, so it is never counted; landing on it means
// that the line is exhausted (b1 takes the closing width and the cursor stays
// on the terminator, as ForwardStep leaves them). n = 3 walks on, rarely.
// Within two words of the terminator, where the count would read past it, the
// steps of the careful path are taken instead.
inline void VerticalB1(int32_t a1, bool mayStepBack, const int32_t* refEnd, const int32_t*& ref, int32_t& b1) {
    if (__builtin_expect(ref < refEnd - 1, 1)) {
        const uint32_t u = uint32_t(a1);
        const ptrdiff_t n = ptrdiff_t(uint32_t(ref[-2]) <= u) + ptrdiff_t(uint32_t(ref[0]) <= u) +
                            ptrdiff_t(uint32_t(ref[2]) <= u);
        const int32_t* at = ref - 2 + 2 * n;
        b1 = *at;
        ref = at + 1;
        if (__builtin_expect(b1 < 0, 0)) {
            ref = at;
            b1 = at[-1];
        } else if (__builtin_expect(n == 3, 0)) {
            WalkB1(a1, ref, b1);
        }
        return;
    }
    BackOrForward(a1, mayStepBack, ref, b1);
    WalkB1(a1, ref, b1);  // after V0 and VR; VL leaves b1 right of a1
}

// A run of V0 codes on a line of medium density (text): each V0 stores b1
// and moves b1 one element on, as long as the reference line increases
// strictly there, so k of them copy the k elements from b1 on. The loop takes
// up to kV0RunCap of them at once, counted from the leading 1 bits of the
// window, with no branch on k: it always copies kV0RunCap words (the output
// keeps room for them) and moves on by k. The reference line does not
// decrease, but a zero-length run repeats an element, after which b1 walks
// on instead; so the run is taken only as far as the elements increase
// strictly from b1 on, which CopyRun counts. With b1 < ref[0] < ... <
// ref[k - 1] <= the closing width, every copied element lies below the width
// and right of a0 (b1 is never left of a0 at a mode code), so the k V0 codes
// need none of their tests.
constexpr uint32_t kV0RunCap = 8;
// The reference elements after b1 that a run reads (and compares).
constexpr ptrdiff_t kV0RunReach = 8;

// Copies the kV0RunCap words from b1 on (ref[-1] through ref[6]) to out, and
// returns how many of the pairs (ref[i - 1], ref[i]), i = 0 ..< 8, from the
// first increase strictly. Reads ref[-1] through ref[7].
inline uint32_t CopyRun(int32_t* out, const int32_t* ref) {
    static_assert(kV0RunCap == 8);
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

template <bool kCounted, bool kV0Runs = false>
FastExit DecodeFast(BitReader& r, LineValues& line, const int32_t* refEnd, const int32_t* outEnd, int32_t width) {
    FastReader fast = BeginFastReader(r);
    const int32_t* ref = line.ref;
    int32_t* out = line.out;
    int32_t a0 = line.a0;
    int32_t b1 = line.b1;
    int32_t changeCount = line.changeCount;
    // The last word that a vertical mode may store to.
    const int32_t* const outLast = outEnd - 3;
    FastExit exit = FastExit::kModeCode;
    uint32_t entry = 0;

    for (;;) {
        if (kV0Runs) {
            // Refilled every time: a branch on the bits left was taken too
            // irregularly to predict.
            if (__builtin_expect(!FastCanRefill(fast, r.end), 0)) goto leave;
            FastRefill(fast);
            static_assert(kFastRefillBits >= kV0RunCap + kLongestModeCode);
            // A run reads b1 and the 8 elements after it, all before the
            // terminator, and writes kV0RunCap words, which leave room for the
            // closing width and the terminator behind any k of them.
            // The words copied beyond the k taken are stored over later.
            if (__builtin_expect((refEnd - ref > kV0RunReach) & (outEnd - out >= ptrdiff_t(kV0RunCap) + 2), 1)) {
                const uint32_t strict = CopyRun(out, ref);
                // countl_one's test of a zero word is predicted, and off the
                // bits' chain, where forcing a nonzero word is not.
                const uint32_t k = std::min(uint32_t(std::countl_one(fast.bits)), kV0RunCap);
                if (__builtin_expect(k <= strict, 1)) {
#ifdef KESTRA_COUNT_FAST_PATH
                    if (k >= 2) __atomic_fetch_add(&gFastV0Runs, 1, __ATOMIC_RELAXED);
#endif
                    FastConsume(fast, k);
                    out += k;
                    ref += k;
                    changeCount += int32_t(k);
                    b1 = ref[-1];
                    // a0 the last element copied, if any: a select, since k
                    // is 0 as often as not.
                    const int32_t keep = -int32_t(k == 0);
                    a0 = (a0 & keep) | (ref[-2] & ~keep);
                }
            }
        } else if (kCounted) {
            if (__builtin_expect(fast.count < kLongestModeCode, 0)) {
                if (!FastCanRefill(fast, r.end)) goto leave;
                FastRefill(fast);
            }
        } else {
            // Refilled before every code but within runs of V0.
            if (__builtin_expect(!FastCanRefill(fast, r.end), 0)) goto leave;
            FastRefill(fast);
        }
    modeCode:
        if (!kCounted && int64_t(fast.bits) < 0) {  // V0 on a sparse line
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
            if (fast.count >= kLongestModeCode + kFastRunBits) goto modeCode;
            continue;
        }
        const codes::FastModeEntry mode = codes::kFastModeTable.entry[FastPeek(fast, 7)];
        if (__builtin_expect((BitCast<uint32_t>(mode) & kNotVerticalKind) == 0, 1)) {
            // The seven vertical modes, a1 = b1 + delta, on one path. One test
            // for a1 outside a0 ..< width (a0 <= width here) and the output
            // bound.
            const int32_t a1 = b1 + mode.delta;
            if (__builtin_expect((uint32_t(a1 - a0) >= uint32_t(width - a0)) | (out > outLast), 0)) {
                // V0 or VR at or beyond the width completes the line here.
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
            if (kCounted) {
                VerticalB1(a1, mode.kind == codes::kFastBack, refEnd, ref, b1);
            } else {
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
            }
            continue;
        }
        if (mode.kind == codes::kFastHorizontal) {
            if (out > outLast - 1) goto leave;
            FastConsume(fast, 3);
            // First run in a0's colour, then the other; the colour selects the
            // table and window without a branch on the parity.
            int colour = changeCount & 1;
            // With runs of V0 the window was refilled before this code: a run
            // and the horizontal code leave both run codes in it.
            static_assert(kFastRefillBits - kV0RunCap - 3 >= kFastRunBits);
            if (!kV0Runs && __builtin_expect(fast.count < kFastRunBits, 0)) {
                if (!FastCanRefill(fast, r.end)) {
                    exit = colour ? FastExit::kBlackCode : FastExit::kWhiteCode;
                    goto leave;
                }
                FastRefill(fast);
            }
            // Both run codes are in the window; a make-up code is followed by
            // a refill.
            for (int runsLeft = 2; runsLeft != 0; --runsLeft) {
                for (;;) {
                    entry = colour ? codes::kBlackFast.entry[FastPeek(fast, codes::kFastBlackBits)]
                                   : codes::kWhiteFast.entry[FastPeek(fast, codes::kFastWhiteBits)];
                    if (__builtin_expect(codes::IsFastTerminating(entry), 1)) break;
                    const int codeLength = int(entry >> 12);
                    if (codeLength == 0 || !FastCanRefill(fast, r.end)) {  // eight zeros, not consumed
                        exit = colour ? FastExit::kBlackCode : FastExit::kWhiteCode;
                        goto leave;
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

// The loop with runs of V0 codes, out of line: inlined into the whole line decoder beside
// the other two loops it changed how the compiler laid out the counting loop,
// and dither lost 1 to 3 %; out of line, text gives up some 4 % instead.
__attribute__((noinline)) FastExit DecodeFastWithV0Runs(BitReader& r, LineValues& line, const int32_t* refEnd,
                                                        const int32_t* outEnd, int32_t width) {
    return DecodeFast<true, true>(r, line, refEnd, outEnd, width);
}

}  // namespace

#ifdef KESTRA_COUNT_FAST_PATH
uint64_t gFastPathEntries = 0;
uint64_t gFastV0Runs = 0;
#endif

namespace {

// How every line ends, complete or failed: the reader's position and the
// output kept; the caller sets the next line's reference.
inline int32_t EndLine(DecodeState* state, const BitReader& r, int32_t* out, int32_t result) {
    StoreBitReader(state, r);
    state->outputCursor = out;
    state->referenceWords = 0;
    return result;
}

// The whole line decoder: every mode, the fast path, the resume points.
[[gnu::noinline]] int32_t DecodeLineSteps(DecodeState* state) {
    BitReader r = LoadBitReader(state);
    const int32_t* ref = state->referenceCursor;
    int32_t* out = state->outputCursor;
    int32_t* const outEnd = state->outputEnd;
    const int32_t width = state->width;
    assert(width >= 1);
    // The reference line's terminator, where the caller knows it.
    const int32_t* refEnd = state->referenceWords != 0 ? ref + (state->referenceWords - 1) : nullptr;

    int32_t a0 = 0;  // in horizontal mode: the running position
    int32_t b1 = 0;
    int32_t changeCount = 0;
    int32_t a1 = 0;
    int32_t result = 0;
    int32_t pairsToPass = 0;
    int32_t resume = state->resumePoint;
    uint32_t window = 0;
    RunEntry run{};

    if (resume != kLineNone) {
        a0 = state->a0;
        b1 = state->b1;
        changeCount = state->changeCount;
        state->resumePoint = kLineNone;
        switch (resume) {
            case kLineStart: goto lineStart;
            case kLineAfterVR1: goto vr1;
            case kLineAfterVR2: goto vr2;
            case kLineAfterVR3: goto vr3;
            case kLineAfterVL1: goto vl1;
            case kLineAfterVL2: goto vl2;
            case kLineAfterVL3: goto vl3;
            case kLineAfterPass: goto pass;
            case kLineAfterHorizontal: goto horizontal;
            case kLineAfterV0: goto v0;
            case kLineBeforeWhiteCode: goto whiteCode;
            case kLineAfterWhitePrefix: goto whiteExtended;
            case kLineBeforeBlackCode: goto blackCode;
            case kLineAfterBlackPrefix: goto blackExtended;
            case kLineAfterRuns: goto runsDone;
            default: assert(false && "resume point out of range"); goto lineStart;
        }
    }

lineStart:
    if (!Refill(r)) { resume = kLineStart; goto save; }
    // Every reference line holds at least its closing width.
    b1 = *ref++;
    a0 = 0;  // T.6's imaginary white element before the line
    changeCount = 0;

dispatch:
    if (r.end - r.cursor >= kFastEntryBytes && outEnd - out >= kFastOutputWords) {
        LineValues line{ref, out, a0, b1, changeCount};
#ifdef KESTRA_COUNT_FAST_PATH
        __atomic_fetch_add(&gFastPathEntries, 1, __ATOMIC_RELAXED);
#endif
        if (refEnd == nullptr) refEnd = FindTerminator(ref);
        // Dense reference lines (runs shorter than kRunsDense pels on average
        // ahead of b1: dither, noise) count. Lines with the elements ahead
        // that a run of V0 codes reads (text) count and take such runs; on
        // dense lines the runs are short, and taking them cost more than it
        // gave. The others (blank and nearly blank lines) step.
        const ptrdiff_t ahead = refEnd - ref;
        const FastExit exit = ahead * kRunsDense > width - a0 ? DecodeFast<true>(r, line, refEnd, outEnd, width)
                              : ahead > kV0RunReach      ? DecodeFastWithV0Runs(r, line, refEnd, outEnd, width)
                                                         : DecodeFast<false>(r, line, refEnd, outEnd, width);
        ref = line.ref;
        out = line.out;
        a0 = line.a0;
        b1 = line.b1;
        changeCount = line.changeCount;
        switch (exit) {
            case FastExit::kModeCode: goto carefulDispatch;
            case FastExit::kWhiteCode: goto whiteCode;
            case FastExit::kBlackCode: goto blackCode;
            case FastExit::kRunsDone: goto runsDone;
            case FastExit::kComplete: goto complete;
        }
    }
carefulDispatch:
    // Mode codes, T.6 table 1, on a 7-bit window. V0 is by far the most
    // frequent code, so its bit is tested before the table.
    window = PeekBits(r, 7);
    if (window & 0x40) {
        if (!RoomFor(out, outEnd, b1, width)) goto fail;
        ConsumeBits(r, 1);
        goto v0;
    }
    {
        const codes::ModeEntry mode = codes::kModeTable.entry[window];
        switch (mode.mode) {
            case codes::kModeVR1: a1 = b1 + 1; break;
            case codes::kModeVR2: a1 = b1 + 2; break;
            case codes::kModeVR3: a1 = b1 + 3; break;
            case codes::kModeVL1: a1 = b1 - 1; break;
            case codes::kModeVL2: a1 = b1 - 2; break;
            case codes::kModeVL3: a1 = b1 - 3; break;
            case codes::kModeHorizontal:
                ConsumeBits(r, 3);
                goto horizontal;
            case codes::kModePass:
                ConsumeBits(r, 4);
                goto pass;
            default:
                // 0000000 (end-of-line) or 0000001 (extension, unsupported):
                // the line ends here, nothing consumed.
                goto complete;
        }
        // A full output line ends before the code is consumed, so the
        // end-of-line detector then sees the code's 1 bit and reports it.
        if (!RoomFor(out, outEnd, a1, width)) goto fail;
        ConsumeBits(r, mode.bits);
        switch (mode.mode) {
            case codes::kModeVR1: goto vr1;
            case codes::kModeVR2: goto vr2;
            case codes::kModeVR3: goto vr3;
            case codes::kModeVL1: goto vl1;
            case codes::kModeVL2: goto vl2;
            default: goto vl3;
        }
    }

v0:  // a1 = b1
    if (!Refill(r)) { resume = kLineAfterV0; goto save; }
    *out++ = b1;
    ++changeCount;
    a0 = b1;
    ForwardStep(ref, b1);
    if (b1 <= a0) {
        if (a0 >= width) goto complete;
        WalkB1(a0, ref, b1);
    }
    goto dispatch;

vr1:
    if (!Refill(r)) { resume = kLineAfterVR1; goto save; }
    a1 = b1 + 1;
    pairsToPass = 1;
    goto verticalRight;
vr2:
    if (!Refill(r)) { resume = kLineAfterVR2; goto save; }
    a1 = b1 + 2;
    pairsToPass = 1;
    goto verticalRight;
vr3:
    if (!Refill(r)) { resume = kLineAfterVR3; goto save; }
    a1 = b1 + 3;
    pairsToPass = 2;
verticalRight:
    VerticalRight(a1, pairsToPass, ref, b1, out);
    ++changeCount;
    a0 = a1;
    if (b1 <= a0) {
        if (a0 >= width) goto complete;  // a1 beyond the width is clipped there
        WalkB1(a0, ref, b1);
    }
    goto dispatch;

vl1:
    if (!Refill(r)) { resume = kLineAfterVL1; goto save; }
    a1 = b1 - 1;
    goto verticalLeft;
vl2:
    if (!Refill(r)) { resume = kLineAfterVL2; goto save; }
    a1 = b1 - 2;
    goto verticalLeft;
vl3:
    if (!Refill(r)) { resume = kLineAfterVL3; goto save; }
    a1 = b1 - 3;
verticalLeft:
    // a1 left of a0 is no T.6 code: the line fails there, the code consumed
    // (at the line start a0 is 0, so this is a1 below 0).
    if (a1 < a0) { a0 = a1; goto complete; }
    *out++ = a1;
    ++changeCount;
    BackOrForward(a1, true, ref, b1);
    a0 = a1;
    goto dispatch;

pass:
    if (!Refill(r)) { resume = kLineAfterPass; goto save; }
    a0 = Pass(ref, b1);
    if (b1 <= a0 && changeCount != 0) WalkB1(a0, ref, b1);
    goto dispatch;  // even at the width: the line ends at a later code

// Horizontal mode: two runs in T.4 run-length codes, the first in a0's colour
// (the parity of the change count), the second in the other; a0 = a2 after.
horizontal:
    if (!Refill(r)) { resume = kLineAfterHorizontal; goto save; }
    if (changeCount & 1) goto blackCode;

whiteCode:
    if (!Refill(r)) { resume = kLineBeforeWhiteCode; goto save; }
    run = codes::kWhiteFirst.entry[PeekBits(r, 9)];
    switch (run.kind) {
        case codes::kRunTerminating:
            a1 = a0 + run.run;
            if (!RoomFor(out, outEnd, a1, width)) goto fail;
            ConsumeBits(r, run.bits);
            a0 = a1;
            *out++ = a0;
            if (changeCount & 1) goto runsDone;  // white was the second run
            goto blackCode;
        case codes::kRunMakeUp:
            ConsumeBits(r, run.bits);
            a0 = AddMakeUp(a0, run.run);
            goto whiteCode;
        case codes::kRunPrefix:
            ConsumeBits(r, run.bits);
            goto whiteExtended;
        default:
            // Eight zeros: not consumed, left for the end-of-line detector.
            goto complete;
    }

whiteExtended:  // after 0000 0001: all 16 values are extended make-up codes
    if (!Refill(r)) { resume = kLineAfterWhitePrefix; goto save; }
    run = codes::kWhiteSecond.entry[PeekBits(r, 4)];
    ConsumeBits(r, run.bits);
    a0 = AddMakeUp(a0, run.run);
    goto whiteCode;

blackCode:
    if (!Refill(r)) { resume = kLineBeforeBlackCode; goto save; }
    window = PeekBits(r, 6);
    if (window >= 4) {  // the codes that do not begin with 0000: black 1 to 9
        run = codes::kBlackFirst.entry[window];
        goto blackTerminating;
    }
    // Eight zeros are tested before the prefix 0000 is consumed, so that an
    // invalid code is left whole for the end-of-line detector.
    if (PeekBits(r, 8) == 0) goto complete;
    ConsumeBits(r, 4);

blackExtended:
    if (!Refill(r)) { resume = kLineAfterBlackPrefix; goto save; }
    run = codes::kBlackSecond.entry[PeekBits(r, 9)];
    assert(run.kind != codes::kRunInvalid);
    if (run.kind == codes::kRunMakeUp) {
        ConsumeBits(r, run.bits);
        a0 = AddMakeUp(a0, run.run);
        goto blackCode;
    }

blackTerminating:
    a1 = a0 + run.run;
    if (!RoomFor(out, outEnd, a1, width)) goto fail;
    ConsumeBits(r, run.bits);
    a0 = a1;
    *out++ = a0;
    if (changeCount & 1) goto whiteCode;  // black was the first run
    // fall through: black was the second run

runsDone:
    if (!Refill(r)) { resume = kLineAfterRuns; goto save; }
    changeCount += 2;  // two elements stored, a0's colour unchanged
    if (a0 >= width) goto complete;
    WalkB1(a0, ref, b1);
    goto dispatch;

complete:
    if (a0 < width) goto fail;
    if (a0 == width) {
        // A pass or make-up codes may have reached the width without storing it.
        if (out[-1] != width) *out++ = width;
        *out++ = kLineTerminator;
    } else {
        // Clip: drop the trailing elements at or beyond the width. The guard
        // word 0 stops the walk at the latest.
        int32_t* last = out - 1;
        while (*last >= width) --last;
        last[1] = width;
        last[2] = kLineTerminator;
        out = last + 3;
    }
    result = 0;
    goto finish;

fail:  // the line cannot be completed here: elements so far and a terminator
    *out++ = kLineTerminator;
    result = -1;

finish:
    return EndLine(state, r, out, result);

save:
    state->resumePoint = resume;
    state->a0 = a0;
    state->b1 = b1;
    state->changeCount = changeCount;
    StoreBitReader(state, r);
    state->referenceCursor = ref;
    state->referenceWords = refEnd != nullptr ? int32_t(refEnd - ref) + 1 : 0;
    state->outputCursor = out;
    return 1;
}

}  // namespace

// A blank line under a blank one is a single V0, and some half of the lines
// of a text page. It is taken here by the careful steps' own reads (the
// refill at the line start, V0's bit, the refill after it), with the same
// effect (the closing width stored, then the terminator), without the set-up
// of the whole decoder. Wherever one of those refills would save a resume
// point, the whole decoder takes the line from its start instead and makes
// the same reads again.
int32_t DecodeLine(DecodeState* state) {
    const int32_t* ref = state->referenceCursor;
    int32_t* out = state->outputCursor;
    const int32_t width = state->width;
    if (state->resumePoint == kLineNone && ref[0] == width && ref[1] == kLineTerminator &&
        RoomFor(out, state->outputEnd, width, width)) {
        BitReader r = LoadBitReader(state);
        if (Refill(r) && PeekBits(r, 1) != 0) {
            ConsumeBits(r, 1);
            if (Refill(r)) {
                out[0] = width;
                out[1] = kLineTerminator;
                return EndLine(state, r, out + 2, 0);
            }
        }
    }
    return DecodeLineSteps(state);
}
