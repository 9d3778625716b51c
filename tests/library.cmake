# The Group 4 library (lib/): against VexMain (libkestra.so by the host
# runner) and libtiff's encodings, its refusals, damage, expected rows and
# allocator; its threads (also under ThreadSanitizer, scripts/run-tests.sh);
# and consumer projects built against its installed tree.
add_executable(library_tests library_test.cpp)
target_link_libraries(library_tests PRIVATE kestra_g4 kestra_runner kestra_fixtures GTest::gtest_main)
target_compile_definitions(library_tests PRIVATE KESTRA_MODULE_PATH="$<TARGET_FILE:kestra>")
add_dependencies(library_tests kestra)
gtest_discover_tests(library_tests DISCOVERY_TIMEOUT 60)

add_executable(library_thread_tests library_thread_test.cpp)
target_link_libraries(library_thread_tests PRIVATE kestra_g4 kestra_fixtures GTest::gtest_main)
gtest_discover_tests(library_thread_tests DISCOVERY_TIMEOUT 60)
