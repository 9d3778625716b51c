# The filter module's tests: the module units linked into the test program,
# and libkestra.so loaded at run time by the host runner. The test program
# defines and exports HostAlloc, HostFree and DefaultFilterProc (its own host
# library, module_testhost.cpp), so both the linked units and the loaded
# module use them.
add_executable(module_tests module_protocol_test.cpp module_driver_test.cpp module_corpus_test.cpp
                            module_runner_test.cpp)
target_link_libraries(module_tests PRIVATE kestra_module_test_host GTest::gtest_main)
set_target_properties(module_tests PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(module_tests kestra)
gtest_discover_tests(module_tests DISCOVERY_TIMEOUT 60)

# The runner with only the stand-in host library, as the tool uses it.
add_executable(module_vexdfltn_tests module_vexdfltn_test.cpp)
target_link_libraries(module_vexdfltn_tests PRIVATE kestra_runner kestra_fixtures GTest::gtest_main)
target_compile_definitions(module_vexdfltn_tests PRIVATE KESTRA_MODULE_PATH="$<TARGET_FILE:kestra>")
add_dependencies(module_vexdfltn_tests kestra)
gtest_discover_tests(module_vexdfltn_tests DISCOVERY_TIMEOUT 60)

# libkestra.so exports VexMain alone and leaves the host library's three
# functions for the process to supply.
add_test(NAME module_exports_only_vexmain
         COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:kestra> -DNM=${CMAKE_NM}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/module_exports.cmake)
