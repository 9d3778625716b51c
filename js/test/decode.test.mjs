// Decoding pages encoded by libtiff: every class, both fill orders, packed
// and RGBA, whole and in pieces of every size; the bounds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as kestra from '../dist/kestra.mjs';
import { Bitmap, textPage, ditherPage, noisePage, codedPage, g4Tiff, readTiff, firstDifference } from './support.mjs';

await kestra.init();

// Small pages of each class, with widths that are not a multiple of 8 or
// of 64, and the edge widths.
const pages = {
  text: textPage(1700, 400, 7),
  dither: ditherPage(517, 300),
  noise: noisePage(333, 200, 50, 3),
  sparseNoise: noisePage(1999, 120, 2, 4),
  onePel: noisePage(1, 50, 50, 5),
  blank: new Bitmap(2550, 40),
  black: (() => { const b = new Bitmap(70, 9); for (let y = 0; y < 9; ++y) for (let x = 0; x < 70; ++x) b.set(x, y); return b; })(),
  // A change at every pel, the densest lines: the decoder's line buffer as
  // full as it gets, and every word of the fill at its busiest.
  checkerboard: pattern(1001, 24, (x, y) => (x + y) % 2 === 1),
  stripes: pattern(643, 24, (x) => x % 2 === 0),
};
function pattern(width, height, black) {
  const b = new Bitmap(width, height);
  for (let y = 0; y < height; ++y) for (let x = 0; x < width; ++x) if (black(x, y)) b.set(x, y);
  return b;
}
const coded = Object.fromEntries(Object.entries(pages).map(([name, b]) => [name, codedPage(b)]));

function expectRows(result, bitmap, label) {
  assert.equal(result.width, bitmap.width, label);
  assert.equal(result.height, bitmap.height, label);
  assert.equal(result.report.status, 'KG4_OK', `${label}: ${result.report.message}`);
  const at = firstDifference(result.data, bitmap.data);
  assert.equal(at, -1, `${label}: first difference at byte ${at} (row ${Math.floor(at / bitmap.rowBytes)})`);
}

function rgbaOf(bitmap, blackIs1 = false) {
  const out = new Uint8ClampedArray(bitmap.width * bitmap.height * 4);
  for (let y = 0; y < bitmap.height; ++y)
    for (let x = 0; x < bitmap.width; ++x) {
      const black = Boolean((bitmap.data[y * bitmap.rowBytes + (x >> 3)] >> (7 - (x & 7))) & 1) !== blackIs1;
      out.set(black ? [0, 0, 0, 255] : [255, 255, 255, 255], 4 * (y * bitmap.width + x));
    }
  return out;
}

test('pages of every class decode to libtiff’s pels, with and without the height', () => {
  for (const [name, { data, bitmap }] of Object.entries(coded)) {
    expectRows(kestra.decode(data, { width: bitmap.width, height: bitmap.height }), bitmap, name);
    expectRows(kestra.decode(data.buffer.slice(data.byteOffset, data.byteOffset + data.length), { width: bitmap.width }),
               bitmap, `${name}, height from the data, from an ArrayBuffer`);
  }
});

test('letter pages at 300 dpi of every class decode exactly', () => {
  for (const [name, bitmap] of [['text', textPage(2550, 3300, 1)], ['dither', ditherPage(2550, 3300)],
                                ['noise', noisePage(2550, 3300, 50, 1)]]) {
    const { data } = codedPage(bitmap);
    expectRows(kestra.decode(data, { width: 2550, height: 3300 }), bitmap, name);
  }
});

test('fill order 2 (tiffcp -f lsb2msb) decodes to the same pels', () => {
  for (const name of ['text', 'dither', 'noise']) {
    const bitmap = pages[name];
    const page = readTiff(g4Tiff([bitmap], { fillOrder: 2 })).pages[0];
    assert.equal(page.fillOrder, 2);
    expectRows(kestra.decode(page.pieces[0], { width: bitmap.width, height: bitmap.height, fillOrder: 2 }), bitmap, name);
  }
});

test('RGBA and ImageData outputs hold the same pels; blackIs1 swaps them', () => {
  for (const name of ['dither', 'noise', 'onePel', 'black']) {
    const { data, bitmap } = coded[name];
    const rgba = kestra.decode(data, { width: bitmap.width, height: bitmap.height, output: 'rgba' });
    assert.ok(rgba.data instanceof Uint8ClampedArray);
    assert.equal(rgba.rowBytes, bitmap.width * 4);
    assert.equal(firstDifference(rgba.data, rgbaOf(bitmap)), -1, name);
    const swapped = kestra.decode(data, { width: bitmap.width, height: bitmap.height, output: 'rgba', blackIs1: true });
    assert.equal(firstDifference(swapped.data, rgbaOf(bitmap, true)), -1, `${name}, blackIs1`);
    // Packed with blackIs1: every pel swapped, pad bits still 0.
    const packed = kestra.decode(data, { width: bitmap.width, height: bitmap.height, blackIs1: true });
    const pad = bitmap.width % 8 ? (0xFF << (8 - bitmap.width % 8)) & 0xFF : 0xFF;
    for (let i = 0; i < packed.data.length; ++i) {
      const last = i % bitmap.rowBytes === bitmap.rowBytes - 1;
      assert.equal(packed.data[i], (~bitmap.data[i] & (last ? pad : 0xFF)) & 0xFF, `${name}, blackIs1, byte ${i}`);
    }
    const viaImage = kestra.decode(data, { width: bitmap.width, height: bitmap.height, output: 'imagedata' });
    assert.equal(firstDifference(viaImage.data, rgbaOf(bitmap)), -1);
    assert.equal(kestra.packedToRGBA(kestra.decode(data, { width: bitmap.width }).data, bitmap.width, bitmap.height)
      .every((v, i) => v === viaImage.data[i]), true);
  }
});

test('rows decoded into the caller’s buffer, page after page', () => {
  const { data, bitmap } = coded.noise;
  const into = new Uint8Array(bitmap.data.length + 10).fill(0xAA);
  for (let round = 0; round < 2; ++round) {
    const result = kestra.decode(data, { width: bitmap.width, height: bitmap.height, into });
    assert.equal(result.data.buffer, into.buffer);
    assert.equal(firstDifference(into.subarray(0, bitmap.data.length), bitmap.data), -1);
    assert.equal(into[bitmap.data.length], 0xAA, 'nothing written beyond the page');
  }
  assert.throws(() => kestra.decode(data, { width: bitmap.width, height: bitmap.height, into: into.subarray(0, 10) }),
                kestra.ParameterError);
});

// Every cut of a stream into pieces of one size, 1 byte to the whole; on a
// letter page a range of sizes around the module's 65535-byte chunk.
function streamed(data, width, height, size, output = 'packed', options = {}) {
  const decoder = new kestra.Decoder({ ...options, width, height, output });
  let rows = 0;
  for (let at = 0; at < data.length; at += size) {
    const now = decoder.push(data.subarray(at, at + size));
    assert.ok(now >= rows, 'rows only grow');
    rows = now;
  }
  return decoder.finish();
}

test('pages pushed in pieces of every size decode to the same pels', () => {
  for (const name of ['text', 'dither', 'noise', 'onePel', 'black']) {
    const { data, bitmap } = coded[name];
    // Sizes 1 to 64 all, then every size up to the whole on the small pages
    // (a step on the larger ones).
    const step = data.length > 4000 ? Math.ceil(data.length / 300) : 1;
    for (let size = 1; size <= data.length; size += size < 64 ? 1 : step)
      expectRows(streamed(data, bitmap.width, bitmap.height, size), bitmap, `${name}, pieces of ${size}`);
    expectRows(streamed(data, bitmap.width, 0, data.length), bitmap, `${name}, one piece, no height`);
  }
  const big = codedPage(ditherPage(2550, 3300));
  for (const size of [1, 1000, 65535, 65536, 65537, 131071, 1 << 20, big.data.length])
    expectRows(streamed(big.data, 2550, 3300, size), big.bitmap, `letter dither, pieces of ${size}`);
  // Empty pieces between the others change nothing.
  const { data, bitmap } = coded.text;
  const decoder = new kestra.Decoder({ width: bitmap.width, height: bitmap.height });
  for (let at = 0; at < data.length; at += 100) { decoder.push(new Uint8Array(0)); decoder.push(data.subarray(at, at + 100)); }
  expectRows(decoder.finish(), bitmap, 'text with empty pieces');
});

test('rows reach onRows band by band, in order, as they complete', () => {
  const { data, bitmap } = coded.text;
  const seen = new Uint8Array(bitmap.data.length);
  let next = 0, bands = 0;
  const decoder = new kestra.Decoder({
    width: bitmap.width, height: bitmap.height,
    onRows(rows, first, count) {
      assert.equal(first, next);
      assert.equal(rows.length, count * bitmap.rowBytes);
      seen.set(rows, first * bitmap.rowBytes);
      next += count;
      ++bands;
    },
  });
  for (let at = 0; at < data.length; at += 997) {
    decoder.push(data.subarray(at, at + 997));
    assert.equal(decoder.rows, next, 'every completed row has been handed over');
  }
  decoder.finish();
  assert.ok(bands > 1);
  assert.equal(firstDifference(seen, bitmap.data), -1);
});

test('decodeStream reads a ReadableStream and an async iterable', async () => {
  const { data, bitmap } = coded.dither;
  const stream = new ReadableStream({
    start(controller) {
      for (let at = 0; at < data.length; at += 333) controller.enqueue(data.slice(at, at + 333));
      controller.close();
    },
  });
  expectRows(await kestra.decodeStream(stream, { width: bitmap.width, height: bitmap.height }), bitmap, 'stream');
  async function* pieces() { for (let at = 0; at < data.length; at += 4096) yield data.subarray(at, at + 4096); }
  expectRows(await kestra.decodeStream(pieces(), { width: bitmap.width }), bitmap, 'iterable');
});

test('the package’s bounds are refused before anything is allocated', () => {
  const { data } = coded.text;
  const { maxWidth, maxPageBytes } = kestra.limits;
  assert.equal(maxWidth, 1 << 24);
  assert.equal(maxPageBytes, 1 << 30);
  for (const options of [{ width: 0 }, { width: maxWidth + 1 }, { width: 1.5 }, { width: '100' }, {},
                         { width: 100, fillOrder: 3 }, { width: 100, height: -1 }, { width: 100, output: 'png' },
                         { width: 100, rowsAtMost: true }, { width: 100, coding: 'g5' }, { width: 100, k: -1 }])
    assert.throws(() => kestra.decode(data, options), kestra.ParameterError, JSON.stringify(options));
  // A page of more than 1 GiB: packed at the widest width, and as RGBA.
  assert.throws(() => kestra.decode(data, { width: maxWidth, height: 513 }), /a page may take 1073741824/);
  assert.throws(() => kestra.decode(data, { width: 16384, height: 16385, output: 'rgba' }), kestra.ParameterError);
  assert.doesNotThrow(() => kestra.decode(new Uint8Array([0, 0x10, 0x01]), { width: maxWidth, strict: false }));
  assert.throws(() => kestra.decode('text', { width: 8 }), kestra.ParameterError);
  assert.throws(() => new kestra.Decoder({ width: 8, output: 'rgba', height: 1 << 28 }), kestra.ParameterError);
});

test('a page of unknown height stops at the page bound with a clear report', () => {
  // White rows at the widest width: 2 MiB each, so the bound is 512 rows.
  const width = kestra.limits.maxWidth;
  const white = kestra.decode(new Uint8Array([0x10, 0x01, 0x00, 0x10, 0x01]), { width, strict: false });
  assert.ok(white.report.sound, white.report.message);
  const pass = new Uint8Array(600).fill(0xFF);  // V0 codes: 1 bit a row of white under white
  const result = kestra.decode(pass, { width, strict: false });
  assert.equal(result.report.sound, false);
  assert.equal(result.report.rows, 512);
  assert.equal(result.report.message, 'row 513: the page goes on beyond the 1073741824 bytes a page may take');
  assert.equal(result.report.status, 'KG4_ERR_PARAMETER');
  assert.throws(() => kestra.decode(pass, { width }), kestra.DamagedError);
});

test('rowsAtMost: fewer rows than the bound is not damage', () => {
  const { data, bitmap } = coded.noise;
  const result = kestra.decode(data, { width: bitmap.width, height: bitmap.height + 50, rowsAtMost: true });
  expectRows(result, bitmap, 'rowsAtMost');
  const cut = kestra.decode(data, { width: bitmap.width, height: 20, rowsAtMost: true });
  assert.equal(cut.height, 20);
  assert.equal(cut.report.status, 'KG4_EXTRA_DATA');
  assert.equal(firstDifference(cut.data, bitmap.data.subarray(0, 20 * bitmap.rowBytes)), -1);
});

test('Group 3 data decodes, and its damaged rows are reported and delivered',
     { skip: kestra.codings().includes('g3-2d') ? false : 'this build decodes Group 4 alone' }, () => {
  for (const [compression, coding] of [['g3:1d', 'g3-1d'], ['g3:2d', 'g3-2d'], ['g3:2d:fill', 'g3-2d']]) {
    const bitmap = pages.text;
    const page = readTiff(g4Tiff([bitmap], { compression })).pages[0];
    const options = { width: bitmap.width, height: bitmap.height, coding, endOfLine: true };
    expectRows(kestra.decode(page.pieces[0], options), bitmap, compression);
    expectRows(streamed(page.pieces[0], bitmap.width, bitmap.height, 3, 'packed', options), bitmap, `${compression}, pieces of 3`);
    const damaged = page.pieces[0].slice();
    damaged.fill(0x55, damaged.length >> 1, (damaged.length >> 1) + 40);
    const result = kestra.decode(damaged, { ...options, strict: false });
    // Decoding goes on after the damage (KG4_DAMAGED_ROWS), unless the
    // damage took an end-of-line code with it and the rows fall short.
    assert.ok(['KG4_DAMAGED_ROWS', 'KG4_ERR_ROWS_MISSING'].includes(result.report.status), result.report.message);
    assert.equal(result.report.sound, false);
    assert.ok(result.report.rows >= bitmap.height - 2, `${result.report.rows} rows delivered`);
    assert.ok(result.report.damagedRows > 0 && result.report.damage.length > 0, result.report.message);
    const [first] = result.report.damage[0];
    assert.equal(firstDifference(result.data.subarray(0, first * bitmap.rowBytes), bitmap.data.subarray(0, first * bitmap.rowBytes)), -1,
                 'the rows before the first damaged one are whole');
    assert.throws(() => kestra.decode(damaged, options), kestra.DamagedError);
  }
});
