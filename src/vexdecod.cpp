// Bit reader: priming from the first chunk of an image. The reading
// operations themselves are inline (vexdecod.h).
#include "vexdecod.h"

int32_t PrimeBitReader(DecodeState* state, const uint8_t* chunk, uint32_t byteCount) {
    state->inputEnd = chunk + byteCount;
    if (byteCount == 0) {
        // Nothing to prime from; the driver never asks for this, but leave a
        // consistent empty reader rather than stale bits.
        state->accumulator = 0;
        state->bitPosition = -16;
        state->inputCursor = chunk;
    } else if (byteCount == 1) {
        state->accumulator = chunk[0];
        state->bitPosition = -8;
        state->inputCursor = chunk + 1;
    } else {
        state->accumulator = (uint32_t(chunk[0]) << 8) | chunk[1];
        state->bitPosition = 0;
        state->inputCursor = chunk + 2;
    }
    return 0;
}
