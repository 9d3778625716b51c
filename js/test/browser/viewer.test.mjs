// The viewer page in headless Chromium: a multi-page fax TIFF opened
// through geotiff.js, every canvas's pels compared with libtiff's
// (tifftopnm); a damaged file's report; raw data decoded in a Web Worker.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as kestra from '../../dist/kestra.mjs';
import { findChromium, serve, launch } from './chromium.mjs';
import { textPage, ditherPage, noisePage, g4Tiff, tifftopnm, readTiff, codedPage, work } from '../support.mjs';
import { readFileSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

const chromium = findChromium();
const skip = chromium ? false : 'no Chromium on the PATH (or in KESTRA_CHROMIUM)';
let server, browser, page;

before(async () => {
  if (skip) return;
  await kestra.init();
  server = await serve();
  browser = await launch(chromium);
  page = await browser.context.newPage();
  page.on('pageerror', (error) => { throw error; });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openInViewer(path) {
  await page.goto(`${server.url}/viewer/index.html`);
  await page.waitForFunction(() => document.body.dataset.state === 'idle');
  await page.setInputFiles('#file', path);
  await page.waitForFunction(() => document.body.dataset.state === 'done', null, { timeout: 60000 });
}

// A canvas's pels as packed rows, 1 = black (dark), read in the page.
async function canvasRows(number) {
  const base64 = await page.evaluate((n) => {
    const canvas = document.getElementById(`page-${n}`);
    const { width, height } = canvas;
    const pels = canvas.getContext('2d').getImageData(0, 0, width, height).data;
    const rowBytes = Math.ceil(width / 8), out = new Uint8Array(rowBytes * height);
    for (let y = 0; y < height; ++y)
      for (let x = 0; x < width; ++x)
        if (pels[4 * (y * width + x)] < 128) out[y * rowBytes + (x >> 3)] |= 0x80 >> (x & 7);
    let text = '';
    for (let i = 0; i < out.length; i += 0x8000) text += String.fromCharCode(...out.subarray(i, i + 0x8000));
    return btoa(text);
  }, number);
  return new Uint8Array(Buffer.from(base64, 'base64'));
}

test('a multi-page fax TIFF shows every page with libtiff’s pels', { skip }, async () => {
  const path = g4Tiff([textPage(1700, 1100, 81), ditherPage(640, 480), noisePage(333, 250, 50, 82)],
                      { rowsPerStrip: 128, fillOrder: 2 });
  await openInViewer(path);
  const theirs = tifftopnm(path);
  assert.equal(await page.locator('canvas').count(), 3);
  for (let n = 1; n <= 3; ++n) {
    const ours = await canvasRows(n);
    assert.equal(Buffer.compare(Buffer.from(ours), Buffer.from(theirs[n - 1].data)), 0, `page ${n}`);
    assert.equal(await page.getAttribute(`#report-${n}`, 'data-sound'), 'true');
  }
  assert.match(await page.textContent('#summary'), /3 pages, 3 sound/);
});

test('Group 3 and CCITT RLE TIFFs show libtiff’s pels', { skip }, async (t) => {
  if (!kestra.codings().includes('g3-2d')) return t.skip('this build decodes Group 4 alone');
  for (const compression of ['g3:2d:fill', 'g3']) {
    const path = g4Tiff([textPage(900, 400, 86), ditherPage(300, 200)], { rowsPerStrip: 64, compression });
    await openInViewer(path);
    const theirs = tifftopnm(path);
    for (let n = 1; n <= 2; ++n)
      assert.equal(Buffer.compare(Buffer.from(await canvasRows(n)), Buffer.from(theirs[n - 1].data)), 0, `${compression} page ${n}`);
    assert.match(await page.textContent('#summary'), /2 pages, 2 sound/, compression);
  }
  // CCITT RLE (Compression 2), which libtiff does not write: Ghostscript's device.
  const rle = join(work, 'crle.tif');
  writeFileSync(join(work, 'crle.ps'), '/Helvetica findfont 30 scalefont setfont 20 60 moveto (CCITT RLE) show showpage\n');
  execFileSync('gs', ['-q', '-dSAFER', '-dBATCH', '-dNOPAUSE', '-sDEVICE=tiffcrle', '-r72', '-g300x100', `-sOutputFile=${rle}`,
                      join(work, 'crle.ps')]);
  await openInViewer(rle);
  assert.equal(Buffer.compare(Buffer.from(await canvasRows(1)), Buffer.from(tifftopnm(rle)[0].data)), 0, 'rle');
  assert.match(await page.textContent('#summary'), /1 page, 1 sound/);
});

test('a tiled TIFF shows its pels too', { skip }, async () => {
  const path = g4Tiff([noisePage(700, 300, 10, 83)], { tile: [256, 128] });
  await openInViewer(path);
  assert.equal(Buffer.compare(Buffer.from(await canvasRows(1)), Buffer.from(tifftopnm(path)[0].data)), 0);
});

test('a damaged file’s report says where and why, as the package does', { skip }, async () => {
  const path = g4Tiff([noisePage(400, 200, 50, 84), textPage(800, 300, 85)]);
  const bytes = readFileSync(path);
  const tiff = readTiff(path);
  const strip = tiff.pages[0].pieces[0];
  const at = bytes.indexOf(Buffer.from(strip));
  bytes.fill(0x00, at + 2000, at + 2400);
  bytes.fill(0x01, at + 2400, at + 2410);
  const damaged = join(work, 'damaged.tif');
  writeFileSync(damaged, bytes);
  const expected = kestra.decode(bytes.subarray(at, at + strip.length), { width: 400, height: 200, strict: false }).report;
  assert.equal(expected.sound, false);
  await openInViewer(damaged);
  const report = await page.textContent('#report-1');
  assert.equal(await page.getAttribute('#report-1', 'data-sound'), 'false');
  assert.ok(report.includes(expected.message), `${report} / ${expected.message}`);
  assert.equal(await page.getAttribute('#report-2', 'data-sound'), 'true');
  assert.match(await page.textContent('#summary'), /2 pages, 1 sound/);
  // The rows before the damage are libtiff's.
  const rowBytes = 50, good = expected.rows * rowBytes;
  const ours = await canvasRows(1);
  assert.equal(Buffer.compare(Buffer.from(ours.subarray(0, good)), Buffer.from(tifftopnm(path)[0].data.subarray(0, good))), 0);
});

test('raw Group 4 data is decoded in a Web Worker', { skip }, async () => {
  const { data, bitmap } = codedPage(ditherPage(900, 400));
  const raw = join(work, 'page.g4');
  writeFileSync(raw, data);
  await page.goto(`${server.url}/viewer/index.html`);
  await page.fill('#width', '900');
  await page.setInputFiles('#file', raw);
  await page.waitForFunction(() => document.body.dataset.state === 'done');
  assert.match(await page.textContent('#summary'), /raw data, 400 rows, sound/);
  assert.equal(Buffer.compare(Buffer.from(await canvasRows(1)), Buffer.from(bitmap.data)), 0);
});
