// SPDX-License-Identifier: GPL-3.0-or-later
// The worker's side of the page: it owns the core (the WebAssembly module
// this text is appended to) and the recording, which it reads piece by piece
// as the core asks for bytes: a file chosen or dropped, or the slices of a
// self-playing page. A section's sound track is unpacked into the store
// below, or read in place from the recording where there is no store, and
// handed to the page in pieces.
'use strict';
// (Emscripten's minifier renames locals: no shorthand properties or
// destructuring in this file.)

// ---- the recording ----------------------------------------------------------
// Whatever holds it, the recording is a source: its `size`, and read(offset,
// target), which fills `target` (a view of the module's memory) with the
// bytes from `offset` and returns how many there were. A read that cannot be
// done throws: that is a fault of the reading (the file went away, the
// browser is short of memory), never of the recording's data, and is
// reported as such (see ReadFault) instead of the faults the core would find
// in the bytes it did not get.

const reader = new FileReaderSync();

// The file chosen or dropped (a File), read through Blob.slice.
function fileSource(file) {
  return {
    kind: 'file',
    file: file,
    size: file.size,
    read: (offset, target) => {
      const bytes = new Uint8Array(reader.readAsArrayBuffer(file.slice(offset, offset + target.length)));
      target.set(bytes);
      return bytes.length;
    },
  };
}

// A self-playing page's recording: the base64 texts of its slices, in order,
// as the page held them, each the bytes of its characters (a slice is any
// whole number of 4-character groups; only the last may end in padding). The
// slices are the file: a read takes the ones it covers, each decoded when
// first needed into one of a few buffers, the slice used longest ago giving
// its buffer to the next, so that the text is held once and the bytes of no
// more than SLICES_KEPT slices beside it. Decoding makes nothing for the
// collector to gather.
const SLICES_KEPT = 4;
// Each slice comes with its tag, "selfplay-slice ", before the base64.
const SLICE_TAG_LENGTH = 15;

function decodedLength(text) {
  const n = text.length;
  const padding = n >= 2 && text[n - 1] === 61 ? (text[n - 2] === 61 ? 2 : 1) : 0; // '='
  return Math.floor((n * 3) / 4) - padding;
}

// The value of each base64 character's byte; 64 for '=', -1 for the others.
const BASE64_VALUES = (() => {
  const values = new Int8Array(256).fill(-1);
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  for (let i = 0; i < 64; ++i) values[alphabet.charCodeAt(i)] = i;
  values[61] = 64;
  return values;
})();

// Decodes the text of a slice (bytes) into `bytes`, which has the length it
// decodes to; false when it is no base64 of that length.
function decodeSlice(text, bytes) {
  if (text.length % 4 !== 0 || decodedLength(text) !== bytes.length) return false;
  const values = BASE64_VALUES;
  let out = 0;
  let bad = 0;
  const whole = bytes.length - (bytes.length % 3);
  for (let i = 0; out < whole; i += 4) {
    const a = values[text[i]];
    const b = values[text[i + 1]];
    const c = values[text[i + 2]];
    const d = values[text[i + 3]];
    bad |= a | b | c | d; // (-1 has the sign bit, 64 bit 6: both above 63)
    const group = (a << 18) | (b << 12) | (c << 6) | d;
    bytes[out] = group >> 16;
    bytes[out + 1] = group >> 8;
    bytes[out + 2] = group;
    out += 3;
  }
  if (out < bytes.length) {
    // The last group: one or two bytes and its padding.
    const i = (out / 3) * 4;
    const a = values[text[i]];
    const b = values[text[i + 1]];
    const c = bytes.length - out === 2 ? values[text[i + 2]] : 0;
    bad |= a | b | c;
    const group = (a << 18) | (b << 12) | (c << 6);
    bytes[out] = group >> 16;
    if (bytes.length - out === 2) bytes[out + 1] = group >> 8;
  }
  return (bad & ~63) === 0;
}

function sliceSource(texts) {
  const starts = [];
  let size = 0;
  let longest = 0;
  for (const text of texts) {
    starts.push(size);
    const length = decodedLength(text);
    size += length;
    longest = Math.max(longest, length);
  }
  const kept = []; // { index, bytes }, the one used last at the end
  function slice(index) {
    const i = kept.findIndex((k) => k.index === index);
    if (i >= 0) {
      const entry = kept.splice(i, 1)[0];
      kept.push(entry);
      return entry.bytes;
    }
    const entry = kept.length < SLICES_KEPT ? { index: -1, buffer: new Uint8Array(longest), bytes: null } : kept.shift();
    entry.index = -1; // (until it holds the slice whole)
    const end = index + 1 < starts.length ? starts[index + 1] : size;
    const bytes = entry.buffer.subarray(0, end - starts[index]);
    if (!decodeSlice(texts[index], bytes)) throw new Error(`slice ${index} of the page is no base64`);
    entry.index = index;
    entry.bytes = bytes;
    kept.push(entry);
    return bytes;
  }
  // The slice that holds byte `offset` (below size).
  function sliceAt(offset) {
    let low = 0;
    let high = starts.length - 1;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (starts[middle] <= offset) low = middle;
      else high = middle - 1;
    }
    return low;
  }
  return {
    kind: 'slices',
    file: null,
    size: size,
    read: (offset, target) => {
      let done = 0;
      while (done < target.length) {
        const at = offset + done;
        const index = sliceAt(at);
        const bytes = slice(index);
        const from = at - starts[index];
        const take = Math.min(target.length - done, bytes.length - from);
        target.set(bytes.subarray(from, from + take), done);
        done += take;
      }
      return done;
    },
  };
}

let source = null;
let file = null; // the source's File, when it is one
// The slices' texts the page has handed over so far (see the request 'slices').
let pageSlices = [];

// A read that could not be done: where, and why.
class ReadFault extends Error {
  constructor(offset, cause) {
    super(`the recording cannot be read at byte ${offset}: ${cause && cause.message}`);
    this.offset = offset;
    this.cause = cause;
  }
}
let readFault = null;

// The bytes [offset, offset + n) of the source as far as it goes, for the core.
function readSource(offset, target) {
  if (!source || offset >= source.size) return 0;
  const length = Math.min(target.length, source.size - offset);
  try {
    return source.read(offset, target.subarray(0, length));
  } catch (e) {
    if (!readFault) readFault = new ReadFault(offset, e);
    return 0; // the core sees a short read; the call reports the fault instead (see call)
  }
}

Module.readFile = (offset, dst, n) => {
  if (offset >= staged.start && offset < staged.end) {
    const length = Math.min(n, staged.end - offset);
    return staged.read(HEAPU8.subarray(dst, dst + length), offset - staged.start);
  }
  return readSource(offset, HEAPU8.subarray(dst, dst + n));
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
const store = { handle: null, block: null, directory: null, name: '', size: 0, kind: '', refused: false, full: false };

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

// The store's files closed and removed: the worker reads its tracks in place.
async function giveUpStore() {
  for (const handle of [store.handle, store.block]) {
    try {
      handle.close();
    } catch (e) { /* closed already */ }
  }
  store.handle = null;
  store.block = null;
  store.size = 0;
  store.kind = 'place';
  for (const name of [store.name, store.name.replace(/\.wav$/, '.block')]) {
    try {
      await store.directory.removeEntry(name);
    } catch (e) { /* left for the next worker to remove */ }
  }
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
  // (A page's slices are read in place: the worker holds them already.)
  if (!store.block || !file || end <= start) return;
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
// everything else, and so is a page's recording: the worker holds its slices.
const IN_PLACE_WINDOW = 8 << 20;
async function openInPlace() {
  let answer = call('selfplay_sound_open');
  if (!answer.more) return answer;
  if (!file) return call('selfplay_sound_open_step', Number.MAX_SAFE_INTEGER);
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
  if (written < n) store.full = true;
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

// A call into the core; its answer, or the ReadFault of a read it made that
// failed (what the core made of the bytes it did not get is not told).
function call(name, ...args) {
  const types = args.map((a) => (typeof a === 'string' ? 'string' : 'number'));
  readFault = null;
  const answer = ccall(name, 'string', types, args);
  if (readFault) throw readFault;
  return JSON.parse(answer);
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
  Object.assign(unpackBar, { from: 0, share: store.block && file ? 50 : 100 });
  await stageBlock(block.start, block.end);
  Object.assign(unpackBar, staged.end > staged.start ? { from: 50, share: 50 } : { from: 0, share: 100 });
  let result = null;
  store.full = false;
  try {
    result = call('selfplay_sound_unpack');
  } finally {
    unstageBlock();
  }
  if (!result.ok && store.full) {
    // The storage is full: this worker gives it up and reads the track in
    // place (the unpacking's messages about it go with it).
    await giveUpStore();
    unpackShown = -1;
    Object.assign(unpackBar, { from: 0, share: 100 });
    result = await openInPlace();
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
  const picture = HEAPU8.subarray(_selfplay_picture(), _selfplay_picture() + part.width * part.height * 4);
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
          r += picture[i];
          g += picture[i + 1];
          b += picture[i + 2];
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
  source = fileSource(file);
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
  source = null;
  postMessage(message, transfer);
}

async function handle(data) {
  const type = data.type;
  if (type === 'summary') {
    summary(data);
  } else if (type === 'open') {
    // A file, or the slices handed over before.
    file = data.slices ? null : data.file;
    store.refused = !!data.noStore;
    source = data.slices ? sliceSource(pageSlices) : fileSource(file);
    pageSlices = [];
    postMessage({ kind: 'opened', result: call('selfplay_open', source.size) });
  } else if (type === 'read') {
    // The bytes the core reads at a place (the tests hold them against the file's).
    const bytes = new Uint8Array(Math.max(0, Math.min(data.length, (source ? source.size : 0) - data.offset)));
    readFault = null;
    const got = readSource(data.offset, bytes);
    postMessage({ kind: 'bytes', offset: data.offset, bytes: bytes.buffer, got: got, fault: readFault && readFault.message }, [bytes.buffer]);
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
  // A page's slices are taken as they come, while the module starts, and
  // each batch is answered (see the page's handOver).
  if (data.type === 'slices') {
    for (const text of data.texts) pageSlices.push(text.subarray(SLICE_TAG_LENGTH));
    return postMessage({ kind: 'slices', count: pageSlices.length });
  }
  queue = queue.then(() => handle(data)).catch((e) => {
    // The recording cannot be read: the page says so and stops; any other
    // fault is the player's own.
    if (e instanceof ReadFault) postMessage({ kind: 'unreadable', offset: e.offset, source: source ? source.kind : '', reason: String(e.cause && e.cause.message) });
    else setTimeout(() => { throw e; });
  });
};

Module.onRuntimeInitialized = () => {
  // With the playback speeds the core offers.
  postMessage({ kind: 'ready', speeds: call('selfplay_speeds') });
  ready();
};
