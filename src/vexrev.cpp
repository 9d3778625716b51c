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
