// The strip decoding driver through VexMain: line states on real streams, the
// end of an image with and without its end-of-facsimile block, failures of
// the data and of the data-out target, the line buffers, chunks when no image
// can be decoded, and HostAlloc failing at each of its calls in turn. Every
// case runs against the module units and against libkestra.so.
#include <cstring>
#include <functional>

#include "module_common.h"

namespace moduletest {
namespace {

constexpr uint16_t kFilterId = 0x1234;
constexpr int32_t kNoMemory = ComposeError(ERR_NO_MEMORY, kFilterId);
constexpr int32_t kBadCode = ComposeError(ERR_BAD_CODE, kFilterId);


const char* const kEofb = "000000000001 000000000001";

// Width 8, three lines: all white (V0); black pels 2 and 3 (horizontal white
// 2, black 2, then V0); all black (VL2, then horizontal black 8, white 0).
const std::string kThreeLinesCodes = "1  001 0111 11 1  000010 001 000101 00110101";
const std::vector<Record> kThreeLineRecords = {{0, 8, -1}, {0, 2, 4, 8, -1}, {0, 0, 8, 8, -1}};
const std::vector<uint8_t> kThreeLines = Bits(kThreeLinesCodes + kEofb);  // 58 bits: 8 bytes
const std::vector<uint8_t> kThreeLinesNoEofb = Bits(kThreeLinesCodes);   // 34 bits: 5 bytes

struct DecoderState {
    int32_t lineState;
    uint8_t failureFlag;
    DecodeState d;
    bool operator==(const DecoderState&) const = default;
};

DecoderState Snapshot(host::Instance& filter) {
    const FilterPrivate& area = Area(filter);
    return {area.lineState, area.failureFlag, area.decodeState};
}

testing::AssertionResult Unchanged(const DecoderState& a, const DecoderState& b) {
    if (a == b) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the decoder state changed";
}

size_t PassedCount(uint32_t messageNumber) {
    size_t n = 0;
    for (const auto& p : testhost::Passed()) n += (p.message & 0xFFFF) == messageNumber;
    return n;
}

// Feeds the data in chunks of the given size; every result must be a success.
void FeedAll(host::Instance& filter, const std::vector<uint8_t>& data, size_t chunk) {
    for (size_t offset = 0; offset < data.size(); offset += chunk) {
        size_t size = std::min(chunk, data.size() - offset);
        ASSERT_TRUE(filter.Feed(std::span(data).subspan(offset, size))) << "chunk at " << offset;
    }
}

// A libtiff stream whose end-of-facsimile block is followed by the given
// number of padding bits (0 to 7): found by trying generated bitmaps.
struct Stream {
    fixtures::Bitmap bitmap;
    std::vector<uint8_t> strip;
};
Stream StreamWithPadding(int minPadding, int maxPadding) {
    for (uint32_t seed = 1; seed < 2000; ++seed) {
        fixtures::Bitmap b = fixtures::RandomRuns(37 + int(seed % 50), 4 + int(seed % 5), seed, 4);
        std::vector<uint8_t> strip = fixtures::EncodeG4(b).at(0);
        int padding = strip.back() == 0 ? 8 : __builtin_ctz(strip.back());
        if (padding >= minPadding && padding <= maxPadding) return {b, strip};
    }
    ADD_FAILURE() << "no stream with " << minPadding << ".." << maxPadding << " padding bits";
    return {};
}

class Driver : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        filter_.emplace(module(), kFilterId);
        Collect(*filter_, records_);
    }
    void TearDown() override {
        filter_.reset();
        ModuleTest::TearDown();
    }
    host::Instance& filter() { return *filter_; }

    std::optional<host::Instance> filter_;
    std::vector<Record> records_;
};

// --- the end of an image ----------------------------------------------------

TEST_P(Driver, ThreeLinesWithTheirEndOfFacsimileBlockInOneChunk) {
    ASSERT_EQ(kThreeLines.size(), 8u);
    ASSERT_TRUE(filter().Begin({.width = 8}));
    EXPECT_EQ(Area(filter()).lineState, kSetUp);
    ASSERT_TRUE(filter().Feed(kThreeLines));
    EXPECT_EQ(records_, kThreeLineRecords);
    EXPECT_EQ(Area(filter()).lineState, kImageEnded);
    EXPECT_EQ(filter().End().value, 0);
    EXPECT_EQ(records_.size(), 3u);  // the end message sends nothing
    EXPECT_EQ(testhost::LiveBlocks(), 0u);
}

TEST_P(Driver, ThreeLinesOneBytePerChunk) {
    ASSERT_TRUE(filter().Begin({.width = 8}));
    std::vector<int32_t> states;
    for (uint8_t byte : kThreeLines) {
        ASSERT_TRUE(filter().Feed(std::span(&byte, 1)));
        states.push_back(Area(filter()).lineState);
    }
    EXPECT_EQ(records_, kThreeLineRecords);
    EXPECT_EQ(states[6], kEolPending);  // the first end-of-line code waits for 16 bits behind it
    EXPECT_EQ(states[7], kImageEnded);
    EXPECT_EQ(filter().End().value, 0);
    EXPECT_EQ(records_.size(), 3u);
}

// Every way of cutting the image into three chunks, empty ones included, in
// either bit order.
TEST_P(Driver, ThreeLinesCutAnywhere) {
    for (int fillOrder : {1, 2}) {
        const std::vector<uint8_t> data = fillOrder == 1 ? kThreeLines : Reversed(kThreeLines);
        for (size_t i = 0; i <= data.size(); ++i) {
            for (size_t j = i; j <= data.size(); ++j) {
                SCOPED_TRACE("fill order " + std::to_string(fillOrder) + ", cuts " + std::to_string(i) +
                             " and " + std::to_string(j));
                records_.clear();
                ASSERT_TRUE(filter().Begin({.width = 8, .fillOrder = fillOrder}));
                std::span<const uint8_t> all(data);
                ASSERT_TRUE(filter().Feed(all.subspan(0, i)));
                ASSERT_TRUE(filter().Feed(all.subspan(i, j - i)));
                ASSERT_TRUE(filter().Feed(all.subspan(j)));
                EXPECT_EQ(Area(filter()).lineState, kImageEnded);
                ASSERT_TRUE(filter().End());
                EXPECT_EQ(records_, kThreeLineRecords);
            }
        }
    }
}

TEST_P(Driver, WithoutEndOfFacsimileBlockTheEndMessageSendsTheLastLine) {
    ASSERT_EQ(kThreeLinesNoEofb.size(), 5u);
    ASSERT_TRUE(filter().Begin({.width = 8}));
    ASSERT_TRUE(filter().Feed(kThreeLinesNoEofb));
    EXPECT_EQ(records_.size(), 2u);  // the last code waits in the bit reader
    EXPECT_EQ(filter().End().value, 0);
    EXPECT_EQ(records_, kThreeLineRecords);
    EXPECT_EQ(Area(filter()).lineState, kEolPending);  // the zero bytes began an end-of-line code
}

// libtiff streams: the first end-of-line code of the block ends the image once
// 16 bits follow it, so with fewer than 4 padding bits the data message
// leaves the check pending and the end message's zero bytes complete it.
TEST_P(Driver, LibtiffStreamsEndWhereTheirBlockEnds) {
    struct Case {
        const char* name;
        int minPadding, maxPadding;
        int32_t stateAfterData;
    } const cases[] = {
        {"block ends on the last bit", 0, 0, kEolPending},
        {"1 to 3 padding bits", 1, 3, kEolPending},
        {"4 or more padding bits", 4, 7, kImageEnded},
    };
    for (const Case& c : cases) {
        Stream s = StreamWithPadding(c.minPadding, c.maxPadding);
        for (size_t chunk : {size_t(1), size_t(65535)}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            records_.clear();
            ASSERT_TRUE(filter().Begin({.width = s.bitmap.width}));
            FeedAll(filter(), s.strip, chunk);
            EXPECT_TRUE(RecordsMatch(records_, s.bitmap));  // every line sent by the data
            EXPECT_EQ(Area(filter()).lineState, c.stateAfterData);
            EXPECT_EQ(filter().End().value, 0);
            EXPECT_EQ(Area(filter()).lineState, kImageEnded);
            EXPECT_EQ(records_.size(), size_t(s.bitmap.height));

            // Without the block: the same lines, the last ones by the end message.
            records_.clear();
            ASSERT_TRUE(filter().Begin({.width = s.bitmap.width}));
            FeedAll(filter(), WithoutEofb(s.strip), chunk);
            EXPECT_GE(records_.size() + 1, size_t(s.bitmap.height));
            EXPECT_EQ(filter().End().value, 0);
            EXPECT_TRUE(RecordsMatch(records_, s.bitmap));
            EXPECT_EQ(Area(filter()).lineState, kEolPending);
        }
    }
}

TEST_P(Driver, EndOfLineCodeInsideALineEndsTheImage) {
    ASSERT_TRUE(filter().Begin({.width = 8}));
    // A line, then horizontal mode with white 2 and black 2, then an
    // end-of-line code where the next mode code should be.
    ASSERT_TRUE(filter().Feed(Bits("1  001 0111 11  000000000001  11111111 11111111")));
    EXPECT_EQ(records_, (std::vector<Record>{{0, 8, -1}}));  // the broken line is not sent
    EXPECT_EQ(Area(filter()).lineState, kImageEnded);
    // Later chunks are ignored, even undecodable ones.
    EXPECT_EQ(filter().Feed(Bits("0000001 1111111 11111111")).value, 0);
    EXPECT_EQ(filter().End().value, 0);
    EXPECT_EQ(records_.size(), 1u);
}

TEST_P(Driver, UndecodableDataFailsTheImage) {
    std::vector<uint8_t> data = Bits("1 0000001 11111111 11111111 11111111");
    ASSERT_TRUE(filter().Begin({.width = 8}));
    testhost::Reset();
    EXPECT_EQ(filter().Feed(data).value, kBadCode);
    EXPECT_EQ(PassedCount(MSG_DATA), 0u);
    EXPECT_EQ(records_, (std::vector<Record>{{0, 8, -1}}));
    EXPECT_EQ(Area(filter()).failureFlag, 1);
    // The end message releases the buffers without a flush.
    EXPECT_EQ(filter().End().value, 0);
    EXPECT_EQ(records_.size(), 1u);
    EXPECT_EQ(PassedCount(MSG_END_DATA), 1u);
    EXPECT_EQ(testhost::LiveBlocks(), 0u);
}

// --- the data-out target ----------------------------------------------------

TEST_P(Driver, DataOutFailingDuringAChunk) {
    for (int failing : {1, 2, 3}) {
        SCOPED_TRACE(failing);
        records_.clear();
        ASSERT_TRUE(filter().Begin({.width = 8}));
        testhost::Reset();
        {
            DataOutTap tap(filter());
            tap.FailRecord(failing, -7);
            EXPECT_EQ(filter().Feed(kThreeLines).value, -7);
            EXPECT_EQ(PassedCount(MSG_DATA), 0u);
            EXPECT_EQ(records_.size(), size_t(failing - 1));
            EXPECT_EQ(Area(filter()).failureFlag, 1);
            // The line state had already switched to the line that was not sent.
            EXPECT_EQ(Area(filter()).lineState, failing % 2);
        }
        EXPECT_EQ(filter().Feed(kThreeLines).value, kBadCode);  // nothing more is decoded
        EXPECT_EQ(filter().End().value, 0);
        EXPECT_EQ(records_.size(), size_t(failing - 1));
        EXPECT_EQ(PassedCount(MSG_END_DATA), 1u);
        EXPECT_EQ(testhost::LiveBlocks(), 0u);
    }
}

TEST_P(Driver, DataOutFailingDuringTheFlush) {
    ASSERT_TRUE(filter().Begin({.width = 8}));
    ASSERT_TRUE(filter().Feed(kThreeLinesNoEofb));
    ASSERT_EQ(records_.size(), 2u);
    testhost::Reset();
    DataOutTap tap(filter());
    tap.FailRecord(1, -9);
    EXPECT_EQ(filter().End().value, -9);
    EXPECT_EQ(PassedCount(MSG_END_DATA), 1u);
    EXPECT_EQ(records_.size(), 2u);
    EXPECT_EQ(testhost::LiveBlocks(), 0u);
}

TEST_P(Driver, DataOutHandleZeroDropsTheRecords) {
    filter().record().dataOutHandle = 0;
    filter().record().dataOutProc = [](uint32_t, uint32_t, uintptr_t, uintptr_t) -> int32_t {
        ADD_FAILURE() << "data-out called with handle 0";
        return -1;
    };
    ASSERT_TRUE(filter().Begin({.width = 8}));
    for (uint8_t byte : kThreeLines) EXPECT_EQ(filter().Feed(std::span(&byte, 1)).value, 0);
    EXPECT_EQ(Area(filter()).lineState, kImageEnded);
    EXPECT_EQ(filter().End().value, 0);
    ASSERT_TRUE(filter().Begin({.width = 8}));
    EXPECT_EQ(filter().Feed(kThreeLinesNoEofb).value, 0);
    EXPECT_EQ(filter().End().value, 0);  // the flush's line is dropped too
    EXPECT_TRUE(records_.empty());
}

// --- line buffers -------------------------------------------------------------

TEST_P(Driver, WideLinesAreSentInPiecesOfAtMost32000Bytes) {
    fixtures::Bitmap b(10000, 3, "alternating-10000");
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) b.row(y)[x] = uint8_t(x % 2);
    std::vector<uint8_t> strip = fixtures::EncodeG4(b).at(0);
    DataOutTap tap(filter());
    ASSERT_TRUE(filter().Begin({.width = 10000}));
    ASSERT_EQ(testhost::AllocLog().size(), 1u);
    EXPECT_EQ(testhost::AllocLog()[0].size, 80032u);  // two halves of width + 4 words
    ASSERT_TRUE(filter().Feed(strip));
    ASSERT_TRUE(filter().End());
    // 9999 elements: guard, elements, width, terminator = 10002 words.
    EXPECT_EQ(tap.pieces(), (std::vector<uintptr_t>{32000, 8008, 32000, 8008, 32000, 8008}));
    EXPECT_TRUE(RecordsMatch(records_, b));
}

TEST_P(Driver, SetUpAndEndWithNoDataBetween) {
    ASSERT_TRUE(filter().Begin({.width = 100}));
    EXPECT_EQ(testhost::LiveBlocks(), 1u);
    EXPECT_EQ(filter().End().value, 0);
    EXPECT_TRUE(records_.empty());
    EXPECT_EQ(testhost::LiveBlocks(), 0u);
    EXPECT_EQ(Area(filter()).lineState, kEolPending);
    EXPECT_EQ(Area(filter()).lineBuffers[0], nullptr);
}

TEST_P(Driver, SecondSetUpWithoutEndReleasesTheFirstBuffers) {
    ASSERT_TRUE(filter().Begin({.width = 8}));
    ASSERT_TRUE(filter().Feed(std::span(kThreeLines).first(3)));
    const void* first = testhost::AllocLog().at(0).block;
    testhost::Reset();
    ASSERT_TRUE(filter().Begin({.width = 8}));
    ASSERT_EQ(testhost::AllocLog().size(), 2u);
    EXPECT_FALSE(testhost::AllocLog()[0].isAlloc);  // released before the next is asked for
    EXPECT_EQ(testhost::AllocLog()[0].block, first);
    EXPECT_TRUE(testhost::AllocLog()[1].isAlloc);
    EXPECT_EQ(testhost::LiveBlocks(), 1u);
    records_.clear();
    ASSERT_TRUE(filter().Feed(kThreeLines));  // the new image starts afresh
    EXPECT_EQ(records_, kThreeLineRecords);
    EXPECT_TRUE(filter().End());
}

TEST_P(Driver, WidthsOutsideTheBuffersBoundsFailSetUp) {
    // Larger requests fail in the test host instead of reserving gigabytes.
    testhost::FailAllocAbove(1 << 24);
    struct WidthCase {
        int32_t width;
        uint32_t requested;  // 0: HostAlloc is not asked
        int32_t result;
    } const cases[] = {
        {0, 0, kNoMemory},
        {-1, 0, kNoMemory},
        {INT32_MIN, 0, kNoMemory},
        {536870908, 0, kNoMemory},  // 8 x width + 32 would not fit in 32 bits
        {INT32_MAX, 0, kNoMemory},
        {536870907, 4294967288u, kNoMemory},  // the largest accepted; the host has no such block
        {1, 40, 0},
        {1728, 13856, 0},
    };
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.width);
        testhost::Reset();
        testhost::FailAllocAbove(1 << 24);
        EXPECT_EQ(filter().Begin({.width = c.width}).value, c.result);
        if (c.requested == 0) {
            EXPECT_EQ(testhost::AllocCalls(), 0);
        } else {
            ASSERT_EQ(testhost::AllocCalls(), 1);
            EXPECT_EQ(testhost::AllocLog()[0].size, c.requested);
        }
        EXPECT_EQ(PassedCount(MSG_BEGIN_DATA), c.result == 0 ? 1u : 0u);
        if (c.result != 0) {
            EXPECT_EQ(Area(filter()).lineBuffers[0], nullptr);
            EXPECT_EQ(filter().Feed(kThreeLines).value, kNoMemory);  // no buffers: not decoded
            EXPECT_EQ(PassedCount(MSG_DATA), 0u);
        }
        EXPECT_EQ(filter().End().value, 0);
        EXPECT_EQ(testhost::LiveBlocks(), 0u);
    }
    EXPECT_TRUE(records_.empty());
}

TEST_P(Driver, EmptyChunksAddNothing) {
    std::vector<uint8_t> data = Reversed(kThreeLines);
    ASSERT_TRUE(filter().Begin({.width = 8, .fillOrder = 2}));
    testhost::Reset();
    // An empty first chunk does not prime the reader: the image still waits
    // for its first data.
    EXPECT_EQ(filter().Feed({}).value, 0);
    EXPECT_EQ(Area(filter()).lineState, kSetUp);
    ASSERT_TRUE(filter().Feed(std::span(data).first(3)));
    EXPECT_EQ(filter().Feed({}).value, 0);
    EXPECT_EQ(filter().Feed(std::span(data.data() + 3, size_t(0))).value, 0);
    ASSERT_TRUE(filter().Feed(std::span(data).subspan(3)));
    EXPECT_EQ(records_, kThreeLineRecords);
    // Only the two non-empty chunks were copied.
    EXPECT_EQ(testhost::AllocCalls(), 2);
    EXPECT_EQ(PassedCount(MSG_DATA), 5u);
    EXPECT_TRUE(filter().End());
}

// --- chunks with no usable line state ---------------------------------------

TEST_P(Driver, ChunksWithNoUsableLineStateAreNotDecoded) {
    struct Case {
        const char* name;
        std::function<void(host::Instance&)> setup;
        int32_t result;
    };
    const Case cases[] = {
        {"before any set-up", [](host::Instance&) {}, kNoMemory},
        {"after a failed set-up",
         [](host::Instance& f) { EXPECT_EQ(f.Begin({.width = 0}).value, kNoMemory); }, kNoMemory},
        {"after the end message",
         [](host::Instance& f) {
             ASSERT_TRUE(f.Begin({.width = 8}));
             ASSERT_TRUE(f.Feed(std::span(kThreeLines).first(4)));
             ASSERT_TRUE(f.End());
         },
         kNoMemory},
        {"after undecodable data",
         [](host::Instance& f) {
             ASSERT_TRUE(f.Begin({.width = 8}));
             EXPECT_EQ(f.Feed(Bits("1 0000001 11111111 11111111")).value, kBadCode);
         },
         kBadCode},
        {"after a failed send",
         [](host::Instance& f) {
             ASSERT_TRUE(f.Begin({.width = 8}));
             DataOutTap tap(f);
             tap.FailRecord(2, -7);
             EXPECT_EQ(f.Feed(kThreeLines).value, -7);
         },
         kBadCode},
    };
    for (int32_t fillOrder : {1, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", fill order " + std::to_string(fillOrder));
            std::vector<Record> records;
            host::Instance f(module(), kFilterId);
            Collect(f, records);
            ASSERT_TRUE(f.Negotiate());
            ASSERT_TRUE(f.SetAttribute(kTagFillOrder, fillOrder));
            c.setup(f);
            ASSERT_TRUE(f.SetAttribute(kTagFillOrder, fillOrder));
            size_t recordsBefore = records.size();
            DecoderState before = Snapshot(f);
            testhost::Reset();
            for (const auto& data : {kThreeLines, Bits("1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1")}) {
                EXPECT_EQ(f.Feed(data).value, c.result);
                EXPECT_TRUE(Unchanged(before, Snapshot(f)));
            }
            EXPECT_EQ(records.size(), recordsBefore);
            EXPECT_EQ(PassedCount(MSG_DATA), 0u);
            // The copy is still made first, and released.
            EXPECT_EQ(testhost::AllocCalls(), fillOrder == 1 ? 0 : 2);
            EXPECT_EQ(f.End().value, 0);
            EXPECT_EQ(testhost::LiveBlocks(), 0u);
        }
    }
}

// --- HostAlloc failing at each call in turn ----------------------------------

struct Step {
    uint32_t message;
    int32_t result;
    int allocsBefore, allocsAfter;
    DecoderState before, after;
};

// Text, negotiation, set-up, the chunks (fill order 2: one copy each), end,
// text released. Returns what each message did.
std::vector<Step> RunImage(host::Module& module, const std::vector<uint8_t>& data, int width, size_t chunk,
                           std::vector<Record>& records) {
    std::vector<Step> steps;
    host::Instance f(module, kFilterId);
    Collect(f, records);
    auto step = [&](uint32_t message, auto&& send) {
        Step s{message, 0, testhost::AllocCalls(), 0, Snapshot(f), {}};
        s.result = send().value;
        s.allocsAfter = testhost::AllocCalls();
        s.after = Snapshot(f);
        steps.push_back(s);
    };
    auto result = [](int32_t value) {
        host::Result r;
        r.value = value;
        return r;
    };
    step(MSG_SET_TEXT, [&] { return result(module.Call(&f.record(), MSG_SET_TEXT, reinterpret_cast<uintptr_t>("kestra"))); });
    step(MSG_BEGIN_DATA, [&] { return f.Begin({.width = width, .fillOrder = 2}); });
    for (size_t offset = 0; offset < data.size(); offset += chunk)
        step(MSG_DATA, [&] { return f.Feed(std::span(data).subspan(offset, std::min(chunk, data.size() - offset))); });
    step(MSG_END_DATA, [&] { return f.End(); });
    step(MSG_CLEAR_TEXT, [&] { return result(module.Call(&f.record(), MSG_CLEAR_TEXT)); });
    return steps;
}

TEST_P(Driver, HostAllocFailingAtEachCallInTurn) {
    Stream s = StreamWithPadding(4, 7);
    struct Image {
        const char* name;
        std::vector<uint8_t> data;
        int width;
        size_t chunk;
        const fixtures::Bitmap* bitmap;
    } const images[] = {
        {"three lines", Reversed(kThreeLines), 8, 3, nullptr},
        {"three lines without block", Reversed(kThreeLinesNoEofb), 8, 2, nullptr},
        {"libtiff stream", Reversed(s.strip), s.bitmap.width, 5, &s.bitmap},
    };
    for (const Image& image : images) {
        SCOPED_TRACE(image.name);
        size_t chunks = (image.data.size() + image.chunk - 1) / image.chunk;
        testhost::Reset();
        std::vector<Record> clean;
        RunImage(module(), image.data, image.width, image.chunk, clean);
        // The text copy, the set-up, a copy per chunk, the flush's copy.
        int total = testhost::AllocCalls();
        EXPECT_EQ(total, int(chunks) + 3);
        if (image.bitmap) {
            EXPECT_TRUE(RecordsMatch(clean, *image.bitmap));
        } else {
            EXPECT_EQ(clean, kThreeLineRecords);
        }
        EXPECT_EQ(testhost::LiveBlocks(), 0u);

        for (int failing = 1; failing <= total; ++failing) {
            SCOPED_TRACE("HostAlloc call " + std::to_string(failing) + " fails");
            testhost::Reset();
            testhost::FailAllocAt(failing);
            std::vector<Record> records;
            std::vector<Step> steps = RunImage(module(), image.data, image.width, image.chunk, records);
            EXPECT_EQ(testhost::LiveBlocks(), 0u);
            EXPECT_EQ(testhost::BadFrees(), 0);
            bool failedSetUp = false;
            for (const Step& st : steps) {
                if (st.allocsBefore < failing && failing <= st.allocsAfter) {
                    EXPECT_EQ(st.result, kNoMemory) << "message " << st.message;
                    if (st.message == MSG_DATA) {
                        EXPECT_TRUE(Unchanged(st.before, st.after));
                    }
                    failedSetUp = st.message == MSG_BEGIN_DATA;
                } else if (failedSetUp && st.message == MSG_DATA) {
                    EXPECT_EQ(st.result, kNoMemory);  // no buffers
                }
            }
            // A lost text copy or flush copy loses no line; a lost set-up loses all.
            if (failing == 1 || (failing == total && image.name != std::string("three lines without block"))) {
                EXPECT_EQ(records, clean);
            }
            if (failing == 2) {
                EXPECT_TRUE(records.empty());
            }
            // The text copy failed: the message was not passed on.
            EXPECT_EQ(PassedCount(MSG_SET_TEXT), failing == 1 ? 0u : 1u);
            EXPECT_EQ(PassedCount(MSG_END_DATA), 1u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Module, Driver, MODULE_VARIANTS, VariantName);

}  // namespace
}  // namespace moduletest
