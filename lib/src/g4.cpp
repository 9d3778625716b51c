// The Group 4 library: each decoder drives the module's own strip driver
// (BeginDecoding, DecodeChunk, EndDecoding) with an attribute table, a filter
// instance and a private area of its own, and the records that the driver
// sends to the instance's data-out target are reassembled and delivered here.
//
// The driver allocates through HostAlloc and HostFree, which the library
// defines itself (hidden: never exported, so a process that also loads the
// module keeps its own host library). They reach the allocator of the
// decoder that the current thread is working on: every entry point that runs
// the driver sets it for its call (CurrentDecoder). So does the data-out
// target, whose 32-bit handle cannot hold a pointer. Nothing is shared
// between decoders.
//
// How the image ended is read off the driver's own state: its line state
// (an end-of-line code consumed, a check for one pending, a failure) and its
// bit reader's position, counted from the first bit of the data. The one
// thing the driver does not keep is where the line decoder stopped before
// the end-of-line detector took over; the library finds it by running the
// module's line decoder once more over the failing line's last chunk, from
// the last state it saw (the chunk's start or the end of the last line
// delivered in it). Whether a second end-of-line code follows the first is
// asked of the module's end-of-line detector, and the data after the end is
// scanned for its first 1 bit, never decoded.
//
// No exceptions, no standard containers: every block comes from the
// decoder's allocator, every size is checked before it is computed, and a
// failure to allocate is a status (the library builds with -fno-exceptions).
#include "kestra/g4.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "kestra.h"
#include "g3decode.h"
#include "rowfill.h"

static_assert(KG4_MAX_WIDTH == (UINT32_MAX - 2 * kLineBufferExtraWords * sizeof(int32_t)) / 8,
              "the library's bound is the driver's: two line buffers in a 32-bit allocation");

namespace {

// The caller's allocator, or malloc.
struct Allocator {
    kg4_allocator caller{};
    bool own = false;  // true: caller's

    void* Allocate(size_t size) const {
        if (size == 0) size = 1;
        return own ? caller.alloc(caller.opaque, size) : std::malloc(size);
    }
    void Release(void* block) const {
        if (block == nullptr) return;
        if (own)
            caller.release(caller.opaque, block);
        else
            std::free(block);
    }
};

// A growing array of plain values in the decoder's allocator. Growth that
// would overflow a size, or that the allocator refuses, fails and leaves
// the array as it was.
template <class T>
struct Buffer {
    T* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    static constexpr size_t kMaxCount = SIZE_MAX / sizeof(T);

    bool Reserve(const Allocator& a, size_t more) {
        if (more <= capacity - size) return true;
        if (more > kMaxCount - size) return false;
        const size_t wanted = size + more;
        size_t next = capacity <= kMaxCount / 2 ? capacity * 2 : kMaxCount;
        if (next < wanted) next = wanted;
        if (next < 64 && wanted <= 64) next = 64;
        T* block = static_cast<T*>(a.Allocate(next * sizeof(T)));
        if (block == nullptr) return false;
        if (size != 0) std::memcpy(block, data, size * sizeof(T));
        a.Release(data);
        data = block;
        capacity = next;
        return true;
    }
    bool Append(const Allocator& a, const T* from, size_t count) {
        if (!Reserve(a, count)) return false;
        if (count != 0) std::memcpy(data + size, from, count * sizeof(T));
        size += count;
        return true;
    }
    void Clear() { size = 0; }
    void Free(const Allocator& a) {
        a.Release(data);
        data = nullptr;
        size = capacity = 0;
    }
};

// Why the data-out target refused a record.
enum class Refusal { kNone, kStopped, kMemory, kDamageLimit };

// The decoder's state before a chunk, for finding where the line decoder
// stopped in it.
struct ChunkStart {
    int32_t lineState;
    DecodeState state;
};

// The end of the last line completed in the chunk being decoded: the bit
// reader as the line decoder left it, and which buffer holds that line,
// now the reference line of the next.
struct LineEnd {
    bool inChunk;
    int32_t lineState;
    uint32_t accumulator;
    int32_t bitPosition;
    size_t cursorOffset;     // of the reader's cursor in the chunk
    size_t terminatorIndex;  // of the line's terminator in its buffer
};

// What the library still does with the data after the image's end: look for
// a second end-of-line code, then for the first 1 bit.
enum class Tail { kNone, kSecondEol, kScan, kDone };

}  // namespace

struct kg4_decoder {
    Allocator allocator;
    // What the module's driver works on.
    AttributeEntry attributes[kAttributeCapacity]{};
    FilterInstance instance{};
    FilterPrivate area{};

    uint32_t width = 0;
    int fillOrder = 1;
    bool invert = false;
    uint64_t expected = 0;  // 0: unknown
    bool atMost = false;    // the expected rows only bound the image (kg4_decode_bitmap)
    kg4_line_callback callback = nullptr;
    void* user = nullptr;
    size_t stride = 0;  // 0: no packed rows

    bool fed = false;       // a kg4_feed has been called: the settings are fixed
    bool finished = false;
    bool busy = false;      // inside kg4_feed or kg4_finish: the callback's call on it is refused
    bool failedAfterRows = false;  // undecodable data after all the expected rows
    uint64_t bytesFed = 0;
    kg4_status status = KG4_OK;

    uint64_t rows = 0;   // lines delivered (or queued)
    uint64_t extra = 0;  // lines beyond the expected rows, dropped
    Refusal refusal = Refusal::kNone;

    Buffer<int32_t> pending;  // words of a record that came in more than one piece
    // Lines waiting for kg4_read_line: their elements one after the other.
    Buffer<int32_t> queue;
    Buffer<size_t> queueEnds;
    size_t queueRead = 0;
    uint8_t* packedRow = nullptr;  // stride bytes
    uint64_t* scratch = nullptr;   // the row fill's working words, zeroed
    // Terminated; held in place so that saying a failure needs no memory.
    char message[640] = "";

    // Where the image stands in its data, in bits from the data's first.
    uint64_t chunkStart = 0;  // bytes before the chunk the driver decodes
    uint64_t rowStart = 0;    // the bit after the last line completed (delivered or dropped)
    bool filled = false;      // the last line completed took zero bits beyond the data
    LineEnd lineEnd{};
    bool stopKnown = false;   // where the line decoder stopped at the end, found
    uint64_t stopBit = 0;
    kg4_end_kind kind = KG4_END_NONE;
    bool inRow = false;
    uint64_t codeBit = 0;
    uint64_t endBit = 0;
    bool dataAfter = false;
    uint64_t dataAfterBit = 0;
    Tail tail = Tail::kNone;
    DecodeState tailReader{};  // the bit reader after the end, for the tail
    uint64_t tailNext = 0;     // the byte of the data that the tail takes next

    // Group 3 and CCITT RLE data (coding other than KG4_CODING_G4): their
    // decoder (src/g3/) in place of the module's driver, with its two line
    // buffers in the same block.
    kg4_coding coding = KG4_CODING_G4;
    G3State* g3 = nullptr;
    bool damageLimit = false;
    uint64_t damageAllowed = 0;
    uint64_t damagedRows = 0;
    Buffer<uint64_t> damageRuns;  // first and last row of each run, in turn
};

namespace {

// Read once for every line: initial-exec spares the TLS lookup call of a
// shared library (a pointer of the static TLS space that glibc keeps for
// libraries loaded later, so dlopen still works).
#if defined(__ELF__)
#define KG4_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define KG4_TLS_MODEL
#endif
// WebAssembly without threads has one thread, and a build with atomics but
// no threads sets up no thread-local block: a thread_local there lands at a
// fixed low address, over the module's static data.
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
kg4_decoder* currentDecoder = nullptr;
#else
thread_local kg4_decoder* currentDecoder KG4_TLS_MODEL = nullptr;
#endif

// The decoder whose allocator and data-out target this thread's driver calls
// use, for one library call; a decoder used from another's callback nests.
class CurrentDecoder {
public:
    explicit CurrentDecoder(kg4_decoder* decoder) : previous_(currentDecoder) { currentDecoder = decoder; }
    ~CurrentDecoder() { currentDecoder = previous_; }
    CurrentDecoder(const CurrentDecoder&) = delete;
    CurrentDecoder& operator=(const CurrentDecoder&) = delete;

private:
    kg4_decoder* previous_;
};

// The failures of the data-out target.
constexpr int32_t kRefused = -1;

// What the driver's chunks take at most.
constexpr size_t kChunk = kMaxChunkBytes;
// The largest data the bit counts hold.
constexpr uint64_t kMaxDataBytes = UINT64_MAX / 8;
// The zero bytes that stand for more data at the end: the driver's flush.
constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
// Bytes brought into the bit reader's order at a time, on the stack, when
// the library reads data itself (fill order 2).
constexpr size_t kTailPiece = 512;

uint64_t DataBits(const kg4_decoder* d) { return d->bytesFed * 8; }

// The bit that a bit reader reads next: `unreadBytes` of the chunk
// (`chunkBytes` long, at `chunkStart` in the data) behind its cursor, and
// the unread bits in its accumulator.
uint64_t ReaderBit(uint64_t chunkStart, size_t chunkBytes, size_t unreadBytes, int32_t bitPosition) {
    return (chunkStart + chunkBytes - unreadBytes) * 8 - uint64_t(bitPosition + 16);
}

// The same for the driver's reader after the chunk it just decoded. The
// cursors are compared as numbers: for fill order 2 they point into the
// driver's copy, released by now.
uint64_t DriverBit(const kg4_decoder* d, size_t chunkBytes) {
    const DecodeState& s = d->area.decodeState;
    const size_t unread = size_t(uintptr_t(s.inputEnd) - uintptr_t(s.inputCursor));
    return ReaderBit(d->chunkStart, chunkBytes, unread, s.bitPosition);
}

// `count` bytes of the data at `from` in the bit reader's order: the bytes
// themselves, or for fill order 2 their reversal in `buffer` (at most
// kTailPiece bytes).
const uint8_t* InReaderOrder(const kg4_decoder* d, const uint8_t* from, size_t count, uint8_t* buffer) {
    if (d->fillOrder == 1) return from;
    ReverseBitsCopy(buffer, from, uint32_t(count));
    return buffer;
}

size_t PieceFor(const kg4_decoder* d, size_t left) { return d->fillOrder == 1 || left < kTailPiece ? left : kTailPiece; }

// The first pel bit of a non-zero byte of the data, from the byte's first.
int FirstOneOf(const kg4_decoder* d, uint8_t byte) {
    return d->fillOrder == 1 ? __builtin_clz(uint32_t(byte)) - 24 : __builtin_ctz(uint32_t(byte));
}

// --- The data after the end ---------------------------------------------

// The first 1 bit among the reader's unread bits, then among the data's
// next bytes as they come.
void BeginScan(kg4_decoder* d, const DecodeState& reader, uint64_t readerBit) {
    const int unread = reader.bitPosition + 16;
    d->tail = Tail::kScan;
    if (unread <= 0) return;
    const uint32_t bits = reader.accumulator & ((uint32_t(1) << unread) - 1);
    if (bits == 0) return;
    const uint64_t bit = readerBit + uint64_t(__builtin_clz(bits) - (32 - unread));
    if (bit >= DataBits(d)) return;  // the zeros standing for more data hold no 1
    d->dataAfter = true;
    d->dataAfterBit = bit;
    d->tail = Tail::kDone;
}

void ScanBytes(kg4_decoder* d, const uint8_t* bytes, size_t count, uint64_t firstByte) {
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] == 0) continue;
        const uint64_t bit = (firstByte + i) * 8 + uint64_t(FirstOneOf(d, bytes[i]));
        if (bit >= DataBits(d)) return;
        d->dataAfter = true;
        d->dataAfterBit = bit;
        d->tail = Tail::kDone;
        return;
    }
}

// Takes the data's bytes after the end of the image (at `firstByte` of the
// data): the rest of the second end-of-line check, then the scan.
void FeedTail(kg4_decoder* d, const uint8_t* bytes, size_t count, uint64_t firstByte) {
    d->tailNext = firstByte + count;
    size_t at = 0;
    uint8_t buffer[kTailPiece];
    while (at < count && d->tail == Tail::kSecondEol) {
        const size_t piece = PieceFor(d, count - at);
        const uint8_t* in = InReaderOrder(d, bytes + at, piece, buffer);
        DecodeState& r = d->tailReader;
        r.inputCursor = in;
        r.inputEnd = in + piece;
        const int32_t result = CheckEol(&r);
        const size_t used = size_t(r.inputCursor - in);
        const uint64_t readerBit = ReaderBit(firstByte + at, piece, piece - used, r.bitPosition);
        if (result == 1) {
            at += piece;
            continue;
        }
        if (result == 0) {
            d->kind = KG4_END_EOFB;
            d->endBit = readerBit;
        }
        // -1: no second code, nothing consumed; one end-of-line code.
        BeginScan(d, r, readerBit);
        at += used;
    }
    if (at < count && d->tail == Tail::kScan) ScanBytes(d, bytes + at, count - at, firstByte + at);
}

// The data ended while the tail still waited: the second check takes zero
// bits, which complete a code whose 1 bit was data, and nothing else.
void EndTail(kg4_decoder* d) {
    if (d->tail == Tail::kSecondEol) FeedTail(d, kZeros, sizeof kZeros, d->tailNext);
    if (d->tail == Tail::kSecondEol) d->tail = Tail::kDone;  // fill alone: one end-of-line code
    if (d->tail == Tail::kScan) d->tail = Tail::kDone;
}

// --- Where the line decoder stopped -------------------------------------

// Runs the module's line decoder over the failing line once more: from the
// end of the last line completed in the chunk, or from the chunk's start,
// on the chunk's bytes, to where it fails again (the same bits, however they
// are cut). It writes only the failing line's buffer, which nothing reads
// any more.
bool ReplayStop(kg4_decoder* d, const ChunkStart& before, const uint8_t* chunk, size_t chunkBytes,
                uint64_t* stop) {
    DecodeState s = before.state;
    size_t offset = 0;
    bool prime = false;
    int32_t* const* buffers = d->area.lineBuffers;
    const int32_t extraWords = int32_t(kLineBufferExtraWords);
    auto setCursors = [&](int32_t reference, const int32_t* terminator) {
        s.referenceCursor = buffers[reference] + 1;
        s.referenceWords = int32_t(terminator - s.referenceCursor) + 1;
        s.outputCursor = buffers[1 - reference] + 1;
        s.outputEnd = buffers[1 - reference] + d->area.width + extraWords;
        s.resumePoint = 0;
    };
    if (d->lineEnd.inChunk) {
        const LineEnd& e = d->lineEnd;
        s.accumulator = e.accumulator;
        s.bitPosition = e.bitPosition;
        offset = e.cursorOffset;
        setCursors(e.lineState, buffers[e.lineState] + e.terminatorIndex);
    } else if (before.lineState == kSetUp) {
        prime = true;
        setCursors(0, buffers[0] + 2);  // the all-white line of set-up
    } else if (before.lineState != 0 && before.lineState != 1) {
        return false;
    }
    uint8_t buffer[kTailPiece];
    // At least one call: the reader may hold the rest of the line in its
    // accumulator with the chunk used up.
    do {
        const size_t piece = PieceFor(d, chunkBytes - offset);
        const uint8_t* in = InReaderOrder(d, chunk + offset, piece, buffer);
        if (prime) {
            PrimeBitReader(&s, in, uint32_t(piece));
            prime = false;
        } else {
            s.inputCursor = in;
            s.inputEnd = in + piece;
        }
        const int32_t result = DecodeLine(&s);
        const size_t used = size_t(s.inputCursor - in);
        if (result < 0) {
            *stop = ReaderBit(d->chunkStart + offset, piece, piece - used, s.bitPosition);
            return true;
        }
        if (result == 0) return false;  // never: the line failed in this chunk
        offset += piece;
    } while (offset < chunkBytes);
    return false;
}

// --- Delivering lines ------------------------------------------------------

// One complete record: guard word, elements, closing width, terminator.
int32_t Deliver(kg4_decoder* d, std::span<const int32_t> record) {
    size_t end = record.size();
    if (end > 0 && record[end - 1] == kLineTerminator) --end;
    std::span<const int32_t> elements = end > 1 ? record.subspan(1, end - 1) : std::span<const int32_t>();
    if (d->expected != 0 && d->rows >= d->expected) {
        ++d->extra;
        return 0;
    }
    if (d->callback == nullptr) {
        if (!d->queueEnds.Reserve(d->allocator, 1) || !d->queue.Append(d->allocator, elements.data(), elements.size())) {
            d->refusal = Refusal::kMemory;
            return kRefused;
        }
        d->queueEnds.data[d->queueEnds.size++] = d->queue.size;
        ++d->rows;
        return 0;
    }
    const uint8_t* packed = nullptr;
    if (d->stride != 0) {
        kestra::tool::FillRowFromDecodedElements(elements, d->width, d->invert, d->packedRow, d->scratch);
        packed = d->packedRow;
    }
    uint64_t row = d->rows++;
    if (d->callback(d->user, row, elements.data(), elements.size(), packed) != 0) {
        d->refusal = Refusal::kStopped;
        return kRefused;
    }
    return 0;
}

// A line is complete: where it ended, and the state to find a failure in
// the next line by.
void NoteLineEnd(kg4_decoder* d) {
    const DecodeState& s = d->area.decodeState;
    const size_t offset = size_t(s.inputCursor - d->area.input);
    const uint64_t bit = (d->chunkStart + offset) * 8 - uint64_t(s.bitPosition + 16);
    d->rowStart = bit;
    d->filled = bit > DataBits(d);
    const int32_t reference = d->area.lineState;
    d->lineEnd = LineEnd{true, reference, s.accumulator, s.bitPosition, offset,
                         size_t((s.outputCursor - 1) - d->area.lineBuffers[reference])};
}

// The data-out target: pieces of whole words; a record ends with its
// terminator, and no changing element is negative.
int32_t VEXAPI DataOut(uint32_t, uint32_t message, uintptr_t bytes, uintptr_t address) {
    kg4_decoder* d = currentDecoder;
    if (d == nullptr || (message & 0xFFFF) != MSG_DATA) return 0;
    if (bytes == 0 || bytes % sizeof(int32_t) != 0) return kRefused;  // never sent by the driver
    std::span<const int32_t> words(reinterpret_cast<const int32_t*>(address), bytes / sizeof(int32_t));
    bool complete = words.back() == kLineTerminator;
    if (complete) NoteLineEnd(d);
    if (d->pending.size == 0 && complete) return Deliver(d, words);
    if (!d->pending.Append(d->allocator, words.data(), words.size())) {
        d->refusal = Refusal::kMemory;
        return kRefused;
    }
    if (!complete) return 0;
    int32_t result = Deliver(d, std::span<const int32_t>(d->pending.data, d->pending.size));
    d->pending.Clear();
    return result;
}

// --- Messages ----------------------------------------------------------------

// A count of bytes with its thousands grouped, as people read them.
struct Grouped {
    char text[32];
    explicit Grouped(uint64_t value) {
        char digits[24];
        int n = std::snprintf(digits, sizeof digits, "%llu", (unsigned long long)value);
        int out = 0;
        for (int i = 0; i < n; ++i) {
            if (i != 0 && (n - i) % 3 == 0) text[out++] = ',';
            text[out++] = digits[i];
        }
        text[out] = '\0';
    }
};

template <class... Parts>
void Say(kg4_decoder* d, const char* format, Parts... parts) {
    std::snprintf(d->message, sizeof d->message, format, parts...);
}

template <class... Parts>
kg4_status Fail(kg4_decoder* d, kg4_status status, const char* format, Parts... parts) {
    d->status = status;
    Say(d, format, parts...);
    return status;
}

unsigned long long RowNumber(uint64_t rowFromZero) { return (unsigned long long)(rowFromZero + 1); }

// The byte (from 1) that holds a bit.
Grouped ByteOf(uint64_t bit) { return Grouped(bit / 8 + 1); }

const char* CodingName(const kg4_decoder* d) {
    switch (d->coding) {
        case KG4_CODING_G3_1D:
        case KG4_CODING_G3_2D: return "Group 3";
        case KG4_CODING_RLE:
        case KG4_CODING_RLE_WORDS: return "CCITT RLE";
        default: return "Group 4";
    }
}

const char* EndCodeName(const kg4_decoder* d) {
    if (d->kind == KG4_END_RTC) return "a return to control (end-of-line codes in a row)";
    if (d->kind == KG4_END_EOFB) return d->inRow ? "an end-of-facsimile block inside the row" : "an end-of-facsimile block";
    return d->inRow ? "an end-of-line code inside the row" : "an end-of-line code";
}

// "the 18,134 bytes after it are not decoded": the bytes from the one that
// holds the first 1 bit after the end.
void SayNotDecoded(char* out, size_t size, const kg4_decoder* d) {
    const uint64_t bytes = d->bytesFed - d->dataAfterBit / 8;
    std::snprintf(out, size, "the %s byte%s after it %s not decoded", Grouped(bytes).text, bytes == 1 ? "" : "s",
                  bytes == 1 ? "is" : "are");
}

// " after 898 of its 2339 rows", " after 12 rows", " before any row".
void SayRowsBefore(char* out, size_t size, const kg4_decoder* d, uint64_t rows) {
    if (rows == 0)
        std::snprintf(out, size, " before its first row");
    else if (d->expected != 0 && !d->atMost)
        std::snprintf(out, size, " after %llu of its %llu rows", (unsigned long long)rows,
                      (unsigned long long)d->expected);
    else
        std::snprintf(out, size, " after %llu row%s", (unsigned long long)rows, rows == 1 ? "" : "s");
}

// --- How the image ended, and the status ------------------------------------

// The rows that the data completed: delivered and dropped, without a row
// that the zeros standing for more data completed.
uint64_t RowsByData(const kg4_decoder* d) { return d->rows + d->extra - (d->filled ? 1 : 0); }

// The rows beyond the expected that the data completed: once a row is
// dropped every later one is, so a filled row is among them when any is.
uint64_t BeyondByData(const kg4_decoder* d) { return d->extra - (d->filled && d->extra > 0 ? 1 : 0); }

// At the end of the data: how an image that no code ended stopped.
void SettleDataEnd(kg4_decoder* d) {
    if (d->kind != KG4_END_NONE) return;
    const uint64_t dataBits = DataBits(d);
    if (d->filled) {
        d->kind = KG4_END_DATA_IN_ROW;
        d->inRow = true;
        d->codeBit = d->endBit = dataBits;
        return;
    }
    uint64_t stop = d->stopKnown ? d->stopBit : dataBits;
    if (!d->stopKnown && d->area.lineState == kSetUp) stop = 0;  // nothing was ever decoded
    if (stop > dataBits) stop = dataBits;
    d->inRow = stop != d->rowStart;
    d->kind = d->inRow ? KG4_END_DATA_IN_ROW : KG4_END_DATA_AT_ROW_END;
    d->codeBit = d->endBit = stop;
}

// The status and message for an image that ended as the record says.
kg4_status Conclude(kg4_decoder* d) {
    const uint64_t made = RowsByData(d);
    const bool known = d->expected != 0;
    const bool full = known && made >= d->expected;
    const bool strictRows = known && !d->atMost;
    const Grouped total(d->bytesFed);
    const unsigned long long row = RowNumber(made);
    char notDecoded[96], before[64];
    SayNotDecoded(notDecoded, sizeof notDecoded, d);
    SayRowsBefore(before, sizeof before, d, made);
    const bool endCode = d->kind == KG4_END_EOFB || d->kind == KG4_END_EOL || d->kind == KG4_END_RTC;

    if (full) {
        // All the expected rows: anything after them is a note.
        const unsigned long long expected = d->expected;
        char then[320] = "";
        if (d->kind == KG4_END_BAD_CODE)
            std::snprintf(then, sizeof then, "no %s code fits the bits at byte %s", CodingName(d), ByteOf(d->codeBit).text);
        else if (endCode && d->dataAfter)
            std::snprintf(then, sizeof then, "%s at byte %s of %s ends the image; %s", EndCodeName(d),
                          ByteOf(d->codeBit).text, total.text, notDecoded);
        else if (endCode && d->inRow)
            std::snprintf(then, sizeof then, "%s at byte %s of %s ends the image", EndCodeName(d),
                          ByteOf(d->codeBit).text, total.text);
        else if (d->kind == KG4_END_DATA_IN_ROW)
            std::snprintf(then, sizeof then, "the data (%s bytes) ends inside a row", total.text);
        const unsigned long long beyond = BeyondByData(d);
        if (beyond > 0)
            return Fail(d, KG4_EXTRA_DATA, "row %llu: the data holds %llu row%s more than its %llu; %s dropped%s%s",
                        expected + 1, beyond, beyond == 1 ? "" : "s", expected, beyond == 1 ? "it is" : "they are",
                        then[0] != '\0' ? "; then " : "", then);
        if (then[0] != '\0')
            return Fail(d, KG4_EXTRA_DATA, "row %llu: the data goes on after its %llu rows: %s", expected + 1,
                        expected, then);
        return KG4_OK;
    }
    switch (d->kind) {
        case KG4_END_BAD_CODE:
            // Said when the code is met, before the data's end: no "of" its bytes.
            if (d->g3 != nullptr)
                return Fail(d, KG4_ERR_DATA, "row %llu: damaged codes at byte %s and no end-of-line code after them%s%s",
                            row, ByteOf(d->codeBit).text,
                            made == 0 ? "; no row could be decoded: the data may not be " : "",
                            made == 0 ? CodingName(d) : "");
            return Fail(d, KG4_ERR_DATA, "row %llu: no Group 4 code fits the bits at byte %s%s", row,
                        ByteOf(d->codeBit).text,
                        made == 0 ? "; no row could be decoded: the data may not be Group 4 at all" : "");
        case KG4_END_EOFB:
        case KG4_END_EOL:
        case KG4_END_RTC:
            if (d->dataAfter && (strictRows || d->inRow))
                return Fail(d, KG4_ERR_DATA_AFTER_END, "row %llu: %s at byte %s of %s ends the image%s; %s", row,
                            EndCodeName(d), ByteOf(d->codeBit).text, total.text, before, notDecoded);
            if (d->inRow)
                return Fail(d, KG4_ERR_ROWS_MISSING, "row %llu: %s at byte %s of %s ends the image%s", row,
                            EndCodeName(d), ByteOf(d->codeBit).text, total.text, before);
            if (made == 0 && !strictRows)
                return Fail(d, KG4_ERR_ROWS_MISSING, "row 1: %s at byte %s of %s ends the image before its first row%s%s",
                            EndCodeName(d), ByteOf(d->codeBit).text, total.text, d->dataAfter ? "; " : "",
                            d->dataAfter ? notDecoded : "");
            if (d->dataAfter)
                return Fail(d, KG4_EXTRA_DATA, "row %llu: %s at byte %s of %s ends the image%s; %s", row,
                            EndCodeName(d), ByteOf(d->codeBit).text, total.text, before, notDecoded);
            if (strictRows)
                return Fail(d, KG4_ROWS_SHORT, "row %llu: %s at byte %s of %s ends the image%s; nothing but fill bits follows it",
                            row, EndCodeName(d), ByteOf(d->codeBit).text, total.text, before);
            return KG4_OK;
        case KG4_END_DATA_IN_ROW:
            if (d->bytesFed == 0) break;
            return Fail(d, KG4_ERR_ROWS_MISSING, "row %llu: the data (%s byte%s) ends inside the row%s%s", row, total.text,
                        d->bytesFed == 1 ? "" : "s", made != 0 ? before : "",
                        d->filled ? "; zero bits in place of the rest complete it" : "");
        case KG4_END_DATA_AT_ROW_END:
            if (d->bytesFed == 0) break;
            if (made == 0)
                return Fail(d, KG4_ERR_ROWS_MISSING, "row 1: the data (%s byte%s) holds no row, only fill bits",
                            total.text, d->bytesFed == 1 ? "" : "s");
            if (strictRows)
                return Fail(d, KG4_ERR_ROWS_MISSING, "row %llu: the data (%s bytes) ends%s, without an end code", row,
                            total.text, before);
            return KG4_OK;
        default:
            return KG4_OK;
    }
    return Fail(d, KG4_ERR_ROWS_MISSING, "%s", "the data is empty (0 bytes)");
}

// --- Driving the module -----------------------------------------------------

// The status for what the driver returned; the record for a failure.
kg4_status Judge(kg4_decoder* d, int16_t status, const SendContext& context) {
    if (context.sendError < 0 && d->refusal == Refusal::kStopped) {
        d->kind = KG4_END_STOPPED;
        d->codeBit = d->endBit = d->rowStart;
        return Fail(d, KG4_ERR_STOPPED, "row %llu: the line callback stopped decoding", RowNumber(d->rows - 1));
    }
    if (context.sendError < 0 || status == ERR_NO_MEMORY) {
        d->kind = KG4_END_MEMORY;
        d->codeBit = d->endBit = d->rowStart;
        return Fail(d, KG4_ERR_MEMORY, "row %llu: the decoder could not allocate memory", RowNumber(d->rows));
    }
    if (status < 0) {
        // Undecodable data after all the expected rows is not damage: the
        // rows are whole, and what follows them is not read (Conclude).
        if (d->expected != 0 && d->rows >= d->expected) {
            d->failedAfterRows = true;
            return KG4_OK;
        }
        d->status = KG4_ERR_DATA;  // its message comes with the record, at the end
        return KG4_ERR_DATA;
    }
    return KG4_OK;
}

// One chunk through the driver (at `chunkStart` of the data; the flush
// zeros at the data's end), and what it says of the image's end.
kg4_status DecodeOne(kg4_decoder* d, const uint8_t* chunk, size_t count, uint64_t chunkStart) {
    const ChunkStart before{d->area.lineState, d->area.decodeState};
    const bool decoding = (before.lineState == kSetUp || before.lineState == 0 || before.lineState == 1) &&
                          d->area.failureFlag == 0;
    d->chunkStart = chunkStart;
    d->lineEnd.inChunk = false;
    SendContext context{&d->instance, 0};
    const int16_t result = DecodeChunk(&d->area, d->attributes, chunk, uint16_t(count), &context);
    const kg4_status status = Judge(d, result, context);
    if (status == KG4_ERR_STOPPED || status == KG4_ERR_MEMORY) return status;

    const bool badCode = result == ERR_BAD_CODE && context.sendError == 0;
    const int32_t lineState = d->area.lineState;
    if (badCode) {
        // Neither the line decoder nor the detector consumes an invalid
        // pattern: the reader stands where decoding stopped.
        d->kind = KG4_END_BAD_CODE;
        d->codeBit = d->endBit = DriverBit(d, count);
        d->inRow = d->codeBit != d->rowStart;
        BeginScan(d, d->area.decodeState, d->codeBit);
        d->tailNext = chunkStart + count;
    } else if (decoding && (lineState == kEolPending || lineState == kImageEnded)) {
        d->stopKnown = ReplayStop(d, before, chunk, count, &d->stopBit);
    }
    if (lineState == kImageEnded && before.lineState != kImageEnded) {
        d->kind = KG4_END_EOL;
        d->codeBit = d->stopKnown ? d->stopBit : d->rowStart;
        d->inRow = d->codeBit != d->rowStart;
        d->endBit = DriverBit(d, count);
        d->tail = Tail::kSecondEol;
        d->tailReader = d->area.decodeState;
        d->tailReader.resumePoint = 0;
        // The rest of the chunk, behind the reader's cursor.
        const DecodeState& s = d->area.decodeState;
        const size_t unread = size_t(uintptr_t(s.inputEnd) - uintptr_t(s.inputCursor));
        FeedTail(d, chunk + (count - unread), unread, chunkStart + (count - unread));
    } else if (badCode && d->tail == Tail::kScan) {
        const DecodeState& s = d->area.decodeState;
        const size_t unread = size_t(uintptr_t(s.inputEnd) - uintptr_t(s.inputCursor));
        ScanBytes(d, chunk + (count - unread), unread, chunkStart + (count - unread));
    }
    // An undecodable code before the last expected row fails at once, and
    // says so now.
    if (status == KG4_ERR_DATA) return Conclude(d);
    return status;
}

bool ValidFillOrder(int fillOrder) { return fillOrder == 1 || fillOrder == 2; }

// --- Group 3 ----------------------------------------------------------------

// A damaged row (counted from 0) joins the last run or starts one.
bool NoteDamage(kg4_decoder* d, uint64_t row) {
    Buffer<uint64_t>& runs = d->damageRuns;
    if (runs.size >= 2 && runs.data[runs.size - 1] + 1 == row) {
        runs.data[runs.size - 1] = row;
    } else {
        const uint64_t run[2] = {row, row};
        if (!runs.Append(d->allocator, run, 2)) return false;
    }
    ++d->damagedRows;
    return true;
}

// The Group 3 decoder's sink: every row, as a record.
int32_t DeliverG3(void* context, const int32_t* record, int32_t words, int32_t damaged) {
    kg4_decoder* d = static_cast<kg4_decoder*>(context);
    const bool kept = d->expected == 0 || d->rows < d->expected;
    if (damaged && kept) {
        if (d->damageLimit && d->damagedRows >= d->damageAllowed) {
            d->refusal = Refusal::kDamageLimit;
            return 1;
        }
        if (!NoteDamage(d, d->rows)) {
            d->refusal = Refusal::kMemory;
            return 1;
        }
    }
    return Deliver(d, std::span<const int32_t>(record, size_t(words))) != 0;
}

// How the Group 3 decoder says the data ended, as the record of kg4_end.
void TakeG3End(kg4_decoder* d) {
    const G3State& g = *d->g3;
    d->codeBit = g.endCodeBit;
    d->endBit = g.endBit;
    d->inRow = false;
    switch (g.end) {
        case kG3EndRtc: d->kind = KG4_END_RTC; break;
        case kG3EndEol: d->kind = KG4_END_EOL; break;
        case kG3EndBadCode:
            d->kind = KG4_END_BAD_CODE;
            d->inRow = true;
            break;
        case kG3EndDataInRow:
            d->kind = KG4_END_DATA_IN_ROW;
            d->inRow = true;
            break;
        case kG3EndDataAtRowEnd: d->kind = KG4_END_DATA_AT_ROW_END; break;
        default: break;
    }
    const uint64_t dataBits = DataBits(d);
    if (d->codeBit > dataBits) d->codeBit = dataBits;
    if (d->endBit > dataBits) d->endBit = dataBits;
    d->dataAfter = g.dataAfter != 0 && g.dataAfterBit < dataBits;
    d->dataAfterBit = d->dataAfter ? g.dataAfterBit : dataBits;
}

// Where the Group 3 decoder stopped before the end of the data: the sink
// refused a row, or damage left no end-of-line code to go on from.
kg4_status StoppedG3(kg4_decoder* d) {
    switch (d->refusal) {
        case Refusal::kStopped:
            d->kind = KG4_END_STOPPED;
            d->codeBit = d->endBit = G3BitsConsumed(d->g3);
            return Fail(d, KG4_ERR_STOPPED, "row %llu: the line callback stopped decoding", RowNumber(d->rows - 1));
        case Refusal::kMemory:
            d->kind = KG4_END_MEMORY;
            d->codeBit = d->endBit = G3BitsConsumed(d->g3);
            return Fail(d, KG4_ERR_MEMORY, "row %llu: the decoder could not allocate memory", RowNumber(d->rows));
        case Refusal::kDamageLimit: {
            d->kind = KG4_END_BAD_CODE;
            d->inRow = true;
            d->codeBit = d->endBit = G3BitsConsumed(d->g3);
            const unsigned long long allowed = d->damageAllowed;
            return Fail(d, KG4_ERR_DATA, "row %llu: damaged, and more damaged rows than the %llu allowed", RowNumber(d->rows),
                        allowed);
        }
        default: break;
    }
    TakeG3End(d);
    // Damage after the expected rows is not read, as for Group 4.
    if (d->expected != 0 && d->rows >= d->expected) {
        d->failedAfterRows = true;
        return KG4_OK;
    }
    d->status = KG4_ERR_DATA;
    return Conclude(d);
}

// "rows 12 to 14, 30 and 41 (5 rows)", within `size`.
void SayDamagedRows(char* out, size_t size, const kg4_decoder* d) {
    size_t used = 0;
    const size_t runs = d->damageRuns.size / 2;
    for (size_t i = 0; i < runs && used + 48 < size; ++i) {
        const unsigned long long first = d->damageRuns.data[2 * i] + 1, last = d->damageRuns.data[2 * i + 1] + 1;
        const char* join = i == 0 ? "" : i + 1 == runs ? " and " : ", ";
        used += size_t(first == last ? std::snprintf(out + used, size - used, "%s%llu", join, first)
                                     : std::snprintf(out + used, size - used, "%s%llu to %llu", join, first, last));
        if (i + 1 < runs && used + 48 >= size) {
            std::snprintf(out + used, size - used, " and %llu more run%s", (unsigned long long)(runs - i - 1),
                          runs - i - 1 == 1 ? "" : "s");
            return;
        }
    }
}

// The final status with the damaged rows: KG4_DAMAGED_ROWS in place of a
// success, or said after a failure.
kg4_status WithDamage(kg4_decoder* d, kg4_status status) {
    if (d->damagedRows == 0) return status;
    char rows[160];
    SayDamagedRows(rows, sizeof rows, d);
    const unsigned long long count = d->damagedRows;
    char previous[sizeof d->message];
    std::snprintf(previous, sizeof previous, "%s", d->message);
    const char* plural = count == 1 ? "" : "s";
    if (status < 0) {
        Say(d, "%.400s; before it, row%s %s damaged (%llu row%s)", previous, plural, rows, count, plural);
        return status;
    }
    Say(d, "row%s %s damaged (%llu row%s): decoded as far as their codes go, white after; decoding went on after the "
           "next end-of-line code%s%.300s",
        plural, rows, count, plural, previous[0] != '\0' ? "; " : "", previous);
    d->status = KG4_DAMAGED_ROWS;
    return KG4_DAMAGED_ROWS;
}

kg4_status FeedG3(kg4_decoder* d, const uint8_t* bytes, size_t size) {
    if (d->failedAfterRows) return KG4_OK;  // the rest is not read
    CurrentDecoder current(d);
    d->busy = true;
    const int32_t result = G3Feed(d->g3, bytes, size);
    d->busy = false;
    if (result == kG3Stopped) return StoppedG3(d);
    return KG4_OK;
}

kg4_status FinishG3(kg4_decoder* d) {
    if (d->status < 0) return d->status;
    if (!d->failedAfterRows) {
        d->busy = true;
        const int32_t result = G3Finish(d->g3);
        d->busy = false;
        if (result == kG3Stopped) {
            const kg4_status status = StoppedG3(d);
            if (status < 0) return WithDamage(d, status);
        }
    }
    TakeG3End(d);
    d->status = KG4_OK;
    d->message[0] = '\0';
    return WithDamage(d, d->status = Conclude(d));
}

// What a decoder is made for.
struct Settings {
    uint32_t width = 0;
    int fillOrder = 1;
    uint32_t flags = 0;
    uint64_t expected = 0;
    bool atMost = false;
    const kg4_allocator* allocator = nullptr;
    kg4_coding coding = KG4_CODING_G4;
    int32_t k = 0;
    bool endOfLine = false;
    bool byteAlign = false;
    bool damageLimit = false;
    uint64_t damageAllowed = 0;
};

// The options of this release's struct, checked, as settings.
kg4_status FromOptions(const kg4_options* options, Settings* settings) {
    if (options == nullptr || options->size < sizeof(kg4_options)) return KG4_ERR_PARAMETER;
    const kg4_options& o = *options;
    // The coding as the caller's integer: a value outside the enum is not
    // read as the enum.
    int coding = 0;
    static_assert(sizeof coding == sizeof o.coding);
    std::memcpy(&coding, &o.coding, sizeof coding);
    if (coding < KG4_CODING_G4 || coding > KG4_CODING_RLE_WORDS || o.k < 0 ||
        (o.end_of_line != 0 && o.end_of_line != 1) || (o.encoded_byte_align != 0 && o.encoded_byte_align != 1) ||
        (o.damage_limit != 0 && o.damage_limit != 1))
        return KG4_ERR_PARAMETER;
    // Group 4 takes none of Group 3's settings.
    if (coding == KG4_CODING_G4 && (o.k != 0 || o.end_of_line != 0 || o.encoded_byte_align != 0 || o.damage_limit != 0))
        return KG4_ERR_PARAMETER;
    settings->width = o.width;
    settings->fillOrder = o.fill_order == 0 ? 1 : o.fill_order;
    settings->flags = o.flags;
    settings->expected = o.expected_rows;
    settings->allocator = o.allocator;
    settings->coding = kg4_coding(coding);
    settings->k = o.k;
    settings->endOfLine = o.end_of_line != 0;
    settings->byteAlign = o.encoded_byte_align != 0;
    settings->damageLimit = o.damage_limit != 0;
    settings->damageAllowed = o.damaged_rows_before_error;
    return KG4_OK;
}

// The Group 3 decoder and its two line buffers in one block.
bool BeginG3(kg4_decoder* d, const Settings& s) {
    if (s.width > uint32_t(INT32_MAX / 4)) return false;  // the Group 3 decoder's bound on positions
    const size_t words = G3LineBufferWords(int32_t(s.width));
    if (words > (SIZE_MAX - sizeof(G3State)) / (2 * sizeof(int32_t))) return false;
    void* block = d->allocator.Allocate(sizeof(G3State) + 2 * words * sizeof(int32_t));
    if (block == nullptr) return false;
    G3State* g = static_cast<G3State*>(block);
    int32_t* buffers = reinterpret_cast<int32_t*>(static_cast<uint8_t*>(block) + sizeof(G3State));
    G3Params p{};
    p.width = int32_t(s.width);
    p.fillOrder = uint8_t(s.fillOrder);
    p.k = s.k;
    p.requireEol = s.endOfLine;
    p.byteAlign = s.byteAlign;
    p.coding = s.coding == KG4_CODING_G3_1D   ? kG3ModifiedHuffman
               : s.coding == KG4_CODING_G3_2D ? kG3ModifiedRead
               : s.coding == KG4_CODING_RLE   ? kG3RunLength
                                              : kG3RunLengthWords;
    if (G3Begin(g, &p, buffers, buffers + words, &DeliverG3, d) != 0) {
        d->allocator.Release(block);
        return false;
    }
    d->g3 = g;
    return true;
}

kg4_status MakeDecoder(kg4_decoder** out, const Settings& s) {
    if (out == nullptr) return KG4_ERR_PARAMETER;
    *out = nullptr;
    if (s.width < 1 || s.width > KG4_MAX_WIDTH || !ValidFillOrder(s.fillOrder) || (s.flags & ~KG4_FLAG_BLACK_IS_1) != 0)
        return KG4_ERR_PARAMETER;
    if (s.coding != KG4_CODING_G4 && s.width > uint32_t(INT32_MAX / 4)) return KG4_ERR_PARAMETER;
    Allocator a;
    if (s.allocator != nullptr) {
        if (s.allocator->alloc == nullptr || s.allocator->release == nullptr) return KG4_ERR_PARAMETER;
        a.caller = *s.allocator;
        a.own = true;
    }
    void* block = a.Allocate(sizeof(kg4_decoder));
    if (block == nullptr) return KG4_ERR_MEMORY;
    kg4_decoder* d = new (block) kg4_decoder;
    d->allocator = a;
    d->width = s.width;
    d->fillOrder = s.fillOrder;
    d->invert = (s.flags & KG4_FLAG_BLACK_IS_1) != 0;
    d->expected = s.expected;
    d->atMost = s.atMost;
    d->coding = s.coding;
    d->damageLimit = s.damageLimit;
    d->damageAllowed = s.damageAllowed;
    if (s.coding != KG4_CODING_G4) {
        if (!BeginG3(d, s)) {
            kg4_decoder_free(d);
            return KG4_ERR_MEMORY;
        }
        *out = d;
        return KG4_OK;
    }
    d->attributes[kEntryWidth] = {kTagImageWidth, 0, 0, int32_t(s.width)};
    d->attributes[kEntryFillOrder] = {kTagFillOrder, kFillOrderMsbFirst, 1, s.fillOrder};
    d->instance.dataOutProc = &DataOut;
    d->instance.dataOutHandle = 1;  // not 0, which drops the records; the target finds its decoder itself
    d->area.lineState = kSetUp;

    CurrentDecoder current(d);
    if (BeginDecoding(&d->area, d->attributes) < 0) {
        kg4_decoder_free(d);
        return KG4_ERR_MEMORY;
    }
    *out = d;
    return KG4_OK;
}

Settings G4Settings(uint32_t width, int fillOrder, uint32_t flags, uint64_t expected, bool atMost,
                    const kg4_allocator* allocator) {
    Settings s;
    s.width = width;
    s.fillOrder = fillOrder;
    s.flags = flags;
    s.expected = expected;
    s.atMost = atMost;
    s.allocator = allocator;
    return s;
}

kg4_end EndOf(const kg4_decoder* d) {
    kg4_end e;
    std::memset(&e, 0, sizeof e);
    e.size = sizeof e;
    e.kind = d->kind;
    e.in_row = d->inRow ? 1 : 0;
    e.row = RowsByData(d);
    e.code_bit = d->codeBit;
    e.end_bit = d->endBit;
    e.data_bits = DataBits(d);
    e.data_after = d->dataAfter ? 1 : 0;
    e.data_after_bit = d->dataAfter ? d->dataAfterBit : e.data_bits;
    e.expected_rows = d->expected;
    e.rows_beyond = BeyondByData(d);
    e.filled = d->filled && d->kind == KG4_END_DATA_IN_ROW ? 1 : 0;
    return e;
}

// The struct of 1.1, the first release of kg4_end.
constexpr size_t kFirstEndSize = offsetof(kg4_end, filled) + sizeof(int);

}  // namespace

// The module's imports, for the driver in this library alone.
void* VEXAPI HostAlloc(uint32_t size, uint32_t) {
    kg4_decoder* d = currentDecoder;
    return d != nullptr ? d->allocator.Allocate(size) : std::malloc(size == 0 ? 1 : size);
}

void VEXAPI HostFree(void* block) {
    kg4_decoder* d = currentDecoder;
    if (d != nullptr)
        d->allocator.Release(block);
    else
        std::free(block);
}

// The driver's objects bring the module's entry point along (unexported
// here); it never runs in the library, but must link.
int32_t VEXAPI DefaultFilterProc(FilterInstance*, uint32_t, uintptr_t, uintptr_t) { return 0; }

extern "C" {

uint32_t kg4_version(void) { return KG4_VERSION; }

const char* kg4_version_string(void) { return KG4_VERSION_STRING; }

const char* kg4_status_text(kg4_status status) {
    switch (status) {
        case KG4_OK: return "KG4_OK: success";
        case KG4_EXTRA_DATA: return "KG4_EXTRA_DATA: the data goes on after the image";
        case KG4_NO_LINE: return "KG4_NO_LINE: no line is waiting";
        case KG4_ROWS_SHORT: return "KG4_ROWS_SHORT: the image is whole but shorter than its rows";
        case KG4_DAMAGED_ROWS: return "KG4_DAMAGED_ROWS: rows were damaged; decoding went on after them";
        case KG4_ERR_PARAMETER: return "KG4_ERR_PARAMETER: a parameter is outside its range";
        case KG4_ERR_STATE: return "KG4_ERR_STATE: the decoder cannot take this call now";
        case KG4_ERR_MEMORY: return "KG4_ERR_MEMORY: an allocation failed";
        case KG4_ERR_DATA: return "KG4_ERR_DATA: undecodable data";
        case KG4_ERR_ROWS_MISSING: return "KG4_ERR_ROWS_MISSING: the data ends before the image is whole";
        case KG4_ERR_STOPPED: return "KG4_ERR_STOPPED: the line callback stopped decoding";
        case KG4_ERR_DATA_AFTER_END: return "KG4_ERR_DATA_AFTER_END: coded data after an end code that cut the image short";
    }
    return "unknown kg4_status";
}

kg4_status kg4_decoder_create(kg4_decoder** decoder, uint32_t width, int fill_order, uint32_t flags,
                              uint64_t expected_rows, const kg4_allocator* allocator) {
    return MakeDecoder(decoder, G4Settings(width, fill_order, flags, expected_rows, false, allocator));
}

kg4_status kg4_decoder_create_with(kg4_decoder** decoder, const kg4_options* options) {
    if (decoder != nullptr) *decoder = nullptr;
    Settings s;
    if (kg4_status status = FromOptions(options, &s); status != KG4_OK) return status;
    return MakeDecoder(decoder, s);
}

kg4_status kg4_decoder_damage(const kg4_decoder* decoder, uint64_t* damaged_rows, size_t* runs) {
    if (decoder == nullptr) return KG4_ERR_PARAMETER;
    if (decoder->busy) return KG4_ERR_STATE;
    if (damaged_rows != nullptr) *damaged_rows = decoder->damagedRows;
    if (runs != nullptr) *runs = decoder->damageRuns.size / 2;
    return KG4_OK;
}

kg4_status kg4_decoder_damaged_run(const kg4_decoder* decoder, size_t index, uint64_t* first, uint64_t* last) {
    if (decoder == nullptr || index >= decoder->damageRuns.size / 2) return KG4_ERR_PARAMETER;
    if (decoder->busy) return KG4_ERR_STATE;
    if (first != nullptr) *first = decoder->damageRuns.data[2 * index];
    if (last != nullptr) *last = decoder->damageRuns.data[2 * index + 1];
    return KG4_OK;
}

void kg4_decoder_free(kg4_decoder* decoder) {
    if (decoder == nullptr || decoder->busy) return;
    CurrentDecoder current(decoder);
    if (decoder->area.lineBuffers[0] != nullptr) HostFree(decoder->area.lineBuffers[0]);
    const Allocator allocator = decoder->allocator;
    allocator.Release(decoder->g3);
    decoder->damageRuns.Free(allocator);
    decoder->pending.Free(allocator);
    decoder->queue.Free(allocator);
    decoder->queueEnds.Free(allocator);
    allocator.Release(decoder->packedRow);
    allocator.Release(decoder->scratch);
    decoder->~kg4_decoder();
    allocator.Release(decoder);
}

kg4_status kg4_decoder_set_callback(kg4_decoder* decoder, kg4_line_callback callback, void* user) {
    if (decoder == nullptr) return KG4_ERR_PARAMETER;
    if (decoder->fed || decoder->busy) return KG4_ERR_STATE;
    decoder->callback = callback;
    decoder->user = user;
    return KG4_OK;
}

kg4_status kg4_decoder_set_packed(kg4_decoder* decoder, size_t stride) {
    if (decoder == nullptr) return KG4_ERR_PARAMETER;
    if (decoder->fed || decoder->busy) return KG4_ERR_STATE;
    if (stride != 0 && (stride < kestra::tool::PackedRowBytes(decoder->width) || stride > size_t(PTRDIFF_MAX)))
        return KG4_ERR_PARAMETER;
    const Allocator& a = decoder->allocator;
    uint8_t* row = nullptr;
    uint64_t* scratch = nullptr;
    if (stride != 0) {
        const size_t words = kestra::tool::FillRowScratchWords(decoder->width);
        row = static_cast<uint8_t*>(a.Allocate(stride));
        scratch = words <= SIZE_MAX / sizeof(uint64_t) ? static_cast<uint64_t*>(a.Allocate(words * sizeof(uint64_t)))
                                                        : nullptr;
        if (row == nullptr || scratch == nullptr) {
            a.Release(row);
            a.Release(scratch);
            return KG4_ERR_MEMORY;
        }
        std::memset(row, 0, stride);
        std::memset(scratch, 0, words * sizeof(uint64_t));
    }
    a.Release(decoder->packedRow);
    a.Release(decoder->scratch);
    decoder->packedRow = row;
    decoder->scratch = scratch;
    decoder->stride = stride;
    return KG4_OK;
}

kg4_status kg4_feed(kg4_decoder* decoder, const void* data, size_t size) {
    if (decoder == nullptr || (data == nullptr && size != 0)) return KG4_ERR_PARAMETER;
    if (decoder->busy || decoder->finished) return KG4_ERR_STATE;
    if (uint64_t(size) > kMaxDataBytes - decoder->bytesFed) return KG4_ERR_PARAMETER;
    decoder->fed = true;
    const uint64_t first = decoder->bytesFed;
    decoder->bytesFed += size;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (decoder->g3 != nullptr) {
        if (decoder->status < 0) return decoder->status;
        if (decoder->queueRead == decoder->queueEnds.size && decoder->queueRead != 0) {
            decoder->queue.Clear();
            decoder->queueEnds.Clear();
            decoder->queueRead = 0;
        }
        return FeedG3(decoder, bytes, size);
    }
    // The data after the end is looked at, never decoded.
    if (decoder->tail == Tail::kSecondEol || decoder->tail == Tail::kScan) FeedTail(decoder, bytes, size, first);
    if (decoder->status < 0) return decoder->status;
    // Lines all read: the queue starts again.
    if (decoder->queueRead == decoder->queueEnds.size && decoder->queueRead != 0) {
        decoder->queue.Clear();
        decoder->queueEnds.Clear();
        decoder->queueRead = 0;
    }
    if (decoder->tail != Tail::kNone || decoder->failedAfterRows) return KG4_OK;
    CurrentDecoder current(decoder);
    decoder->busy = true;
    kg4_status status = KG4_OK;
    // An empty piece is passed on as an empty chunk, as a host would send it.
    if (size == 0) bytes = kZeros;
    size_t at = 0;
    do {
        const size_t piece = size - at < kChunk ? size - at : kChunk;
        status = DecodeOne(decoder, bytes + at, piece, first + at);
        at += piece;
    } while (at < size && status == KG4_OK && decoder->tail == Tail::kNone && !decoder->failedAfterRows);
    if (at < size && (decoder->tail == Tail::kSecondEol || decoder->tail == Tail::kScan))
        FeedTail(decoder, bytes + at, size - at, first + at);
    decoder->busy = false;
    return status;
}

kg4_status kg4_finish(kg4_decoder* decoder) {
    if (decoder == nullptr) return KG4_ERR_PARAMETER;
    if (decoder->busy) return KG4_ERR_STATE;
    if (decoder->finished) return decoder->status;
    decoder->finished = true;
    decoder->fed = true;
    CurrentDecoder current(decoder);
    if (decoder->g3 != nullptr) return FinishG3(decoder);
    decoder->busy = true;
    // The flush of the driver's end message, taken here so that the line
    // buffers are still there to find where the line decoder stopped in it:
    // zero bytes in place of more data, on the path of any chunk.
    if (decoder->status >= 0 && decoder->tail == Tail::kNone && !decoder->failedAfterRows)
        DecodeOne(decoder, kZeros, sizeof kZeros, decoder->bytesFed);
    EndTail(decoder);
    // The driver releases its buffers; its own flush is done. It marks the
    // failures of decoding and sending itself, but not a chunk it could not
    // copy: a line must not be delivered after that failure.
    decoder->area.failureFlag = 1;
    SendContext context{&decoder->instance, 0};
    EndDecoding(&decoder->area, decoder->attributes, &context);
    decoder->busy = false;
    if (decoder->status == KG4_ERR_STOPPED || decoder->status == KG4_ERR_MEMORY) return decoder->status;
    SettleDataEnd(decoder);
    decoder->status = KG4_OK;
    decoder->message[0] = '\0';
    return decoder->status = Conclude(decoder);
}

kg4_status kg4_read_line(kg4_decoder* decoder, uint64_t* row, const int32_t** elements, size_t* element_count,
                         const uint8_t** packed) {
    if (decoder == nullptr) return KG4_ERR_PARAMETER;
    if (decoder->busy) return KG4_ERR_STATE;
    if (decoder->queueRead == decoder->queueEnds.size) return KG4_NO_LINE;
    size_t index = decoder->queueRead++;
    size_t begin = index == 0 ? 0 : decoder->queueEnds.data[index - 1];
    size_t end = decoder->queueEnds.data[index];
    std::span<const int32_t> line(decoder->queue.data + begin, end - begin);
    // The rows delivered before the queue began again.
    uint64_t first = decoder->rows - decoder->queueEnds.size;
    if (row != nullptr) *row = first + index;
    if (elements != nullptr) *elements = line.data();
    if (element_count != nullptr) *element_count = line.size();
    if (packed != nullptr) *packed = nullptr;
    if (decoder->stride != 0) {
        kestra::tool::FillRowFromDecodedElements(line, decoder->width, decoder->invert, decoder->packedRow, decoder->scratch);
        if (packed != nullptr) *packed = decoder->packedRow;
    }
    return KG4_OK;
}

kg4_status kg4_decoder_status(const kg4_decoder* decoder) {
    return decoder != nullptr ? decoder->status : KG4_ERR_PARAMETER;
}

uint64_t kg4_decoder_rows(const kg4_decoder* decoder) { return decoder != nullptr ? decoder->rows : 0; }

const char* kg4_decoder_message(const kg4_decoder* decoder) {
    return decoder != nullptr ? decoder->message : "";
}

kg4_status kg4_decoder_end(const kg4_decoder* decoder, kg4_end* end) {
    if (decoder == nullptr || end == nullptr || end->size < kFirstEndSize) return KG4_ERR_PARAMETER;
    if (decoder->busy) return KG4_ERR_STATE;
    const kg4_end record = EndOf(decoder);
    const size_t size = end->size < sizeof record ? end->size : sizeof record;
    std::memcpy(reinterpret_cast<char*>(end) + sizeof end->size, reinterpret_cast<const char*>(&record) + sizeof record.size,
                size - sizeof record.size);
    return KG4_OK;
}

}  // extern "C"

namespace {

kg4_status DecodeBitmap(const void* data, size_t size, Settings settings, uint8_t* bitmap, size_t stride,
                        uint64_t rows, uint64_t* rows_made, char* message, size_t message_size) {
    const uint32_t width = settings.width;
    const uint32_t flags = settings.flags;
    if (rows_made != nullptr) *rows_made = 0;
    const bool say = message != nullptr && message_size != 0;
    if (say) message[0] = '\0';
    auto refuse = [&](const char* text) {
        if (say) std::snprintf(message, message_size, "%s", text);
        return KG4_ERR_PARAMETER;
    };
    if (data == nullptr && size != 0) return refuse("data is NULL");
    if (width < 1 || width > KG4_MAX_WIDTH) return refuse("width is not between 1 and KG4_MAX_WIDTH");
    if (!ValidFillOrder(settings.fillOrder)) return refuse("fill_order is neither 1 nor 2");
    if ((flags & ~(KG4_FLAG_BLACK_IS_1 | KG4_FLAG_ROWS_AT_MOST)) != 0) return refuse("flags has unknown bits");
    if (stride < kestra::tool::PackedRowBytes(width)) return refuse("stride is less than (width + 7) / 8 bytes");
    if (rows < 1) return refuse("rows is 0");
    if (bitmap == nullptr) return refuse("bitmap is NULL");
    if (rows > SIZE_MAX / stride) return refuse("rows x stride does not fit a size_t");

    const bool atMost = (flags & KG4_FLAG_ROWS_AT_MOST) != 0;
    const bool invert = (flags & KG4_FLAG_BLACK_IS_1) != 0;
    const size_t rowBytes = kestra::tool::PackedRowBytes(width);
    kg4_decoder* d = nullptr;
    settings.flags = flags & KG4_FLAG_BLACK_IS_1;
    settings.expected = rows;
    settings.atMost = atMost;
    kg4_status status = MakeDecoder(&d, settings);
    if (status != KG4_OK) {
        if (say && status == KG4_ERR_MEMORY)
            std::snprintf(message, message_size, "%s", "the decoder could not allocate memory");
        return status;
    }
    struct Target {
        uint8_t* bitmap;
        size_t stride;
        uint32_t width;
        bool invert;
        uint64_t* scratch;
    };
    // The rows are filled straight into the bitmap.
    const size_t words = kestra::tool::FillRowScratchWords(width);
    uint64_t* scratch = words <= SIZE_MAX / sizeof(uint64_t)
                            ? static_cast<uint64_t*>(d->allocator.Allocate(words * sizeof(uint64_t)))
                            : nullptr;
    if (scratch == nullptr) {
        kg4_decoder_free(d);
        if (say) std::snprintf(message, message_size, "%s", "the decoder could not allocate memory");
        return KG4_ERR_MEMORY;
    }
    std::memset(scratch, 0, words * sizeof(uint64_t));
    d->scratch = scratch;
    Target target{bitmap, stride, width, invert, scratch};
    kg4_decoder_set_callback(
        d,
        [](void* user, uint64_t row, const int32_t* elements, size_t count, const uint8_t*) -> int {
            Target* t = static_cast<Target*>(user);
            kestra::tool::FillRowFromDecodedElements(std::span<const int32_t>(elements, count), t->width, t->invert,
                                              t->bitmap + size_t(row) * t->stride, t->scratch);
            return 0;
        },
        &target);
    status = kg4_feed(d, data, size);
    kg4_status finished = kg4_finish(d);
    if (status == KG4_OK) status = finished;
    const uint64_t made = d->rows;
    // Rows that the data did not give are white.
    for (uint64_t r = made; r < rows; ++r) {
        uint8_t* row = bitmap + size_t(r) * stride;
        std::memset(row, invert ? 0xFF : 0, rowBytes);
        if (invert && width % 8 != 0) row[width / 8] &= uint8_t(0xFF << (8 - width % 8));
    }
    if (say) {
        const char* text = kg4_decoder_message(d);
        if (made < rows && text[0] != '\0') {
            if (made + 1 == rows)
                std::snprintf(message, message_size, "%s; row %llu is white", text, (unsigned long long)rows);
            else
                std::snprintf(message, message_size, "%s; rows %llu to %llu are white", text,
                              (unsigned long long)(made + 1), (unsigned long long)rows);
        } else {
            std::snprintf(message, message_size, "%s", text);
        }
    }
    if (rows_made != nullptr) *rows_made = made;
    kg4_decoder_free(d);
    return status;
}

}  // namespace

extern "C" {

kg4_status kg4_decode_bitmap(const void* data, size_t size, uint32_t width, int fill_order, uint32_t flags,
                             uint8_t* bitmap, size_t stride, uint64_t rows, uint64_t* rows_made,
                             const kg4_allocator* allocator, char* message, size_t message_size) {
    return DecodeBitmap(data, size, G4Settings(width, fill_order, flags, rows, false, allocator), bitmap, stride, rows,
                        rows_made, message, message_size);
}

kg4_status kg4_decode_bitmap_with(const void* data, size_t size, const kg4_options* options, uint8_t* bitmap,
                                  size_t stride, uint64_t rows, uint64_t* rows_made, char* message,
                                  size_t message_size) {
    Settings settings;
    if (FromOptions(options, &settings) != KG4_OK) {
        if (rows_made != nullptr) *rows_made = 0;
        if (message != nullptr && message_size != 0)
            std::snprintf(message, message_size, "%s", "options is NULL, too small or holds a field outside its range");
        return KG4_ERR_PARAMETER;
    }
    return DecodeBitmap(data, size, settings, bitmap, stride, rows, rows_made, message, message_size);
}

}  // extern "C"

