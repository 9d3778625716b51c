// Damaged data: the package gives the rows and the report that the C
// library gives (test/native/reference.c, built against the project's
// libkestra-g4 from $KESTRA_BUILD_DIR, default ../build).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as kestra from '../dist/kestra.mjs';
import { textPage, noisePage, ditherPage, codedPage, work, random, firstDifference } from './support.mjs';

await kestra.init();

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const build = resolve(process.env.KESTRA_BUILD_DIR ?? join(root, 'build'));
const library = join(build, 'lib');
const haveLibrary = existsSync(join(library, 'libkestra-g4.so'));

function reference() {
  const out = join(work, 'reference');
  const g4h = execFileSync('cat', [join(root, 'lib/include/kestra/g4.h')]).toString();
  const withEnd = /kg4_decoder_end\s*\(/.test(g4h) && spawnSync('sh', ['-c',
    `nm -D "${join(library, 'libkestra-g4.so')}" | grep -q ' T kg4_decoder_end\\(@@.*\\)\\?$'`]).status === 0;
  const withCodings = g4h.includes('kg4_decoder_create_with');
  execFileSync('cc', ['-O1', '-std=c99', '-Wall', '-Werror', ...(withEnd ? ['-DKESTRA_REFERENCE_END'] : []),
                      ...(withCodings ? ['-DKESTRA_REFERENCE_CODINGS'] : []),
                      `-I${join(root, 'lib/include')}`, join(here, 'native/reference.c'), '-o', out,
                      `-L${library}`, '-lkestra-g4', `-Wl,-rpath,${library}`]);
  return out;
}

const STATUS = { 0: 'KG4_OK', 1: 'KG4_EXTRA_DATA', [-3]: 'KG4_ERR_MEMORY', [-4]: 'KG4_ERR_DATA',
                 [-5]: 'KG4_ERR_ROWS_MISSING', [-6]: 'KG4_ERR_STOPPED', 3: 'KG4_ROWS_SHORT', 4: 'KG4_DAMAGED_ROWS',
                 [-7]: 'KG4_ERR_DATA_AFTER_END' };
const KINDS = ['none', 'eofb', 'eol', 'bad-code', 'data-in-row', 'data-at-row-end', 'stopped', 'memory', 'rtc'];

const CODING_NUMBERS = { g4: 0, 'g3-1d': 1, 'g3-2d': 2 };

function native(program, data, width, rows, piece, coding = 'g4') {
  const path = join(work, 'case.g4');
  writeFileSync(path, data);
  const r = spawnSync(program, [path, String(width), String(rows), '1', '0', String(piece), String(CODING_NUMBERS[coding])],
                      { maxBuffer: 1 << 28 });
  assert.equal(r.status, 0, r.stderr.toString());
  const [head, message, endLine, damageLine] = r.stderr.toString().split('\n');
  const damageFields = damageLine.split(' ').slice(1).map(Number);
  const damage = [];
  for (let i = 1; i + 1 < damageFields.length; i += 2) damage.push([damageFields[i], damageFields[i + 1]]);
  const [status, made] = head.split(' ').map(Number);
  let end = null;
  if (endLine !== 'none') {
    const f = endLine.split(' ').map(Number);
    end = { kind: KINDS[f[0]], inRow: f[1] !== 0, row: f[2], codeBit: f[3], endBit: f[4], dataBits: f[5],
            dataAfter: f[6] !== 0, dataAfterBit: f[7], expectedRows: f[8], rowsBeyond: f[9] };
  }
  return { status: STATUS[status] ?? String(status), rows: made, message, end, packed: r.stdout,
           damagedRows: damageFields[0], damage };
}

// Damage of every kind a stream meets: cut short, bits flipped, zeros
// written over it, garbage, nothing, two images back to back, too many and
// too few rows expected.
function cases() {
  const text = codedPage(textPage(1700, 300, 11)), noise = codedPage(noisePage(400, 120, 50, 12));
  const dither = codedPage(ditherPage(613, 200));
  const pages = [['text', text, 'g4'], ['noise', noise, 'g4'], ['dither', dither, 'g4']];
  if (kestra.codings().includes('g3-2d'))
    for (const [compression, coding] of [['g3:1d', 'g3-1d'], ['g3:2d', 'g3-2d']])
      pages.push([`text, ${compression}`, codedPage(text.bitmap, { compression }), coding],
                 [`noise, ${compression}`, codedPage(noise.bitmap, { compression }), coding]);
  const list = [];
  for (const [name, page, coding] of pages) {
    const { data, bitmap } = page;
    const add = (label, bytes, rows = bitmap.height) =>
      list.push({ label: `${name}: ${label}`, data: bytes, width: bitmap.width, rows, coding });
    add('whole', data);
    add('no height', data, 0);
    for (const fraction of [0.1, 0.5, 0.97]) add(`cut at ${fraction}`, data.subarray(0, Math.floor(data.length * fraction)));
    const r = random(data.length);
    for (let i = 0; i < 6; ++i) {
      const flipped = data.slice();
      const at = Math.floor(r() * data.length);
      flipped[at] ^= 1 << Math.floor(r() * 8);
      add(`bit flipped in byte ${at}`, flipped);
    }
    const zeros = data.slice();
    zeros.fill(0, Math.floor(data.length / 3), Math.floor(data.length / 3) + Math.min(400, Math.floor(data.length / 4)));
    add('zeros written over the middle', zeros);
    const twice = new Uint8Array(2 * data.length);
    twice.set(data); twice.set(data, data.length);
    add('two images back to back, height given', twice);
    add('two images back to back, no height', twice, 0);
    add('more rows expected than the data holds', data, bitmap.height + 7);
    add('fewer rows expected than the data holds', data, bitmap.height - 5);
  }
  const garbage = new Uint8Array(3000);
  const r = random(99);
  for (let i = 0; i < garbage.length; ++i) garbage[i] = Math.floor(r() * 256);
  list.push({ label: 'garbage', data: garbage, width: 1728, rows: 0 });
  list.push({ label: 'a row of zero-length runs, more changes than the line holds', data: crowdedRow(), width: 100,
              rows: 3 });
  list.push({ label: 'nothing', data: new Uint8Array(0), width: 1728, rows: 100 });
  list.push({ label: 'nothing, no height', data: new Uint8Array(0), width: 1728, rows: 0 });
  return list;
}

// Group 4 codes written bit by bit: a row of 100 pels changing at every pel
// (horizontal modes of one white and one black pel), then a row of 30
// horizontal modes of two zero-length runs and V0 codes after them: its
// changes outrun the decoder's line buffer in the V0 codes, with the dense
// row above keeping the decoder in its fastest loop and the chunk long
// enough for it.
function crowdedRow() {
  const bits = [];
  const put = (code, times = 1) => { for (let i = 0; i < times; ++i) for (const c of code) bits.push(c === '1' ? 1 : 0); };
  put('001' + '000111' + '010', 50);          // H, white 1, black 1
  put('001' + '00110101' + '0000110111', 30);  // H, white 0, black 0
  put('1', 600);                              // V0
  put('000000000001000000000001');            // EOFB
  const bytes = new Uint8Array(Math.ceil(bits.length / 8));
  bits.forEach((b, i) => { bytes[i >> 3] |= b << (7 - (i & 7)); });
  return bytes;
}

test('damaged data gives the C library’s rows and report, whole and in pieces',
     { skip: haveLibrary ? false : `the Group 4 library is not built in ${build} (set KESTRA_BUILD_DIR)` }, () => {
  const program = reference();
  let damaged = 0;
  for (const c of cases()) {
    for (const piece of [c.data.length || 1, 1, 7, 4096]) {
      const theirs = native(program, c.data, c.width, c.rows, piece, c.coding ?? 'g4');
      const decoder = new kestra.Decoder({ width: c.width, height: c.rows, strict: false, coding: c.coding ?? 'g4',
                                           endOfLine: c.coding !== undefined && c.coding !== 'g4' });
      for (let at = 0; at < c.data.length; at += piece) decoder.push(c.data.subarray(at, at + piece));
      const ours = decoder.finish();
      const label = `${c.label}, pieces of ${piece}`;
      assert.equal(ours.report.status, theirs.status, label);
      assert.equal(ours.report.rows, theirs.rows, label);
      assert.equal(ours.report.message, theirs.message, label);
      assert.deepEqual(ours.report.end, theirs.end, label);
      assert.equal(ours.report.damagedRows, theirs.damagedRows, label);
      assert.deepEqual(ours.report.damage, theirs.damage, label);
      const rowBytes = Math.ceil(c.width / 8);
      assert.equal(firstDifference(ours.data.subarray(0, theirs.rows * rowBytes), theirs.packed), -1, label);
      assert.ok(ours.data.subarray(theirs.rows * rowBytes).every((b) => b === 0), `${label}: the lost rows are white`);
      if (!ours.report.sound) ++damaged;
    }
  }
  assert.ok(damaged > 40, `${damaged} damaged cases`);
});

test('strict decoding throws DamagedError with the rows decoded, the row and the reason', () => {
  const { data, bitmap } = codedPage(noisePage(300, 100, 50, 21));
  const cut = data.subarray(0, Math.floor(data.length / 2));
  const lenient = kestra.decode(cut, { width: 300, height: 100, strict: false });
  assert.equal(lenient.report.sound, false);
  for (const run of [() => kestra.decode(cut, { width: 300, height: 100 }),
                     () => { const d = new kestra.Decoder({ width: 300, height: 100 }); d.push(cut); d.finish(); }]) {
    let error;
    try { run(); } catch (e) { error = e; }
    assert.ok(error instanceof kestra.DamagedError, String(error));
    assert.ok(error instanceof kestra.KestraError && error instanceof Error);
    assert.equal(error.rowsDecoded, lenient.report.rows);
    assert.equal(error.row, lenient.report.rows + 1, 'the first row lost, counted from 1');
    assert.equal(error.reason, lenient.report.message);
    assert.equal(error.message, lenient.report.message);
    assert.equal(error.status, lenient.report.status);
    assert.equal(firstDifference(error.rows, lenient.data), -1);
    assert.equal(firstDifference(error.rows.subarray(0, error.rowsDecoded * 38), bitmap.data.subarray(0, error.rowsDecoded * 38)), -1);
  }
  // Pushing stops at the damage: the push that meets it throws.
  const decoder = new kestra.Decoder({ width: 300, height: 100 });
  const bad = data.slice();
  const r = random(5);
  for (let i = 100; i < bad.length; ++i) bad[i] = Math.floor(r() * 256);
  let pushed = 0;
  assert.throws(() => { for (let at = 0; at < bad.length; at += 50, ++pushed) decoder.push(bad.subarray(at, at + 50)); },
                (e) => e instanceof kestra.DamagedError && e.status === 'KG4_ERR_DATA');
  assert.ok(pushed < bad.length / 50 - 1, 'the push that met the bad code threw');
});
