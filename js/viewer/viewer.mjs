// The viewer: TIFF pages through geotiff.js with KESTRA as its fax decoder,
// raw Group 4 data through KESTRA in a Web Worker; each page on a canvas
// with its report.
import { init, openWorker } from '../dist/kestra.mjs';
import { registerGeoTIFF } from '../dist/geotiff.mjs';

const GeoTIFF = globalThis.GeoTIFF;
const $ = (id) => document.getElementById(id);
let blockReports = [];
registerGeoTIFF(GeoTIFF, { onDamage: 'white', onReport: (report) => blockReports.push(report) });
const ready = init();
let worker = null;

const WHITE_IS_ZERO = 0;
// The fax codings geotiff.js reads through KESTRA: CCITT RLE, Group 3,
// Group 4 and CCITT RLE on words.
const FAX_COMPRESSIONS = new Set([2, 3, 4, 32771]);

function isTiff(bytes) {
  return bytes.length >= 4 && ((bytes[0] === 0x49 && bytes[1] === 0x49 && bytes[2] === 42 && bytes[3] === 0) ||
                               (bytes[0] === 0x4D && bytes[1] === 0x4D && bytes[2] === 0 && bytes[3] === 42));
}

// A page's figure: its canvas and its report line.
function showPage(number, width, height, rgba, reports) {
  const figure = document.createElement('figure');
  const canvas = document.createElement('canvas');
  canvas.id = `page-${number}`;
  canvas.width = width;
  canvas.height = height;
  canvas.getContext('2d').putImageData(new ImageData(rgba, width, height), 0, 0);
  const caption = document.createElement('figcaption');
  caption.id = `report-${number}`;
  const damaged = reports.filter((r) => !r.sound);
  caption.className = damaged.length ? 'damaged' : 'sound';
  caption.dataset.sound = String(damaged.length === 0);
  const notes = reports.filter((r) => r.message).map((r) => r.message);
  // A page in one piece says which rows are white.
  const white = damaged.length === 1 && reports.length === 1 && damaged[0].rows < height
    ? `; rows ${damaged[0].rows + 1} to ${height} are white` : '';
  caption.textContent = `Page ${number}: ${width} × ${height}, ` +
    (damaged.length ? `damaged (${damaged.length} of ${reports.length} pieces): ` : 'sound') +
    (damaged.length ? damaged.map((r) => r.message).join('; ') + white : notes.length ? `; ${notes.join('; ')}` : '');
  figure.append(canvas, caption);
  $('pages').append(figure);
  return damaged.length === 0;
}

// One sample a pel from geotiff.js to RGBA: 1 is black in a WhiteIsZero
// page, white in a BlackIsZero one.
function samplesToRGBA(samples, whiteIsZero) {
  const rgba = new Uint8ClampedArray(samples.length * 4);
  const pels = new Uint32Array(rgba.buffer);
  const black = whiteIsZero ? 1 : 0;
  for (let i = 0; i < samples.length; ++i) pels[i] = samples[i] === black ? 0xFF000000 : 0xFFFFFFFF;
  return rgba;
}

async function showTiff(bytes) {
  const tiff = await GeoTIFF.fromArrayBuffer(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
  const count = await tiff.getImageCount();
  let sound = 0;
  for (let i = 0; i < count; ++i) {
    const image = await tiff.getImage(i);
    const compression = image.fileDirectory.getValue('Compression');
    blockReports = [];
    if (!FAX_COMPRESSIONS.has(compression)) {
      showError(`Page ${i + 1}: not a fax page (Compression ${compression})`);
      continue;
    }
    try {
      const [samples] = await image.readRasters();
      const whiteIsZero = image.fileDirectory.getValue('PhotometricInterpretation') === WHITE_IS_ZERO;
      if (showPage(i + 1, image.getWidth(), image.getHeight(), samplesToRGBA(samples, whiteIsZero), blockReports)) ++sound;
    } catch (error) {
      showError(`Page ${i + 1}: ${error.message}`);
    }
  }
  return `${count} page${count === 1 ? '' : 's'}, ${sound} sound`;
}

async function showRaw(bytes) {
  worker ??= await openWorker();
  const options = { width: Number($('width').value), height: Number($('height').value) || 0,
                    fillOrder: Number($('fillOrder').value), blackIs1: $('blackIs1').checked,
                    output: 'rgba', strict: false };
  const result = await worker.decode(bytes, options);
  const sound = showPage(1, result.width, result.height, result.data, [result.report]);
  return `raw data, ${result.height} rows, ${sound ? 'sound' : 'damaged'}`;
}

function showError(text) {
  const p = document.createElement('p');
  p.className = 'damaged error';
  p.textContent = text;
  $('pages').append(p);
}

async function open(file) {
  document.body.dataset.state = 'busy';
  $('pages').replaceChildren();
  $('summary').textContent = `${file.name}: decoding…`;
  try {
    await ready;
    const bytes = new Uint8Array(await file.arrayBuffer());
    $('summary').textContent = `${file.name}: ${isTiff(bytes) ? await showTiff(bytes) : await showRaw(bytes)}`;
  } catch (error) {
    $('summary').textContent = `${file.name}: ${error.message}`;
  }
  document.body.dataset.state = 'done';
}

$('file').addEventListener('change', () => { if ($('file').files[0]) open($('file').files[0]); });
const drop = $('drop');
drop.addEventListener('dragover', (event) => { event.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  if (event.dataTransfer.files[0]) open(event.dataTransfer.files[0]);
});
