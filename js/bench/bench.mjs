// The package's benchmark: compressed MB/s of KESTRA in WebAssembly (Node,
// and headless Chromium), pdf.js's CCITTFaxDecoder, and the native Group 4
// library (the project's kestra_bench, variant library_rows), side by side
// on the same pages, on the core this process is pinned to:
//
//   taskset -c 3 node bench/bench.mjs --build-dir ../build [--chromium] [--repetitions 11] [FILE.tif ...]
//
// Without files it takes the project benchmark's classes text300, dither and
// noise from BUILD_DIR/bench-corpus, made there by bench/run_bench.py's page
// maker when missing. Every page is checked first: KESTRA's rows equal
// pdf.js's. Medians of the repetitions; MB are 10^6 bytes.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as kestra from '../dist/kestra.mjs';
import { readTiff } from '../test/support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  if (at < 0) return fallback;
  const [value] = args.splice(at, 2).slice(1);
  return value;
};
const flag = (name) => {
  const at = args.indexOf(name);
  if (at >= 0) args.splice(at, 1);
  return at >= 0;
};
const buildDir = resolve(option('--build-dir', join(root, 'build')));
const repetitions = Number(option('--repetitions', '11'));
const minSeconds = Number(option('--min-time', '0.3'));
const withChromium = flag('--chromium');
const classes = { text300: 'text, 300 dpi', dither: 'dithered gradients', noise: 'random noise' };

function corpus() {
  const dir = join(buildDir, 'bench-corpus');
  if (!Object.keys(classes).every((c) => existsSync(join(dir, `${c}.tif`)))) {
    const work = mkdtempSync(join(tmpdir(), 'kestra-pages-'));
    execFileSync('/usr/bin/python3', ['-c', `import sys; sys.path.insert(0, ${JSON.stringify(join(root, 'bench'))})
import run_bench
run_bench.build_corpus(${JSON.stringify(join(buildDir, 'bench/kestra_bench_corpus'))}, ${JSON.stringify(dir)}, ${JSON.stringify(work)})`],
                 { stdio: 'inherit' });
    rmSync(work, { recursive: true, force: true });
  }
  return Object.keys(classes).map((c) => join(dir, `${c}.tif`));
}

// pdf.js keeps CCITTFaxDecoder inside its worker bundle: a copy of the
// bundle that exports it too, in a temporary folder.
async function pdfjsDecoder() {
  const bundle = join(here, '../node_modules/pdfjs-dist/build/pdf.worker.mjs');
  const dir = mkdtempSync(join(tmpdir(), 'kestra-pdfjs-'));
  const copy = join(dir, 'pdf.worker.mjs');
  writeFileSync(copy, `${readFileSync(bundle, 'utf8')}\nexport { CCITTFaxDecoder };\n`);
  const { CCITTFaxDecoder } = await import(pathToFileURL(copy));
  rmSync(dir, { recursive: true, force: true });
  return (page, out) => {
    let at = 0;
    const source = { next: () => (at < page.data.length ? page.data[at++] : -1) };
    const decoder = new CCITTFaxDecoder(source, { K: -1, Columns: page.width, Rows: page.height, BlackIs1: true,
                                                   EndOfBlock: true, EncodedByteAlign: false, EndOfLine: false });
    for (let i = 0, c; i < out.length && (c = decoder.readNextChar()) !== -1; ++i) out[i] = c;
  };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Seconds a pass over the pages takes, the median of the repetitions; each
// repetition runs passes until minSeconds.
function time(pass) {
  pass();
  const times = [];
  for (let r = 0; r < repetitions; ++r) {
    let n = 0;
    const start = performance.now();
    do { pass(); ++n; } while (performance.now() - start < minSeconds * 1000);
    times.push((performance.now() - start) / 1000 / n);
  }
  return median(times);
}

function nativeMBs(file, name) {
  const program = join(buildDir, 'bench/kestra_bench');
  const json = join(mkdtempSync(join(tmpdir(), 'kestra-native-')), 'out.json');
  const r = spawnSync(program, [`--benchmark_filter=^library_rows/${name}$`, `--benchmark_repetitions=${repetitions}`,
                                `--benchmark_min_time=${minSeconds}`, '--benchmark_display_aggregates_only=true',
                                `--benchmark_out=${json}`, '--benchmark_out_format=json', file], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${program}: ${r.stderr}`);
  const results = JSON.parse(readFileSync(json, 'utf8')).benchmarks;
  rmSync(dirname(json), { recursive: true, force: true });
  const entry = results.find((b) => b.aggregate_name === 'median') ?? results[0];
  return entry.bytes_per_second / 1e6;
}

async function chromiumMBs(files) {
  const { findChromium, serve, launch } = await import('../test/browser/chromium.mjs');
  const executable = findChromium();
  if (!executable) throw new Error('no Chromium on the PATH');
  const server = await serve();
  const browser = await launch(executable);
  const page = await browser.context.newPage();
  await page.goto(`${server.url}/viewer/index.html`);
  const results = {};
  for (const { name, pages } of files) {
    const coded = pages.map((p) => ({ width: p.width, height: p.height, data: Buffer.from(p.data).toString('base64') }));
    results[name] = await page.evaluate(async ({ coded, repetitions, minSeconds }) => {
      const kestra = await import('../dist/kestra.mjs');
      await kestra.init();
      const pages = coded.map((p) => ({ ...p, data: Uint8Array.from(atob(p.data), (c) => c.charCodeAt(0)) }));
      const bytes = pages.reduce((n, p) => n + p.data.length, 0);
      const into = new Uint8Array(Math.max(...pages.map((p) => Math.ceil(p.width / 8) * p.height)));
      const pass = () => { for (const p of pages) kestra.decode(p.data, { width: p.width, height: p.height, into }); };
      pass();
      const times = [];
      for (let r = 0; r < repetitions; ++r) {
        let n = 0;
        const start = performance.now();
        do { pass(); ++n; } while (performance.now() - start < minSeconds * 1000);
        times.push((performance.now() - start) / 1000 / n);
      }
      times.sort((a, b) => a - b);
      return bytes / times[Math.floor(times.length / 2)] / 1e6;
    }, { coded, repetitions, minSeconds });
  }
  await browser.close();
  await server.close();
  return results;
}

await kestra.init();
const pdfjs = await pdfjsDecoder();
const files = (args.length ? args : corpus()).map((file) => {
  const pages = readTiff(file).pages.map((p) => ({ width: p.width, height: p.height, data: p.pieces[0] }));
  if (readTiff(file).pages.some((p) => p.pieces.length !== 1)) throw new Error(`${file}: one strip a page, please`);
  return { file, name: basename(file, '.tif'), pages, bytes: pages.reduce((n, p) => n + p.data.length, 0) };
});

const rows = [];
for (const { file, name, pages, bytes } of files) {
  const largest = Math.max(...pages.map((p) => Math.ceil(p.width / 8) * p.height));
  const into = new Uint8Array(largest), theirs = new Uint8Array(largest);
  for (const p of pages) {
    const ours = kestra.decode(p.data, { width: p.width, height: p.height });
    theirs.fill(0);
    pdfjs(p, theirs);
    // Pad bits after the width are pdf.js's own.
    const rowBytes = Math.ceil(p.width / 8), pad = p.width % 8 ? (0xFF << (8 - p.width % 8)) & 0xFF : 0xFF;
    for (let i = 0; i < ours.data.length; ++i) {
      const mask = i % rowBytes === rowBytes - 1 ? pad : 0xFF;
      if ((ours.data[i] & mask) !== (theirs[i] & mask)) throw new Error(`${file}: pdf.js and KESTRA differ at byte ${i}`);
    }
  }
  const fresh = time(() => { for (const p of pages) kestra.decode(p.data, { width: p.width, height: p.height }); });
  const reused = time(() => { for (const p of pages) kestra.decode(p.data, { width: p.width, height: p.height, into }); });
  const pdf = time(() => { for (const p of pages) pdfjs(p, into); });
  const native = nativeMBs(file, name);
  rows.push({ name, label: classes[name] ?? name, pages: pages.length, bytes, fresh: bytes / fresh / 1e6,
              reused: bytes / reused / 1e6, pdf: bytes / pdf / 1e6, native });
  process.stderr.write(`${name}: done\n`);
}
const chromium = withChromium ? await chromiumMBs(files) : {};

const f = (x) => x.toFixed(1);
console.log('| class | pages | compressed KB | KESTRA wasm, Node | into one buffer | Chromium | pdf.js | native library | vs pdf.js | vs native |');
console.log('|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
for (const r of rows)
  console.log(`| ${r.label} | ${r.pages} | ${Math.round(r.bytes / 1000)} | ${f(r.fresh)} | ${f(r.reused)} | ` +
              `${chromium[r.name] ? f(chromium[r.name]) : '–'} | ${f(r.pdf)} | ${f(r.native)} | ` +
              `${(r.fresh / r.pdf).toFixed(1)}x (${(r.reused / r.pdf).toFixed(1)}x) | ${(r.fresh / r.native).toFixed(2)}x (${(r.reused / r.native).toFixed(2)}x) |`);
