// Fuzz target, library against VexMain: arbitrary bytes as coded data, one
// side through VexMain (the module units and the fuzz host, which checks
// every message), the other through the Group 4 library (kestra/g4.h), with
// the same width, fill order and pieces. The library must deliver exactly
// the records that VexMain sends (their elements), fail where VexMain fails,
// never report success after a failure, and leak nothing, also when one of
// its allocations fails; its packed rows are the row fill of the records.
// How the image ended (kg4_decoder_end) must be the same as when the data
// is fed in one piece, and agree with the data's own bits: an end-of-line
// code is eleven or more zeros and a 1 where the record puts it, and the
// first 1 bit after the end is where it says.
//
// Input layout (fuzz/README.md has the details):
//   [0..1]  width value (little-endian)
//   [2]     settings: width range (2 bits), fill order, pull or callback,
//           packed rows, expected rows, how the data is cut (2 bits)
//   [3]     seed of the piece sizes
//   [4]     the library allocation that fails (0: none), and the expected rows
//   [5..]   the coded data
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "kestra/g4.h"
#include "rowfill.h"

namespace {

constexpr size_t kHeader = 5;

int32_t Width(uint16_t v, int range) {
    switch (range) {
        case 0: return 1 + v % 64;
        case 1: return 1 + v % 512;
        case 2: return 1 + v % 4096;
        default: return 65000 + v % 6000;
    }
}

// The library's own allocator: counts blocks, fails one when asked.
struct Blocks {
    long live = 0;
    uint32_t calls = 0;
    uint32_t failAt = 0;  // 1-based; 0: none
    bool failed = false;
};

void* Allocate(void* opaque, size_t size) {
    auto* b = static_cast<Blocks*>(opaque);
    if (++b->calls == b->failAt) {
        b->failed = true;
        return nullptr;
    }
    void* block = std::malloc(size);
    if (block != nullptr) ++b->live;
    return block;
}

void Release(void* opaque, void* block) {
    --static_cast<Blocks*>(opaque)->live;
    std::free(block);
}

struct Lines {
    std::vector<std::vector<int32_t>> elements;
    std::vector<std::vector<uint8_t>> packed;
    size_t rowBytes = 0;
};

int Keep(void* user, uint64_t row, const int32_t* elements, size_t count, const uint8_t* packed) {
    auto* lines = static_cast<Lines*>(user);
    FUZZ_CHECK(row == lines->elements.size(), "lines out of order");
    FUZZ_CHECK(count >= 1, "a line without its closing width");
    lines->elements.emplace_back(elements, elements + count);
    if (packed != nullptr) lines->packed.emplace_back(packed, packed + lines->rowBytes);
    return 0;
}

// The data's bit (from 0, in the data's fill order).
int BitAt(const uint8_t* data, uint64_t bit, int fillOrder) {
    const uint8_t byte = data[bit / 8];
    const int shift = fillOrder == 1 ? 7 - int(bit % 8) : int(bit % 8);
    return (byte >> shift) & 1;
}

// Whether bits [from, to) are eleven or more zeros and then a 1.
bool EndOfLineCode(const uint8_t* data, uint64_t from, uint64_t to, int fillOrder) {
    if (to < from + 12) return false;
    for (uint64_t b = from; b + 1 < to; ++b)
        if (BitAt(data, b, fillOrder) != 0) return false;
    return BitAt(data, to - 1, fillOrder) == 1;
}

std::string Describe(const kg4_end& e) {
    return "kind " + std::to_string(e.kind) + " in_row " + std::to_string(e.in_row) + " row " + std::to_string(e.row) +
           " code " + std::to_string(e.code_bit) + " end " + std::to_string(e.end_bit) + " of " +
           std::to_string(e.data_bits) + " after " + std::to_string(e.data_after) + "@" +
           std::to_string(e.data_after_bit) + " beyond " + std::to_string(e.rows_beyond) + " filled " +
           std::to_string(e.filled);
}

std::string Text(const std::vector<int32_t>& words) {
    std::string text;
    for (size_t i = 0; i < words.size() && i < 40; ++i) text += (i ? " " : "") + std::to_string(words[i]);
    return words.size() > 40 ? text + " ..." : text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < kHeader) return 0;
    const uint16_t v = uint16_t(input[0] | input[1] << 8);
    const uint8_t settings = input[2];
    const int32_t width = Width(v, settings & 3);
    const int fillOrder = settings & 4 ? 2 : 1;
    const bool pull = settings & 8;
    const bool packed = settings & 16;
    const bool withRows = settings & 32;
    const int cutMode = settings >> 6;
    uint32_t seed = 0x9E3779B9u ^ (uint32_t(input[3]) * 0x01000193u);
    const uint32_t failAt = input[4] & 0x0F;
    const uint64_t expected = withRows ? 1 + (input[4] >> 4) : 0;
    const uint8_t* data = input + kHeader;
    const size_t bytes = size - kHeader;

    std::vector<size_t> pieces;
    for (size_t at = 0; at < bytes;) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        size_t n = cutMode == 0 ? bytes : cutMode == 1 ? 1 : cutMode == 2 ? seed % 9 : 1 + seed % 300;
        n = std::min(n, bytes - at);
        pieces.push_back(n);
        at += n;
    }

    // VexMain, through the checking host.
    fuzzhost::BeginRun(0, 0, -7, 0);
    fuzzhost::Instance instance(0x0D1F, true, false);
    fuzzhost::Driver driver({&instance});
    driver.Negotiate(&instance);
    driver.SetAttribute(&instance, kTagImageWidth, width);
    driver.SetAttribute(&instance, kTagFillOrder, fillOrder);
    driver.Begin(&instance);
    bool vexFailed = false;
    size_t at = 0;
    for (size_t n : pieces) {
        // An empty piece is an empty chunk; a piece above the chunk limit is
        // split as the library splits it.
        size_t done = 0;
        do {
            size_t chunk = std::min(n - done, kMaxChunkBytes);
            if (!vexFailed && driver.Data(&instance, data + at + done, uint16_t(chunk)) < 0) vexFailed = true;
            done += chunk;
        } while (done < n);
        at += n;
    }
    if (driver.End(&instance) < 0) vexFailed = true;
    const std::vector<fuzzhost::Record> records = instance.records;
    driver.Finish();

    // The library.
    Blocks blocks;
    blocks.failAt = failAt;
    kg4_allocator allocator{&Allocate, &Release, &blocks};
    Lines lines;
    lines.rowBytes = kestra::tool::PackedRowBytes(uint32_t(width));
    kg4_decoder* decoder = nullptr;
    kg4_status status = kg4_decoder_create(&decoder, uint32_t(width), fillOrder, 0, expected, &allocator);
    if (status != KG4_OK) {
        FUZZ_CHECK(status == KG4_ERR_MEMORY && blocks.failed && decoder == nullptr, kg4_status_text(status));
        FUZZ_CHECK(blocks.live == 0, "blocks left after a failed create");
        return 0;
    }
    kg4_status first = KG4_OK;  // the first failure of a call
    auto note = [&](kg4_status s) {
        if (first < 0) FUZZ_CHECK(s == first, std::string("after a failure: ") + kg4_status_text(s));
        if (s < 0 && first == KG4_OK) first = s;
    };
    if (packed) note(kg4_decoder_set_packed(decoder, lines.rowBytes + (settings & 1)));
    if (!pull) FUZZ_CHECK(kg4_decoder_set_callback(decoder, &Keep, &lines) == KG4_OK, "set_callback");
    auto drain = [&] {
        uint64_t row;
        const int32_t* elements;
        size_t count;
        const uint8_t* packedRow;
        while (kg4_read_line(decoder, &row, &elements, &count, &packedRow) == KG4_OK) {
            FUZZ_CHECK(row == lines.elements.size() && count >= 1, "pulled line");
            lines.elements.emplace_back(elements, elements + count);
            if (packedRow != nullptr) lines.packed.emplace_back(packedRow, packedRow + lines.rowBytes);
        }
    };
    bool settingFailed = first < 0;
    first = KG4_OK;  // a failed setting leaves the decoder as it was
    at = 0;
    for (size_t n : pieces) {
        note(kg4_feed(decoder, data + at, n));
        at += n;
        if (pull) drain();
    }
    kg4_status finished = kg4_finish(decoder);
    note(finished);
    if (pull) drain();
    FUZZ_CHECK(kg4_finish(decoder) == finished, "finish again");
    FUZZ_CHECK(kg4_feed(decoder, data, 0) == KG4_ERR_STATE, "feed after finish");
    FUZZ_CHECK(kg4_decoder_status(decoder) == finished, "status after finish");
    FUZZ_CHECK((finished == KG4_OK) == (*kg4_decoder_message(decoder) == '\0'), "a message exactly with a failure");
    const uint64_t rows = kg4_decoder_rows(decoder);
    kg4_end end{};
    end.size = sizeof end;
    FUZZ_CHECK(kg4_decoder_end(decoder, &end) == KG4_OK, "kg4_decoder_end");
    kg4_decoder_free(decoder);
    FUZZ_CHECK(blocks.live == 0, std::to_string(blocks.live) + " library blocks left");

    // The library's lines are VexMain's records, up to the expected rows.
    FUZZ_CHECK(rows == lines.elements.size(), "rows counted");
    const size_t wanted = expected != 0 ? std::min<size_t>(records.size(), expected) : records.size();
    if (!blocks.failed) {
        FUZZ_CHECK(lines.elements.size() == wanted,
                   std::to_string(lines.elements.size()) + " lines for " + std::to_string(records.size()) + " records");
    } else {
        FUZZ_CHECK(lines.elements.size() <= wanted, "more lines than records after a failed allocation");
    }
    for (size_t i = 0; i < lines.elements.size(); ++i) {
        const fuzzhost::Record& r = records[i];
        FUZZ_CHECK(r.size() >= 2 && r.front() == 0 && r.back() == kLineTerminator, "VexMain's record");
        FUZZ_CHECK(std::equal(r.begin() + 1, r.end() - 1, lines.elements[i].begin(), lines.elements[i].end()),
                   "line " + std::to_string(i) + " differs from VexMain's record: " + Text(lines.elements[i]) + " for " +
                       Text(r));
        if (i < lines.packed.size()) {
            std::vector<uint8_t> row(lines.rowBytes);
            kestra::tool::FillRow(r, uint32_t(width), false, row.data());
            FUZZ_CHECK(row == lines.packed[i], "packed row " + std::to_string(i));
        }
    }
    if (packed && !settingFailed) FUZZ_CHECK(lines.packed.size() == lines.elements.size(), "packed rows");

    // The status is VexMain's result, judged by the rows and the end.
    if (blocks.failed && (first == KG4_ERR_MEMORY || settingFailed)) return 0;
    FUZZ_CHECK(!blocks.failed, std::string("a failed allocation, and the status is ") + kg4_status_text(finished));
    const bool allRows = expected != 0 && records.size() >= expected;
    const std::string said = std::string(kg4_status_text(finished)) + "; " + Describe(end);
    FUZZ_CHECK(end.row + uint64_t(end.filled) == records.size(), "the record's rows, VexMain's records: " + said);
    FUZZ_CHECK(end.data_bits == uint64_t(bytes) * 8, "data bits: " + said);
    FUZZ_CHECK(end.code_bit <= end.end_bit && end.end_bit <= end.data_bits, "bits in order: " + said);
    FUZZ_CHECK(vexFailed == (end.kind == KG4_END_BAD_CODE), "VexMain's failure is an undecodable code: " + said);
    if (vexFailed && !allRows) FUZZ_CHECK(finished == KG4_ERR_DATA, "VexMain failed: " + said);
    if (end.kind == KG4_END_EOL) FUZZ_CHECK(EndOfLineCode(data, end.code_bit, end.end_bit, fillOrder), "EOL: " + said);
    if (end.kind == KG4_END_EOFB) {
        // The first code's end is the second's start: somewhere between.
        bool two = false;
        for (uint64_t mid = end.code_bit + 12; mid + 12 <= end.end_bit && !two; ++mid)
            two = EndOfLineCode(data, end.code_bit, mid, fillOrder) && EndOfLineCode(data, mid, end.end_bit, fillOrder);
        FUZZ_CHECK(two, "EOFB: " + said);
    }
    if (end.kind == KG4_END_EOL || end.kind == KG4_END_EOFB || end.kind == KG4_END_BAD_CODE) {
        const uint64_t one = end.data_after ? end.data_after_bit : end.data_bits;
        FUZZ_CHECK(one >= end.end_bit && one <= end.data_bits, "first 1 bit after the end: " + said);
        for (uint64_t b = end.end_bit; b < one; ++b) FUZZ_CHECK(BitAt(data, b, fillOrder) == 0, "a 1 before: " + said);
        if (end.data_after) FUZZ_CHECK(BitAt(data, one, fillOrder) == 1, "no 1 where said: " + said);
    } else {
        FUZZ_CHECK(end.data_after == 0 && end.data_after_bit == end.data_bits, "data after a run-out: " + said);
    }
    if (finished == KG4_ROWS_SHORT)
        FUZZ_CHECK(expected != 0 && end.row < expected && !end.in_row && !end.data_after &&
                       (end.kind == KG4_END_EOL || end.kind == KG4_END_EOFB),
                   said);
    if (finished == KG4_ERR_DATA_AFTER_END)
        FUZZ_CHECK(end.data_after && (end.kind == KG4_END_EOL || end.kind == KG4_END_EOFB), said);
    if (finished == KG4_OK) FUZZ_CHECK(!end.in_row && !end.data_after, said);

    // The same record, and status, from the data in one piece.
    kg4_decoder* whole = nullptr;
    FUZZ_CHECK(kg4_decoder_create(&whole, uint32_t(width), fillOrder, 0, expected, nullptr) == KG4_OK, "create");
    kg4_feed(whole, data, bytes);
    const kg4_status wholeStatus = kg4_finish(whole);
    kg4_end wholeEnd{};
    wholeEnd.size = sizeof wholeEnd;
    kg4_decoder_end(whole, &wholeEnd);
    kg4_decoder_free(whole);
    FUZZ_CHECK(wholeStatus == finished && Describe(wholeEnd) == Describe(end),
               "in pieces: " + said + "; whole: " + kg4_status_text(wholeStatus) + "; " + Describe(wholeEnd));
    return 0;
}
