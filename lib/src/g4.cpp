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
#include "kestra/g4.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "kestra.h"
#include "rowfill.h"
#include "version.h"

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

// Standard containers in the decoder allocate through its allocator.
template <class T>
struct Routed {
    using value_type = T;
    const Allocator* allocator;
    explicit Routed(const Allocator* a) : allocator(a) {}
    template <class U>
    Routed(const Routed<U>& other) : allocator(other.allocator) {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* block = allocator->Allocate(n * sizeof(T));
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, size_t) { allocator->Release(block); }
    template <class U>
    bool operator==(const Routed<U>& other) const {
        return allocator == other.allocator;
    }
};

template <class T>
using Vector = std::vector<T, Routed<T>>;

// Why the data-out target refused a record.
enum class Refusal { kNone, kStopped, kMemory };

}  // namespace

struct kg4_decoder {
    explicit kg4_decoder(const Allocator& a)
        : allocator(a),
          pending(Routed<int32_t>(&allocator)),
          queue(Routed<int32_t>(&allocator)),
          queueEnds(Routed<size_t>(&allocator)),
          packedRow(Routed<uint8_t>(&allocator)),
          scratch(Routed<uint64_t>(&allocator)) {}

    Allocator allocator;
    // What the module's driver works on.
    AttributeEntry attributes[kAttributeCapacity]{};
    FilterInstance instance{};
    FilterPrivate area{};

    uint32_t width = 0;
    bool invert = false;
    uint64_t expected = 0;  // 0: unknown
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

    Vector<int32_t> pending;  // words of a record that came in more than one piece
    // Lines waiting for kg4_read_line: their elements one after the other.
    Vector<int32_t> queue;
    Vector<size_t> queueEnds;
    size_t queueRead = 0;
    Vector<uint8_t> packedRow;
    Vector<uint64_t> scratch;  // the row fill's working words
    // Terminated; held in place so that saying a failure needs no memory.
    char message[256] = "";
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
thread_local kg4_decoder* currentDecoder KG4_TLS_MODEL = nullptr;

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

// The texts are made in a fixed buffer too: no failure is lost for want of
// memory to say it.
template <class... Parts>
kg4_status Fail(kg4_decoder* d, kg4_status status, const char* format, Parts... parts) {
    d->status = status;
    std::snprintf(d->message, sizeof d->message, format, parts...);
    return status;
}

unsigned long long RowNumber(uint64_t rowFromZero) { return (unsigned long long)(rowFromZero + 1); }

// One complete record: guard word, elements, closing width, terminator.
int32_t Deliver(kg4_decoder* d, std::span<const int32_t> record) {
    size_t end = record.size();
    if (end > 0 && record[end - 1] == kLineTerminator) --end;
    std::span<const int32_t> elements = end > 1 ? record.subspan(1, end - 1) : std::span<const int32_t>();
    if (d->expected != 0 && d->rows >= d->expected) {
        ++d->extra;
        return 0;
    }
    try {
        if (d->callback == nullptr) {
            d->queue.insert(d->queue.end(), elements.begin(), elements.end());
            d->queueEnds.push_back(d->queue.size());
            ++d->rows;
            return 0;
        }
        const uint8_t* packed = nullptr;
        if (d->stride != 0) {
            kestra::tool::FillRowFromElements(elements, d->width, d->invert, d->packedRow.data(),
                                              d->scratch.data());
            packed = d->packedRow.data();
        }
        uint64_t row = d->rows++;
        if (d->callback(d->user, row, elements.data(), elements.size(), packed) != 0) {
            d->refusal = Refusal::kStopped;
            return kRefused;
        }
    } catch (const std::bad_alloc&) {
        d->refusal = Refusal::kMemory;
        return kRefused;
    }
    return 0;
}

// The data-out target: pieces of whole words; a record ends with its
// terminator, and no changing element is negative.
int32_t VEXAPI DataOut(uint32_t, uint32_t message, uintptr_t bytes, uintptr_t address) {
    kg4_decoder* d = currentDecoder;
    if (d == nullptr || (message & 0xFFFF) != MSG_DATA) return 0;
    if (bytes == 0 || bytes % sizeof(int32_t) != 0) return kRefused;  // never sent by the driver
    std::span<const int32_t> words(reinterpret_cast<const int32_t*>(address), bytes / sizeof(int32_t));
    bool complete = words.back() == kLineTerminator;
    if (d->pending.empty() && complete) return Deliver(d, words);
    try {
        d->pending.insert(d->pending.end(), words.begin(), words.end());
    } catch (const std::bad_alloc&) {
        d->refusal = Refusal::kMemory;
        return kRefused;
    }
    if (!complete) return 0;
    int32_t result = Deliver(d, d->pending);
    d->pending.clear();
    return result;
}

// The status and message for what the driver returned, in the tool's words.
kg4_status Judge(kg4_decoder* d, int16_t status, const SendContext& context) {
    if (context.sendError < 0 && d->refusal == Refusal::kStopped)
        return Fail(d, KG4_ERR_STOPPED, "row %llu: the line callback stopped decoding", RowNumber(d->rows - 1));
    if (context.sendError < 0 || status == ERR_NO_MEMORY)
        return Fail(d, KG4_ERR_MEMORY, "row %llu: the decoder could not allocate memory", RowNumber(d->rows));
    if (status < 0) {
        // Undecodable data after all the expected rows is not damage: the
        // rows are whole, and what follows them is not read.
        if (d->expected != 0 && d->rows >= d->expected) {
            d->failedAfterRows = true;
            return KG4_OK;
        }
        return Fail(d, KG4_ERR_DATA, "row %llu: undecodable data: %s%s", RowNumber(d->rows), KESTRA_TEXT_BAD_CODE,
                    d->rows == 0 ? "; no row of the strip could be decoded: is it Group 4 data at all?" : "");
    }
    return KG4_OK;
}

// What the driver's chunks take at most.
constexpr size_t kChunk = kMaxChunkBytes;

kg4_status CheckRows(kg4_decoder* d) {
    const unsigned long long rows = d->rows, expected = d->expected, extra = d->extra;
    if (d->rows == 0 && (d->expected != 0 || !d->failedAfterRows))
        return Fail(d, KG4_ERR_ROWS_MISSING, "%s",
                    d->bytesFed == 0 ? "the strip is empty (0 bytes)"
                                     : "no row could be decoded: the data may not be Group 4 at all");
    if (d->expected != 0 && d->rows < d->expected)
        return Fail(d, KG4_ERR_ROWS_MISSING, "the strip's data ends after %llu of its %llu rows", rows, expected);
    // Rows beyond a strip's, worded as the tool words them.
    if (d->extra > 0)
        return Fail(d, KG4_EXTRA_DATA, "the strip's data holds %llu rows more than its %llu%s; they are dropped", extra,
                    expected, d->failedAfterRows ? " and then undecodable data" : "");
    if (d->failedAfterRows)
        return Fail(d, KG4_EXTRA_DATA, "the strip's data holds undecodable data after its %llu rows; it is not read",
                    expected);
    return KG4_OK;
}

bool ValidFillOrder(int fillOrder) { return fillOrder == 1 || fillOrder == 2; }

kg4_status MakeDecoder(kg4_decoder** out, uint32_t width, int fillOrder, uint32_t flags, uint64_t expected,
                       const kg4_allocator* allocator) {
    if (out == nullptr) return KG4_ERR_PARAMETER;
    *out = nullptr;
    if (width < 1 || width > KG4_MAX_WIDTH || !ValidFillOrder(fillOrder) || (flags & ~KG4_FLAG_BLACK_IS_1) != 0)
        return KG4_ERR_PARAMETER;
    Allocator a;
    if (allocator != nullptr) {
        if (allocator->alloc == nullptr || allocator->release == nullptr) return KG4_ERR_PARAMETER;
        a.caller = *allocator;
        a.own = true;
    }
    void* block = a.Allocate(sizeof(kg4_decoder));
    if (block == nullptr) return KG4_ERR_MEMORY;
    kg4_decoder* d = new (block) kg4_decoder(a);
    d->width = width;
    d->invert = (flags & KG4_FLAG_BLACK_IS_1) != 0;
    d->expected = expected;
    d->attributes[kEntryWidth] = {kTagImageWidth, 0, 0, int32_t(width)};
    d->attributes[kEntryFillOrder] = {kTagFillOrder, kFillOrderMsbFirst, 1, fillOrder};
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
        case KG4_EXTRA_DATA: return "KG4_EXTRA_DATA: the data goes on after the expected rows";
        case KG4_NO_LINE: return "KG4_NO_LINE: no line is waiting";
        case KG4_ERR_PARAMETER: return "KG4_ERR_PARAMETER: a parameter is outside its range";
        case KG4_ERR_STATE: return "KG4_ERR_STATE: the decoder cannot take this call now";
        case KG4_ERR_MEMORY: return "KG4_ERR_MEMORY: an allocation failed";
        case KG4_ERR_DATA: return "KG4_ERR_DATA: undecodable data";
        case KG4_ERR_ROWS_MISSING: return "KG4_ERR_ROWS_MISSING: the data ends before its rows";
        case KG4_ERR_STOPPED: return "KG4_ERR_STOPPED: the line callback stopped decoding";
    }
    return "unknown kg4_status";
}

kg4_status kg4_decoder_create(kg4_decoder** decoder, uint32_t width, int fill_order, uint32_t flags,
                              uint64_t expected_rows, const kg4_allocator* allocator) {
    return MakeDecoder(decoder, width, fill_order, flags, expected_rows, allocator);
}

void kg4_decoder_free(kg4_decoder* decoder) {
    if (decoder == nullptr || decoder->busy) return;
    CurrentDecoder current(decoder);
    if (decoder->area.lineBuffers[0] != nullptr) HostFree(decoder->area.lineBuffers[0]);
    Allocator allocator = decoder->allocator;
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
    if (stride != 0 && stride < kestra::tool::PackedRowBytes(decoder->width)) return KG4_ERR_PARAMETER;
    try {
        decoder->packedRow.assign(stride, 0);
        decoder->scratch.assign(stride != 0 ? kestra::tool::FillRowScratchWords(decoder->width) : 0, 0);
    } catch (const std::bad_alloc&) {
        decoder->packedRow.clear();
        decoder->stride = 0;
        return KG4_ERR_MEMORY;
    }
    decoder->stride = stride;
    return KG4_OK;
}

kg4_status kg4_feed(kg4_decoder* decoder, const void* data, size_t size) {
    if (decoder == nullptr || (data == nullptr && size != 0)) return KG4_ERR_PARAMETER;
    if (decoder->busy || decoder->finished) return KG4_ERR_STATE;
    decoder->fed = true;
    if (decoder->status < 0) return decoder->status;
    // Lines all read: the queue starts again.
    if (decoder->queueRead == decoder->queueEnds.size() && decoder->queueRead != 0) {
        decoder->queue.clear();
        decoder->queueEnds.clear();
        decoder->queueRead = 0;
    }
    decoder->bytesFed += size;
    if (decoder->failedAfterRows) return KG4_OK;  // the rest is not read
    CurrentDecoder current(decoder);
    decoder->busy = true;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    kg4_status status = KG4_OK;
    // An empty piece is passed on as an empty chunk, as a host would send it.
    static const uint8_t kNoBytes[1] = {0};
    if (size == 0) bytes = kNoBytes;
    size_t at = 0;
    do {
        uint16_t piece = uint16_t(std::min(kChunk, size - at));
        SendContext context{&decoder->instance, 0};
        int16_t result = DecodeChunk(&decoder->area, decoder->attributes, bytes + at, piece, &context);
        status = Judge(decoder, result, context);
        at += piece;
    } while (at < size && status == KG4_OK && !decoder->failedAfterRows);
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
    decoder->busy = true;
    // The driver releases its buffers in any case; after a failure of this
    // image it flushes nothing. The driver marks the failures of decoding
    // and sending itself, but not a chunk it could not copy: it would flush
    // the codes before that chunk as if the chunk had never been, and a
    // line made so must not be delivered after the failure.
    if (decoder->status < 0) decoder->area.failureFlag = 1;
    SendContext context{&decoder->instance, 0};
    int16_t result = EndDecoding(&decoder->area, decoder->attributes, &context);
    decoder->busy = false;
    if (decoder->status < 0) return decoder->status;
    if (decoder->failedAfterRows) return CheckRows(decoder);
    if (kg4_status status = Judge(decoder, result, context); status < 0) return status;
    return CheckRows(decoder);
}

kg4_status kg4_read_line(kg4_decoder* decoder, uint64_t* row, const int32_t** elements, size_t* element_count,
                         const uint8_t** packed) {
    if (decoder == nullptr) return KG4_ERR_PARAMETER;
    if (decoder->busy) return KG4_ERR_STATE;
    if (decoder->queueRead == decoder->queueEnds.size()) return KG4_NO_LINE;
    size_t index = decoder->queueRead++;
    size_t begin = index == 0 ? 0 : decoder->queueEnds[index - 1];
    size_t end = decoder->queueEnds[index];
    std::span<const int32_t> line(decoder->queue.data() + begin, end - begin);
    // The rows delivered before the queue began again.
    uint64_t first = decoder->rows - decoder->queueEnds.size();
    if (row != nullptr) *row = first + index;
    if (elements != nullptr) *elements = line.data();
    if (element_count != nullptr) *element_count = line.size();
    if (packed != nullptr) *packed = nullptr;
    if (decoder->stride != 0) {
        kestra::tool::FillRowFromElements(line, decoder->width, decoder->invert, decoder->packedRow.data(),
                                          decoder->scratch.data());
        if (packed != nullptr) *packed = decoder->packedRow.data();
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

kg4_status kg4_decode_bitmap(const void* data, size_t size, uint32_t width, int fill_order, uint32_t flags,
                             uint8_t* bitmap, size_t stride, uint64_t rows, uint64_t* rows_made,
                             const kg4_allocator* allocator, char* message, size_t message_size) {
    if (rows_made != nullptr) *rows_made = 0;
    if (message != nullptr && message_size != 0) message[0] = '\0';
    auto refuse = [&](const char* text) {
        if (message != nullptr && message_size != 0) std::snprintf(message, message_size, "%s", text);
        return KG4_ERR_PARAMETER;
    };
    if (data == nullptr && size != 0) return refuse("data is NULL");
    if (width < 1 || width > KG4_MAX_WIDTH) return refuse("width is not between 1 and KG4_MAX_WIDTH");
    if (!ValidFillOrder(fill_order)) return refuse("fill_order is neither 1 nor 2");
    if ((flags & ~(KG4_FLAG_BLACK_IS_1 | KG4_FLAG_ROWS_AT_MOST)) != 0) return refuse("flags has unknown bits");
    if (stride < kestra::tool::PackedRowBytes(width)) return refuse("stride is less than (width + 7) / 8 bytes");
    if (rows < 1) return refuse("rows is 0");
    if (bitmap == nullptr) return refuse("bitmap is NULL");
    if (rows > SIZE_MAX / stride) return refuse("rows x stride does not fit a size_t");

    const bool atMost = (flags & KG4_FLAG_ROWS_AT_MOST) != 0;
    const bool invert = (flags & KG4_FLAG_BLACK_IS_1) != 0;
    kg4_decoder* d = nullptr;
    kg4_status status = MakeDecoder(&d, width, fill_order, flags & KG4_FLAG_BLACK_IS_1, rows, allocator);
    if (status != KG4_OK) {
        if (message != nullptr && message_size != 0 && status == KG4_ERR_MEMORY)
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
    try {
        d->scratch.assign(kestra::tool::FillRowScratchWords(width), 0);
    } catch (const std::bad_alloc&) {
        kg4_decoder_free(d);
        if (message != nullptr && message_size != 0)
            std::snprintf(message, message_size, "%s", "the decoder could not allocate memory");
        return KG4_ERR_MEMORY;
    }
    Target target{bitmap, stride, width, invert, d->scratch.data()};
    kg4_decoder_set_callback(
        d,
        [](void* user, uint64_t row, const int32_t* elements, size_t count, const uint8_t*) -> int {
            Target* t = static_cast<Target*>(user);
            kestra::tool::FillRowFromElements(std::span<const int32_t>(elements, count), t->width, t->invert,
                                              t->bitmap + size_t(row) * t->stride, t->scratch);
            return 0;
        },
        &target);
    status = kg4_feed(d, data, size);
    kg4_status finished = kg4_finish(d);
    if (status == KG4_OK) status = finished;
    uint64_t made = d->rows;
    std::string text = kg4_decoder_message(d);
    if (atMost && status == KG4_ERR_ROWS_MISSING && made > 0) {
        status = KG4_OK;  // fewer rows than the bound: not damage
        text.clear();
    }
    // Rows that the data did not give are white.
    for (uint64_t r = made; r < rows; ++r) {
        uint8_t* row = bitmap + size_t(r) * stride;
        std::memset(row, invert ? 0xFF : 0, kestra::tool::PackedRowBytes(width));
        if (invert && width % 8 != 0) row[width / 8] &= uint8_t(0xFF << (8 - width % 8));
    }
    if (!atMost && made < rows && !text.empty())
        text += made + 1 == rows ? "; row " + std::to_string(rows) + " is white"
                                 : "; rows " + std::to_string(made + 1) + " to " + std::to_string(rows) + " are white";
    if (rows_made != nullptr) *rows_made = made;
    if (message != nullptr && message_size != 0) std::snprintf(message, message_size, "%s", text.c_str());
    kg4_decoder_free(d);
    return status;
}

}  // extern "C"
