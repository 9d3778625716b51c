#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine, then configures, builds and
# runs every test: the normal build and a build under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ pkg-config libgtest-dev libtiff-dev libpng-dev libcli11-dev libbenchmark-dev
          libtiff-tools netpbm g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386
          python3-pefile clang libclang-rt-14-dev poppler-utils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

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

# Each fuzz target for a minute, built by clang in build-fuzz/; a crash, leak,
# sanitizer report or failed check fails the run (fuzz/README.md).
bash fuzz/run-fuzz.sh 60 build-fuzz
