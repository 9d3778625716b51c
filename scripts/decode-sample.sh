#!/usr/bin/env bash
# The main job on a fresh machine: installs what building and running need
# (not the test toolchain), builds the module and the kestra tool, and
# decodes the bundled sample to one PNG per page in out/ (or the folder
# given), printing a line per page.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-out}

bash scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRA_BUILD_TESTS=OFF -DKESTRA_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target kestra kestra_tool >/dev/null
mkdir -p "$out"
build/tools/kestra decode samples/sample.tif --out-dir "$out" --force
