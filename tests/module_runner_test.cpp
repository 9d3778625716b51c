// The host runner's own duties: readable results, the instance record it
// hands the module, reassembly of pieces, and its refusals.
#include <cstring>

#include "module_common.h"
#include "version.h"

namespace moduletest {
namespace {

// A composed value holds the code in its high half and the filter id in its low half: 0xEE981234
// gives 0xEE98, which is -4456 as a signed 16-bit number, and 0x1234. Only a matching id yields
// the named error; zero and positive results describe as an empty string.
TEST(RunnerDescribe, ComposedErrorsNameFilterCodeAndText) {
    struct Case {
        int32_t value;
        uint16_t filterId;
        std::string expected;
    } const cases[] = {
        {ComposeError(ERR_BAD_CODE, 0x1234), 0x1234,
         "filter 0x1234: error -4456 (0xEE98): " KESTRA_TEXT_BAD_CODE},
        {ComposeError(ERR_NO_MEMORY, 0x1234), 0x1234,
         "filter 0x1234: error -4500 (0xEE6C): the module could not allocate memory"},
        {ComposeError(ERR_NO_MEMORY, 0), 0, "filter 0x0000: error -4500 (0xEE6C): the module could not allocate memory"},
        {-7, 0x1234, "filter 0x1234: failed with result -7"},
        // A code composed with another filter's id is not this filter's error.
        {ComposeError(ERR_BAD_CODE, 0x0001), 0x1234,
         "filter 0x1234: failed with result " + std::to_string(ComposeError(ERR_BAD_CODE, 0x0001))},
        {0, 0x1234, ""},
        {5, 0x1234, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(host::DescribeResult(c.value, c.filterId), c.expected);
    // The cases above use the macro on the expected side, so a changed wording would show only
    // here.
    EXPECT_EQ(std::string(KESTRA_TEXT_BAD_CODE), "Invalid compression code; make sure input is good.");
}

TEST(RunnerInstance, RecordAndPrivateAreaAreSetUpForTheModule) {
    testhost::Reset();
    host::Module module(ModulePath());
    host::Instance filter(module, 0xBEEF);
    FilterInstance& record = filter.record();
    EXPECT_EQ(record.privateOffset, host::kPrivateOffset);
    EXPECT_EQ(record.filterId, 0xBEEF);
    EXPECT_NE(record.downstreamHandle, 0u);
    EXPECT_NE(record.notifyHandle, 0u);
    EXPECT_NE(record.dataOutHandle, 0u);
    EXPECT_EQ(filter.privateArea(), reinterpret_cast<uint8_t*>(&record) + host::kPrivateOffset);
    // Compared before any other message is sent, over as many bytes as the module asks for: the
    // module must find its area zeroed.
    std::vector<uint8_t> zeros(module.PrivateSize(), 0);
    EXPECT_EQ(std::memcmp(filter.privateArea(), zeros.data(), zeros.size()), 0);

    host::Result failed = filter.Begin({.width = 0});
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.value, ComposeError(ERR_NO_MEMORY, 0xBEEF));
    EXPECT_EQ(failed.message, host::DescribeResult(failed.value, 0xBEEF));

    ASSERT_TRUE(filter.Begin({.width = 8}));
    // With width 8 the first bit completes a line and 0000001 is then undecodable. The failed
    // chunk leaves the image open, so End is still due and succeeds.
    host::Result bad = filter.Feed(Bits("1 0000001 11111111 11111111"));
    EXPECT_EQ(bad.message, "filter 0xBEEF: error -4456 (0xEE98): Invalid compression code; make sure input is good.");
    EXPECT_TRUE(filter.End());
}

TEST(RunnerInstance, RefusesChunksThatDoNotFitSixteenBits) {
    testhost::Reset();
    host::Module module(ModulePath());
    host::Instance filter(module);
    // One byte more than a 16-bit count can hold: the low half of 65536 is 0, so the module would
    // take the chunk for an empty one.
    std::vector<uint8_t> big(65536, 0xFF);
    ASSERT_TRUE(filter.Begin({.width = 8}));
    EXPECT_THROW(filter.Feed(big), std::invalid_argument);
    EXPECT_TRUE(filter.End());
    // The last argument is the chunk size, refused at both ends: 0 and 65536.
    EXPECT_THROW(filter.Decode({.width = 8}, big, 0), std::invalid_argument);
    EXPECT_THROW(filter.Decode({.width = 8}, big, 65536), std::invalid_argument);
    EXPECT_THROW(host::Module("/nonexistent/libkestra.so"), std::runtime_error);
}

TEST(RunnerInstance, SinkExceptionsComeOutAfterTheImageIsEnded) {
    testhost::Reset();
    host::Module module(ModulePath());
    {
        host::Instance filter(module);
        int seen = 0;
        filter.SetRecordSink([&](std::span<const int32_t>) {
            if (++seen == 2) throw std::runtime_error("disk full");
        });
        std::vector<uint8_t> lines = Bits("1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1");
        // One byte per chunk, so the throw comes with input still unsent; the exception has to
        // wait until the module has had its end message.
        EXPECT_THROW(filter.Decode({.width = 8}, lines, 1), std::runtime_error);
        EXPECT_EQ(testhost::LiveBlocks(), 0u);  // the module released its buffers
        EXPECT_EQ(seen, 2);
        // The instance is usable again.
        filter.SetRecordSink({});
        EXPECT_TRUE(filter.Decode({.width = 8}, lines, 3));
        // The count runs on across images and includes the record whose sink threw: 2 from the
        // broken decode, then one for each of the 24 one-bit lines, even with no sink set.
        EXPECT_EQ(filter.recordCount(), 2u + 24u);
    }
    EXPECT_EQ(testhost::LiveBlocks(), 0u);
}

TEST(RunnerInstance, DestroyingAnInstanceEndsItsOpenImage) {
    testhost::Reset();
    host::Module module(ModulePath());
    {
        host::Instance filter(module);
        ASSERT_TRUE(filter.Begin({.width = 64}));
        // The block that set-up allocated; no End follows, so only the destructor can bring the
        // count to 0.
        EXPECT_EQ(testhost::LiveBlocks(), 1u);
    }
    EXPECT_EQ(testhost::LiveBlocks(), 0u);
}

// A stand-in module that sends the data-out target what it is told to.
std::vector<std::vector<int32_t>> gPieces;
// Ignores the chunk it is given and sends each entry of gPieces as one piece, its size in bytes.
// It stops at the first negative answer and returns it, as the result of the data message.
int32_t VEXAPI PieceModule(FilterInstance* instance, uint32_t message, uintptr_t, uintptr_t) {
    if (message == MSG_GET_PRIVATE_SIZE) return 16;
    if (message != MSG_DATA) return 0;
    for (const auto& piece : gPieces) {
        int32_t r = instance->dataOutProc(instance->dataOutHandle, MSG_DATA, piece.size() * 4,
                                          reinterpret_cast<uintptr_t>(piece.data()));
        if (r < 0) return r;
    }
    return 0;
}

TEST(RunnerInstance, ReassemblesPiecesAndRejectsMalformedOnes) {
    host::Module module(&PieceModule);
    host::Instance filter(module, 7);
    std::vector<Record> records;
    Collect(filter, records);
    std::vector<int32_t> first(8000, 5), second(8000, 6);
    first[0] = 0;
    // The first two pieces hold 8000 values, 32000 bytes each, and carry no closing -1, so the
    // record goes on into the third: 8000 + 8000 + 3 = 16003 values. The fourth piece is a record
    // of its own.
    gPieces = {first, second, {7, 9, -1}, {0, 3, -1}};
    ASSERT_TRUE(filter.Feed({}));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].size(), 16003u);
    EXPECT_EQ(records[0][8000], 6);
    EXPECT_EQ(records[0].back(), -1);
    EXPECT_EQ(records[1], (Record{0, 3, -1}));
    EXPECT_EQ(filter.recordCount(), 2u);

    // One value more than the full pieces accepted above. The refusal comes back as a failed
    // Result that names the size, not as an exception.
    gPieces = {std::vector<int32_t>(8001, 1)};  // 32004 bytes
    host::Result r = filter.Feed({});
    EXPECT_FALSE(r);
    EXPECT_NE(r.message.find("piece of 32004 bytes"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace moduletest
