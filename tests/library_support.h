// Helpers of the Group 4 library's tests: a strip decoded through the library
// (cut into pieces as asked) and through VexMain (libkestra.so by the host
// runner), so that the two can be compared record by record.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kestra/g4.h"

namespace librarytest {

using Elements = std::vector<int32_t>;

// How the bytes are cut: pieces of `size` bytes, or (size 0) pieces of
// random sizes from 1 to 700 drawn from `seed`.
struct Cut {
    size_t size = 0;
    uint32_t seed = 1;
};

inline std::vector<size_t> PieceSizes(size_t total, const Cut& cut) {
    std::vector<size_t> sizes;
    std::mt19937 rng(cut.seed);
    for (size_t at = 0; at < total;) {
        size_t size = cut.size != 0 ? cut.size : 1 + rng() % 700;
        size = std::min(size, total - at);
        sizes.push_back(size);
        at += size;
    }
    return sizes;
}

struct LibraryResult {
    std::vector<Elements> lines;
    std::vector<std::vector<uint8_t>> packed;  // when a stride was asked for
    kg4_status firstFailure = KG4_OK;          // of the feeds
    kg4_status status = KG4_OK;                // of kg4_finish
    size_t linesAtFailure = SIZE_MAX;          // lines delivered when a feed first failed
    uint64_t rows = 0;
    std::string message;
    kg4_end end{};  // after kg4_finish
};

struct LibrarySettings {
    uint32_t width = 0;
    int fillOrder = 1;
    uint32_t flags = 0;
    uint64_t expectedRows = 0;
    size_t stride = 0;
    bool pull = false;  // kg4_read_line in place of the callback
    const kg4_allocator* allocator = nullptr;
};

// Decodes `data` through one decoder; pieces as `cut` says. Packed rows are
// kept at their (width + 7) / 8 bytes.
inline LibraryResult DecodeWithLibrary(std::span<const uint8_t> data, const LibrarySettings& s, const Cut& cut) {
    LibraryResult result;
    kg4_decoder* decoder = nullptr;
    kg4_status created = kg4_decoder_create(&decoder, s.width, s.fillOrder, s.flags, s.expectedRows, s.allocator);
    if (created != KG4_OK) {
        result.status = result.firstFailure = created;
        return result;
    }
    const size_t rowBytes = (size_t(s.width) + 7) / 8;
    struct Sink {
        LibraryResult* result;
        size_t rowBytes;
    } sink{&result, rowBytes};
    auto drain = [&] {
        uint64_t row;
        const int32_t* elements;
        size_t count;
        const uint8_t* packed;
        while (kg4_read_line(decoder, &row, &elements, &count, &packed) == KG4_OK) {
            result.lines.emplace_back(elements, elements + count);
            if (packed != nullptr) result.packed.emplace_back(packed, packed + rowBytes);
        }
    };
    if (s.stride != 0) result.firstFailure = kg4_decoder_set_packed(decoder, s.stride);
    if (!s.pull)
        kg4_decoder_set_callback(
            decoder,
            [](void* user, uint64_t row, const int32_t* elements, size_t count, const uint8_t* packed) -> int {
                auto* sink = static_cast<Sink*>(user);
                if (row != sink->result->lines.size()) return 1;
                sink->result->lines.emplace_back(elements, elements + count);
                if (packed != nullptr) sink->result->packed.emplace_back(packed, packed + sink->rowBytes);
                return 0;
            },
            &sink);
    size_t at = 0;
    for (size_t size : PieceSizes(data.size(), cut)) {
        kg4_status status = kg4_feed(decoder, data.data() + at, size);
        at += size;
        if (s.pull) drain();
        if (status < 0 && result.firstFailure == KG4_OK) {
            result.firstFailure = status;
            result.linesAtFailure = result.lines.size();
        }
    }
    result.status = kg4_finish(decoder);
    if (s.pull) drain();
    result.rows = kg4_decoder_rows(decoder);
    result.message = kg4_decoder_message(decoder);
    result.end.size = sizeof result.end;
    kg4_decoder_end(decoder, &result.end);
    kg4_decoder_free(decoder);
    return result;
}

// A record of the module as the library gives it: its elements alone.
inline Elements ElementsOf(const std::vector<int32_t>& record) {
    if (record.size() < 2 || record.front() != 0 || record.back() != -1) return {-2};  // never equal
    return Elements(record.begin() + 1, record.end() - 1);
}

}  // namespace librarytest
