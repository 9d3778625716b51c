#!/usr/bin/env bash
# Makes sample.tif, the bundled sample: three letter-size pages of text at
# 200 dots per inch, Group 4 coded, in the layouts the tool meets in real
# files: page 1 in one strip, page 2 bit-reversed (fill order 2) in strips of
# 64 rows, page 3 in strips of 256 rows.
#
# Needs netpbm (pbmtext's built-in fonts, pamscale, pamtotiff) and libtiff's
# tiffcp. The text is set
# small, scaled up by two and thresholded, which rounds the glyphs' edges the
# way a scanner does. Run it from anywhere; it writes beside itself.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# page NUMBER FONT: the text on standard input, set in pbmtext's built-in
# font FONT (bdf, proportional, or fixed) on a page of 1700 x 2200 pels.
page() {
    pbmtext -builtin "$2" -lspace 5 > "$work/text.pbm"
    pamscale 2 "$work/text.pbm" 2> /dev/null | pamthreshold -simple -threshold 0.5 2> /dev/null |
        pamtopnm > "$work/big.pbm"
    local size
    size=$(pamfile -size "$work/big.pbm")
    local width=${size% *} height=${size#* }
    local left=240 top=220
    pnmpad -white -left $left -top $top -right $((1700 - left - width)) -bottom $((2200 - top - height)) \
        "$work/big.pbm" > "$work/page$1.pbm"
}

# group4 NUMBER ROWS-PER-STRIP: the page as a Group 4 TIFF.
group4() {
    pamtotiff -g4 -msb2lsb -rowsperstrip "$2" -xresolution 200 -yresolution 200 -resolutionunit inch \
        "$work/page$1.pbm" > "$work/page$1.tif" 2> /dev/null
}

rm -f sample.tif
page 1 bdf <<'TEXT'
KESTRA SCANNING SERVICE                                   Invoice 2026-0147
Harbour Road 12, Lower Quay                                      17 March 2026

Ms. Adaeze Okafor
Survey Records Office
Old Customs House, Room 4

Dear Ms. Okafor,

Thank you for sending the boxes of survey notebooks from the harbour office.
All 1,284 pages were scanned at 200 dots per inch and stored as Group 4
TIFF files, one file per notebook, with the page numbers kept in each file.

Eleven pages were too faint to read at the usual setting. We scanned them
again with a darker threshold; both versions are on the disc, and the
second is marked with the letter B after the page number.

Two notebooks had loose pages that had been folded. We flattened them
under glass before scanning, so a few of them show a thin shadow along
the old fold. Nothing written on them was lost.

The notebooks themselves go back to you by courier on Thursday, packed in
the same boxes, in the order in which they arrived.

With kind regards,


Tomas Lindqvist
Scanning supervisor
TEXT

page 2 fixed <<'TEXT'
Invoice 2026-0147                                                    Page 2

Item                                       Quantity     Price      Amount
--------------------------------------------------------------------------
Scanning, bilevel, 200 dpi, per page           1,284      0.12      154.08
Second scan, darker threshold, per page           11      0.12        1.32
Flattening of folded pages, per page              23      0.40        9.20
Disc with index and checksums                      1      6.50        6.50
Courier, return of 14 boxes                        1     38.00       38.00
--------------------------------------------------------------------------
Subtotal                                                             209.10
Tax 20 %                                                              41.82
Total due                                                            250.92

Payment within 30 days to account 4410 2291 0087 at the Quay Savings Bank,
quoting the invoice number. Questions about this invoice: call 0451 88 20 17
between nine and five, or write to the address on the first page.

Index of notebooks on the disc

  nb-001.tif   Harbour wall, north section        62 pages    1911 - 1913
  nb-002.tif   Harbour wall, south section        58 pages    1913 - 1914
  nb-003.tif   Dredging soundings, outer basin    97 pages    1920 - 1922
  nb-004.tif   Dredging soundings, inner basin    88 pages    1922 - 1923
  nb-005.tif   Lighthouse foundations             41 pages    1925
  nb-006.tif   Customs house, cellar survey       23 pages    1927
  ...
  nb-021.tif   Ferry slip, repairs after storm    35 pages    1953
TEXT

page 3 bdf <<'TEXT'
Notes on the files

Each file holds the pages of one notebook in their order. A page that was
scanned twice appears twice, the darker scan second.

The checksums on the disc are SHA-256 sums of the files, one line each, in
the usual format of the sha256sum program.

To check every file after copying it:

    kestra check nb-*.tif

To turn a notebook into one PNG picture per page:

    kestra decode nb-003.tif --out-dir nb-003
TEXT

group4 1 2200
group4 2 64
group4 3 256
# libtiff's tiffcp writes page 2 bit-reversed; pamtotiff's -lsb2msb would
# reverse the pels' bits too, not only the coded bytes.
tiffcp -f lsb2msb "$work/page2.tif" "$work/page2r.tif"
tiffcp "$work/page1.tif" "$work/page2r.tif" "$work/page3.tif" "$work/sample.tif"
mv "$work/sample.tif" sample.tif
echo "wrote $(pwd)/sample.tif ($(stat -c %s sample.tif) bytes)"

# Page 1's one strip alone, bare Group 4 data of 1700 x 2200 pels, for the
# examples of the Group 4 library, which takes data that a program holds.
read -r offset size < <(tiffinfo -s -0 sample.tif 2>/dev/null | awk '/Strips:/ { getline; gsub(/[\[\],]/, " "); print $2, $3; exit }')
dd if=sample.tif of=sample-page-1.g4 bs=1 skip="$offset" count="$size" status=none
echo "wrote $(pwd)/sample-page-1.g4 ($size bytes: page 1, 1700 x 2200)"
