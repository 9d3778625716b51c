#include "core_driver.h"

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>

namespace fixtures {

Chunker FixedChunks(size_t size) {
    return [size](size_t) { return size; };
}

Chunker RandomChunks(uint32_t seed, size_t maxSize) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng, maxSize](size_t) { return size_t(1 + (*rng)() % maxSize); };
}

uint64_t FastPathEntries() {
#ifdef KESTRA_COUNT_FAST_PATH
    return __atomic_load_n(&gFastPathEntries, __ATOMIC_RELAXED);
#else
    return 0;
#endif
}

uint64_t FastV0Runs() {
#ifdef KESTRA_COUNT_FAST_PATH
    return __atomic_load_n(&gFastV0Runs, __ATOMIC_RELAXED);
#else
    return 0;
#endif
}

std::vector<int32_t> WithoutRepeatedWidth(std::vector<int32_t> record) {
    size_t n = record.size();
    if (n >= 4 && record[n - 2] == record[n - 3]) record.erase(record.end() - 3);
    return record;
}

namespace {

// The records the driver sends, reassembled from their pieces. One decode
// runs at a time, so the data-out procedure finds it here.
struct Collector {
    std::vector<std::vector<int32_t>>* records;
    std::vector<int32_t> pending;
};
Collector* gCollector = nullptr;

int32_t VEXAPI CollectPiece(uint32_t, uint32_t message, uintptr_t bytes, uintptr_t address) {
    if (message != MSG_DATA || gCollector == nullptr || bytes % sizeof(int32_t) != 0) return -1;
    const int32_t* words = reinterpret_cast<const int32_t*>(address);
    for (size_t i = 0; i < bytes / sizeof(int32_t); ++i) {
        gCollector->pending.push_back(words[i]);
        if (words[i] == kLineTerminator) {
            gCollector->records->push_back(std::move(gCollector->pending));
            gCollector->pending.clear();
        }
    }
    return 0;
}

}  // namespace

// The image goes through the module's own strip driver (BeginDecoding,
// DecodeChunk, EndDecoding), the one per-image loop there is, without VexMain
// and its module-wide attribute table. What the protocol cannot show is read
// from the private area after each chunk: the resume point left pending (the
// line decoder's, or the end-of-line detector's while a check waits) and the
// bits consumed.
CoreResult DecodeWithCore(const std::vector<uint8_t>& data, int32_t width, const Chunker& chunker,
                          bool flush) {
    CoreResult result;
    FilterPrivate area{};
    AttributeEntry attributes[kAttributeCapacity] = {};
    attributes[kEntryWidth] = {kTagImageWidth, 0, 0, width};
    attributes[kEntryFillOrder] = {kTagFillOrder, 0, 0, kFillOrderMsbFirst};
    FilterInstance instance{};
    instance.dataOutProc = CollectPiece;
    instance.dataOutHandle = 1;
    SendContext context{&instance, 0};
    Collector collector{&result.records, {}};
    gCollector = &collector;
    if (BeginDecoding(&area, attributes) != 0) throw std::runtime_error("no line buffers for that width");

    const DecodeState& state = area.decodeState;
    int64_t fedBytes = 0;
    auto observe = [&](size_t size) {
        fedBytes += int64_t(size);
        result.consumedBits =
            fedBytes * 8 - (state.bitPosition + 16) - int64_t(state.inputEnd - state.inputCursor) * 8;
        if (state.resumePoint != 0)
            (area.lineState == kEolPending ? result.eolResumes : result.lineResumes).insert(state.resumePoint);
    };
    size_t offset = 0;
    while (offset < data.size() && !area.failureFlag) {
        size_t size = std::min({chunker(offset), data.size() - offset, kMaxChunkBytes});
        // Each chunk lives in its own exact allocation, so that a read past
        // it is caught by the sanitizers.
        std::unique_ptr<uint8_t[]> chunk(new uint8_t[size ? size : 1]);
        std::copy(data.begin() + offset, data.begin() + offset + size, chunk.get());
        bool decoding = area.lineState != kImageEnded;
        DecodeChunk(&area, attributes, chunk.get(), uint16_t(size), &context);
        if (decoding) observe(size);
        offset += size;
    }
    bool decoding = area.lineState != kImageEnded && !area.failureFlag;
    if (flush) {
        EndDecoding(&area, attributes, &context);  // four zero bytes, then the buffers are released
        if (decoding) observe(4);
    } else {
        HostFree(area.lineBuffers[0]);
    }
    gCollector = nullptr;
    result.end = area.failureFlag ? CoreEnd::BadCode : area.lineState == kImageEnded ? CoreEnd::Ended
                                                                                      : CoreEnd::Pending;
    return result;
}

}  // namespace fixtures
