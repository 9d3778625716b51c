#!/usr/bin/env bash
# Installs the Debian 12 packages that the project needs and that are missing
# (as root, or through sudo). The 32-bit Wine needs the i386 architecture.
set -euo pipefail

packages=(cmake g++ pkg-config libgtest-dev libtiff-dev libpng-dev libcli11-dev libbenchmark-dev
          libtiff-tools netpbm g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386
          python3-pefile clang libclang-rt-14-dev poppler-utils parallel man-db libqpdf-dev qpdf img2pdf
          ghostscript
          python3-dev python3-venv python3-pip python3-setuptools pybind11-dev python3-numpy python3-pil
          python3-pytest python3-dask python3-distributed python3-pikepdf)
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
