#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine, then configures, builds and
# runs every test: the normal build, a build under AddressSanitizer and
# UndefinedBehaviorSanitizer, the library's thread test under
# ThreadSanitizer, and a bounded run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTRA_SANITIZE=ON -DKESTRA_WINDOWS_TESTS=OFF
cmake --build build-asan -j "$jobs"
# abort_on_error for both: a report then kills the process by SIGABRT, which
# no test can take for an expected exit status (UBSan alone would exit 1).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The Group 4 library's thread test under ThreadSanitizer: eight threads,
# each with decoders of its own, and no report.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRA_TSAN=ON -DKESTRA_WINDOWS_TESTS=OFF
cmake --build build-tsan -j "$jobs" --target library_thread_tests
TSAN_OPTIONS=halt_on_error=1:abort_on_error=1 build-tsan/tests/library_thread_tests

# Each fuzz target for a minute, built by clang in build-fuzz/; a crash, leak,
# sanitizer report or failed check fails the run (fuzz/README.md).
bash fuzz/run-fuzz.sh 60 build-fuzz
