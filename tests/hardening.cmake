# Hardening: the malformed-input classes that have broken other fax decoders,
# each as a small regression stream, and the bounds the module decides, all
# through VexMain (the module units linked in and libkestra.so loaded), with
# the tests' own host library that counts every block and can fail any
# HostAlloc. The fuzz targets live in fuzz/ (a clang build of their own).
add_executable(hardening_tests hardening_streams_test.cpp hardening_bounds_test.cpp
                               module_testhost.cpp module_common.cpp)
target_link_libraries(hardening_tests PRIVATE kestra_module_units kestra_runner kestra_fixtures
                                              GTest::gtest_main)
target_compile_definitions(hardening_tests PRIVATE KESTRA_MODULE_PATH="$<TARGET_FILE:kestra>")
set_target_properties(hardening_tests PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(hardening_tests kestra)
gtest_discover_tests(hardening_tests DISCOVERY_TIMEOUT 60)
