// SPDX-License-Identifier: GPL-3.0-or-later
// The benchmark page's side: starts the worker and hands it the chosen file;
// the driver calls `bench(message)` and gets the worker's answer.
'use strict';
const worker = new Worker('bench-worker.js');
let answer = null;
worker.onmessage = (event) => {
  if (answer && event.data.kind !== 'ready' && event.data.kind !== 'unpacking') {
    const done = answer;
    answer = null;
    done(event.data);
  }
};
worker.onerror = (event) => {
  if (answer) answer({ kind: 'error', message: event.message });
  answer = null;
};
window.bench = (message) => new Promise((resolve) => {
  answer = resolve;
  if (message.type === 'open') message.file = document.getElementById('file').files[0];
  worker.postMessage(message);
});
