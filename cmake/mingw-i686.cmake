# Cross-compiling the module for 32-bit Windows with MinGW-w64 (Debian:
# g++-mingw-w64-i686 and binutils-mingw-w64-i686).
#   cmake -S . -B build-dll -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KESTRA_MINGW_TRIPLET i686-w64-mingw32 CACHE STRING "Target triplet of the MinGW-w64 tools")
set(_triplet ${KESTRA_MINGW_TRIPLET})

# Debian ships the compilers in two thread models. The test host's GoogleTest
# needs std::mutex, which only the posix one has in GCC 12; everything is
# linked statically, and the module itself uses no threads, so kestra.dll
# imports no libwinpthread (the PE check of the tests makes sure).
set(KESTRA_MINGW_THREADS posix CACHE STRING "Thread model of the MinGW-w64 compilers (posix or win32)")
find_program(CMAKE_C_COMPILER NAMES ${_triplet}-gcc-${KESTRA_MINGW_THREADS} ${_triplet}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_triplet}-g++-${KESTRA_MINGW_THREADS} ${_triplet}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_triplet}-windres REQUIRED)
find_program(CMAKE_DLLTOOL NAMES ${_triplet}-dlltool REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${_triplet}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Nothing built here may need the compiler's own runtime DLLs
# (libgcc_s_dw2-1.dll, libstdc++-6.dll, libwinpthread-1.dll): link them in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
