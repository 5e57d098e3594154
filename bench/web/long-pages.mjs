// SPDX-License-Identifier: GPL-3.0-or-later
// Self-playing pages of long lessons against the site opening the same
// recording, in headless Chromium and Firefox. For each length (minutes of
// 44.1 kHz 16-bit stereo, stored as it is, under ten 640 × 400 pictures) a
// recording is packed and exported to a page, and a page of the same slices
// with no player is written beside it (the floor of any page of one file:
// its text must be read). Each is opened from disk (file://) and served by
// a local http server; the site (from disk) opens the recording chosen with
// its file button.
//   memory: in a browser started for each, above the empty site page: the
//           renderers (the page and its worker) and all of the browser's
//           processes (proportional set sizes) while playing, once the
//           sound is open and 3 s after play; and the peaks on the way;
//   first picture: from the navigation's start (the page), or the site's
//           load plus the file chosen → first picture (the site), against
//           the floor's navigation → load.
//
// --file-access no starts Chromium as users have it, where a page opened
// from disk gets no private file storage (its tests' Chromium has it).
//
//   node bench/web/long-pages.mjs SELFPLAY_TOOL [--minutes 10,30,60,90] [--browsers chromium,firefox] [--runs N] [--site DIR]
//                                 [--file-access no] [--shots DIR] [--only memory|timing]
//
// --shots DIR keeps a screenshot of each page while it plays there.
// The times are taken in a browser of their own, one after the other, with
// nothing reading its memory meanwhile (reading a process's memory map
// holds up its allocations: the memory runs' own first pictures come
// later); --only memory or --only timing takes one kind alone.
import { execFileSync } from 'node:child_process';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { browserMemory, longWav, png } from '../../tests/web/measure.mjs';
import { startBrowser } from '../../tests/web/webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const args = process.argv.slice(2);
const tool = args.shift();
const options = { minutes: '10,30,60,90', browsers: 'chromium,firefox', runs: 1, site: join(root, 'build-web/site'), 'file-access': 'yes', shots: '', only: '' };
for (let i = 0; i < args.length; i += 2) {
  const name = args[i].replace(/^--/, '');
  if (!(name in options) || args[i + 1] === undefined) {
    console.error('usage: node bench/web/long-pages.mjs SELFPLAY_TOOL [--minutes 10,30,60,90] [--browsers chromium,firefox] [--runs N] [--site DIR] [--file-access no] [--shots DIR] [--only memory|timing]');
    process.exit(2);
  }
  options[name] = name === 'runs' ? Number(args[i + 1]) : name === 'site' ? resolve(args[i + 1]) : args[i + 1];
}
if (!tool || !existsSync(tool) || !existsSync(join(options.site, 'worker.js'))) {
  console.error('give selfplay-tool, and build the site first (scripts/web.sh)');
  process.exit(2);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const env = { ...process.env, QT_QPA_PLATFORM: 'offscreen', SELFPLAY_WEB_SITE: options.site };
const work = mkdtempSync(join(tmpdir(), 'selfplay-long-pages-'));
const sitePage = pathToFileURL(join(options.site, 'index.html')).href;

// ---- the files ---------------------------------------------------------------------

const frames = join(work, 'frames');
mkdirSync(frames);
for (let f = 0; f < 10; ++f)
  writeFileSync(join(frames, `${f}.png`), png(640, 400, (x, y) => [(x + f * 20) & 255, (y * 2) & 255, (x + y + f * 60) & 255]));

function makeFiles(minutes) {
  const track = join(work, 'track.wav');
  longWav(track, minutes);
  const recording = join(work, `lesson${minutes}.selfplay`);
  execFileSync(tool, ['pack', '--section', frames, '--interval', String(minutes * 6000), '--sound', track, '--sound-mode', '1', '-y', '-o', recording], { env, stdio: 'ignore' });
  rmSync(track);
  const page = join(work, `lesson${minutes}.html`);
  execFileSync(tool, ['export', recording, '-y', '-o', page], { env, stdio: 'ignore' });
  // The floor: the page's slices alone, without the player.
  const floor = join(work, `slices${minutes}.html`);
  // (As bytes: a long lesson's page is longer than a string may be.)
  const html = readFileSync(page);
  const first = html.indexOf('<!--selfplay-slice ');
  const last = html.lastIndexOf('-->') + 3;
  writeFileSync(floor, Buffer.concat([Buffer.from('<!DOCTYPE html><html><head><meta charset="utf-8"><title>slices</title></head><body>'),
    html.subarray(first, last), Buffer.from('</body></html>')]));
  return { recording, page, floor, sizes: { recording: statSync(recording).size, page: statSync(page).size } };
}

function serve(dir) {
  const server = createServer((request, response) => {
    const file = join(dir, decodeURIComponent(new URL(request.url, 'http://localhost').pathname).replace(/^\/+/, ''));
    if (file.includes('..') || !existsSync(file)) return response.writeHead(404).end();
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': statSync(file).size });
    createReadStream(file).pipe(response);
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

// ---- in the browser ----------------------------------------------------------------

const watch = `
  window.benchTimes = { load: performance.getEntriesByType('navigation')[0].loadEventEnd };
  const mark = () => {
    if (!benchTimes.picture && document.body.dataset.frame === '0' && ['paused', 'playing'].includes(document.body.dataset.state))
      benchTimes.picture = performance.now();
  };
  mark();
  new MutationObserver(mark).observe(document.body, { attributes: true, attributeFilter: ['data-state', 'data-frame'] });
  document.getElementById('file').addEventListener('change', () => { benchTimes.chosen = performance.now(); }, true);`;

async function until(browser, script, what, seconds = 600) {
  for (const end = Date.now() + seconds * 1000; Date.now() < end; await sleep(100)) {
    const value = await browser.run(script);
    if (value) return value;
  }
  throw new Error(`waited ${seconds} s in vain for ${what}`);
}

// Opens `url` (a page) or the site with `file`, to the first picture; its time in ms.
async function openTo(browser, url, file) {
  await browser.go('about:blank');
  if (file) {
    await browser.go(`${sitePage}#paused`);
    await browser.run(watch);
    await browser.type('#file', file);
    const t = await until(browser, 'return benchTimes.picture && benchTimes.chosen && benchTimes', 'the site to open the file');
    return t.load + t.picture - t.chosen;
  }
  await browser.go(`${url}#paused`);
  await browser.run(watch);
  const t = await until(browser, 'return benchTimes.picture && benchTimes', 'the page to open');
  return t.picture;
}

async function floorTime(browser, url) {
  await browser.go('about:blank');
  await browser.go(url);
  return until(browser, `const n = performance.getEntriesByType('navigation')[0]; return n.loadEventEnd > 0 && n.loadEventEnd`, 'the slices to load');
}

// Memory above the empty site page, in a browser of its own: while playing and the peaks.
async function memory(name, url, file, shot = '') {
  const browser = await startBrowser(name, { fileAccess: options['file-access'] !== 'no' });
  try {
    await browser.request('POST', `${browser.session}/timeouts`, { script: 600000, pageLoad: 600000 }).catch(() => {});
    await browser.go(sitePage);
    await sleep(1000);
    const empty = { renderer: browserMemory(browser, 'Pss', 'renderer'), all: browserMemory(browser) };
    const peak = { renderer: 0, all: 0 };
    const sampler = setInterval(() => {
      peak.renderer = Math.max(peak.renderer, browserMemory(browser, 'Pss', 'renderer') - empty.renderer);
      peak.all = Math.max(peak.all, browserMemory(browser) - empty.all);
    }, 200);
    try {
      await openTo(browser, url, file);
      await until(browser, 'return selfplayPage.soundState === "ready"', 'the sound');
      await browser.click('#pause');
      await until(browser, 'return document.body.dataset.state === "playing"', 'playing');
      await sleep(3000);
      const messages = await browser.run('return [...document.querySelectorAll("#messages .message")].map((m) => m.textContent).join(" / ")');
      if (shot) writeFileSync(shot, await browser.screenshot());
      return { renderer: browserMemory(browser, 'Pss', 'renderer') - empty.renderer, all: browserMemory(browser) - empty.all,
        peak: { ...peak }, store: await browser.run('return selfplayPage.soundStore'), messages };
    } finally {
      clearInterval(sampler);
    }
  } finally {
    await browser.quit();
  }
}

// ---- the runs ------------------------------------------------------------------------

const mib = (bytes) => bytes / 2 ** 20;
const results = [];
const server = await serve(work);
const served = (path) => `http://127.0.0.1:${server.address().port}/${path.slice(work.length + 1)}`;
try {
  for (const minutes of options.minutes.split(',').map(Number)) {
    const files = makeFiles(minutes);
    console.error(`${minutes} min: recording ${(files.sizes.recording / 1e6).toFixed(0)} MB, page ${(files.sizes.page / 1e6).toFixed(0)} MB`);
    for (const name of options.browsers.split(',')) {
      const row = { minutes, browser: name, sizes: files.sizes };
      const ways = [['disk', pathToFileURL(files.page).href, null], ['served', served(files.page), null], ['site', null, files.recording]];
      if (options.only !== 'timing') {
        for (const [where, url, file] of ways) {
          const runs = [];
          const shot = options.shots && !file ? join(resolve(options.shots), `${minutes}min-${name}-${where}.png`) : '';
          for (let r = 0; r < options.runs; ++r) runs.push(await memory(name, url, file, shot));
          row[where] = { renderer: median(runs.map((m) => m.renderer)), all: median(runs.map((m) => m.all)),
            peakRenderer: median(runs.map((m) => m.peak.renderer)), peakAll: median(runs.map((m) => m.peak.all)), store: runs[0].store, messages: runs[0].messages };
          console.error(`  ${name}, ${where}: playing: renderers +${row[where].renderer.toFixed(0)}, all +${row[where].all.toFixed(0)} MiB; ` +
            `peaks +${row[where].peakRenderer.toFixed(0)} / +${row[where].peakAll.toFixed(0)} MiB; sound in ${row[where].store}${row[where].messages ? `; says ${row[where].messages}` : ''}`);
        }
      }
      if (options.only !== 'memory') {
        const browser = await startBrowser(name, { fileAccess: options['file-access'] !== 'no' });
        try {
          await browser.request('POST', `${browser.session}/timeouts`, { script: 600000, pageLoad: 600000 }).catch(() => {});
          const times = {};
          for (let r = 0; r < options.runs; ++r) {
            for (const [where, url, file] of ways) (times[where] = times[where] || []).push(await openTo(browser, url, file));
            for (const [where, url] of [['floorDisk', pathToFileURL(files.floor).href], ['floorServed', served(files.floor)]])
              (times[where] = times[where] || []).push(await floorTime(browser, url));
          }
          for (const [where, list] of Object.entries(times)) {
            row[where] = Object.assign(row[where] || {}, { picture: median(list) });
            console.error(`  ${name}, ${where}: ${list.map((t) => t.toFixed(0)).join(', ')} ms`);
          }
        } finally {
          await browser.quit();
        }
      }
      results.push(row);
    }
    rmSync(files.recording);
    rmSync(files.page);
    rmSync(files.floor);
  }
} finally {
  server.close();
  server.closeAllConnections();
  rmSync(work, { recursive: true, force: true });
}

console.log(`${options.runs === 1 ? 'one run each' : `medians of ${options.runs} runs`}${options['file-access'] === 'no' ? '; Chromium without file access for pages from disk' : ''}; memory above the empty site page, while playing (the peak on the way)\n`);
const cell = (value, show) => (value === undefined ? '–' : show(value));
console.log('| lesson | browser | page MB | opened | first picture | floor (slices, no player) | picture / floor | renderers | all processes | bound: page + 256 / + 512 MiB |');
console.log('|---|---|---|---|---|---|---|---|---|---|');
for (const row of results) {
  const page = mib(row.sizes.page);
  for (const [where, floor] of [['disk', row.floorDisk], ['served', row.floorServed], ['site', undefined]]) {
    const m = row[where] || {};
    const f = floor && floor.picture;
    console.log(`| ${row.minutes} min | ${row.browser} | ${(row.sizes.page / 1e6).toFixed(0)} | ${where === 'site' ? 'site, file chosen' : `page, ${where === 'disk' ? 'from disk' : 'served'}`} | ` +
      `${cell(m.picture, (t) => `${(t / 1000).toFixed(2)} s`)} | ${cell(f, (t) => `${(t / 1000).toFixed(2)} s`)} | ${f && m.picture ? `${(m.picture / f).toFixed(2)} ×` : '–'} | ` +
      `${cell(m.renderer, (v) => `+${v.toFixed(0)} (+${m.peakRenderer.toFixed(0)}) MiB`)} | ${cell(m.all, (v) => `+${v.toFixed(0)} (+${m.peakAll.toFixed(0)}) MiB`)} | ` +
      `${where === 'site' || m.renderer === undefined ? '–' : `${m.renderer <= page + 256 ? 'yes' : 'NO'} / ${m.all <= page + 512 ? 'yes' : 'NO'}`} |`);
  }
}
