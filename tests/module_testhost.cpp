/*
 * Plays the host for a module under test: it hands out memory, can refuse chosen requests, and
 * answers passed-on messages with a preset result. The extern "C" functions record what the module
 * does in one process-wide state, which tests set up beforehand and read back through the testhost
 * functions.
 */
#include "module_testhost.h"

#include <cstdlib>
#include <cstring>
#include <set>

namespace testhost {
namespace {

struct State {
    // Compared with allocCalls after its increment, so 0 matches no call and plans no failure.
    int failAt = 0;
    uint32_t failAbove = UINT32_MAX;
    int32_t defaultResult = 0;
    int allocCalls = 0;
    int badFrees = 0;
    std::set<const void*> live;
    std::vector<AllocEvent> log;
    std::vector<PassedMessage> passed;
};

State& S() {
    static State* state = new State;  // never destroyed: the module may free late
    return *state;
}

}  // namespace

// The live set is kept: a block handed out before a reset still counts as live, and freeing it
// later is not taken for a bad free.
void Reset() {
    State& s = S();
    s.failAt = 0;
    s.failAbove = UINT32_MAX;
    s.defaultResult = 0;
    s.allocCalls = 0;
    s.badFrees = 0;
    s.log.clear();
    s.passed.clear();
}

// Counts from now: after 3 calls, FailAllocAt(1) stores 4, so only the next request fails.
void FailAllocAt(int n) { S().failAt = n == 0 ? 0 : S().allocCalls + n; }
void FailAllocAbove(uint32_t size) { S().failAbove = size; }
void SetDefaultResult(int32_t result) { S().defaultResult = result; }
int AllocCalls() { return S().allocCalls; }
size_t LiveBlocks() { return S().live.size(); }
int BadFrees() { return S().badFrees; }
const std::vector<AllocEvent>& AllocLog() { return S().log; }
const std::vector<PassedMessage>& Passed() { return S().passed; }

}  // namespace testhost

extern "C" {

void* VEXAPI HostAlloc(uint32_t size, uint32_t flags) {
    testhost::State& s = testhost::S();
    ++s.allocCalls;
    void* block = nullptr;
    if (s.allocCalls != s.failAt && size <= s.failAbove) {
        // Exactly the size asked, so that the sanitizers see any overrun, and
        // not zeroed, so that nothing relies on fresh memory being clear.
        block = std::malloc(size != 0 ? size : 1);
        if (block != nullptr) {
            std::memset(block, 0xA5, size);
            s.live.insert(block);
        }
    }
    s.log.push_back({true, size, flags, block});
    return block;
}

void VEXAPI HostFree(void* block) {
    testhost::State& s = testhost::S();
    s.log.push_back({false, 0, 0, block});
    // Null, foreign and already freed pointers are not in the set, so they are counted and never
    // reach std::free.
    if (s.live.erase(block) == 0) {
        ++s.badFrees;
        return;
    }
    std::free(block);
}

int32_t VEXAPI DefaultFilterProc(FilterInstance* instance, uint32_t message, uintptr_t param1,
                                 uintptr_t param2) {
    testhost::State& s = testhost::S();
    s.passed.push_back({instance, message, param1, param2});
    return s.defaultResult;
}

}
