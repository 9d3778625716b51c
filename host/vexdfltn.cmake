# The stand-in vexdfltn.dll (32-bit Windows build only).
add_library(vexdfltn SHARED ${CMAKE_CURRENT_LIST_DIR}/vexdfltn.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/vexdfltn.def)
target_include_directories(vexdfltn PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(vexdfltn PRIVATE KESTRA_HOST_SIDE)
set_target_properties(vexdfltn PROPERTIES PREFIX "" OUTPUT_NAME vexdfltn)
set_target_properties(vexdfltn PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
