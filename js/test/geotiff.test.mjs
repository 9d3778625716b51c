// geotiff.js reads fax TIFFs through KESTRA: pages encoded by libtiff in
// strips and tiles, both fill orders, compared with libtiff's own pels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as GeoTIFF from 'geotiff';
import { registerGeoTIFF } from '../dist/geotiff.mjs';
import * as kestra from '../dist/kestra.mjs';
import { textPage, ditherPage, noisePage, g4Tiff, tifftopnm } from './support.mjs';

const reports = [];
registerGeoTIFF(GeoTIFF, { onReport: (report) => reports.push(report) });

const bitmaps = [textPage(1200, 700, 31), ditherPage(517, 333), noisePage(300, 257, 50, 32)];

async function pagesOf(path) {
  const bytes = readFileSync(path);
  const tiff = await GeoTIFF.fromArrayBuffer(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
  const pages = [];
  for (let i = 0, n = await tiff.getImageCount(); i < n; ++i) {
    const image = await tiff.getImage(i);
    const [pels] = await image.readRasters();
    pages.push({ width: image.getWidth(), height: image.getHeight(), pels });
  }
  return pages;
}

// geotiff.js gives one sample a pel: 1 where libtiff's PBM is black (the
// pages are min-is-white).
function assertSamePels(ours, theirs, label) {
  assert.equal(ours.length, theirs.length, `${label}: pages`);
  for (let p = 0; p < theirs.length; ++p) {
    const { width, height, pels } = ours[p], b = theirs[p];
    assert.deepEqual([width, height], [b.width, b.height], `${label}, page ${p + 1}`);
    for (let y = 0; y < height; ++y)
      for (let x = 0; x < width; ++x) {
        const bit = (b.data[y * b.rowBytes + (x >> 3)] >> (7 - (x & 7))) & 1;
        if (pels[y * width + x] !== bit) assert.fail(`${label}, page ${p + 1}: pel ${x}, ${y} is ${pels[y * width + x]}, libtiff ${bit}`);
      }
  }
}

const layouts = [
  ['one strip a page', {}],
  ['strips of 64 rows, the last shorter', { rowsPerStrip: 64 }],
  ['strips of 1 row', { rowsPerStrip: 1 }],
  ['tiles of 256 x 128', { tile: [256, 128] }],
  ['tiles of 512 x 512', { tile: [512, 512] }],
];

for (const fillOrder of [1, 2])
  for (const [name, options] of layouts)
    test(`geotiff.js reads a three-page fax TIFF, ${name}, fill order ${fillOrder}`, async () => {
      const path = g4Tiff(bitmaps, { ...options, fillOrder });
      reports.length = 0;
      assertSamePels(await pagesOf(path), tifftopnm(path), `${name}, fill order ${fillOrder}`);
      assert.ok(reports.length >= 3 && reports.every((r) => r.sound), 'every block sound');
    });

test('a damaged strip rejects readRasters with DamagedError, or is reported and left white', async () => {
  const path = g4Tiff([noisePage(200, 100, 50, 40)], { rowsPerStrip: 50 });
  const bytes = new Uint8Array(readFileSync(path));
  const strips = (await (await GeoTIFF.fromArrayBuffer(bytes.buffer)).getImage()).fileDirectory;
  const offset = Number(await strips.loadValueIndexed('StripOffsets', 0));
  const count = Number(await strips.loadValueIndexed('StripByteCounts', 0));
  bytes.fill(0xFF, offset + Math.floor(count / 2), offset + count);  // V0 codes: rows beyond the strip's
  bytes.fill(0x01, offset + Math.floor(count / 3), offset + Math.floor(count / 3) + 8);
  const image = await (await GeoTIFF.fromArrayBuffer(bytes.buffer)).getImage();
  await assert.rejects(image.readRasters(), (e) => e instanceof kestra.DamagedError && e.row >= 1);
  const seen = [];
  registerGeoTIFF(GeoTIFF, { onDamage: 'white', onReport: (r) => seen.push(r) });
  const [pels] = await (await (await GeoTIFF.fromArrayBuffer(bytes.buffer)).getImage()).readRasters();
  assert.equal(pels.length, 200 * 100);
  assert.ok(seen.some((r) => !r.sound && r.message), JSON.stringify(seen));
  registerGeoTIFF(GeoTIFF, { onReport: (report) => reports.push(report) });
});

await kestra.init();
const haveGroup3 = kestra.codings().includes('g3-2d');

test('Group 3 (Compression 3) is refused with a clear error by a build without it',
     { skip: haveGroup3 ? 'this build decodes Group 3' : false }, async () => {
  const path = g4Tiff([noisePage(64, 16, 30, 50)], { compression: 'g3:2d' });
  const image = await (await GeoTIFF.fromArrayBuffer(new Uint8Array(readFileSync(path)).buffer)).getImage();
  assert.equal(image.fileDirectory.getValue('Compression'), 3);
  await assert.rejects(image.readRasters(), /TIFF Compression 3 \(Group 3\) is not decoded by this build of kestra-g4/);
});

// libtiff's Group 3 codings: one- and two-dimensional, with fill bits
// before every end-of-line code or without, in strips, both fill orders.
for (const coding of ['g3:1d', 'g3:2d', 'g3:1d:fill', 'g3:2d:fill'])
  for (const fillOrder of [1, 2])
    test(`geotiff.js reads a Group 3 TIFF (tiffcp -c ${coding}), fill order ${fillOrder}`,
         { skip: haveGroup3 ? false : 'this build decodes Group 4 alone' }, async () => {
      const path = g4Tiff(bitmaps, { compression: coding, fillOrder, rowsPerStrip: 100 });
      reports.length = 0;
      assertSamePels(await pagesOf(path), tifftopnm(path), `${coding}, fill order ${fillOrder}`);
      assert.ok(reports.length >= 3 && reports.every((r) => r.sound), JSON.stringify(reports.find((r) => !r.sound)));
    });
