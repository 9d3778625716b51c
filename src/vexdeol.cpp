// End-of-line detector: at least 11 zero bits, any further zeros, then a 1
// (the T.4 end-of-line code with fill in front of its 1). T.6 closes an image
// with two of them, the end-of-facsimile block.
#include "vexdecod.h"
#include "vexresume.h"

int32_t CheckEol(DecodeState* state) {
    BitReader r = LoadBitReader(state);
    int32_t resume = state->resumePoint;
    state->resumePoint = kEolNone;
    int32_t zerosResume = kEolAfterZeros;  // the number saved if step "zeros" runs out

    switch (resume) {
        case kEolBeforeTest: goto test;
        case kEolAfterZeros: goto zeros;
        case kEolAfterZeroGroup: zerosResume = kEolAfterZeroGroup; goto zeros;
        case kEolAfterOne: goto done;
        default: break;
    }

test:
    if (!Refill(r)) { resume = kEolBeforeTest; goto save; }
    if (PeekBits(r, 11) != 0) {
        // Not an end-of-line code; nothing consumed (a refill consumes nothing).
        StoreBitReader(state, r);
        return -1;
    }
    ConsumeBits(r, 11);

zeros:
    if (!Refill(r)) { resume = zerosResume; goto save; }
    {
        uint32_t window = PeekBits(r, 16);
        if (window == 0) {
            // Fill zeros, a whole window at a time.
            ConsumeBits(r, 16);
            zerosResume = kEolAfterZeroGroup;
            goto zeros;
        }
        // The leading zeros of the window and the 1 that ends the code.
        ConsumeBits(r, __builtin_clz(window) - 16 + 1);
    }

done:
    if (!Refill(r)) { resume = kEolAfterOne; goto save; }
    StoreBitReader(state, r);
    return 0;

save:
    state->resumePoint = resume;
    StoreBitReader(state, r);
    return 1;
}
