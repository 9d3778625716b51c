#!/usr/bin/env bash
# run-realworld.sh CORPUS KESTRA [TOOL_TESTS]: the corpus's own comparison
# with libtiff, then (given the tool's test program) its PDF files against
# poppler, or exit 77 (skipped) when the corpus is not there.
#
# The corpus's script takes libtiff's word that a tiled page is refused; the
# tool decodes tiled pages. A case whose only complaints are tiled pages that
# the tool wrote (and the exit status that refusing them would have given)
# is judged here instead: each such page must be tifftopnm's pels exactly.
set -euo pipefail
corpus=$1 kestra=$2 tool_tests=${3:-}
if [ ! -x "$corpus/run-external" ]; then
  echo "skipped: no real-world corpus at $corpus"
  exit 77
fi
status=0
log=$(mktemp)
trap 'rm -rf "$log" "$log.d"' EXIT
"$corpus/run-external" "$kestra" | tee "$log" || status=$?
if [ $status -eq 1 ]; then
  python3 - "$corpus" "$kestra" "$log" <<'PY' && status=0
import os, re, subprocess, sys
corpus, kestra, log = sys.argv[1:4]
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
sys.exit(1 if left else 0)
PY
fi
if [ -n "$tool_tests" ]; then
  "$tool_tests" --gtest_filter='ToolPdf.RealWorld*' || status=1
fi
exit $status
