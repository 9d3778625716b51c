# The Group 4 library (lib/): against VexMain (libkestra.so by the host
# runner) and libtiff's encodings, its refusals, damage, expected rows and
# allocator; its threads (also under ThreadSanitizer, scripts/run-tests.sh);
# and consumer projects built against its installed tree.
add_executable(library_tests library_test.cpp)
target_link_libraries(library_tests PRIVATE kestra_g4 kestra_runner kestra_fixtures GTest::gtest_main)
target_compile_definitions(library_tests PRIVATE KESTRA_MODULE_PATH="$<TARGET_FILE:kestra>")
add_dependencies(library_tests kestra)
gtest_discover_tests(library_tests DISCOVERY_TIMEOUT 60)

# Group 3 and CCITT RLE data through the library's options.
add_executable(library_g3_tests library_g3_test.cpp)
target_link_libraries(library_g3_tests PRIVATE kestra_g4 kestra_g3_fixtures GTest::gtest_main)
gtest_discover_tests(library_g3_tests DISCOVERY_TIMEOUT 60)

# The library's dynamic symbols: the kg4_ calls alone.
add_test(NAME library.exports_only_kg4
         COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:kestra_g4> -DNM=${CMAKE_NM}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/library_exports.cmake)

add_executable(library_thread_tests library_thread_test.cpp)
target_link_libraries(library_thread_tests PRIVATE kestra_g4 kestra_fixtures GTest::gtest_main)
gtest_discover_tests(library_thread_tests DISCOVERY_TIMEOUT 60)

# Consumer projects against the installed tree (pkg-config and find_package),
# decoding a libtiff-encoded sample page.
add_executable(library_sample library_sample.cpp)
target_link_libraries(library_sample PRIVATE kestra_fixtures)
set(consumer_work ${CMAKE_CURRENT_BINARY_DIR}/consumer)
set(consumer_flags "")
if(KESTRA_SANITIZE)
  set(consumer_flags "-fsanitize=address,undefined")
endif()
file(MAKE_DIRECTORY ${consumer_work}/sample)
add_test(NAME library.consumer_sample
         COMMAND library_sample ${consumer_work}/sample/page.g4 ${consumer_work}/sample/page.pbm)
set_tests_properties(library.consumer_sample PROPERTIES FIXTURES_SETUP library_sample)
add_test(NAME library.consumer_projects
         COMMAND ${CMAKE_COMMAND} -DBUILD=${PROJECT_BINARY_DIR} -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/consumer
                 -DWORK=${consumer_work}/projects -DSAMPLE=${consumer_work}/sample/page.g4
                 -DEXPECTED=${consumer_work}/sample/page.pbm -DWIDTH=1728 -DROWS=300 "-DFLAGS=${consumer_flags}"
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run-consumer.cmake)
set_tests_properties(library.consumer_projects PROPERTIES FIXTURES_REQUIRED library_sample TIMEOUT 300)
