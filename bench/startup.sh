#!/bin/sh
# Start-up benchmark: one 256 x 256 page, one process a run, against libtiff's
# tiffcp copying the same file uncompressed.
#
#   bench/startup.sh [BUILD_DIR] [CPU]     (default build, CPU 3)
#
# The page is made by the benchmark's corpus writer (libtiff encodes it).
# With hyperfine (Debian: hyperfine) each command runs 300 times after 30
# warm-up runs and the medians are printed; without it, a loop of 300
# processes a command is timed by the shell (the mean).
set -eu
build=${1:-build}
cpu=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/kestra_bench_corpus" "$work/page.tif" text:256:256:1 >/dev/null
kestra="$build/tools/kestra"

if command -v hyperfine >/dev/null 2>&1; then
  taskset -c "$cpu" hyperfine -N -w 30 -r 300 --export-json "$work/startup.json" \
    "$kestra decode -q -f -o $work/out.png $work/page.tif" \
    "$kestra decode -q -f -o $work/out.pbm $work/page.tif" \
    "$kestra check -q $work/page.tif" \
    "tiffcp -c none $work/page.tif $work/copy.tif" >/dev/null
  # Medians: on a shared machine a few slow runs move the mean.
  python3 -c 'import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print("%.3f ms (min %.3f) %s" % (1e3 * r["median"], 1e3 * r["min"], r["command"]))' "$work/startup.json"
  exit 0
fi

loop() {
  start=$(date +%s%N)
  i=0
  while [ $i -lt 300 ]; do "$@" >/dev/null; i=$((i + 1)); done
  end=$(date +%s%N)
  echo "$(( (end - start) / 300000 )) us a run: $*"
}
loop taskset -c "$cpu" "$kestra" decode -q -f -o "$work/out.png" "$work/page.tif"
loop taskset -c "$cpu" "$kestra" decode -q -f -o "$work/out.pbm" "$work/page.tif"
loop taskset -c "$cpu" "$kestra" check -q "$work/page.tif"
loop taskset -c "$cpu" tiffcp -c none "$work/page.tif" "$work/copy.tif"
