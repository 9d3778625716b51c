#include "core_driver.h"

#include <memory>
#include <random>

namespace fixtures {

Chunker FixedChunks(size_t size) {
    return [size](size_t) { return size; };
}

Chunker RandomChunks(uint32_t seed, size_t maxSize) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng, maxSize](size_t) { return size_t(1 + (*rng)() % maxSize); };
}

std::vector<int32_t> WithoutRepeatedWidth(std::vector<int32_t> record) {
    size_t n = record.size();
    if (n >= 4 && record[n - 2] == record[n - 3]) record.erase(record.end() - 3);
    return record;
}

namespace {

struct Driver {
    int32_t width;
    std::unique_ptr<int32_t[]> buffers;  // exactly two halves of width + 4 words
    int32_t* half[2];
    DecodeState state{};
    int lineState = -1;
    int64_t fedBytes = 0;
    CoreResult result;

    void CountConsumed() {
        result.consumedBits = fedBytes * 8 - (state.bitPosition + 16) - (state.inputEnd - state.inputCursor) * 8;
    }

    explicit Driver(int32_t w)
        : width(w), buffers(new int32_t[2 * (size_t(w) + kLineBufferExtraWords)]) {
        half[0] = buffers.get();
        half[1] = buffers.get() + w + kLineBufferExtraWords;
        half[0][0] = 0;
        half[0][1] = w;
        half[0][2] = -1;
        half[1][0] = 0;
        state.width = w;
    }

    void SetCursors() {
        state.referenceCursor = half[lineState] + 1;
        state.outputCursor = half[1 - lineState] + 1;
        state.outputEnd = half[1 - lineState] + width + kLineBufferExtraWords;
    }

    bool Eol() {
        int32_t r = CheckEol(&state);
        if (r == 1) {
            result.eolResumes.insert(state.resumePoint);
            lineState = -3;
        } else if (r == 0) {
            lineState = -2;
            result.end = CoreEnd::Ended;
        } else {
            result.end = CoreEnd::BadCode;
        }
        return r == 0 || r == 1;
    }

    // False once the image is broken.
    bool Chunk(const uint8_t* data, size_t size) {
        if (result.end == CoreEnd::BadCode) return false;
        if (lineState == -2) return true;
        fedBytes += int64_t(size);
        struct Count {
            Driver* d;
            ~Count() { d->CountConsumed(); }
        } count{this};
        if (lineState == -1) {
            if (size == 0) return true;
            PrimeBitReader(&state, data, uint32_t(size));
            lineState = 0;
            SetCursors();
        } else {
            state.inputCursor = data;
            state.inputEnd = data + size;
            if (lineState == -3) return Eol();
        }
        for (;;) {
            int32_t r = DecodeLine(&state);
            if (r == 1) {
                result.lineResumes.insert(state.resumePoint);
                return true;
            }
            if (r < 0) return Eol();
            lineState = 1 - lineState;
            const int32_t* start = half[lineState];
            result.records.emplace_back(start, const_cast<const int32_t*>(state.outputCursor));
            SetCursors();
        }
    }
};

}  // namespace

CoreResult DecodeWithCore(const std::vector<uint8_t>& data, int32_t width, const Chunker& chunker,
                          bool flush) {
    Driver driver(width);
    size_t offset = 0;
    while (offset < data.size()) {
        size_t size = std::min(chunker(offset), data.size() - offset);
        // Each chunk lives in its own exact allocation, so that a read past
        // it is caught by the sanitizers.
        std::unique_ptr<uint8_t[]> chunk(new uint8_t[size ? size : 1]);
        std::copy(data.begin() + offset, data.begin() + offset + size, chunk.get());
        if (!driver.Chunk(chunk.get(), size)) break;
        offset += size;
    }
    if (flush) {
        static const uint8_t kFlush[4] = {0, 0, 0, 0};
        driver.Chunk(kFlush, 4);
    }
    return driver.result;
}

}  // namespace fixtures
