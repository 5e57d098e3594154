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
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { longWav, png } from '../../tests/web/measure.mjs';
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
// Noise-free colour bands, 640 × 400.
const bands = (shade) => png(640, 400, (x, y) => [(x + shade) & 255, (y * 2) & 255, (x + y + shade * 3) & 255]);
const frames = join(work, 'frames');
mkdirSync(frames);
for (let f = 0; f < 10; ++f) writeFileSync(join(frames, `${f}.png`), bands(f * 20));
// A 44.1 kHz 16-bit stereo track of the size asked for, stored as it is.
const wavPath = join(work, 'track.wav');
longWav(wavPath, Math.ceil((options.megabytes * 1e6) / (44100 * 4)) / 60);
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
