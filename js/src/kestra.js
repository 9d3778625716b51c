// kestra-g4: Group 4 (ITU-T T.6) decoding in JavaScript, on the KESTRA
// Group 4 library compiled to WebAssembly. This file is the body of both
// dist/kestra.mjs and dist/kestra.cjs (scripts/build.mjs puts a loader head
// and an export tail around it).

// The package's bounds. A wasm32 module's memory stops at 2 GiB here; the
// decoder keeps only two line buffers and a band of rows in it, and each
// page's rows live in JavaScript's own memory.
const MAX_WIDTH = 1 << 24;          // pels a row: line buffers of 128 MiB at most
const MAX_PAGE_BYTES = 1 << 30;     // one page's output, packed or RGBA: 1 GiB
const FEED_PIECE = 1 << 20;         // coded bytes copied into the module at a time

const STATUS_NAMES = new Map([
  [0, 'KG4_OK'], [1, 'KG4_EXTRA_DATA'], [2, 'KG4_NO_LINE'], [-1, 'KG4_ERR_PARAMETER'],
  [-2, 'KG4_ERR_STATE'], [-3, 'KG4_ERR_MEMORY'], [-4, 'KG4_ERR_DATA'], [-5, 'KG4_ERR_ROWS_MISSING'],
  [-6, 'KG4_ERR_STOPPED'], [3, 'KG4_ROWS_SHORT'], [4, 'KG4_DAMAGED_ROWS'], [-7, 'KG4_ERR_DATA_AFTER_END'],
]);
// The codings, as kg4_coding numbers them: Group 4 (T.6); Group 3 (T.4)
// one- and two-dimensional; CCITT RLE (TIFF Compression 2) and its 16-bit
// word form (Compression 32771).
const CODINGS = new Map([['g4', 0], ['g3-1d', 1], ['g3-2d', 2], ['rle', 3], ['rle-words', 4]]);
const DAMAGED_ROWS = 4;            // KG4_DAMAGED_ROWS: Group 3 rows damaged, decoding went on
const DAMAGE_RUNS_REPORTED = 1000;  // runs of damaged rows a report lists at most
const END_KINDS = ['none', 'eofb', 'eol', 'bad-code', 'data-in-row', 'data-at-row-end', 'stopped', 'memory', 'rtc'];
const FLAG_BLACK_IS_1 = 1;
const FORMATS = { packed: 0, rgba: 1, imagedata: 1 };

class KestraError extends Error {
  constructor(message, status = 'KG4_ERR_PARAMETER') {
    super(message);
    this.name = 'KestraError';
    this.status = status;
  }
}

// A parameter outside its range, or a page beyond the package's bounds;
// thrown before anything is allocated.
class ParameterError extends KestraError {
  constructor(message) {
    super(message, 'KG4_ERR_PARAMETER');
    this.name = 'ParameterError';
  }
}

// Rows were lost. `rows` holds the page as decoded, the lost rows white (as
// the kestra tool writes a damaged page); `row` is the first row lost, from 1;
// `rowsDecoded` the rows the data gave; `reason` the library's words;
// `report` the whole report (see decode).
class DamagedError extends KestraError {
  constructor(result) {
    super(result.report.message, result.report.status);
    this.name = 'DamagedError';
    this.rows = result.data;
    this.row = result.report.rows + 1;
    this.rowsDecoded = result.report.rows;
    this.reason = result.report.message;
    this.report = result.report;
    this.result = result;
  }
}

let wasm = null;       // the instance's exports, once loaded
let heap = null;       // a Uint8Array over its memory, renewed when it grows
let loading = null;
const sinks = new Map();  // decoder handle -> function(address, firstRow, count)

function imports() {
  const refused = () => 8;  // EBADF: the module has no files
  return {
    kestra: {
      rows(handle, address, first, count) {
        sinks.get(handle)(address >>> 0, first, count);
      },
    },
    env: { emscripten_notify_memory_growth() { heap = null; } },
    wasi_snapshot_preview1: {
      proc_exit(code) { throw new KestraError(`the decoder module stopped (exit status ${code})`, 'KG4_ERR_MEMORY'); },
      fd_close: refused, fd_write: refused, fd_seek: refused,
    },
  };
}

const isNode = typeof process === 'object' && typeof process.versions?.node === 'string';

// The module's bytes from bytes, a URL or a path: files through node:fs in
// Node, anything else through fetch.
async function loadBytes(source) {
  if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) return toBytes(source, 'wasm');
  if (typeof Response === 'function' && source instanceof Response) return new Uint8Array(await source.arrayBuffer());
  const url = source instanceof URL ? source : null;
  if (isNode && (url === null ? !/^[a-z][a-z0-9+.-]+:/i.test(String(source)) || /^file:/i.test(String(source))
                              : url.protocol === 'file:')) {
    const fs = await import('node:fs/promises');
    return new Uint8Array(await fs.readFile(url ?? (/^file:/i.test(String(source)) ? new URL(String(source)) : String(source))));
  }
  const response = await fetch(source);
  if (!response.ok) throw new KestraError(`the decoder module could not be fetched from ${source}: HTTP ${response.status}`, 'KG4_ERR_STATE');
  return new Uint8Array(await response.arrayBuffer());
}

function memory() {
  if (heap === null || heap.buffer !== wasm.memory.buffer) heap = new Uint8Array(wasm.memory.buffer);
  return heap;
}

function start(instance) {
  wasm = instance.exports;
  heap = null;
  if (wasm._initialize) wasm._initialize();
}

// Loads the module once. `options.wasm`: the module as bytes (ArrayBuffer,
// typed array), a WebAssembly.Module, a URL or a path; by default the
// kestra.wasm beside this file.
async function init(options = {}) {
  if (wasm) return;
  if (!loading) {
    loading = (async () => {
      let source = options.wasm ?? defaultWasmLocation();
      let module;
      if (source instanceof WebAssembly.Module) module = source;
      else module = await WebAssembly.compile(await loadBytes(source));
      start(await WebAssembly.instantiate(module, imports()));
    })();
    loading.catch(() => { loading = null; });
  }
  await loading;
}

// The same at once, from the module's bytes or a compiled module (for a
// worker that was handed them, or CommonJS code that cannot wait).
function initSync(source) {
  if (wasm) return;
  const module = source instanceof WebAssembly.Module ? source : new WebAssembly.Module(toBytes(source, 'wasm'));
  start(new WebAssembly.Instance(module, imports()));
}

function ready() { return wasm !== null; }

// The codings the loaded module decodes, a bit for each.
function codingsBuilt() { return exportsOrThrow().kjs_codings(); }

// The codings this build decodes, by name.
function codings() {
  const built = codingsBuilt();
  return [...CODINGS].filter(([, bit]) => built & (1 << bit)).map(([name]) => name);
}

function exportsOrThrow() {
  if (!wasm) throw new KestraError('the decoder is not loaded: call `await init()` first', 'KG4_ERR_STATE');
  return wasm;
}

function toBytes(data, name) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer || (typeof SharedArrayBuffer !== 'undefined' && data instanceof SharedArrayBuffer))
    return new Uint8Array(data);
  throw new ParameterError(`${name} is not an ArrayBuffer or a typed array`);
}

function cString(address) {
  const bytes = memory();
  let end = address;
  while (bytes[end] !== 0) ++end;
  return new TextDecoder().decode(bytes.subarray(address, end));
}

function integer(value, name, low, high, fallback) {
  if (value === undefined || value === null) {
    if (fallback !== undefined) return fallback;
    throw new ParameterError(`${name} is required`);
  }
  if (!Number.isInteger(value) || value < low || value > high)
    throw new ParameterError(`${name} is ${value}: it must be a whole number from ${low} to ${high}`);
  return value;
}

// The options of decode and Decoder, checked, with the page's bounds.
function settings(options) {
  if (options === null || typeof options !== 'object') throw new ParameterError('options must be an object with a width');
  const width = integer(options.width, 'width', 1, MAX_WIDTH);
  const fillOrder = integer(options.fillOrder, 'fillOrder', 1, 2, 1);
  const format = options.output ?? 'packed';
  if (!(format in FORMATS)) throw new ParameterError(`output is '${format}': it must be 'packed', 'rgba' or 'imagedata'`);
  const rowBytes = format === 'packed' ? Math.ceil(width / 8) : width * 4;
  const maxRows = Math.floor(MAX_PAGE_BYTES / rowBytes);
  const height = integer(options.height, 'height', 0, Number.MAX_SAFE_INTEGER, 0);
  if (height > maxRows)
    throw new ParameterError(`a page of ${width} x ${height} pels takes ${height * rowBytes} bytes as ${format} rows; ` +
                             `a page may take ${MAX_PAGE_BYTES} (at this width ${maxRows} rows)`);
  const rowsAtMost = Boolean(options.rowsAtMost);
  if (rowsAtMost && height === 0) throw new ParameterError('rowsAtMost needs a height');
  const coding = options.coding ?? 'g4';
  if (!CODINGS.has(coding))
    throw new ParameterError(`coding is '${coding}': it must be one of ${[...CODINGS.keys()].map((c) => `'${c}'`).join(', ')}`);
  if (!(codingsBuilt() & (1 << CODINGS.get(coding))))
    throw new ParameterError(`coding '${coding}' is not decoded by this build: Group 4 alone (its library has no Group 3)`);
  const k = integer(options.k, 'k', 0, 0x7FFFFFFF, 0);
  let into = options.into ?? null;
  if (into !== null) {
    const kind = format === 'packed' ? Uint8Array : Uint8ClampedArray;
    if (!(into instanceof kind)) throw new ParameterError(`into must be a ${kind.name} for ${format} rows`);
    if (height === 0) throw new ParameterError('into needs a height');
    if (into.length < height * rowBytes)
      throw new ParameterError(`into holds ${into.length} bytes; ${width} x ${height} pels take ${height * rowBytes}`);
  }
  const g3Flags = (options.endOfLine ? 1 : 0) | (options.encodedByteAlign ? 2 : 0);
  return {
    width, fillOrder, format, rowBytes, maxRows, height, rowsAtMost, into, coding, k, g3Flags,
    blackIs1: Boolean(options.blackIs1), strict: options.strict ?? true,
  };
}

// One decoder inside the module, its rows handed to `onRows` band by band.
class Native {
  constructor(s, onRows) {
    const w = exportsOrThrow();
    const statusAt = w.kjs_malloc(4);
    // Without a height the rows stop at the page bound (KG4_ERR_STOPPED).
    const limit = s.height === 0 ? s.maxRows : 0;
    const handle = w.kjs_create(s.width, s.fillOrder, s.blackIs1 ? FLAG_BLACK_IS_1 : 0,
                                s.height, FORMATS[s.format], limit, CODINGS.get(s.coding), s.k, s.g3Flags, statusAt);
    const made = new Int32Array(w.memory.buffer, statusAt, 1)[0];
    w.kjs_release(statusAt);
    if (handle === 0)
      throw new KestraError(made === -3 ? 'the decoder could not allocate memory' : 'the decoder refused its settings',
                            STATUS_NAMES.get(made));
    this.handle = handle;
    this.input = 0;
    this.inputSize = 0;
    sinks.set(handle, onRows);
  }

  feed(bytes) {
    const w = wasm;
    let status = 0;
    for (let at = 0; at < bytes.length || (at === 0 && bytes.length === 0); at += FEED_PIECE) {
      const piece = bytes.subarray(at, Math.min(bytes.length, at + FEED_PIECE));
      if (piece.length > this.inputSize) {
        if (this.input) w.kjs_release(this.input);
        this.inputSize = Math.max(piece.length, Math.min(FEED_PIECE, 2 * this.inputSize), 4096);
        this.input = w.kjs_malloc(this.inputSize);
        if (this.input === 0) { this.inputSize = 0; return -3; }
      }
      memory().set(piece, this.input);
      status = w.kjs_feed(this.handle, this.input, piece.length);
      if (status < 0 || bytes.length === 0) break;
    }
    return status;
  }

  finish() { return wasm.kjs_finish(this.handle); }
  rows() { return wasm.kjs_rows(this.handle); }

  report(status) {
    const w = wasm;
    const report = {
      status: STATUS_NAMES.get(status) ?? String(status),
      sound: status >= 0 && status !== DAMAGED_ROWS,
      rows: w.kjs_rows(this.handle),
      message: cString(w.kjs_message(this.handle)),
      end: null,
    };
    report.overLimit = w.kjs_over_limit(this.handle) !== 0;
    // Group 3's damaged rows, each run as [first, last] (from 0).
    const block = w.kjs_malloc(8 * (1 + 2 * DAMAGE_RUNS_REPORTED));
    const runs = w.kjs_damage(this.handle, block, block + 8, DAMAGE_RUNS_REPORTED);
    const f64 = new Float64Array(w.memory.buffer, block, 1 + 2 * DAMAGE_RUNS_REPORTED);
    report.damagedRows = f64[0];
    report.damage = [];
    for (let i = 0; i < Math.min(runs, DAMAGE_RUNS_REPORTED); ++i) report.damage.push([f64[1 + 2 * i], f64[2 + 2 * i]]);
    w.kjs_release(block);
    const at = w.kjs_end(this.handle);
    if (at !== 0) {
      const f = new Float64Array(w.memory.buffer, at, 10);
      report.end = {
        kind: END_KINDS[f[0]] ?? String(f[0]), inRow: f[1] !== 0, row: f[2], codeBit: f[3], endBit: f[4],
        dataBits: f[5], dataAfter: f[6] !== 0, dataAfterBit: f[7], expectedRows: f[8], rowsBeyond: f[9],
      };
    }
    return report;
  }

  free() {
    if (!this.handle) return;
    sinks.delete(this.handle);
    if (this.input) wasm.kjs_release(this.input);
    wasm.kjs_free(this.handle);
    this.handle = 0;
    this.input = 0;
  }
}

// The rows of one page, in JavaScript's memory: sized at once for a known
// height, grown by doubling otherwise.
class Page {
  constructor(s) {
    this.s = s;
    this.Array = s.format === 'packed' ? Uint8Array : Uint8ClampedArray;
    this.data = s.into ?? new this.Array(s.height * s.rowBytes);
    this.rows = 0;
  }

  take(address, first, count) {
    const s = this.s, end = (first + count) * s.rowBytes;
    if (end > this.data.length) {
      const grown = new this.Array(Math.min(Math.max(end, 2 * this.data.length), s.maxRows * s.rowBytes));
      grown.set(this.data.subarray(0, this.rows * s.rowBytes));
      this.data = grown;
    }
    this.data.set(memory().subarray(address, address + count * s.rowBytes), first * s.rowBytes);
    this.rows = first + count;
  }

  // The page's rows: `height` of them, those the data did not give white.
  result(report) {
    const s = this.s;
    const height = s.height === 0 || s.rowsAtMost ? this.rows : s.height;
    const bytes = height * s.rowBytes;
    const data = this.data.length === bytes ? this.data
      : s.into ? this.data.subarray(0, bytes) : this.data.slice(0, bytes);
    if (height > this.rows) whiten(data, s, this.rows, height);
    const result = { width: s.width, height, format: s.format, fillOrder: s.fillOrder, blackIs1: s.blackIs1,
                     rowBytes: s.rowBytes, data, report };
    if (s.format === 'imagedata') result.imageData = makeImageData(data, s.width, height);
    return result;
  }
}

function whiten(data, s, from, to) {
  const rows = data.subarray(from * s.rowBytes, to * s.rowBytes);
  if (s.format !== 'packed') {
    if (!s.blackIs1) { rows.fill(255); return; }
    new Uint32Array(rows.buffer, rows.byteOffset, rows.length / 4).fill(0xFF000000);
    return;
  }
  if (!s.blackIs1) { rows.fill(0); return; }
  rows.fill(255);
  if (s.width % 8 !== 0)
    for (let r = 0; r < to - from; ++r) rows[r * s.rowBytes + s.rowBytes - 1] = (0xFF << (8 - s.width % 8)) & 0xFF;
}

function makeImageData(data, width, height) {
  if (typeof ImageData !== 'function' || height === 0) return null;
  return new ImageData(data, width, height);
}

function conclude(native, page, s, status) {
  const report = native.report(status);
  if (report.overLimit) {
    // The row whose delivery stopped at the page bound is not the page's.
    report.rows = page.rows;
    report.status = 'KG4_ERR_PARAMETER';
    report.message = `row ${report.rows + 1}: the page goes on beyond the ${MAX_PAGE_BYTES} bytes a page may take`;
  }
  delete report.overLimit;
  const result = page.result(report);
  if (s.rowsAtMost && report.rows > 0 &&
      (report.status === 'KG4_ROWS_SHORT' || (!report.sound && report.status === 'KG4_ERR_ROWS_MISSING'))) {
    // Fewer rows than the bound is not damage.
    report.status = 'KG4_OK';
    report.sound = true;
    report.message = '';
  }
  if (!report.sound && s.strict) throw new DamagedError(result);
  return result;
}

// Decodes one Group 4 image held in memory.
//   options.width      pels a row (1 to 16777216)
//   options.height     the image's rows (0 or absent: as many as the data holds)
//   options.rowsAtMost height only bounds the rows: fewer is not damage
//   options.fillOrder  1 (the first pel in each byte's high bit) or 2 (TIFF FillOrder 2)
//   options.blackIs1   black and white swapped (a PDF stream's BlackIs1 true)
//   options.output     'packed' (default: rows of ceil(width / 8) bytes, 1 = black,
//                      the high bit first), 'rgba' (4 bytes a pel, a
//                      Uint8ClampedArray) or 'imagedata' (the same and an ImageData)
//   options.into       rows are written here (a Uint8Array for packed rows, a
//                      Uint8ClampedArray for RGBA, of height rows at least)
//                      instead of a new array: pages decoded one after another
//                      into one buffer
//   options.coding     'g4' (default), or where the build has them 'g3-1d',
//                      'g3-2d', 'rle', 'rle-words' (codings() lists them);
//                      for Group 3 options.k, options.endOfLine,
//                      options.encodedByteAlign as PDF's K, EndOfLine,
//                      EncodedByteAlign
//   options.strict     true (default): damage throws DamagedError; false: the
//                      result's report says what happened and lost rows are white
// Returns { width, height, format, rowBytes, data, report, imageData? }; the
// report: { status, sound, rows, message, end } (end: how the image ended).
function decode(bytes, options) {
  const s = settings(options);
  const data = toBytes(bytes, 'bytes');
  const page = new Page(s);
  const native = new Native(s, (address, first, count) => page.take(address, first, count));
  try {
    let status = native.feed(data);
    const finished = native.finish();
    if (status >= 0) status = finished;
    return conclude(native, page, s, status);
  } finally {
    native.free();
  }
}

// A decoder for data that arrives in pieces: push() each piece (cut
// anywhere) as it comes, finish() at the end. The options are decode's, and
// options.onRows(rows, firstRow, count), when given, receives every band of
// rows as it is completed (a view valid during the call; rows counted from 0).
class Decoder {
  constructor(options) {
    this.settings = settings(options);
    this.onRows = options.onRows ?? null;
    this.page = new Page(this.settings);
    this.status = 0;
    this.native = new Native(this.settings, (address, first, count) => {
      this.page.take(address, first, count);
      if (this.onRows) {
        const s = this.settings;
        this.onRows(this.page.data.subarray(first * s.rowBytes, (first + count) * s.rowBytes), first, count);
      }
    });
    this.result = null;
  }

  get width() { return this.settings.width; }
  // Rows completed so far.
  get rows() { return this.page.rows; }

  // Decodes the next piece; returns the rows completed so far. Damage
  // throws DamagedError at once (strict) or waits for finish().
  push(bytes) {
    if (this.result) throw new KestraError('the decoder has finished', 'KG4_ERR_STATE');
    if (this.status < 0) return this.page.rows;
    this.status = this.native.feed(toBytes(bytes, 'bytes'));
    if (this.status < 0 && this.settings.strict) this.finish();
    return this.page.rows;
  }

  // The end of the data: the page's result, as decode gives it.
  finish() {
    if (this.result) return this.result;
    try {
      const finished = this.native.finish();
      const status = this.status < 0 ? this.status : finished;
      const s = this.settings;
      try {
        this.result = conclude(this.native, this.page, { ...s, strict: false }, status);
      } finally {
        this.native.free();
      }
      if (!this.result.report.sound && s.strict) throw new DamagedError(this.result);
      return this.result;
    } catch (error) {
      this.native.free();
      throw error;
    }
  }

  // Gives the decoder's memory back without a result.
  free() { this.native.free(); }
}

// Decodes a ReadableStream (fetch's response.body, a file's stream()) or any
// async iterable of byte pieces.
async function decodeStream(stream, options) {
  const decoder = new Decoder(options);
  try {
    if (stream && typeof stream.getReader === 'function' && !(Symbol.asyncIterator in stream)) {
      const reader = stream.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        decoder.push(value);
      }
    } else {
      for await (const piece of stream) decoder.push(piece);
    }
    return decoder.finish();
  } catch (error) {
    decoder.free();
    throw error;
  }
}

// Packed rows (as decode gives them) to RGBA, for a canvas.
function packedToRGBA(packed, width, height) {
  const rowBytes = Math.ceil(width / 8);
  if (!Number.isInteger(width) || width < 1 || !Number.isInteger(height) || height < 0 || packed.length < rowBytes * height)
    throw new ParameterError('packed rows smaller than width x height');
  if (width * 4 * height > MAX_PAGE_BYTES) throw new ParameterError(`RGBA of ${width} x ${height} pels is beyond ${MAX_PAGE_BYTES} bytes`);
  const out = new Uint8ClampedArray(width * height * 4);
  const pels = new Uint32Array(out.buffer);
  for (let y = 0; y < height; ++y) {
    const row = y * rowBytes, base = y * width;
    for (let x = 0; x < width; ++x)
      pels[base + x] = (packed[row + (x >> 3)] >> (7 - (x & 7))) & 1 ? 0xFF000000 : 0xFFFFFFFF;
  }
  return out;
}

const limits = Object.freeze({ maxWidth: MAX_WIDTH, maxPageBytes: MAX_PAGE_BYTES, memoryBytes: 2 ** 31 });

// Decoding off the main thread: a module worker (dist/worker.mjs) with a
// module instance of its own; in Node a worker thread. Resolves to
// { decode(bytes, options) -> Promise<result>, terminate() }; results and
// errors are decode's (an ImageData is made again on this side). Pieces are
// copied to the worker unless options.transfer is true, which hands their
// buffer over.
async function openWorker(options = {}) {
  const url = options.url ?? defaultWorkerLocation();
  let post, stop;
  const waiting = new Map();
  let next = 1;
  const answer = (message) => {
    const entry = waiting.get(message.id);
    if (!entry) return;
    waiting.delete(message.id);
    if (message.error) entry.reject(reviveError(message.error));
    else entry.resolve(reviveResult(message.result));
  };
  const failAll = (error) => {
    for (const entry of waiting.values()) entry.reject(error);
    waiting.clear();
  };
  if (isNode && typeof Worker !== 'function') {
    const threads = await import('node:worker_threads');
    const worker = new threads.Worker(url instanceof URL ? url : String(url));
    worker.on('message', answer);
    worker.on('error', failAll);
    post = (message, transfer) => worker.postMessage(message, transfer);
    stop = () => worker.terminate();
  } else {
    const worker = new Worker(url, { type: 'module' });
    worker.onmessage = (event) => answer(event.data);
    worker.onerror = (event) => failAll(new KestraError(event.message || 'the worker failed', 'KG4_ERR_STATE'));
    post = (message, transfer) => worker.postMessage(message, transfer);
    stop = () => worker.terminate();
  }
  return {
    decode(bytes, decodeOptions = {}) {
      const view = toBytes(bytes, 'bytes');
      const { onRows, ...plain } = decodeOptions;
      const id = next++;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        const piece = decodeOptions.transfer ? view : view.slice();
        delete plain.transfer;
        post({ id, bytes: piece, options: plain }, [piece.buffer]);
      });
    },
    terminate() {
      failAll(new KestraError('the worker was terminated', 'KG4_ERR_STATE'));
      return stop();
    },
  };
}

function reviveResult(result) {
  if (result.format === 'imagedata') result.imageData = makeImageData(result.data, result.width, result.height);
  return result;
}

function reviveError(plain) {
  let error;
  if (plain.name === 'DamagedError') error = new DamagedError(reviveResult(plain.result));
  else if (plain.name === 'ParameterError') error = new ParameterError(plain.message);
  else error = new KestraError(plain.message, plain.status);
  return error;
}

// The worker's side: answers decode requests on `port` (self, or Node's
// parentPort) with one module instance of its own.
function serveWorker(port, listen) {
  const ready = init();
  listen(async ({ id, bytes, options }) => {
    try {
      await ready;
      const result = decode(bytes, options);
      delete result.imageData;
      port.postMessage({ id, result }, [result.data.buffer]);
    } catch (error) {
      const plain = { name: error.name, message: error.message, status: error.status };
      if (error instanceof DamagedError) {
        delete error.result.imageData;
        plain.result = error.result;
      }
      port.postMessage({ id, error: plain }, plain.result ? [plain.result.data.buffer] : []);
    }
  });
}
