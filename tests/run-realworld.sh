#!/usr/bin/env bash
# run-realworld.sh run CORPUS KESTRA TEXT...: the corpus's own comparison
# with libtiff (run-external), once for each TEXT as its --only (and the
# options in KESTRA_REALWORLD_OPTIONS), then one line of what passed and
# failed in all of them.
# run-realworld.sh cover CORPUS TEXT...: every case of the corpus's list
# (MANIFEST.tsv) falls in exactly one TEXT (as --only takes it, part of the
# case's path).
# Either exits 77 (skipped) when the corpus is not there.
#
# The corpus's script takes libtiff's word that a tiled page is refused; the
# tool decodes tiled pages. A case whose only complaints are tiled pages that
# the tool wrote (and the exit status that refusing them would have given)
# is judged here instead: each such page must be tifftopnm's pels exactly.
#
# The corpus's script takes libtiff's reading of Group 3 pages as the
# reference, and two of libtiff's readings are not the data's: it drops a
# strip's first row when no end-of-line code precedes it, and it refuses
# rows with a change at every pel. A case whose only complaints are these on
# Group 3 pages is judged again by g3_second_opinion.py: the tool's rows
# must be libtiff's one row lower up to libtiff's complaint, or Ghostscript's
# reading of the page pel for pel.
#
# The corpus's script is run with poppler's pdfimages hidden from it: its
# second opinion on streams taken from PDFs is reported, never judged, and
# reading pdfimages's PNGs in Python was most of the run's time
# (docs/testing.md). realworld.pdf compares those images with poppler's
# itself.
set -euo pipefail
mode=$1 corpus=$2
shift 2
if [ ! -x "$corpus/run-external" ]; then
  echo "skipped: no real-world corpus at $corpus"
  exit 77
fi
without_pdfimages='
import runpy, shutil, sys
which = shutil.which
shutil.which = lambda name, *rest, **options: None if name == "pdfimages" else which(name, *rest, **options)
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
'
case $mode in
  run)
    kestra=$1
    shift
    passed=0 failed=0 status=0
    for text in "$@"; do
      log=$(mktemp)
      shard_status=0
      # shellcheck disable=SC2086
      python3 -c "$without_pdfimages" "$corpus/run-external" "$kestra" ${KESTRA_REALWORLD_OPTIONS:-} --only "$text" |
        tee "$log" || shard_status=$?
      read -r p f < <(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$log" | tail -n 1)
      if [ "$shard_status" -eq 1 ]; then
        judged=$(mktemp)
        python3 - "$corpus" "$kestra" "$log" "$(dirname "$0")/g3_second_opinion.py" <<'PY' | tee "$judged" && shard_status=0
import os, re, subprocess, sys
corpus, kestra, log, second = sys.argv[1:5]
work = log + '.d'
os.makedirs(work, exist_ok=True)
failed = [l.rstrip('\n') for l in open(log) if l.startswith('FAIL ')]
left = []
for line in failed:
    fields = line.split(' ', 6)
    rel, rest = fields[2], fields[6] if len(fields) > 6 else ''
    rest = rest.split(' ', 1)[1] if rest.startswith('t=') else rest
    items = rest.split('; ')
    tiled = [int(m.group(1)) for m in (re.match(r'p(\d+): libtiff skips the page \(.*tiled=1.*\) but kestra wrote it$', i) for i in items) if m]
    other = [i for i in items if not re.match(r'p\d+: libtiff skips the page \(.*tiled=1', i)
             and not re.match(r'p\d+ (identical|refused|damaged)', i) and not i.startswith('kestra: ')
             and i != 'exit 0, refused pages want 1' and not i.startswith('page ')]
    if not tiled:
        # Group 3 pages where libtiff's reading is not the data's.
        # The judgments, before the tool's and libtiff's own words (which
        # may hold '; ' themselves).
        said = []
        for i in items:
            if i.startswith('kestra: ') or i.startswith('libtiff: '): break
            if i in other: said.append(i)
        g3 = [i for i in said if i == 'libtiff reports damage but kestra check says OK'
              or re.match(r"p\d+: \d+ rows before libtiff's first complaint \(row \d+\) differ", i)]
        if said and g3 == said and len(g3) == 1:
            m = re.match(r"p\d+: \d+ rows before libtiff's first complaint \(row (\d+)\)", g3[0])
            r = subprocess.run([sys.executable, second, kestra, os.path.join(corpus, 'files', rel)] +
                               ([m.group(1)] if m else []), capture_output=True, text=True)
            said = r.stdout.strip().replace('\n', '; ')
            print(('Group 3 pages of %s: %s' % (rel, said)) if r.returncode == 0 else ('FAIL (Group 3) %s: %s' % (line, said)))
            if r.returncode != 0: left.append(line)
            continue
    if not tiled or other:
        left.append(line); continue
    src = os.path.join(corpus, 'files', rel)
    ok = True
    for p in tiled:
        base = os.path.join(work, 'p%d' % p)
        subprocess.run(['tiffcp', '%s,%d' % (src, p - 1), base + '.tif'], check=True)
        ref = subprocess.run(['tifftopnm', base + '.tif'], capture_output=True).stdout
        got = subprocess.run([kestra, 'decode', base + '.tif', '-o', '-', '--format', 'pbm'], capture_output=True)
        if got.returncode != 0 or got.stdout != ref:
            ok = False
    print(('tiled pages %s of %s: tifftopnm\'s pels' % (tiled, rel)) if ok else ('FAIL (tiled) ' + line))
    if not ok: left.append(line)
print('%d failures left after judging tiled pages' % len(left))
print('left %d' % len(left))
sys.exit(1 if left else 0)
PY
        left=$(sed -n 's/^left \([0-9]*\)$/\1/p' "$judged")
        if [ -n "$left" ] && [ -n "${f:-}" ]; then p=$((p + f - left)) f=$left; fi
        rm -rf "$judged" "$log.d"
      fi
      [ "$shard_status" -eq 0 ] || status=1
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
