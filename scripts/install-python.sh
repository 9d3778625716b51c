#!/usr/bin/env bash
# install-python.sh VENV: installs the kestra Python package into a new
# virtual environment VENV, without a package index.
#
# The venv is made from an interpreter that has what the build and the
# package need: NumPy, setuptools and wheel importable, and its C headers
# (Python.h); pybind11's CMake files must be there too (Debian:
# pybind11-dev). The first of these that has them is taken: $KESTRA_PYTHON,
# Debian's /usr/bin/python3, python3 on the PATH (pyenv's, say, which
# usually lacks NumPy). The venv sees that interpreter's packages
# (--system-site-packages), so Debian's NumPy, Pillow and Dask serve it.
#
# The extension is built in the project's build/ when it is there (as
# scripts/decode-sample.sh leaves it: its configuration is kept and only
# the extension is built), else in build-python/ (or KESTRA_CMAKE_BUILD_DIR).
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: install-python.sh VENV" >&2
    exit 3
fi
venv=$1
project=$(cd "$(dirname "$0")/.." && pwd)

# What an interpreter lacks, as the names of what to install, or nothing.
lacks() {
    "$1" - <<'PY' 2>/dev/null || echo "a working Python 3"
import importlib.util, os, sysconfig
missing = [name for name in ("numpy", "setuptools", "wheel", "ensurepip") if importlib.util.find_spec(name) is None]
if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    missing.append("its C headers (Python.h)")
print(", ".join(missing))
PY
}

candidates=()
[ -n "${KESTRA_PYTHON:-}" ] && candidates+=("$KESTRA_PYTHON")
[ -x /usr/bin/python3 ] && candidates+=(/usr/bin/python3)
command -v python3 >/dev/null && candidates+=("$(command -v python3)")
python=
tried=()
for candidate in "${candidates[@]}"; do
    missing=$(lacks "$candidate")
    if [ -z "$missing" ]; then
        python=$candidate
        break
    fi
    tried+=("  $candidate: lacks $missing")
done
if [ -z "$python" ]; then
    {
        echo "install-python.sh: no Python 3 interpreter here has NumPy, setuptools, wheel and its C headers:"
        printf '%s\n' "${tried[@]}"
        echo "On Debian: scripts/install-deps.sh python (python3-numpy python3-dev python3-venv python3-setuptools"
        echo "python3-wheel pybind11-dev); elsewhere, name an interpreter that has them: KESTRA_PYTHON=/path/to/python3"
    } >&2
    exit 1
fi
if ! [ -e /usr/lib/cmake/pybind11/pybind11Config.cmake ] && ! "$python" -c 'import pybind11' 2>/dev/null; then
    echo "install-python.sh: pybind11 is missing (Debian: pybind11-dev; scripts/install-deps.sh python)" >&2
    exit 1
fi

build=${KESTRA_CMAKE_BUILD_DIR:-$project/build-python}
[ -z "${KESTRA_CMAKE_BUILD_DIR:-}" ] && [ -f "$project/build/CMakeCache.txt" ] && build=$project/build
echo "install-python.sh: $venv from $python ($("$python" -c 'import sys; print(sys.version.split()[0])')), built in $build"
"$python" -m venv --system-site-packages "$venv"
KESTRA_CMAKE_BUILD_DIR=$build "$venv/bin/pip" install -q --no-build-isolation --no-index "$project/python"
"$venv/bin/python" -c 'import kestra; print("installed:", kestra.__file__)'
