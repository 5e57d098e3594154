// SPDX-License-Identifier: GPL-3.0-or-later
// The sound of a page that keeps no track (a page opened from disk where the
// browser gives it no private file storage, a private window, the storage
// full or refused), in headless chromium: the track read in place from the
// recording against the track kept whole as a Blob, the way of the build in
// --before (a copy of it is made whose worker is refused the storage, as
// such a page is). Opened from disk (file://). For each length of 44.1 kHz
// stereo sound (--minutes): the peak memory above the empty page while the
// recording opens and plays from its start, middle and end, of all of the
// browser's processes and of the renderer (the page and its worker), and
// the time from choosing the file to the track being ready; the stored
// sound (the Blob's and in place) and the Huffman-coded one (in place: the
// opening pass takes its checkpoints). Then the processor time of the sound
// feeding: the browser's processes while the page plays a still picture
// with its sound at normal speed for --cpu-seconds, as a share of one core,
// with the track in the page's store (served over http, where it has one),
// read in place, and in the Blob. Medians of --runs, each run in a browser
// of its own. With --heard-runs N and a sound server in PULSE_SERVER (a
// user-mode PulseAudio with a null sink, as bench/web/real.sh starts one):
// N runs each of the 30-minute recordings opened from disk in chromium as
// users have it (no storage for such a page: the track read in place) and
// served (the store), whether the sound went to the server from the first
// picture on: the frame its sound started from, how long after the first
// picture, the sound's clock running on, the server's streams.
//
//   node bench/web/in-place.mjs --before SITE_DIR [--site DIR] [--tool SELFPLAY_TOOL] [--runs N]
//                               [--minutes 10,30,60,90] [--cpu-seconds S] [--dir DIR] [--heard-runs N]
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { browserTicks, longWav, png } from '../../tests/web/measure.mjs';
import { startBrowser } from '../../tests/web/webdriver.mjs';
import { median, memoryPlayingIn, waitFor } from './page.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const options = { before: '', site: join(root, 'build-web/site'), tool: join(root, 'build/tools/selfplay-tool'), runs: 3,
  minutes: '10,30,60,90', 'cpu-seconds': 30, dir: join(tmpdir(), 'selfplay-in-place-bench'), 'heard-runs': 0 };
for (let i = 2; i < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, '');
  if (!(name in options) || process.argv[i + 1] === undefined) {
    console.error('usage: node bench/web/in-place.mjs --before SITE_DIR [--site DIR] [--tool SELFPLAY_TOOL] [--runs N] [--minutes 10,30,60,90] [--cpu-seconds S] [--dir DIR] [--heard-runs N]');
    process.exit(2);
  }
  const value = process.argv[i + 1];
  options[name] = ['runs', 'cpu-seconds', 'heard-runs'].includes(name) ? Number(value) : name === 'minutes' ? value : resolve(value);
}
for (const need of [join(options.site, 'worker.js'), join(options.before, 'worker.js'), options.tool])
  if (!existsSync(need)) {
    console.error(`${need} is missing`);
    process.exit(1);
  }
mkdirSync(options.dir, { recursive: true });

// The --before build as a page without storage has it.
const blobSite = join(options.dir, 'before-site');
rmSync(blobSite, { recursive: true, force: true });
cpSync(options.before, blobSite, { recursive: true });
const worker = readFileSync(join(blobSite, 'worker.js'), 'utf8');
if (!worker.includes('await navigator.storage.getDirectory()')) throw new Error('the --before worker opens no storage that could be refused');
writeFileSync(join(blobSite, 'worker.js'), worker.replace('await navigator.storage.getDirectory()', 'await Promise.reject(new Error("refused"))'));

// 20 frames of a still 1280 × 720 picture over `minutes` of sound coded by `mode`.
function recording(minutes, mode) {
  const out = join(options.dir, `still-${minutes}min-mode${mode}.rec`);
  if (existsSync(out)) return out;
  const frames = join(options.dir, 'frames');
  if (!existsSync(join(frames, 'frame19.png'))) {
    mkdirSync(frames, { recursive: true });
    const picture = png(1280, 720, (x, y) => [(x >> 2) & 255, (y >> 2) & 255, ((x + y) >> 3) & 255]);
    for (let f = 0; f < 20; ++f) writeFileSync(join(frames, `frame${String(f).padStart(2, '0')}.png`), picture);
  }
  const track = join(options.dir, 'long.wav');
  longWav(track, minutes);
  try {
    execFileSync(options.tool, ['pack', '--section', frames, '--interval', String(minutes * 3000), '--sound', track,
      '--sound-mode', String(mode), '-y', '-o', out], { stdio: 'ignore', env: { ...process.env, QT_QPA_PLATFORM: 'offscreen' } });
  } finally {
    rmSync(track);
  }
  return out;
}

const siteUrl = pathToFileURL(join(options.site, 'index.html')).href;
const blobUrl = pathToFileURL(join(blobSite, 'index.html')).href;
const refuse = 'selfplayPage.noStore = true';
const ways = [['the Blob (before)', blobUrl, 1, ''], ['in place, stored sound', siteUrl, 1, refuse], ['in place, Huffman code', siteUrl, 3, refuse]];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function inBrowser(work) {
  const browser = await startBrowser('chromium');
  browser.patience = 5;
  try {
    return await work(browser);
  } finally {
    await browser.quit();
  }
}

// Milliseconds from choosing the file to its track being ready.
async function opening(browser, url, file, setup) {
  await browser.go(url);
  if (setup) await browser.run(setup);
  await browser.run('window.benchChosen = performance.now()');
  await browser.type('#file', file);
  await waitFor(browser, 'return selfplayPage.soundState === "ready"', 'the track');
  return browser.run('return performance.now() - benchChosen');
}

const figures = {};
const minutes = options.runs > 0 ? options.minutes.split(',').map(Number) : [];
for (const length of minutes) {
  for (const [name, url, mode, setup] of ways) {
    const file = recording(length, mode);
    const runs = [];
    for (let run = 0; run < options.runs; ++run) {
      const m = await inBrowser((b) => memoryPlayingIn(b, url, file, setup));
      m.opening = await inBrowser((b) => opening(b, url, file, setup));
      runs.push(m);
      console.error(`${length} min, ${name}, run ${run + 1}: +${m.above.toFixed(0)} MiB, renderer +${m.renderer.toFixed(0)} MiB, ready after ${m.opening.toFixed(0)} ms`);
    }
    figures[`${length}|${name}`] = { above: median(runs.map((r) => r.above)), renderer: median(runs.map((r) => r.renderer)),
      opening: median(runs.map((r) => r.opening)), empty: median(runs.map((r) => r.empty)) };
  }
  for (const mode of [1, 3]) if (length > 30) rmSync(recording(length, mode));
}

// The sound feeding's processor time: a still picture (one frame in 90 s)
// with its sound, the browser's processes over cpuSeconds of playing.
const server = createServer((request, response) => {
  try {
    const path = join(options.site, decodeURIComponent(new URL(request.url, 'http://x').pathname));
    response.writeHead(200, { 'content-type': path.endsWith('.js') ? 'text/javascript' : path.endsWith('.css') ? 'text/css' : 'text/html' });
    response.end(readFileSync(path));
  } catch (e) {
    response.writeHead(404);
    response.end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const served = `http://127.0.0.1:${server.address().port}/index.html`;
const cpu = {};
const heard = [];
try {
  for (const [name, url, mode, setup] of options.runs > 0 ? [['the store (served)', served, 1, ''], ...ways] : []) {
    const file = recording(30, mode);
    const shares = [];
    for (let run = 0; run < options.runs; ++run) {
      shares.push(await inBrowser(async (b) => {
        await b.go(url);
        await b.run(`${setup}; selfplayPage.soundStartWait = 1e9`);
        await b.type('#file', file);
        await waitFor(b, 'return document.body.dataset.state === "playing" && selfplayPage.sound && selfplayPage.sound.start !== null', 'playing');
        const store = await b.run('return selfplayPage.soundStore');
        await sleep(3000);
        const before = browserTicks(b);
        const fedBefore = await b.run('return selfplayPage.sound.next');
        await sleep(options['cpu-seconds'] * 1000);
        const share = (browserTicks(b) - before) / 100 / options['cpu-seconds'];
        // (The sound's clock ran: the track it asked for meanwhile.)
        const fed = ((await b.run('return selfplayPage.sound.next')) - fedBefore) / 44100;
        console.error(`cpu, ${name} (${store}), run ${run + 1}: ${(100 * share).toFixed(1)} % of a core, ${fed.toFixed(0)} s of sound fed`);
        return share;
      }));
    }
    cpu[name] = median(shares);
  }
  if (options['heard-runs'] > 0 && !process.env.PULSE_SERVER) console.error('--heard-runs: no PULSE_SERVER, nothing heard');
  const watchSound = `
    window.benchHeard = { shown: 0, frame: -1, started: 0, from: -1 };
    new MutationObserver(() => {
      if (!benchHeard.shown && document.body.dataset.frame !== undefined) {
        benchHeard.shown = performance.now();
        benchHeard.frame = Number(document.body.dataset.frame);
      }
    }).observe(document.body, { attributes: true, attributeFilter: ['data-frame'] });
    const look = setInterval(() => {
      const s = selfplayPage.sound;
      if (s && s.start !== null && selfplayPage.audio.state === 'running') {
        benchHeard.started = performance.now();
        benchHeard.from = s.frame;
        clearInterval(look);
      }
    }, 5);`;
  const heardWays = [['in place, stored sound, from disk', siteUrl, 1], ['in place, Huffman code, from disk', siteUrl, 3], ['the store (served)', served, 1]];
  for (let run = 0; process.env.PULSE_SERVER && run < options['heard-runs']; ++run) {
    for (const [name, url, mode] of heardWays) {
      const file = recording(30, mode);
      const browser = await startBrowser('chromium', { fileAccess: false });
      try {
        await browser.go(url);
        await browser.run(watchSound);
        await browser.type('#file', file);
        const seen = await waitFor(browser, 'return benchHeard.started && benchHeard', 'the sound');
        const clock = await browser.run('return selfplayPage.audio.getOutputTimestamp().contextTime');
        await sleep(2000);
        const later = await browser.run('return [selfplayPage.audio.getOutputTimestamp().contextTime, selfplayPage.soundStore]');
        const streams = execFileSync('pactl', ['list', 'short', 'sink-inputs'], { encoding: 'utf8' }).trim().split('\n').filter(Boolean).length;
        heard.push({ name, run, firstFrame: seen.frame, from: seen.from, after: seen.started - seen.shown, ran: later[0] - clock, store: later[1], streams });
        console.error(`heard, ${name}, run ${run + 1}: first picture frame ${seen.frame}, sound from frame ${seen.from} ${(seen.started - seen.shown).toFixed(0)} ms later, ` +
          `clock ran ${(later[0] - clock).toFixed(2)} s in 2 s, store ${later[1]}, ${streams} stream(s) on the server`);
      } finally {
        await browser.quit();
      }
    }
  }
} finally {
  server.close();
}

const version = (() => { try { return execFileSync('/usr/bin/chromium', ['--version'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim(); } catch (e) { return 'chromium'; } })();
console.log(`${version}, headless, opened from disk, ${options.runs} runs (medians)\n`);
if (minutes.length) {
  console.log('| peak above the empty page: all processes / renderer; track ready after | ' + ways.map(([n]) => n).join(' | ') + ' |');
  console.log('|---|' + ways.map(() => '---|').join(''));
}
for (const length of minutes)
  console.log(`| ${length} min of 44.1 kHz stereo | ` + ways.map(([n]) => {
    const f = figures[`${length}|${n}`];
    return `+${f.above.toFixed(0)} / +${f.renderer.toFixed(0)} MiB; ${(f.opening / 1000).toFixed(1)} s`;
  }).join(' | ') + ' |');
if (heard.length) {
  console.log('\n| 30 min track, PulseAudio null sink | first picture, sound from frame | sound after the first picture | clock ran in 2 s | store | streams on the server |\n|---|---|---|---|---|---|');
  for (const h of heard)
    console.log(`| ${h.name}, run ${h.run + 1} | ${h.firstFrame}, ${h.from} | ${h.after.toFixed(0)} ms | ${h.ran.toFixed(2)} s | ${h.store} | ${h.streams} |`);
}
if (Object.keys(cpu).length) console.log(`\n| sound feeding, 30 min track, ${options['cpu-seconds']} s of playing a still picture | share of a core (all processes) |\n|---|---|`);
for (const [name, share] of Object.entries(cpu)) console.log(`| ${name} | ${(100 * share).toFixed(1)} % |`);
