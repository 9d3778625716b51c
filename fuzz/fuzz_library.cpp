// Fuzz target, library against VexMain: arbitrary bytes as coded data, one
// side through VexMain (the module units and the fuzz host, which checks
// every message), the other through the Group 4 library (kestra/g4.h), with
// the same width, fill order and pieces. The library must deliver exactly
// the records that VexMain sends (their elements), fail where VexMain fails,
// never report success after a failure, and leak nothing, also when one of
// its allocations fails; its packed rows are the row fill of the records.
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

    // The status is VexMain's result, judged by the rows.
    if (blocks.failed && (first == KG4_ERR_MEMORY || settingFailed)) return 0;
    FUZZ_CHECK(!blocks.failed, std::string("a failed allocation, and the status is ") + kg4_status_text(finished));
    const bool allRows = expected != 0 && records.size() >= expected;
    if (vexFailed && !allRows) {
        FUZZ_CHECK(finished == KG4_ERR_DATA, std::string("VexMain failed, the library: ") + kg4_status_text(finished));
    } else if (expected != 0 && records.size() < expected) {
        FUZZ_CHECK(finished == KG4_ERR_ROWS_MISSING, kg4_status_text(finished));
    } else if (expected == 0 && records.empty()) {
        FUZZ_CHECK(finished == KG4_ERR_ROWS_MISSING, kg4_status_text(finished));
    } else if (expected != 0 && (records.size() > expected || vexFailed)) {
        FUZZ_CHECK(finished == KG4_EXTRA_DATA, kg4_status_text(finished));
    } else {
        FUZZ_CHECK(finished == KG4_OK, kg4_status_text(finished));
    }
    return 0;
}
