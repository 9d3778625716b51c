# docs.commands: the commands that the README, the Python package's README
# and the library's page give (their blocks marked doc-test), run as a
# newcomer runs them, in a fresh clone in a temporary folder: the quick
# start's build and install, the Python install and examples, the C examples
# compiled against the installed prefix. It tests what a user meets, not
# this build, so it runs once, in the normal build. Its own build of the
# project (without the tests) takes most of its time; it asks for two slots
# and is started early.
if(NOT KESTRA_SANITIZE)
  add_test(NAME docs.commands
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/docs/run-doc-commands.sh ${PROJECT_SOURCE_DIR}
                   README.md python/README.md docs/library.md)
  set_tests_properties(docs.commands PROPERTIES TIMEOUT 1200 PROCESSORS 2 COST 60 SKIP_RETURN_CODE 77)
endif()

# docs.links: every relative link and picture of the documents names a file
# that exists, and every #anchor a heading of it.
if(NOT KESTRA_SANITIZE)
  add_test(NAME docs.links COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/docs/check-links.py ${PROJECT_SOURCE_DIR})
endif()
