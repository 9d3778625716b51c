#!/usr/bin/env bash
# Builds the fuzz targets with clang in a build folder of their own and runs
# each for a bounded time, in parallel, from its seed corpus (fuzz/corpus,
# which stays unchanged: new inputs go to a scratch folder in the build).
# Any crash, leak, sanitizer report, failed check or timeout fails the script
# and leaves the input in <build>/fuzz-run/<target>/artifacts.
#
#   fuzz/run-fuzz.sh [seconds per target, default 60] [build folder, default build-fuzz]
# With 0 seconds it only builds them.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build-fuzz}
targets=(vexmain differential libtiff library g3 tiffpages pdfimages workerframes)

build_start=$SECONDS
# Line tables are all that the sanitizers' reports need; full debug
# information made the build take longer.
flags="-O2 -gline-tables-only -DNDEBUG"
CC=clang CXX=clang++ cmake -S . -B "$build" -DKESTRA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
echo "fuzz: build $((SECONDS - build_start)) s"
[ "$seconds" -eq 0 ] && exit 0

declare -A max_len=([vexmain]=8192 [differential]=4096 [libtiff]=2048 [library]=4096 [g3]=4096 [tiffpages]=16384
                   [pdfimages]=16384 [workerframes]=4096)
# The container targets also start from the real-world files, read in place
# (never copied into fuzz/corpus), where the corpus lies beside the project.
realworld=../shared/corpus/realworld/files
declare -A extra=([tiffpages]=$realworld [pdfimages]=$realworld)
declare -A pids
for target in "${targets[@]}"; do
  work="$build/fuzz-run/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -max_len="${max_len[$target]}" \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "fuzz/corpus/$target" \
      $([ -n "${extra[$target]:-}" ] && [ -d "${extra[$target]}" ] && echo "${extra[$target]}") \
      >"$work/log" 2>&1 &
  pids[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  work="$build/fuzz-run/$target"
  if wait "${pids[$target]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    done_line=$(grep -E 'DONE +cov' "$work/log" | tail -n 1 | sed 's/.*DONE *//') || true
    echo "fuzz_$target: ${seconds} s, ${runs:-?} inputs, ${done_line}"
  else
    failed=1
    echo "fuzz_$target FAILED; its input is in $work/artifacts:"
    ls "$work/artifacts"
    tail -n 80 "$work/log"
  fi
done
exit "$failed"
