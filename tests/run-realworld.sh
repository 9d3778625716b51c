#!/usr/bin/env bash
# run-realworld.sh CORPUS KESTRA: the corpus's own comparison with libtiff, or
# exit 77 (skipped) when the corpus is not there.
set -euo pipefail
corpus=$1 kestra=$2
if [ ! -x "$corpus/run-external" ]; then
  echo "skipped: no real-world corpus at $corpus"
  exit 77
fi
exec "$corpus/run-external" "$kestra"
