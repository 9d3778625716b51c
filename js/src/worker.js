// kestra-g4's worker: a module worker in browsers, a worker thread in Node.
import { serveWorker } from './kestra.mjs';

if (typeof WorkerGlobalScope !== 'undefined' && globalThis instanceof WorkerGlobalScope) {
  serveWorker(globalThis, (handle) => { globalThis.onmessage = (event) => handle(event.data); });
} else {
  const { parentPort } = await import('node:worker_threads');
  serveWorker(parentPort, (handle) => parentPort.on('message', handle));
}
