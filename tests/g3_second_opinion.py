#!/usr/bin/env python3
"""g3_second_opinion.py KESTRA FILE [ROWS]: whether every Group 3 (Compression 2 and 3)
page of the TIFF FILE that the tool writes is Ghostscript's decoding of it,
pel for pel: its CCITTFaxDecode filter on each strip (K 0, or K 4 with
end-of-line codes and tag bits for T4Options bit 0; CCITT RLE as K 0 rows on
bytes), end-of-line codes accepted where they are. Prints one line per page;
exit 0 if all agree (and there is one), 1 if not, 2 if it cannot tell.

With ROWS (libtiff's first complaint, counted from 1), a one-strip page whose
data does not begin with an end-of-line code is instead compared with
libtiff's reading (tifftopnm) one row lower: libtiff looks for an
end-of-line code before the strip's first row and drops the row coded
without one, where the tool reads it; up to the row before ROWS the tool's
rows 2, 3, ... must be libtiff's 1, 2, ...

The real-world run asks it where libtiff's reading is not the data's: the
dropped first row, and rows with a change at every pel, which libtiff
refuses (its run buffer is too small for them)."""
import os, struct, subprocess, sys, tempfile

PS = r"""
/infile IN (r) file def
/outfile OUT (w) file def
/src infile << /K K /Columns W /Rows R /EndOfLine EOL /EncodedByteAlign EBA /EndOfBlock false /BlackIs1 true >>
  /CCITTFaxDecode filter def
/buf 65536 string def
{ src buf readstring exch outfile exch writestring not { exit } if } loop
outfile closefile
"""


def ifds(data):
    """the directories of a classic TIFF: {tag: [values]} each"""
    order = {b'II': '<', b'MM': '>'}[data[:2]]
    sizes = {1: 1, 3: 2, 4: 4, 16: 8}
    codes = {1: 'B', 3: 'H', 4: 'I', 16: 'Q'}
    offset = struct.unpack(order + 'I', data[4:8])[0]
    pages = []
    while offset and len(pages) < 1000:
        count = struct.unpack(order + 'H', data[offset:offset + 2])[0]
        tags = {}
        for i in range(count):
            e = data[offset + 2 + 12 * i:offset + 14 + 12 * i]
            tag, kind, n = struct.unpack(order + 'HHI', e[:8])
            if kind not in sizes:
                continue
            size = sizes[kind] * n
            at = struct.unpack(order + 'I', e[8:12])[0] if size > 4 else offset + 2 + 12 * i + 8
            tags[tag] = list(struct.unpack(order + codes[kind] * n, data[at:at + size]))
        pages.append(tags)
        offset = struct.unpack(order + 'I', data[offset + 2 + 12 * count:offset + 6 + 12 * count])[0]
    return pages


def read_pbm(path):
    d = open(path, 'rb').read()
    parts, i = [], 2
    while len(parts) < 2:
        while d[i:i + 1].isspace(): i += 1
        if d[i:i + 1] == b'#':
            while d[i:i + 1] != b'\n': i += 1
            continue
        j = i
        while not d[j:j + 1].isspace(): j += 1
        parts.append(int(d[i:j])); i = j
    return parts[0], parts[1], d[i + 1:]


def starts_with_eol(strip, fill):
    bits = ''.join('{:08b}'.format(b)[::-1] if fill == 2 else '{:08b}'.format(b) for b in strip[:4])
    return bits[:11] == '0' * 11


def shifted(kestra, path, complaint, work):
    """the tool's page one row below libtiff's, up to libtiff's complaint"""
    pages = ifds(open(path, 'rb').read())
    data = open(path, 'rb').read()
    if len(pages) != 1 or len(pages[0].get(273, [])) != 1:
        print('not a page of one strip'); return 2
    tags = pages[0]
    strip = data[tags[273][0]:tags[273][0] + tags[279][0]]
    if starts_with_eol(strip, tags.get(266, [1])[0]):
        print('the strip begins with an end-of-line code'); return 1
    ref = subprocess.run(['tifftopnm', path], capture_output=True).stdout
    got = subprocess.run([kestra, 'decode', path, '-o', '-', '--format', 'pbm'], capture_output=True).stdout
    lw, lh, theirs = read_pbm_bytes(ref)
    w, h, ours = read_pbm_bytes(got)
    rb = (w + 7) // 8
    rows = complaint - 1
    if (lw, lh) != (w, h) or rows < 2 or ours[rb:rows * rb] != theirs[:(rows - 1) * rb]:
        print('p1: not libtiff\'s rows one lower'); return 1
    print('p1: libtiff\'s rows one lower up to its complaint (row %d); libtiff drops the first row, coded without '
          'an end-of-line code before it' % complaint)
    return 0


def read_pbm_bytes(d):
    path = tempfile.mktemp()
    open(path, 'wb').write(d)
    try:
        return read_pbm(path)
    finally:
        os.remove(path)


def main():
    kestra, path = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3:
        return shifted(kestra, path, int(sys.argv[3]), None)
    data = open(path, 'rb').read()
    if data[:2] not in (b'II', b'MM') or struct.unpack(('<' if data[:2] == b'II' else '>') + 'H', data[2:4])[0] != 42:
        print('not a classic TIFF'); return 2
    work = tempfile.mkdtemp(prefix='g3-second-')
    name = os.path.splitext(os.path.basename(path))[0]
    subprocess.run([kestra, 'decode', path, '--format', 'pbm', '--out-dir', work, '-f'], capture_output=True)
    checked, status = 0, 0
    for n, tags in enumerate(ifds(data), 1):
        compression = tags.get(259, [1])[0]
        if compression not in (2, 3):
            continue
        width, height = tags[256][0], tags[257][0]
        t4 = tags.get(292, [0])[0]
        rps = min(tags.get(278, [height])[0], height)
        fill = tags.get(266, [1])[0]
        invert = tags.get(262, [0])[0] == 1
        out = [f for f in os.listdir(work) if f in ('%s-%d.pbm' % (name, n), name + '.pbm')]
        if not out or 322 in tags:  # not written, or tiled
            print('p%d: not written by the tool' % n); status = max(status, 2); continue
        w, h, ours = read_pbm(os.path.join(work, sorted(out)[-1] if len(out) > 1 else out[0]))
        rowbytes = (width + 7) // 8
        theirs = b''
        for s, (offset, count) in enumerate(zip(tags[273], tags[279])):
            strip = data[offset:offset + count]
            if fill == 2:
                strip = bytes(int('{:08b}'.format(b)[::-1], 2) for b in strip)
            rows = min(rps, height - s * rps)
            raw, got = os.path.join(work, 'strip'), os.path.join(work, 'rows')
            open(raw, 'wb').write(strip)
            k, eol, eba = ('4', 'true', 'false') if compression == 3 and t4 & 1 else \
                          ('0', 'false', 'false') if compression == 3 else ('0', 'false', 'true')
            subprocess.run(['gs', '-q', '-dNOSAFER', '-dBATCH', '-dNODISPLAY', '-sIN=' + raw, '-sOUT=' + got,
                            '-dK=' + k, '-dW=%d' % width, '-dR=%d' % rows, '-dEOL=' + eol, '-dEBA=' + eba,
                            '-c', PS], capture_output=True)
            part = open(got, 'rb').read() if os.path.exists(got) else b''
            theirs += part.ljust(rows * rowbytes, b'\0')[:rows * rowbytes]
        if invert:
            theirs = bytes(b ^ 0xFF for b in theirs)
        if width % 8:
            mask = (0xFF << (8 - width % 8)) & 0xFF
            theirs = bytes(b & mask if i % rowbytes == rowbytes - 1 else b for i, b in enumerate(theirs))
            ours = bytes(b & mask if i % rowbytes == rowbytes - 1 else b for i, b in enumerate(ours))
        checked += 1
        if (w, h) == (width, height) and ours[:len(theirs)] == theirs:
            print('p%d: Ghostscript\'s pels' % n)
        else:
            first = next((r for r in range(height) if ours[r * rowbytes:(r + 1) * rowbytes] != theirs[r * rowbytes:(r + 1) * rowbytes]), height)
            print('p%d: differs from Ghostscript\'s reading from row %d' % (n, first + 1)); status = max(status, 1)
    subprocess.run(['rm', '-rf', work])
    return status if checked else 2


if __name__ == '__main__':
    sys.exit(main())
