add_executable(decoder_tests decoder_cases_test.cpp decoder_corpus_test.cpp decoder_libtiff_test.cpp)
# The stand-in host library gives the strip driver its HostAlloc and HostFree.
target_link_libraries(decoder_tests PRIVATE kestra_core_driver kestra_module_units vexdfltn kestra_fixtures GTest::gtest_main)
gtest_discover_tests(decoder_tests DISCOVERY_TIMEOUT 60)
