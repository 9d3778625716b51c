// The decoder units driven through the module's own strip driver, for tests
// that look at the decoders without VexMain: the records sent, how the image
// ended, the resume points left pending at chunk ends and the bits consumed.
// The end of the data is flushed as the module flushes it (four zero bytes).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "g4fixtures.h"
#include "kestra.h"
#include "vexdecod.h"

namespace fixtures {

// Zero bytes that, after a stream, let the line decoder read every code of it
// on its fast path, which it takes only with twice its refill margin of the
// chunk ahead (and its window reads up to a margin beyond the bits used).
constexpr size_t kFastPathPadding = 3 * size_t(kFastMarginBytes);

// Entries into the line decoder's fast path so far, as the units the tests
// link count them; 0 where the units do not count.
uint64_t FastPathEntries();
// Runs of two or more V0 codes that the fast path took at once, counted alike.
uint64_t FastV0Runs();

enum class CoreEnd { Ended, Pending, BadCode };

struct CoreResult {
    std::vector<std::vector<int32_t>> records;
    CoreEnd end = CoreEnd::Pending;
    std::set<int32_t> lineResumes;  // resume points seen after DecodeLine returned 1
    std::set<int32_t> eolResumes;   // resume points seen after CheckEol returned 1
    int64_t consumedBits = 0;       // bits the decoders consumed, however the data was cut
};

// Chunk sizes: called with the offset of the next chunk; returns its size.
using Chunker = std::function<size_t(size_t offset)>;
Chunker FixedChunks(size_t size);
Chunker RandomChunks(uint32_t seed, size_t maxSize);

CoreResult DecodeWithCore(const std::vector<uint8_t>& data, int32_t width, const Chunker& chunker,
                          bool flush = true);

// A record with a repeated closing width (an empty second run of a horizontal
// mode at the end of the line) reduced to the plain form, for comparison with
// the changing elements of a bitmap.
std::vector<int32_t> WithoutRepeatedWidth(std::vector<int32_t> record);

}  // namespace fixtures
