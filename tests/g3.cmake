# The Group 3 decoder (src/g3/) against libtiff's and Ghostscript's encoders.
add_library(kestra_g3_fixtures STATIC support/g3fixtures.cpp)
target_link_libraries(kestra_g3_fixtures PUBLIC kestra_fixtures kestra_g3)
add_executable(g3_tests g3_decoder_test.cpp)
target_link_libraries(g3_tests PRIVATE kestra_g3_fixtures GTest::gtest_main)
gtest_discover_tests(g3_tests DISCOVERY_TIMEOUT 60)
