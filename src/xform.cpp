// Output: a line record goes to the instance's data-out target as MSG_DATA
// pieces of at most kMaxPieceBytes (whole words, so no piece cuts a word).
#include "kestra.h"

namespace {
constexpr uint32_t kMaxPiece = uint32_t(kMaxPieceBytes);

// Records longer than one piece, and the records of a data-out handle of 0.
[[gnu::noinline]] int32_t SendPieces(uint32_t byteCount, const uint8_t* address, FilterInstance* instance) {
    int32_t result = 0;
    while (byteCount != 0) {
        uint32_t piece = byteCount < kMaxPiece ? byteCount : kMaxPiece;
        // A data-out handle of 0 drops the records; every send then succeeds.
        if (instance->dataOutHandle != 0) {
            result = instance->dataOutProc(instance->dataOutHandle, MSG_DATA, piece,
                                           reinterpret_cast<uintptr_t>(address));
            if (result < 0) return result;
        }
        address += piece;
        byteCount -= piece;
    }
    return result;
}
}  // namespace

int32_t SendDownstream(uint32_t byteCount, const uint8_t* address, FilterInstance* instance) {
    // Nearly every record is one piece: one call, which the compiler makes a
    // jump, the loop kept apart so that this path saves no registers.
    if (byteCount - 1 < kMaxPiece && instance->dataOutHandle != 0)
        return instance->dataOutProc(instance->dataOutHandle, MSG_DATA, byteCount,
                                     reinterpret_cast<uintptr_t>(address));
    return SendPieces(byteCount, address, instance);
}
