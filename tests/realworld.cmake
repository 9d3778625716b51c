# The real-world conformance run: Group 4 files gathered from the test suites
# of public image and PDF libraries, kept beside the project (never inside it)
# in ../shared/corpus/realworld with their own script, run-external, which
# compares the tool's pages with libtiff's. The run is cut into shards that
# CTest runs side by side, each a list of texts that run-external's --only
# takes (part of a case's path); realworld.shards checks that every case of
# the corpus's list falls in exactly one of them, so that a case the list
# gains is never left out. realworld.pdf compares the Group 4 images of the
# corpus's PDF files with poppler's (tool_tests' ToolPdf.RealWorld*). Without
# the corpus folder each test says it skipped.
set(KESTRA_REALWORLD_DIR "${PROJECT_SOURCE_DIR}/../shared/corpus/realworld" CACHE PATH
    "The real-world Group 4 corpus and its run-external script")
set(realworld_script ${CMAKE_CURRENT_SOURCE_DIR}/run-realworld.sh)

# name, then its texts ("|" between them), each shard a few seconds to a
# quarter of a minute (derived/ is the longest: for the 20-million-pel width
# libtiff's side writes a picture of 8 GB). "tiff/" also takes
# other/image-tiff and other/libtiff.
set(realworld_shards
  "ocrmypdf:raw/ocrmypdf"
  "pdfjs_1:bug1795263-obj3"
  "pdfjs_2:bug1795263-obj4|bug1795263-img"
  "pdfjs_3:raw/pdfjs/freeculture|raw/pdfjs/bug1815|raw/pdfjs/ccitt_|raw/pdfjs/images_|raw/pdfjs/issue"
  "tiff:tiff/"
  "derived:derived/"
  "raw:raw/fax|raw/leptonica|raw/golang|raw/pdfbox|raw/pdfium|raw/pypdf|raw/pikepdf"
  "other:other/twelvemonkeys|other/pillow|other/pdfjs|other/pikepdf")

set(all_texts "")
foreach(shard IN LISTS realworld_shards)
  string(REPLACE ":" ";" shard "${shard}")
  list(GET shard 0 name)
  list(GET shard 1 texts)
  string(REPLACE "|" ";" texts "${texts}")
  list(APPEND all_texts ${texts})
  add_test(NAME realworld.${name}
           COMMAND ${realworld_script} run ${KESTRA_REALWORLD_DIR} $<TARGET_FILE:kestra_tool> ${texts})
  set_tests_properties(realworld.${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800)
  # Group 3 pages are decoded, and a refusal of one fails (--require-g3).
  # Under the sanitizers each case is decoded once, not again in chunks of 1
  # and 7 bytes: the normal build compares the chunkings, this one looks for
  # memory faults, and the chunked runs would double its longest tests.
  if(KESTRA_SANITIZE)
    set_tests_properties(realworld.${name} PROPERTIES ENVIRONMENT "KESTRA_REALWORLD_OPTIONS=--require-g3 --no-chunks")
  else()
    set_tests_properties(realworld.${name} PROPERTIES ENVIRONMENT KESTRA_REALWORLD_OPTIONS=--require-g3)
  endif()
endforeach()
# A fresh build has no record of how long tests take, and CTest would start
# these last, the long poles of the suite: their rough seconds in the normal
# build make it start them first.
set_tests_properties(realworld.derived realworld.tiff PROPERTIES COST 10)
set_tests_properties(realworld.raw PROPERTIES COST 8)
set_tests_properties(realworld.ocrmypdf realworld.pdfjs_1 realworld.pdfjs_2 realworld.pdfjs_3 PROPERTIES COST 5)
set_tests_properties(realworld.other PROPERTIES COST 3)
add_test(NAME realworld.shards COMMAND ${realworld_script} cover ${KESTRA_REALWORLD_DIR} ${all_texts})
set_tests_properties(realworld.shards PROPERTIES SKIP_RETURN_CODE 77)

add_test(NAME realworld.pdf COMMAND tool_tests --gtest_filter=ToolPdf.RealWorld*)
set_tests_properties(realworld.pdf PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" TIMEOUT 1800 COST 30)
