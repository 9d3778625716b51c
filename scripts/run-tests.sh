#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine, then configures, builds and
# runs every test: the normal build, a build under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Group 4 library's thread test under
# ThreadSanitizer, a bounded run of each fuzz target, and the WebAssembly
# package (js/: its build by Emscripten, its tests in Node and in headless
# Chromium). Every stage runs
# even when one before it failed; the last two lines say what ran and failed
# in each stage, with its time, and in all of them:
#   normal: 271 passed (190 s), asan: 262 passed (300 s), tsan: 1 passed (40 s), fuzz: 6 targets clean (120 s), js: 41 passed (16 s)
#   581 passed, 0 failed
# The exit status is 0 only when every stage passed.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || exit 1

jobs=$(nproc)
summary=()
total_passed=0
total_failed=0

# ctest's closing line, "100% tests passed, 0 tests failed out of 268":
# passed and failed counts, or nothing when ctest did not get that far.
ctest_counts() {
  sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\2 \1/p' "$1" | tail -n 1
}

# stage NAME BUILD-FOLDER CONFIGURE-OPTIONS...: configure, build, run CTest;
# what it counted goes to BUILD-FOLDER.result ("PASSED FAILED TEXT"), which
# collect adds to the summary, so that a stage may run in the background.
stage() {
  local name=$1 build=$2
  shift 2
  local start=$SECONDS log="$build.ctest.log" result="$build.result" counts
  mkdir -p "$build"
  echo "0 1 $name: did not finish" >"$result"
  if ! cmake -S . -B "$build" "$@"; then
    echo "0 1 $name: build failed ($((SECONDS - start)) s)" >"$result"
    return
  fi
  local configured=$SECONDS
  if ! cmake --build "$build" -j "$jobs"; then
    echo "0 1 $name: build failed ($((SECONDS - start)) s)" >"$result"
    return
  fi
  local built=$SECONDS beside_pid=""
  if [ -n "${beside_ctest:-}" ]; then
    "$beside_ctest" &
    beside_pid=$!
  fi
  ctest --test-dir "$build" --output-on-failure -j "$jobs" 2>&1 | tee "$log"
  # Where the stage's time went, for whoever reads a slow CI log.
  echo "$name: configure $((configured - start)) s, build $((built - configured)) s, ctest $((SECONDS - built)) s"
  [ -n "$beside_pid" ] && wait "$beside_pid"
  counts=$(ctest_counts "$log")
  if [ -z "$counts" ]; then
    echo "0 1 $name: ctest did not finish ($((SECONDS - start)) s)" >"$result"
    return
  fi
  read -r all failed <<<"$counts"
  local skipped
  skipped=$(grep -c ' (Skipped)$' "$log")
  local text="$name: $((all - failed)) passed"
  [ "$skipped" -ne 0 ] && text+=" ($skipped of them skipped)"
  [ "$failed" -ne 0 ] && text+=", $failed failed"
  echo "$((all - failed)) $failed $text ($((SECONDS - start)) s)" >"$result"
}

collect() {
  local passed failed text
  read -r passed failed text <"$1.result"
  summary+=("$text")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
}

# With eight cores or more the sanitizer build and the fuzz stage run beside
# the normal build: each stage's long tail (the slowest tests, the last
# objects) leaves cores idle that the others take. On fewer cores the stages
# run one after another; the results are the same either way.
parallel=0
[ "$jobs" -ge 8 ] && parallel=1

# The stages' builds keep their optimisation but carry line tables alone
# (-g1), which is all that a backtrace or a sanitizer's report needs: full
# debug information made the optimised code take half as long again to
# compile. A build of one's own keeps CMake's -g.
normal_flags=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
asan_flags=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

# abort_on_error for both: a report then kills the process by SIGABRT, which
# no test can take for an expected exit status (UBSan alone would exit 1).
# use_tls=0: LeakSanitizer's tracer reads the dynamic thread-local blocks of
# the libraries the tool loads with the PDF part, and now and then follows a
# stale entry there and dies ("Tracer caught signal 11": one run in ten of
# ToolPdf.FormsAndEncryption with two dozen at once): a failure of the
# sanitizer, not a finding. Without thread-local storage as a root, a leak is
# still reported; only a block reachable from thread-local storage alone
# would be reported too.
asan_stage() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1 \
    LSAN_OPTIONS=use_tls=0 \
    stage asan build-asan -DCMAKE_BUILD_TYPE=Debug "${asan_flags[@]}" -DKESTRA_SANITIZE=ON \
      -DKESTRA_WINDOWS_TESTS=OFF
}

# Each fuzz target for a minute, built by clang in build-fuzz/; a crash, leak,
# sanitizer report or failed check fails the run (fuzz/README.md).
fuzz_log=build-fuzz.run.log
fuzz_start=$SECONDS
mkdir -p build-fuzz
if [ "$parallel" -eq 1 ]; then
  asan_stage >build-asan.out 2>&1 &
  asan_pid=$!
  bash fuzz/run-fuzz.sh 60 build-fuzz >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
fi

stage normal build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${normal_flags[@]}"
collect build

# The WebAssembly package: its npm packages from its lock file, the module
# built by Emscripten, and node's test runner over its tests, the viewer's in
# headless Chromium among them; the damage tests compare with the library of
# the normal build above. Node's closing lines ("# pass 41", "# fail 0")
# give the counts.
js_stage() {
  local start=$SECONDS log=build-js.log
  (cd js && npm ci --no-audit --no-fund && npm run build && KESTRA_BUILD_DIR=../build npm test) >"$log" 2>&1
  local status=$?
  cat "$log"
  local passed failed
  passed=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$log" | tail -n 1)
  failed=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$log" | tail -n 1)
  if [ -z "$passed" ] || [ -z "$failed" ]; then
    summary+=("js: build failed ($((SECONDS - start)) s)")
    total_failed=$((total_failed + 1))
    return
  fi
  [ "$status" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
  local text="js: $passed passed"
  [ "$failed" -ne 0 ] && text+=", $failed failed"
  summary+=("$text ($((SECONDS - start)) s)")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
}

# The Group 4 library's thread test, built with ThreadSanitizer.
build_tsan() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRA_TSAN=ON -DKESTRA_WINDOWS_TESTS=OFF &&
    cmake --build build-tsan -j "$jobs" --target library_thread_tests
}

# On fewer cores the fuzz targets and the thread test are built (not run)
# beside the sanitizer stage's tests, whose last long tests leave a core
# idle; at the lowest priority, so that they take only what the tests leave
# (at the normal one they slowed the tests by more than they gained). A
# build that failed there is built again, and reported, by its own stage.
build_beside() {
  renice -n 19 -p "$BASHPID" >/dev/null
  bash fuzz/run-fuzz.sh 0 build-fuzz >build-fuzz.build.log 2>&1
  build_tsan >build-tsan.build.log 2>&1
}

if [ "$parallel" -eq 1 ]; then
  wait "$asan_pid"
  cat build-asan.out
else
  beside_ctest=build_beside asan_stage
  grep '^fuzz: build' build-fuzz.build.log
fi
collect build-asan

# The Group 4 library's thread test under ThreadSanitizer: eight threads,
# each with decoders of its own, and no report.
start=$SECONDS
if build_tsan; then
  if TSAN_OPTIONS=halt_on_error=1:abort_on_error=1 build-tsan/tests/library_thread_tests; then
    summary+=("tsan: 1 passed ($((SECONDS - start)) s)")
    total_passed=$((total_passed + 1))
  else
    summary+=("tsan: 1 failed ($((SECONDS - start)) s)")
    total_failed=$((total_failed + 1))
  fi
else
  summary+=("tsan: build failed ($((SECONDS - start)) s)")
  total_failed=$((total_failed + 1))
fi

if [ -n "${fuzz_pid:-}" ]; then
  wait "$fuzz_pid"
  fuzz_status=$?
  cat "$fuzz_log"
else
  fuzz_start=$SECONDS
  bash fuzz/run-fuzz.sh 60 build-fuzz 2>&1 | tee "$fuzz_log"
  fuzz_status=${PIPESTATUS[0]}
fi
clean=$(grep -c '^fuzz_[a-z0-9]*: 60 s' "$fuzz_log")
broken=$(grep -c '^fuzz_[a-z0-9]* FAILED' "$fuzz_log")
if [ "$fuzz_status" -eq 0 ]; then
  summary+=("fuzz: $clean targets clean ($((SECONDS - fuzz_start)) s)")
elif [ "$clean" -eq 0 ] && [ "$broken" -eq 0 ]; then
  summary+=("fuzz: build failed ($((SECONDS - fuzz_start)) s)")
  broken=1
else
  summary+=("fuzz: $clean targets clean, $broken failed ($((SECONDS - fuzz_start)) s)")
fi
total_passed=$((total_passed + clean))
total_failed=$((total_failed + broken))

js_stage

echo
line=""
for part in "${summary[@]}"; do line+="${line:+, }$part"; done
echo "$line"
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
