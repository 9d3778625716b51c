// The package as its users load it: the ES module and CommonJS builds, the
// worker, the TypeScript types, the module's size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esm from '../dist/kestra.mjs';
import { noisePage, textPage, codedPage, firstDifference, work } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '../dist');
const require = createRequire(import.meta.url);

test('CommonJS and the ES module export the same API and decode alike', async () => {
  const cjs = require('../dist/kestra.cjs');
  assert.deepEqual(Object.keys(cjs).sort(), Object.keys(esm).sort());
  const { data, bitmap } = codedPage(noisePage(250, 40, 50, 61));
  // CommonJS can load at once from the module's bytes.
  cjs.initSync(readFileSync(join(dist, 'kestra.wasm')));
  assert.equal(cjs.ready(), true);
  assert.equal(firstDifference(cjs.decode(data, { width: 250, height: 40 }).data, bitmap.data), -1);
  await esm.init({ wasm: new URL('../dist/kestra.wasm', import.meta.url) });
  assert.equal(firstDifference(esm.decode(data, { width: 250, height: 40 }).data, bitmap.data), -1);
  // The package's own name resolves to both through its exports map.
  const user = join(work, 'user');
  mkdirSync(join(user, 'node_modules'), { recursive: true });
  symlinkSync(join(here, '..'), join(user, 'node_modules', 'kestra-g4'));
  const named = execFileSync(process.execPath, ['-e', `
    const k = require('kestra-g4'); const g = require('kestra-g4/geotiff');
    import('kestra-g4').then((m) => console.log(typeof k.decode, typeof g.registerGeoTIFF, typeof m.decode));`],
    { cwd: user, encoding: 'utf8' });
  assert.equal(named.trim(), 'function function function');
});

test('decoding in a worker gives the same rows and the same errors', async () => {
  const worker = await esm.openWorker();
  try {
    const { data, bitmap } = codedPage(textPage(900, 200, 62));
    const [a, b] = await Promise.all([worker.decode(data, { width: 900, height: 200 }),
                                      worker.decode(data, { width: 900, height: 200, output: 'rgba', transfer: false })]);
    assert.equal(firstDifference(a.data, bitmap.data), -1);
    assert.equal(b.data.length, 900 * 200 * 4);
    const cut = data.slice(0, data.length >> 1);
    const error = await worker.decode(cut, { width: 900, height: 200 }).then(() => null, (e) => e);
    assert.ok(error instanceof esm.DamagedError, String(error));
    const local = esm.decode(cut, { width: 900, height: 200, strict: false });
    assert.equal(error.row, local.report.rows + 1);
    assert.equal(error.reason, local.report.message);
    assert.equal(firstDifference(error.rows, local.data), -1);
    await assert.rejects(worker.decode(data, { width: 0 }), esm.ParameterError);
    // A transferred piece is the worker's afterwards.
    const piece = data.slice();
    await worker.decode(piece, { width: 900, height: 200, transfer: true });
    assert.equal(piece.byteLength, 0);
  } finally {
    await worker.terminate();
  }
});

test('the TypeScript types describe the API', { skip: typescript() ? false : 'tsc is not installed' }, () => {
  const user = join(work, 'typescript-user');
  mkdirSync(join(user, 'node_modules'), { recursive: true });
  symlinkSync(join(here, '..'), join(user, 'node_modules', 'kestra-g4'));
  writeFileSync(join(user, 'package.json'), '{"type": "module"}');
  writeFileSync(join(user, 'use.mts'), `
    import { init, decode, Decoder, DamagedError, limits, type DecodeResult } from 'kestra-g4';
    import { registerGeoTIFF } from 'kestra-g4/geotiff';
    await init();
    const page: DecodeResult<Uint8Array> = decode(new Uint8Array(4), { width: 8, height: 1, fillOrder: 2 });
    const rgba: Uint8ClampedArray = decode(new Uint8Array(4), { width: 8, output: 'rgba' }).data;
    const d = new Decoder({ width: 8, onRows: (rows, first, count) => { rows.length + first + count; } });
    const rows: number = d.push(new ArrayBuffer(2));
    try { d.finish(); } catch (e) { if (e instanceof DamagedError) { const r: number = e.row; const why: string = e.reason; } }
    const w: number = limits.maxWidth + page.report.rows + (page.report.end?.codeBit ?? 0) + rgba.length + rows;
    registerGeoTIFF({ addDecoder() {} }, { onDamage: 'white' });
    // @ts-expect-error: an unknown output
    decode(new Uint8Array(4), { width: 8, output: 'png' });
  `);
  writeFileSync(join(user, 'use.cts'), `
    import kestra = require('kestra-g4');
    const result: kestra.DecodeResult = kestra.decode(new Uint8Array(4), { width: 8 });
    export const status: string = result.report.status;
  `);
  const r = spawnSync(typescript(), ['--noEmit', '--strict', '--target', 'es2022', '--module', 'nodenext',
                                     '--moduleResolution', 'nodenext', '--lib', 'es2022,dom', 'use.mts', 'use.cts'],
                      { cwd: user, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});

function typescript() {
  const local = join(here, '../node_modules/.bin/tsc');
  try { statSync(local); return local; } catch { return null; }
}

test('the module is at most 100 KB, 30 KB gzipped', () => {
  const bytes = readFileSync(join(dist, 'kestra.wasm'));
  assert.ok(bytes.length <= 100 * 1024, `${bytes.length} bytes`);
  assert.ok(gzipSync(bytes, { level: 9 }).length <= 30 * 1024, `${gzipSync(bytes, { level: 9 }).length} bytes gzipped`);
});
