// The bit reader's operations, shared by the line decoder and the end-of-line
// detector. The decoders keep the reader's moving fields in locals for the
// whole call and pass them here by reference, so the compiler keeps them in
// registers.
//
// Contract:
//  - The accumulator holds the unread bits in its low (bitPosition + 16) bits,
//    the next bit highest; the bits above are consumed and never looked at.
//  - bitPosition stays within -16 ..= 15 (nothing unread .. 31 bits unread).
//  - Peek and consume are used only with bitPosition >= 0, that is with at
//    least 16 unread bits, so no window needs a bounds test.
//  - A refill loads two bytes while bitPosition < 0. When fewer than two bytes
//    are left, the one-byte tail takes the last byte, and the caller may go on
//    only if more than 16 bits are then unread; otherwise it saves its resume
//    point and returns "need more input" with the chunk used up.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#include "kestra.h"

// Entries into the line decoder's fast path, and the runs of two or more V0
// codes that it takes at once, counted only in the units the tests link
// (KESTRA_COUNT_FAST_PATH), so that a test can show that its streams reach
// them. The module never counts.
#ifdef KESTRA_COUNT_FAST_PATH
extern uint64_t gFastPathEntries;
extern uint64_t gFastV0Runs;
#endif

struct BitReader {
    uint32_t accumulator;
    int32_t bitPosition;
    const uint8_t* cursor;
    const uint8_t* end;
};

inline void AssertBitPosition([[maybe_unused]] int32_t bitPosition) {
    assert(bitPosition >= -16 && bitPosition <= 15);
}

// The next k bits (1..16), the first most significant.
inline uint32_t PeekBits(const BitReader& r, int k) {
    assert(r.bitPosition >= 0 && k >= 1 && k <= 16);
    return (r.accumulator >> (r.bitPosition + 16 - k)) & ((1u << k) - 1);
}

inline void ConsumeBits(BitReader& r, int k) {
    assert(k <= r.bitPosition + 16);
    r.bitPosition -= k;
}

// The refill rule with its one-byte tail. True: at least 16 bits are unread
// and the caller goes on. False: the chunk is used up (cursor == end) and the
// caller saves its resume point.
inline bool Refill(BitReader& r) {
    if (r.bitPosition >= 0) return true;
    if (r.end - r.cursor >= 2) {
        r.accumulator = (r.accumulator << 16) | (uint32_t(r.cursor[0]) << 8) | r.cursor[1];
        r.cursor += 2;
        r.bitPosition += 16;
        return true;
    }
    if (r.cursor != r.end) {
        r.accumulator = (r.accumulator << 8) | r.cursor[0];
        r.cursor += 1;
        r.bitPosition += 8;
        // Exactly 16 unread bits after the tail is not enough: the reader
        // insists on more than the window before it goes on.
        return r.bitPosition > 0;
    }
    return false;
}

inline BitReader LoadBitReader(const DecodeState* state) {
    AssertBitPosition(state->bitPosition);
    return BitReader{state->accumulator, state->bitPosition, state->inputCursor, state->inputEnd};
}

inline void StoreBitReader(DecodeState* state, const BitReader& r) {
    AssertBitPosition(r.bitPosition);
    state->accumulator = r.accumulator;
    state->bitPosition = r.bitPosition;
    state->inputCursor = r.cursor;
}

// The fast reader: a 64-bit window over the same bit stream, used by the line
// decoder only while the chunk holds at least kFastMarginBytes beyond its own
// cursor at each refill. There no refill of the reader above can fail, so the
// reader's fields follow from the number of bits consumed alone (after every
// refill point 0 <= bitPosition <= 15, and bitPosition = start - consumed +
// 16 x the refills). SyncBitReader recomputes them exactly whenever the
// decoder leaves the fast path, so results, resume points and bits consumed
// are those of the reader above.
//
// The margin: a refill loads 8 bytes, and the window may then be used down to
// its last bit before the next refill is tried. The reader above holds up to
// 31 bits beyond those consumed, so the chunk must keep 4 bytes beyond the
// fast cursor whatever the window holds; a refill moves the cursor by at most
// 7 bytes.
constexpr ptrdiff_t kFastLoadBytes = 8;
constexpr ptrdiff_t kExactReaderAheadBytes = 4;  // 31 bits, rounded up
constexpr ptrdiff_t kFastMarginBytes = (kFastLoadBytes - 1) + kExactReaderAheadBytes;
static_assert(kFastMarginBytes >= kFastLoadBytes);

struct FastReader {
    uint64_t bits;  // unread bits, the next one at bit 63; below `count`, zeros or the stream's next bits
    uint64_t count;  // valid bits in `bits` (64-bit: no widening in the refill)
    const uint8_t* cursor;
    // Where the fast path began, for SyncBitReader.
    const uint8_t* startCursor;
    uint32_t startAccumulator;
    int32_t startBitPosition;
};

inline uint64_t LoadBigEndian64(const uint8_t* p) {
#if defined(__wasm_simd128__)
    // WebAssembly has no byte swap: its compilers spell bswap64 as some
    // twenty shifts and masks, where one shuffle of a vector does it. The
    // shuffle reverses the bytes of both halves, though only the low one is
    // used: V8 keeps that shuffle's lanes in a vector register across a loop,
    // where for one that leaves the high half in place it built them anew
    // from two 64-bit constants, with a general register, at every refill
    // (dense pages 15 % faster in Node 20).
    const v128_t v = wasm_v128_load64_zero(p);
    return uint64_t(wasm_i64x2_extract_lane(wasm_i8x16_shuffle(v, v, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8), 0));
#else
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return __builtin_bswap64(v);
#endif
}

// Enter from a refill point: at least 16 bits unread.
inline FastReader BeginFastReader(const BitReader& r) {
    assert(r.bitPosition >= 0);
    int32_t unread = r.bitPosition + 16;
    return FastReader{uint64_t(r.accumulator) << (64 - unread), uint64_t(unread), r.cursor,
                      r.cursor, r.accumulator, r.bitPosition};
}

inline bool FastCanRefill(const FastReader& f, const uint8_t* end) {
    return end - f.cursor >= kFastMarginBytes;
}

// Tops the window up to 56..63 bits, branch-free; needs 8 readable bytes.
inline void FastRefill(FastReader& f) {
    f.bits |= LoadBigEndian64(f.cursor) >> f.count;
    f.cursor += (63 - f.count) >> 3;
    f.count |= 56;
}

inline uint32_t FastPeek(const FastReader& f, int k) { return uint32_t(f.bits >> (64 - k)); }

inline void FastConsume(FastReader& f, uint32_t k) {
    f.bits <<= k;
    f.count -= k;
}

// The reader above as it would stand after consuming the same bits.
inline void SyncBitReader(BitReader& r, const FastReader& f) {
    int64_t consumed = (f.cursor - f.startCursor) * 8 + (f.startBitPosition + 16) - int64_t(f.count);
    int64_t refills = consumed > f.startBitPosition ? (consumed - f.startBitPosition + 15) >> 4 : 0;
    r.bitPosition = int32_t(f.startBitPosition + 16 * refills - consumed);
    r.cursor = f.startCursor + 2 * refills;
    const uint8_t* c = r.cursor;
    if (refills >= 2) {
        r.accumulator = (uint32_t(c[-4]) << 24) | (uint32_t(c[-3]) << 16) | (uint32_t(c[-2]) << 8) | c[-1];
    } else if (refills == 1) {
        r.accumulator = (f.startAccumulator << 16) | (uint32_t(c[-2]) << 8) | c[-1];
    } else {
        r.accumulator = f.startAccumulator;
    }
    AssertBitPosition(r.bitPosition);
}
