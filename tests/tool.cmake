# The kestra tool's tests: the built executable run on files that libtiff
# writes, its output compared with libtiff's own decoding.
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
# qpdf linearizes and rewrites the PDFs that the tests make.
pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)
add_executable(tool_tests tool_support.cpp tool_conformance_test.cpp tool_damage_test.cpp tool_cli_test.cpp
                          tool_shell_test.cpp tool_memory_test.cpp tool_rowfill_test.cpp tool_pdf_test.cpp
                          containers_test.cpp judge_test.cpp pages_damage_test.cpp tool_g3_test.cpp
                          tool_frames_test.cpp)
target_link_libraries(tool_tests PRIVATE kestra_fixtures kestra_g3_fixtures kestra_tool_core kestra_runner PkgConfig::QPDF PNG::PNG ZLIB::ZLIB GTest::gtest_main)
# qpdf linearizes the files that the damaged-PDF table cuts.
target_compile_definitions(tool_tests PRIVATE POINTERHOLDER_TRANSITION=4
  KESTRA_TOOL_PATH="$<TARGET_FILE:kestra_tool>"
  KESTRA_MODULE_PATH="$<TARGET_FILE:kestra>"
  KESTRA_SAMPLE_PATH="${PROJECT_SOURCE_DIR}/samples/sample.tif"
  KESTRA_SAMPLE_PICTURE_PATH="${PROJECT_SOURCE_DIR}/samples/sample-page-1.png"
  KESTRA_TOOLS_SOURCE_DIR="${PROJECT_SOURCE_DIR}/tools"
  KESTRA_MANUAL_PATH="${PROJECT_BINARY_DIR}/tools/kestra.1"
  KESTRA_PROJECT_DIR="${PROJECT_SOURCE_DIR}")
# Measures a run's peak memory from a small process of its own (see the file).
add_executable(tool_rss_probe tool_rss_probe.c)
target_compile_options(tool_rss_probe PRIVATE -fno-sanitize=all)
target_link_options(tool_rss_probe PRIVATE -fno-sanitize=all)
target_compile_definitions(tool_tests PRIVATE KESTRA_RSS_PROBE_PATH="$<TARGET_FILE:tool_rss_probe>")
add_dependencies(tool_tests kestra_tool kestra tool_rss_probe)
# The real-world PDFs are compared by a test of their own, realworld.pdf
# (realworld.cmake).
gtest_discover_tests(tool_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "-ToolPdf.RealWorld*" PROPERTIES TIMEOUT 600)

# The Layout table, enforced: what links the tool's parts cannot include the
# module's own headers (src/ is not on its path).
add_library(layout_probe OBJECT EXCLUDE_FROM_ALL layout_probe.cpp)
target_link_libraries(layout_probe PRIVATE kestra_tool_core)
add_test(NAME layout.ToolsCannotReachIntoTheModule
         COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target layout_probe)
set_tests_properties(layout.ToolsCannotReachIntoTheModule PROPERTIES WILL_FAIL TRUE)
