// Builds the package into dist/: kestra.wasm from the project's C/C++
// sources by Emscripten (emcc on the PATH, or $EMCC), and the ES module,
// CommonJS, geotiff.js and worker files around it.
//   node scripts/build.mjs            (npm run build)
import { execFile } from 'node:child_process';
import { mkdir, readFile, writeFile, stat } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { availableParallelism } from 'node:os';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const pkg = resolve(here, '..');
const root = resolve(pkg, '..');
const dist = join(pkg, 'dist');
const objects = join(pkg, 'build');
const emcc = process.env.EMCC || 'emcc';

// The library's units: the module's line decoder, end-of-line detector and
// strip driver, the Group 3 decoder beside them, the Group 4 library and the
// row fill; and this package's face.
const sources = [
  'src/vexdecod.cpp', 'src/vexd2d.cpp', 'src/vexdeol.cpp', 'src/kestra.cpp', 'src/xform.cpp', 'src/vexrev.cpp',
  'src/vexinit.cpp', 'src/g3/g3decode.cpp', 'lib/src/g4.cpp', 'lib/rowfill/rowfill.cpp', 'js/src/kestra_wasm.cpp',
];
const exported = ['kjs_create', 'kjs_free', 'kjs_feed', 'kjs_finish', 'kjs_rows', 'kjs_status', 'kjs_over_limit',
                  'kjs_message', 'kjs_end', 'kjs_codings', 'kjs_damage', 'kjs_malloc', 'kjs_release'];
// Wasm features that Node 16.4 and every current browser have: SIMD (the
// line decoder's SSE2 steps through Emscripten's SSE2 headers, and the fast
// bit reader's byte shuffle), sign extension and non-trapping conversions.
// Not bulk memory: it makes no difference here, and with it the compiler
// keeps thread_local variables as thread-local storage, which a module
// without threads never sets up; without it they are plain variables.
// Whole-program optimisation across the library's units: 8 % on text pages.
const features = ['-msimd128', '-msse2', '-mnontrapping-fptoint', '-msign-ext'];
const optimise = ['-O3', '-flto'];
const compileFlags = [...optimise, '-std=c++20', '-fno-exceptions', '-fno-rtti', '-Wall', '-Wextra', '-DNDEBUG', ...features,
                      ...['src', 'src/g3', 'include', 'lib/include', 'lib/rowfill', 'host'].map((d) => `-I${join(root, d)}`)];
// $KJS_LINK_FLAGS: more link flags, such as --profiling-funcs, which names
// the module's functions in V8's profiles.
const extraLinkFlags = (process.env.KJS_LINK_FLAGS ?? '').split(' ').filter(Boolean);
const linkFlags = [...extraLinkFlags, ...optimise, ...features, '--no-entry', '-sSTANDALONE_WASM', '-sALLOW_MEMORY_GROWTH',
                   '-sINITIAL_MEMORY=1MB', '-sTOTAL_STACK=256KB', '-sMAXIMUM_MEMORY=2GB', '-sMALLOC=emmalloc',
                   '-sERROR_ON_UNDEFINED_SYMBOLS=0', `-sEXPORTED_FUNCTIONS=${exported.map((n) => '_' + n).join(',')}`];

const api = ['init', 'initSync', 'ready', 'codings', 'decode', 'decodeStream', 'Decoder', 'openWorker', 'serveWorker',
             'packedToRGBA', 'KestraError', 'ParameterError', 'DamagedError', 'limits'];
const geotiffApi = ['registerGeoTIFF', 'faxParameters'];

// Group 3 and CCITT RLE where the library's header offers them
// (kg4_decoder_create_with); Group 4 alone before.
const codings = (await readFile(join(root, 'lib/include/kestra/g4.h'), 'utf8')).includes('kg4_decoder_create_with')
  ? ['-DKJS_HAVE_CODINGS'] : [];

async function compile(source) {
  const out = join(objects, source.replace(/[/.]/g, '_') + '.o');
  const { stderr } = await run(emcc, [...compileFlags, ...codings, '-c', join(root, source), '-o', out]);
  if (stderr.trim()) process.stderr.write(stderr);
  return out;
}

async function wasmModule() {
  await mkdir(objects, { recursive: true });
  const queue = [...sources], built = [];
  const workers = Array.from({ length: Math.max(1, Math.min(4, availableParallelism())) }, async () => {
    while (queue.length) built.push(await compile(queue.shift()));
  });
  await Promise.all(workers);
  const out = join(dist, 'kestra.wasm');
  const { stderr } = await run(emcc, [...linkFlags, ...built.sort(), '-o', out]);
  // The one import this package supplies itself is expected; anything else
  // undefined is a fault.
  const unexpected = stderr.split('\n').filter((l) => l.trim() && !/undefined symbol: rows\b/.test(l));
  if (unexpected.length) throw new Error(unexpected.join('\n'));
  return out;
}

async function text(name) { return readFile(join(pkg, 'src', name), 'utf8'); }

async function javascript() {
  const body = await text('kestra.js');
  await writeFile(join(dist, 'kestra.mjs'), `${await text('heads/esm.js')}\n${body}\nexport { ${api.join(', ')} };\n`);
  await writeFile(join(dist, 'kestra.cjs'),
                  `${await text('heads/cjs.js')}\n${body}\nmodule.exports = { ${api.join(', ')} };\n`);
  const geotiff = await text('geotiff.js');
  await writeFile(join(dist, 'geotiff.mjs'),
                  `import { init, codings, decode, ParameterError, DamagedError } from './kestra.mjs';\n\n${geotiff}\n` +
                  `export { ${geotiffApi.join(', ')} };\n`);
  await writeFile(join(dist, 'geotiff.cjs'),
                  `'use strict';\nconst { init, codings, decode, ParameterError, DamagedError } = require('./kestra.cjs');\n\n` +
                  `${geotiff}\nmodule.exports = { ${geotiffApi.join(', ')} };\n`);
  await writeFile(join(dist, 'worker.mjs'), await text('worker.js'));
  // The same declarations for each build: .d.mts beside the ES module, .d.cts
  // beside CommonJS, each naming its own sibling.
  for (const name of ['kestra', 'geotiff']) {
    const types = await readFile(join(pkg, 'types', `${name}.d.ts`), 'utf8');
    await writeFile(join(dist, `${name}.d.mts`), types.replace("from './kestra.js'", "from './kestra.mjs'"));
    await writeFile(join(dist, `${name}.d.cts`), types.replace("from './kestra.js'", "from './kestra.cjs'"));
  }
}

await mkdir(dist, { recursive: true });
const only = process.argv[2];
if (only !== 'js') {
  const out = await wasmModule();
  process.stdout.write(`${out}: ${(await stat(out)).size} bytes\n`);
}
await javascript();
