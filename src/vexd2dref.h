// Moves along the reference line, the output bound and the sum of a run,
// shared by the two-dimensional line decoder's careful steps (vexd2d.cpp) and
// its fast path (vexd2dfast.h). The reference cursor stands on the word after
// b1 and never passes the terminator -1; once the reference line is
// exhausted, b1 stays on its last element, the closing width. Included by
// vexd2d.cpp alone (itself and through vexd2dfast.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestra.h"
#include "vexcodes.h"

namespace {

using codes::AddMakeUp;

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

}  // namespace
