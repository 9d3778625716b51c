// The module's shared header: the records, constants and unit interfaces that
// more than one of its units uses. Not for hosts: a host includes filterapi.h
// alone (the build compiles the host side, the tool and the benchmark with
// KESTRA_HOST_SIDE to hold them to that).
#pragma once

#ifdef KESTRA_HOST_SIDE
#error "the host side includes filterapi.h, not the module's own kestra.h"
#endif

#include "filterapi.h"

// A line buffer holds width + 4 words: the guard word, up to width elements
// below the width, the closing width repeated by an empty second run of
// horizontal mode (0, 0, 1, 2, 2, -1 for width 2), and the terminator.
constexpr uint32_t kLineBufferExtraWords = 4;

// Decoder state: the bit reader's four fields, then the line fields, then
// what the module adds for its own bounds.
struct DecodeState {
    uint32_t accumulator;        // unread bits in the low (bitPosition + 16) bits
    int32_t bitPosition;         // unread bits minus 16, from -16 to 15
    const uint8_t* inputCursor;  // next byte of the chunk not yet in the accumulator
    const uint8_t* inputEnd;     // just past the chunk's last byte
    const int32_t* referenceCursor;  // the word after b1 on the reference line
    int32_t* outputCursor;           // the next word of the output line
    int32_t width;
    int32_t a0;
    int32_t b1;
    int32_t changeCount;  // elements stored so far in the line (horizontal mode: two); parity = colour at a0
    int32_t resumePoint;  // 0: none; line decoder 1-15, end-of-line detector 1-4
    // Words from referenceCursor through the reference line's terminator; 0
    // when the caller does not say (the line decoder then looks for it).
    int32_t referenceWords;
    int32_t* outputEnd;   // just past the output line's buffer: no store reaches it

    bool operator==(const DecodeState&) const = default;  // for the tests that compare states
};

struct SendContext {
    FilterInstance* instance;
    int32_t sendError;  // the data-out procedure's negative result when a send failed
};

// The instance's working area, at privateOffset from the instance.
// FilterPrivate::lineState: while lines are decoded, 0 or 1, the line buffer
// that holds the reference line; otherwise one of these.
enum LineState : int32_t {
    kSetUp = -1,       // buffers set up, no data yet
    kImageEnded = -2,  // an end-of-line code was consumed: later chunks are ignored
    kEolPending = -3,  // an end-of-line check ran out of input and goes on with the next chunk
};

struct FilterPrivate {
    int32_t lineState;  // LineState, or 0/1 while decoding
    int32_t width;
    int32_t* lineBuffers[2];  // two halves of one allocation; [0] is what is released
    DecodeState decodeState;
    const uint8_t* input;  // the chunk being decoded: a bit-reversed copy or the caller's
    uint8_t copyFlag;
    uint8_t failureFlag;
};

// What MSG_GET_PRIVATE_SIZE answers: 100 bytes where the record fits in them
// (the 32-bit build), the record's own size where wider pointers make it
// larger. A host is never told less than the module writes.
constexpr uint32_t kPrivateAreaSize = sizeof(FilterPrivate) <= 100 ? 100 : sizeof(FilterPrivate);
static_assert(sizeof(FilterPrivate) <= kPrivateAreaSize);
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(FilterPrivate) <= 100, "the 32-bit private area is 100 bytes");
#endif

// The attribute table, one per module.
struct AttributeEntry {
    uint16_t tag;  // TIFF tag number
    int32_t outputValue;
    int32_t translate;
    int32_t receivedValue;
};
constexpr int kAttributeCapacity = 10;
// The driver reads the width from entry 0 and the fill order from entry 1 of
// the table that negotiation fills.
constexpr int kEntryWidth = 0;
constexpr int kEntryFillOrder = 1;

// Decoder units.
int32_t PrimeBitReader(DecodeState* state, const uint8_t* chunk, uint32_t byteCount);
int32_t DecodeLine(DecodeState* state);
int32_t CheckEol(DecodeState* state);

// Driver, negotiation and output units.
int16_t BeginDecoding(FilterPrivate* area, const AttributeEntry* attributes);
int16_t DecodeChunk(FilterPrivate* area, const AttributeEntry* attributes, const uint8_t* data,
                    uint16_t byteCount, SendContext* context);
int16_t EndDecoding(FilterPrivate* area, const AttributeEntry* attributes, SendContext* context);
int32_t SendDownstream(uint32_t byteCount, const uint8_t* address, FilterInstance* instance);
void NegotiateAttributes(FilterInstance* instance);
void RecordAttributeValue(FilterInstance* instance, uint32_t* message, uintptr_t param1,
                          uintptr_t* param2);

// Bit reversal: entry i is i with its eight bits in reverse order.
// ReverseBitsCopy gives the table's bytes, eight at a time.
extern const uint8_t kBitReversal[256];
void ReverseBitsCopy(uint8_t* destination, const uint8_t* source, uint32_t byteCount);

// Module-wide state.
extern uintptr_t moduleHandle;
