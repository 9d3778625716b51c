# The 32-bit Windows module, built and tested from the Linux build: the
# Windows tree (kestra.dll, the stand-in vexdfltn.dll, the test host) is
# cross-compiled into <build>/win with cmake/mingw-i686.cmake, and the tests
# run its test host under Wine, in a 32-bit prefix of their own.
option(KESTRA_WINDOWS_TESTS "Cross-compile kestra.dll and test it under Wine" ON)
if(NOT KESTRA_WINDOWS_TESTS)
  return()
endif()

set(KESTRA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, built for Windows too")
find_program(KESTRA_MINGW_CXX NAMES i686-w64-mingw32-g++-posix i686-w64-mingw32-g++)
find_program(KESTRA_MINGW_WINDRES NAMES i686-w64-mingw32-windres)
find_program(KESTRA_MINGW_DLLTOOL NAMES i686-w64-mingw32-dlltool)
find_program(KESTRA_MINGW_OBJDUMP NAMES i686-w64-mingw32-objdump)
find_program(KESTRA_WINE NAMES wine)
find_program(KESTRA_WINEBOOT NAMES wineboot)
find_program(KESTRA_WINESERVER NAMES wineserver)

set(missing "")
foreach(tool MINGW_CXX MINGW_WINDRES MINGW_DLLTOOL MINGW_OBJDUMP)
  if(NOT KESTRA_${tool})
    list(APPEND missing "the MinGW-w64 i686 cross tools (g++-mingw-w64-i686, binutils-mingw-w64-i686)")
    break()
  endif()
endforeach()
if(NOT KESTRA_WINE OR NOT KESTRA_WINEBOOT OR NOT KESTRA_WINESERVER)
  list(APPEND missing "Wine (wine)")
elseif(IS_DIRECTORY /usr/lib/wine AND NOT EXISTS /usr/lib/wine/wine)
  # Debian's layout: the 32-bit loader comes with wine32 alone.
  list(APPEND missing "32-bit Wine (wine32:i386, after dpkg --add-architecture i386)")
endif()
if(NOT EXISTS ${KESTRA_GTEST_SOURCE}/CMakeLists.txt)
  list(APPEND missing "the GoogleTest sources in ${KESTRA_GTEST_SOURCE} (googletest)")
endif()

if(missing)
  list(JOIN missing "; " missing_text)
  set(reason "Windows tests skipped: missing ${missing_text}")
  message(STATUS "${reason}")
  add_test(NAME windows.unavailable COMMAND sh -c "echo '${reason}'; exit 77")
  set_tests_properties(windows.unavailable PROPERTIES SKIP_RETURN_CODE 77)
  return()
endif()

include(ExternalProject)
set(win_dir ${CMAKE_BINARY_DIR}/win)
set(win_bin ${win_dir}/bin)
set(win_data ${CMAKE_BINARY_DIR}/win-data)
set(wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
file(MAKE_DIRECTORY ${win_data})
set(build_type ${CMAKE_BUILD_TYPE})
if(NOT build_type)
  set(build_type RelWithDebInfo)
endif()

ExternalProject_Add(kestra_windows
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${win_dir}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake
             -DCMAKE_BUILD_TYPE=${build_type}
             -DKESTRA_GTEST_SOURCE=${KESTRA_GTEST_SOURCE}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${win_bin}/kestra.dll ${win_bin}/vexdfltn.dll ${win_bin}/kestra_wintest.exe
                   ${win_bin}/kestra-g4.dll ${win_bin}/kestra_g4_wintest.exe)

# The Linux side: the streams, libkestra.so's records, and the comparison,
# the list of streams compiled once for both programs (tests look inside the
# module).
add_library(kestra_win_stream_list OBJECT win/streams.cpp)
target_include_directories(kestra_win_stream_list PUBLIC win ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(kestra_win_stream_list PUBLIC kestra_runner kestra_fixtures)
add_executable(kestra_win_streams win/write_streams.cpp)
target_link_libraries(kestra_win_streams PRIVATE kestra_win_stream_list kestra_runner kestra_fixtures)
add_dependencies(kestra_win_streams kestra)

add_executable(kestra_win_compare_tests win/compare_test.cpp)
target_include_directories(kestra_win_compare_tests PRIVATE support)
target_link_libraries(kestra_win_compare_tests PRIVATE kestra_win_stream_list kestra_core_driver kestra_module_units vexdfltn kestra_fixtures GTest::gtest_main)

set(wine_environment WINEPREFIX=${wine_prefix} WINEARCH=win32 WINEDEBUG=-all
                     "WINEDLLOVERRIDES=mscoree,mshtml=")

add_test(NAME windows.pe_module
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${KESTRA_MINGW_OBJDUMP} -DFILE=${win_bin}/kestra.dll -DKIND=module
          -P ${CMAKE_CURRENT_SOURCE_DIR}/win/check_pe.cmake)
add_test(NAME windows.pe_hostlib
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${KESTRA_MINGW_OBJDUMP} -DFILE=${win_bin}/vexdfltn.dll -DKIND=hostlib
          -P ${CMAKE_CURRENT_SOURCE_DIR}/win/check_pe.cmake)

add_test(NAME windows.wine_prefix
  COMMAND ${CMAKE_COMMAND} -DWINEBOOT=${KESTRA_WINEBOOT} -DWINESERVER=${KESTRA_WINESERVER}
          -DPREFIX=${wine_prefix} -P ${CMAKE_CURRENT_SOURCE_DIR}/win/wine_prefix.cmake)
set_tests_properties(windows.wine_prefix PROPERTIES FIXTURES_SETUP kestra_wine TIMEOUT 600
                     ENVIRONMENT "${wine_environment}")

add_test(NAME windows.streams COMMAND kestra_win_streams $<TARGET_FILE:kestra> ${win_data})
set_tests_properties(windows.streams PROPERTIES FIXTURES_SETUP kestra_win_streams)

# The test host's suites, one CTest case each, in the data folder.
foreach(suite IN ITEMS module:ModuleLoad resources:ModuleResources decode:ChunkSizes/WindowsDecoding)
  string(REPLACE ":" ";" suite "${suite}")
  list(GET suite 0 name)
  list(GET suite 1 filter)
  add_test(NAME windows.${name}
    COMMAND ${KESTRA_WINE} ${win_bin}/kestra_wintest.exe --gtest_filter=${filter}.*
    WORKING_DIRECTORY ${win_data})
  set_tests_properties(windows.${name} PROPERTIES FIXTURES_REQUIRED kestra_wine
                       ENVIRONMENT "${wine_environment}" TIMEOUT 600)
endforeach()
set_tests_properties(windows.decode PROPERTIES FIXTURES_REQUIRED "kestra_wine;kestra_win_streams"
                     FIXTURES_SETUP kestra_win_records)

# The Group 4 library's DLL: what it exports and imports, and its test host.
add_test(NAME windows.pe_library
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${KESTRA_MINGW_OBJDUMP} -DFILE=${win_bin}/kestra-g4.dll -DKIND=library
          -P ${CMAKE_CURRENT_SOURCE_DIR}/win/check_pe.cmake)
add_test(NAME windows.library
  COMMAND ${KESTRA_WINE} ${win_bin}/kestra_g4_wintest.exe WORKING_DIRECTORY ${win_data})
set_tests_properties(windows.library PROPERTIES FIXTURES_REQUIRED "kestra_wine;kestra_win_streams"
                     ENVIRONMENT "${wine_environment}" TIMEOUT 600)

add_test(NAME windows.records COMMAND kestra_win_compare_tests WORKING_DIRECTORY ${win_data})
set_tests_properties(windows.records PROPERTIES FIXTURES_REQUIRED "kestra_win_streams;kestra_win_records")
