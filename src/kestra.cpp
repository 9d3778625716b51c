// The filter's entry point, its attribute table and the strip decoding driver.
//
// VexMain is called once per message, like a window procedure. It handles the
// messages of the filter protocol and passes almost every message on to the
// host's DefaultFilterProc afterwards; module errors are returned composed
// with the instance's filterId (code in the high half, filterId in the low).
//
// The driver decodes one image (a strip) inside the instance's private area:
// MSG_BEGIN_DATA allocates the two line buffers, every MSG_DATA chunk is
// decoded line by line with each record sent downstream at once, and
// MSG_END_DATA feeds four zero bytes so that the codes still waiting in the
// bit reader are decoded, then releases the buffers.
#include <cstring>

#include "kestra.h"

namespace {

// Module-wide state, zero at load and shared by every instance. Calls into
// the module must not overlap: nothing here is guarded.
AttributeEntry attributeTable[kAttributeCapacity];
uint16_t attributeCount;
char* textCopy;

// What MSG_END_DATA feeds through the decoder.
const uint8_t kFlushBytes[4] = {0, 0, 0, 0};

struct Declaration {
    uint16_t tag;
    int32_t outputValue;
    int32_t translate;
};
// 50002 announces the module's own output, the line records.
constexpr Declaration kDeclarations[] = {
    {kTagImageWidth, 2560, 0},
    {kTagFillOrder, kFillOrderMsbFirst, 1},
    {kTagCompression, kCompressionLineRecords, 1},
};
static_assert(sizeof(kDeclarations) / sizeof(kDeclarations[0]) <= kAttributeCapacity);

constexpr uint32_t kDeclareFlags = 0x40000;  // high half of MSG_DECLARE_ATTR's param2

// Line buffers: one block of two halves, each width + 4 words (kestra.h says
// why 4). The largest width is the one whose block size still fits the 32-bit
// size that HostAlloc takes; it stays far below the decoder's position cap.
constexpr uint32_t kBlockExtraBytes = 2 * kLineBufferExtraWords * sizeof(int32_t);  // 32
constexpr int32_t kMaxWidth = int32_t((UINT32_MAX - kBlockExtraBytes) / 8);          // 536870907
static_assert(uint64_t(kMaxWidth) * 8 + kBlockExtraBytes <= UINT32_MAX);
static_assert((uint64_t(kMaxWidth) + 1) * 8 + kBlockExtraBytes > UINT32_MAX);

FilterPrivate* PrivateArea(FilterInstance* instance) {
    if (instance == nullptr) return nullptr;
    return reinterpret_cast<FilterPrivate*>(reinterpret_cast<uint8_t*>(instance) +
                                            instance->privateOffset);
}

void ReleaseText() {
    if (textCopy != nullptr) {
        HostFree(textCopy);
        textCopy = nullptr;
    }
}

// Cursors for the next line: the reference line is buffer (line state), the
// output line the other one.
// `referenceTerminator` is where the reference line ends.
void SetLineCursors(FilterPrivate* area, const int32_t* referenceTerminator) {
    DecodeState& state = area->decodeState;
    int32_t* output = area->lineBuffers[1 - area->lineState];
    state.referenceCursor = area->lineBuffers[area->lineState] + 1;
    state.referenceWords = int32_t(referenceTerminator - state.referenceCursor) + 1;
    state.outputCursor = output + 1;
    state.outputEnd = output + area->width + kLineBufferExtraWords;
}

// The decoder could not complete a line: an end-of-line code there ends the
// image, anything else is undecodable.
int16_t CheckEndOfLine(FilterPrivate* area) {
    int32_t result = CheckEol(&area->decodeState);
    if (result == 1) {
        area->lineState = kEolPending;
        return 0;
    }
    if (result == 0) {
        area->lineState = kImageEnded;
        return 0;
    }
    area->failureFlag = 1;
    return ERR_BAD_CODE;
}

// The line-state step and the line loop, on input already in MSB-first order.
int16_t DecodeInput(FilterPrivate* area, uint16_t byteCount, SendContext* context) {
    DecodeState& state = area->decodeState;
    // No usable line state: no buffers (before set-up, after a failed set-up,
    // after the end message) or an earlier failure of this image, which leaves
    // the cursors where it stopped. Such a chunk is not decoded, and its result
    // says so rather than claiming success.
    if (area->lineBuffers[0] == nullptr) return ERR_NO_MEMORY;
    if (area->failureFlag) return ERR_BAD_CODE;

    switch (area->lineState) {
        case kImageEnded:
            return 0;  // everything after the end-of-line code is ignored
        case kEolPending:
            state.inputCursor = area->input;
            state.inputEnd = area->input + byteCount;
            return CheckEndOfLine(area);
        case kSetUp:
            // Priming needs a byte: an empty first chunk leaves the image
            // waiting for its first data.
            if (byteCount == 0) return 0;
            PrimeBitReader(&state, area->input, byteCount);
            area->lineState = 0;
            SetLineCursors(area, area->lineBuffers[0] + 2);  // the all-white line of BeginDecoding
            break;
        default:  // 0 or 1: decoding
            state.inputCursor = area->input;
            state.inputEnd = area->input + byteCount;
            break;
    }

    for (;;) {
        int32_t result = DecodeLine(&state);
        if (result == 1) return 0;  // the line goes on with the next chunk
        if (result < 0) return CheckEndOfLine(area);
        // The new line becomes the reference line; send it guard word and all.
        area->lineState = 1 - area->lineState;
        const int32_t* record = area->lineBuffers[area->lineState];
        uint32_t bytes = uint32_t(state.outputCursor - record) * sizeof(int32_t);
        int32_t sent =
            SendDownstream(bytes, reinterpret_cast<const uint8_t*>(record), context->instance);
        if (sent < 0) {
            context->sendError = sent;
            area->failureFlag = 1;
            return -1;
        }
        SetLineCursors(area, state.outputCursor - 1);
    }
}

}  // namespace

int16_t BeginDecoding(FilterPrivate* area, const AttributeEntry* attributes) {
    // An image that never got its end message still holds its buffers.
    if (area->lineBuffers[0] != nullptr) {
        HostFree(area->lineBuffers[0]);
        area->lineBuffers[0] = nullptr;
        area->lineBuffers[1] = nullptr;
    }
    area->failureFlag = 0;
    int32_t width = attributes[kEntryWidth].receivedValue;
    // The decoder needs a width of at least 1, and the block size must fit the
    // allocator's 32 bits. Nothing else can be reported, so a width outside
    // these bounds fails like an allocation that cannot be had.
    if (width < 1 || width > kMaxWidth) return ERR_NO_MEMORY;
    uint32_t blockBytes = uint32_t(width) * 8 + kBlockExtraBytes;
    int32_t* block = static_cast<int32_t*>(HostAlloc(blockBytes, 0));
    if (block == nullptr) return ERR_NO_MEMORY;

    area->width = width;
    area->lineBuffers[0] = block;
    area->lineBuffers[1] = block + width + kLineBufferExtraWords;
    DecodeState& state = area->decodeState;
    state.resumePoint = 0;
    state.referenceCursor = nullptr;
    state.referenceWords = 0;
    state.outputCursor = nullptr;
    state.outputEnd = nullptr;
    state.inputCursor = nullptr;
    state.inputEnd = nullptr;
    state.width = width;
    // The reference line of the image's first line: all white.
    block[0] = 0;
    block[1] = width;
    block[2] = kLineTerminator;
    area->lineBuffers[1][0] = 0;
    area->lineState = kSetUp;
    return 0;
}

int16_t DecodeChunk(FilterPrivate* area, const AttributeEntry* attributes, const uint8_t* data,
                    uint16_t byteCount, SendContext* context) {
    // The copy comes before the line-state test, so chunks that end up ignored
    // are copied and released like any other. A fill order that never arrived
    // (0) means reversal too.
    if (attributes[kEntryFillOrder].receivedValue != 1 && byteCount != 0) {
        uint8_t* copy = static_cast<uint8_t*>(HostAlloc(byteCount, 0));
        if (copy == nullptr) return ERR_NO_MEMORY;
        ReverseBitsCopy(copy, data, byteCount);
        area->input = copy;
        area->copyFlag = 1;
    } else {
        area->input = data;
        area->copyFlag = 0;
    }

    int16_t status = DecodeInput(area, byteCount, context);

    if (area->copyFlag) {
        HostFree(const_cast<uint8_t*>(area->input));
        area->input = nullptr;
        area->copyFlag = 0;
    }
    return status;
}

int16_t EndDecoding(FilterPrivate* area, const AttributeEntry* attributes, SendContext* context) {
    int16_t status = 0;
    if (area->lineBuffers[0] != nullptr && !area->failureFlag)
        status = DecodeChunk(area, attributes, kFlushBytes, sizeof(kFlushBytes), context);
    if (area->lineBuffers[0] != nullptr) {
        HostFree(area->lineBuffers[0]);  // buffer 1 lies in the same block
        area->lineBuffers[0] = nullptr;
        area->lineBuffers[1] = nullptr;
    }
    return status;
}

// A null instance has no downstream target: the table is still filled.
void NegotiateAttributes(FilterInstance* instance) {
    attributeCount = sizeof(kDeclarations) / sizeof(kDeclarations[0]);
    for (uint16_t i = 0; i < attributeCount; ++i) {
        attributeTable[i].tag = kDeclarations[i].tag;
        attributeTable[i].outputValue = kDeclarations[i].outputValue;
        attributeTable[i].translate = kDeclarations[i].translate;
    }
    if (instance == nullptr) return;
    for (uint16_t i = 0; i < attributeCount; ++i) {
        const AttributeEntry& entry = attributeTable[i];
        instance->downstreamProc(instance->downstreamHandle, MSG_DECLARE_ATTR, 1,
                                 kDeclareFlags | entry.tag);
        instance->downstreamProc(instance->downstreamHandle, MSG_ATTR_VALUE, entry.tag,
                                 uintptr_t(uint32_t(entry.outputValue)));
    }
}

// A null instance has no notify target: the value is still recorded and
// translated.
void RecordAttributeValue(FilterInstance* instance, uint32_t* message, uintptr_t param1,
                          uintptr_t* param2) {
    uint16_t tag = uint16_t(param1 & 0xFFFF);
    for (uint16_t i = 0; i < attributeCount; ++i) {
        AttributeEntry& entry = attributeTable[i];
        if (entry.tag != tag) continue;
        entry.receivedValue = int32_t(uint32_t(*param2));
        if (entry.translate == 0) continue;
        if (instance != nullptr && instance->notifyHandle != 0)
            instance->notifyProc(instance->notifyHandle, *message, param1, *param2);
        *message |= MSG_TRANSLATED;
        *param2 = uintptr_t(uint32_t(entry.outputValue));
        return;
    }
}

extern "C" VEX_EXPORT int32_t VEXAPI VexMain(FilterInstance* instance, uint32_t message,
                                             uintptr_t param1, uintptr_t param2) {
    FilterPrivate* area = PrivateArea(instance);
    // A null instance composes with filterId 0.
    uint16_t filterId = instance != nullptr ? instance->filterId : 0;

    switch (message & 0xFFFF) {
        case MSG_GET_PRIVATE_SIZE:
            return int32_t(kPrivateAreaSize);

        case MSG_GET_MODULE:
            // A pointer-sized cell; with no cell there is nowhere to write.
            if (param2 != 0) *reinterpret_cast<uintptr_t*>(param2) = moduleHandle;
            return 0;

        case MSG_SET_TEXT: {
            ReleaseText();
            if (param1 != 0) {
                const char* text = reinterpret_cast<const char*>(param1);
                size_t length = std::strlen(text);
                // HostAlloc takes 32 bits: a text whose length and zero do not
                // fit fails like a block that cannot be had, rather than
                // asking for a wrapped size.
                if (length >= UINT32_MAX) return ComposeError(ERR_NO_MEMORY, filterId);
                uint32_t bytes = uint32_t(length) + 1;
                textCopy = static_cast<char*>(HostAlloc(bytes, 0));
                if (textCopy == nullptr) return ComposeError(ERR_NO_MEMORY, filterId);
                std::memcpy(textCopy, text, bytes);
            }
            break;
        }

        case MSG_CLEAR_TEXT:
            ReleaseText();
            break;

        case MSG_NEGOTIATE:
            NegotiateAttributes(instance);
            break;

        case MSG_ATTR_VALUE:
            RecordAttributeValue(instance, &message, param1, &param2);
            break;

        case MSG_BEGIN_DATA: {
            // Without an instance there is no private area to hold the buffers.
            int16_t status = area != nullptr ? BeginDecoding(area, attributeTable) : ERR_NO_MEMORY;
            if (status < 0) return ComposeError(status, filterId);
            break;
        }

        case MSG_DATA: {
            if (area == nullptr) return ComposeError(ERR_NO_MEMORY, filterId);
            SendContext context{instance, 0};
            int16_t status = DecodeChunk(area, attributeTable,
                                         reinterpret_cast<const uint8_t*>(param2),
                                         uint16_t(param1 & 0xFFFF), &context);
            if (context.sendError < 0) return context.sendError;
            if (status < 0) return ComposeError(status, filterId);
            break;
        }

        case MSG_END_DATA: {
            // Passed on in every case; an error of the flush is the result.
            int32_t error = 0;
            if (area != nullptr) {
                SendContext context{instance, 0};
                int16_t status = EndDecoding(area, attributeTable, &context);
                if (context.sendError < 0)
                    error = context.sendError;
                else if (status < 0)
                    error = ComposeError(status, filterId);
            }
            int32_t passed = DefaultFilterProc(instance, message, param1, param2);
            return error < 0 ? error : passed;
        }

        default:
            break;
    }
    return DefaultFilterProc(instance, message, param1, param2);
}
