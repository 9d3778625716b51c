// A stand-in for the host toolkit's default-filter library, vexdfltn.dll, for
// the tests and for trying the module without the toolkit. It exports by
// ordinal only (vexdfltn.def): 2 HostAlloc, 4 HostFree, 23 DefaultFilterProc.
#include <cstdlib>

#include "kestra.h"

extern "C" {

// Blocks come from the C heap; the flags (always 0 from the module) select
// nothing here. A request for 0 bytes still gets a block, as on Linux.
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
