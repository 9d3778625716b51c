// Threads: decoders on eight threads at once, each on pages of its own, give
// every page exactly (its source bitmap's rows), with no lock between them.
// scripts/run-tests.sh runs this under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "g4fixtures.h"
#include "kestra/g4.h"

namespace {

// The bitmap stays beside its encoded strip as the expected result. Pages are built before the
// threads start and only read afterwards, so they need no lock.
struct Page {
    fixtures::Bitmap bitmap;
    std::vector<uint8_t> strip;
    int fillOrder;
};

// Every thread's allocator counts its own blocks: no decoder may use another's.
struct Count {
    // Blocks handed out minus blocks returned. A plain long is enough because one thread alone
    // updates each Count, and the main thread reads it after the join.
    long live = 0;
    long calls = 0;
};

TEST(LibraryThreads, EightThreadsDecodeTheirPagesExactly) {
    constexpr int kThreads = 8;
    std::vector<Page> pages;
    // Thread t takes pages 2t and 2t + 1. Page 4, for example, goes to thread 2: 4 % 3 is 1, so it
    // is noise 304 pels wide, with fill order 1. Even pages have fill order 1 and odd ones 2.
    for (int i = 0; i < kThreads * 2; ++i) {
        fixtures::Bitmap b = i % 3 == 0   ? fixtures::TextLike(800 + 8 * i, 120, uint32_t(i))
                             : i % 3 == 1 ? fixtures::Noise(300 + i, 60, uint32_t(i), 30)
                                          : fixtures::RandomRuns(1728, 80, uint32_t(i), 20);
        int fillOrder = 1 + i % 2;
        std::vector<uint8_t> strip = fixtures::EncodeG4(b, {.fillOrder = fillOrder})[0];
        // The bitmap may be moved only here, after the encoder has read it.
        pages.push_back({std::move(b), std::move(strip), fillOrder});
    }
    std::atomic<int> wrong{0};
    std::atomic<int> start{0};
    std::vector<Count> counts(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. Everything else is captured
        // by reference and outlives the threads, which are joined before the test returns.
        threads.emplace_back([&, t] {
            kg4_allocator allocator{[](void* opaque, size_t size) -> void* {
                                        auto* c = static_cast<Count*>(opaque);
                                        ++c->live;
                                        ++c->calls;
                                        return std::malloc(size);
                                    },
                                    [](void* opaque, void* block) {
                                        --static_cast<Count*>(opaque)->live;
                                        std::free(block);
                                    },
                                    &counts[size_t(t)]};
            // Each thread counts itself in and waits for the other seven, so that none finishes
            // decoding before the last has started.
            start.fetch_add(1);
            while (start.load() < kThreads) std::this_thread::yield();
            for (int round = 0; round < 3; ++round) {
                for (int k = 0; k < 2; ++k) {
                    const Page& p = pages[size_t(2 * t + k)];
                    const fixtures::Bitmap& b = p.bitmap;
                    // Bytes per row, rounded up: 304 pels take 38 bytes, 305 take 39.
                    size_t stride = size_t(b.width + 7) / 8;
                    std::vector<uint8_t> bitmap(stride * size_t(b.height));
                    uint64_t made = 0;
                    // The first page is decoded in one call every round, the second only in round
                    // 1. In rounds 0 and 2 the KG4_OK is a placeholder that the streaming branch
                    // overwrites.
                    kg4_status status = k == 0 || round == 1
                        ? kg4_decode_bitmap(p.strip.data(), p.strip.size(), uint32_t(b.width), p.fillOrder, 0,
                                            bitmap.data(), stride, uint64_t(b.height), &made, &allocator, nullptr, 0)
                        : KG4_OK;
                    if (k == 1 && round != 1) {
                        // Streaming, in pieces of 97 bytes, lines by callback.
                        kg4_decoder* d = nullptr;
                        status = kg4_decoder_create(&d, uint32_t(b.width), p.fillOrder, 0, uint64_t(b.height),
                                                    &allocator);
                        if (status == KG4_OK) {
                            // The callback captures nothing, so the target buffer reaches it
                            // through the user pointer. This object has to live until the last
                            // feed or finish.
                            struct Into {
                                uint8_t* bitmap;
                                size_t stride;
                            } into{bitmap.data(), stride};
                            kg4_decoder_set_packed(d, stride);
                            kg4_decoder_set_callback(
                                d,
                                [](void* user, uint64_t row, const int32_t*, size_t, const uint8_t* packed) -> int {
                                    auto* i = static_cast<Into*>(user);
                                    std::copy(packed, packed + i->stride, i->bitmap + row * i->stride);
                                    return 0;
                                },
                                &into);
                            // The last piece is shorter: 200 bytes would go in as 97, 97 and 6. A
                            // failing status ends the loop and skips the finish.
                            for (size_t at = 0; at < p.strip.size() && status == KG4_OK; at += 97)
                                status = kg4_feed(d, p.strip.data() + at, std::min<size_t>(97, p.strip.size() - at));
                            if (status == KG4_OK) status = kg4_finish(d);
                            // The row count has to be read before the decoder is freed.
                            made = kg4_decoder_rows(d);
                            kg4_decoder_free(d);
                        }
                    }
                    bool same = status == KG4_OK && made == uint64_t(b.height);
                    // Whole packed bytes are compared, so the padding bits after the last pel must
                    // match too.
                    for (int y = 0; same && y < b.height; ++y)
                        same = fixtures::PackRow(b.row(y), b.width) ==
                               std::vector<uint8_t>(bitmap.begin() + long(y * stride),
                                                    bitmap.begin() + long((y + 1) * stride));
                    if (!same) wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    for (const Count& c : counts) {
        EXPECT_EQ(c.live, 0);
        // Shows that the decoders did go through this thread's allocator; without it, a live count
        // of 0 would prove nothing.
        EXPECT_GT(c.calls, 0);
    }
}

}  // namespace
