// Test pages: bitmaps of each class drawn here, encoded by libtiff
// (netpbm's pnmtotiff, then tiffcp -c g4), the coded strips read back by a
// small TIFF reader of the tests' own, and references decoded by libtiff
// (tifftopnm).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const work = mkdtempSync(join(tmpdir(), 'kestra-js-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

// splitmix32-style generator: the same pages on every machine.
export function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x9E3779B9) >>> 0;
    let z = s;
    z = Math.imul(z ^ (z >>> 16), 0x85EBCA6B) >>> 0;
    z = Math.imul(z ^ (z >>> 13), 0xC2B2AE35) >>> 0;
    return ((z ^ (z >>> 16)) >>> 0) / 4294967296;
  };
}

// A bitmap: packed rows, 1 = black, high bit first.
export class Bitmap {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.rowBytes = Math.ceil(width / 8);
    this.data = new Uint8Array(this.rowBytes * height);
  }
  set(x, y) { this.data[y * this.rowBytes + (x >> 3)] |= 0x80 >> (x & 7); }
}

// Lines of word-like blocks of letter-sized strokes, with margins and blank
// lines between them: what scanned text gives a decoder.
export function textPage(width, height, seed) {
  const b = new Bitmap(width, height), r = random(seed);
  const margin = Math.floor(width / 12), lineHeight = 50, glyph = 28;
  for (let top = margin; top + lineHeight < height - margin; top += lineHeight) {
    if (r() < 0.15) continue;  // a paragraph's gap
    let x = margin + Math.floor(r() * 40);
    const lineEnd = width - margin - Math.floor(r() * width * 0.3);
    while (x < lineEnd) {
      const letters = 2 + Math.floor(r() * 8);
      for (let l = 0; l < letters && x + 20 < lineEnd; ++l) {
        const w = 12 + Math.floor(r() * 10), ascent = r() < 0.3 ? 8 : 0, descent = r() < 0.1 ? 8 : 0;
        for (let y = top - ascent; y < top + glyph + descent; ++y)
          for (let dx = 0; dx < w; ++dx) {
            const stroke = dx < 3 || dx >= w - 3 || (y - top) % 13 < 3;
            if (stroke && r() < 0.97) b.set(x + dx, y);
          }
        x += w + 3;
      }
      x += 14 + Math.floor(r() * 10);
    }
  }
  return b;
}

// A Floyd-Steinberg dithered gradient across the page.
export function ditherPage(width, height) {
  const b = new Bitmap(width, height);
  let errors = new Float32Array(width + 2), next = new Float32Array(width + 2);
  for (let y = 0; y < height; ++y) {
    next.fill(0);
    for (let x = 0; x < width; ++x) {
      const value = (x / width + y / height) / 2 + errors[x + 1];
      const black = value < 0.5;
      if (black) b.set(x, y);
      const e = value - (black ? 0 : 1);
      errors[x + 2] += e * 7 / 16; next[x] += e * 3 / 16; next[x + 1] += e * 5 / 16; next[x + 2] += e / 16;
    }
    [errors, next] = [next, errors];
  }
  return b;
}

// Independent pels, `percent` of them black.
export function noisePage(width, height, percent, seed) {
  const b = new Bitmap(width, height), r = random(seed);
  for (let y = 0; y < height; ++y) for (let x = 0; x < width; ++x) if (r() * 100 < percent) b.set(x, y);
  return b;
}

let files = 0;

export function writePbm(bitmap) {
  const path = join(work, `page${++files}.pbm`);
  writeFileSync(path, Buffer.concat([Buffer.from(`P4\n${bitmap.width} ${bitmap.height}\n`), bitmap.data]));
  return path;
}

// Pages to one Group 4 TIFF, by libtiff. tiffcp options: fillOrder 2 gives
// -f lsb2msb, tile [w, h] gives tiles, rowsPerStrip strips of that many rows;
// compression another of tiffcp's codings (g3:2d).
export function g4Tiff(bitmaps, { fillOrder = 1, tile = null, rowsPerStrip = 0, compression = 'g4' } = {}) {
  const pages = bitmaps.map((bitmap) => {
    const tif = join(work, `plain${++files}.tif`);
    execFileSync('sh', ['-c', `pnmtotiff -none -miniswhite "$1" > "$2"`, 'sh', writePbm(bitmap), tif]);
    return tif;
  });
  const out = join(work, `g4-${++files}.tif`);
  const args = ['-c', compression];
  if (fillOrder === 2) args.push('-f', 'lsb2msb');
  if (tile) args.push('-t', '-w', String(tile[0]), '-l', String(tile[1]));
  else args.push('-r', String(rowsPerStrip || Math.max(...bitmaps.map((b) => b.height))));
  execFileSync('tiffcp', [...args, ...pages, out]);
  return out;
}

// libtiff's pels of every page of a TIFF, as packed rows 1 = black.
export function tifftopnm(path) {
  const out = execFileSync('tifftopnm', [path], { maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'ignore'] });
  const pages = [];
  let at = 0;
  while (at < out.length) {
    const header = /^P4\s+(\d+)\s+(\d+)\s/.exec(out.subarray(at, at + 64).toString('latin1'));
    if (!header) throw new Error('tifftopnm gave no PBM');
    const width = Number(header[1]), height = Number(header[2]);
    const b = new Bitmap(width, height);
    at += header[0].length;
    b.data.set(out.subarray(at, at + b.data.length));
    at += b.data.length;
    pages.push(b);
  }
  return pages;
}

// The directories of a little- or big-endian classic TIFF: each page's
// tags (numbers, or arrays for counts above one).
export function readTiff(path) {
  const bytes = readFileSync(path);
  const little = bytes[0] === 0x49;
  const u16 = (at) => (little ? bytes.readUInt16LE(at) : bytes.readUInt16BE(at));
  const u32 = (at) => (little ? bytes.readUInt32LE(at) : bytes.readUInt32BE(at));
  const pages = [];
  for (let ifd = u32(4); ifd !== 0; ifd = u32(ifd + 2 + 12 * u16(ifd))) {
    const tags = {};
    for (let i = 0, n = u16(ifd); i < n; ++i) {
      const e = ifd + 2 + 12 * i, tag = u16(e), type = u16(e + 2), count = u32(e + 4);
      const size = type === 3 ? 2 : type === 4 ? 4 : 1;
      const at = count * size > 4 ? u32(e + 8) : e + 8;
      const values = [];
      for (let k = 0; k < Math.min(count, 1 << 20); ++k)
        values.push(size === 2 ? u16(at + 2 * k) : size === 4 ? u32(at + 4 * k) : bytes[at + k]);
      tags[tag] = count === 1 ? values[0] : values;
    }
    const list = (v) => (Array.isArray(v) ? v : [v]);
    const offsets = list(tags[273] ?? tags[324]), counts = list(tags[279] ?? tags[325]);
    pages.push({
      width: tags[256], height: tags[257], fillOrder: tags[266] ?? 1, rowsPerStrip: tags[278] ?? tags[257],
      tiled: tags[324] !== undefined, tileWidth: tags[322], tileLength: tags[323],
      pieces: offsets.map((o, i) => new Uint8Array(bytes.subarray(o, o + counts[i]))),
    });
  }
  return { bytes, pages };
}

// One page as one Group 4 strip (fill order 1), and its pels.
export function codedPage(bitmap, options = {}) {
  const path = g4Tiff([bitmap], options);
  const page = readTiff(path).pages[0];
  return { path, data: new Uint8Array(page.pieces[0]), bitmap };
}

export function firstDifference(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; ++i) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : n;
}
