// The message protocol of VexMain: what is handled, what is passed on to
// DefaultFilterProc and with which parameters, composed error results, the
// text copy, the attribute negotiation and the module handle. Every case runs
// against the module units linked into this program and against libkestra.so
// loaded by the runner.
#include <dlfcn.h>

#include <cstring>
#include <functional>

#include "module_common.h"

namespace moduletest {
namespace {

using testhost::PassedMessage;

constexpr uint16_t kFilterId = 0x1234;
constexpr int32_t kNoMemory = ComposeError(ERR_NO_MEMORY, kFilterId);
constexpr int32_t kBadCode = ComposeError(ERR_BAD_CODE, kFilterId);
static_assert(uint32_t(kNoMemory) == 0xEE6C1234u && uint32_t(kBadCode) == 0xEE981234u);

// Width 8: an all-white line (V0), then 1 0000001 and ones: 0000001 starts an
// extension code, which the decoder does not support, and no end-of-line code
// follows.
const std::vector<uint8_t> kUndecodable = Bits("1 0000001 11111111 11111111 11111111");
// Width 8: one V0 line, then 0000001 1111, all within the last 16 bits, so
// only the four zero bytes of the end message let the decoder reach them.
const std::vector<uint8_t> kUndecodableAtFlush = Bits("1 0000001 1111");
// Width 8: one V0 line that only the end message's zero bytes complete.
const std::vector<uint8_t> kLineAtFlush = Bits("1");

std::vector<PassedMessage> PassedWith(uint32_t messageNumber) {
    std::vector<PassedMessage> found;
    for (const PassedMessage& p : testhost::Passed())
        if ((p.message & 0xFFFF) == messageNumber) found.push_back(p);
    return found;
}

int32_t SendData(host::Module& module, host::Instance& filter, const std::vector<uint8_t>& data) {
    return module.Call(&filter.record(), MSG_DATA, data.size(), reinterpret_cast<uintptr_t>(data.data()));
}

using ProtocolTest = ModuleTest;

// --- pass-through -----------------------------------------------------------

struct PassCase {
    const char* name;
    uint32_t message;
    uintptr_t param1;
    uintptr_t param2;
    bool nullInstance;
};

class PassThrough : public ModuleTest {};

TEST_P(PassThrough, UnhandledMessagesArePassedOnWhole) {
    const PassCase cases[] = {
        {"neighbour 1329", 1329, 11, 22, false},
        {"neighbour 1330", 1330, 0, 0, false},
        {"neighbour 1537", 1537, 0xFFFFFFFF, 1, false},
        {"inbound declaration 768", MSG_DECLARE_ATTR, 1, 0x40100, false},
        {"unknown with high bits", 0x00050999, 7, 8, false},
        {"unknown, every high bit", 0xFFFF0777, 3, 4, false},
        {"unknown, null instance", 0x00020999, 5, 6, true},
    };
    host::Instance filter(module(), kFilterId);
    for (int32_t defaultResult : {-5, 0, 77}) {
        for (const PassCase& c : cases) {
            SCOPED_TRACE(c.name);
            testhost::Reset();
            testhost::SetDefaultResult(defaultResult);
            FilterInstance* instance = c.nullInstance ? nullptr : &filter.record();
            EXPECT_EQ(module().Call(instance, c.message, c.param1, c.param2), defaultResult);
            ASSERT_EQ(testhost::Passed().size(), 1u);
            const PassedMessage& p = testhost::Passed()[0];
            EXPECT_EQ(p.instance, instance);
            EXPECT_EQ(p.message, c.message);
            EXPECT_EQ(p.param1, c.param1);
            EXPECT_EQ(p.param2, c.param2);
            EXPECT_EQ(testhost::AllocCalls(), 0);
        }
    }
}

TEST_P(PassThrough, QueriesAreAnsweredWithoutPassingOn) {
    host::Instance filter(module(), kFilterId);
    testhost::SetDefaultResult(-5);
    struct Query {
        const char* name;
        uint32_t message;
        bool nullInstance;
    } const queries[] = {
        {"private size", MSG_GET_PRIVATE_SIZE, false},
        {"private size, null instance", MSG_GET_PRIVATE_SIZE, true},
        {"private size, high bits", 0x00010502, true},
        {"module", MSG_GET_MODULE, false},
        {"module, null instance", MSG_GET_MODULE, true},
        {"module, high bits", 0x00010221, false},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(q.name);
        uintptr_t cell = 0xDEAD;
        int32_t result = module().Call(q.nullInstance ? nullptr : &filter.record(), q.message, 0,
                                       reinterpret_cast<uintptr_t>(&cell));
        if ((q.message & 0xFFFF) == MSG_GET_PRIVATE_SIZE) {
            EXPECT_EQ(result, int32_t(kPrivateAreaSize));
            EXPECT_EQ(cell, 0xDEADu);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(cell, module().Handle());
            EXPECT_NE(cell, 0u);
        }
    }
    // With no cell there is nowhere to write, and nothing else happens.
    EXPECT_EQ(module().Call(nullptr, MSG_GET_MODULE, 0, 0), 0);
    EXPECT_EQ(module().Call(&filter.record(), MSG_GET_MODULE, 0, 0), 0);
    EXPECT_TRUE(testhost::Passed().empty());
}

TEST_P(PassThrough, PrivateSizeCoversThePrivateArea) {
    uint32_t size = module().PrivateSize();
    EXPECT_GE(size, sizeof(FilterPrivate));
    EXPECT_GE(size, 100u);
#if defined(_WIN32) && !defined(_WIN64)
    EXPECT_EQ(size, 100u);
#else
    // Wider pointers: the record itself, never less than the module writes.
    EXPECT_EQ(size, std::max<uint32_t>(100, sizeof(FilterPrivate)));
#endif
}

TEST_P(PassThrough, ModuleHandleIsTheLoadAddressOfTheModulesCode) {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<const void*>(module().entry()), &info), 0);
    EXPECT_EQ(module().Handle(), reinterpret_cast<uintptr_t>(info.dli_fbase));
    // The same handle for every instance.
    host::Instance first(module(), 1), second(module(), 2);
    for (host::Instance* filter : {&first, &second}) {
        uintptr_t cell = 0;
        EXPECT_EQ(module().Call(&filter->record(), MSG_GET_MODULE, 0, reinterpret_cast<uintptr_t>(&cell)), 0);
        EXPECT_EQ(cell, module().Handle());
    }
}

TEST_P(PassThrough, SuccessfulDataIsPassedOnWithItsParametersWhole) {
    host::Instance filter(module(), kFilterId);
    std::vector<Record> records;
    Collect(filter, records);
    ASSERT_TRUE(filter.Begin({.width = 8}));
    testhost::Reset();
    testhost::SetDefaultResult(42);
    std::vector<uint8_t> data = Bits("1 1 1 1 1 1 1 1   1 1 1 1 1 1 1 1   1 1 1 1 1 1 1 1");
    // Only the low 16 bits of param1 count the bytes; the high bits of the
    // message and of param1 are passed on.
    uintptr_t param1 = 0x00070000 | data.size();
    uint32_t message = 0x00030000 | MSG_DATA;
    EXPECT_EQ(module().Call(&filter.record(), message, param1, reinterpret_cast<uintptr_t>(data.data())), 42);
    ASSERT_EQ(testhost::Passed().size(), 1u);
    EXPECT_EQ(testhost::Passed()[0].message, message);
    EXPECT_EQ(testhost::Passed()[0].param1, param1);
    EXPECT_EQ(testhost::Passed()[0].param2, reinterpret_cast<uintptr_t>(data.data()));
    // 24 V0 codes: 8 lines are complete with 16 bits behind them.
    EXPECT_EQ(records.size(), 8u);
    EXPECT_TRUE(filter.End());
}

INSTANTIATE_TEST_SUITE_P(Module, PassThrough, MODULE_VARIANTS, VariantName);

// --- composed errors --------------------------------------------------------

class ComposedErrors : public ModuleTest {};

struct ErrorCase {
    const char* name;
    uint32_t message;       // the message whose result is checked
    int32_t expected;       // its result
    size_t defaultCalls;    // DefaultFilterProc calls for it
    // Runs everything up to and including that message; returns its result.
    std::function<int32_t(host::Module&, host::Instance&)> run;
};

TEST_P(ComposedErrors, EachFailureGivesItsResultAndPassesOnAsTheTableSays) {
    auto begin = [](host::Instance& filter, int32_t fillOrder) {
        ASSERT_TRUE(filter.Begin({.width = 8, .fillOrder = fillOrder}));
    };
    const ErrorCase cases[] = {
        {"set-up cannot allocate", MSG_BEGIN_DATA, kNoMemory, 0,
         [](host::Module&, host::Instance& filter) {
             testhost::FailAllocAt(1);
             return filter.Begin({.width = 8}).value;
         }},
        {"undecodable data", MSG_DATA, kBadCode, 0,
         [&](host::Module& m, host::Instance& filter) {
             begin(filter, 1);
             return SendData(m, filter, kUndecodable);
         }},
        {"chunk copy cannot allocate", MSG_DATA, kNoMemory, 0,
         [&](host::Module& m, host::Instance& filter) {
             begin(filter, 2);
             testhost::FailAllocAt(1);
             return SendData(m, filter, Reversed(kUndecodable));
         }},
        {"data-out fails during a chunk", MSG_DATA, -7, 0,
         [&](host::Module& m, host::Instance& filter) {
             begin(filter, 1);
             DataOutTap tap(filter);
             tap.FailRecord(1, -7);
             return SendData(m, filter, kUndecodable);
         }},
        {"flush meets undecodable data", MSG_END_DATA, kBadCode, 1,
         [&](host::Module& m, host::Instance& filter) {
             begin(filter, 1);
             EXPECT_EQ(SendData(m, filter, kUndecodableAtFlush), 0);
             return filter.End().value;
         }},
        {"data-out fails during the flush", MSG_END_DATA, -9, 1,
         [&](host::Module& m, host::Instance& filter) {
             begin(filter, 1);
             EXPECT_EQ(SendData(m, filter, kLineAtFlush), 0);
             DataOutTap tap(filter);
             tap.FailRecord(1, -9);
             return filter.End().value;
         }},
        {"flush copy cannot allocate", MSG_END_DATA, kNoMemory, 1,
         [&](host::Module& m, host::Instance& filter) {
             begin(filter, 2);
             EXPECT_EQ(SendData(m, filter, Reversed(kLineAtFlush)), 0);
             testhost::FailAllocAt(1);
             return filter.End().value;
         }},
        {"text copy cannot allocate", MSG_SET_TEXT, kNoMemory, 0,
         [](host::Module& m, host::Instance& filter) {
             testhost::FailAllocAt(1);
             return m.Call(&filter.record(), MSG_SET_TEXT, reinterpret_cast<uintptr_t>("abc"));
         }},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        testhost::Reset();
        testhost::SetDefaultResult(0);
        {
            host::Instance filter(module(), kFilterId);
            EXPECT_EQ(c.run(module(), filter), c.expected);
            EXPECT_EQ(PassedWith(c.message & 0xFFFF).size(), c.defaultCalls);
        }  // the runner ends an open image
        EXPECT_EQ(testhost::LiveBlocks(), 0u);
    }
}

TEST_P(ComposedErrors, NullInstanceIsNeverDereferenced) {
    testhost::SetDefaultResult(9);
    host::Instance filter(module(), kFilterId);
    ASSERT_TRUE(filter.Negotiate());
    testhost::Reset();
    testhost::SetDefaultResult(9);

    // No private area: set-up and data fail as if the buffers could not be
    // had, composed with filter id 0, and are not passed on.
    EXPECT_EQ(module().Call(nullptr, MSG_BEGIN_DATA), ComposeError(ERR_NO_MEMORY, 0));
    std::vector<uint8_t> data = Bits("1 1 1");
    EXPECT_EQ(module().Call(nullptr, MSG_DATA, data.size(), reinterpret_cast<uintptr_t>(data.data())),
              ComposeError(ERR_NO_MEMORY, 0));
    EXPECT_TRUE(testhost::Passed().empty());
    // The end message is passed on in every case.
    EXPECT_EQ(module().Call(nullptr, MSG_END_DATA), 9);
    // No targets: the table is still filled, the value recorded and translated.
    EXPECT_EQ(module().Call(nullptr, MSG_NEGOTIATE), 9);
    EXPECT_EQ(module().Call(nullptr, MSG_ATTR_VALUE, kTagFillOrder, 2), 9);
    ASSERT_EQ(testhost::Passed().size(), 3u);
    EXPECT_EQ(testhost::Passed()[2].message, MSG_ATTR_VALUE | MSG_TRANSLATED);
    EXPECT_EQ(testhost::Passed()[2].param2, 1u);
    EXPECT_TRUE(filter.downstreamMessages().size() == 6 && filter.notifyMessages().empty());
    // A failed text copy composes with filter id 0.
    testhost::FailAllocAt(1);
    EXPECT_EQ(module().Call(nullptr, MSG_SET_TEXT, reinterpret_cast<uintptr_t>("x")), ComposeError(ERR_NO_MEMORY, 0));
    EXPECT_EQ(testhost::AllocCalls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Module, ComposedErrors, MODULE_VARIANTS, VariantName);

// --- the text copy ----------------------------------------------------------

class TextCopy : public ModuleTest {};

TEST_P(TextCopy, CopyIsSizedReplacedAndReleasedInOrder) {
    host::Instance filter(module(), kFilterId);
    auto setText = [&](const char* text) {
        return module().Call(&filter.record(), MSG_SET_TEXT, reinterpret_cast<uintptr_t>(text));
    };
    const auto& log = testhost::AllocLog();

    EXPECT_EQ(setText("abc"), 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].isAlloc);
    EXPECT_EQ(log[0].size, 4u);
    EXPECT_EQ(log[0].flags, 0u);
    EXPECT_EQ(std::memcmp(log[0].block, "abc", 4), 0);  // the terminating zero too
    const void* first = log[0].block;

    EXPECT_EQ(setText("kestra"), 0);  // the first copy goes before the next is asked for
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[1].isAlloc);
    EXPECT_EQ(log[1].block, first);
    EXPECT_TRUE(log[2].isAlloc);
    EXPECT_EQ(log[2].size, 7u);
    EXPECT_EQ(std::memcmp(log[2].block, "kestra", 7), 0);

    EXPECT_EQ(setText(""), 0);  // an empty text is still copied: its zero
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[4].size, 1u);

    EXPECT_EQ(setText(nullptr), 0);  // param1 0 only releases
    ASSERT_EQ(log.size(), 6u);
    EXPECT_FALSE(log[5].isAlloc);

    EXPECT_EQ(module().Call(&filter.record(), MSG_CLEAR_TEXT), 0);  // no copy: nothing to release
    EXPECT_EQ(log.size(), 6u);

    EXPECT_EQ(setText("x"), 0);
    EXPECT_EQ(module().Call(&filter.record(), MSG_CLEAR_TEXT), 0);
    ASSERT_EQ(log.size(), 8u);
    EXPECT_FALSE(log[7].isAlloc);
    EXPECT_EQ(log[7].block, log[6].block);

    // Every message was passed on, with its parameters.
    auto passed = PassedWith(MSG_SET_TEXT);
    ASSERT_EQ(passed.size(), 5u);
    EXPECT_EQ(passed[3].param1, 0u);
    EXPECT_EQ(PassedWith(MSG_CLEAR_TEXT).size(), 2u);
    EXPECT_EQ(testhost::LiveBlocks(), 0u);
}

TEST_P(TextCopy, FailedCopyReleasesTheOldOneAndIsNotPassedOn) {
    host::Instance filter(module(), kFilterId);
    EXPECT_EQ(module().Call(&filter.record(), MSG_SET_TEXT, reinterpret_cast<uintptr_t>("first")), 0);
    testhost::FailAllocAt(1);
    EXPECT_EQ(module().Call(&filter.record(), MSG_SET_TEXT, reinterpret_cast<uintptr_t>("second")), kNoMemory);
    EXPECT_EQ(testhost::LiveBlocks(), 0u);  // the old copy is gone, no new one
    EXPECT_EQ(PassedWith(MSG_SET_TEXT).size(), 1u);
    size_t logged = testhost::AllocLog().size();
    EXPECT_EQ(module().Call(&filter.record(), MSG_CLEAR_TEXT), 0);
    EXPECT_EQ(testhost::AllocLog().size(), logged);  // nothing left to release
}

INSTANTIATE_TEST_SUITE_P(Module, TextCopy, MODULE_VARIANTS, VariantName);

// --- attribute negotiation --------------------------------------------------

class Negotiation : public ModuleTest {};

const std::vector<host::TargetMessage> kDeclarations = {
    {MSG_DECLARE_ATTR, 1, 0x40100}, {MSG_ATTR_VALUE, 256, 2560},
    {MSG_DECLARE_ATTR, 1, 0x4010A}, {MSG_ATTR_VALUE, 266, 1},
    {MSG_DECLARE_ATTR, 1, 0x40103}, {MSG_ATTR_VALUE, 259, 50002},
};

TEST_P(Negotiation, DeclaresThreeAttributesDownstreamInOrder) {
    host::Instance filter(module(), kFilterId);
    testhost::SetDefaultResult(-3);
    EXPECT_EQ(filter.Negotiate().value, -3);  // a negative result is returned like any other
    EXPECT_EQ(filter.downstreamMessages(), kDeclarations);
    ASSERT_EQ(PassedWith(MSG_NEGOTIATE).size(), 1u);
    EXPECT_TRUE(filter.notifyMessages().empty());
}

TEST_P(Negotiation, AgainResendsTheSameAndKeepsReceivedValues) {
    host::Instance filter(module(), kFilterId);
    ASSERT_TRUE(filter.Negotiate());
    ASSERT_TRUE(filter.SetAttribute(kTagImageWidth, 12));
    ASSERT_TRUE(filter.SetAttribute(kTagFillOrder, 1));
    ASSERT_TRUE(filter.Negotiate());
    std::vector<host::TargetMessage> twice = kDeclarations;
    twice.insert(twice.end(), kDeclarations.begin(), kDeclarations.end());
    EXPECT_EQ(filter.downstreamMessages(), twice);
    // The width received before the second negotiation is the one set-up reads.
    testhost::Reset();
    EXPECT_EQ(module().Call(&filter.record(), MSG_BEGIN_DATA), 0);
    ASSERT_EQ(testhost::AllocLog().size(), 1u);
    EXPECT_EQ(testhost::AllocLog()[0].size, 12u * 8 + 32);
    EXPECT_EQ(testhost::AllocLog()[0].flags, 0u);
    EXPECT_TRUE(filter.End());
}

struct ValueCase {
    const char* name;
    uint32_t message;
    uintptr_t param1;
    uintptr_t param2;
    bool notifyTarget;
    std::optional<host::TargetMessage> notified;
    host::TargetMessage passedOn;
};

TEST_P(Negotiation, ValuesAreRecordedAndTranslated) {
    const ValueCase cases[] = {
        {"width", 801, 256, 1728, true, std::nullopt, {801, 256, 1728}},
        {"fill order", 801, 266, 2, true, host::TargetMessage{801, 266, 2}, {4897, 266, 1}},
        {"compression", 801, 259, 4, true, host::TargetMessage{801, 259, 4}, {4897, 259, 50002}},
        {"tag in the low half", 801, 0x0003010A, 2, true, host::TargetMessage{801, 0x0003010A, 2},
         {4897, 0x0003010A, 1}},
        {"message high bits", 0x00020321, 266, 2, true, host::TargetMessage{0x00020321, 266, 2},
         {0x00021321, 266, 1}},
        {"no notify target", 801, 266, 2, false, std::nullopt, {4897, 266, 1}},
        {"no notify target, compression", 801, 259, 3, false, std::nullopt, {4897, 259, 50002}},
        {"unknown tag", 801, 999, 5, true, std::nullopt, {801, 999, 5}},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        host::Instance filter(module(), kFilterId);
        ASSERT_TRUE(filter.Negotiate());
        if (!c.notifyTarget) filter.record().notifyHandle = 0;
        testhost::Reset();
        // The notify target hears of the value before DefaultFilterProc gets it.
        static size_t passedAtNotify;
        static int notifyCalls;
        static TargetProc forward;
        forward = filter.record().notifyProc;
        filter.record().notifyProc = [](uint32_t handle, uint32_t message, uintptr_t p1, uintptr_t p2) {
            passedAtNotify = testhost::Passed().size();
            ++notifyCalls;
            return forward(handle, message, p1, p2);
        };
        passedAtNotify = 99;
        notifyCalls = 0;
        module().Call(&filter.record(), c.message, c.param1, c.param2);
        EXPECT_EQ(notifyCalls, c.notified ? 1 : 0);
        if (c.notified) {
            ASSERT_EQ(filter.notifyMessages().size(), 1u);
            EXPECT_EQ(filter.notifyMessages()[0], *c.notified);
            EXPECT_EQ(passedAtNotify, 0u);
        } else {
            EXPECT_TRUE(filter.notifyMessages().empty());
        }
        ASSERT_EQ(testhost::Passed().size(), 1u);
        const PassedMessage& p = testhost::Passed()[0];
        EXPECT_EQ((host::TargetMessage{p.message, p.param1, p.param2}), c.passedOn);
        filter.record().notifyProc = forward;
    }
}

TEST_P(Negotiation, ReceivedWidthAndFillOrderDriveTheDecoder) {
    host::Instance filter(module(), kFilterId);
    ASSERT_TRUE(filter.Negotiate());
    std::vector<uint8_t> lines = Bits("1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1");
    struct FillCase {
        int32_t fillOrder;
        bool copied;
    } const fills[] = {{1, false}, {2, true}, {0, true}, {3, true}};
    for (const FillCase& f : fills) {
        SCOPED_TRACE(f.fillOrder);
        ASSERT_TRUE(filter.SetAttribute(kTagImageWidth, 20));
        ASSERT_TRUE(filter.SetAttribute(kTagFillOrder, f.fillOrder));
        testhost::Reset();
        ASSERT_EQ(module().Call(&filter.record(), MSG_BEGIN_DATA), 0);
        ASSERT_EQ(testhost::AllocLog().size(), 1u);
        EXPECT_EQ(testhost::AllocLog()[0].size, 20u * 8 + 32);
        std::vector<Record> records;
        Collect(filter, records);
        std::vector<uint8_t> data = f.copied ? Reversed(lines) : lines;
        EXPECT_EQ(SendData(module(), filter, data), 0);
        // A copy of exactly the chunk, released before the message returns.
        if (f.copied) {
            ASSERT_EQ(testhost::AllocLog().size(), 3u);
            EXPECT_EQ(testhost::AllocLog()[1].size, data.size());
            EXPECT_EQ(testhost::AllocLog()[1].flags, 0u);
            EXPECT_FALSE(testhost::AllocLog()[2].isAlloc);
        } else {
            EXPECT_EQ(testhost::AllocLog().size(), 1u);
        }
        EXPECT_EQ(records.size(), 8u);
        for (const Record& r : records) EXPECT_EQ(r, (Record{0, 20, -1}));
        EXPECT_EQ(module().Call(&filter.record(), MSG_END_DATA), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Module, Negotiation, MODULE_VARIANTS, VariantName);

// A module just loaded: its attribute table is empty.
TEST(FreshModule, BeforeNegotiationNothingIsRecordedAndNoFillOrderMeansReversal) {
    testhost::Reset();
    FreshModule fresh;
    host::Module& module = fresh.module();
    {
        host::Instance filter(module, kFilterId);
        EXPECT_EQ(module.Call(&filter.record(), MSG_ATTR_VALUE, kTagFillOrder, 2), 0);
        EXPECT_EQ(module.Call(&filter.record(), MSG_ATTR_VALUE, kTagImageWidth, 8), 0);
        EXPECT_TRUE(filter.notifyMessages().empty());
        ASSERT_EQ(testhost::Passed().size(), 2u);
        EXPECT_EQ(testhost::Passed()[0].message, MSG_ATTR_VALUE);
        EXPECT_EQ(testhost::Passed()[0].param2, 2u);
        // No width was recorded: set-up refuses width 0 without asking for memory.
        EXPECT_EQ(module.Call(&filter.record(), MSG_BEGIN_DATA), kNoMemory);
        EXPECT_EQ(testhost::AllocCalls(), 0);

        // After negotiation, a width but never a fill order: the bytes are
        // reversed, so fill-order-2 data decodes.
        ASSERT_TRUE(filter.Negotiate());
        ASSERT_TRUE(filter.SetAttribute(kTagImageWidth, 8));
        ASSERT_EQ(module.Call(&filter.record(), MSG_BEGIN_DATA), 0);
        std::vector<Record> records;
        Collect(filter, records);
        std::vector<uint8_t> data = Reversed(Bits("1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"));
        int before = testhost::AllocCalls();
        EXPECT_TRUE(filter.Feed(data));
        EXPECT_EQ(testhost::AllocCalls(), before + 1);
        EXPECT_TRUE(filter.End());
        EXPECT_EQ(records.size(), 20u);
    }
    module.Call(nullptr, MSG_CLEAR_TEXT);
    EXPECT_EQ(testhost::LiveBlocks(), 0u);
}

}  // namespace
}  // namespace moduletest
