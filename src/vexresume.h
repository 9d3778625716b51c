// Resume points of the two resumable decoders, one list each. A decoder that
// runs out of input stores the point at which its next call continues in
// DecodeState::resumePoint; 0 means nothing is pending. The numbers are part
// of the decoder state's meaning and never change.
#pragma once

#include <cstdint>

// Line decoder. Points 2-8 and 10 are saved after a mode code is consumed and
// before its effect; 9 and 11-15 belong to horizontal mode. A resume enters
// its step again at the refill point it names. How the steps lead on:
//
//   line start --> [1] --> mode dispatch <------------------------------+
//                            |  (7-bit mode window)                     |
//        +------------+------+-----+-----------+------------+           |
//        V0           VR1-3        VL1-3       pass         H          |
//        [10]         [2][3][4]    [5][6][7]   [8]          [9]        |
//        store b1     store b1+n   store b1-n  a0 = b2      |          |
//        b1 on        b1 on,       b1 back     b1 on        v          |
//        |            pairs passed or on       |        first run ---+ |
//        |            |            |           |   white [11] ([12]) | |
//        |            |            |           |   black [13] ([14]) | |
//        |            |            |           |        second run   | |
//        |            |            |           |   (same points)     | |
//        |            |            |           |        [15]         | |
//        |            |            |           |        end test,    | |
//        |            |            |           |        b1 walk      | |
//        +------------+------------+-----------+--------+------------+-+
//        a0 at or beyond the width (V0, VR, H): line completion, result 0
//        line-end pattern 000000x: completion, 0 at the width, else -1
//        VL left of a0, eight zeros in a run code, full line: result -1
//
// [n] is the refill point n; a make-up code goes back to its colour's point
// (11 white, 13 black), a long code's prefix on to 12 or 14. The refill point
// of a mode comes after its code and before its effect, so a resume applies
// the effect without reading the code again.
enum LineResume : int32_t {
    kLineNone = 0,              // no line in progress: the next call starts a line
    kLineStart = 1,             // before the first code of a line
    kLineAfterVR1 = 2,          // code 011 consumed
    kLineAfterVR2 = 3,          // code 000011 consumed
    kLineAfterVR3 = 4,          // code 0000011 consumed
    kLineAfterVL1 = 5,          // code 010 consumed
    kLineAfterVL2 = 6,          // code 000010 consumed
    kLineAfterVL3 = 7,          // code 0000010 consumed
    kLineAfterPass = 8,         // code 0001 consumed
    kLineAfterHorizontal = 9,   // code 001 consumed, no run code read yet
    kLineAfterV0 = 10,          // code 1 consumed
    kLineBeforeWhiteCode = 11,  // a white run code comes next
    kLineAfterWhitePrefix = 12, // 0000 0001 consumed: a white extended make-up code comes next
    kLineBeforeBlackCode = 13,  // a black run code comes next
    kLineAfterBlackPrefix = 14, // 0000 consumed: the rest of a long black code comes next
    kLineAfterRuns = 15,        // both runs stored, the end test and the b1 walk come next
};

// End-of-line detector, asked where a line could not be completed:
//
//   [4] eleven zeros? -- no: not an end-of-line code (-1), nothing consumed
//    | yes: consumed
//   [1] a window of 16 zeros? -- yes: consumed, then [2] and the same test
//    | no: its zeros and the final 1 consumed
//   [3] 16 bits behind the code: found (0)
enum EolResume : int32_t {
    kEolNone = 0,
    kEolAfterZeros = 1,      // the first 11 zeros consumed
    kEolAfterZeroGroup = 2,  // a further window of 16 zeros consumed
    kEolAfterOne = 3,        // the final 1 consumed; waiting for 16 bits behind the code
    kEolBeforeTest = 4,      // nothing consumed; waiting for bits for the 11-bit test
};
