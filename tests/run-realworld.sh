#!/usr/bin/env bash
# run-realworld.sh CORPUS KESTRA [TOOL_TESTS]: the corpus's own comparison
# with libtiff, then (given the tool's test program) its PDF files against
# poppler, or exit 77 (skipped) when the corpus is not there.
set -euo pipefail
corpus=$1 kestra=$2 tool_tests=${3:-}
if [ ! -x "$corpus/run-external" ]; then
  echo "skipped: no real-world corpus at $corpus"
  exit 77
fi
status=0
"$corpus/run-external" "$kestra" || status=$?
if [ -n "$tool_tests" ]; then
  "$tool_tests" --gtest_filter='ToolPdf.RealWorld*' || status=1
fi
exit $status
