# Hardening: the malformed-input classes that have broken other fax decoders,
# each as a small regression stream, and the bounds the module decides, all
# through VexMain (the module units linked in and libkestra.so loaded), with
# the tests' own host library that counts every block and can fail any
# HostAlloc. The fuzz targets live in fuzz/ (a clang build of their own).
add_executable(hardening_tests hardening_streams_test.cpp hardening_bounds_test.cpp
                               module_testhost.cpp module_common.cpp support/core_driver.cpp)
target_link_libraries(hardening_tests PRIVATE kestra_module_units kestra_runner kestra_fixtures
                                              GTest::gtest_main)
target_compile_definitions(hardening_tests PRIVATE KESTRA_MODULE_PATH="$<TARGET_FILE:kestra>")
set_target_properties(hardening_tests PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(hardening_tests kestra)
gtest_discover_tests(hardening_tests DISCOVERY_TIMEOUT 60)

# The fuzz targets' seed corpora (fuzz/corpus, where every input that ever
# broke a target is kept too), replayed through the targets built by the
# ordinary compiler: each input must pass the targets' checks here as well.
foreach(target vexmain differential libtiff library)
  add_executable(hardening_replay_${target} ${PROJECT_SOURCE_DIR}/fuzz/fuzz_${target}.cpp
                 ${PROJECT_SOURCE_DIR}/fuzz/fuzz_host.cpp ${PROJECT_SOURCE_DIR}/fuzz/g4memory.cpp
                 ${PROJECT_SOURCE_DIR}/fuzz/replay.cpp support/core_driver.cpp ${PROJECT_SOURCE_DIR}/lib/rowfill/rowfill.cpp)
  target_include_directories(hardening_replay_${target} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/lib/rowfill
                                                             ${PROJECT_SOURCE_DIR}/host)
  target_link_libraries(hardening_replay_${target} PRIVATE kestra_module_units kestra_fixtures)
  if(target STREQUAL "library")
    target_link_libraries(hardening_replay_${target} PRIVATE kestra_g4)
  endif()
  add_test(NAME hardening.fuzz_corpus_${target}
           COMMAND hardening_replay_${target} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${target})
endforeach()
