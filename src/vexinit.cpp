// The load-time step: the module records its own module handle once, when it
// is attached to a process, and reports it by MSG_GET_MODULE. On Windows the
// handle comes with the process-attach notification; on Linux it is the
// module's load address, what dladdr reports for the module's own code.
#include "kestra.h"

uintptr_t moduleHandle;

#if defined(_WIN32)

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH && moduleHandle == 0)
        moduleHandle = reinterpret_cast<uintptr_t>(instance);
    return TRUE;  // attaching never fails
}

#else

#include <dlfcn.h>

namespace {

__attribute__((constructor)) void RecordModuleHandle() {
    Dl_info info;
    if (moduleHandle == 0 &&
        dladdr(reinterpret_cast<const void*>(&RecordModuleHandle), &info) != 0)
        moduleHandle = reinterpret_cast<uintptr_t>(info.dli_fbase);
}

}  // namespace

#endif
