// The WebAssembly face of the Group 4 library: one decoder per image, its
// rows filled (packed, or RGBA for a canvas) into a band of rows inside the
// module's memory and handed to JavaScript a band at a time through one
// imported function, so that the module's memory holds a few rows whatever
// the page's size and the page itself lives in JavaScript's memory.
//
// Every export takes and returns 32-bit values or doubles: no 64-bit integer
// crosses into JavaScript. Nothing here throws; nothing allocates but through
// malloc, whose failure is reported as KG4_ERR_MEMORY.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "kestra/g4.h"

#define KJS_EXPORT extern "C" __attribute__((used, visibility("default")))

// JavaScript takes `count` rows of the decoder `handle` at `band`, the first
// of them the image's row `first` (from 0).
extern "C" __attribute__((import_module("kestra"), import_name("rows"))) void KjsRows(uint32_t handle,
                                                                                       const uint8_t* band,
                                                                                       double first,
                                                                                       uint32_t count);

namespace {

enum Format : uint32_t { kPacked = 0, kRgba = 1 };

// The band: as many rows as fit this many bytes, at least one.
constexpr size_t kBandBytes = 64 * 1024;

// RGBA pels as a little-endian word: opaque black and opaque white.
constexpr uint32_t kRgbaBlack = 0xFF000000u;
constexpr uint32_t kRgbaWhite = 0xFFFFFFFFu;

struct Decoder {
    kg4_decoder* decoder = nullptr;
    uint32_t width = 0;
    Format format = kPacked;
    bool invert = false;
    size_t rowBytes = 0;
    uint8_t* band = nullptr;
    uint32_t bandRows = 0;
    uint32_t filled = 0;       // rows waiting in the band
    double firstInBand = 0;    // the image's row of the band's first row
    double rowLimit = 0;       // rows JavaScript takes at most (0: any)
    bool overLimit = false;    // the callback stopped at rowLimit
    uint64_t* scratch = nullptr;
};

void Flush(Decoder* d) {
    if (d->filled == 0) return;
    KjsRows(uint32_t(reinterpret_cast<uintptr_t>(d)), d->band, d->firstInBand, d->filled);
    d->firstInBand += d->filled;
    d->filled = 0;
}

// One RGBA row from the changing elements (clamped as the packed fill clamps
// them: each between the one before and the width).
void FillRgba(std::span<const int32_t> elements, uint32_t width, bool invert, uint32_t* row) {
    const uint32_t first = invert ? kRgbaBlack : kRgbaWhite, second = invert ? kRgbaWhite : kRgbaBlack;
    uint32_t at = 0;
    bool black = false;
    for (int32_t element : elements) {
        uint32_t to = element < 0 ? 0 : uint32_t(element) > width ? width : uint32_t(element);
        if (to > at) {
            const uint32_t colour = black ? second : first;
            // White is 0xFF in every byte: one memset.
            if (colour == kRgbaWhite)
                std::memset(row + at, 0xFF, size_t(to - at) * 4);
            else
                for (uint32_t x = at; x < to; ++x) row[x] = colour;
            at = to;
        }
        black = !black;
    }
    if (at < width) {
        const uint32_t colour = black ? second : first;
        for (uint32_t x = at; x < width; ++x) row[x] = colour;
    }
}

// Packed rows, built for WebAssembly: in 64-bit words stored little-endian,
// each word's bytes in row order and each byte's pels from its high bit, so
// that a word is stored as it is (WebAssembly has no byte swap: the
// library's row fill, which builds big-endian words, pays about twenty
// instructions a word for it here). The same rows as the library's fill of
// the decoders' elements, which are in order: the run after the last element
// to the width, elements beyond the width at the width, pad bits 0.

// The pels from pel p of a word (p < 64) to its end, in that layout.
constexpr uint64_t FromPel(unsigned p) {
    const unsigned byte = p / 8;
    const uint64_t later = byte == 7 ? 0 : ~uint64_t(0) << (8 * (byte + 1));
    return later | uint64_t(0xFFu >> (p % 8)) << (8 * byte);
}

struct FromPelTable {
    uint64_t mask[65];
};

constexpr FromPelTable MakeFromPelTable() {
    FromPelTable t{};
    for (unsigned p = 0; p < 64; ++p) t.mask[p] = FromPel(p);
    t.mask[64] = 0;
    return t;
}

constexpr FromPelTable kFromPel = MakeFromPelTable();
static_assert(kFromPel.mask[0] == ~uint64_t(0) && kFromPel.mask[8] == ~uint64_t(0) << 8 &&
              kFromPel.mask[63] == uint64_t(1) << 56 && kFromPel.mask[1] == (~uint64_t(0) & ~uint64_t(0x80)));

// The colour a word leaves for the next: its last pel (pel 63: byte 7's low bit).
inline uint64_t LastPelColour(uint64_t word) { return uint64_t(0) - ((word >> 56) & 1); }

// A row's words are stored whole: the last may run up to seven bytes past the
// row, into the next row of the band (filled after it) or the band's spare
// word.
inline void StoreWholeWord(uint8_t* at, uint64_t word) { std::memcpy(at, &word, 8); }

// An element as a pel between 0 and the width. The decoders' elements are in
// order, as the library's own fill takes them; a negative one counts as
// beyond the width, so that no element leads a store out of the row.
inline uint32_t Clamped(int32_t element, uint32_t width) {
    return uint32_t(element) < width ? uint32_t(element) : width;
}

inline void ClearPadBits(uint8_t* row, uint32_t width) {
    if (width % 8 != 0) row[width / 8] &= uint8_t(0xFF << (8 - width % 8));
}

// Lines with at least kDenseChangesPerWord changes a word (dither, noise)
// are built a word at a time in a register; sparser ones by flips in
// memory, and the sparsest (text, blank lines) run by run.
constexpr size_t kDenseChangesPerWord = 8;
constexpr size_t kRunsChangesPerWord = 2;

// Lines of few changes (text, blank lines): the row in its background
// colour a word at a time, then each black run flipped a word at a time in
// memory (a text run mostly lies within one word). The row's last word may
// run up to seven bytes past the row: into the next row of the band, which is
// filled after it, or the band's spare word.
void FillByRuns(std::span<const int32_t> elements, uint32_t width, bool invert, uint8_t* row) {
    const uint64_t background = invert ? ~uint64_t(0) : 0;
    const uint32_t words = (width + 63) / 64;
    for (uint32_t w = 0; w < words; ++w) std::memcpy(row + 8 * w, &background, 8);
    const size_t count = elements.size();
    for (size_t i = 0; i < count; i += 2) {
        const uint32_t from = Clamped(elements[i], width);
        const uint32_t to = i + 1 < count ? Clamped(elements[i + 1], width) : width;
        if (from >= to) continue;
        // The run's first word, and its last (that of its last pel, to - 1).
        const uint32_t first = from / 64, last = (to - 1) / 64;
        uint8_t* at = row + 8 * first;
        uint64_t word;
        std::memcpy(&word, at, 8);
        if (first == last) {
            word ^= kFromPel.mask[from % 64] & ~kFromPel.mask[to - 64 * last];
            std::memcpy(at, &word, 8);
            continue;
        }
        word ^= kFromPel.mask[from % 64];
        std::memcpy(at, &word, 8);
        for (uint32_t w = first + 1; w < last; ++w) {
            std::memcpy(&word, row + 8 * w, 8);
            word = ~word;
            std::memcpy(row + 8 * w, &word, 8);
        }
        std::memcpy(&word, row + 8 * last, 8);
        word ^= ~kFromPel.mask[to - 64 * last];
        std::memcpy(row + 8 * last, &word, 8);
    }
    ClearPadBits(row, width);
}

// `flips`: two zeroed words per row word and a spare pair, left zeroed.
void FillByFlips(std::span<const int32_t> elements, uint32_t width, bool invert, uint8_t* row, uint64_t* flips) {
    const uint32_t words = (width + 63) / 64;
    size_t i = 0, count = elements.size();
    // Elements that start and end black runs in words of their own: the two
    // stores of a short run do not wait on each other.
    for (; i + 2 <= count; i += 2) {
        const uint32_t a = Clamped(elements[i], width), b = Clamped(elements[i + 1], width);
        flips[a / 64 * 2] ^= kFromPel.mask[a % 64];
        flips[b / 64 * 2 + 1] ^= kFromPel.mask[b % 64];
    }
    if (i < count) {
        const uint32_t a = Clamped(elements[i], width);
        flips[a / 64 * 2] ^= kFromPel.mask[a % 64];
    }
    uint64_t colour = invert ? ~uint64_t(0) : 0;
    for (uint32_t w = 0; w < words; ++w) {
        const uint64_t word = flips[2 * w] ^ flips[2 * w + 1];
        flips[2 * w] = flips[2 * w + 1] = 0;
        StoreWholeWord(row + 8 * w, word ^ colour);
        colour ^= LastPelColour(word);
    }
    flips[2 * words] = flips[2 * words + 1] = 0;
    ClearPadBits(row, width);
}

// Dense lines: each word built in a register from the changes inside it,
// four at a time while the fourth is inside the word (so are the three
// before it, the elements being in order), then one at a time to its end.
void FillByChanges(std::span<const int32_t> elements, uint32_t width, bool invert, uint8_t* row) {
    const uint32_t words = (width + 63) / 64;
    const int32_t* e = elements.data();
    const size_t count = elements.size();
    uint64_t colour = invert ? ~uint64_t(0) : 0;
    size_t i = 0;
    for (uint32_t w = 0; w < words; ++w) {
        const int64_t wordEnd = int64_t(w + 1) * 64;
        uint64_t word = colour;
        for (; i + 4 <= count && e[i + 3] < wordEnd; i += 4)
            word ^= (kFromPel.mask[uint32_t(e[i]) % 64] ^ kFromPel.mask[uint32_t(e[i + 1]) % 64]) ^
                    (kFromPel.mask[uint32_t(e[i + 2]) % 64] ^ kFromPel.mask[uint32_t(e[i + 3]) % 64]);
        for (; i < count && e[i] < wordEnd; ++i) word ^= kFromPel.mask[uint32_t(e[i]) % 64];
        colour = LastPelColour(word);
        StoreWholeWord(row + 8 * w, word);
    }
    ClearPadBits(row, width);
}

int OnLine(void* user, uint64_t, const int32_t* elements, size_t count, const uint8_t*) {
    Decoder* d = static_cast<Decoder*>(user);
    if (d->rowLimit != 0 && d->firstInBand + d->filled >= d->rowLimit) {
        d->overLimit = true;
        return 1;
    }
    uint8_t* row = d->band + size_t(d->filled) * d->rowBytes;
    std::span<const int32_t> line(elements, count);
    if (d->format == kRgba)
        FillRgba(line, d->width, d->invert, reinterpret_cast<uint32_t*>(row));
    else if (count >= kDenseChangesPerWord * ((d->width + 63) / 64))
        FillByChanges(line, d->width, d->invert, row);
    else if (count <= kRunsChangesPerWord * ((d->width + 63) / 64))
        FillByRuns(line, d->width, d->invert, row);
    else
        FillByFlips(line, d->width, d->invert, row, d->scratch);
    if (++d->filled == d->bandRows) Flush(d);
    return 0;
}

void Release(Decoder* d) {
    if (d == nullptr) return;
    kg4_decoder_free(d->decoder);
    std::free(d->band);
    std::free(d->scratch);
    std::free(d);
}

}  // namespace

// A decoder for `width` pels a row; `expectedRows` 0 for as many as the data
// holds; `rowLimit` stops decoding (KG4_ERR_STOPPED) at that many rows, 0 for
// none. Returns the handle, or 0 with *status set.
// `coding`: a kg4_coding (0, Group 4, where the library has no others);
// `k`, `g3Flags` (1: end-of-line codes required, 2: rows byte-aligned): the
// Group 3 settings of kg4_options.
KJS_EXPORT uint32_t kjs_create(uint32_t width, int fillOrder, uint32_t flags, double expectedRows,
                               uint32_t format, double rowLimit, uint32_t coding, int32_t k, uint32_t g3Flags,
                               int32_t* status) {
    *status = KG4_ERR_PARAMETER;
    if (format != kPacked && format != kRgba) return 0;
    if (width < 1 || width > KG4_MAX_WIDTH) return 0;
    Decoder* d = static_cast<Decoder*>(std::calloc(1, sizeof(Decoder)));
    if (d == nullptr) {
        *status = KG4_ERR_MEMORY;
        return 0;
    }
    new (d) Decoder();
    d->width = width;
    d->format = Format(format);
    d->invert = (flags & KG4_FLAG_BLACK_IS_1) != 0;
    d->rowLimit = rowLimit;
    d->rowBytes = format == kRgba ? size_t(width) * 4 : (size_t(width) + 7) / 8;
    d->bandRows = uint32_t(kBandBytes / d->rowBytes > 0 ? kBandBytes / d->rowBytes : 1);
    d->band = static_cast<uint8_t*>(std::malloc(d->rowBytes * d->bandRows + 8));  // and a spare word
    d->scratch = static_cast<uint64_t*>(std::calloc(2 * ((size_t(width) + 63) / 64 + 1), sizeof(uint64_t)));
    kg4_status made = KG4_ERR_MEMORY;
    if (d->band != nullptr && d->scratch != nullptr) {
#if defined(KJS_HAVE_CODINGS)
        kg4_options options;
        std::memset(&options, 0, sizeof options);
        options.size = sizeof options;
        options.width = width;
        options.fill_order = fillOrder;
        options.flags = flags & KG4_FLAG_BLACK_IS_1;
        options.expected_rows = uint64_t(expectedRows);
        options.coding = kg4_coding(coding);
        options.k = k;
        options.end_of_line = (g3Flags & 1) != 0;
        options.encoded_byte_align = (g3Flags & 2) != 0;
        made = kg4_decoder_create_with(&d->decoder, &options);
#else
        (void)k;
        (void)g3Flags;
        made = coding != 0 ? KG4_ERR_PARAMETER
                           : kg4_decoder_create(&d->decoder, width, fillOrder, flags & KG4_FLAG_BLACK_IS_1,
                                                uint64_t(expectedRows), nullptr);
#endif
    }
    if (made == KG4_OK) made = kg4_decoder_set_callback(d->decoder, &OnLine, d);
    *status = made;
    if (made != KG4_OK) {
        Release(d);
        return 0;
    }
    return uint32_t(reinterpret_cast<uintptr_t>(d));
}

KJS_EXPORT void kjs_free(uint32_t handle) { Release(reinterpret_cast<Decoder*>(uintptr_t(handle))); }

// Decodes `size` bytes at `data`; the rows they complete reach JavaScript
// before it returns.
KJS_EXPORT int32_t kjs_feed(uint32_t handle, const uint8_t* data, uint32_t size) {
    Decoder* d = reinterpret_cast<Decoder*>(uintptr_t(handle));
    kg4_status status = kg4_feed(d->decoder, data, size);
    Flush(d);
    return status;
}

KJS_EXPORT int32_t kjs_finish(uint32_t handle) {
    Decoder* d = reinterpret_cast<Decoder*>(uintptr_t(handle));
    kg4_status status = kg4_finish(d->decoder);
    Flush(d);
    return status;
}

KJS_EXPORT double kjs_rows(uint32_t handle) {
    return double(kg4_decoder_rows(reinterpret_cast<Decoder*>(uintptr_t(handle))->decoder));
}

KJS_EXPORT int32_t kjs_status(uint32_t handle) {
    return kg4_decoder_status(reinterpret_cast<Decoder*>(uintptr_t(handle))->decoder);
}

// 1 when decoding stopped at the row limit.
KJS_EXPORT int32_t kjs_over_limit(uint32_t handle) { return reinterpret_cast<Decoder*>(uintptr_t(handle))->overLimit; }

KJS_EXPORT const char* kjs_message(uint32_t handle) {
    return kg4_decoder_message(reinterpret_cast<Decoder*>(uintptr_t(handle))->decoder);
}

// How the image ended (kg4_decoder_end), in a block JavaScript reads as
// doubles: kind, in_row, row, code_bit, end_bit, data_bits, data_after,
// data_after_bit, expected_rows, rows_beyond. Returns its address, or 0 when
// the library cannot say.
KJS_EXPORT const double* kjs_end(uint32_t handle) {
    static double fields[10];
    Decoder* d = reinterpret_cast<Decoder*>(uintptr_t(handle));
    kg4_end end{};
    end.size = sizeof end;
    if (kg4_decoder_end(d->decoder, &end) != KG4_OK) return nullptr;
    const double values[10] = {double(end.kind),     double(end.in_row),         double(end.row),
                               double(end.code_bit), double(end.end_bit),        double(end.data_bits),
                               double(end.data_after), double(end.data_after_bit), double(end.expected_rows),
                               double(end.rows_beyond)};
    std::memcpy(fields, values, sizeof fields);
    return fields;
}

// The codings this build decodes, a bit for each kg4_coding.
KJS_EXPORT uint32_t kjs_codings(void) {
#if defined(KJS_HAVE_CODINGS)
    return 0x1F;  // Group 4, Group 3 one- and two-dimensional, CCITT RLE in bytes and in words
#else
    return 0x1;
#endif
}

// Group 3's damaged rows so far: their number, and the runs of them, of
// which at most `capacity` are written to `runs` as first and last row
// (doubles, from 0). Returns the number of runs.
KJS_EXPORT double kjs_damage(uint32_t handle, double* damagedRows, double* runs, uint32_t capacity) {
    *damagedRows = 0;
#if defined(KJS_HAVE_CODINGS)
    const kg4_decoder* decoder = reinterpret_cast<Decoder*>(uintptr_t(handle))->decoder;
    uint64_t rows = 0;
    size_t count = 0;
    if (kg4_decoder_damage(decoder, &rows, &count) != KG4_OK) return 0;
    *damagedRows = double(rows);
    for (size_t i = 0; i < count && i < capacity; ++i) {
        uint64_t first = 0, last = 0;
        kg4_decoder_damaged_run(decoder, i, &first, &last);
        runs[2 * i] = double(first);
        runs[2 * i + 1] = double(last);
    }
    return double(count);
#else
    (void)handle;
    (void)runs;
    (void)capacity;
    return 0;
#endif
}

KJS_EXPORT void* kjs_malloc(uint32_t size) { return std::malloc(size); }
KJS_EXPORT void kjs_release(void* block) { std::free(block); }

