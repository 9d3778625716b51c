# The real-world conformance run: Group 4 files gathered from the test suites
# of public image and PDF libraries, kept beside the project (never inside it)
# in ../shared/corpus/realworld with their own script, which compares the
# tool's pages with libtiff's; then the PDF files in it, whose Group 4 images
# are compared with poppler's (tool_tests' ToolPdf.RealWorld*). Without that
# folder the test says it skipped.
set(KESTRA_REALWORLD_DIR "${PROJECT_SOURCE_DIR}/../shared/corpus/realworld" CACHE PATH
    "The real-world Group 4 corpus and its run-external script")
add_test(NAME realworld.conformance
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run-realworld.sh ${KESTRA_REALWORLD_DIR} $<TARGET_FILE:kestra_tool>
                 $<TARGET_FILE:tool_tests>)
set_tests_properties(realworld.conformance PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800)
