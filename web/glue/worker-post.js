// SPDX-License-Identifier: GPL-3.0-or-later
// The worker's side of the page: it owns the core (the WebAssembly module
// this text is appended to) and the dropped file, which it reads piece by
// piece through Blob.slice as the core asks for bytes.
'use strict';
// (Emscripten's minifier renames locals: no shorthand properties or
// destructuring in this file.)

let file = null;
const reader = new FileReaderSync();
const waiting = [];
let ready = false;

Module.readFile = (offset, dst, n) => {
  if (!file || offset >= file.size) return 0;
  const end = Math.min(file.size, offset + n);
  try {
    const bytes = new Uint8Array(reader.readAsArrayBuffer(file.slice(offset, end)));
    HEAPU8.set(bytes, dst);
    return bytes.length;
  } catch (e) {
    return 0; // the file went away or cannot be read: the core reports a short read
  }
};

function copyOut(pointer, length) {
  return HEAPU8.slice(pointer, pointer + length).buffer;
}

function call(name, ...args) {
  const types = args.map((a) => (typeof a === 'string' ? 'string' : 'number'));
  return JSON.parse(ccall(name, 'string', types, args));
}

// The frame just composed: its pixels and, when it changed, the cursor's layers.
function framePost(result) {
  const message = { kind: 'frame', result: result };
  const transfer = [];
  if (!result.end) {
    // Only the part of the picture that changed.
    message.pixels = copyOut(_selfplay_picture(), result.part.width * result.part.height * 4);
    transfer.push(message.pixels);
    if (result.cursor && result.cursor.iconChanged) {
      const w = _selfplay_icon_width();
      const h = _selfplay_icon_height();
      message.icon = { width: w, height: h,
        over: copyOut(_selfplay_icon_over(), w * h * 4), invert: copyOut(_selfplay_icon_invert(), w * h * 4) };
      transfer.push(message.icon.over, message.icon.invert);
    }
  }
  postMessage(message, transfer);
}

let size = { width: 0, height: 0 };

function handle(data) {
  const type = data.type;
  if (type === 'open') {
    file = data.file;
    postMessage({ kind: 'opened', result: call('selfplay_open', file.size) });
  } else if (type === 'section') {
    const info = call('selfplay_section', data.index, data.from || '', data.to || '');
    if (info.ok) size = { width: info.width, height: info.height };
    let sound = null;
    if (info.ok && info.hasSound) {
      const frames = _selfplay_sound_frames();
      sound = { channels: _selfplay_sound_channels(), frames: frames, rate: _selfplay_sound_rate(),
        samples: copyOut(_selfplay_sound(), _selfplay_sound_channels() * frames * 4) };
      _selfplay_sound_free();
    }
    const picture = info.picture;
    delete info.picture;
    postMessage({ kind: 'section', result: info, sound: sound }, sound ? [sound.samples] : []);
    if (info.ok) framePost(Object.assign(picture, size));
  } else {
    const loop = data.loop ? 1 : 0;
    const result = type === 'tick' ? call('selfplay_tick', loop, data.missed || 0)
      : type === 'jump' ? call('selfplay_jump', data.frame, loop)
      : call('selfplay_point', data.point, loop);
    framePost(Object.assign(result, size));
  }
}

onmessage = (event) => {
  if (!ready) waiting.push(event.data);
  else handle(event.data);
};

Module.onRuntimeInitialized = () => {
  ready = true;
  postMessage({ kind: 'ready' });
  for (const data of waiting.splice(0)) handle(data);
};
