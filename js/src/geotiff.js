// kestra-g4/geotiff: KESTRA as geotiff.js's decoder for fax TIFFs:
// Compression 4 (Group 4), and where the build decodes them Compression 3
// (Group 3, T4Options), 2 (CCITT RLE) and 32771 (CCITT RLE in words); a
// build without them refuses those with a clear error. The body of
// dist/geotiff.mjs and dist/geotiff.cjs.

const COMPRESSION_RLE = 2;
const COMPRESSION_GROUP3 = 3;
const COMPRESSION_GROUP4 = 4;
const COMPRESSION_RLE_WORDS = 32771;
const T4_TWO_DIMENSIONAL = 1;  // T4Options bit 0

// What one strip or tile needs, read from its image's directory by
// geotiff.js before any block is decoded (plain values: geotiff.js may hand
// them to a worker).
async function faxParameters(fileDirectory) {
  const value = async (name) => fileDirectory.loadValue(name);
  const tiled = !fileDirectory.hasTag('StripOffsets');
  const imageWidth = Number(await value('ImageWidth'));
  const imageLength = Number(await value('ImageLength'));
  const bits = await value('BitsPerSample');
  const bitsPerSample = bits === undefined ? 1 : Number(typeof bits === 'object' ? bits[0] : bits);
  const samples = Number((await value('SamplesPerPixel')) ?? 1);
  const tileHeight = tiled ? Number(await value('TileLength')) : Number((await value('RowsPerStrip')) ?? imageLength);
  return {
    tileWidth: tiled ? Number(await value('TileWidth')) : imageWidth,
    tileHeight: Math.min(tileHeight, tiled ? tileHeight : imageLength),
    imageLength,
    tiled,
    predictor: 1,
    bitsPerSample,
    samplesPerPixel: samples,
    planarConfiguration: Number((await value('PlanarConfiguration')) ?? 1),
    compression: Number(await value('Compression')),
    fillOrder: Number((await value('FillOrder')) ?? 1),
    t4Options: Number((await value('T4Options')) ?? 0),
    t6Options: Number((await value('T6Options')) ?? 0),
  };
}

// The decoder class geotiff.js makes for each image: decode(buffer) gives
// the block's packed rows, 1 = coded black (as libtiff gives them; geotiff.js
// applies PhotometricInterpretation itself).
function makeFaxDecoder(options) {
  const onDamage = options.onDamage ?? 'throw';
  const onReport = options.onReport ?? null;
  return class KestraFaxDecoder {
    constructor(parameters) {
      this.parameters = parameters;
    }

    async decode(buffer) {
      const p = this.parameters;
      await init();
      const coding = p.compression === COMPRESSION_GROUP4 ? 'g4'
        : p.compression === COMPRESSION_GROUP3 ? (p.t4Options & T4_TWO_DIMENSIONAL ? 'g3-2d' : 'g3-1d')
        : p.compression === COMPRESSION_RLE ? 'rle' : 'rle-words';
      if (!codings().includes(coding))
        throw new ParameterError(`TIFF Compression ${p.compression} (${coding === 'g4' ? 'Group 4' : coding.startsWith('g3') ? 'Group 3' : 'CCITT RLE'}) ` +
                                 'is not decoded by this build of kestra-g4: Group 4 alone');
      if (p.bitsPerSample !== 1 || p.samplesPerPixel !== 1)
        throw new ParameterError(`a fax image has one sample of 1 bit a pel, not ${p.samplesPerPixel} of ${p.bitsPerSample}`);
      if (p.fillOrder !== 1 && p.fillOrder !== 2) throw new ParameterError(`FillOrder ${p.fillOrder} is neither 1 nor 2`);
      // A tile always holds TileLength rows; a strip RowsPerStrip, but the
      // last may hold fewer, and which strip this is is not said: a strip
      // is whole with either count.
      const lastRows = p.imageLength % p.tileHeight;
      const exact = p.tiled || lastRows === 0;
      const result = decode(new Uint8Array(buffer), {
        width: p.tileWidth, height: p.tileHeight, rowsAtMost: !exact, fillOrder: p.fillOrder, strict: false,
        coding, endOfLine: p.compression === COMPRESSION_GROUP3,
      });
      const report = result.report;
      if (!exact && report.sound && report.rows !== p.tileHeight && report.rows !== lastRows) {
        report.sound = false;
        report.status = 'KG4_ERR_ROWS_MISSING';
        report.message = `the strip's data ends after ${report.rows} of its ${p.tileHeight} rows`;
      }
      if (onReport) onReport(report);
      if (!report.sound && onDamage === 'throw') throw new DamagedError(result);
      const block = new Uint8Array(p.tileHeight * result.rowBytes);
      block.set(result.data.subarray(0, block.length));
      return block.buffer;
    }
  };
}

// Registers KESTRA with geotiff.js for fax TIFFs:
//   import * as GeoTIFF from 'geotiff';
//   registerGeoTIFF(GeoTIFF);               // or registerGeoTIFF(GeoTIFF.addDecoder)
// (Compression 2, 3, 4 and 32771)
//   const image = await (await GeoTIFF.fromArrayBuffer(buf)).getImage();
//   const [pels] = await image.readRasters(); // 1 = coded black
// options.onDamage: 'throw' (default: readRasters rejects with DamagedError)
// or 'white' (the lost rows are white); options.onReport(report) receives
// every block's report. Decoding runs on the calling thread (no pool).
function registerGeoTIFF(geotiff, options = {}) {
  const addDecoder = typeof geotiff === 'function' ? geotiff : geotiff?.addDecoder;
  if (typeof addDecoder !== 'function') throw new ParameterError('registerGeoTIFF needs geotiff.js or its addDecoder');
  const Decoder = makeFaxDecoder(options);
  addDecoder([COMPRESSION_RLE, COMPRESSION_GROUP3, COMPRESSION_GROUP4, COMPRESSION_RLE_WORDS], async () => Decoder,
             faxParameters, false);
  return Decoder;
}
