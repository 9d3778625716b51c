# Hardening: the malformed-input classes that have broken other fax decoders,
# each as a small regression stream, and the bounds the module decides, all
# through VexMain (the module units linked in and libkestra.so loaded), with
# the tests' own host library that counts every block and can fail any
# HostAlloc. The fuzz targets live in fuzz/ (a clang build of their own).
add_executable(hardening_tests hardening_streams_test.cpp hardening_bounds_test.cpp)
target_link_libraries(hardening_tests PRIVATE kestra_module_test_host kestra_core_driver GTest::gtest_main)
set_target_properties(hardening_tests PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(hardening_tests kestra)
gtest_discover_tests(hardening_tests DISCOVERY_TIMEOUT 60)

# The fuzz targets' seed corpora (fuzz/corpus, where every input that ever
# broke a target is kept too), replayed through the targets built by the
# ordinary compiler: each input must pass the targets' checks here as well.
# What the targets share is compiled once: the replay's main and libtiff in
# memory; the checking host of the module targets (which brings its own
# HostAlloc) with the row fill; the container glue for the container targets,
# which read through the container layer and decode with the page decoder,
# as the tool does.
set(fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)
add_library(kestra_replay OBJECT ${fuzz_dir}/replay.cpp ${fuzz_dir}/g4memory.cpp)
target_include_directories(kestra_replay PUBLIC ${fuzz_dir})
target_link_libraries(kestra_replay PUBLIC kestra_fixtures)
add_library(kestra_replay_module_host OBJECT ${fuzz_dir}/fuzz_host.cpp ${PROJECT_SOURCE_DIR}/lib/rowfill/rowfill.cpp)
target_include_directories(kestra_replay_module_host PUBLIC ${fuzz_dir} ${PROJECT_SOURCE_DIR}/lib/rowfill
                                                            ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(kestra_replay_module_host PUBLIC kestra_module_units kestra_fixtures)
add_library(kestra_replay_pages OBJECT ${fuzz_dir}/tool_pages.cpp)
target_include_directories(kestra_replay_pages PUBLIC ${fuzz_dir})
target_link_libraries(kestra_replay_pages PUBLIC kestra_pages kestra_runner kestra_rowfill kestra_module_units)
target_compile_definitions(kestra_replay_pages PUBLIC KESTRA_HOST_SIDE)
foreach(target vexmain differential libtiff library g3 tiffpages pdfimages workerframes)
  add_executable(hardening_replay_${target} ${fuzz_dir}/fuzz_${target}.cpp)
  if(target MATCHES "^(tiffpages|pdfimages)$")
    target_link_libraries(hardening_replay_${target} PRIVATE kestra_replay kestra_replay_pages)
  elseif(target STREQUAL "workerframes")
    # The tool's worker protocol: what the parent reads from its workers.
    target_link_libraries(hardening_replay_${target} PRIVATE kestra_replay kestra_tool_core)
  else()
    target_link_libraries(hardening_replay_${target} PRIVATE kestra_replay kestra_replay_module_host kestra_core_driver)
  endif()
  if(target STREQUAL "library")
    target_link_libraries(hardening_replay_${target} PRIVATE kestra_g4)
  elseif(target STREQUAL "g3")
    target_link_libraries(hardening_replay_${target} PRIVATE kestra_g3)
  endif()
  add_test(NAME hardening.fuzz_corpus_${target}
           COMMAND hardening_replay_${target} ${fuzz_dir}/corpus/${target})
endforeach()
