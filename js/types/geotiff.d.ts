import type { Report } from './kestra.js';

export interface GeoTIFFOptions {
  /** 'throw' (default): a damaged block rejects readRasters with DamagedError; 'white': its lost rows are white. */
  onDamage?: 'throw' | 'white';
  /** Every block's report. */
  onReport?: (report: Report) => void;
}

/** Registers KESTRA with geotiff.js (the module, or its addDecoder) for Compression 3 and 4. */
export function registerGeoTIFF(geotiff: { addDecoder: (...args: any[]) => void } | ((...args: any[]) => void),
                                options?: GeoTIFFOptions): unknown;
export function faxParameters(fileDirectory: unknown): Promise<Record<string, number | boolean>>;
