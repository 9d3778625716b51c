// Two-dimensional line decoder (ITU-T T.6) with its horizontal-mode section.
//
// DecodeLine turns the codes of one coding line into its LineRecord, decoding
// against the reference line (the record of the line before). It is
// resumable: when the chunk runs out it saves its working values and a resume
// point (vexresume.h) in the DecodeState and returns 1; the next call, with the
// next chunk, enters the same step again. Each step that reads bits begins
// with its refill point, so a code is examined only with at least 16 unread
// bits and a mode's effect is applied only once 16 bits follow its code.
// While the chunk and the output line leave room for whole modes, the mode
// dispatch hands the line to the fast path (vexd2dfast.h), which takes the
// same codes with the same effects and hands it back at one of these steps;
// the moves along the reference line that both use are in vexd2dref.h.
//
// Reference line conventions: the cursor stands on the word after b1 and never
// passes the terminator -1; once the line is exhausted, b1 stays on its last
// element, the closing width (T.6's imaginary changing element after the last
// pel).
#include <cassert>
#include <cstddef>

#include "vexcodes.h"
#include "vexd2dfast.h"
#include "vexd2dref.h"
#include "vexdecod.h"
#include "vexresume.h"

namespace {

using codes::RunEntry;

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
    // The fast path (vexd2dfast.h) takes the line on while the chunk and the
    // output line leave it room, and hands it back at a step of its own.
    if (FastPathOpen(r, out, outEnd)) {
        LineValues line{ref, out, a0, b1, changeCount};
        const FastExit exit = EnterFastPath(r, line, refEnd, outEnd, width);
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
