#!/bin/sh
# The package's install as a user runs it, scripts/install-python.sh, with
# pyenv's python3 (which lacks NumPy) first on the PATH where pyenv is
# here: the script must choose the interpreter that has NumPy and pybind11.
# Then the package is imported from the venv (not from the source or the
# build tree) and decodes the bundled sample. usage: check-install.sh WORK_DIR
set -eu
work=$1
project=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work/venv"
mkdir -p "$work"
unset PYTHONPATH
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
[ -d "$pyenv_root/shims" ] && PATH=$pyenv_root/shims:$PATH
echo "python3 on the PATH: $(command -v python3)"
KESTRA_CMAKE_BUILD_DIR="$work/cmake" bash "$project/scripts/install-python.sh" "$work/venv"
cd "$work"
"$work/venv/bin/python" - "$project/samples/sample.tif" <<'PY'
import sys
import kestra
assert kestra.__file__.startswith(sys.prefix), kestra.__file__
doc = kestra.open(sys.argv[1])
assert [p.to_numpy().shape for p in doc] == [(2200, 1700)] * 3
print("installed:", kestra.__file__)
PY
