// Bounds the module decides where the protocol leaves them open, in the cases
// the protocol and driver tests do not reach: a text longer than a 32-bit
// allocation size, text messages with a null instance, an empty chunk without
// an address in every line state, a chunk sent again after its copy failed,
// a send failing inside a record of several pieces, and a set-up failing
// while an image still holds its buffers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "module_common.h"

namespace moduletest {
namespace {

constexpr uint16_t kFilterId = 0x0B0B;
constexpr int32_t kNoMemory = ComposeError(ERR_NO_MEMORY, kFilterId);
constexpr int32_t kBadCode = ComposeError(ERR_BAD_CODE, kFilterId);

size_t PassedCount(uint32_t messageNumber) {
    size_t n = 0;
    for (const auto& p : testhost::Passed()) n += (p.message & 0xFFFF) == messageNumber;
    return n;
}

// A read-only text of any length, 4 GiB and more included, that costs 4 MiB
// of memory: one block of 'a's mapped again and again, then a block that
// ends the text with its zero.
class HugeText {
public:
    explicit HugeText(size_t length) {
        size_t slots = length / kBlock + 1;
        size_ = slots * kBlock;
        void* base = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return;
        base_ = static_cast<char*>(base);
        int letters = Block(kBlock), tail = Block(length % kBlock);
        bool ok = letters >= 0 && tail >= 0;
        for (size_t i = 0; ok && i < slots; ++i)
            ok = mmap(base_ + i * kBlock, kBlock, PROT_READ, MAP_SHARED | MAP_FIXED, i + 1 < slots ? letters : tail,
                      0) != MAP_FAILED;
        if (letters >= 0) close(letters);
        if (tail >= 0) close(tail);
        if (!ok) {
            munmap(base_, size_);
            base_ = nullptr;
        }
    }
    ~HugeText() {
        if (base_) munmap(base_, size_);
    }
    const char* text() const { return base_; }

private:
    static constexpr size_t kBlock = size_t(2) << 20;
    // A file of kBlock bytes: 'a' before `zeroAt`, zeros from there on.
    static int Block(size_t zeroAt) {
        int fd = memfd_create("kestra-text", 0);
        if (fd < 0 || ftruncate(fd, kBlock) != 0) return -1;
        void* p = mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return -1;
        std::memset(p, 'a', zeroAt);
        munmap(p, kBlock);
        return fd;
    }
    char* base_ = nullptr;
    size_t size_ = 0;
};

// HostAlloc takes a 32-bit size, so a text whose length and zero do not fit
// in it cannot be copied: MSG_SET_TEXT fails with ERR_NO_MEMORY, as when the
// block cannot be had, without asking for a block whose size would have
// wrapped (0 or 1 bytes for 4 GiB of text). The largest text that fits is
// asked for whole.
TEST(HardeningText, TextLongerThanAnAllocationSizeFails) {
    if (sizeof(size_t) <= 4) GTEST_SKIP() << "a 32-bit process cannot hold such a text";
    testhost::Reset();
    testhost::FailAllocAbove(1u << 20);  // the host has no 4 GiB block to give
    host::Module module(&VexMain);
    host::Instance filter(module, kFilterId);
    struct Case {
        size_t length;
        uint32_t requested;  // 0: HostAlloc must not be asked
    } const cases[] = {
        {size_t(UINT32_MAX) - 1, UINT32_MAX},  // length and zero fill the 32 bits exactly
        {size_t(UINT32_MAX), 0},               // one more would wrap to 0
        {size_t(UINT32_MAX) + 1, 0},           // ... or to 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        HugeText text(c.length);
        ASSERT_NE(text.text(), nullptr) << "cannot map the text";
        ASSERT_EQ(module.Call(&filter.record(), MSG_SET_TEXT, reinterpret_cast<uintptr_t>("old")), 0);
        testhost::Reset();
        testhost::FailAllocAbove(1u << 20);
        EXPECT_EQ(module.Call(&filter.record(), MSG_SET_TEXT, reinterpret_cast<uintptr_t>(text.text())), kNoMemory);
        const auto& log = testhost::AllocLog();
        ASSERT_GE(log.size(), 1u);
        EXPECT_FALSE(log[0].isAlloc);  // the old copy released first
        if (c.requested == 0) {
            EXPECT_EQ(testhost::AllocCalls(), 0);
        } else {
            ASSERT_EQ(testhost::AllocCalls(), 1);
            EXPECT_EQ(log[1].size, c.requested);
        }
        EXPECT_EQ(PassedCount(MSG_SET_TEXT), 0u);
        EXPECT_EQ(testhost::LiveBlocks(), 0u);
    }
    EXPECT_EQ(module.Call(&filter.record(), MSG_CLEAR_TEXT), 0);
    EXPECT_EQ(testhost::AllocLog().size(), 1u);  // nothing left to release
}

class Bounds : public ModuleTest {};

// The text belongs to the module, not to an instance: with a null instance it
// is copied, replaced and released like any other, and passed on.
TEST_P(Bounds, TextWithANullInstance) {
    EXPECT_EQ(module().Call(nullptr, MSG_SET_TEXT, reinterpret_cast<uintptr_t>("first")), 0);
    EXPECT_EQ(module().Call(nullptr, MSG_SET_TEXT, reinterpret_cast<uintptr_t>("second")), 0);
    EXPECT_EQ(testhost::LiveBlocks(), 1u);
    EXPECT_EQ(module().Call(nullptr, MSG_CLEAR_TEXT), 0);
    EXPECT_EQ(testhost::LiveBlocks(), 0u);
    ASSERT_EQ(testhost::AllocLog().size(), 4u);
    EXPECT_EQ(testhost::AllocLog()[2].size, 7u);
    EXPECT_EQ(PassedCount(MSG_SET_TEXT), 2u);
    EXPECT_EQ(PassedCount(MSG_CLEAR_TEXT), 1u);
    for (const auto& p : testhost::Passed()) EXPECT_EQ(p.instance, nullptr);
}

// Width 8: all white; black pels 2 and 3; all black; end-of-facsimile block.
const std::vector<uint8_t> kThreeLines =
    Bits("1  001 0111 11 1  000010 001 000101 00110101  000000000001 000000000001");
const std::vector<Record> kThreeLineRecords = {{0, 8, -1}, {0, 2, 4, 8, -1}, {0, 0, 8, 8, -1}};

// An empty chunk may come without an address: in every line state it reads
// nothing, changes nothing and gets the result of an empty chunk there.
TEST_P(Bounds, EmptyChunkWithoutAnAddressInEveryState) {
    struct Case {
        const char* name;
        size_t before;    // bytes of the three lines fed first (SIZE_MAX: none, no set-up)
        bool undecodable; // feed an undecodable chunk first instead
        bool ended;       // send the end message first
        int32_t result;
        int32_t lineState;
    } const cases[] = {
        {"before any set-up", SIZE_MAX, false, false, kNoMemory, 0},
        {"set up, no data yet", 0, false, false, 0, -1},
        {"inside the first line", 1, false, false, 0, 0},
        {"inside the third line", 5, false, false, 0, 0},
        {"end-of-line check pending", 7, false, false, 0, -3},
        {"image ended", 8, false, false, 0, -2},
        {"after undecodable data", 0, true, false, kBadCode, 0},
        {"after the end message", 8, false, true, kNoMemory, -2},
    };
    for (int32_t fillOrder : {1, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", fill order " + std::to_string(fillOrder));
            host::Instance filter(module(), kFilterId);
            std::vector<Record> records;
            Collect(filter, records);
            std::vector<uint8_t> data = fillOrder == 2 ? Reversed(kThreeLines) : kThreeLines;
            if (c.before != SIZE_MAX) {
                ASSERT_TRUE(filter.Begin({.width = 8, .fillOrder = fillOrder}));
                if (c.undecodable) {
                    std::vector<uint8_t> bad = Bits("0000001 1111111 11111111 11111111");
                    if (fillOrder == 2) bad = Reversed(bad);
                    ASSERT_EQ(filter.Feed(bad).value, kBadCode);
                }
                if (c.before > 0) {
                    ASSERT_TRUE(filter.Feed(std::span(data).first(c.before)));
                }
                if (c.ended) {
                    ASSERT_TRUE(filter.End());
                }
            } else {
                ASSERT_TRUE(filter.Negotiate());
                ASSERT_TRUE(filter.SetAttribute(kTagFillOrder, fillOrder));
            }
            FilterPrivate before = Area(filter);
            testhost::Reset();
            EXPECT_EQ(module().Call(&filter.record(), MSG_DATA, 0, 0), c.result);
            EXPECT_EQ(testhost::AllocCalls(), 0);  // an empty chunk is never copied
            const FilterPrivate& after = Area(filter);
            EXPECT_EQ(after.lineState, c.lineState);
            EXPECT_EQ(after.lineState, before.lineState);
            // Nothing but the input pointers, which now stand on the empty chunk.
            DecodeState a = after.decodeState, b = before.decodeState;
            a.inputCursor = a.inputEnd = b.inputCursor = b.inputEnd = nullptr;
            EXPECT_EQ(std::memcmp(&a, &b, sizeof(DecodeState)), 0);
            EXPECT_EQ(PassedCount(MSG_DATA), c.result == 0 ? 1u : 0u);
            // An image under way goes on as if the empty chunk had not come.
            if (c.result == 0 && !c.ended) {
                ASSERT_TRUE(filter.Feed(std::span(data).subspan(c.before)));
                EXPECT_TRUE(filter.End());
                EXPECT_EQ(records, kThreeLineRecords);
            }
        }
    }
}

// A chunk whose bit-reversed copy cannot be allocated is not decoded and
// leaves everything as it was, so the host can send it again and the image
// decodes whole.
TEST_P(Bounds, ChunkSentAgainAfterItsCopyFailed) {
    fixtures::Bitmap b = fixtures::RandomRuns(77, 9, 99, 6);
    std::vector<uint8_t> strip = fixtures::EncodeG4(b, {.fillOrder = 2}).at(0);
    constexpr size_t kChunk = 5;
    size_t chunks = (strip.size() + kChunk - 1) / kChunk;
    for (size_t failing = 0; failing < chunks; ++failing) {
        SCOPED_TRACE("the copy of chunk " + std::to_string(failing) + " fails once");
        host::Instance filter(module(), kFilterId);
        std::vector<Record> records;
        Collect(filter, records);
        ASSERT_TRUE(filter.Begin({.width = b.width, .fillOrder = 2}));
        for (size_t i = 0; i < chunks; ++i) {
            auto chunk = std::span(strip).subspan(i * kChunk, std::min(kChunk, strip.size() - i * kChunk));
            if (i == failing) {
                size_t sent = records.size();
                testhost::FailAllocAt(1);
                EXPECT_EQ(filter.Feed(chunk).value, kNoMemory);
                EXPECT_EQ(records.size(), sent);
            }
            ASSERT_TRUE(filter.Feed(chunk));
        }
        EXPECT_TRUE(filter.End());
        EXPECT_TRUE(RecordsMatch(records, b));
    }
}

// Pieces of a record: the data-out target fails the n-th piece of the image.
struct PieceFailure {
    TargetProc forward;
    uint32_t forwardHandle;
    int failAt;
    int pieces = 0;
    int afterFailure = 0;  // pieces sent after the failed one
};
PieceFailure* pieceFailure = nullptr;

int32_t VEXAPI FailingDataOut(uint32_t, uint32_t message, uintptr_t param1, uintptr_t param2) {
    PieceFailure& f = *pieceFailure;
    ++f.pieces;
    if (f.pieces > f.failAt) ++f.afterFailure;
    if (f.pieces == f.failAt) return -7;
    return f.forward(f.forwardHandle, message, param1, param2);
}

// A send that fails on a later piece of a record, not its first: the result
// is the target's, no further piece follows, nothing more is decoded, and the
// end message releases the buffers without a flush.
TEST_P(Bounds, SendFailingInsideARecord) {
    fixtures::Bitmap b(10000, 3);
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) b.row(y)[x] = uint8_t((x + y) % 2);
    std::vector<uint8_t> strip = fixtures::EncodeG4(b).at(0);
    for (int failAt : {2, 4, 6}) {  // the second piece of each record (32000 + 8008 bytes)
        SCOPED_TRACE(failAt);
        host::Instance filter(module(), kFilterId);
        std::vector<Record> records;
        Collect(filter, records);
        ASSERT_TRUE(filter.Begin({.width = b.width}));
        PieceFailure f{filter.record().dataOutProc, filter.record().dataOutHandle, failAt};
        pieceFailure = &f;
        filter.record().dataOutProc = &FailingDataOut;
        EXPECT_EQ(filter.Feed(strip).value, -7);
        EXPECT_EQ(f.afterFailure, 0);
        EXPECT_EQ(Area(filter).failureFlag, 1);
        EXPECT_EQ(filter.Feed(strip).value, kBadCode);
        testhost::Reset();
        EXPECT_EQ(filter.End().value, 0);
        EXPECT_EQ(testhost::AllocCalls(), 0);  // no flush
        EXPECT_EQ(f.pieces, failAt);
        EXPECT_EQ(records.size(), size_t(failAt / 2 - 1));
        filter.record().dataOutProc = f.forward;
        pieceFailure = nullptr;
        EXPECT_EQ(testhost::LiveBlocks(), 0u);
    }
}

// A set-up that fails while an image still holds its buffers (no end message
// came) releases them first; afterwards there are no buffers, so data fails
// and the end message has nothing to do.
TEST_P(Bounds, SetUpFailingWhileAnImageHoldsItsBuffers) {
    struct Case {
        const char* name;
        int32_t width;
        bool failAlloc;
    } const cases[] = {{"width 0", 0, false}, {"width too large", 536870908, false}, {"no memory", 8, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::Instance filter(module(), kFilterId);
        std::vector<Record> records;
        Collect(filter, records);
        ASSERT_TRUE(filter.Begin({.width = 8}));
        ASSERT_TRUE(filter.Feed(std::span(kThreeLines).first(4)));
        ASSERT_EQ(testhost::LiveBlocks(), 1u);
        if (c.failAlloc) testhost::FailAllocAt(1);
        EXPECT_EQ(filter.Begin({.width = c.width}).value, kNoMemory);
        EXPECT_EQ(testhost::LiveBlocks(), 0u);
        EXPECT_EQ(Area(filter).lineBuffers[0], nullptr);
        size_t sent = records.size();
        EXPECT_EQ(filter.Feed(std::span(kThreeLines).subspan(4)).value, kNoMemory);
        testhost::Reset();
        EXPECT_EQ(filter.End().value, 0);
        EXPECT_EQ(testhost::AllocLog().size(), 0u);
        EXPECT_EQ(records.size(), sent);
    }
}

INSTANTIATE_TEST_SUITE_P(Module, Bounds, MODULE_VARIANTS, VariantName);

}  // namespace
}  // namespace moduletest
