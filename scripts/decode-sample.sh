#!/usr/bin/env bash
# The main job on a fresh machine: installs what building and running need
# (not the test toolchain), builds everything that `cmake --install build`
# installs (the module, the Group 4 library, the container layer and its PDF
# part, the kestra tool, and the Python package's extension where pybind11
# is there), and decodes the bundled sample to one PNG per page in out/ (or
# the folder given), printing a line per page.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-out}

bash scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRA_BUILD_TESTS=OFF -DKESTRA_BUILD_BENCH=OFF >/dev/null
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake --build build -j "$jobs" >/dev/null
mkdir -p "$out"
build/tools/kestra decode samples/sample.tif --out-dir "$out" --force
