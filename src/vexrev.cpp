// The bit-reversal table: input whose fill order is not 1 (least significant
// bit first) is turned into the most-significant-first order that the bit
// reader expects.
#include "kestra.h"

namespace {

constexpr uint8_t Reverse(unsigned byte) {
    uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (byte & (1u << bit)) reversed |= uint8_t(0x80u >> bit);
    return reversed;
}

}  // namespace

// Entry i is i with its eight bits in reverse order, computed, not typed.
#define KESTRA_REV4(i) Reverse(i), Reverse((i) + 1), Reverse((i) + 2), Reverse((i) + 3)
#define KESTRA_REV16(i) KESTRA_REV4(i), KESTRA_REV4((i) + 4), KESTRA_REV4((i) + 8), KESTRA_REV4((i) + 12)
#define KESTRA_REV64(i) KESTRA_REV16(i), KESTRA_REV16((i) + 16), KESTRA_REV16((i) + 32), KESTRA_REV16((i) + 48)
extern constexpr uint8_t kBitReversal[256] = {KESTRA_REV64(0), KESTRA_REV64(64), KESTRA_REV64(128),
                                              KESTRA_REV64(192)};
#undef KESTRA_REV64
#undef KESTRA_REV16
#undef KESTRA_REV4

static_assert(kBitReversal[0x01] == 0x80);
static_assert(kBitReversal[0x03] == 0xC0);
static_assert(kBitReversal[0x12] == 0x48);
static_assert(kBitReversal[0xFF] == 0xFF);

namespace {

// Reverses the bits of each of the eight bytes of a word at once: swap the
// nibbles, then the bit pairs, then neighbouring bits.
constexpr uint64_t ReverseBytesOfWord(uint64_t w) {
    w = ((w >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((w & 0x0F0F0F0F0F0F0F0Full) << 4);
    w = ((w >> 2) & 0x3333333333333333ull) | ((w & 0x3333333333333333ull) << 2);
    w = ((w >> 1) & 0x5555555555555555ull) | ((w & 0x5555555555555555ull) << 1);
    return w;
}

constexpr bool WordReversalMatchesTable() {
    for (unsigned i = 0; i < 256; ++i)
        if (ReverseBytesOfWord(uint64_t(i) << 24) != uint64_t(kBitReversal[i]) << 24) return false;
    return true;
}
static_assert(WordReversalMatchesTable());

}  // namespace

void ReverseBitsCopy(uint8_t* destination, const uint8_t* source, uint32_t byteCount) {
    uint32_t i = 0;
    for (; i + 8 <= byteCount; i += 8) {
        uint64_t w;
        __builtin_memcpy(&w, source + i, 8);
        w = ReverseBytesOfWord(w);
        __builtin_memcpy(destination + i, &w, 8);
    }
    for (; i < byteCount; ++i) destination[i] = kBitReversal[source[i]];
}
