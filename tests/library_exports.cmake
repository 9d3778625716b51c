# Checks the dynamic symbols of libkestra-g4.so (cmake -DLIBRARY=... -DNM=... -P):
# the kg4_ calls alone, each in the version that brought it (KESTRA_G4_1 for
# 1.0's, KESTRA_G4_1.1 for kg4_decoder_end and the calls of kg4_options and
# of damaged rows), and nothing of the module's
# (VexMain, HostAlloc, HostFree) either way, so that a process may load the
# library beside the module and a host library of its own.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${defined}")
set(calls)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  if(name MATCHES "^KESTRA_G4_1(\\.[0-9]+)?$")
    continue()  # a version node itself
  endif()
  if(name MATCHES "^kg4_(decoder_end|decoder_create_with|decode_bitmap_with|decoder_damage|decoder_damaged_run)@@KESTRA_G4_1\\.1$")
    list(APPEND calls ${name})
    continue()
  endif()
  if(NOT name MATCHES "^kg4_[a-z_0-9]+@@KESTRA_G4_1$")
    message(FATAL_ERROR "libkestra-g4.so defines ${name}, which is not a kg4_ call of version KESTRA_G4_1")
  endif()
  list(APPEND calls ${name})
endforeach()
list(LENGTH calls count)
if(NOT count EQUAL 19)
  message(FATAL_ERROR "libkestra-g4.so defines ${count} kg4_ calls, expected 19: ${calls}")
endif()
execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE undefined)
foreach(name VexMain HostAlloc HostFree DefaultFilterProc)
  if(undefined MATCHES "U ${name}[\n@]")
    message(FATAL_ERROR "libkestra-g4.so needs ${name} from the process")
  endif()
endforeach()
message(STATUS "libkestra-g4.so exports its 19 kg4_ calls alone and needs nothing of the module's")
