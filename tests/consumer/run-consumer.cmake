# CTest: installs the build into a prefix of its own, then configures, builds
# and runs the consumer project against it, once through pkg-config and once
# through find_package; each program's picture must be the sample's.
#   cmake -DBUILD=<build> -DSOURCE=<tests/consumer> -DWORK=<dir> -DSAMPLE=<.g4>
#         -DEXPECTED=<.pbm> -DWIDTH=<w> -DROWS=<r> [-DFLAGS=<sanitizer flags>] -P run-consumer.cmake
# FLAGS: the sanitizer options of a sanitizer build, whose library needs the
# sanitizer's runtime in the program too.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(file include/kestra/g4.h lib/libkestra-g4.so.1 lib/pkgconfig/kestra-g4.pc lib/cmake/KestraG4/KestraG4Config.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the install has no ${file}")
  endif()
endforeach()

set(flags -DCMAKE_C_FLAGS=${FLAGS} -DCMAKE_CXX_FLAGS=${FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${FLAGS})
foreach(way pkg-config find_package)
  set(out ${WORK}/${way})
  if(way STREQUAL "pkg-config")
    run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig
        ${CMAKE_COMMAND} -S ${SOURCE} -B ${out} -DCONSUMER_PKG_CONFIG=ON ${flags})
  else()
    run(${CMAKE_COMMAND} -S ${SOURCE} -B ${out} -DCMAKE_PREFIX_PATH=${prefix} ${flags})
  endif()
  run(${CMAKE_COMMAND} --build ${out})
  foreach(program decode_c stream_cxx)
    run(${out}/${program} ${WIDTH} ${ROWS} ${SAMPLE} ${out}/${program}.pbm)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${out}/${program}.pbm ${EXPECTED} RESULT_VARIABLE same)
    if(NOT same EQUAL 0)
      message(FATAL_ERROR "${way}: ${program}'s picture is not the sample's")
    endif()
  endforeach()
endforeach()
