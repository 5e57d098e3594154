// SPDX-License-Identifier: GPL-3.0-or-later
// The worker's side of the page: it owns the core (the WebAssembly module
// this text is appended to) and the dropped file, which it reads piece by
// piece through Blob.slice as the core asks for bytes. A section's sound
// track is unpacked into the store below, or read in place from the file
// where there is no store, and handed to the page in pieces.
'use strict';
// (Emscripten's minifier renames locals: no shorthand properties or
// destructuring in this file.)

let file = null;
const reader = new FileReaderSync();

Module.readFile = (offset, dst, n) => {
  if (offset >= staged.start && offset < staged.end) {
    const length = Math.min(n, staged.end - offset);
    return staged.read(HEAPU8.subarray(dst, dst + length), offset - staged.start);
  }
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

// ---- the store of the unpacked track ------------------------------------------
// The page's private file storage (Origin Private File System) through a
// synchronous access handle: the track lies on disk, as the desktop player's
// temporary WAV file does. Each worker has a file of its own, so two pages
// playing at once keep their tracks apart; files of workers that are gone are
// removed when the next one starts. Where a page has no such storage (a page
// opened from disk in chromium, a private window, the storage full or
// refused), nothing of the track is kept: the core reads it in place, the
// pieces the page asks for unpacked from the recording as they are due
// (kind 'place'). `refused` is set by the page that asks for that path.

const STORE_PREFIX = 'selfplay-track-';
const store = { handle: null, block: null, directory: null, name: '', size: 0, kind: '', refused: false };

async function openStore() {
  if (store.kind) return;
  try {
    if (store.refused) throw new Error('the page keeps no track');
    const directory = await navigator.storage.getDirectory();
    for await (const name of directory.keys()) {
      if (!name.startsWith(STORE_PREFIX)) continue;
      // A file another page is playing is locked and stays.
      try { await directory.removeEntry(name); } catch (e) { /* in use */ }
    }
    store.name = STORE_PREFIX + Date.now().toString(36) + Math.random().toString(36).slice(2) + '.wav';
    const handle = await directory.getFileHandle(store.name, { create: true });
    const block = await directory.getFileHandle(store.name.replace(/\.wav$/, '.block'), { create: true });
    store.handle = await handle.createSyncAccessHandle();
    store.block = await block.createSyncAccessHandle();
    store.directory = directory;
    store.kind = 'file';
  } catch (e) {
    if (store.handle) store.handle.close();
    store.handle = null;
    store.block = null;
    store.kind = 'place';
  }
}

function emptyStore() {
  store.size = 0;
  if (store.handle) store.handle.truncate(0);
}

// The bytes of the file that the unpacking reads, copied into the store
// first. Read through FileReaderSync, each piece would be a new ArrayBuffer
// that stays until the worker's garbage collector runs, and over a track of
// an hour or more the collector lets hundreds of MiB of them pile up. The
// file's stream, read into one buffer over and over (a BYOB reader), leaves
// nothing behind. When the copy fails (the storage is full), the unpacking
// reads the dropped file as everything else.
const STAGE_PIECE = 1 << 20;
// Chromium's stream of a file opened from disk now and then stops giving
// bytes part of the way through, for good: a read that has given nothing for
// this long is given up, and a new stream goes on from there, a few times.
const STAGE_STALL_MS = 3000;
const STAGE_TRIES = 5;
// The bytes of the file [start, end) that `read(view, offset from start)` gives.
const staged = { start: 0, end: 0, read: null };

// The next piece of `reader`, or null when none came in time.
function readPiece(reader, byob, buffer) {
  let timer = 0;
  const stalled = new Promise((resolve) => { timer = setTimeout(() => resolve(null), STAGE_STALL_MS); });
  const piece = byob ? reader.read(new Uint8Array(buffer)) : reader.read();
  return Promise.race([piece, stalled]).finally(() => clearTimeout(timer));
}

// The bytes [start, end) of the file in order, piece by piece; each piece
// is good until the next is asked for (the reader fills the same buffer
// again). Throws when the file gives no more.
async function* filePieces(start, end) {
  let buffer = new ArrayBuffer(STAGE_PIECE);
  let at = 0;
  for (let tries = 0; at < end - start;) {
    const stream = file.slice(start + at, end).stream();
    let byob = null;
    try {
      byob = stream.getReader({ mode: 'byob' });
    } catch (e) {
      byob = null; // a browser whose file streams are not byte streams: its own pieces, left to its collector
    }
    const reader = byob || stream.getReader();
    let ended = false;
    try {
      while (!ended) {
        const piece = await readPiece(reader, byob, buffer);
        if (!piece) {
          // (The stalled read keeps its buffer: the next stream gets a new one.)
          if (++tries >= STAGE_TRIES) throw new Error('the file gives no more bytes');
          buffer = new ArrayBuffer(STAGE_PIECE);
          break;
        }
        // (The reader took the buffer and gives it back with the bytes.)
        if (byob && piece.value) buffer = piece.value.buffer;
        ended = piece.done;
        if (ended) break;
        at += piece.value.length;
        yield piece.value;
      }
    } finally {
      if (!ended) reader.cancel().catch(() => {});
    }
    if (ended && at < end - start) throw new Error('the file ended early');
  }
}

async function stageBlock(start, end) {
  staged.start = staged.end = 0;
  if (!store.block || end <= start) return;
  let at = 0;
  try {
    for await (const piece of filePieces(start, end)) {
      if (store.block.write(piece, { at: at }) !== piece.length) throw new Error('the storage is full');
      at += piece.length;
      showUnpacking(at, end - start);
    }
  } catch (e) {
    at = -1;
  }
  if (at === end - start) {
    staged.start = start;
    staged.end = end;
    staged.read = (view, from) => store.block.read(view, { at: from });
  } else {
    store.block.truncate(0);
  }
}

// The track read in place: the core's opening pass (the Huffman code's
// checkpoints, the zlib chunks' places) reads the whole sound block once,
// in steps, each over the part of it the worker holds, IN_PLACE_WINDOW
// bytes read on from the file's stream into one buffer; the same reason as
// for the store's copy. Should the stream fail, the rest is read as
// everything else.
const IN_PLACE_WINDOW = 8 << 20;
async function openInPlace() {
  let answer = call('selfplay_sound_open');
  if (!answer.more) return answer;
  const block = call('selfplay_sound_block');
  const end = block.end;
  let held = new Uint8Array(IN_PLACE_WINDOW + STAGE_PIECE);
  let from = block.start; // held[0] is this byte of the file,
  let to = block.start;   // and the bytes up to this one are held
  let pieces = filePieces(block.start, end);
  staged.read = (view, at) => {
    view.set(held.subarray(at, at + view.length));
    return view.length;
  };
  try {
    while (answer.more) {
      const next = Math.min(answer.from, to);
      held.copyWithin(0, next - from, to - from);
      from = next;
      while (pieces && to - from < IN_PLACE_WINDOW && to < end) {
        let piece = null;
        try {
          piece = await pieces.next();
        } catch (e) {
          pieces = null; // the file's stream failed
          break;
        }
        if (piece.done) break;
        if (to - from + piece.value.length > held.length) {
          const larger = new Uint8Array(to - from + piece.value.length);
          larger.set(held.subarray(0, to - from));
          held = larger;
        }
        held.set(piece.value, to - from);
        to += piece.value.length;
      }
      staged.start = from;
      staged.end = to;
      answer = call('selfplay_sound_open_step', pieces ? to : end);
    }
  } finally {
    staged.start = staged.end = 0;
    staged.read = null;
    if (pieces) pieces.return();
  }
  return answer;
}

function unstageBlock() {
  staged.start = staged.end = 0;
  if (store.block) store.block.truncate(0);
}

Module.storeWrite = (src, n) => {
  if (!store.handle) return 0;
  let written = 0;
  try {
    written = store.handle.write(HEAPU8.subarray(src, src + n), { at: store.size });
  } catch (e) {
    written = 0; // the storage is full: the core reports that the track cannot be written
  }
  store.size += written;
  return written;
};

Module.storeRead = (offset, dst, n) => {
  if (!store.handle || offset >= store.size) return 0;
  const length = Math.min(n, store.size - offset);
  return store.handle.read(HEAPU8.subarray(dst, dst + length), { at: offset });
};

Module.storeSize = () => store.size;

// The opening window: at most a hundred messages for the whole track. When
// the track's bytes are copied into the store first, the copy is the bar's
// first half and the unpacking its second.
let unpackShown = -1;
const unpackBar = { from: 0, share: 100 };
function showUnpacking(position, steps) {
  const percent = unpackBar.from + (steps > 0 ? Math.floor((unpackBar.share * position) / steps) : 0);
  if (percent === unpackShown) return;
  unpackShown = percent;
  postMessage({ kind: 'unpacking', percent: percent });
}
Module.unpackProgress = showUnpacking;

// ---- calls into the core ------------------------------------------------------

function copyOut(pointer, length) {
  return HEAPU8.slice(pointer, pointer + length).buffer;
}

function call(name, ...args) {
  const types = args.map((a) => (typeof a === 'string' ? 'string' : 'number'));
  return JSON.parse(ccall(name, 'string', types, args));
}

// The pixels of a frame cross in buffers the page gives back once it has
// drawn them, so that playing allocates none a frame: each would stay until
// the garbage collector runs, and at 1080p a whole picture is 8 MB. Composing
// one frame ahead, two are enough: the largest are kept.
const SPARES_KEPT = 2;
const spares = [];

function pixelsOut(pointer, length) {
  const i = spares.findIndex((b) => b.byteLength >= length);
  const buffer = i >= 0 ? spares.splice(i, 1)[0] : new ArrayBuffer(length);
  new Uint8Array(buffer, 0, length).set(HEAPU8.subarray(pointer, pointer + length));
  return buffer;
}

function spareReturned(buffer) {
  spares.push(buffer);
  spares.sort((a, b) => b.byteLength - a.byteLength);
  spares.length = Math.min(spares.length, SPARES_KEPT);
}

// The frame just composed: its pixels and, when it changed, the cursor's layers.
function framePost(result) {
  const message = { kind: 'frame', result: result };
  const transfer = [];
  if (!result.end) {
    // Only the part of the picture that changed.
    message.pixels = pixelsOut(_selfplay_picture(), result.part.width * result.part.height * 4);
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
let track = { channels: 0, rate: 0, frames: 0 };

// The section's track: unpacked (or opened in place) after its first
// picture is on its way, so that the picture shows while the opening window
// counts.
async function unpackSound() {
  await openStore();
  emptyStore();
  unpackShown = -1;
  postMessage({ kind: 'unpacking', percent: 0, store: store.kind });
  if (store.kind === 'place') {
    Object.assign(unpackBar, { from: 0, share: 100 });
    const opened = await openInPlace();
    track = { channels: opened.channels, rate: opened.rate, frames: opened.frames };
    postMessage({ kind: 'sound', result: opened, store: store.kind });
    return;
  }
  const block = call('selfplay_sound_block');
  Object.assign(unpackBar, { from: 0, share: store.block ? 50 : 100 });
  await stageBlock(block.start, block.end);
  Object.assign(unpackBar, staged.end > staged.start ? { from: 50, share: 50 } : { from: 0, share: 100 });
  let result = null;
  try {
    result = call('selfplay_sound_unpack');
  } finally {
    unstageBlock();
  }
  track = { channels: result.channels, rate: result.rate, frames: result.frames };
  postMessage({ kind: 'sound', result: result, store: store.kind });
}

// A piece of the track at the page's playback speed (the pitch kept by the
// core's time stretcher), one channel after the other: `read` sample frames
// of the track from `from` gave `frames` to play.
function soundPiece(data) {
  const result = call('selfplay_sound_stretch', data.from, data.frames, data.speed || 100, data.restart ? 1 : 0);
  const frames = result.frames;
  const samples = copyOut(_selfplay_sound_piece(), frames * track.channels * 4);
  postMessage({ kind: 'samples', generation: data.generation, from: data.from, read: result.read, frames: frames,
    channels: track.channels, rate: track.rate, samples: samples, messages: result.messages }, [samples]);
}

// The shelf's look at a file, in a worker of its own that plays nothing:
// its sections' lengths and its first picture scaled down to fit
// THUMB_WIDTH × THUMB_HEIGHT. Only one picture of the file is decoded; the
// small one is averaged from it box by box.
const THUMB_WIDTH = 160;
const THUMB_HEIGHT = 120;

function thumbnail(part, width, height) {
  const source = HEAPU8.subarray(_selfplay_picture(), _selfplay_picture() + part.width * part.height * 4);
  const scale = Math.max(width / THUMB_WIDTH, height / THUMB_HEIGHT, 1);
  const w = Math.max(1, Math.round(width / scale));
  const h = Math.max(1, Math.round(height / scale));
  const pixels = new Uint8ClampedArray(w * h * 4);
  for (let ty = 0; ty < h; ++ty) {
    const y0 = Math.floor((ty * height) / h);
    const y1 = Math.max(y0 + 1, Math.floor(((ty + 1) * height) / h));
    for (let tx = 0; tx < w; ++tx) {
      const x0 = Math.floor((tx * width) / w);
      const x1 = Math.max(x0 + 1, Math.floor(((tx + 1) * width) / w));
      let r = 0, g = 0, b = 0, n = 0;
      for (let y = y0; y < y1; ++y) {
        if (y < part.y || y >= part.y + part.height) continue;
        for (let x = x0; x < x1; ++x) {
          if (x < part.x || x >= part.x + part.width) continue;
          const i = ((y - part.y) * part.width + (x - part.x)) * 4;
          r += source[i];
          g += source[i + 1];
          b += source[i + 2];
          n += 1;
        }
      }
      const o = (ty * w + tx) * 4;
      if (n) {
        pixels[o] = r / n;
        pixels[o + 1] = g / n;
        pixels[o + 2] = b / n;
      }
      pixels[o + 3] = 255;
    }
  }
  return { width: w, height: h, pixels: pixels.buffer };
}

function summary(data) {
  file = data.file;
  const opened = call('selfplay_open', file.size);
  const message = { kind: 'summary', id: data.id, ok: opened.ok, sections: opened.sections || [] };
  const transfer = [];
  if (opened.ok) {
    const info = call('selfplay_section', 0, '', '', 0);
    if (info.ok && info.picture.part.width > 0 && info.picture.part.height > 0) {
      message.thumbnail = thumbnail(info.picture.part, info.width, info.height);
      transfer.push(message.thumbnail.pixels);
    }
  }
  file = null;
  postMessage(message, transfer);
}

async function handle(data) {
  const type = data.type;
  if (type === 'summary') {
    summary(data);
  } else if (type === 'open') {
    file = data.file;
    store.refused = !!data.noStore;
    postMessage({ kind: 'opened', result: call('selfplay_open', file.size) });
  } else if (type === 'section') {
    track = { channels: 0, rate: 0, frames: 0 };
    const info = call('selfplay_section', data.index, data.from || '', data.to || '', data.alone ? 1 : 0);
    if (info.ok) size = { width: info.width, height: info.height };
    const picture = info.picture;
    delete info.picture;
    postMessage({ kind: 'section', result: info });
    if (info.ok) framePost(Object.assign(picture, size));
    if (info.ok && info.hasSound) await unpackSound();
  } else if (type === 'samples') {
    soundPiece(data);
  } else {
    const loop = data.loop ? 1 : 0;
    const result = type === 'tick' ? call('selfplay_tick', loop, data.missed || 0)
      : type === 'jump' ? call('selfplay_jump', data.frame, loop)
      : call('selfplay_point', data.point, loop);
    framePost(Object.assign(result, size));
  }
}

// Requests are handled one after the other, in the order they came; a fault
// ends the worker through its error event, which the page reports.
let ready = null;
const started = new Promise((resolve) => { ready = resolve; });
let queue = started;

onmessage = (event) => {
  const data = event.data;
  if (data.type === 'spare') return spareReturned(data.buffer);
  queue = queue.then(() => handle(data)).catch((e) => {
    setTimeout(() => { throw e; });
  });
};

Module.onRuntimeInitialized = () => {
  // With the playback speeds the core offers.
  postMessage({ kind: 'ready', speeds: call('selfplay_speeds') });
  ready();
};
