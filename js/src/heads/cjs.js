// kestra-g4 (CommonJS). Built from src/kestra.js by scripts/build.mjs.
'use strict';
function defaultWasmLocation() { return require('node:path').join(__dirname, 'kestra.wasm'); }
function defaultWorkerLocation() { return require('node:path').join(__dirname, 'worker.mjs'); }
