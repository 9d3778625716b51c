#!/usr/bin/env bash
# run-realworld.sh run CORPUS KESTRA TEXT...: the corpus's own comparison
# with libtiff (run-external), once for each TEXT as its --only (and the
# options in KESTRA_REALWORLD_OPTIONS), then one line of what passed and
# failed in all of them.
# run-realworld.sh cover CORPUS TEXT...: every case of the corpus's list
# (MANIFEST.tsv) falls in exactly one TEXT (as --only takes it, part of the
# case's path).
# Either exits 77 (skipped) when the corpus is not there.
set -euo pipefail
mode=$1 corpus=$2
shift 2
if [ ! -x "$corpus/run-external" ]; then
  echo "skipped: no real-world corpus at $corpus"
  exit 77
fi
case $mode in
  run)
    kestra=$1
    shift
    passed=0 failed=0 status=0
    for text in "$@"; do
      log=$(mktemp)
      # shellcheck disable=SC2086
      "$corpus/run-external" "$kestra" ${KESTRA_REALWORLD_OPTIONS:-} --only "$text" | tee "$log" || status=1
      read -r p f < <(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$log" | tail -n 1)
      rm -f "$log"
      if [ "${p:-0}" -eq 0 ] && [ "${f:-0}" -eq 0 ]; then
        echo "no case matches --only $text"
        status=1
      fi
      passed=$((passed + ${p:-0})) failed=$((failed + ${f:-0}))
    done
    echo "$passed passed, $failed failed"
    exit $status
    ;;
  cover)
    # The same reading of the list as run-external's: the cases are the
    # lines of kind tiff, raw and bad; their path is the second field.
    awk -F'\t' -v texts="$*" '
      BEGIN { n = split(texts, text, " ") }
      /^#/ || NF < 2 || ($1 != "tiff" && $1 != "raw" && $1 != "bad") { next }
      {
        matched = ""
        count = 0
        for (i = 1; i <= n; ++i) if (index($2, text[i])) { ++count; matched = matched " " text[i] }
        if (count != 1) { print $2 ": in " count " shards (" matched " )"; bad = 1 }
        ++cases
      }
      END { print cases " cases, each in one shard" (bad ? ": NOT SO" : ""); exit bad }
    ' "$corpus/MANIFEST.tsv"
    ;;
  *)
    echo "usage: run-realworld.sh run CORPUS KESTRA TEXT... | cover CORPUS TEXT..." >&2
    exit 2
    ;;
esac
