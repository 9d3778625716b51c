// The fuzz targets' host: HostAlloc, HostFree and DefaultFilterProc for the
// module units linked into the target, filter instances laid out as the host
// lays them out, and the checks that every message and every line record
// must pass. A failed check prints what went wrong and aborts, which
// libFuzzer reports as a crash and keeps the input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestra.h"

namespace fuzzhost {

[[noreturn]] void Fail(const std::string& what);
#define FUZZ_CHECK(condition, what)                                                        \
    do {                                                                                   \
        if (!(condition)) ::fuzzhost::Fail(std::string(#condition " -- ") + (what));       \
    } while (0)

// The largest block the host hands out; larger requests fail as on a host
// out of memory, so that huge widths cost no real memory.
constexpr uint32_t kSizeCap = 16u << 20;

// Host library settings and counters, reset by BeginRun.
struct HostLog {
    uint32_t failAt = 0;          // the HostAlloc call (1-based, counted per run) that fails; 0: none
    uint32_t failSendAt = 0;      // the data-out call (1-based, counted per run) that fails; 0: none
    int32_t failSendResult = -7;  // what that call returns
    int32_t defaultResult = 0;    // what DefaultFilterProc returns
    uint32_t sendCalls = 0;
    uint32_t allocCalls = 0;
    uint32_t failedAllocs = 0;  // requests answered with null
    uint32_t defaultCalls = 0;
    uint32_t lastMessage = 0;  // the last message passed on, with its parameters
    uintptr_t lastParam1 = 0, lastParam2 = 0;
    FilterInstance* lastInstance = nullptr;
    const void* lastBlock = nullptr;  // the block of the last successful HostAlloc
    uint32_t lastSize = 0;
};
HostLog& Log();
size_t LiveBlocks();
// Starts a run: settings as given, counters zero. Every block of the run
// before must have been released (checked).
void BeginRun(uint32_t failAt, uint32_t failSendAt, int32_t failSendResult, int32_t defaultResult);

// The largest width whose line buffers (8 x width + 32 bytes) fit the
// allocator's 32-bit size: the module refuses wider images at set-up.
constexpr int32_t kMaxWidth = int32_t((UINT32_MAX - 32) / 8);

// One line record as the data-out target received it, pieces joined.
using Record = std::vector<int32_t>;

// The form every record must have, whatever the input: guard word 0, elements
// within 0..width (they need not increase), the closing width, the
// terminator -1, and at most width + 4 words (the line buffer).
void CheckRecord(const Record& record, int32_t width);

// A filter instance: the host-owned record with its private area at 0x80, in
// one exact allocation so that the sanitizers see any write past the area,
// plus the host's view of what the module must be doing with it.
struct Instance {
    Instance(uint16_t filterId, bool dataOut, bool notify);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    FilterInstance* record() { return reinterpret_cast<FilterInstance*>(storage); }
    FilterPrivate* area() { return reinterpret_cast<FilterPrivate*>(storage + kOffset); }

    static constexpr int32_t kOffset = 0x80;
    uint8_t* storage;
    size_t storageSize;
    uint32_t handle;
    uint16_t filterId;
    std::vector<uint8_t> snapshot;  // the storage as it was before the current message

    // Received from the module.
    std::vector<Record> records;
    Record pending;            // words of a record still arriving
    uint32_t downstreamCalls = 0;
    uint32_t notifyCalls = 0;
    uint32_t dataOutCalls = 0;

    int32_t sendFailure = 0;  // set when a send was failed during the current message

    // The model: what the module must hold after the messages so far.
    bool inMessage = false;  // data-out sends are only expected inside a message
    bool buffers = false;    // line buffers held since a successful set-up
    bool failed = false;     // the image met a failure; nothing more is decoded
    int32_t width = 0;       // the width taken at set-up
};

// The module-wide state that the host sets through messages: the last width
// and fill order sent, and whether a text copy is held.
struct ModuleModel {
    int32_t width = 0;
    int32_t fillOrder = 0;
    bool text = false;
};

// Messages sent through VexMain and checked against the model: results, what
// is passed on, allocations, blocks held afterwards, records sent. `instance`
// may be null for a null-instance call.
class Driver {
public:
    explicit Driver(std::vector<Instance*> instances) : instances_(std::move(instances)) {}

    ModuleModel& model() { return model_; }
    void Negotiate(Instance* instance);
    void SetAttribute(Instance* instance, uint16_t tag, int32_t value);
    void Begin(Instance* instance);
    // Returns the result; chunk may be empty (address still given).
    int32_t Data(Instance* instance, const uint8_t* chunk, uint16_t bytes, uint32_t highBits = 0);
    int32_t End(Instance* instance);
    void SetText(Instance* instance, const char* text);
    void ClearText(Instance* instance);
    void GetModule(Instance* instance, bool nullCell);
    void GetPrivateSize(Instance* instance);
    void Unhandled(Instance* instance, uint32_t message, uintptr_t param1, uintptr_t param2);
    // Ends every instance's image and releases the text: afterwards no block
    // may be held.
    void Finish();

private:
    struct Before;
    Before Enter(Instance* instance);
    void Leave(const Before& before, Instance* instance);
    void CheckLiveBlocks();
    std::vector<Instance*> instances_;
    ModuleModel model_;
};

}  // namespace fuzzhost
