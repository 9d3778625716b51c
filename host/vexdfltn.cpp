// The stand-in host library: what the module imports from the host toolkit's
// default-filter library, for the tests and for trying the module without the
// toolkit. libvexdfltn.so on Linux; vexdfltn.dll on Windows, exported by
// ordinal only (vexdfltn.def: 2 HostAlloc, 4 HostFree, 23 DefaultFilterProc).
// Memory comes from the C heap, and every message passed on to the default
// filter procedure completes with 0.
#include <cstdlib>

#include "filterapi.h"

extern "C" {

// The flags (always 0 from the module) select nothing here. "At least that
// size": a request for 0 bytes still gets a block.
void* VEXAPI HostAlloc(uint32_t size, uint32_t /*flags*/) {
    return std::malloc(size != 0 ? size : 1);
}

void VEXAPI HostFree(void* block) {
    std::free(block);
}

// The end of the pipeline: every message passed on is accepted.
int32_t VEXAPI DefaultFilterProc(FilterInstance* /*instance*/, uint32_t /*message*/,
                                 uintptr_t /*param1*/, uintptr_t /*param2*/) {
    return 0;
}

}
