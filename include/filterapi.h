// The filter protocol: what a host needs to drive a KESTRA module, and all it
// may see of it. The instance record the host owns, the target procedures,
// the message numbers and error codes, the line record format and the size
// limits of the data messages. The module's own records are in kestra.h,
// which is not for hosts.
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

// The line record: 32-bit words, the guard word 0, the line's changing
// elements (where the colour changes, the line starting white), the closing
// width, then the terminator. An all-white line is 0, width, -1. A record
// reaches the data-out target in MSG_DATA pieces (param1 bytes at param2).
constexpr int32_t kLineTerminator = -1;

// The largest MSG_DATA chunk a host may hand over: its byte count travels in
// 16 bits.
constexpr size_t kMaxChunkBytes = 65535;
// The largest piece of a line record the module sends to the data-out target:
// 8000 whole words, so that no piece cuts a word.
constexpr size_t kMaxPieceBytes = 32000;
static_assert(kMaxPieceBytes % sizeof(int32_t) == 0);

// The attributes the module deals with, by TIFF tag number, and the values
// it passes on in place of the compression and fill order received.
constexpr uint16_t kTagImageWidth = 256;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagFillOrder = 266;
constexpr int32_t kCompressionGroup4 = 4;          // what the module decodes (TIFF's T.6 value)
constexpr int32_t kCompressionLineRecords = 50002;  // what it announces for its output
constexpr int32_t kFillOrderMsbFirst = 1;

// The module's export and what it imports from the host library.
extern "C" {
VEX_EXPORT int32_t VEXAPI VexMain(FilterInstance* instance, uint32_t message, uintptr_t param1,
                                  uintptr_t param2);
void* VEXAPI HostAlloc(uint32_t size, uint32_t flags);
void VEXAPI HostFree(void* block);
int32_t VEXAPI DefaultFilterProc(FilterInstance* instance, uint32_t message, uintptr_t param1,
                                 uintptr_t param2);
}
