// The tests' own host library: HostAlloc, HostFree and DefaultFilterProc,
// defined in the test program and exported from it, so that both the module
// units linked into the program and a libkestra.so loaded at run time use
// them. They count and log every call, can fail a chosen HostAlloc, and
// record every message passed on.
#pragma once

#include <cstdint>
#include <vector>

#include "kestra.h"

namespace testhost {

struct AllocEvent {
    bool isAlloc;  // false: a HostFree
    uint32_t size;
    uint32_t flags;
    const void* block;  // null for a failed HostAlloc
};

struct PassedMessage {
    FilterInstance* instance;
    uint32_t message;
    uintptr_t param1;
    uintptr_t param2;
};

// Forgets every count, log and setting. Blocks still live stay counted.
void Reset();
// The n-th HostAlloc call from now (1-based) returns null; 0: none fails.
void FailAllocAt(int n);
// Every request for more than this many bytes returns null.
void FailAllocAbove(uint32_t size);
// What DefaultFilterProc returns from now on (0 at first).
void SetDefaultResult(int32_t result);

int AllocCalls();
size_t LiveBlocks();
int BadFrees();  // HostFree of something HostAlloc did not hand out, or twice
const std::vector<AllocEvent>& AllocLog();
const std::vector<PassedMessage>& Passed();

}  // namespace testhost
