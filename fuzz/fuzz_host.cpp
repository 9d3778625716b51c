/*
 * Plays the host to the filter module: it supplies the allocator, the default procedure and the
 * callback targets, and sends the module messages through VexMain. Driver's message methods share
 * one path: Enter notes the counters and snapshots the instances, VexMain runs, the outcome is
 * compared with a small model of what the module should hold, and Leave compares memory and live
 * blocks. During the call the targets find their Instance by handle and record there what the
 * module sent. Log() is shared by the whole process, so BeginRun has to come before the first
 * message of a run, and Finish closes the run by releasing what is still held.
 */
#include "fuzz_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

namespace fuzzhost {
namespace {

// Blocks handed out by HostAlloc and not yet given back, by address. The map is allocated and not
// deleted, so it still stands if a static destructor frees a block at exit.
std::unordered_map<const void*, uint32_t>& Live() {
    static auto* live = new std::unordered_map<const void*, uint32_t>;
    return *live;
}

// The module hands back just a 32-bit handle, and this turns it into the Instance again. The
// Instance constructor and destructor keep it up to date.
std::map<uint32_t, Instance*>& Instances() {
    static auto* instances = new std::map<uint32_t, Instance*>;
    return *instances;
}

// Counts up and is not reset by BeginRun, so a handle the module kept from a destroyed instance
// fails in Find instead of reaching a newer one.
uint32_t nextHandle = 0x4B000000;

Instance* Find(uint32_t handle) {
    auto it = Instances().find(handle);
    FUZZ_CHECK(it != Instances().end(), "a target called with a handle no instance has");
    return it->second;
}

// Results of the downstream and notify targets are ignored by the module;
// negative ones make sure of it.
int32_t VEXAPI DownstreamProc(uint32_t handle, uint32_t message, uintptr_t, uintptr_t) {
    Instance* instance = Find(handle);
    // inMessage is set between Enter and Leave for the addressed instance alone, so a call made
    // with another instance's handle is caught here too.
    FUZZ_CHECK(instance->inMessage, "downstream called outside a message of its instance");
    FUZZ_CHECK(message == MSG_DECLARE_ATTR || message == MSG_ATTR_VALUE, "downstream message");
    ++instance->downstreamCalls;
    return -2;
}

int32_t VEXAPI NotifyProc(uint32_t handle, uint32_t message, uintptr_t, uintptr_t) {
    Instance* instance = Find(handle);
    FUZZ_CHECK(instance->inMessage, "notify called outside a message of its instance");
    // The low half alone is compared, so flags in the high half are let through.
    FUZZ_CHECK((message & 0xFFFF) == MSG_ATTR_VALUE, "notify message");
    ++instance->notifyCalls;
    return -3;
}

// Joins pieces in pending until one ends with the terminator, then checks the whole record and
// files it. A record of 9000 words is 36000 bytes and arrives as a piece of 32000 bytes and one of
// 4000.
int32_t VEXAPI DataOutProc(uint32_t handle, uint32_t message, uintptr_t param1, uintptr_t param2) {
    Instance* instance = Find(handle);
    HostLog& log = Log();
    ++log.sendCalls;
    ++instance->dataOutCalls;
    FUZZ_CHECK(instance->inMessage, "data-out called outside a data message of its instance");
    // Enter sets sendFailure back to 0, so this forbids further pieces for the rest of the message
    // in which a send failed.
    FUZZ_CHECK(instance->sendFailure == 0, "a piece sent after a failed send");
    FUZZ_CHECK(instance->buffers && !instance->failed, "a piece sent for an image without buffers or failed");
    FUZZ_CHECK(message == MSG_DATA, "data-out message");
    // At least one whole word, which the look at words[count - 1] below depends on.
    FUZZ_CHECK(param1 > 0 && param1 <= 32000 && param1 % 4 == 0,
               "piece of " + std::to_string(param1) + " bytes");
    // sendCalls is already counted up, so failSendAt 1 fails the first piece of the run and 0
    // fails none. The result to return must not be 0, because 0 in sendFailure means that no send
    // failed.
    if (log.sendCalls == log.failSendAt) {
        instance->sendFailure = log.failSendResult;
        instance->pending.clear();  // the module abandons the record
        return log.failSendResult;
    }
    const int32_t* words = reinterpret_cast<const int32_t*>(param2);
    size_t count = param1 / 4;
    instance->pending.insert(instance->pending.end(), words, words + count);
    FUZZ_CHECK(instance->pending.size() <= size_t(instance->width) + kLineBufferExtraWords,
               "record longer than its line buffer");
    // Just the last word of a piece can end a record. A terminator further in stays in pending,
    // and CheckRecord then refuses it as an element below 0.
    if (words[count - 1] == kLineTerminator) {
        CheckRecord(instance->pending, instance->width);
        instance->records.push_back(std::move(instance->pending));
        // A moved-from vector has unspecified contents, so it is emptied before the next record
        // starts.
        instance->pending.clear();
    } else {
        // A record may be split only at the full piece size. One of exactly 8000 words ends in a
        // full piece and takes the branch above.
        FUZZ_CHECK(param1 == 32000, "a short piece that does not end its record");
    }
    return 0;
}

int32_t VEXAPI NoDataOutProc(uint32_t, uint32_t, uintptr_t, uintptr_t) {
    Fail("data-out called although its handle is 0");
}

}  // namespace

// Aborting gives the fuzzing engine a crash to keep the input for. std::abort need not flush
// stdio, hence the flush before it.
void Fail(const std::string& what) {
    std::fprintf(stderr, "\n*** KESTRA fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

HostLog& Log() {
    static HostLog log;
    return log;
}

size_t LiveBlocks() { return Live().size(); }

// The fail positions count calls from 1 since this reset, and 0 fails none: failAt 2 refuses the
// second HostAlloc. Live() is not part of the log and is not cleared here, so blocks left over
// from the last run must stop the new one.
void BeginRun(uint32_t failAt, uint32_t failSendAt, int32_t failSendResult, int32_t defaultResult) {
    FUZZ_CHECK(Live().empty(), "blocks still held from the run before");
    HostLog& log = Log();
    log = HostLog{};
    log.failAt = failAt;
    log.failSendAt = failSendAt;
    log.failSendResult = failSendResult;
    log.defaultResult = defaultResult;
}

// A record is a guard 0, elements within 0 to width, the width, and the terminator; the shortest
// at width 1728 is 0, 1728, -1. The length is checked first because the indexes n - 1 and n - 2
// would wrap on a shorter one.
void CheckRecord(const Record& record, int32_t width) {
    size_t n = record.size();
    FUZZ_CHECK(n >= 3, "record of " + std::to_string(n) + " words");
    FUZZ_CHECK(n <= size_t(width) + kLineBufferExtraWords,
               "record of " + std::to_string(n) + " words at width " + std::to_string(width));
    FUZZ_CHECK(record[0] == 0, "guard word " + std::to_string(record[0]));
    FUZZ_CHECK(record[n - 1] == kLineTerminator, "no terminator");
    FUZZ_CHECK(record[n - 2] == width, "closing word " + std::to_string(record[n - 2]));
    // Checks the range but not the order of the elements, and leaves out the terminator.
    for (size_t i = 1; i + 1 < n; ++i)
        FUZZ_CHECK(record[i] >= 0 && record[i] <= width,
                   "element " + std::to_string(i) + " is " + std::to_string(record[i]));
}

// One block holds the host record in its first kOffset bytes and the module's private area behind
// it; privateOffset tells the module where that starts. The size is asked with a null instance,
// since no record exists yet.
Instance::Instance(uint16_t id, bool dataOut, bool notify) : filterId(id) {
    uint32_t privateSize = uint32_t(VexMain(nullptr, MSG_GET_PRIVATE_SIZE, 0, 0));
    // The driver reads the area as a FilterPrivate, so a smaller one would be read past its end.
    FUZZ_CHECK(privateSize >= sizeof(FilterPrivate), "private size");
    storageSize = kOffset + privateSize;
    storage = new uint8_t[storageSize];
    // Host fields the module must leave alone hold a pattern; the private
    // area starts zeroed, as the host guarantees.
    std::memset(storage, 0x5A, kOffset);
    std::memset(storage + kOffset, 0, privateSize);
    handle = ++nextHandle;
    Instances()[handle] = this;
    // These fields are set after the pattern fill, which would otherwise overwrite them.
    FilterInstance* r = record();
    r->downstreamProc = &DownstreamProc;
    r->downstreamHandle = handle;
    r->privateOffset = kOffset;
    r->filterId = id;
    r->notifyProc = &NotifyProc;
    // The procedure stays set when the handle is 0: the module has to go by the handle, and
    // SetAttribute expects no notify call then.
    r->notifyHandle = notify ? handle : 0;
    r->dataOutProc = dataOut ? &DataOutProc : &NoDataOutProc;
    r->dataOutHandle = dataOut ? handle : 0;
}

// Frees the host's storage but not the module's line buffers. End has to be sent first, or their
// block stays in Live() and stops the next BeginRun.
Instance::~Instance() {
    Instances().erase(handle);
    delete[] storage;
}

// --- messages -----------------------------------------------------------------

struct Driver::Before {
    // Counts on entry; the message methods look at the differences, so earlier traffic does not
    // matter. These four have no defaults and are filled by position in Enter.
    uint32_t allocCalls, failedAllocs, defaultCalls, sendCalls;
    size_t records = 0;
    uint32_t downstreamCalls = 0, notifyCalls = 0;
    int32_t lineState = 0;
};

// A null instance is allowed: the snapshots are still taken, and the per-instance fields stay 0.
Driver::Before Driver::Enter(Instance* instance) {
    HostLog& log = Log();
    Before b{log.allocCalls, log.failedAllocs, log.defaultCalls, log.sendCalls, 0, 0, 0, 0};
    for (Instance* i : instances_) i->snapshot.assign(i->storage, i->storage + i->storageSize);
    if (instance) {
        b.records = instance->records.size();
        b.downstreamCalls = instance->downstreamCalls;
        b.notifyCalls = instance->notifyCalls;
        // Kept from before the call because the module may change it while it runs, and Data and
        // End choose the expected outcome by the state on entry.
        b.lineState = instance->area()->lineState;
        instance->inMessage = true;
        // sendFailure lasts for one message, while failed carries over until a later set-up
        // succeeds.
        instance->sendFailure = 0;
        FUZZ_CHECK(instance->pending.empty(), "a record left half sent");
    }
    return b;
}

void Driver::Leave(const Before&, Instance* instance) {
    // The module writes nothing of the host's records, and nothing of the
    // private area of an instance other than the one it was called with.
    for (Instance* i : instances_) {
        // The addressed instance may change its private area, so just its host record is compared;
        // the others are compared whole. With a null instance nothing in storage may change.
        size_t checked = i == instance ? size_t(Instance::kOffset) : i->storageSize;
        FUZZ_CHECK(std::memcmp(i->snapshot.data(), i->storage, checked) == 0,
                   "the module wrote into a host record or another instance's private area");
    }
    if (instance) {
        instance->inMessage = false;
        // A chunk may stop in the middle of a row, but the module must then keep that row to
        // itself instead of sending a part of it.
        FUZZ_CHECK(instance->sendFailure != 0 || instance->pending.empty(), "a record left half sent");
        instance->pending.clear();
    }
    // Counts against the model, so a message method must update model_ and buffers before it calls
    // Leave.
    CheckLiveBlocks();
}

void Driver::CheckLiveBlocks() {
    // The text is held once for the whole module and the line buffers once per open image: a text
    // and two open images make 3 blocks. A chunk's reversed copy must be freed before the message
    // returns, or it shows up here.
    size_t expected = model_.text ? 1 : 0;
    for (Instance* i : instances_) expected += i->buffers ? 1 : 0;
    FUZZ_CHECK(LiveBlocks() == expected, "blocks held: " + std::to_string(LiveBlocks()) + ", expected " +
                                             std::to_string(expected));
}

namespace {

// Lets each message be sent without an instance as well; the expected error codes are then
// composed with id 0.
FilterInstance* RecordOf(Instance* instance) { return instance ? instance->record() : nullptr; }
uint16_t IdOf(Instance* instance) { return instance ? instance->filterId : 0; }

// Wants exactly one more default call, so passing a message on twice fails too. The log keeps the
// last call alone, so this has to run before another message is sent.
void ExpectPassedOn(uint32_t defaultCallsBefore, uint32_t message, uintptr_t param1, uintptr_t param2,
                    FilterInstance* record) {
    HostLog& log = Log();
    FUZZ_CHECK(log.defaultCalls == defaultCallsBefore + 1, "passed on once");
    FUZZ_CHECK(log.lastMessage == message && log.lastParam1 == param1 && log.lastParam2 == param2 &&
                   log.lastInstance == record,
               "passed on with the message and parameters as they stand");
}

}  // namespace

void Driver::Negotiate(Instance* instance) {
    Before b = Enter(instance);
    int32_t r = VexMain(RecordOf(instance), MSG_NEGOTIATE, 0, 0);
    FUZZ_CHECK(r == Log().defaultResult, "negotiation result");
    ExpectPassedOn(b.defaultCalls, MSG_NEGOTIATE, 0, 0, RecordOf(instance));
    FUZZ_CHECK(Log().allocCalls == b.allocCalls, "negotiation allocates nothing");
    // Six calls in all, of the two kinds DownstreamProc admits; how they divide between the kinds
    // is not checked.
    if (instance) FUZZ_CHECK(instance->downstreamCalls == b.downstreamCalls + 6, "three declarations");
    Leave(b, instance);
}

void Driver::SetAttribute(Instance* instance, uint16_t tag, int32_t value) {
    Before b = Enter(instance);
    // Going through uint32_t keeps a negative value from being sign-extended on 64-bit hosts: -1
    // is sent as 0xFFFFFFFF.
    uintptr_t param2 = uintptr_t(uint32_t(value));
    int32_t r = VexMain(RecordOf(instance), MSG_ATTR_VALUE, tag, param2);
    FUZZ_CHECK(r == Log().defaultResult, "attribute result");
    // For these two tags the module passes on an output value in place of the input one and flags
    // the message as translated. A fill order of 2 thus goes on as 1.
    bool translated = tag == kTagFillOrder || tag == kTagCompression;
    uintptr_t output = tag == kTagFillOrder ? 1 : 50002;
    ExpectPassedOn(b.defaultCalls, translated ? (MSG_ATTR_VALUE | MSG_TRANSLATED) : MSG_ATTR_VALUE, tag,
                   translated ? output : param2, RecordOf(instance));
    if (instance) {
        bool notified = translated && instance->record()->notifyHandle != 0;
        FUZZ_CHECK(instance->notifyCalls == b.notifyCalls + (notified ? 1 : 0), "notify target");
    }
    // The model belongs to the driver, not to an instance: a width set through one instance, or
    // through none, counts for the next Begin of another.
    if (tag == kTagImageWidth) model_.width = value;
    if (tag == kTagFillOrder) model_.fillOrder = value;
    Leave(b, instance);
}

void Driver::Begin(Instance* instance) {
    Before b = Enter(instance);
    HostLog& log = Log();
    int32_t r = VexMain(RecordOf(instance), MSG_BEGIN_DATA, 0, 0);
    int32_t noMemory = ComposeError(ERR_NO_MEMORY, IdOf(instance));
    uint32_t allocs = log.allocCalls - b.allocCalls;
    if (!instance) {
        FUZZ_CHECK(r == noMemory && allocs == 0 && log.defaultCalls == b.defaultCalls, "set-up without instance");
    } else {
        instance->buffers = false;  // an image still open is released first
        int32_t width = model_.width;
        // The module must refuse such a width before it allocates. On this path and on a failed
        // allocation buffers stays false, so Leave also expects the block of an earlier image to
        // be gone.
        if (width < 1 || width > kMaxWidth) {
            FUZZ_CHECK(r == noMemory, "width " + std::to_string(width) + " must fail set-up");
            FUZZ_CHECK(allocs == 0, "no buffers asked for an impossible width");
            FUZZ_CHECK(log.defaultCalls == b.defaultCalls, "failed set-up is not passed on");
        } else {
            FUZZ_CHECK(allocs == 1, "one block for both line buffers");
            if (log.failedAllocs != b.failedAllocs) {
                FUZZ_CHECK(r == noMemory, "a failed allocation must fail set-up");
                FUZZ_CHECK(log.defaultCalls == b.defaultCalls, "failed set-up is not passed on");
            } else {
                // Two buffers of width + 4 words of 4 bytes each: at width 1728 that is 2 x 1732 x
                // 4 = 13856 bytes.
                FUZZ_CHECK(log.lastSize == uint32_t(width) * 8 + 32, "line buffer size");
                FUZZ_CHECK(r == log.defaultResult, "set-up result");
                ExpectPassedOn(b.defaultCalls, MSG_BEGIN_DATA, 0, 0, instance->record());
                instance->buffers = true;
                instance->failed = false;
                // Fixed for the image here, because SetAttribute may change the model's width
                // while the image is still open.
                instance->width = width;
            }
        }
    }
    Leave(b, instance);
}

// Sends one chunk and works out which outcome is due. The branches are tested in order of
// precedence, and the first that fits decides what result, records and passing on are allowed.
int32_t Driver::Data(Instance* instance, const uint8_t* chunk, uint16_t bytes, uint32_t highBits) {
    Before b = Enter(instance);
    HostLog& log = Log();
    uint32_t message = (highBits << 16) | MSG_DATA;
    // The count is the low half. With highBits 1 and 300 bytes param1 is 0x1012C, and the whole
    // value must be passed on unaltered.
    uintptr_t param1 = (uintptr_t(highBits) << 16) | bytes;
    uintptr_t param2 = reinterpret_cast<uintptr_t>(chunk);
    FilterPrivate before{};
    if (instance) before = *instance->area();
    int32_t r = VexMain(RecordOf(instance), message, param1, param2);
    int32_t noMemory = ComposeError(ERR_NO_MEMORY, IdOf(instance));
    int32_t badCode = ComposeError(ERR_BAD_CODE, IdOf(instance));
    uint32_t allocs = log.allocCalls - b.allocCalls;
    bool passed = log.defaultCalls != b.defaultCalls;

    if (!instance) {
        FUZZ_CHECK(r == noMemory && allocs == 0 && !passed, "data without instance");
        Leave(b, instance);
        return r;
    }
    auto unchanged = [&] {
        const FilterPrivate& after = *instance->area();
        return before.lineState == after.lineState && before.failureFlag == after.failureFlag &&
               before.width == after.width && before.lineBuffers[0] == after.lineBuffers[0] &&
               std::memcmp(&before.decodeState, &after.decodeState, sizeof(DecodeState)) == 0;
    };
    // Fill orders other than 1 count as reversed. The copy is expected before the image's state
    // matters, so also for an image that has failed, has ended or has no buffers.
    bool copy = model_.fillOrder != 1 && bytes != 0;
    FUZZ_CHECK(allocs == (copy ? 1u : 0u), "one copy for a chunk that is reversed");
    size_t sent = instance->records.size() - b.records;
    if (log.failedAllocs != b.failedAllocs) {
        FUZZ_CHECK(r == noMemory, "a failed copy must fail the chunk");
        FUZZ_CHECK(unchanged() && sent == 0 && !passed, "a chunk that could not be copied changes nothing");
    } else if (!instance->buffers) {
        FUZZ_CHECK(r == noMemory, "data without line buffers must fail");
        FUZZ_CHECK(unchanged() && sent == 0 && !passed, "data without line buffers changes nothing");
    } else if (instance->failed) {
        FUZZ_CHECK(r == badCode, "data after a failure must fail");
        FUZZ_CHECK(unchanged() && sent == 0 && !passed, "data after a failure changes nothing");
    } else if (b.lineState == kImageEnded) {
        // Goes by the state on entry. A chunk that itself brings the end of the image is judged by
        // the last branch.
        FUZZ_CHECK(r == log.defaultResult, "data after the end of the image is ignored");
        FUZZ_CHECK(unchanged() && sent == 0, "data after the end of the image changes nothing");
        ExpectPassedOn(b.defaultCalls, message, param1, param2, instance->record());
    } else if (instance->sendFailure != 0) {
        // Tested before the bad code because the target's own result comes back as it is, whatever
        // its value. From here on the image counts as failed, and later chunks must give the bad
        // code.
        FUZZ_CHECK(r == instance->sendFailure, "a failed send gives the data-out target's result");
        FUZZ_CHECK(!passed, "a failed chunk is not passed on");
        instance->failed = true;
    } else if (r == badCode) {
        // The driver does not decode, so it cannot tell whether this chunk deserved a bad code. It
        // accepts one and returns it; a caller that sends valid data has to check the result
        // itself.
        FUZZ_CHECK(!passed, "a failed chunk is not passed on");
        instance->failed = true;
    } else {
        FUZZ_CHECK(r == log.defaultResult, "data result " + std::to_string(r));
        ExpectPassedOn(b.defaultCalls, message, param1, param2, instance->record());
    }
    Leave(b, instance);
    return r;
}

int32_t Driver::End(Instance* instance) {
    Before b = Enter(instance);
    HostLog& log = Log();
    int32_t r = VexMain(RecordOf(instance), MSG_END_DATA, 0, 0);
    // Unlike a data chunk, the end is passed on even when the flush fails, so this comes before
    // the result is looked at.
    ExpectPassedOn(b.defaultCalls, MSG_END_DATA, 0, 0, RecordOf(instance));
    uint32_t allocs = log.allocCalls - b.allocCalls;
    if (!instance) {
        FUZZ_CHECK(r == log.defaultResult && allocs == 0, "end without instance");
        Leave(b, instance);
        return r;
    }
    int32_t noMemory = ComposeError(ERR_NO_MEMORY, IdOf(instance));
    int32_t badCode = ComposeError(ERR_BAD_CODE, IdOf(instance));
    // Ending an open image pushes flush bytes through the decoder, which can still send records or
    // meet a bad code. In the other fill order those bytes are copied even if the image has
    // already ended.
    bool flush = instance->buffers && !instance->failed;
    bool copy = flush && model_.fillOrder != 1;
    FUZZ_CHECK(allocs == (copy ? 1u : 0u), "the flush bytes are copied when reversed");
    size_t sent = instance->records.size() - b.records;
    if (!flush || b.lineState == kImageEnded) FUZZ_CHECK(sent == 0, "nothing to flush, nothing sent");
    if (log.failedAllocs != b.failedAllocs) {
        FUZZ_CHECK(r == noMemory && sent == 0, "a failed flush copy must fail the end message");
    } else if (instance->sendFailure != 0) {
        FUZZ_CHECK(r == instance->sendFailure, "a failed send gives the data-out target's result");
    } else if (r == badCode) {
        FUZZ_CHECK(flush && b.lineState != kImageEnded, "a bad code needs a flush");
    } else {
        FUZZ_CHECK(r == log.defaultResult, "end result " + std::to_string(r));
    }
    // The buffers go whatever the result was, so a second End is valid and merely finds nothing to
    // flush. Finish relies on this.
    instance->buffers = false;
    FUZZ_CHECK(instance->area()->lineBuffers[0] == nullptr, "buffers released");
    Leave(b, instance);
    return r;
}

void Driver::SetText(Instance* instance, const char* text) {
    Before b = Enter(instance);
    HostLog& log = Log();
    uintptr_t param1 = reinterpret_cast<uintptr_t>(text);
    int32_t r = VexMain(RecordOf(instance), MSG_SET_TEXT, param1, 0);
    uint32_t allocs = log.allocCalls - b.allocCalls;
    model_.text = false;  // the old copy goes first
    if (text == nullptr) {
        FUZZ_CHECK(allocs == 0 && r == log.defaultResult, "a null text only releases");
        ExpectPassedOn(b.defaultCalls, MSG_SET_TEXT, 0, 0, RecordOf(instance));
    } else {
        // The terminating zero is counted: "abc" takes 4 bytes.
        size_t bytes = std::strlen(text) + 1;
        FUZZ_CHECK(allocs == 1, "one block for the text");
        if (log.failedAllocs != b.failedAllocs) {
            FUZZ_CHECK(r == ComposeError(ERR_NO_MEMORY, IdOf(instance)), "a failed text copy must fail");
            FUZZ_CHECK(log.defaultCalls == b.defaultCalls, "a failed text copy is not passed on");
        } else {
            // lastBlock can be read here because the module still holds the copy, and it is this
            // message's one allocation.
            FUZZ_CHECK(log.lastSize == bytes && std::memcmp(log.lastBlock, text, bytes) == 0,
                       "the text copied whole with its zero");
            FUZZ_CHECK(r == log.defaultResult, "text result");
            // The caller's pointer is what goes on, not the address of the module's copy.
            ExpectPassedOn(b.defaultCalls, MSG_SET_TEXT, param1, 0, RecordOf(instance));
            model_.text = true;
        }
    }
    Leave(b, instance);
}

// The text belongs to the module as a whole, so it may be cleared through another instance than
// the one that set it, through none, or when no text is held.
void Driver::ClearText(Instance* instance) {
    Before b = Enter(instance);
    int32_t r = VexMain(RecordOf(instance), MSG_CLEAR_TEXT, 0, 0);
    FUZZ_CHECK(r == Log().defaultResult && Log().allocCalls == b.allocCalls, "clearing the text");
    ExpectPassedOn(b.defaultCalls, MSG_CLEAR_TEXT, 0, 0, RecordOf(instance));
    model_.text = false;
    Leave(b, instance);
}

void Driver::GetModule(Instance* instance, bool nullCell) {
    Before b = Enter(instance);
    // Starts with a pattern, so a cell the module did not write shows up as a wrong handle.
    uintptr_t cell = 0x5A5A5A5A;
    int32_t r = VexMain(RecordOf(instance), MSG_GET_MODULE, 0, nullCell ? 0 : reinterpret_cast<uintptr_t>(&cell));
    FUZZ_CHECK(r == 0 && Log().defaultCalls == b.defaultCalls, "module handle query");
    if (!nullCell) FUZZ_CHECK(cell == moduleHandle && cell != 0, "module handle");
    Leave(b, instance);
}

void Driver::GetPrivateSize(Instance* instance) {
    Before b = Enter(instance);
    int32_t r = VexMain(RecordOf(instance), MSG_GET_PRIVATE_SIZE, 0, 0);
    // Wants the exact size, where the Instance constructor only needs enough room for
    // FilterPrivate.
    FUZZ_CHECK(r == int32_t(kPrivateAreaSize) && Log().defaultCalls == b.defaultCalls, "private size query");
    Leave(b, instance);
}

// The message must be one the module has no case for; a handled one would fail these checks.
void Driver::Unhandled(Instance* instance, uint32_t message, uintptr_t param1, uintptr_t param2) {
    Before b = Enter(instance);
    int32_t r = VexMain(RecordOf(instance), message, param1, param2);
    FUZZ_CHECK(r == Log().defaultResult && Log().allocCalls == b.allocCalls, "unhandled message");
    ExpectPassedOn(b.defaultCalls, message, param1, param2, RecordOf(instance));
    Leave(b, instance);
}

// Ends each instance, open or not, and then releases the text. With no instances the text is
// cleared through a null one.
void Driver::Finish() {
    for (Instance* i : instances_) End(i);
    ClearText(instances_.empty() ? nullptr : instances_[0]);
    FUZZ_CHECK(LiveBlocks() == 0, "blocks left after every image ended and the text was released");
}

}  // namespace fuzzhost

// --- the host library ---------------------------------------------------------

extern "C" {

void* VEXAPI HostAlloc(uint32_t size, uint32_t flags) {
    using namespace fuzzhost;
    HostLog& log = Log();
    ++log.allocCalls;
    FUZZ_CHECK(flags == 0, "HostAlloc flags " + std::to_string(flags));
    // The call is counted first, so failAt 1 refuses the first request. Sizes above the cap fail
    // in the same way, and a refusal leaves lastBlock and lastSize as they were.
    if (log.allocCalls == log.failAt || size > kSizeCap) {
        ++log.failedAllocs;
        return nullptr;
    }
    // Exactly the size asked, so that the sanitizers see any overrun, and
    // not zeroed, so that nothing relies on fresh memory being clear.
    void* block = std::malloc(size != 0 ? size : 1);
    FUZZ_CHECK(block != nullptr, "malloc");
    std::memset(block, 0xA5, size);
    Live()[block] = size;
    log.lastBlock = block;
    log.lastSize = size;
    return block;
}

void VEXAPI HostFree(void* block) {
    using namespace fuzzhost;
    // Erasing before the free catches a block freed twice, a foreign pointer and a null one alike.
    FUZZ_CHECK(Live().erase(block) == 1, "HostFree of a block that is not held");
    std::free(block);
}

// Notes its arguments for ExpectPassedOn and returns the result chosen in BeginRun, which the
// module is expected to hand back as its own.
int32_t VEXAPI DefaultFilterProc(FilterInstance* instance, uint32_t message, uintptr_t param1,
                                 uintptr_t param2) {
    using namespace fuzzhost;
    HostLog& log = Log();
    ++log.defaultCalls;
    log.lastInstance = instance;
    log.lastMessage = message;
    log.lastParam1 = param1;
    log.lastParam2 = param2;
    return log.defaultResult;
}

}
