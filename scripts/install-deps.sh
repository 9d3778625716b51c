#!/usr/bin/env bash
# install-deps.sh [build|python|all]: installs the Debian 12 packages that
# the project needs and that are missing (as root, or through sudo).
#   build  what building and running the module and the kestra tool need
#   python that and what the Python package needs (scripts/install-python.sh)
#   all    that and the test toolchain (the default): GoogleTest, Google
#          Benchmark, the Windows cross-compiler and Wine (which needs the
#          i386 architecture), clang for the fuzz targets, the Python
#          package's build and test dependencies, and the reference
#          decoders and PDF writers the tests compare with, and the
#          WebAssembly package's toolchain: Emscripten, Node.js (npm comes
#          with it, else Debian's), Chromium for its viewer's tests
set -euo pipefail

build=(cmake g++ pkg-config libtiff-dev libpng-dev libcli11-dev libqpdf-dev)
python=(python3-dev python3-venv python3-pip python3-setuptools python3-wheel pybind11-dev python3-numpy python3-pil)
tests=(libgtest-dev libbenchmark-dev libtiff-tools netpbm g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386
       python3-pefile clang libclang-rt-14-dev poppler-utils parallel man-db qpdf img2pdf ghostscript
       python3-pytest python3-dask python3-distributed python3-pikepdf python3-matplotlib
       emscripten nodejs chromium)
# Node.js from elsewhere brings its own npm; Debian's nodejs needs Debian's.
command -v npm >/dev/null 2>&1 || tests+=(npm)
case ${1:-all} in
  build) packages=("${build[@]}") ;;
  python) packages=("${build[@]}" "${python[@]}") ;;
  all) packages=("${build[@]}" "${python[@]}" "${tests[@]}") ;;
  *) echo "usage: install-deps.sh [build|python|all]" >&2; exit 3 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
