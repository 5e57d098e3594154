// SPDX-License-Identifier: GPL-3.0-or-later
// How long a self-playing page of a large recording takes to open, against
// the site opening the same file, in the same headless browser and run.
// A recording of about 100 MB (ten frames and a stored sound track, which the
// player unpacks only after the first picture, as it does for any file) is made
// with selfplay-tool pack and turned into a page with selfplay-tool export.
// Both are opened from disk (file://) with #paused, and timed in the page up
// to the first picture (the state "paused" on frame 0):
//   page: from the navigation's start (the page's text, the slices decoded
//         into the file, the worker started, the first picture);
//   site: the site's own load (navigation start to its load event) plus the
//         time from the file chosen to the first picture; the time the driver
//         takes between the two is left out;
//   the floor: a page of the slices alone (no player, nothing decoded), from
//         the navigation's start to its load: what reading the page's text costs.
// Medians over the runs, each run with a fresh page.
//
//   node bench/web/page-open.mjs SELFPLAY_TOOL [--runs N] [--site DIR] [--megabytes M] [--browser chromium|firefox]
import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, statSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { deflateSync } from 'node:zlib';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { startBrowser } from '../../tests/web/webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const args = process.argv.slice(2);
const tool = args.shift();
const options = { runs: 5, site: join(root, 'build-web/site'), megabytes: 100, browser: 'chromium' };
for (let i = 0; i < args.length; i += 2) {
  const name = args[i].replace(/^--/, '');
  if (!(name in options) || args[i + 1] === undefined) {
    console.error('usage: node bench/web/page-open.mjs SELFPLAY_TOOL [--runs N] [--site DIR] [--megabytes M] [--browser chromium|firefox]');
    process.exit(2);
  }
  options[name] = ['runs', 'megabytes'].includes(name) ? Number(args[i + 1]) : name === 'site' ? resolve(args[i + 1]) : args[i + 1];
}
if (!tool || !existsSync(tool) || !existsSync(join(options.site, 'worker.js'))) {
  console.error('give selfplay-tool, and build the site first (scripts/web.sh)');
  process.exit(2);
}
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// ---- the recording ---------------------------------------------------------------

const work = mkdtempSync(join(tmpdir(), 'selfplay-page-bench-'));
// A PNG of noise-free colour bands, 640 × 400.
function png(width, height, shade) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'latin1');
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x) raw.set([(x + shade) & 255, (y * 2) & 255, (x + y + shade * 3) & 255], y * (width * 3 + 1) + 1 + x * 3);
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}
const frames = join(work, 'frames');
mkdirSync(frames);
for (let f = 0; f < 10; ++f) writeFileSync(join(frames, `${f}.png`), png(640, 400, f * 20));
// A 44.1 kHz 16-bit stereo track of the size asked for, stored as it is.
const wavPath = join(work, 'track.wav');
{
  const rate = 44100;
  const seconds = Math.ceil((options.megabytes * 1e6) / (rate * 4));
  const bytes = seconds * rate * 4;
  const head = Buffer.alloc(44);
  head.write('RIFF', 0, 'latin1');
  head.writeUInt32LE(36 + bytes, 4);
  head.write('WAVEfmt ', 8, 'latin1');
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(2, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 4, 28);
  head.writeUInt16LE(4, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36, 'latin1');
  head.writeUInt32LE(bytes, 40);
  const second = Buffer.alloc(rate * 4);
  for (let i = 0; i < rate; ++i) {
    const v = Math.round(8000 * Math.sin((i * 2 * Math.PI * 441) / rate));
    second.writeInt16LE(v, i * 4);
    second.writeInt16LE(-v, i * 4 + 2);
  }
  const fd = openSync(wavPath, 'w');
  writeSync(fd, head);
  for (let s = 0; s < seconds; ++s) writeSync(fd, second);
  closeSync(fd);
}
const env = { ...process.env, QT_QPA_PLATFORM: 'offscreen', SELFPLAY_WEB_SITE: options.site };
const recording = join(work, 'large.selfplay');
execFileSync(tool, ['pack', '--section', frames, '--interval', '1000', '--sound', wavPath, '--sound-mode', '1', '-o', recording], { env, stdio: 'ignore' });
const page = join(work, 'large.html');
execFileSync(tool, ['export', recording, '-o', page], { env, stdio: 'ignore' });
const sizes = { recording: statSync(recording).size, page: statSync(page).size };
// The floor: the page's slices alone, without the player, as a page of their own.
const text = join(work, 'slices.html');
{
  const html = readFileSync(page, 'latin1');
  const first = html.indexOf('<!--selfplay-slice ');
  const last = html.lastIndexOf('-->') + 3;
  writeFileSync(text, `<!DOCTYPE html><html><head><meta charset="utf-8"><title>slices</title></head><body>${html.slice(first, last)}</body></html>`, 'latin1');
}
rmSync(wavPath);

// ---- timing in the page --------------------------------------------------------

// Notes when the first picture is shown (and when a file is chosen), on the
// page's clock (0 at the navigation's start).
const watch = `
  window.benchTimes = { load: performance.getEntriesByType('navigation')[0].loadEventEnd };
  const mark = () => {
    if (!benchTimes.picture && document.body.dataset.state === 'paused' && document.body.dataset.frame === '0')
      benchTimes.picture = performance.now();
  };
  mark();
  if (benchTimes.picture) benchTimes.before = true;
  new MutationObserver(mark).observe(document.body, { attributes: true, attributeFilter: ['data-state', 'data-frame'] });
  document.getElementById('file').addEventListener('change', () => { benchTimes.chosen = performance.now(); }, true);`;

const browser = await startBrowser(options.browser);
const siteTimes = [];
const pageTimes = [];
const chooseTimes = [];
const textTimes = [];
try {
  await browser.request?.('POST', `${browser.session}/timeouts`, { script: 10 * 60 * 1000, pageLoad: 10 * 60 * 1000 }).catch(() => {});
  for (let run = 0; run < options.runs; ++run) {
    await browser.go('about:blank');
    await browser.go(`${pathToFileURL(join(options.site, 'index.html')).href}#paused`);
    await browser.run(watch);
    await browser.type('#file', recording);
    const site = await browser.until('return benchTimes.picture && benchTimes.chosen && benchTimes', 'the site to open the file');
    siteTimes.push(site.load + site.picture - site.chosen);
    chooseTimes.push(site.picture - site.chosen);

    await browser.go('about:blank');
    await browser.go(`${pathToFileURL(page).href}#paused`);
    await browser.run(watch);
    const opened = await browser.until('return benchTimes.picture && benchTimes', 'the page to open');
    // Shown before the watch began: the time it began is an upper bound.
    pageTimes.push(opened.picture);

    await browser.go('about:blank');
    await browser.go(pathToFileURL(text).href);
    textTimes.push(await browser.until(`const n = performance.getEntriesByType('navigation')[0];
      return n.loadEventEnd > 0 && n.loadEventEnd`, 'the slices to load'));
    console.error(`run ${run + 1}: site ${siteTimes[run].toFixed(0)} ms (load ${site.load.toFixed(0)} + file ${chooseTimes[run].toFixed(0)}), ` +
      `page ${pageTimes[run].toFixed(0)} ms${opened.before ? ' (at most: shown before the watch)' : ''}, slices alone ${textTimes[run].toFixed(0)} ms`);
  }
} finally {
  await browser.quit();
  rmSync(work, { recursive: true, force: true });
}
const [site, page_, choose] = [median(siteTimes), median(pageTimes), median(chooseTimes)];
console.log(`${options.browser}: a recording of ${(sizes.recording / 1e6).toFixed(1)} MB, its page ${(sizes.page / 1e6).toFixed(1)} MB; ${options.runs} runs (medians)\n`);
console.log('| figure | time to the first picture |');
console.log('|---|---|');
console.log(`| site: its load + the file chosen → first picture | ${site.toFixed(0)} ms (file ${choose.toFixed(0)} ms) |`);
console.log(`| self-playing page: navigation → first picture | ${page_.toFixed(0)} ms |`);
console.log(`| page / site | ${(page_ / site).toFixed(2)} × |`);
console.log(`| the page's slices alone, no player: navigation → load | ${median(textTimes).toFixed(0)} ms |`);
