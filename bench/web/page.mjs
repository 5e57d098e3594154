// SPDX-License-Identifier: GPL-3.0-or-later
// The browser player's page as a user has it (build-web/site served over
// http), measured from outside in headless chromium: the first picture, the
// memory while long sound plays, fast play at 1080p, the processor time while
// playing at 10 frames a second, and how far the pictures are from the sound
// with both cores busy. bench/web/run.mjs calls these after the core's figures.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { browserMemory, browserProcesses, browserTicks, longWav } from '../../tests/web/measure.mjs';
import { startBrowser } from '../../tests/web/webdriver.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const TICKS = 100; // clock ticks a second (Linux)

export const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
export const percentile = (v, p) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(Math.max(Math.ceil((p / 100) * s.length), 1), s.length) - 1];
};

// Recordings of 1080p pictures (20 frames of the benchmark's desktop) with
// `minutes` of 44.1 kHz stereo sound, stored as it is (the most the page
// has to unpack): 30 minutes make a 320 MB file. Written into `dir` once.
export function longRecording({ tool, data, dir }, minutes) {
  const out = join(dir, `long-${minutes}min.rec`);
  if (existsSync(out)) return out;
  const frames = join(dir, 'frames1080');
  if (!existsSync(join(frames, 'frame19.png'))) {
    mkdirSync(frames, { recursive: true });
    for (let f = 0; f < 20; ++f)
      execFileSync(tool, ['frame', join(data, 'desktop-mode2.rec'), '--frame', String(f * 300), '-y', '-o', join(frames, `frame${f}.png`)]);
  }
  const track = join(dir, 'long.wav');
  longWav(track, minutes);
  try {
    execFileSync(tool, ['pack', '--section', frames, '--interval', String(minutes * 3000), '--sound', track,
      '--sound-mode', '1', '-y', '-o', `${out}.part`]);
  } finally {
    rmSync(track);
  }
  execFileSync('mv', [`${out}.part`, out]);
  return out;
}

async function openPage(browser, page, file) {
  await browser.go('about:blank');
  await browser.go(page);
  // The moment the file is chosen and the first picture, on the page's clock.
  await browser.run(`
    window.benchSeen = { chosen: 0, shown: 0 };
    document.addEventListener('change', () => { if (!benchSeen.chosen) benchSeen.chosen = performance.now(); }, true);
    new MutationObserver(() => {
      if (!benchSeen.shown && document.body.dataset.frame !== undefined) benchSeen.shown = performance.now();
    }).observe(document.body, { attributes: true, attributeFilter: ['data-frame'] });`);
  await browser.type('#file', file);
}

// Milliseconds from choosing the file to its first picture on the page.
async function firstPicture(browser, page, file) {
  await openPage(browser, page, file);
  const seen = await waitFor(browser, 'return benchSeen.shown > 0 && benchSeen', 'the first picture');
  return seen.shown - seen.chosen;
}

// Waits for the script to return a truthy value, up to `seconds`.
export async function waitFor(browser, script, what, seconds = 300) {
  for (const end = Date.now() + seconds * 1000; Date.now() < end; await sleep(50)) {
    const value = await browser.run(script);
    if (value) return value;
  }
  throw new Error(`waited ${seconds} s in vain for ${what}`);
}

const playingWithSound = 'return document.body.dataset.state === "playing" && selfplayPage.sound && selfplayPage.sound.start !== null';

// Peak memory of the browser above the empty page while a recording with
// long sound opens, unpacks and plays from its start, middle and end: all of
// it (proportional set size, `above`), the private part alone (anonymous
// memory, `private`) and the renderer's, the page and its worker
// (`renderer`), each its own peak. In a browser of its own,
// started for it: in one that has shown other pages, what those left behind
// is freed at times of its own, in the middle of the measurement or not.
async function memoryPlaying(page, file) {
  const browser = await startBrowser('chromium');
  try {
    return await memoryPlayingIn(browser, page, file);
  } finally {
    await browser.quit();
  }
}

// `setup` runs in the page before the file is chosen.
export async function memoryPlayingIn(browser, page, file, setup = '') {
  await browser.go(page);
  if (setup) await browser.run(setup);
  await sleep(1000);
  const empty = browserMemory(browser);
  const emptyPrivate = browserMemory(browser, 'Pss_Anon');
  const emptyRenderer = browserMemory(browser, 'Pss', 'renderer');
  let peak = empty;
  let peakPrivate = emptyPrivate;
  let peakRenderer = emptyRenderer;
  const sample = () => {
    peak = Math.max(peak, browserMemory(browser));
    peakPrivate = Math.max(peakPrivate, browserMemory(browser, 'Pss_Anon'));
    peakRenderer = Math.max(peakRenderer, browserMemory(browser, 'Pss', 'renderer'));
  };
  const sampler = setInterval(sample, 100);
  try {
    await browser.type('#file', file);
    await waitFor(browser, playingWithSound, 'the long sound to play');
    for (const frame of [10, 19]) {
      await sleep(3000);
      await browser.run(`const seek = document.getElementById('seek'); seek.value = '${frame}'; seek.dispatchEvent(new Event('change'));`);
      await waitFor(browser, `${playingWithSound} && selfplayPage.frame.frame === ${frame}`, `the long sound to play from frame ${frame}`);
    }
    await sleep(3000);
    sample();
  } finally {
    clearInterval(sampler);
  }
  return { empty, above: peak - empty, private: peakPrivate - emptyPrivate, renderer: peakRenderer - emptyRenderer };
}

// The memory figures alone, for `minutes` of sound each: the site and the
// other pages of `sites` ([name, url] pairs) one after the other, their order
// turned round from one length to the next. The recordings are removed after.
export async function memoryFigures({ sites, tool, data, dir, minutes }) {
  mkdirSync(dir, { recursive: true });
  const figures = Object.fromEntries(sites.map(([name]) => [name, {}]));
  for (const [i, length] of minutes.entries()) {
    const file = longRecording({ tool, data, dir }, length);
    for (const [name, url] of i % 2 ? [...sites].reverse() : sites) {
      const m = await memoryPlaying(url, file);
      figures[name][length] = m;
      console.error(`memory, ${name}, ${length} min: +${m.above.toFixed(0)} MiB (private +${m.private.toFixed(0)}, renderer +${m.renderer.toFixed(0)} MiB) over ${m.empty.toFixed(0)} MiB`);
    }
    if (length > 30) rmSync(file);
  }
  return figures;
}

// Counts the frames the page shows (data-frame changes) and, with the sound
// playing, how far each is from the sound: the sound's clock when it is
// shown less the time its frame is due on that clock, in ms. Each frame
// shown is logged: its number, the sound's clock when it was shown (heard),
// when it was due on it, the page's clock then (shown), how many frames
// since the one before were not drawn (passed) and of them how many changed
// nothing (skipped, from the core's answer), and the tick that asked for it
// (the last one answered: a page that composes ahead has asked for the next
// frame by the time it shows one): when it was sent on the sound's clock and
// the periods it said were missed.
const watchFrames = `
  window.benchFrames = { shown: 0, first: -1, last: -1, offsets: [], log: [] };
  const sent = { sent: null, missed: 0 }, tick = { sent: null, missed: 0 };
  const worker = selfplayPage.worker, post = worker.postMessage.bind(worker);
  worker.postMessage = (message, ...rest) => {
    if (message && message.type === 'tick' && selfplayPage.sound && selfplayPage.sound.start !== null)
      Object.assign(sent, { sent: selfplayPage.audioNow(), missed: message.missed || 0 });
    return post(message, ...rest);
  };
  const receive = worker.onmessage;
  worker.onmessage = (event) => {
    if (event.data && event.data.kind === 'frame') Object.assign(tick, sent);
    return receive(event);
  };
  new MutationObserver(() => {
    const frame = Number(document.body.dataset.frame);
    if (frame === benchFrames.last) return;
    const before = benchFrames.last;
    if (benchFrames.first < 0) benchFrames.first = frame;
    benchFrames.last = frame;
    benchFrames.shown += 1;
    const p = selfplayPage, sound = p.sound;
    if (sound && sound.start !== null && !p.fast && p.playing) {
      const heard = p.audioNow(), due = sound.start + (frame - sound.frame) * p.info.frameInterval;
      const caught = (p.frame && p.frame.caughtUp) || { skipped: 0 };
      benchFrames.offsets.push(heard - due);
      benchFrames.log.push([frame, +heard.toFixed(1), +due.toFixed(1), +performance.now().toFixed(1),
        before < 0 ? 0 : frame - before - 1, caught.skipped, tick.sent === null ? null : +tick.sent.toFixed(1), tick.missed]);
    }
  }).observe(document.body, { attributes: true, attributeFilter: ['data-frame'] });`;

// The columns of each row of benchFrames.log.
export const LOG_COLUMNS = ['frame', 'heard', 'due', 'shown', 'passed', 'skipped', 'tickSent', 'missed'];

// Frames shown a second in fast play, over `seconds`.
async function fastPlay(browser, page, file, seconds) {
  await openPage(browser, page, file);
  await waitFor(browser, 'return document.body.dataset.state === "playing"', 'playing');
  await browser.click('#fast');
  await waitFor(browser, 'return selfplayPage.fast === true', 'fast play');
  await sleep(1000);
  await browser.run(watchFrames);
  const start = Date.now();
  await sleep(seconds * 1000);
  const seen = await browser.run('return benchFrames');
  const wall = (Date.now() - start) / 1000;
  return { shown: seen.shown / wall, advanced: (seen.last - seen.first) / wall };
}

// The browser's processor time while the page plays at normal speed, as a
// share of one core, over `seconds` (from a few seconds after the start).
export async function cpuPlaying(browser, page, file, seconds) {
  return (await cpuPlayingWith(browser, page, file, seconds, () => 0)).page;
}

// The same, and the share of other processes over the same span:
// `otherTicks()` gives their processor time so far in clock ticks.
export async function cpuPlayingWith(browser, page, file, seconds, otherTicks) {
  await openPage(browser, page, file);
  await waitFor(browser, playingWithSound, 'playing with sound');
  await sleep(5000);
  const t0 = browserTicks(browser);
  const o0 = otherTicks();
  const start = Date.now();
  await sleep(seconds * 1000);
  const ticks = browserTicks(browser) - t0;
  const others = otherTicks() - o0;
  const wall = (Date.now() - start) / 1000;
  return { page: ticks / TICKS / wall, others: others / TICKS / wall };
}

// A process's processor time so far (user and system, all its threads), in
// clock ticks; 0 when it is gone.
export function processTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch (e) {
    return 0;
  }
}

// The A/V offsets of every frame shown over `seconds` of playing while two
// processes keep both cores busy.
export async function avOffsets(browser, page, file, seconds) {
  await openPage(browser, page, file);
  await waitFor(browser, playingWithSound, 'playing with sound');
  await browser.run(watchFrames);
  const spin = 'for (;;) {}';
  const busy = [spawn(process.execPath, ['-e', spin], { stdio: 'ignore' }), spawn(process.execPath, ['-e', spin], { stdio: 'ignore' })];
  try {
    await sleep(seconds * 1000);
  } finally {
    for (const child of busy) child.kill();
  }
  const seen = await browser.run('return benchFrames');
  return { offsets: seen.offsets, shown: seen.shown, log: seen.log };
}

// Every page figure, in the order of bench/README.md. `desktop` gives the
// desktop player's figures from selfplay-bench --only player of the same run.
export async function pageFigures(browser, { page, tool, data, dir, cpuSeconds = 30, avSeconds = 300, runs = 3 }) {
  mkdirSync(dir, { recursive: true });
  const figures = {};
  const big = longRecording({ tool, data, dir }, 30);
  figures.bigSize = statSync(big).size;
  const small = join(data, 'tiny-mode2.rec');
  const tenMinutes = join(data, 'desktop-mode2.rec');
  figures.firstPicture = {};
  for (const [name, file] of [['small', small], ['desktop', tenMinutes], ['big', big]]) {
    const times = [];
    for (let i = 0; i < runs; ++i) times.push(await firstPicture(browser, page, file));
    figures.firstPicture[name] = median(times);
    console.error(`first picture, ${name}: ${times.map((t) => t.toFixed(0)).join(', ')} ms`);
  }
  figures.memory = {};
  for (const minutes of [10, 30, 90]) {
    figures.memory[minutes] = await memoryPlaying(page, longRecording({ tool, data, dir }, minutes));
    console.error(`memory, ${minutes} min: +${figures.memory[minutes].above.toFixed(0)} MiB (private +${figures.memory[minutes].private.toFixed(0)}, renderer +${figures.memory[minutes].renderer.toFixed(0)} MiB) over ${figures.memory[minutes].empty.toFixed(0)} MiB`);
  }
  rmSync(longRecording({ tool, data, dir }, 90));
  figures.fast = await fastPlay(browser, page, tenMinutes, 10);
  console.error(`fast play: ${figures.fast.shown.toFixed(1)} frames shown/s, ${figures.fast.advanced.toFixed(1)} frames advanced/s`);
  figures.cpu = await cpuPlaying(browser, page, tenMinutes, cpuSeconds);
  console.error(`page CPU playing: ${(figures.cpu * 100).toFixed(1)} % of a core`);
  const av = await avOffsets(browser, page, tenMinutes, avSeconds);
  figures.av = { p50: percentile(av.offsets, 50), p99: percentile(av.offsets, 99), max: Math.max(...av.offsets), count: av.offsets.length, shown: av.shown };
  console.error(`A/V: ${JSON.stringify(figures.av)}`);
  return figures;
}

// Where the processor time goes while the page plays: every thread of the
// browser's processes over `seconds` (from 5 s after the start), as shares of
// one core, by process type and thread name; and the page's own counts from
// the DevTools protocol's Performance domain over the same time (script,
// style, layout and the tasks of the main thread), through chromedriver.
export async function cpuWhere(browser, page, file, seconds) {
  await openPage(browser, page, file);
  await waitFor(browser, playingWithSound, 'playing with sound');
  const cdp = (cmd, params = {}) => browser.request('POST', `${browser.session}/goog/cdp/execute`, { cmd, params });
  await cdp('Performance.enable', {});
  await sleep(5000);
  const metrics = async () => Object.fromEntries((await cdp('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const t0 = threadTicks(browser);
  const m0 = await metrics();
  const frame0 = await browser.run('return Number(document.body.dataset.frame)');
  const start = Date.now();
  await sleep(seconds * 1000);
  const t1 = threadTicks(browser);
  const m1 = await metrics();
  const frame1 = await browser.run('return Number(document.body.dataset.frame)');
  const wall = (Date.now() - start) / 1000;
  await cdp('Performance.disable', {});
  const threads = {};
  for (const [key, ticks] of t1) threads[key] = (ticks - (t0.get(key) || 0)) / TICKS / wall;
  const counts = {};
  for (const name of ['TaskDuration', 'ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration', 'RecalcStyleCount', 'LayoutCount', 'TaskOtherDuration'])
    if (name in m1) counts[name] = (m1[name] - (m0[name] || 0)) / wall;
  return { threads, counts, frames: (frame1 - frame0) / wall };
}

// Every thread's processor ticks so far, keyed "process type / thread name"
// (several threads of one name add up).
function threadTicks(browser) {
  const ticks = new Map();
  for (const pid of browserProcesses(browser)) {
    let type = 'browser';
    try {
      // (Chromium writes its arguments back as one line, spaces between.)
      const args = readFileSync(`/proc/${pid}/cmdline`, 'latin1').split(/[\0 ]/);
      const kind = args.find((a) => a.startsWith('--type='));
      const sub = args.find((a) => a.startsWith('--utility-sub-type='));
      if (kind) type = kind.slice(7) + (sub ? `:${sub.slice(19).replace(/\.mojom\..*/, '')}` : '');
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'latin1');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        const key = `${type} / ${Number(tid) === pid ? 'main' : name}`;
        ticks.set(key, (ticks.get(key) || 0) + Number(f[11]) + Number(f[12]));
      }
    } catch (e) { /* gone */ }
  }
  return ticks;
}

