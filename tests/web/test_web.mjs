// SPDX-License-Identifier: GPL-3.0-or-later
// The browser player in headless chromium or firefox-esr: recordings written by
// selfplay-tool pack are opened through the page's file input and what the
// page shows and sounds is compared with what selfplay-tool composes and
// unpacks from the same files.
//
//   node tests/web/test_web.mjs [--browser chromium|firefox|chromium,firefox] SITE_DIR SELFPLAY_TOOL [CASE...]
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { closeSync, createReadStream, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, readSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createHash } from 'node:crypto';
import { dirname, extname, join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { browserMemory, longWav, png } from './measure.mjs';
import { BrowserMissing, startBrowser } from './webdriver.mjs';

const args = process.argv.slice(2);
let browserName = 'chromium';
if (args[0] === '--browser') [, browserName] = args.splice(0, 2);
const [siteDir, tool, ...only] = args;
if (!siteDir || !tool) {
  console.error('usage: node test_web.mjs [--browser chromium|firefox|chromium,firefox] SITE_DIR SELFPLAY_TOOL [CASE...]');
  process.exit(2);
}
if (!existsSync(join(siteDir, 'index.html')) || !existsSync(join(siteDir, 'worker.js'))) {
  console.log(`${siteDir} holds no site: build it with scripts/web.sh`);
  process.exit(77);
}
const page = pathToFileURL(resolve(siteDir, 'index.html')).href;
const work = mkdtempSync(join(tmpdir(), 'selfplay-web-test-'));

// ---- fixtures: PNG frames, WAV tracks, packed recordings --------------------

// Frames of a small animated desktop: a gradient, a box that moves, a band
// whose colour changes with the frame (every frame differs from the last).
function writeFrames(dir, count, width = 96, height = 64, seed = 0) {
  mkdirSync(dir, { recursive: true });
  for (let f = 0; f < count; ++f) {
    writeFileSync(join(dir, `frame${String(f).padStart(3, '0')}.png`), png(width, height, (x, y) => {
      if (x >= 5 + 4 * f && x < 25 + 4 * f && y >= 20 && y < 40) return [250, 250, 250];
      if (y < 6) return [(40 * f + seed) & 255, 90, 200];
      return [(x * 2 + seed) & 255, (y * 3) & 255, (x + y + 60) & 255];
    }));
  }
  return dir;
}

// A WAV file, mono: `format` 1 (16-bit PCM), 6 (A-law), 7 (µ-law) or 0x11
// (IMA ADPCM, whole blocks of 505 samples).
function wav(samples, rate, format = 1) {
  if (format === 0x11) return imaWav(samples, rate);
  const bytes = format === 1 ? 2 : 1;
  const data = Buffer.alloc(samples.length * bytes);
  samples.forEach((s, i) => {
    if (format === 1) data.writeInt16LE(s, i * 2);
    else data[i] = format === 6 ? alaw(s) : ulaw(s);
  });
  const fmt = Buffer.alloc(16);
  fmt.writeUInt16LE(format, 0);
  fmt.writeUInt16LE(1, 2);
  fmt.writeUInt32LE(rate, 4);
  fmt.writeUInt32LE(rate * bytes, 8);
  fmt.writeUInt16LE(bytes, 12);
  fmt.writeUInt16LE(bytes * 8, 14);
  return riffWave(fmt, data);
}
function riffWave(fmt, data) {
  const riff = (type, body) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, 'latin1');
    head.writeUInt32LE(body.length, 4);
    return Buffer.concat([head, body]);
  };
  return riff('RIFF', Buffer.concat([Buffer.from('WAVE'), riff('fmt ', fmt), riff('data', data)]));
}
const imaSteps = [7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73,
  80, 88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724,
  796, 876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871,
  5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623,
  27086, 29794, 32767];
const imaIndex = [-1, -1, -1, -1, 2, 4, 6, 8];
// One IMA ADPCM code applied to the decoder's state; the sample it gives.
function imaDecode(state, code) {
  const step = imaSteps[state.index];
  let diff = step >> 3;
  if (code & 1) diff += step >> 2;
  if (code & 2) diff += step >> 1;
  if (code & 4) diff += step;
  state.value = Math.max(-32768, Math.min(32767, state.value + (code & 8 ? -diff : diff)));
  state.index = Math.max(0, Math.min(88, state.index + imaIndex[code & 7]));
  return state.value;
}
const imaBlockSamples = 505; // a 256-byte block: the header sample and 504 codes
// Encodes samples; returns the WAV and the samples a decoder gives back.
function imaEncode(samples) {
  const blocks = [];
  const decoded = [];
  for (let at = 0; at < samples.length; at += imaBlockSamples) {
    const block = Buffer.alloc(256);
    const state = { value: samples[at], index: 0 };
    block.writeInt16LE(state.value, 0);
    decoded.push(state.value);
    for (let i = 1; i < imaBlockSamples; ++i) {
      const step = imaSteps[state.index];
      let diff = samples[at + i] - state.value;
      let code = 0;
      if (diff < 0) { code = 8; diff = -diff; }
      if (diff >= step) { code |= 4; diff -= step; }
      if (diff >= step >> 1) { code |= 2; diff -= step >> 1; }
      if (diff >= step >> 2) code |= 1;
      decoded.push(imaDecode(state, code));
      block[4 + ((i - 1) >> 1)] |= (i - 1) & 1 ? code << 4 : code;
    }
    blocks.push(block);
  }
  return { data: Buffer.concat(blocks), decoded };
}
function imaWav(samples, rate) {
  const fmt = Buffer.alloc(20);
  fmt.writeUInt16LE(0x11, 0);
  fmt.writeUInt16LE(1, 2);
  fmt.writeUInt32LE(rate, 4);
  fmt.writeUInt32LE(Math.round((rate * 256) / imaBlockSamples), 8);
  fmt.writeUInt16LE(256, 12);
  fmt.writeUInt16LE(4, 14);
  fmt.writeUInt16LE(2, 16);
  fmt.writeUInt16LE(imaBlockSamples, 18);
  return riffWave(fmt, imaEncode(samples).data);
}
function ulaw(s) {
  const sign = s < 0 ? 0x80 : 0;
  let v = Math.min(Math.abs(s), 32635) + 132;
  let exponent = 7;
  for (let mask = 0x4000; (v & mask) === 0 && exponent > 0; mask >>= 1) --exponent;
  return ~(sign | (exponent << 4) | ((v >> (exponent + 3)) & 15)) & 255;
}
function alaw(s) {
  const sign = s >= 0 ? 0x80 : 0;
  let v = Math.min(s >= 0 ? s : -s - 1, 32767) >> 3;
  let exponent = 0;
  while (v >= 32 && exponent < 7) { v >>= 1; ++exponent; }
  const mantissa = exponent === 0 ? v >> 1 : v & 15;
  return ((sign | (exponent << 4) | mantissa) ^ 0x55) & 255;
}
// A track of `frames` frames of `interval` ms: a tone whose pitch rises.
function tone(rate, ms) {
  const n = Math.round((rate * ms) / 1000);
  return Array.from({ length: n }, (_, i) => Math.round(12000 * Math.sin((i * (i + 400)) / 8000)));
}

function toolRun(...args) {
  return execFileSync(tool, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, QT_QPA_PLATFORM: 'offscreen' } });
}
function pack(name, sectionArgs, extra = []) {
  const out = join(work, name);
  toolRun('pack', ...sectionArgs, ...extra, '-o', out);
  return out;
}
// The composed picture of frame n as selfplay-tool writes it (PNG bytes).
function toolFrame(file, frame, section = 0) {
  const out = join(work, 'expected.png');
  toolRun('frame', file, '--section', String(section), '--frame', String(frame), '-o', out);
  const png = readFileSync(out).toString('base64');
  rmSync(out);
  return png;
}

// ---- what the page shows ------------------------------------------------------

const state = () => 'return [document.body.dataset.state, Number(document.body.dataset.frame), Number(document.body.dataset.section)]';

async function open(browser, file, address = '#paused') {
  await browser.go('about:blank');
  await browser.go(`${page}${address}`);
  // Headless firefox has no sound device: its sound never starts, and the
  // cases that hold the sound's clock keep it as theirs (see held-sound).
  await browser.run('selfplayPage.soundStartWait = 1e9');
  await browser.type('#file', file);
  await browser.until('return ["paused", "playing", "ended", "failed"].includes(document.body.dataset.state) && selfplayPage.pending === 0', 'the recording to open');
}

async function waitFrame(browser, frame) {
  await browser.until(`return Number(document.body.dataset.frame) === ${frame} && selfplayPage.pending === 0`, `frame ${frame}`);
}

// Compares the canvas with a PNG in the page: the largest channel difference
// and the PSNR, over the whole picture or outside the rectangles `skip`.
const compareScript = `
  const [base64, skip, done] = arguments;
  const image = new Image();
  image.onload = () => {
    const screen = document.getElementById('screen');
    const c = document.createElement('canvas');
    c.width = image.width; c.height = image.height;
    const g = c.getContext('2d');
    g.drawImage(image, 0, 0);
    if (c.width !== screen.width || c.height !== screen.height) return done({ size: [screen.width, screen.height, c.width, c.height] });
    const want = g.getImageData(0, 0, c.width, c.height).data;
    const have = selfplayPage.composedPicture().getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let max = 0, squares = 0, n = 0, differing = 0;
    for (let y = 0; y < c.height; ++y) for (let x = 0; x < c.width; ++x) {
      if (skip.some(([l, t, w, h]) => x >= l && x < l + w && y >= t && y < t + h)) continue;
      const i = (y * c.width + x) * 4;
      let pixelDiffers = false;
      for (let k = 0; k < 3; ++k) {
        const d = Math.abs(want[i + k] - have[i + k]);
        max = Math.max(max, d); squares += d * d; n += 1;
        if (d) pixelDiffers = true;
      }
      if (pixelDiffers) ++differing;
    }
    const mse = squares / n;
    done({ max, differing, psnr: mse === 0 ? Infinity : 10 * Math.log10(255 * 255 / mse) });
  };
  image.src = 'data:image/png;base64,' + base64;`;

// Pixel for pixel, JPEG pictures too: the browser's libjpeg-turbo (its SIMD
// steps written for WebAssembly) decodes as the native one does.
async function compare(browser, file, frame, { section = 0, skip = [], what = '' } = {}) {
  const result = await browser.runAsync(compareScript, toolFrame(file, frame, section), skip);
  if (result.size) throw new Error(`${what} frame ${frame}: canvas ${result.size}`);
  const psnr = result.psnr === null ? Infinity : result.psnr; // JSON has no Infinity
  if (result.max !== 0)
    throw new Error(`${what} frame ${frame}: ${result.differing} pixels differ, largest ${result.max}, PSNR ${psnr.toFixed(1)} dB`);
}

async function pressKey(browser, key) {
  await browser.run('document.activeElement && document.activeElement.blur()');
  await browser.keys(key);
}
const LEFT = '\uE012';
const RIGHT = '\uE014';

async function typeFrame(browser, n) {
  await browser.run('document.getElementById("frame-number").value = ""');
  await browser.type('#frame-number', String(n));
  await browser.click('#goto button');
}

async function seekBar(browser, frame) {
  await browser.run(`const s = document.getElementById('seek'); s.value = '${frame}'; s.dispatchEvent(new Event('change'));`);
}

// ---- cases ----------------------------------------------------------------------

const frames = writeFrames(join(work, 'frames'), 16);
const cases = {};

// Every picture mode, plain recording files and one self-playing executable:
// frame 0, stepping, a typed frame and the seek bar (an index point and a
// frame between points) show what the tool composes.
cases.pictures = async (browser) => {
  const files = [0, 1, 2, 3].map((mode) => [mode, pack(`mode${mode}.rec`,
    ['--section', frames, '--picture-mode', String(mode), '--index-spacing', '5', '--interval', '100'])]);
  files.push([2, pack('player.exe', ['--section', frames, '--index-spacing', '5'], ['--player', tool])]);
  for (const [, file] of files) {
    const check = { what: `${file}` };
    await open(browser, file);
    await waitFrame(browser, 0);
    await compare(browser, file, 0, check);
    await pressKey(browser, RIGHT);
    await waitFrame(browser, 1);
    await compare(browser, file, 1, check);
    await pressKey(browser, RIGHT);
    await waitFrame(browser, 2);
    await pressKey(browser, LEFT);
    await waitFrame(browser, 1);
    await compare(browser, file, 1, check);
    await typeFrame(browser, 13);
    await waitFrame(browser, 12);
    await compare(browser, file, 12, check);
    await seekBar(browser, 10);
    await waitFrame(browser, 10);
    await compare(browser, file, 10, check);
    await seekBar(browser, 8);
    await waitFrame(browser, 8);
    await compare(browser, file, 8, check);
  }
};

// Playing: pause holds the picture, fast play and resuming land on frames the
// tool composes alike, the end of a single section ends the play.
cases.playback = async (browser) => {
  const file = pack('play.rec', ['--section', frames, '--interval', '60', '--index-spacing', '5']);
  await open(browser, file, '');
  await browser.until('return Number(document.body.dataset.frame) >= 2', 'playing to frame 2');
  await browser.click('#pause');
  await browser.until('return document.body.dataset.state === "paused" && selfplayPage.pending === 0', 'the pause');
  const [, held] = await browser.run(state());
  const pixels = 'return selfplayPage.composedPicture().toDataURL()';
  const before = await browser.run(pixels);
  await new Promise((r) => setTimeout(r, 400));
  const [stateAfter, heldAfter] = await browser.run(state());
  if (stateAfter !== 'paused' || heldAfter !== held || (await browser.run(pixels)) !== before)
    throw new Error(`pause did not hold frame ${held}: ${stateAfter} at ${heldAfter}`);
  await compare(browser, file, held, { what: 'paused' });
  await browser.click('#pause');
  await browser.click('#fast');
  await browser.until('return document.getElementById("fast").getAttribute("aria-pressed") === "true"', 'fast play');
  await browser.until(`return Number(document.body.dataset.frame) >= ${held + 3}`, 'fast play to go on');
  await browser.click('#fast');
  await browser.click('#pause');
  await browser.until('return document.body.dataset.state !== "playing" && selfplayPage.pending === 0', 'the pause');
  const [, shown] = await browser.run(state());
  await compare(browser, file, shown, { what: 'after fast play' });
  await browser.click('#pause');
  await browser.until('return document.body.dataset.state === "ended"', 'the end');
  const [, last] = await browser.run(state());
  if (last !== 15) throw new Error(`ended on frame ${last}, not the last one`);
  await compare(browser, file, 15, { what: 'the end' });

  // A range from the page address: frames 3 to 6, ending at the last before 6.
  await open(browser, file, '#playfromto(3,6)');
  await browser.until('return document.body.dataset.state === "ended"', 'the end of the range');
  const [, rangeEnd] = await browser.run(state());
  if (rangeEnd !== 5) throw new Error(`the range ended on frame ${rangeEnd}`);
  await compare(browser, file, 5, { what: 'range' });
};

// The cursor where the frame's record puts it, the click ring around the
// click; everything else as the tool composes it.
cases.overlays = async (browser) => {
  const positions = Array.from({ length: 16 }, (_, f) => [10 + 3 * f, 8 + 2 * f]);
  const track = { positions, icon: 'arrow', clicks: [{ frame: 4, x: 60, y: 30, kind: 1 }, { frame: 6, x: 40, y: 36, kind: 3 }] };
  const cursor = join(work, 'cursor.json');
  writeFileSync(cursor, JSON.stringify(track));
  const file = pack('overlay.rec', ['--section', frames, '--cursor', cursor, '--show-clicks', '--index-spacing', '5']);
  await open(browser, file);
  for (const [frame, rings] of [[4, [15]], [6, [15, 20]], [5, []]]) {
    await typeFrame(browser, frame + 1);
    await waitFrame(browser, frame);
    const icon = await browser.run('return selfplayPage.frame.cursor.glide.places[0]');
    const [x, y] = positions[frame];
    if (icon[0] !== x || icon[1] !== y) throw new Error(`frame ${frame}: cursor at ${icon}, recorded at ${x},${y}`);
    const click = track.clicks.find((c) => c.frame === frame);
    const ringBox = click ? [[click.x - 22, click.y - 22, 44, 44]] : [];
    // The arrow covers a part of its 32 × 32 box: the pixels there differ.
    const cursorBox = [x, y, 32, 32];
    await compare(browser, file, frame, { skip: [cursorBox, ...ringBox], what: 'outside the overlays' });
    const inCursor = await browser.runAsync(compareScript.replace('skip.some', '!skip.some'), toolFrame(file, frame), [cursorBox]);
    if (!(inCursor.differing > 20)) throw new Error(`frame ${frame}: no cursor drawn at ${x},${y}`);
    const redOnRing = await browser.run(`
      const [cx, cy, radii] = arguments;
      const g = selfplayPage.composedPicture().getContext('2d');
      let red = 0, n = 0;
      for (const r of radii) for (let a = 0; a < 32; ++a) {
        const px = Math.round(cx - 0.5 + (r - 0.5) * Math.cos(a * Math.PI / 16));
        const py = Math.round(cy - 0.5 + (r - 0.5) * Math.sin(a * Math.PI / 16));
        const [R, G, B] = g.getImageData(px, py, 1, 1).data;
        n += 1; if (R > 180 && G < 90 && B < 90) red += 1;
      }
      return [red, n];`, click ? click.x : 0, click ? click.y : 0, rings);
    if (redOnRing[0] < redOnRing[1] * 0.75)
      throw new Error(`frame ${frame}: ${redOnRing[0]} of ${redOnRing[1]} points on the rings are red`);
  }
};

// One engine for every front end: stepped frame by frame, the page's canvas
// is the exported frame pixel for pixel (picture, click rings, cursor), the
// first picture included; also for JPEG pictures of a size that is no multiple
// of the decoder's 16 × 16 units, whose edges the SIMD steps handle apart.
// (The desktop player is held against the export by the native conformance
// test.)
cases.conformance = async (browser) => {
  const positions = Array.from({ length: 16 }, (_, f) => (f === 9 ? [-1000, -1000] : [6 + 5 * f, 4 + 3 * f]));
  const track = { positions, icon: 'arrow', clicks: [{ frame: 0, x: 20, y: 20, kind: 1 }, { frame: 3, x: 50, y: 30, kind: 2 },
    { frame: 7, x: 70, y: 40, kind: 3 }] };
  const cursor = join(work, 'conformance.json');
  writeFileSync(cursor, JSON.stringify(track));
  const recordings = [
    ['conformance.rec', frames, []],
    ['conformance-jpeg.rec', writeFrames(join(work, 'odd'), 16, 77, 45, 30), ['--picture-mode', '0']],
  ];
  for (const [name, section, options] of recordings) {
    const file = pack(name, ['--section', section, ...options, '--cursor', cursor, '--show-clicks', '--index-spacing', '5']);
    const exported = join(work, `${name}-frames`);
    mkdirSync(exported, { recursive: true });
    toolRun('export', file, '-o', join(exported, '%d.png'));
    await open(browser, file);
    for (let frame = 0; frame < 16; ++frame) {
      if (frame > 0) await pressKey(browser, RIGHT);
      await waitFrame(browser, frame);
      const want = readFileSync(join(exported, `${frame}.png`)).toString('base64');
      const result = await browser.runAsync(compareScript, want, []);
      if (result.size || result.max !== 0)
        throw new Error(`${name} frame ${frame}: ${result.size ? `canvas ${result.size}` : `${result.differing} pixels differ from the export, largest ${result.max}`}`);
    }
  }
};

// The self-playing page: one HTML file from selfplay-tool export holds the
// player and the recording. Opened from disk it says what it holds, plays
// its recording as the player page plays a dropped file, and is no bigger
// than the recording × 4/3 plus the player's files.
cases.selfplaying = async (browser) => {
  const file = pack('the <b>"lesson" & more.rec', ['--section', frames, '--index-spacing', '5']);
  const html = join(work, 'lesson.html');
  toolRun('export', file, '-o', html);
  const player = ['index.html', 'player.css', 'player.js', 'worker.js'].reduce((n, f) => n + statSync(join(siteDir, f)).size, 0);
  // The page around them (policy, opener, the words on what it holds, the slices' tags) is a few kB.
  const bound = (statSync(file).size * 4) / 3 + player + 4096;
  if (statSync(html).size > bound) throw new Error(`the page is ${statSync(html).size} bytes, above ${bound}`);
  await browser.go('about:blank');
  await browser.go(`${pathToFileURL(html).href}#paused`);
  await browser.until('return document.body.dataset.state === "paused" && selfplayPage.pending === 0', 'the page to open its recording');
  await waitFrame(browser, 0);
  await compare(browser, file, 0, { what: 'self-playing page' });
  await pressKey(browser, RIGHT);
  await waitFrame(browser, 1);
  await compare(browser, file, 1, { what: 'self-playing page' });
  // Its texts are text: the name with markup in it shows as written.
  const [title, holds, bold] = await browser.run(`return [document.title, document.getElementById('holds').textContent,
    document.querySelectorAll('#holds b').length]`);
  const name = 'the <b>"lesson" & more.rec';
  if (!title.includes(name) || !holds.includes(name) || bold !== 0)
    throw new Error(`the page names its recording as ${JSON.stringify(title)} / ${JSON.stringify(holds)}`);
};

// A page the browser cannot read (here a slice damaged: a character no
// base64 has, in the slice of the end records, then in one of the sound
// block's) says so, and what to do, as soon as the read fails: never a fault
// of the recording's data, whatever the bytes that did not come would have
// made the core find.
cases['unreadable-page'] = async (browser) => {
  const track = join(work, 'unreadable.wav');
  writeFileSync(track, wav(tone(44100, 120000), 44100));
  // (Pictures as long as the track: a track is played, and read, no further than 5 s past them.)
  const file = pack('unreadable.rec', ['--section', frames, '--interval', '7500', '--sound', track, '--sound-mode', '1']);
  const html = join(work, 'unreadable.html');
  toolRun('export', file, '-o', html);
  const text = readFileSync(html, 'latin1');
  const slices = [];
  for (let at = text.indexOf('<!--selfplay-slice '); at >= 0; at = text.indexOf('<!--selfplay-slice ', at + 1)) slices.push(at + 19);
  if (slices.length < 3) throw new Error(`the page has ${slices.length} slices`);
  for (const [what, slice] of [['the end records', slices.length - 1], ['the sound', 1]]) {
    const damaged = join(work, `unreadable-${slice}.html`);
    writeFileSync(damaged, text.slice(0, slices[slice] + 1000) + '*' + text.slice(slices[slice] + 1001), 'latin1');
    await browser.go('about:blank');
    await browser.go(`${pathToFileURL(damaged).href}#paused`);
    const message = await browser.until('return document.body.dataset.state === "failed" && document.getElementById("messages").innerText', `the page damaged in ${what} to fail`);
    if (!message.includes('cannot read the recording this page holds') || !message.includes('desktop player') || /stream header|数据头|internal|sound/.test(message))
      throw new Error(`a page damaged in ${what} says: ${message}`);
  }
};

// The page speaks English or Chinese: the switch changes every text of the
// page at once, the recording's messages keep their two languages.
cases.language = async (browser) => {
  const file = pack('language.rec', ['--section', frames]);
  await open(browser, file);
  await waitFrame(browser, 0);
  const texts = 'return [document.documentElement.lang, document.getElementById("pause").textContent, ' +
    'document.getElementById("fast").textContent, document.getElementById("status").value, ' +
    'document.querySelector("[data-text=open]").textContent, document.getElementById("stage").getAttribute("aria-label"), ' +
    'document.querySelector("[data-text=speed]").textContent, document.querySelector("#speed option[value=\'150\']").textContent]';
  // Each text is in both tables.
  const [enKeys, zhKeys] = await browser.run('return [Object.keys(TEXTS.en).sort(), Object.keys(TEXTS.zh).sort()]');
  if (enKeys.join() !== zhKeys.join()) throw new Error(`texts in one language only: ${enKeys.filter((k) => !zhKeys.includes(k))} / ${zhKeys.filter((k) => !enKeys.includes(k))}`);
  const choose = (value) => browser.run(`const s = document.getElementById('language'); s.value = '${value}'; s.dispatchEvent(new Event('change'));`);
  await choose('zh');
  const zh = await browser.run(texts);
  if (zh[0] !== 'zh-CN' || zh[1] !== '播放' || zh[2] !== '快速播放' || !zh[3].startsWith('帧 1/16') || zh[4] !== '打开录像' || !zh[5].startsWith('录像') ||
    zh[6] !== '播放速度' || zh[7] !== '1.5 倍')
    throw new Error(`in Chinese the page says ${JSON.stringify(zh)}`);
  await choose('en');
  const en = await browser.run(texts);
  if (en[0] !== 'en' || en[1] !== 'Play' || en[2] !== 'Fast play' || !en[3].startsWith('Frame 1/16') || en[4] !== 'Open a recording' ||
    en[6] !== 'Speed' || en[7] !== '1.5×')
    throw new Error(`in English the page says ${JSON.stringify(en)}`);
};

// Several sections: the list switches, and playing on from the end of one
// section goes into the next.
cases.sections = async (browser) => {
  const other = writeFrames(join(work, 'other'), 6, 80, 60, 100);
  const file = pack('sections.rec', ['--section', frames, '--name', 'first', '--interval', '40',
    '--section', other, '--name', 'second', '--picture-mode', '1', '--interval', '40']);
  await open(browser, file);
  const names = await browser.run('return [...document.querySelectorAll("#section-list button")].map(b => b.textContent)');
  if (names.join() !== 'first,second') throw new Error(`sections listed: ${names}`);
  await browser.click('#section-list li:nth-child(2) button');
  // The section is short: it may have played to its end before the pause.
  await browser.until('return document.body.dataset.section === "1" && selfplayPage.frame', 'the second section');
  await browser.run('if (document.body.dataset.state === "playing") document.getElementById("pause").click()');
  await browser.until('return document.body.dataset.state !== "playing" && selfplayPage.pending === 0', 'the pause');
  const [, shown] = await browser.run(state());
  await compare(browser, file, shown, { section: 1, what: 'second section' });
  await browser.click('#section-list li:nth-child(1) button');
  await browser.until('return document.body.dataset.state === "ended"', 'both sections played');
  const [, last, section] = await browser.run(state());
  if (section !== 1 || last !== 5) throw new Error(`ended in section ${section} at frame ${last}`);
  await compare(browser, file, 5, { section: 1, what: 'last of the second section' });
};

// Every piece of sound the page schedules: its place on the audio
// context's clock, where in it the sound starts, and its first channel.
const captureSound = `
  window.playedPieces = [];
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (when, offset) {
    playedPieces.push({ when, offset: offset || 0, rate: this.buffer.sampleRate, samples: Array.from(this.buffer.getChannelData(0)) });
    return start.apply(this, arguments);
  };`;

// The pieces played, one after the other without a gap: their samples.
async function playedSound(browser, length, what) {
  const pieces = await browser.until(`return playedPieces.reduce((n, p) => n + p.samples.length, 0) >= ${length} && playedPieces`, what);
  return joinedPieces(pieces, what);
}
function joinedPieces(pieces, what) {
  for (let i = 1; i < pieces.length; ++i) {
    const [a, b] = [pieces[i - 1], pieces[i]];
    if (b.offset !== 0 || Math.abs(a.when + a.samples.length / a.rate - b.when) > 1e-6)
      throw new Error(`${what}: piece ${i} starts at ${b.when} (offset ${b.offset}), the one before ends at ${a.when + a.samples.length / a.rate}`);
  }
  return pieces.flatMap((p) => p.samples.slice(Math.round(p.offset * p.rate)));
}

// The sound the page plays is the tool's WAV sample for sample, in every
// packing of the sound block and in the WAV codings the player decodes,
// across the pieces it is played in: unpacked into the page's store, and
// read in place where the page keeps no track.
cases.sound = async (browser) => {
  const rate = 8000;
  const samples = tone(rate, 5100).slice(0, imaBlockSamples * 80);
  const tracks = [[1, 1], [2, 1], [3, 1], [2, 6], [2, 7], [3, 0x11]];
  for (const [mode, format] of tracks) {
    const track = join(work, `tone${format}.wav`);
    writeFileSync(track, wav(samples, rate, format));
    const file = pack(`sound${mode}-${format}.rec`, ['--section', frames, '--sound', track, '--sound-mode', String(mode)]);
    const extracted = join(work, `sound${mode}-${format}.wav`);
    toolRun('sound', file, '-o', extracted);
    if (!readFileSync(extracted).equals(readFileSync(track))) throw new Error(`sound mode ${mode}: the tool's WAV differs`);
    for (const noStore of [false, true]) {
      await browser.go('about:blank');
      await browser.go(page);
      await browser.run(captureSound + `selfplayPage.noStore = ${noStore};`);
      await browser.type('#file', file);
      const what = `the sound of mode ${mode}, coding ${format}${noStore ? ', read in place' : ''}`;
      const decoded = await playedSound(browser, samples.length, what);
      const values = format === 0x11 ? imaEncode(samples).decoded
        : samples.map((s) => (format === 1 ? s : format === 6 ? alawValue(alaw(s)) : ulawValue(ulaw(s))));
      const expected = values.map((v) => v / 32768);
      if (decoded.length !== expected.length) throw new Error(`${what}: ${decoded.length} samples, not ${expected.length}`);
      const bad = decoded.findIndex((v, i) => Math.abs(v - expected[i]) > 1e-6);
      if (bad >= 0) throw new Error(`${what}: sample ${bad} is ${decoded[bad]}, not ${expected[bad]}`);
      const kept = await browser.run('return selfplayPage.soundStore');
      if (noStore && kept !== 'place') throw new Error(`${what}: the track went into the store ${kept}`);
    }
  }
};

// A long track where the page keeps none (a page opened from disk in
// chromium, a private window, storage refused: here refused by the page):
// it plays, read in place from the recording, after seeks too; its samples
// at three places, as the page's track reader gives them, are the tool's;
// the browser's memory does not grow with the track's length. The
// Huffman-coded block, whose checkpoints the opening takes in one pass. And
// a self-playing page opened from disk (in chromium it has no store).
cases['sound-in-place'] = async (browser) => {
  const still = join(work, 'still-in-place');
  mkdirSync(still, { recursive: true });
  writeFrames(still, 1);
  for (let f = 1; f < 20; ++f) writeFileSync(join(still, `frame${String(f).padStart(3, '0')}.png`), readFileSync(join(still, 'frame000.png')));
  const grown = [];
  for (const minutes of [10, 30]) {
    const track = join(work, 'in-place.wav');
    changingWav(track, minutes);
    const file = pack(`in-place${minutes}.rec`, ['--section', still, '--interval', String(3000 * minutes), '--sound', track, '--sound-mode', '3']);
    rmSync(track);
    const wavOut = join(work, 'in-place-tool.wav');
    toolRun('sound', file, '-o', wavOut);
    const tool = readFileSync(wavOut);
    rmSync(wavOut);
    const what = `the ${minutes} minute track read in place`;
    const own = await startBrowser(browser.name);
    try {
      own.patience = 5;
      await own.go(page);
      await own.run('selfplayPage.noStore = true; selfplayPage.soundStartWait = 1e9');
      await new Promise((r) => setTimeout(r, 1000));
      // All of the browser's processes: a track kept as a Blob would lie in
      // chromium's browser process.
      const empty = browserMemory(own);
      let peak = empty;
      const sample = () => { peak = Math.max(peak, browserMemory(own)); };
      const sampler = setInterval(sample, 100);
      try {
        await own.type('#file', file);
        await own.until('return selfplayPage.soundState === "ready"', `${what}: the track`);
        const kept = await own.run('return selfplayPage.soundStore');
        if (kept !== 'place') throw new Error(`${what}: the track went into the store ${kept}`);
        await own.run('if (document.body.dataset.state !== "playing") document.getElementById("pause").click()');
        for (const frame of [3, 11, 19]) {
          await seekBar(own, frame);
          await own.until(`return selfplayPage.frame && selfplayPage.frame.frame === ${frame} && selfplayPage.sound && selfplayPage.sound.sources.length > 1`, `${what} to play from frame ${frame}`);
        }
        await samplesAsTheTools(own, tool, what);
        sample();
      } finally {
        clearInterval(sampler);
      }
      grown.push(peak - empty);
      console.log(`  ${what}: the browser +${(peak - empty).toFixed(0)} MiB`);
    } finally {
      await own.quit();
      rmSync(file);
    }
  }
  // A self-playing page opened from disk, with the store the browser gives
  // it (none in chromium as users have it); and the same recording's slices, as such a page holds them, handed
  // to the site with its store refused: the track read in place from them.
  const track = join(work, 'in-place.wav');
  changingWav(track, 1);
  const file = pack('in-place-page.rec', ['--section', still, '--interval', '3000', '--sound', track, '--sound-mode', '3']);
  const html = join(work, 'in-place.html');
  toolRun('export', file, '-o', html);
  const wavOut = join(work, 'in-place-tool.wav');
  toolRun('sound', file, '-o', wavOut);
  const wav = readFileSync(wavOut);
  // (Chromium started as users have it gives a page from disk no storage.)
  const asUsers = browser.name === 'chromium' ? await startBrowser('chromium', { fileAccess: false }) : browser;
  try {
    await asUsers.go('about:blank');
    await asUsers.go(`${pathToFileURL(html).href}#paused`);
    await asUsers.until('return selfplayPage.soundState === "ready"', 'the page\'s track');
    const kept = await asUsers.run('return selfplayPage.soundStore');
    if (asUsers !== browser && kept !== 'place') throw new Error(`the page from disk keeps its track in ${kept}`);
    await samplesAsTheTools(asUsers, wav, `the page's track (${kept})`);
  } finally {
    if (asUsers !== browser) await asUsers.quit();
  }
  await browser.go('about:blank');
  await browser.go(`${page}#paused`);
  await browser.run(`
    const [text] = arguments;
    selfplayPage.noStore = true;
    const slices = [];
    for (let i = 0; i < text.length; i += 1 << 20) slices.push(document.body.appendChild(document.createComment('selfplay-slice ' + text.slice(i, i + (1 << 20)))));
    openPage(slices, 'in-place-page.rec', {});`, readFileSync(file).toString('base64'));
  await browser.until('return selfplayPage.soundState === "ready"', 'the slices\' track');
  if ((await browser.run('return selfplayPage.soundStore')) !== 'place') throw new Error('the slices\' track is not read in place');
  await samplesAsTheTools(browser, wav, 'the slices\' track read in place');

  // Three times the track (160 MB more of code): a few MiB more at most
  // (the checkpoints of 20 minutes are 4 kB), and what the collector leaves.
  if (grown[1] - grown[0] > 64) throw new Error(`the renderer grew by ${grown[0].toFixed(0)} MiB with 10 minutes, ${grown[1].toFixed(0)} MiB with 30`);
};
// The page's track reader (see samplesScript) gives the samples of the
// tool's WAV (44.1 kHz 16-bit stereo, its samples from byte 44) at three places.
async function samplesAsTheTools(browser, wav, what) {
  const frames = (wav.length - 44) / 4;
  for (const at of [Math.floor(frames * 0.07), Math.floor(frames * 0.52) + 3, frames - 3000]) {
    const got = await browser.runAsync(samplesScript, at, 2000);
    if (got.frames !== 2000 || got.channels !== 2) throw new Error(`${what}: ${got.frames} sample frames of ${got.channels} channels from ${at}`);
    for (let i = 0; i < 2000; ++i)
      for (let c = 0; c < 2; ++c)
        if (got.planes[c][i] !== wav.readInt16LE(44 + (at + i) * 4 + c * 2))
          throw new Error(`${what}: sample frame ${at + i}, channel ${c}: ${got.planes[c][i]}, not the tool's ${wav.readInt16LE(44 + (at + i) * 4 + c * 2)}`);
  }
}

// A WAV of `minutes` of 44.1 kHz 16-bit stereo whose every second differs
// from the others (its pitch and loudness change), so that a place read
// wrongly shows; written a second at a time.
function changingWav(path, minutes) {
  const rate = 44100;
  longWav(path, minutes, (s, second) => {
    const hz = 200 + ((s * 37) % 600);
    const loud = 3000 + ((s * 101) % 5000);
    for (let i = 0; i < rate; ++i) {
      const v = Math.round(loud * Math.sin((i * 2 * Math.PI * hz) / rate));
      second.writeInt16LE(v, i * 4);
      second.writeInt16LE((v >> 1) + (s & 255), i * 4 + 2);
    }
  });
}
function ulawValue(byte) {
  const u = ~byte & 255;
  const magnitude = ((((u & 15) << 3) + 132) << ((u >> 4) & 7)) - 132;
  return u & 0x80 ? -magnitude : magnitude;
}
function alawValue(byte) {
  const a = byte ^ 0x55;
  const exponent = (a >> 4) & 7;
  let magnitude = ((a & 15) << 4) + 8;
  if (exponent) magnitude = (magnitude + 256) << (exponent - 1);
  return a & 0x80 ? magnitude : -magnitude;
}

// Opens a recording with sound, once its track is ready, and hands the
// sound's clock to the test: it reads `heardNow` (far before the start until
// the test sets it), and a frame is taken to reach the screen at once.
async function openOnTestClock(browser, file) {
  await open(browser, file);
  await browser.until('return selfplayPage.soundState === "ready"', 'the track');
  await browser.run(`
    window.heardNow = -1e9;
    selfplayPage.audioNow = () => heardNow;
    selfplayPage.expectedTrip = () => 0;`);
}

// The sound's clock leads: the test holds the audio clock and moves it; the
// page shows the frame due at each moment. The frame after the one shown is
// composed ahead and drawn as the clock reaches it, also when the clock has
// gone further (frames 2, 4 and 11: they are on the worker's picture); then
// the core passes the frames between at once: those that change nothing
// are skipped (frames 5 to 9 are frame 4 again: frame 9 is shown), those
// that change are composed without being drawn (12 and 13 on the way to
// 14), and the page draws the frame due.
cases.clock = async (browser) => {
  const steady = join(work, 'steady');
  writeFrames(steady, 16);
  for (let f = 5; f <= 9; ++f) writeFileSync(join(steady, `frame${String(f).padStart(3, '0')}.png`), readFileSync(join(steady, 'frame004.png')));
  const track = join(work, 'clock.wav');
  writeFileSync(track, wav(tone(8000, 1700), 8000));
  const file = pack('clock.rec', ['--section', steady, '--interval', '100', '--sound', track]);
  await openOnTestClock(browser, file);
  await browser.run(`
    window.framesShown = [];
    new MutationObserver(() => {
      const frame = Number(document.body.dataset.frame);
      if (framesShown[framesShown.length - 1] !== frame) framesShown.push(frame);
    })
      .observe(document.body, { attributes: true, attributeFilter: ['data-frame'] });`);
  await browser.click('#pause');
  // Playing on from frame 0: frame k's sound, and frame k, are due k − 1 periods after the sound starts.
  const start = await browser.until('return selfplayPage.sound && selfplayPage.sound.start', 'the sound to start');
  for (const [periods, shown] of [[0.2, 1], [2.5, 3], [8.2, 9], [9, 10], [13.5, 14]]) {
    await browser.run(`heardNow = ${start + periods * 100}`);
    await waitFrame(browser, shown);
  }
  const seen = await browser.run('return framesShown');
  const want = [0, 1, 2, 3, 4, 9, 10, 11, 14];
  if (seen.join() !== want.join()) throw new Error(`frames shown ${seen}, not ${want}`);
};

// A page that got no processor time for a long while (the test holds the
// sound's clock still, then moves it on by many periods at once) draws the
// frame it had composed ahead and shows the frame the sound is at with one
// tick, not one frame a tick: the frames on the way that change the picture
// are composed and not drawn, those that change nothing skipped, and far
// behind the core rebuilds the frame from an index point on the way. The
// picture drawn is the frame due, whole. A page whose frames take long to
// reach it asks for the frame due by then, and draws it when it is due.
cases.stall = async (browser) => {
  const dir = join(work, 'stall');
  writeFrames(dir, 120);
  // Frames 21 to 29 are frame 20 again (20 is an index point: a whole picture).
  for (let f = 21; f <= 29; ++f) writeFileSync(join(dir, `frame${String(f).padStart(3, '0')}.png`), readFileSync(join(dir, 'frame020.png')));
  const track = join(work, 'stall.wav');
  writeFileSync(track, wav(tone(8000, 12200), 8000));
  const file = pack('stall.rec', ['--section', dir, '--interval', '100', '--index-spacing', '10', '--sound', track]);
  await openOnTestClock(browser, file);
  // Each frame shown with what the core said it passed on the way to it;
  // the periods each tick said were missed.
  await browser.run(`
    window.stall = { shown: [], ticks: [] };
    const worker = selfplayPage.worker, post = worker.postMessage.bind(worker);
    worker.postMessage = (message, ...rest) => {
      if (message && message.type === 'tick') stall.ticks.push(message.missed);
      return post(message, ...rest);
    };
    new MutationObserver(() => {
      const frame = Number(document.body.dataset.frame);
      const last = stall.shown[stall.shown.length - 1];
      const c = selfplayPage.frame.caughtUp;
      if (!last || last[0] !== frame) stall.shown.push([frame, c ? [c.composed, c.skipped, c.seeked] : null]);
    })
      .observe(document.body, { attributes: true, attributeFilter: ['data-frame'] });`);
  await browser.click('#pause');
  // Frame k is due k − 1 periods after the sound starts.
  const start = await browser.until('return selfplayPage.sound && selfplayPage.sound.start', 'the sound to start');
  await browser.run(`heardNow = ${start + 20}`);
  await waitFrame(browser, 1);
  // [sound's clock in periods, the frame composed ahead (drawn first), periods the tick then says were missed,
  //  the frame due, frames composed on the way, skipped, rebuilt from an index point]
  const stalls = [
    [12.5, 2, 10, 13, 10, 0, false], // 3 shown by the tick, 4 to 13 composed on it, 13 drawn
    [24.5, 14, 10, 25, 5, 5, false], // 15 shown by the tick, 16 to 20 composed on it, 21 to 25 change nothing
    [99.5, 26, 73, 100, 73, 0, true], // 27 shown by the tick; 99 rebuilt from index point 90, 100 composed on it
  ];
  const show = (seen) => JSON.stringify(seen);
  for (const [periods, ahead, missed, due, composed, skipped, seeked] of stalls) {
    await browser.run(`stall.shown = []; stall.ticks = []; heardNow = ${start + periods * 100}`);
    // Waited for until the frame after it is composed ahead: a tick that says none was missed.
    await waitFrame(browser, due);
    const seen = await browser.run('return [stall.shown, stall.ticks]');
    const want = [[[ahead, [0, 0, false]], [due, [composed, skipped, seeked]]], [missed, 0]];
    if (show(seen) !== show(want)) throw new Error(`${periods} periods in: shown and ticks ${show(seen)}, not ${show(want)}`);
    await compare(browser, file, due, { what: `${periods} periods in` });
  }
  // A frame that takes 60 ms to reach the page is asked for as due then:
  // half a period after frame 102 is due, the page draws 101 (composed
  // ahead) and asks for 103 (102 composed on the way), which it holds and
  // draws when it is due.
  await browser.run(`stall.shown = []; stall.ticks = []; selfplayPage.expectedTrip = () => 60; heardNow = ${start + 10150}`);
  await browser.until('const h = selfplayPage.held; return h && h.result.frame === 103 && selfplayPage.pending === 0', 'frame 103 held');
  let seen = await browser.run('return [stall.shown, stall.ticks, document.body.dataset.frame]');
  if (show(seen) !== show([[[101, [0, 0, false]]], [1], '101']))
    throw new Error(`with 60 ms to reach the page, half a period after frame 102 is due: shown, ticks and frame ${show(seen)}`);
  await browser.run(`heardNow = ${start + 10200}`);
  await waitFrame(browser, 103);
  seen = await browser.run('return [stall.shown, stall.ticks]');
  if (show(seen) !== show([[[101, [0, 0, false]], [103, [1, 0, false]]], [1, 0]]))
    throw new Error(`frame 103 held until it is due: shown and ticks ${show(seen)}`);
  await compare(browser, file, 103, { what: 'frame 103 held' });
};

// The frame after the one shown is composed ahead: the worker is asked for
// it as soon as a frame is drawn, and the page holds it and draws it when
// the sound's clock reaches its due time, with no trip to the worker then
// (the test holds the worker's requests back). A pause keeps it for when
// playing goes on, its sound starting with it; a step draws it; a jump
// does not (its answer is a whole picture); a speed change moves its due time;
// the section's end is held alike. Every picture is the tool's frame.
cases.ahead = async (browser) => {
  const track = join(work, 'ahead.wav');
  writeFileSync(track, wav(tone(8000, 1700), 8000));
  const file = pack('ahead.rec', ['--section', frames, '--interval', '100', '--index-spacing', '5', '--sound', track]);
  await openOnTestClock(browser, file);
  await browser.run(`
    // The requests for frames (not the sound's pieces, nor the pixels'
    // buffers given back), those the test holds back, and the frames shown.
    window.ahead = { sent: [], waiting: [], holding: false, shown: [] };
    const worker = selfplayPage.worker, post = worker.postMessage.bind(worker);
    worker.postMessage = (message, ...rest) => {
      if (message.type === 'samples' || message.type === 'spare') return post(message, ...rest);
      ahead.sent.push(message.type === 'tick' ? 'tick ' + message.missed : message.type);
      if (ahead.holding) ahead.waiting.push([message, rest]);
      else post(message, ...rest);
    };
    ahead.release = () => {
      ahead.holding = false;
      for (const [message, rest] of ahead.waiting.splice(0)) post(message, ...rest);
    };
    new MutationObserver(() => {
      const frame = Number(document.body.dataset.frame);
      if (ahead.shown[ahead.shown.length - 1] !== frame) ahead.shown.push(frame);
    })
      .observe(document.body, { attributes: true, attributeFilter: ['data-frame'] });`);
  const held = (what) => `const h = selfplayPage.held; return Boolean(h && ${what === 'end' ? 'h.result.end' : `h.result.frame === ${what}`} && ` +
    'selfplayPage.pending === 0)';
  const waitHeld = (what) => browser.until(held(what), `${what === 'end' ? 'the end' : `frame ${what}`} composed ahead`);
  // The sound's clock started with frame f's sound (another sound than the
  // one started `before`): when.
  const soundStarted = async (f, before = null, speed = 100) => {
    const [at, generation] = await browser.until(`const s = selfplayPage.sound; return s && s.start !== null &&
      s.generation !== ${before && before.generation} && s.frame === ${f} && s.speed === ${speed} && [s.start, s.generation]`,
    `the sound from frame ${f}`);
    return { at, generation };
  };
  const shows = (f) => browser.until(`return Number(document.body.dataset.frame) === ${f}`, `frame ${f} drawn`);
  const check = async (what, script, want) => {
    const seen = await browser.run(`return ${script}`);
    if (JSON.stringify(seen) !== JSON.stringify(want)) throw new Error(`${what}: ${JSON.stringify(seen)}, not ${JSON.stringify(want)}`);
  };
  const shownNow = '[Number(document.body.dataset.frame), document.body.dataset.state]';

  // Playing from frame 0: frame 1 is composed before it is due, drawn when
  // it is with the worker held back, and only then frame 2 is asked for.
  await browser.click('#pause');
  let start = await soundStarted(1);
  await waitHeld(1);
  await check('frame 1 held before it is due', shownNow, [0, 'playing']);
  await browser.run(`ahead.holding = true; ahead.sent = []; heardNow = ${start.at + 10}`);
  await shows(1);
  await check('the requests once frame 1 is drawn', 'ahead.sent', ['tick 0']);
  await compare(browser, file, 1, { what: 'composed ahead' });
  await browser.run('ahead.release()');
  await waitHeld(2);

  // Paused with frame 2 held: a step draws it without the worker, the next
  // step asks the worker.
  await browser.click('#pause');
  await check('paused with frame 2 held', shownNow, [1, 'paused']);
  await browser.run('ahead.holding = true; ahead.sent = []');
  await pressKey(browser, RIGHT);
  await shows(2);
  await check('the requests for a step to the frame held', 'ahead.sent', []);
  await compare(browser, file, 2, { what: 'stepped to the frame held' });
  await browser.run('ahead.release()');
  await pressKey(browser, RIGHT);
  await waitFrame(browser, 3);
  await check('the requests for the next step', 'ahead.sent', ['tick undefined']);
  await compare(browser, file, 3, { what: 'stepped on' });

  // Paused again while frame 4 is held: playing on, the sound starts with
  // frame 4, which is drawn as it is heard.
  await browser.run('heardNow = -1e9');
  await browser.click('#pause');
  start = await soundStarted(4);
  await waitHeld(4);
  await browser.click('#pause');
  await browser.click('#pause');
  start = await soundStarted(4, start);
  await check('played on with frame 4 held', `[${shownNow}, selfplayPage.held.result.frame]`, [[3, 'playing'], 4]);
  await browser.run(`heardNow = ${start.at + 10}`);
  await shows(4);
  await compare(browser, file, 4, { what: 'held over a pause' });

  // A jump while a frame is held (5, then 11) shows the frame jumped to,
  // whole (an index point, then a frame between two), and goes on from
  // there, its sound starting with it: the frames held are never drawn.
  await waitHeld(5);
  await browser.run('heardNow = -1e9; ahead.shown = []');
  for (const [to, next] of [[10, 11], [12, 13]]) {
    await seekBar(browser, to);
    await waitFrame(browser, to);
    await compare(browser, file, to, { what: 'jumped to with a frame held' });
    start = await soundStarted(to, start);
    await waitHeld(next);
  }
  await browser.run(`heardNow = ${start.at + 110}`);
  await shows(13);
  await check('the frames shown after the jumps', 'ahead.shown', [10, 12, 13]);
  await compare(browser, file, 13, { what: 'after the jumps' });

  // At 2 × frame 14, held, is due half a period after frame 13's sound.
  await waitHeld(14);
  await browser.run(`heardNow = -1e9;
    const s = document.getElementById('speed'); s.value = '200'; s.dispatchEvent(new Event('change'));`);
  start = await soundStarted(13, start, 200);
  await browser.run(`heardNow = ${start.at + 60}`);
  await shows(14);
  await compare(browser, file, 14, { what: 'at 2 ×' });

  // The section's end, asked for ahead, ends the playing when it is due.
  await waitHeld(15);
  await browser.run(`heardNow = ${start.at + 110}`);
  await waitHeld('end');
  await check('frame 15 shown, the end held', shownNow, [15, 'playing']);
  await compare(browser, file, 15, { what: 'the last frame' });
  await browser.run(`heardNow = ${start.at + 160}`);
  await browser.until('return document.body.dataset.state === "ended"', 'the end');
  await check('the frames shown', 'ahead.shown', [10, 12, 13, 14, 15]);
};

// The cursor glides on the sound's clock with one animation loop at most
// (the page now sets a timer for each step and asks for no animation frame
// at all): its layers move once when the glide's step changes, and nothing
// is drawn (its arrow has no inverting pixels to draw again).
cases.glide = async (browser) => {
  const positions = Array.from({ length: 16 }, (_, f) => [4 + 5 * f, 4 + 3 * f]);
  const cursor = join(work, 'glide.json');
  writeFileSync(cursor, JSON.stringify({ positions, icon: 'arrow' }));
  const track = join(work, 'glide.wav');
  writeFileSync(track, wav(tone(8000, 3300), 8000));
  const file = pack('glide.rec', ['--section', frames, '--interval', '200', '--cursor', cursor, '--sound', track]);
  await openOnTestClock(browser, file);
  await browser.run(`
    window.glideLoops = { waiting: 0, most: 0, draws: 0 };
    const ask = window.requestAnimationFrame;
    window.requestAnimationFrame = (f) => {
      glideLoops.most = Math.max(glideLoops.most, ++glideLoops.waiting);
      return ask((t) => { --glideLoops.waiting; f(t); });
    };
    // What is drawn on the stage's canvases (the largest area any drawing or
    // clearing touches), and the cursor's moves.
    const layers = [...document.querySelectorAll('#picture canvas')];
    glideLoops.largest = 0;
    const watch = (name, size) => {
      const call = CanvasRenderingContext2D.prototype[name];
      CanvasRenderingContext2D.prototype[name] = function (...args) {
        if (layers.includes(this.canvas)) glideLoops.largest = Math.max(glideLoops.largest, size(...args));
        return call.apply(this, args);
      };
    };
    watch('drawImage', (image, ...rest) => (rest.length > 2 ? rest[rest.length - 2] * rest[rest.length - 1] : image.width * image.height));
    watch('putImageData', (image) => image.width * image.height);
    watch('clearRect', (x, y, w, h) => w * h);
    watch('fillRect', (x, y, w, h) => w * h);
    watch('fillText', () => 1e9);
    new MutationObserver((changes) => { glideLoops.draws += changes.length; })
      .observe(document.getElementById('cursor-over'), { attributes: true, attributeFilter: ['style'] });`);
  await browser.click('#pause');
  const start = await browser.until('return selfplayPage.sound && selfplayPage.sound.start', 'the sound to start');
  // Frame 1 is due as the sound starts; its glide has 5 steps of 40 ms.
  await browser.run(`heardNow = ${start + 10}`);
  await waitFrame(browser, 1);
  // Each moment is held for a while: the page draws on a new step once, and not again.
  const idle = () => new Promise((r) => setTimeout(r, 300));
  for (const [heard, draws] of [[10, 0], [55, 1], [60, 0], [95, 1], [190, 1]]) {
    await browser.run(`heardNow = ${start + heard}; glideLoops.draws = 0; glideLoops.largest = 0`);
    await idle();
    const seen = await browser.run('return glideLoops');
    if (seen.draws !== draws || seen.most > 1)
      throw new Error(`${heard} ms into frame 1: the cursor moved ${seen.draws} times (not ${draws}), ${seen.most} animation loops at once`);
    // A step moves the cursor alone: nothing is drawn on the picture.
    if (seen.largest > 0)
      throw new Error(`${heard} ms into frame 1: a glide step drew or cleared ${seen.largest} pixels at once`);
  }
};

// A steady tone of `hz` for `ms`, 16-bit samples.
function steadyTone(rate, ms, hz) {
  return Array.from({ length: Math.round((rate * ms) / 1000) }, (_, i) => Math.round(12000 * Math.sin((2 * Math.PI * hz * i) / rate)));
}

// The main frequency of samples by their rising zero crossings, away from
// the ends (where a time stretcher fades in and out).
function mainFrequency(samples, rate) {
  const from = Math.floor(samples.length / 10);
  const to = samples.length - from;
  let first = -1, last = -1, crossings = 0;
  for (let i = from + 1; i < to; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (first < 0) first = i;
      last = i;
      crossings += 1;
    }
  }
  return crossings > 1 ? ((crossings - 1) * rate) / (last - first) : 0;
}

// The playback speed leads the pictures, the cursor's glide and the sound
// alike. The test holds the clocks (the sound's, or the page's without a
// track) and moves them: at 1.5 × (chosen with the keyboard) the frames of a
// 150 ms interval are due 100 ms apart and the glide's 50 ms steps 33 ms
// apart; back at 1 × (the < key) playing goes on from the frame shown, the
// sound from that frame's start, a frame an interval apart again.
cases.speed = async (browser) => {
  const positions = Array.from({ length: 16 }, (_, f) => [4 + 5 * f, 4 + 3 * f]);
  const cursor = join(work, 'speed.json');
  writeFileSync(cursor, JSON.stringify({ positions, icon: 'arrow' }));
  const track = join(work, 'speed.wav');
  writeFileSync(track, wav(tone(8000, 2500), 8000));
  const pictures = ['--section', frames, '--interval', '150', '--cursor', cursor];
  for (const [what, file] of [['with its sound', pack('speed-sound.rec', [...pictures, '--sound', track])],
    ['without sound', pack('speed-still.rec', pictures)]]) {
    await open(browser, file);
    await browser.until('return selfplayPage.soundState !== "unpacking" && selfplayPage.speeds.length', `${what}: the track`);
    const offered = await browser.run('return [...document.getElementById("speed").options].map((o) => [o.value, o.textContent])');
    const wantOffered = [['50', '0.5×'], ['75', '0.75×'], ['100', '1×'], ['125', '1.25×'], ['150', '1.5×'], ['200', '2×']];
    if (JSON.stringify(offered) !== JSON.stringify(wantOffered)) throw new Error(`${what}: speeds offered ${JSON.stringify(offered)}`);
    await browser.run(`
      window.heardNow = -1e9;
      selfplayPage.audioNow = () => heardNow;
      selfplayPage.pageNow = () => heardNow;
      selfplayPage.expectedTrip = () => 0;`);
    // → on the focused menu picks the next speed there (the page does not
    // take it as a frame step); > on the page the one after.
    await browser.run('document.getElementById("speed").focus()');
    await browser.keys(RIGHT);
    await pressKey(browser, '>');
    const chosen = await browser.run('return [document.getElementById("speed").value, document.getElementById("status").value, document.body.dataset.frame]');
    if (chosen[0] !== '150' || !chosen[1].includes('1.5×') || chosen[2] !== '0') throw new Error(`${what}: after → on the menu and > the speed is ${chosen}`);
    await browser.run('heardNow = 0');
    await browser.click('#pause');
    // Frame 1 is due as the clock starts, frame k (k − 1) × 100 ms later.
    const [start] = await browser.until('return !selfplayPage.sound ? [0] : selfplayPage.sound.start !== null && [selfplayPage.sound.start]',
      `${what}: the clock to start`);
    for (const [ms, shown, steps] of [[20, 1], [200, 3, [[40, 1], [70, 2]]], [730, 8]]) {
      await browser.run(`heardNow = ${start + ms}`);
      await waitFrame(browser, shown);
      for (const [later, step] of steps || []) {
        await browser.run(`heardNow = ${start + ms + later}`);
        await browser.until(`return selfplayPage.drawnStep === ${step}`, `${what}: glide step ${step} ${later} ms into frame ${shown}`);
      }
    }
    // Back to the normal speed while frame 8 shows.
    await browser.run('heardNow = -1e9');
    await pressKey(browser, '<');
    await pressKey(browser, '<');
    const restart = await browser.until('return !selfplayPage.sound ? [-1e9, 8] : selfplayPage.sound.start !== null && ' +
      'selfplayPage.sound.speed === 100 && [selfplayPage.sound.start, selfplayPage.sound.frame]', `${what}: the clock to start again`);
    if (restart[1] !== 8) throw new Error(`${what}: the sound went on from frame ${restart[1]}, not the frame shown`);
    for (const [ms, shown] of [[160, 9], [460, 11]]) {
      await browser.run(`heardNow = ${restart[0] + ms}`);
      await waitFrame(browser, shown);
    }
  }

  // The sound the page plays at 1.5 × lasts two thirds of the track, at
  // 0.5 × twice as long (the track read in place), across several pieces;
  // the tone keeps its pitch.
  const rate = 22050;
  for (const [speed, seconds, noStore] of [[150, 7, false], [50, 2.5, true]]) {
    const samples = steadyTone(rate, seconds * 1000, 440);
    const steady = join(work, `steady${speed}.wav`);
    writeFileSync(steady, wav(samples, rate));
    const file = pack(`tone${speed}.rec`, ['--section', frames, '--interval', String(seconds * 70), '--sound', steady]);
    await browser.go('about:blank');
    await browser.go(`${page}#paused`);
    await browser.run(captureSound + `selfplayPage.noStore = ${noStore};`);
    await browser.type('#file', file);
    await browser.until('return document.body.dataset.state === "paused" && selfplayPage.soundState === "ready"', `${speed} %: the track`);
    await browser.run(`const s = document.getElementById('speed'); s.value = '${speed}'; s.dispatchEvent(new Event('change'));`);
    await browser.click('#pause');
    // Played on from frame 1: the track from that frame's start.
    const [first, pieces] = await browser.until('const s = selfplayPage.sound; return s && s.ended && !s.asked && [s.first, playedPieces]',
      `${speed} %: the whole sound`);
    const played = joinedPieces(pieces, `${speed} %`);
    const want = ((samples.length - first) * 100) / speed;
    const hz = mainFrequency(played, rate);
    if (pieces.length < 2 || Math.abs(played.length - want) > want * 0.02 || Math.abs(hz - 440) > 440 * 0.01)
      throw new Error(`${speed} %: ${played.length} samples in ${pieces.length} pieces (not ${want}), main frequency ${hz.toFixed(1)} Hz (not 440)`);
  }
};

// Steps, typed frames and seek-bar moves made while a frame is on its way
// are not lost: the last one made lands once the frame arrives. Each row is
// done in one go in the page, so the first request is surely on its way.
cases.requests = async (browser) => {
  const file = pack('requests.rec', ['--section', frames, '--interval', '80', '--index-spacing', '5']);
  const seek = (f) => `{ const s = document.getElementById('seek'); s.value = '${f}'; s.dispatchEvent(new Event('input')); s.dispatchEvent(new Event('change')); }`;
  const typed = (n) => `{ document.getElementById('frame-number').value = '${n}'; document.getElementById('goto').requestSubmit(); }`;
  const step = "document.getElementById('next').click();";
  await open(browser, file);
  for (const [what, script, lands] of [
    ['a step, then the seek bar', step + seek(8), 8],
    ['the seek bar at an index point, then a typed frame', seek(10) + typed(4), 3],
    ['three seek-bar moves', seek(12) + seek(6) + seek(13), 13],
    ['a typed frame, then a step back', typed(12) + "document.getElementById('previous').click();", 10],
  ]) {
    await browser.run(`${script}; return selfplayPage.pending`);
    await waitFrame(browser, lands);
    const [, shown] = await browser.run(state());
    if (shown !== lands) throw new Error(`${what}: frame ${shown} shown, not ${lands}`);
    await compare(browser, file, lands, { what });
  }
  // Playing on after a seek, the bar follows the frames again.
  await browser.run(`${seek(2)}; document.getElementById('seek').focus(); document.getElementById('pause').click();`);
  await browser.until('return Number(document.body.dataset.frame) >= 6 && document.getElementById("seek").value === document.body.dataset.frame', 'the seek bar to follow playback');
};

// The page around the player: nothing of the player shows before a file is
// open; Space on a focused button pauses and resumes as on the stage; a
// fault inside the worker ends it with a message for users.
cases.page = async (browser) => {
  await browser.go('about:blank');
  await browser.go(page);
  const shown = await browser.run('return ["player", "controls", "stage", "opening"].filter((id) => document.getElementById(id).getClientRects().length > 0)');
  if (shown.length) throw new Error(`with nothing open the page shows ${shown}`);
  const file = pack('page.rec', ['--section', frames, '--interval', '60']);
  await browser.type('#file', file);
  await browser.until('return document.body.dataset.state === "playing"', 'playing');
  for (const [button, after] of [['next', 'paused'], ['fast', 'playing'], ['previous', 'paused']]) {
    await browser.run(`document.getElementById('${button}').focus()`);
    const [, before] = await browser.run(state());
    await browser.keys(' ');
    await browser.until(`return document.body.dataset.state === "${after}" && selfplayPage.pending === 0`, `space on ${button}`);
    const [, now] = await browser.run(state());
    if (after === 'paused' && Math.abs(now - before) > 1) throw new Error(`space on ${button} went from frame ${before} to ${now}`);
    if (button === 'fast' && (await browser.run('return selfplayPage.fast'))) throw new Error('space on the fast button switched fast play');
  }
  await browser.run('selfplayPage.worker.postMessage({ type: "open", file: null })');
  const message = await browser.until('return document.body.dataset.state === "failed" && document.getElementById("messages").innerText', 'the fault');
  if (!/internal fault/.test(message) || /Aborted|ASSERTIONS|Uncaught/.test(message) || (await browser.run('return selfplayPage.worker')) !== null)
    throw new Error(`after a fault in the worker: ${message}`);
};

// Long sound in bounded memory: the page, its worker and the browser stay
// within 150 MiB of the empty page while a 30 or 90 minute track (stored as
// it is: the most the page reads and writes) unpacks and plays from its
// start, its middle and its end; the first picture shows before the track is
// ready, with the opening window while it unpacks. Served, as users have it,
// the track goes into the page's private file storage; opened from disk, into
// whatever store the browser gives such a page. Each measurement in a browser
// started for it: one that has shown other pages frees what they left behind
// at times of its own, during the measurement or not.
cases['long-sound'] = async (browser) => {
  const still = join(work, 'still');
  mkdirSync(still, { recursive: true });
  writeFrames(still, 1);
  for (let f = 1; f < 30; ++f) writeFileSync(join(still, `frame${String(f).padStart(3, '0')}.png`), readFileSync(join(still, 'frame000.png')));
  const server = await serve({ site: resolve(siteDir) });
  try {
    for (const minutes of [30, 90]) {
      const track = join(work, 'long.wav');
      longWav(track, minutes);
      const file = pack(`long${minutes}.rec`, ['--section', still, '--interval', String(2000 * minutes), '--sound', track, '--sound-mode', '1']);
      rmSync(track);
      try {
        for (const [where, url] of [['served', `http://127.0.0.1:${server.port}/site/index.html`], ['opened from disk', page]]) {
          const own = await startBrowser(browser.name);
          try {
            await longSound(own, url, file, `the ${minutes} minute track, ${where}`, where === 'served' ? 'file' : null);
          } finally {
            await own.quit();
          }
        }
      } finally {
        rmSync(file);
      }
    }
  } finally {
    await server.stop();
  }
};

async function longSound(browser, url, file, what, store) {
  // Unpacking an hour and a half of sound takes a loaded machine a while.
  browser.patience = 5;
  await browser.go(url);
  await browser.run(`
    window.openingSeen = [];
    new MutationObserver(() => {
      const what = [document.body.dataset.frame !== undefined, !document.getElementById('opening').hidden, selfplayPage.soundState];
      if (openingSeen.join() !== what.join()) openingSeen.push(what);
    }).observe(document.body, { attributes: true, subtree: true });`);
  await new Promise((r) => setTimeout(r, 1000));
  const empty = browserMemory(browser);
  let peak = empty;
  const sampler = setInterval(() => { peak = Math.max(peak, browserMemory(browser)); }, 100);
  try {
    await browser.type('#file', file);
    await browser.until('return selfplayPage.sound && selfplayPage.sound.start !== null', `${what} to play`);
    const events = await browser.run('return openingSeen');
    const firstPicture = events.findIndex(([frame]) => frame);
    const opening = events.findIndex(([frame, open, sound]) => frame && open && sound === 'unpacking');
    if (firstPicture < 0 || opening < 0 || events.slice(0, opening).some(([, , sound]) => sound === 'ready'))
      throw new Error(`${what}: no first picture with the opening window before the sound was ready: ${JSON.stringify(events)}`);
    const kept = await browser.run('return selfplayPage.soundStore');
    if (store && kept !== store) throw new Error(`${what}: the track went into the store ${kept}, not ${store}`);
    for (const frame of [15, 29]) {
      await seekBar(browser, frame);
      await browser.until(`return selfplayPage.frame && selfplayPage.frame.frame === ${frame} && selfplayPage.sound && selfplayPage.sound.start !== null && selfplayPage.sound.sources.length > 1`, `${what} to play from frame ${frame}`);
    }
    peak = Math.max(peak, browserMemory(browser));
  } finally {
    clearInterval(sampler);
  }
  if (peak - empty > 150) throw new Error(`${what}: the browser grew by ${(peak - empty).toFixed(0)} MiB (empty page ${empty.toFixed(0)} MiB)`);
  console.log(`  ${what}: +${(peak - empty).toFixed(0)} MiB`);
}

// A file that is no recording and one whose records are cut off show the
// core's message; the page then plays the next file.
cases.broken = async (browser) => {
  const good = pack('good.rec', ['--section', frames]);
  const bytes = readFileSync(good);
  const junk = join(work, 'junk.bin');
  writeFileSync(junk, Buffer.from('this is no recording at all, just some words in a file'));
  const cut = join(work, 'cut.rec');
  const damaged = Buffer.from(bytes);
  damaged.fill(0x7f, 200, bytes.length - 400); // the frame records overwritten
  writeFileSync(cut, damaged);
  // Two sections, cut 100 bytes before the end: the first one's end records remain.
  const two = readFileSync(pack('two.rec', ['--section', frames, '--section', frames]));
  const short = join(work, 'short.rec');
  writeFileSync(short, two.subarray(0, two.length - 100));
  // One section cut short: no end records at all, but a recording's start.
  const oneShort = join(work, 'one-short.rec');
  writeFileSync(oneShort, bytes.subarray(0, bytes.length - 100));
  for (const file of [junk, cut, short, oneShort]) {
    await open(browser, file, '');
    const message = await browser.until('return document.getElementById("messages").innerText.trim()', `a message for ${file}`);
    if (!/[\u4e00-\u9fff]/.test(message) || !/[a-z]{3}/i.test(message))
      throw new Error(`${file}: message without its Chinese text or English line: ${message}`);
    if ((file === short || file === oneShort) && !/文件不完整[^]*the file is truncated/.test(message))
      throw new Error(`${file}: not called truncated: ${message}`);
    // Each message once, with a count; a few lines at most.
    await browser.until('return ["failed", "ended"].includes(document.body.dataset.state) && selfplayPage.pending === 0', `${file} to stop`);
    const lines = await browser.run('return [...document.querySelectorAll("#messages .message")].map((m) => m.firstChild.textContent)');
    if (lines.length > 5 || new Set(lines).size !== lines.length) throw new Error(`${file}: the messages shown are ${JSON.stringify(lines)}`);
    await browser.run('location.hash = "paused"');
    await browser.type('#file', good);
    await waitFrame(browser, 0);
    await browser.until('return document.body.dataset.state === "paused" && selfplayPage.info !== null', 'the good file');
    await compare(browser, good, 0, { what: 'after a broken file' });
  }
};

// The crafted-file table (tests/support/Crafted, written by the desktop
// tests' program): files that claim or expand to far more than they hold.
// Each is opened and played for a while; the browser's memory may not grow
// by more than 256 MiB over what the valid file of the same picture size
// costs it, the page may not stop answering, and it names what is wrong
// where it reads it, each message once.
cases.crafted = async (browser) => {
  const writer = process.env.SELFPLAY_CRAFTED_WRITER || resolve(tool, '../../tests/test_gui_crafted');
  if (!existsSync(writer)) {
    console.log(`  no ${writer}: the desktop tests are not built, skipped`);
    return;
  }
  const dir = join(work, 'crafted');
  const listed = execFileSync(writer, ['--gtest_filter=CraftedWriter.*'], {
    env: { ...process.env, SELFPLAY_CRAFTED_DIR: dir, QT_QPA_PLATFORM: 'offscreen' }, stdio: ['ignore', 'pipe', 'ignore'],
  }).toString().split('\n').map((l) => l.split(' ')).filter((f) => f.length === 3 && f[1].startsWith(dir));
  if (listed.length < 8) throw new Error(`the crafted files were not written: ${JSON.stringify(listed)}`);
  // Where the page reads the fault it must say so (the interval only makes a long section).
  const says = { IntervalOf0x7fffffff: false };
  const play = async (file) => {
    await open(browser, file, '');
    const started = Date.now();
    let peak = browserMemory(browser);
    while (Date.now() - started < 3000) {
      peak = Math.max(peak, browserMemory(browser));
      await new Promise((r) => setTimeout(r, 100));
    }
    // Still answering, with every request of the worker done.
    await browser.until('return selfplayPage.pending === 0', `${file} to settle`);
    return Math.max(peak, browserMemory(browser));
  };
  const valid = await play(join(dir, 'valid.rec'));
  for (const [name, file] of listed) {
    const peak = await play(file);
    console.log(`  ${name}: ${peak.toFixed(0)} MiB (valid ${valid.toFixed(0)} MiB)`);
    if (peak - valid > 256) throw new Error(`${name}: the browser took ${(peak - valid).toFixed(0)} MiB more than on the valid file`);
    const lines = await browser.run('return [...document.querySelectorAll("#messages .message")].map((m) => m.firstChild.textContent)');
    if (new Set(lines).size !== lines.length) throw new Error(`${name}: a message shown twice: ${JSON.stringify(lines)}`);
    if (says[name] !== false && lines.length === 0) throw new Error(`${name}: no message`);
  }
};

// Several files chosen at once in the page's file input. WebDriver classic
// takes their paths joined by "\n"; where the driver takes one path a call,
// each goes through a scratch input of its own and the page's input is
// given them all together, as a choice of several files gives them.
async function chooseFiles(browser, paths) {
  try {
    await browser.type('#file', paths.join('\n'));
    return;
  } catch (e) { /* one path a call */ }
  await browser.run('window.chosenFiles = [];');
  for (const path of paths) {
    await browser.run(`const scratch = document.createElement('input');
      scratch.type = 'file'; scratch.id = 'scratch-file'; scratch.hidden = true;
      scratch.addEventListener('change', () => chosenFiles.push(scratch.files[0]));
      document.body.append(scratch);`);
    await browser.type('#scratch-file', path);
    await browser.until(`return chosenFiles.length === ${paths.indexOf(path) + 1}`, `${path} to be taken`);
    await browser.run('document.getElementById("scratch-file").remove()');
  }
  await browser.run(`const all = new DataTransfer();
    for (const file of chosenFiles) all.items.add(file);
    const input = document.getElementById('file');
    input.files = all.files;
    input.dispatchEvent(new Event('change'));`);
}

// The shelf: three recordings chosen at once are listed in their names'
// order, each with its length and its first picture scaled down; played to
// its end, one starts the next. The place reached is remembered in the
// browser: after a reload a renamed copy is offered to go on from there and
// lands on that frame; forgetting it, or all, drops it.
cases.shelf = async (browser) => {
  const big = writeFrames(join(work, 'shelf-big'), 4, 320, 200, 40);
  const small = writeFrames(join(work, 'shelf-small'), 6, 96, 64, 180);
  const files = [
    pack('lesson 10.rec', ['--section', big, '--interval', '100', '--section', frames, '--interval', '300', '--index-spacing', '5']),
    pack('lesson 2.rec', ['--section', small, '--interval', '50']),
    pack('lesson 1.rec', ['--section', big, '--interval', '60', '--picture-mode', '1']),
  ];
  const [tenth] = files;
  await browser.go('about:blank');
  await browser.go(`${page}#paused`);
  await browser.run('localStorage.clear()');
  await browser.run(`
    window.shelfSeen = [];
    new MutationObserver(() => {
      const item = document.body.dataset.shelf;
      if (item !== undefined && shelfSeen[shelfSeen.length - 1] !== item) shelfSeen.push(item);
    }).observe(document.body, { attributes: true, attributeFilter: ['data-shelf'] });`);
  if (!(await browser.run('return document.getElementById("file").multiple'))) throw new Error('the file input takes one file');
  await chooseFiles(browser, files);
  await browser.until('return document.querySelectorAll("#shelf-list .shelf-thumb[data-ready]").length === 3 && ' +
    'document.body.dataset.state === "paused" && selfplayPage.pending === 0', 'the shelf');
  const listed = await browser.run('return [...document.querySelectorAll("#shelf-list li")].map((li) => ' +
    '[li.querySelector(".shelf-name").textContent, Number(li.dataset.length), li.querySelector(".shelf-length").textContent])');
  const want = [['lesson 1.rec', 240, 'Length 0:00'], ['lesson 2.rec', 300, 'Length 0:00'], ['lesson 10.rec', 5200, 'Length 0:05']];
  if (JSON.stringify(listed) !== JSON.stringify(want)) throw new Error(`the shelf lists ${JSON.stringify(listed)}`);
  // Each picture is the tool's first frame averaged box by box.
  for (const [index, file, size] of [[0, files[2], [160, 100]], [1, files[1], [96, 64]], [2, tenth, [160, 100]]]) {
    const seen = await browser.runAsync(`
      const [base64, index, done] = arguments;
      const image = new Image();
      image.onload = () => {
        const thumb = document.querySelectorAll('#shelf-list .shelf-thumb')[index];
        const c = document.createElement('canvas');
        c.width = image.width; c.height = image.height;
        const g = c.getContext('2d');
        g.drawImage(image, 0, 0);
        const whole = g.getImageData(0, 0, c.width, c.height).data;
        const have = thumb.getContext('2d').getImageData(0, 0, thumb.width, thumb.height).data;
        const bx = c.width / thumb.width, by = c.height / thumb.height;
        let max = 0;
        for (let ty = 0; ty < thumb.height; ++ty) for (let tx = 0; tx < thumb.width; ++tx) for (let k = 0; k < 3; ++k) {
          let sum = 0;
          for (let y = ty * by; y < (ty + 1) * by; ++y) for (let x = tx * bx; x < (tx + 1) * bx; ++x) sum += whole[(y * c.width + x) * 4 + k];
          max = Math.max(max, Math.abs(sum / (bx * by) - have[(ty * thumb.width + tx) * 4 + k]));
        }
        done({ size: [thumb.width, thumb.height], max });
      };
      image.src = 'data:image/png;base64,' + base64;`, toolFrame(file, 0), index);
    if (seen.size.join() !== size.join() || seen.max > 1)
      throw new Error(`shelf picture ${index}: ${seen.size} pixels, differing by up to ${seen.max} from the first frame`);
  }
  // Played to its end, each starts the next; the last is stopped part-way.
  await browser.click('#pause');
  await browser.until('return document.body.dataset.shelf === "2" && selfplayPage.section === 1 && ' +
    'Number(document.body.dataset.frame) >= 2', 'the third recording\'s second section');
  await browser.click('#pause');
  await browser.until('return document.body.dataset.state === "paused" && selfplayPage.pending === 0', 'the pause');
  await typeFrame(browser, 8);
  await waitFrame(browser, 7);
  const [order, watched] = await browser.run('return [shelfSeen, [...document.querySelectorAll("#shelf-list li")].map((li) => ' +
    '[li.dataset.watched, li.querySelector(".shelf-left").textContent])]');
  if (order.join() !== '0,1,2') throw new Error(`the shelf played ${order}`);
  const wantWatched = [['done', 'Watched to the end'], ['done', 'Watched to the end'], ['2500', 'Left at 0:02']];
  if (JSON.stringify(watched) !== JSON.stringify(wantWatched)) throw new Error(`watched: ${JSON.stringify(watched)}`);

  // After a reload, the same recording under another name.
  const copy = join(work, 'a copy, renamed.bin');
  writeFileSync(copy, readFileSync(tenth));
  const reopen = async () => {
    await open(browser, copy);
    await browser.until('return document.body.dataset.placeLookedUp === "1"', 'the place to be looked up');
    return browser.run('return document.getElementById("resume").hidden ? null : document.getElementById("go-on").textContent');
  };
  const offered = await reopen();
  if (offered !== 'Go on from 0:02') throw new Error(`the renamed copy offers ${JSON.stringify(offered)}`);
  const chooseLanguage = (value) => browser.run(`const s = document.getElementById('language'); s.value = '${value}'; s.dispatchEvent(new Event('change'));`);
  await chooseLanguage('zh');
  const chinese = await browser.run('return document.getElementById("go-on").textContent');
  await chooseLanguage('en');
  if (chinese !== '从 0:02 继续观看') throw new Error(`in Chinese the offer says ${chinese}`);
  await browser.click('#go-on');
  await browser.until('return selfplayPage.section === 1 && Number(document.body.dataset.frame) === 7 && selfplayPage.pending === 0', 'section 2, frame 8');
  await compare(browser, copy, 7, { section: 1, what: 'gone on to' });
  if (!(await browser.run('return document.getElementById("resume").hidden && document.body.dataset.state === "paused"')))
    throw new Error('the offer stays, or the page plays, after going on');

  // Forgotten, it is offered no more; the others go with "forget them all".
  if ((await reopen()) !== 'Go on from 0:02') throw new Error('the place is not offered a second time');
  await browser.click('#forget');
  if ((await reopen()) !== null) throw new Error('a forgotten place is offered');
  const memory = await browser.run('return document.getElementById("memory").hidden ? null : document.getElementById("memory-text").textContent');
  if (!memory || !memory.includes('2 recordings')) throw new Error(`the page says it remembers: ${memory}`);
  await browser.click('#forget-all');
  const left = await browser.run('return [localStorage.getItem("selfplay.places"), document.getElementById("memory").hidden]');
  if (left[0] !== null || left[1] !== true) throw new Error(`after forgetting them all: ${JSON.stringify(left)}`);
};

// A recording made by selfplay-record on an X server of the test's own (an
// xterm printing lines, the pointer moving): the page shows its frames as
// the tool composes them and plays it to its end. Needs
// SELFPLAY_RECORD (the recorder's path), Xvfb, xterm and xdotool; without
// them the case says so and passes.
// The composed picture outside the cursor, which the tool's frames leave out.
async function compareOutsideCursor(browser, file, frame, what) {
  const place = await browser.run('const c = selfplayPage.frame.cursor; return c ? c.glide.places[0] : null');
  const skip = place ? [[Math.floor(place[0]) - 1, Math.floor(place[1]) - 1, 66, 66]] : [];
  await compare(browser, file, frame, { skip, what });
}

cases.recorded = async (browser) => {
  const recorder = process.env.SELFPLAY_RECORD;
  const missing = ['Xvfb', 'xterm', 'xdotool'].filter((p) => spawnSync('sh', ['-c', `command -v ${p}`]).status !== 0);
  if (!recorder || !existsSync(recorder) || missing.length) {
    console.log(`  recorded: not run (${recorder ? `${missing.join(', ')} missing` : 'SELFPLAY_RECORD not set'})`);
    return;
  }
  const server = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '320x240x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const children = [server];
  try {
    const display = `:${(await new Promise((done, fail) => {
      let text = '';
      server.stdout.on('data', (d) => { text += d; if (text.includes('\n')) done(text.trim()); });
      server.on('exit', () => fail(new Error('Xvfb ended')));
    }))}`;
    const env = { ...process.env, DISPLAY: display };
    const out = join(work, 'recorded.selfplay');
    children.push(spawn('xterm', ['-geometry', '30x8+10+10', '-e', 'sh', '-c', 'for i in 1 2 3 4 5 6 7 8; do echo line $i; sleep 0.25; done; sleep 30'], { env, stdio: 'ignore' }));
    const record = spawn(recorder, ['-o', out, '--no-sound', '--fps', '10'], { env, stdio: 'ignore' });
    children.push(record);
    for (let i = 0; i < 10; ++i) {
      execFileSync('xdotool', ['mousemove', String(40 + 20 * i), String(60 + 10 * i)], { env });
      await new Promise((done) => setTimeout(done, 200));
    }
    const ended = new Promise((done) => record.on('exit', (code) => done(code)));
    record.kill('SIGINT');
    const code = await ended;
    if (code !== 0) throw new Error(`selfplay-record ended with ${code}`);
    toolRun('verify', out);
    const count = JSON.parse(toolRun('info', '--json', out).toString()).sections[0].frameCount;
    if (count < 5) throw new Error(`the recording holds ${count} frames`);
    await open(browser, out);
    await waitFrame(browser, 0);
    await compareOutsideCursor(browser, out, 0, 'recorded');
    for (const frame of [1, Math.floor(count / 2), count - 1]) {
      await typeFrame(browser, frame + 1);
      await waitFrame(browser, frame);
      await compareOutsideCursor(browser, out, frame, 'recorded');
    }
    await typeFrame(browser, 1);
    await waitFrame(browser, 0);
    await pressKey(browser, ' ');
    await browser.until('return document.body.dataset.state === "ended"', 'the recording to play to its end');
  } finally {
    for (const child of children.reverse()) child.kill('SIGKILL');
  }
};

// A page of a part: export's --section, --from and --to, as for a video. The
// page opens on the part's first picture and, played, stops on the last
// picture the PNG export of the same options writes, in the same section.
cases['page-part'] = async (browser) => {
  const other = writeFrames(join(work, 'part-other'), 6, 80, 60, 50);
  const file = pack('parts.rec', ['--section', frames, '--interval', '40', '--index-spacing', '5',
    '--section', other, '--interval', '40', '--index-spacing', '5']);
  const parts = [
    { options: ['--section', '1', '--from', '2', '--to', '4'], section: 1, first: 2 },
    { options: ['--section', '0', '--from', '0.2s', '--to', '0.4s'], section: 0, first: 5 },
    { options: ['--section', '0'], section: 0, first: 0 },
  ];
  for (const [n, part] of parts.entries()) {
    const what = `export ${part.options.join(' ')}`;
    const html = join(work, `part${n}.html`);
    toolRun('export', file, ...part.options, '-o', html);
    const pngs = join(work, `part${n}-frames`);
    mkdirSync(pngs, { recursive: true });
    toolRun('export', file, ...part.options, '-o', join(pngs, '%d.png'));
    const last = part.first + readdirSync(pngs).length - 1;
    await browser.go('about:blank');
    await browser.go(`${pathToFileURL(html).href}#paused`);
    await browser.until('return document.body.dataset.state === "paused" && selfplayPage.pending === 0', `${what}: the page to open`);
    const [, shown, section] = await browser.run(state());
    if (section !== part.section || shown !== part.first) throw new Error(`${what}: opens on section ${section}, frame ${shown}`);
    await compare(browser, file, part.first, { section: part.section, what });
    await browser.click('#pause');
    await browser.until('return document.body.dataset.state === "ended" && selfplayPage.pending === 0', `${what}: the end of the part`);
    const [, end, endSection] = await browser.run(state());
    if (endSection !== part.section || end !== last) throw new Error(`${what}: ends in section ${endSection} at frame ${end}, the video at ${last}`);
    await compare(browser, file, last, { section: part.section, what: `${what}, its end` });
    const words = await browser.run('return document.getElementById("holds").textContent');
    if (!words.includes(`section ${part.section + 1}`)) throw new Error(`${what}: the page says ${JSON.stringify(words)}`);
  }
};

// A static server on the loopback for the site and for pages, as `python3
// -m http.server` would serve them; `stop` ends it and every connection.
async function serve(folders) {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
    '.webmanifest': 'application/manifest+json', '.png': 'image/png', '.svg': 'image/svg+xml' };
  const served = { requests: 0 };
  const handler = (request, response) => {
    served.requests += 1;
    const path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    const [, top, rest] = /^\/([^/]*)\/?(.*)$/.exec(path);
    const folder = folders[top];
    const file = folder && join(folder, rest || 'index.html');
    if (!file || file.includes('..') || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    // (Streamed: a page of an hour's lesson is larger than a Buffer may be.)
    response.writeHead(200, { 'Content-Type': types[extname(file)] || 'application/octet-stream', 'Content-Length': statSync(file).size });
    createReadStream(file).pipe(response);
  };
  const servers = [createServer(handler)];
  await new Promise((done) => servers[0].listen(0, '127.0.0.1', done));
  const port = servers[0].address().port;
  // localhost may be looked up as ::1 first.
  const six = createServer(handler);
  await new Promise((done) => six.once('error', done).listen(port, '::1', () => { servers.push(six); done(); }));
  served.port = port;
  served.stop = () => Promise.all(servers.map((server) => new Promise((done) => {
    server.close(done);
    server.closeAllConnections();
  })));
  return served;
}

// The site served from localhost installs itself: its manifest (with the
// .selfplay file handler) and a service worker that keeps the site, so that
// with the server gone the page reloads and plays a file. A self-playing
// page served the same way registers nothing and links no manifest.
cases.installed = async (browser) => {
  const file = pack('offline.rec', ['--section', frames, '--index-spacing', '5']);
  const html = join(work, 'served.html');
  toolRun('export', file, '-o', html);
  const server = await serve({ site: resolve(siteDir), pages: work });
  try {
    // The page first, on an origin of its own (127.0.0.1 is not localhost).
    await browser.go('about:blank');
    await browser.go(`http://127.0.0.1:${server.port}/pages/served.html#paused`);
    await browser.until('return document.body.dataset.state === "paused" && selfplayPage.pending === 0', 'the served page to open');
    await compare(browser, file, 0, { what: 'served self-playing page' });
    const page = await browser.run(`return navigator.serviceWorker.getRegistrations().then((r) => [r.length,
      document.querySelectorAll('link[rel="manifest"], link[rel="icon"]').length, navigator.serviceWorker.controller === null,
      document.body.dataset.offline || null, typeof selfplayWorker])`);
    if (JSON.stringify(page) !== '[0,0,true,null,"function"]') throw new Error(`the self-playing page: ${JSON.stringify(page)}`);

    const site = `http://localhost:${server.port}/site/`;
    await browser.go('about:blank');
    await browser.go(`${site}index.html`);
    await browser.until('return document.body.dataset.offline', 'the service worker to register');
    if ((await browser.run('return document.body.dataset.offline')) !== 'ready') throw new Error('the service worker was refused');
    await browser.until('return navigator.serviceWorker.controller !== null', 'the service worker to take the page');
    const manifest = await browser.run(`const link = document.querySelector('link[rel="manifest"]');
      return fetch(link.href).then((r) => r.json()).then((m) => [m.start_url, m.display, m.icons.map((i) => i.src),
        m.file_handlers.flatMap((h) => Object.entries(h.accept)).flat(2)])`);
    const wanted = ['./', 'standalone', ['icon-256.png', 'icon.svg'], ['application/x-selfplay-recording', '.selfplay']];
    if (JSON.stringify(manifest) !== JSON.stringify(wanted)) throw new Error(`the manifest: ${JSON.stringify(manifest)}`);
    const icons = await browser.run(`return Promise.all(['icon-256.png', 'icon.svg'].map((i) => fetch(i).then((r) => r.ok)))`);
    if (icons.join() !== 'true,true') throw new Error(`the manifest's icons: ${icons}`);
  } finally {
    await server.stop();
  }
  // The server is gone: the site comes from what the service worker kept,
  // also at the folder's address (the manifest's start), never asked for.
  const before = server.requests;
  await browser.go('about:blank');
  await browser.go(`http://localhost:${server.port}/site/#paused`);
  await browser.until('return document.readyState === "complete" && typeof selfplayWorker === "function"', 'the site without its server');
  await browser.type('#file', file);
  await browser.until('return document.body.dataset.state === "paused" && selfplayPage.pending === 0', 'the recording to open offline');
  await compare(browser, file, 0, { what: 'offline' });
  await pressKey(browser, RIGHT);
  await waitFrame(browser, 1);
  await compare(browser, file, 1, { what: 'offline' });
  if (server.requests !== before) throw new Error('the stopped server was asked');
};

// A browser that holds the sound back (nobody has clicked on the page yet, or
// there is no sound device; the test's AudioContext refuses to start until it
// is allowed): the pictures play on the page's clock and the status says why;
// a click on the page starts the sound from the frame shown (chromium: headless
// firefox has no sound device to start).
cases['held-sound'] = async (browser) => {
  const track = join(work, 'held.wav');
  writeFileSync(track, wav(tone(8000, 1700), 8000));
  const file = pack('held.rec', ['--section', frames, '--interval', '100', '--sound', track]);
  await browser.go('about:blank');
  await browser.go(page);
  await browser.run(`
    window.soundAllowed = false;
    const Real = window.AudioContext;
    window.AudioContext = class extends Real {
      constructor(...a) { super(...a); this.suspend(); }
      // Held back whatever the real context does meanwhile: its suspend()
      // takes effect some time after the page has looked at it.
      get state() { return soundAllowed ? super.state : 'suspended'; }
      resume() { return soundAllowed ? super.resume() : Promise.resolve(); }
    };
    // A context the page made before the one above counts as held back too.
    if (selfplayPage.audio) { selfplayPage.audio.close(); selfplayPage.audio = null; }
    selfplayPage.soundStartWait = 200;`);
  await browser.type('#file', file);
  const looks = 'return [document.getElementById("status").value, selfplayPage.soundHeld, Number(document.body.dataset.frame), ' +
    'selfplayPage.audio && selfplayPage.audio.state, Boolean(selfplayPage.track), selfplayPage.fast]';
  try {
    await browser.until('return selfplayPage.soundHeld', 'the sound to count as held back');
    const heldAt = await browser.run('return Number(document.body.dataset.frame)');
    await browser.until(`return Number(document.body.dataset.frame) >= ${heldAt + 3}`, 'the pictures to play without sound');
  } catch (e) {
    throw new Error(`${e.message}: status, held, frame, audio state, track, fast: ${JSON.stringify(await browser.run(looks))}`);
  }
  const [status, held] = await browser.run(looks);
  if (!held || !status.includes('no sound yet')) throw new Error(`held back, the status says: ${status}`);
  if (browser.name !== 'chromium') return;
  await browser.run('soundAllowed = true');
  await browser.click('h1');
  await browser.until('return !selfplayPage.soundHeld && selfplayPage.sound && selfplayPage.sound.start !== null', 'the sound to start after the click');
  const after = await browser.run('return [document.getElementById("status").value, document.body.dataset.state]');
  if (after[0].includes('no sound yet') || after[1] !== 'playing') throw new Error(`after the click: ${after}`);
};

// A lesson longer than any one object a browser can read: 52 minutes of
// stored 44.1 kHz stereo make a 550 MB recording (above the 520 MiB Chromium
// can read as one Blob built in memory) and a 734 MB page. Opened from disk
// and served over http, in a browser started for each: the first picture is
// the tool's; the bytes the worker reads of the page's slices are the
// file's, within a slice, across one boundary and several, after the slices
// kept have been let go, at the last byte and past it; the worker's track
// reader gives the tool's samples at the start, in the middle and at the end;
// and while it plays, the renderers (page and worker) stay within the page's
// size + 256 MiB of the empty page. The recording is made once for every
// browser run in this process (see LONG_PAGE_MINUTES).
const LONG_PAGE_MINUTES = 52;
let longPageFiles = null;

function makeLongPage() {
  if (longPageFiles) return longPageFiles;
  const dir = join(work, 'long-page');
  mkdirSync(dir, { recursive: true });
  const still = join(dir, 'still');
  writeFrames(still, 1, 320, 200, 40);
  for (let f = 1; f < 30; ++f) writeFileSync(join(still, `frame${String(f).padStart(3, '0')}.png`), readFileSync(join(still, 'frame000.png')));
  const track = join(dir, 'long.wav');
  longWav(track, LONG_PAGE_MINUTES);
  const file = join(dir, 'lesson.rec');
  toolRun('pack', '--section', still, '--interval', String(2000 * LONG_PAGE_MINUTES), '--sound', track, '--sound-mode', '1', '-o', file);
  rmSync(track);
  const html = join(dir, 'lesson.html');
  toolRun('export', file, '-o', html);
  const wavPath = join(dir, 'tool.wav');
  toolRun('sound', file, '-o', wavPath);
  longPageFiles = { dir, file, html, wav: wavPath };
  return longPageFiles;
}

function bytesAt(path, offset, length) {
  const fd = openSync(path, 'r');
  try {
    const out = Buffer.alloc(length);
    const got = readSync(fd, out, 0, length, offset);
    return out.subarray(0, got);
  } finally {
    closeSync(fd);
  }
}

// The bytes the page's worker reads at `offset` (its SHA-256, and how many).
const readScript = `
  const [offset, length, done] = arguments;
  const worker = selfplayPage.worker;
  const listen = (event) => {
    if (event.data.kind !== 'bytes' || event.data.offset !== offset) return;
    worker.removeEventListener('message', listen);
    crypto.subtle.digest('SHA-256', event.data.bytes).then((hash) => done({
      got: event.data.got, fault: event.data.fault,
      hash: Array.from(new Uint8Array(hash), (b) => b.toString(16).padStart(2, '0')).join('') }));
  };
  worker.addEventListener('message', listen);
  worker.postMessage({ type: 'read', offset, length });`;

// Sample frames [from, from + frames) of the track from the worker's track
// reader at the recorded speed, both channels as 16-bit values.
const samplesScript = `
  const [from, frames, done] = arguments;
  const worker = selfplayPage.worker;
  const generation = -1000 - from;
  const listen = (event) => {
    if (event.data.kind !== 'samples' || event.data.generation !== generation) return;
    worker.removeEventListener('message', listen);
    const d = event.data;
    const planes = [];
    for (let c = 0; c < d.channels; ++c) planes.push(Array.from(new Float32Array(d.samples, c * d.frames * 4, d.frames), (v) => Math.round(v * 32768)));
    done({ frames: d.frames, read: d.read, channels: d.channels, rate: d.rate, planes });
  };
  worker.addEventListener('message', listen);
  worker.postMessage({ type: 'samples', from, frames, speed: 100, restart: true, generation });`;

cases['long-page'] = async (browser) => {
  const long = makeLongPage();
  const server = await serve({ lessons: long.dir });
  // Chromium from disk as users have it, too: without private file storage.
  const ways = [['opened from disk', pathToFileURL(long.html).href, {}], ['served', `http://127.0.0.1:${server.port}/lessons/lesson.html`, {}]];
  if (browser.name === 'chromium') ways.push(['opened from disk without file storage', pathToFileURL(long.html).href, { fileAccess: false }]);
  try {
    for (const [where, url, start] of ways) {
      const own = await startBrowser(browser.name, start);
      try {
        await longPage(own, url, long, `the ${LONG_PAGE_MINUTES}-minute page ${where} in ${browser.name}`, where);
      } finally {
        await own.quit();
      }
    }
  } finally {
    await server.stop();
  }
};

async function longPage(browser, url, long, what, where) {
  browser.patience = 5;
  await browser.request('POST', `${browser.session}/timeouts`, { script: 600000, pageLoad: 600000 }).catch(() => {});
  await browser.go(page);
  await new Promise((r) => setTimeout(r, 1000));
  const empty = browserMemory(browser, 'Pss', 'renderer');
  await browser.go(`${url}#paused`);
  await browser.until('return document.body.dataset.state === "paused" && document.body.dataset.frame === "0" && selfplayPage.pending === 0',
    `${what}: the first picture`);
  await compare(browser, long.file, 0, { what });

  const size = statSync(long.file).size;
  const S = 3 * 1024 * 1024;
  const reads = [[0, 64], [S - 5, 10], [2 * S - 1, 2], [S - 100, S + 200], [size - 1, 1], [size - 70000, 70000], [size, 10],
    // Five slices read one after the other let the first go: read again, it is decoded afresh.
    [10 * S, 5 * S], [3, 4096]];
  for (const [offset, length] of reads) {
    const seen = await browser.runAsync(readScript, offset, length);
    const want = bytesAt(long.file, offset, length);
    const hash = createHash('sha256').update(want).digest('hex');
    if (seen.fault || seen.got !== want.length || seen.hash !== hash)
      throw new Error(`${what}: ${length} bytes at ${offset} read as ${JSON.stringify(seen)}, not ${want.length} bytes of SHA-256 ${hash}`);
  }

  await browser.until('return selfplayPage.soundState !== "unpacking"', `${what}: the sound to open`);
  const [state, track, messages] = await browser.run(`return [selfplayPage.soundState, selfplayPage.track,
    [...document.querySelectorAll('#messages .message')].map((m) => m.textContent)]`);
  if (state !== 'ready' || messages.length) throw new Error(`${what}: the sound is ${state}, the page says ${JSON.stringify(messages)}`);
  const head = bytesAt(long.wav, 0, 4096);
  const dataAt = head.indexOf('data') + 8; // (read in pieces: the track is larger than a Buffer may be)
  const frames = 4410;
  for (const from of [0, Math.floor(track.frames / 2) + 12345, track.frames - frames]) {
    const got = await browser.runAsync(samplesScript, from, frames);
    const want = bytesAt(long.wav, dataAt + from * 4, frames * 4);
    if (got.frames !== frames || got.channels !== 2 || got.rate !== 44100)
      throw new Error(`${what}: at sample frame ${from} the track reader gave ${got.frames} frames of ${got.channels} channels at ${got.rate} Hz`);
    for (let i = 0; i < frames; ++i)
      for (let c = 0; c < 2; ++c)
        if (got.planes[c][i] !== want.readInt16LE(i * 4 + c * 2))
          throw new Error(`${what}: sample frame ${from + i}, channel ${c}: ${got.planes[c][i]}, not ${want.readInt16LE(i * 4 + c * 2)}`);
  }

  await browser.click('#pause');
  await browser.until('return document.body.dataset.state === "playing"', `${what}: playing`);
  await new Promise((r) => setTimeout(r, 3000));
  const renderer = browserMemory(browser, 'Pss', 'renderer') - empty;
  const bound = statSync(long.html).size / 2 ** 20 + 256;
  console.log(`  ${what}: renderers +${renderer.toFixed(0)} MiB while playing (bound ${bound.toFixed(0)}), sound in ${await browser.run('return selfplayPage.soundStore')}`);
  if (renderer > bound) throw new Error(`${what}: the renderers grew by ${renderer.toFixed(0)} MiB, above the page's size + 256 MiB (${bound.toFixed(0)})`);
}

// ---- run ------------------------------------------------------------------------

// Cases run only when named (their own CTest test, which runs them in both
// browsers from one process so that their large files are made once).
const alone = new Set(['long-page']);

let failed = 0;
let ran = 0;
for (const name of browserName.split(',')) {
  let browser;
  try {
    browser = await startBrowser(name);
  } catch (e) {
    if (!(e instanceof BrowserMissing)) throw e;
    console.log(`skipped: ${e.message}`);
    continue;
  }
  ran += 1;
  try {
    for (const [name, run] of Object.entries(cases)) {
      if (only.length ? !only.includes(name) : alone.has(name)) continue;
      try {
        await run(browser);
        console.log(`ok ${name}${browserName.includes(',') ? ` (${browser.name})` : ''}`);
      } catch (e) {
        failed += 1;
        console.log(`FAILED ${name}: ${e.message}`);
        const shot = await browser.screenshot().catch(() => null);
        if (shot) writeFileSync(join(tmpdir(), `selfplay-web-${browser.name}-${name}.png`), shot);
      }
    }
  } finally {
    await browser.quit();
  }
}
if (!failed) rmSync(work, { recursive: true, force: true });
process.exit(failed ? 1 : ran ? 0 : 77);
