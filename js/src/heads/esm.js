// kestra-g4 (ES module). Built from src/kestra.js by scripts/build.mjs.
function defaultWasmLocation() { return new URL('./kestra.wasm', import.meta.url); }
function defaultWorkerLocation() { return new URL('./worker.mjs', import.meta.url); }
