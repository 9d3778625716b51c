// The stand-in host library for Linux, libvexdfltn.so: what the module
// imports from the host toolkit. Memory comes from the C heap, and every
// message passed on to the default filter procedure completes with 0.
#include <cstdlib>

#include "kestra.h"

extern "C" {

void* VEXAPI HostAlloc(uint32_t size, uint32_t /*flags*/) {
    // "At least that size": a request for 0 bytes still gets a block.
    return std::malloc(size != 0 ? size : 1);
}

void VEXAPI HostFree(void* block) {
    std::free(block);
}

int32_t VEXAPI DefaultFilterProc(FilterInstance* /*instance*/, uint32_t /*message*/,
                                 uintptr_t /*param1*/, uintptr_t /*param2*/) {
    return 0;
}

}
