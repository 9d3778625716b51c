# Makes the tests' own 32-bit Wine prefix, once; later runs reuse it.
#   cmake -DWINEBOOT=<wineboot> -DWINESERVER=<wineserver> -DPREFIX=<folder> -P wine_prefix.cmake
# Run with WINEPREFIX=<folder>, WINEARCH=win32 and WINEDEBUG=-all set.
cmake_minimum_required(VERSION 3.20)
if(NOT EXISTS "${PREFIX}/system.reg")
  message(STATUS "Creating the Wine prefix ${PREFIX} (this takes a while)")
  execute_process(COMMAND ${WINEBOOT} -i RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "wineboot -i failed (${status}) for ${PREFIX}")
  endif()
endif()
# wineboot returns before the prefix is written out; wait for the server.
execute_process(COMMAND ${WINESERVER} -w)
if(NOT EXISTS "${PREFIX}/system.reg")
  message(FATAL_ERROR "no Wine prefix in ${PREFIX} after wineboot")
endif()
file(STRINGS "${PREFIX}/system.reg" arch REGEX "^#arch=")
if(NOT arch STREQUAL "#arch=win32")
  message(FATAL_ERROR "${PREFIX} is not a 32-bit prefix (${arch}); delete it and run again")
endif()
