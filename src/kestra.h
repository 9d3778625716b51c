// Shared header of the KESTRA module: the records, message numbers and error
// codes that more than one unit uses, and the binary interface with the host.
//
// The binary interface is fixed once, here, for both platforms:
//  - 32-bit Windows: procedures use __stdcall, message parameters are 32 bits.
//  - 64-bit builds (Linux x86-64): no calling-convention keyword, message
//    parameters are pointer-sized, as WPARAM/LPARAM grow on 64-bit Windows.
// Messages, handles and results stay 32 bits everywhere.
//
// The host must give every instance a zero-filled private area of at least the
// size that MSG_GET_PRIVATE_SIZE reports; the module relies on the zeros (no
// buffers, no pending resume point) until the first MSG_BEGIN_DATA.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define VEXAPI __stdcall
#else
#define VEXAPI
#endif

#if defined(_WIN32)
#define VEX_EXPORT
#else
#define VEX_EXPORT __attribute__((visibility("default")))
#endif

struct FilterInstance;

using TargetProc = int32_t(VEXAPI*)(uint32_t handle, uint32_t message, uintptr_t param1,
                                    uintptr_t param2);
using VexMainProc = int32_t(VEXAPI*)(FilterInstance* instance, uint32_t message,
                                     uintptr_t param1, uintptr_t param2);

// The host-owned instance record. Only the named fields are the module's to
// read; the host's own fields lie in the reserved gaps and after the record.
// Each procedure sits in an 8-byte slot so that the offsets hold on 32-bit and
// 64-bit builds alike.
struct FilterInstance {
    union {
        TargetProc downstreamProc;  // 0x00
        uint64_t downstreamSlot;
    };
    uint32_t downstreamHandle;  // 0x08
    uint32_t hostReserved0;
    int32_t privateOffset;  // 0x10
    uint8_t hostReserved1[0x2C - 0x14];
    uint16_t filterId;  // 0x2C
    uint16_t hostReserved2;
    union {
        TargetProc notifyProc;  // 0x30
        uint64_t notifySlot;
    };
    uint32_t notifyHandle;  // 0x38; 0 means no notify target
    uint32_t hostReserved3;
    union {
        TargetProc dataOutProc;  // 0x40
        uint64_t dataOutSlot;
    };
    uint32_t dataOutHandle;  // 0x48; 0 means the line records are dropped
    uint32_t hostReserved4;
};

static_assert(offsetof(FilterInstance, downstreamProc) == 0x00);
static_assert(offsetof(FilterInstance, downstreamHandle) == 0x08);
static_assert(offsetof(FilterInstance, privateOffset) == 0x10);
static_assert(offsetof(FilterInstance, filterId) == 0x2C);
static_assert(offsetof(FilterInstance, notifyProc) == 0x30);
static_assert(offsetof(FilterInstance, notifyHandle) == 0x38);
static_assert(offsetof(FilterInstance, dataOutProc) == 0x40);
static_assert(offsetof(FilterInstance, dataOutHandle) == 0x48);

// Message numbers (low 16 bits of the message argument).
constexpr uint32_t MSG_GET_MODULE = 0x221;        // 545
constexpr uint32_t MSG_DECLARE_ATTR = 0x300;      // 768, sent downstream
constexpr uint32_t MSG_ATTR_VALUE = 0x321;        // 801
constexpr uint32_t MSG_GET_PRIVATE_SIZE = 0x502;  // 1282
constexpr uint32_t MSG_SET_TEXT = 0x520;          // 1312
constexpr uint32_t MSG_NEGOTIATE = 0x523;         // 1315
constexpr uint32_t MSG_CLEAR_TEXT = 0x530;        // 1328
constexpr uint32_t MSG_END_DATA = 0x533;          // 1331
constexpr uint32_t MSG_BEGIN_DATA = 0x600;        // 1536
constexpr uint32_t MSG_DATA = 0x602;              // 1538
constexpr uint32_t MSG_TRANSLATED = 0x1000;       // flag on a passed-on 801

// The module's own error codes; a result returned to the host carries the code
// in its high 16 bits and the instance's filterId in its low 16 bits.
constexpr int16_t ERR_NO_MEMORY = -4500;  // 0xEE6C
constexpr int16_t ERR_BAD_CODE = -4456;   // 0xEE98

constexpr int32_t ComposeError(int16_t code, uint16_t filterId) {
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(code)) << 16) |
                                filterId);
}
static_assert(ComposeError(ERR_NO_MEMORY, 0x1234) == -294907340);
static_assert(ComposeError(ERR_BAD_CODE, 0x1234) == -292023756);

// LineRecord words: guard word 0, the changing elements, the closing width,
// then the terminator.
constexpr int32_t kLineTerminator = -1;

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
    int32_t* outputEnd;   // just past the output line's buffer: no store reaches it
};

struct SendContext {
    FilterInstance* instance;
    int32_t sendError;  // the data-out procedure's negative result when a send failed
};

// The instance's working area, at privateOffset from the instance.
struct FilterPrivate {
    int32_t lineState;  // -1 set up, 0/1 decoding, -2 image ended, -3 end-of-line check pending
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
constexpr uint16_t kTagImageWidth = 256;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagFillOrder = 266;

// The module's export and what it imports from the host library.
extern "C" {
VEX_EXPORT int32_t VEXAPI VexMain(FilterInstance* instance, uint32_t message, uintptr_t param1,
                                  uintptr_t param2);
void* VEXAPI HostAlloc(uint32_t size, uint32_t flags);
void VEXAPI HostFree(void* block);
int32_t VEXAPI DefaultFilterProc(FilterInstance* instance, uint32_t message, uintptr_t param1,
                                 uintptr_t param2);
}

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
