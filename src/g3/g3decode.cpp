// Group 3 decoding: the row boundaries of T.4 (end-of-line codes, fill bits,
// tag bits, the return to control), one-dimensional rows, and the recovery
// after damage; two-dimensional rows go to the module's line decoder.
//
// Like the module's decoders, every step that reads bits begins with a
// refill point (at least 16 unread bits, or the place saved and the call
// ended with the piece used up), and codes are looked up in the tables of
// vexcodes.h on fixed windows, never bit by bit.
//
// A row boundary reads, in order: fill bits and end-of-line codes (at least
// 11 zeros, any further zeros, a 1: so the three ways of aligning them to
// bytes read alike, fill before the code being zeros), in two-dimensional
// coding each code's tag bit, and then the row's codes. Two end-of-line codes
// or more in a row end the page. A row that cannot be decoded, or whose
// codes are followed by anything but an end-of-line code where one is
// required, is damaged: decoding goes on after the next end-of-line code.
#include "g3decode.h"

#include <cstring>

#include "vexcodes.h"
#include "vexdecod.h"

namespace {

// Where a call goes on.
enum G3Step : int32_t {
    kStepBoundary = 0,   // a row boundary: fill, end-of-line codes, or a row's codes next
    kStepEolZeros = 1,   // the first 11 zeros of an end-of-line code consumed: further zeros or its 1
    kStepAfterEol = 2,   // two-dimensional coding: an end-of-line code consumed, its tag bit next
    kStepRow1D = 3,      // inside a one-dimensional row (rowStep says which code)
    kStepRow2D = 4,      // inside a two-dimensional row (the line decoder's resume point)
    kStepResync = 5,     // skipping damaged data up to the next end-of-line code
    kStepAlign = 6,      // run-length rows: to the next byte or word boundary
    kStepEnded = 7,      // the page has ended
    kStepStopped = 8,    // decoding has stopped
};

// Inside a one-dimensional row: the code that comes next.
enum RowStep : int32_t {
    kRowWhite = 0,          // a white run code
    kRowWhiteExtended = 1,  // 0000 0001 consumed: an extended make-up code
    kRowBlack = 2,          // a black run code
    kRowBlackExtended = 3,  // 0000 consumed: the rest of a long black code
};

using codes::AddMakeUp;
using codes::kPositionCap;

// The fast path of one-dimensional rows is entered with this much of the
// piece left (a little more than its margin, so that it is not left at once),
// and refills before a pair of codes whenever fewer bits than their longest
// are in its window.
constexpr ptrdiff_t kFastEntryBytes = 2 * kFastMarginBytes;
constexpr uint64_t kFastPairBits = uint64_t(codes::kFastWhiteBits + codes::kFastBlackBits);
static_assert(64 - 8 >= kFastPairBits, "one refill covers a white and a black code");

// The single-probe run tables of the line decoder's fast path (vexcodes.h):
// a colour's entry for the next 12 (white) or 13 (black) bits.
constexpr uint32_t WhiteFast(uint32_t window) { return codes::kFastRuns.entry[window]; }
constexpr uint32_t BlackFast(uint32_t window) { return codes::kFastRuns.entry[(1u << codes::kFastWhiteBits) + window]; }

// One run of the fast path's rows: its make-up codes, each followed by a
// refill, and its terminating code, summed into a0 and the change stored.
// false where the careful steps take the run on, its terminating code not
// consumed: eight zeros, no bytes left to refill from, or no room for the
// change, the width and the terminator. Forced inline: each colour's step
// keeps its own table and branches.
enum FastRunColour : uint32_t { kWhite, kBlack };
template <FastRunColour kColour>
[[gnu::always_inline]] inline bool FastRun(FastReader& f, const uint8_t* end, int32_t& a0, int32_t*& out,
                                           const int32_t* outEnd) {
    uint32_t entry;
    for (;;) {
        entry = kColour == kWhite ? WhiteFast(FastPeek(f, codes::kFastWhiteBits))
                                  : BlackFast(FastPeek(f, codes::kFastBlackBits));
        if (__builtin_expect(codes::IsFastTerminating(entry), 1)) break;
        if ((entry >> 12) == 0 || !FastCanRefill(f, end)) return false;  // eight zeros, or no more bytes
        FastConsume(f, entry >> 12);
        a0 = AddMakeUp(a0, int32_t(entry & 0xFFF));
        FastRefill(f);
    }
    if (outEnd - out < 3) return false;
    FastConsume(f, entry >> 12);
    a0 += int32_t(entry & 0xFFF);
    *out++ = a0;
    return true;
}

// A white terminating code and the black terminating code after it, both
// within the next kPairBits bits, in one lookup: run lengths and the bits of
// both. An entry packs
//   white  bits 0-5    the white run, 0 to 63
//   black  bits 6-11   the black run, 0 to 63
//   bits   bits 12-15  the two codes' bits, 4 to 10; 0: no such pair
// built from the single-probe tables, whose entries for codes shorter than
// their windows do not depend on the bits behind the code.
constexpr int kPairBits = 12;

struct RunPairTable {
    uint16_t entry[1 << kPairBits] = {};
};

constexpr RunPairTable BuildRunPairs() {
    RunPairTable t;
    for (uint32_t v = 0; v < (1u << kPairBits); ++v) {
        const uint32_t white = WhiteFast(v << (codes::kFastWhiteBits - kPairBits));
        const uint32_t whiteBits = white >> 12;
        if (whiteBits == 0 || !codes::IsFastTerminating(white) || whiteBits >= uint32_t(kPairBits)) continue;
        const uint32_t rest = (v << whiteBits) & ((1u << kPairBits) - 1);
        const uint32_t black = BlackFast(rest << (codes::kFastBlackBits - kPairBits));
        const uint32_t blackBits = black >> 12;
        if (blackBits == 0 || !codes::IsFastTerminating(black) || whiteBits + blackBits > uint32_t(kPairBits))
            continue;
        t.entry[v] = uint16_t((white & 0x3F) | (black & 0x3F) << 6 | (whiteBits + blackBits) << 12);
    }
    return t;
}

constexpr RunPairTable kRunPairs = BuildRunPairs();
// Pairs taken after one refill in the tight loop: a refill leaves at least
// 56 bits, a pair takes at most kPairBits.
constexpr int kTightPairs = 4;
static_assert(kTightPairs * kPairBits <= 64 - 8);
// White 3 (1000) and black 2 (11); white 2 (0111) and black 3 (10); white 0
// (00110101) and black 2 (11).
static_assert(kRunPairs.entry[0b100011000000] == (3 | 2 << 6 | 6 << 12));
static_assert(kRunPairs.entry[0b011110000000] == (2 | 3 << 6 | 6 << 12));
static_assert(kRunPairs.entry[0b001101011100] == (0 | 2 << 6 | 10 << 12));
static_assert(kRunPairs.entry[0] == 0);

inline uint64_t Position(const G3State* s, const BitReader& r) {
    return (s->bytesBefore + uint64_t(r.cursor - s->chunkStart)) * 8 - uint64_t(r.bitPosition + 16);
}

inline bool IsRunLength(const G3Params& p) {
    return p.coding == kG3RunLength || p.coding == kG3RunLengthWords;
}

// A damaged row's record: the elements decoded, white from where decoding
// stopped (the run under way ended there), the closing width, all within the
// buffer's end. `out` is the word after the last element stored; `a0` where
// decoding stopped.
int32_t* PadWhite(int32_t* buffer, int32_t* out, const int32_t* outEnd, int32_t a0, int32_t width) {
    while (out > buffer + 1 && out[-1] >= width) --out;
    if (a0 > width) a0 = width;
    if (((out - (buffer + 1)) & 1) != 0) {  // black from the last element on
        if (a0 > out[-1] && outEnd - out >= 3)
            *out++ = a0;  // the black run ends where decoding stopped
        else
            --out;  // the black run goes
    }
    while (outEnd - out < 2) out -= 2;  // a full buffer: the last pair goes, the colours stay
    *out++ = width;
    *out++ = kLineTerminator;
    return out;
}

// A complete row whose last run reached or passed the width: elements from
// the width on go, the closing width closes it.
int32_t* CloseRow(int32_t* buffer, int32_t* out, int32_t width) {
    while (out > buffer + 1 && out[-1] >= width) --out;
    *out++ = width;
    *out++ = kLineTerminator;
    return out;
}

}  // namespace

int32_t G3Begin(G3State* s, const G3Params* params, int32_t* buffer0, int32_t* buffer1, G3RowSink sink,
                void* context) {
    if (s == nullptr || params == nullptr || buffer0 == nullptr || buffer1 == nullptr) return -1;
    if (params->width < 1 || params->width > int32_t(kPositionCap / 2)) return -1;
    if (params->coding < kG3ModifiedHuffman || params->coding > kG3RunLengthWords) return -1;
    if (params->fillOrder != 1 && params->fillOrder != 2) return -1;
    if (params->k < 0) return -1;
    std::memset(s, 0, sizeof *s);
    s->params = *params;
    s->buffers[0] = buffer0;
    s->buffers[1] = buffer1;
    // Before the first row, the reference is an all-white line (T.4's first
    // row is one-dimensional; a two-dimensional one reads against white).
    buffer0[0] = 0;
    buffer0[1] = params->width;
    buffer0[2] = kLineTerminator;
    buffer1[0] = 0;
    s->referenceWords = 3;
    s->line.bitPosition = -16;  // nothing unread
    s->line.width = params->width;
    s->sink = sink;
    s->context = context;
    s->step = kStepBoundary;
    return 0;
}

uint64_t G3BitsConsumed(const G3State* s) {
    return s->bytesBefore * 8 - uint64_t(s->line.bitPosition + 16);
}

namespace {

// Hands the pending row to the sink. False: the sink stopped decoding.
bool DeliverPending(G3State* s) {
    if (!s->rowPending) return true;
    s->rowPending = 0;
    const int32_t* record = s->buffers[s->reference];
    ++s->rowsDelivered;
    if (s->rowDamaged) ++s->damagedRows;
    if (s->sink != nullptr && s->sink(s->context, record, s->referenceWords, s->rowDamaged) != 0) {
        s->end = kG3EndStopped;
        s->step = kStepStopped;
        return false;
    }
    return true;
}

// A row has ended in the other buffer, `words` long: it becomes the
// reference and waits for its boundary.
void EndRow(G3State* s, int32_t words, bool complete, bool damaged) {
    s->reference = 1 - s->reference;
    s->referenceWords = words;
    s->rowPending = 1;
    s->rowComplete = complete;
    s->rowDamaged = damaged;
    s->referenceDamaged = damaged;
    ++s->rowsDecoded;
}

// Decodes the bytes between the reader's cursor and the end (one piece, in
// fill order 1).
int32_t Run(G3State* s) {
    BitReader r = LoadBitReader(&s->line);
    const G3Params& p = s->params;
    const int32_t width = p.width;
    int32_t* buffer = nullptr;
    int32_t* out = s->out;
    int32_t* outEnd = nullptr;
    int32_t a0 = s->a0;
    uint32_t window = 0;
    codes::RunEntry run{};
    int32_t result = kG3Going;

    switch (s->step) {
        case kStepBoundary: goto boundary;
        case kStepEolZeros: goto eolZeros;
        case kStepAfterEol: goto afterEol;
        case kStepRow1D:
            buffer = s->buffers[1 - s->reference];
            outEnd = buffer + G3LineBufferWords(width);
            switch (s->rowStep) {
                case kRowWhite: goto white;
                case kRowWhiteExtended: goto whiteExtended;
                case kRowBlack: goto black;
                default: goto blackExtended;
            }
        case kStepRow2D: goto row2D;
        case kStepResync: goto resync;
        case kStepAlign: goto align;
        case kStepEnded: goto ended;
        default: goto stopped;
    }

// ---------------------------------------------------------------------------
// Row boundaries.
boundary:
    if (!Refill(r)) { s->step = kStepBoundary; goto save; }
    // Rows that start on a byte boundary without an end-of-line code: the
    // bits left in the byte are the row before's padding.
    if (p.byteAlign && !p.requireEol && s->eolCount == 0 && !s->failedRow && !s->resyncing && !IsRunLength(p) &&
        ((r.bitPosition + 16) & 7) != 0) {
        ConsumeBits(r, (r.bitPosition + 16) & 7);
        goto boundary;
    }
    if (PeekBits(r, 11) == 0) {
        if (s->eolCount == 0) s->eolStartBit = Position(s, r);
        ConsumeBits(r, 11);
        goto eolZeros;
    }
    // Not an end-of-line code.
    if (s->eolCount >= 2) goto pageEnd;
    if (s->failedRow || s->resyncing) {
        // A failed row followed by data: damage. Run-length rows have no
        // end-of-line code to find their place again by.
        s->failedRow = 0;
        if (IsRunLength(p)) goto damageStops;
        s->resyncing = 1;
        goto resync;
    }
    if (s->eolCount == 0 && p.requireEol && s->rowsDecoded > 0) {
        // The row before is followed by data where an end-of-line code
        // belongs: it is damaged (its codes may have ended it early), and
        // decoding goes on after the next end-of-line code.
        s->rowDamaged = 1;
        s->referenceDamaged = 1;
        s->resyncing = 1;
        s->failBit = Position(s, r);
        goto resync;
    }
    goto rowStart;

eolZeros:  // further fill zeros, then the code's 1
    if (!Refill(r)) { s->step = kStepEolZeros; goto save; }
    window = PeekBits(r, 16);
    if (window == 0) {
        ConsumeBits(r, 16);
        goto eolZeros;
    }
    ConsumeBits(r, __builtin_clz(window) - 16 + 1);
    s->eolEndBit = Position(s, r);
    // An end-of-line code. A row that failed before it ended early (its
    // rest is white); damaged data skipped before it is behind us.
    s->failedRow = 0;
    s->resyncing = 0;
    ++s->eolCount;
    if (IsRunLength(p)) goto align;
    if (p.coding == kG3ModifiedRead) goto afterEol;
    goto boundary;

afterEol:  // T.4 two-dimensional coding: the tag bit, 1 for a one-dimensional row
    if (!Refill(r)) { s->step = kStepAfterEol; goto save; }
    window = PeekBits(r, 12);
    if (window & 0x800) s->eolEndBit = Position(s, r) + 1;  // a tag bit 1 ends the code it follows
    if ((window & 0x7FF) == 0) {
        // The tag bit and 11 zeros, or 12 zeros: another end-of-line code
        // (the return to control is six codes, each with its tag bit 1).
        ConsumeBits(r, 12);
        goto eolZeros;
    }
    if (s->eolCount >= 2) {
        if (window & 0x800) ConsumeBits(r, 1);  // the last code's tag bit
        goto pageEnd;
    }
    s->tagTwoDimensional = (window & 0x800) == 0;
    ConsumeBits(r, 1);
    goto rowStart;

pageEnd:
    // The end code's bits: from the first end-of-line code of this boundary
    // to here.
    if (!DeliverPending(s)) goto stopped;
    s->end = kG3EndRtc;
    s->eolsAtEnd = s->eolCount;
    s->endCodeBit = s->eolStartBit;
    s->endBit = Position(s, r);
    s->step = kStepEnded;
    result = kG3Ended;
    goto ended;

resync:  // damaged data: to the next end-of-line code
    if (!Refill(r)) { s->step = kStepResync; goto save; }
    window = PeekBits(r, 16);
    if ((window >> 5) == 0) {  // 11 zeros: an end-of-line code begins here
        s->eolStartBit = Position(s, r);
        ConsumeBits(r, 11);
        goto eolZeros;
    }
    // No run of 11 zeros starts before the window's first 1.
    ConsumeBits(r, __builtin_clz(window) - 16 + 1);
    goto resync;

damageStops:
    // Decoding cannot go on: the row under way is not delivered, and nothing
    // after it is decoded.
    s->rowPending = s->rowPending && s->rowComplete;
    if (!DeliverPending(s)) goto stopped;
    s->end = kG3EndBadCode;
    s->endCodeBit = s->endBit = s->failBit;
    s->step = kStepStopped;
    result = kG3Stopped;
    goto stopped;

// ---------------------------------------------------------------------------
// Rows.
rowStart:
    if (!DeliverPending(s)) goto stopped;
    {
        bool twoDimensional = false;
        if (p.coding == kG3ModifiedRead) {
            if (s->eolCount > 0)
                twoDimensional = s->tagTwoDimensional;
            else
                twoDimensional = p.k > 0 && s->rowsDecoded % uint64_t(p.k) != 0;
        }
        s->eolCount = 0;
        s->rowStartBit = Position(s, r);
        buffer = s->buffers[1 - s->reference];
        outEnd = buffer + G3LineBufferWords(width);
        if (twoDimensional) {
            DecodeState& l = s->line;
            l.referenceCursor = s->buffers[s->reference] + 1;
            l.referenceWords = s->referenceWords - 1;
            l.outputCursor = buffer + 1;
            l.outputEnd = outEnd;
            l.width = width;
            l.resumePoint = 0;
            goto row2D;
        }
        a0 = 0;
        out = buffer + 1;
        if (r.end - r.cursor >= kFastEntryBytes && Refill(r)) goto fastRow;  // the refill cannot fail here
        goto white;
    }

// The fast path of one-dimensional rows: the same codes with the same
// effects, read through the 64-bit fast reader and the single-probe run
// tables, while the piece holds enough bytes that no refill of the exact
// reader could fail (vexdecod.h). It leaves at a code boundary, the exact
// reader set to where it would stand (SyncBitReader), for the careful steps
// to go on: at a code it does not take (eight zeros, or a row buffer that is
// nearly full), where the piece runs short, and at the row's end.
fastRow:
    {
        FastReader f = BeginFastReader(r);
        int32_t exitStep = kRowWhite;
        // Far from the row's end, with room for the stores, short pairs
        // (dither, noise) go kTightPairs to a refill, with none of the
        // checks below: kTightPairs pairs cannot reach the width from
        // there, nor overrun the buffer. An empty pair is stored and then
        // written over, as the steps below drop it.
        while (width - a0 > kTightPairs * 2 * 63 && outEnd - out > 2 * kTightPairs + 2) {
            if (f.count < kTightPairs * uint64_t(kPairBits)) {
                if (!FastCanRefill(f, r.end)) break;
                FastRefill(f);
            }
            int taken = 0;
            for (; taken < kTightPairs; ++taken) {
                const uint32_t pair = kRunPairs.entry[FastPeek(f, kPairBits)];
                if (pair == 0) break;
                FastConsume(f, pair >> 12);
                const int32_t white = int32_t(pair & 63), black = int32_t((pair >> 6) & 63);
                out[0] = a0 + white;
                a0 += white + black;
                out[1] = a0;
                out += (white | black) != 0 ? 2 : 0;
            }
            if (taken < kTightPairs) break;
        }
        for (;;) {
            // A white and a black code, or a make-up code and the code after.
            if (f.count < kFastPairBits) {
                if (!FastCanRefill(f, r.end)) break;
                FastRefill(f);
            }
            // Short runs of both colours (dither, noise) a pair at a time,
            // while the white run leaves the row going on.
            if (const uint32_t pair = kRunPairs.entry[FastPeek(f, kPairBits)]; pair != 0) {
                const int32_t white = int32_t(pair & 63), black = int32_t((pair >> 6) & 63);
                if (a0 + white < width && outEnd - out >= 4) {
                    FastConsume(f, pair >> 12);
                    if ((white | black) != 0) {  // an empty pair changes nothing, as above
                        out[0] = a0 + white;
                        a0 += white + black;
                        out[1] = a0;
                        out += 2;
                        if (a0 >= width) {
                            SyncBitReader(r, f);
                            goto rowDone;
                        }
                    }
                    continue;
                }
            }
            if (!FastRun<kWhite>(f, r.end, a0, out, outEnd)) goto fastLeave;
            if (a0 >= width) {
                SyncBitReader(r, f);
                goto rowDone;
            }
            exitStep = kRowBlack;
            if (!FastRun<kBlack>(f, r.end, a0, out, outEnd)) goto fastLeave;
            if (a0 >= width) {
                SyncBitReader(r, f);
                goto rowDone;
            }
            if (out[-1] == out[-3]) out -= 2;
            exitStep = kRowWhite;
        }
    fastLeave:
        SyncBitReader(r, f);
        if (exitStep == kRowBlack) goto black;
        goto white;
    }

row2D:
    StoreBitReader(&s->line, r);
    {
        const int32_t lineResult = DecodeLine(&s->line);
        r = LoadBitReader(&s->line);
        if (lineResult == 1) {
            s->step = kStepRow2D;
            return kG3Going;  // the line decoder has saved its place
        }
        buffer = s->buffers[1 - s->reference];
        int32_t* end = s->line.outputCursor;
        const bool damaged = s->referenceDamaged != 0;
        if (lineResult == 0) {
            // A horizontal mode whose second run is empty at the row's end
            // repeats the closing width: the plain form goes on.
            if (end - buffer >= 4 && end[-3] == width) {
                end[-2] = kLineTerminator;
                --end;
            }
            EndRow(s, int32_t(end - buffer), true, damaged);
            goto boundary;
        }
        // The row cannot be completed here: an end-of-line code before its
        // end, or an undecodable code. Its elements so far, white after.
        s->failBit = Position(s, r);
        end = PadWhite(buffer, end - 1, s->line.outputEnd, end - 1 > buffer + 1 ? end[-2] : 0, width);
        EndRow(s, int32_t(end - buffer), false, true);
        s->failedRow = 1;
        goto boundary;
    }

// One-dimensional rows: white and black runs in turn, each any number of
// make-up codes and a terminating code (T.4 tables 1 to 3), until a run
// reaches the width.
white:
    if (!Refill(r)) { s->rowStep = kRowWhite; goto saveRow; }
    run = codes::kWhiteFirst.entry[PeekBits(r, 9)];
    switch (run.kind) {
        case codes::kRunTerminating:
            if (outEnd - out < 3) goto rowFails;  // no room for it, the width and the terminator
            ConsumeBits(r, run.bits);
            a0 += run.run;
            *out++ = a0;
            if (a0 >= width) goto rowDone;
            goto black;
        case codes::kRunMakeUp:
            ConsumeBits(r, run.bits);
            a0 = AddMakeUp(a0, run.run);
            goto white;
        case codes::kRunPrefix:
            ConsumeBits(r, run.bits);
            goto whiteExtended;
        default:
            goto rowFails;  // eight zeros: an end-of-line code or no code
    }

whiteExtended:
    if (!Refill(r)) { s->rowStep = kRowWhiteExtended; goto saveRow; }
    run = codes::kWhiteSecond.entry[PeekBits(r, 4)];
    ConsumeBits(r, run.bits);
    a0 = AddMakeUp(a0, run.run);
    goto white;

black:
    if (!Refill(r)) { s->rowStep = kRowBlack; goto saveRow; }
    window = PeekBits(r, 6);
    if (window >= 4) {
        run = codes::kBlackFirst.entry[window];
        goto blackTerminating;
    }
    if (PeekBits(r, 8) == 0) goto rowFails;
    ConsumeBits(r, 4);

blackExtended:
    if (!Refill(r)) { s->rowStep = kRowBlackExtended; goto saveRow; }
    run = codes::kBlackSecond.entry[PeekBits(r, 9)];
    if (run.kind == codes::kRunMakeUp) {
        ConsumeBits(r, run.bits);
        a0 = AddMakeUp(a0, run.run);
        goto black;
    }

blackTerminating:
    if (outEnd - out < 3) goto rowFails;
    ConsumeBits(r, run.bits);
    a0 += run.run;
    *out++ = a0;
    if (a0 >= width) goto rowDone;
    // An empty white run followed by an empty black run changes nothing: the
    // pair goes, as libtiff drops it, so that the row is the same reference
    // line for the row below.
    if (out[-1] == out[-3]) out -= 2;
    goto white;

rowDone:
    {
        const bool longer = a0 > width;  // T.4 rows end at the width exactly
        out = CloseRow(buffer, out, width);
        EndRow(s, int32_t(out - buffer), true, longer);
        if (IsRunLength(p)) goto align;
        goto boundary;
    }

rowFails:
    if (a0 >= width) {
        // Make-up codes reached the width and no terminating code followed
        // (an end-of-line code did): the row is whole.
        if (outEnd - out >= 3) *out++ = a0;
        goto rowDone;
    }
    s->failBit = Position(s, r);
    out = PadWhite(buffer, out, outEnd, a0, width);
    EndRow(s, int32_t(out - buffer), false, true);
    s->failedRow = 1;
    goto boundary;

// Run-length rows: each from a byte (Compression 2) or a 16-bit word (32771).
align:
    if (!Refill(r)) { s->step = kStepAlign; goto save; }
    if (p.coding == kG3RunLengthWords)
        ConsumeBits(r, int32_t((16 - Position(s, r) % 16) % 16));
    else
        ConsumeBits(r, (r.bitPosition + 16) & 7);
    s->eolCount = 0;
    goto rowStart;

// ---------------------------------------------------------------------------
ended:
    // After the end: only whether coded data follows is of interest.
    if (!s->dataAfter) {
        const uint64_t at = Position(s, r);
        const int32_t unread = r.bitPosition + 16;
        const uint32_t held = unread == 0 ? 0 : (r.accumulator & (unread >= 32 ? ~0u : ((1u << unread) - 1)));
        if (held != 0) {
            s->dataAfter = 1;
            s->dataAfterBit = at + uint64_t(unread - (32 - __builtin_clz(held)));
        } else {
            for (const uint8_t* c = r.cursor; c != r.end; ++c)
                if (*c != 0) {
                    s->dataAfter = 1;
                    s->dataAfterBit = (s->bytesBefore + uint64_t(c - s->chunkStart)) * 8 + uint64_t(__builtin_clz(*c) - 24);
                    break;
                }
        }
    }
    r.accumulator = 0;
    r.bitPosition = -16;
    r.cursor = r.end;
    StoreBitReader(&s->line, r);
    return kG3Ended;

stopped:
    r.accumulator = 0;
    r.bitPosition = -16;
    r.cursor = r.end;
    StoreBitReader(&s->line, r);
    return kG3Stopped;

saveRow:
    s->step = kStepRow1D;
    s->a0 = a0;
    s->out = out;
save:
    StoreBitReader(&s->line, r);
    return result;
}

// Fill order 2: every byte's bits reversed into fill order 1.
struct Reversal {
    uint8_t byte[256];
};
constexpr Reversal BuildReversal() {
    Reversal t{};
    for (int i = 0; i < 256; ++i) {
        int v = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b)) v |= 0x80 >> b;
        t.byte[i] = uint8_t(v);
    }
    return t;
}
constexpr Reversal kReversal = BuildReversal();
static_assert(kReversal.byte[0x01] == 0x80 && kReversal.byte[0x12] == 0x48);

// Feeds one piece in fill order 1.
int32_t FeedPiece(G3State* s, const uint8_t* data, size_t size) {
    s->chunkStart = data;
    s->line.inputCursor = data;
    s->line.inputEnd = data + size;
    int32_t result = Run(s);
    s->bytesBefore += size;
    s->chunkStart = nullptr;
    s->line.inputCursor = s->line.inputEnd = nullptr;
    return result;
}

int32_t Feed(G3State* s, const uint8_t* data, size_t size) {
    if (s->step == kStepStopped) return kG3Stopped;
    if (s->params.fillOrder == 1) {
        // Pieces of at most 64 KiB, so that positions within one stay small.
        int32_t result = kG3Going;
        do {
            const size_t piece = size < 65536 ? size : 65536;
            result = FeedPiece(s, data, piece);
            data += piece;
            size -= piece;
        } while (size != 0 && result != kG3Stopped);
        return result;
    }
    uint8_t reversed[4096];
    int32_t result = kG3Going;
    do {
        const size_t piece = size < sizeof reversed ? size : sizeof reversed;
        for (size_t i = 0; i < piece; ++i) reversed[i] = kReversal.byte[data[i]];
        result = FeedPiece(s, reversed, piece);
        data += piece;
        size -= piece;
    } while (size != 0 && result != kG3Stopped);
    return result;
}

}  // namespace

int32_t G3Feed(G3State* s, const uint8_t* data, size_t size) {
    if (s->finished) return s->step == kStepStopped ? kG3Stopped : kG3Ended;
    s->dataBytes += size;
    return Feed(s, data, size);
}

int32_t G3Finish(G3State* s) {
    if (s->finished) return s->step == kStepStopped ? kG3Stopped : kG3Ended;
    s->finished = 1;
    // Zero bits in place of more data, so that the codes in the data's last
    // bits are read (every step reads with 16 bits ahead): four bytes cover
    // any code and the lookahead after it.
    static const uint8_t kFlush[4] = {0, 0, 0, 0};
    const uint64_t dataBits = s->dataBytes * 8;
    const int32_t result = Feed(s, kFlush, sizeof kFlush);
    if (result == kG3Stopped || s->step == kStepEnded) return result;
    // What the zeros left: a boundary, the zeros of a code that never gets
    // its 1, or a row they made fail.
    if (s->failedRow) {
        s->rowPending = 0;  // the row the data ran out in
        s->end = s->failBit == s->rowStartBit ? kG3EndDataAtRowEnd : kG3EndDataInRow;
        s->endCodeBit = s->endBit = s->failBit < dataBits ? s->failBit : dataBits;
        if (s->end == kG3EndDataAtRowEnd) --s->rowsDecoded;  // it never began
    } else if (s->resyncing) {
        s->rowPending = s->rowPending && s->rowComplete;
        s->end = kG3EndBadCode;
        s->endCodeBit = s->endBit = s->failBit;
    } else if (s->step == kStepRow1D || s->step == kStepRow2D) {
        s->end = kG3EndDataInRow;
        s->endCodeBit = s->endBit = dataBits;
    } else if (s->eolCount >= 2) {
        s->end = kG3EndRtc;
        s->eolsAtEnd = s->eolCount;
        s->endCodeBit = s->eolStartBit;
        s->endBit = s->eolEndBit;
    } else if (s->eolCount == 1) {
        s->end = kG3EndEol;
        s->endCodeBit = s->eolStartBit;
        s->endBit = dataBits;
    } else {
        s->end = kG3EndDataAtRowEnd;
        s->endCodeBit = s->endBit = dataBits;
    }
    if (!DeliverPending(s)) return kG3Stopped;
    s->step = kStepEnded;
    return s->end == kG3EndBadCode ? kG3Stopped : kG3Ended;
}
