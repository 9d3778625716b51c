#!/bin/sh
# The README's install of the package, as a user runs it: a venv with the
# system's site packages and pip without a package index, then the package
# imported from the venv (not from the source or the build tree) decoding
# the bundled sample. usage: check-install.sh PYTHON WORK_DIR
set -eu
python=$1
work=$2
project=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work/venv"
mkdir -p "$work"
"$python" -m venv --system-site-packages "$work/venv"
KESTRA_CMAKE_BUILD_DIR="$work/cmake" "$work/venv/bin/pip" install -q --no-build-isolation --no-index "$project/python"
cd "$work"
"$work/venv/bin/python" - "$project/samples/sample.tif" <<'PY'
import sys
import kestra
assert kestra.__file__.startswith(sys.prefix), kestra.__file__
doc = kestra.open(sys.argv[1])
assert [p.to_numpy().shape for p in doc] == [(2200, 1700)] * 3
print("installed:", kestra.__file__)
PY
