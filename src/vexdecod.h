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
#include <cstdint>

#include "kestra.h"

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
