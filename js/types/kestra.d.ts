// kestra-g4: Group 4 (ITU-T T.6) decoding on the KESTRA Group 4 library.

export type Bytes = ArrayBuffer | ArrayBufferView;
export type Output = 'packed' | 'rgba' | 'imagedata';
export type Coding = 'g4' | 'g3-1d' | 'g3-2d' | 'rle' | 'rle-words';
export type Status =
  | 'KG4_OK' | 'KG4_EXTRA_DATA' | 'KG4_ERR_PARAMETER' | 'KG4_ERR_STATE' | 'KG4_ERR_MEMORY'
  | 'KG4_ERR_DATA' | 'KG4_ERR_ROWS_MISSING' | 'KG4_ERR_STOPPED' | 'KG4_ROWS_SHORT' | 'KG4_DAMAGED_ROWS' | 'KG4_ERR_DATA_AFTER_END';
export type EndKind = 'none' | 'eofb' | 'eol' | 'bad-code' | 'data-in-row' | 'data-at-row-end' | 'stopped' | 'memory' | 'rtc';

export interface DecodeOptions {
  /** Pels a row, 1 to limits.maxWidth. */
  width: number;
  /** The image's rows; 0 or absent: as many as the data holds. */
  height?: number;
  /** `height` only bounds the rows: fewer is not damage. */
  rowsAtMost?: boolean;
  /** 1 (default): the first pel in each byte's high bit; 2: bits reversed (TIFF FillOrder 2). */
  fillOrder?: 1 | 2;
  /** Black and white swapped (a PDF stream's BlackIs1 true). */
  blackIs1?: boolean;
  /** 'packed' (default), 'rgba' or 'imagedata'. */
  output?: Output;
  /** true (default): damage throws DamagedError; false: the report says it. */
  strict?: boolean;
  /** Rows written here (height rows at least; Uint8ClampedArray for RGBA) instead of a new array. */
  into?: Uint8Array | Uint8ClampedArray;
  /** 'g4' (default); where the build has them (codings()), Group 3 one- and two-dimensional and CCITT RLE. */
  coding?: Coding;
  /** Group 3: PDF's K (rows 0, k, 2k, ... one-dimensional where no end-of-line code says). */
  k?: number;
  /** Group 3: every row after the first follows an end-of-line code (TIFF Compression 3, PDF EndOfLine). */
  endOfLine?: boolean;
  /** Group 3: rows without an end-of-line code start on a byte (PDF EncodedByteAlign). */
  encodedByteAlign?: boolean;
}

/** How the image ended, as the decoder saw it. Bits count from the data's first bit. */
export interface End {
  kind: EndKind;
  inRow: boolean;
  row: number;
  codeBit: number;
  endBit: number;
  dataBits: number;
  dataAfter: boolean;
  dataAfterBit: number;
  expectedRows: number;
  rowsBeyond: number;
}

export interface Report {
  status: Status;
  /** No row was lost (KG4_OK, KG4_EXTRA_DATA or KG4_ROWS_SHORT). */
  sound: boolean;
  /** Rows the data gave (at most height). */
  rows: number;
  /** The library's words ("row 12: no Group 4 code fits the bits at byte 345"), '' when sound and nothing to note. */
  message: string;
  /** How the image ended; null where the library cannot say. */
  end: End | null;
  /** Group 3: rows damaged (decoded as far as they could be, white after). */
  damagedRows: number;
  /** Group 3: the runs of damaged rows, [first, last] from 0 (the first 1000). */
  damage: Array<[number, number]>;
}

export interface DecodeResult<D extends Uint8Array | Uint8ClampedArray = Uint8Array | Uint8ClampedArray> {
  width: number;
  height: number;
  format: Output;
  fillOrder: 1 | 2;
  blackIs1: boolean;
  /** Bytes a row: ceil(width / 8) packed, width * 4 RGBA. */
  rowBytes: number;
  /** Packed rows (1 = black, high bit first) or RGBA pels. */
  data: D;
  report: Report;
  /** For output 'imagedata', where ImageData exists. */
  imageData?: ImageData | null;
}

export interface StreamOptions extends DecodeOptions {
  /** Every band of rows as it completes: a view valid during the call. */
  onRows?: (rows: Uint8Array | Uint8ClampedArray, firstRow: number, count: number) => void;
}

export interface InitOptions {
  /** The module: bytes, a compiled module, a URL or a path (default: kestra.wasm beside the package's file). */
  wasm?: Bytes | WebAssembly.Module | URL | string | Response;
}

export function init(options?: InitOptions): Promise<void>;
export function initSync(wasm: Bytes | WebAssembly.Module): void;
export function ready(): boolean;
/** The codings this build decodes. */
export function codings(): Coding[];

export function decode(bytes: Bytes, options: DecodeOptions & { output?: 'packed' }): DecodeResult<Uint8Array>;
export function decode(bytes: Bytes, options: DecodeOptions & { output: 'rgba' | 'imagedata' }): DecodeResult<Uint8ClampedArray>;
export function decode(bytes: Bytes, options: DecodeOptions): DecodeResult;

export class Decoder {
  constructor(options: StreamOptions);
  readonly width: number;
  /** Rows completed so far. */
  readonly rows: number;
  /** Decodes the next piece (cut anywhere); returns the rows completed so far. */
  push(bytes: Bytes): number;
  /** The end of the data: the page, as decode gives it. */
  finish(): DecodeResult;
  /** Gives the decoder's memory back without a result. */
  free(): void;
}

export function decodeStream(stream: ReadableStream<Uint8Array> | AsyncIterable<Bytes>, options: DecodeOptions): Promise<DecodeResult>;

export interface WorkerDecoder {
  decode(bytes: Bytes, options: DecodeOptions & { transfer?: boolean }): Promise<DecodeResult>;
  terminate(): Promise<number> | void;
}
export function openWorker(options?: { url?: URL | string }): Promise<WorkerDecoder>;
export function serveWorker(port: { postMessage(message: unknown, transfer?: Transferable[]): void },
                            listen: (handle: (message: any) => void) => void): void;

/** Packed rows to RGBA pels (1 = black). */
export function packedToRGBA(packed: Uint8Array, width: number, height: number): Uint8ClampedArray;

export const limits: {
  /** Widest row taken: 16777216 pels. */
  readonly maxWidth: number;
  /** Largest page output, packed or RGBA: 1 GiB. */
  readonly maxPageBytes: number;
  /** The module's memory at most: 2 GiB. */
  readonly memoryBytes: number;
};

export class KestraError extends Error {
  status: Status;
}
export class ParameterError extends KestraError {}
export class DamagedError extends KestraError {
  /** The page as decoded, the lost rows white. */
  rows: Uint8Array | Uint8ClampedArray;
  /** The first row lost, counted from 1. */
  row: number;
  rowsDecoded: number;
  /** The library's words. */
  reason: string;
  report: Report;
  result: DecodeResult;
}
