// SPDX-License-Identifier: GPL-3.0-or-later
// The core's speed inside the browser against native, same machine, same run.
// Headless chromium (Debian's, through chromedriver) runs the player's own
// worker script (build-web/site/worker.js) under a small page of this folder
// and calls the glue's benchmark entries on the benchmark's 1080p recordings:
// decode + compose of every frame (selfplay_bench_play) in picture modes 0, 1
// and 2, and the 200 seeks selfplay-bench makes (selfplay_bench_seek, mode 2).
// The native figures come from selfplay-bench --only pictures,seek, run
// before each browser run, so that both share the machine's load alike.
// Then the page itself (bench/web/page.mjs, the site served over http):
// first picture, memory with long sound, fast play, processor time and the
// A/V offset, beside the desktop player's figures (selfplay-bench --only
// player) of the same run. `--only drawing` takes the page's processor share
// (and, with --av-seconds above 0, the A/V offset with both cores busy) of
// the site and of another build of it (--before DIR) alternately, run after
// run, beside the desktop player's processor share. With --display and
// --servers (bench/web/real.sh starts them: an X server and a user-mode
// PulseAudio with a null sink, which chromium's sound then goes to as well)
// each run also plays the recording in the desktop player in a real window
// on that display with its sound through that server, and counts the
// servers' processor time with the player's and with the page's; with
// --headed yes chromium too plays in a window on that display. `--only where` shows
// where the page's processor time goes while it plays (every thread of the
// browser, and the main thread's script, style and layout from the DevTools
// protocol), for the site and the --before build, each --runs times.
// `--only av` takes the A/V offset alone (both cores busy, --av-seconds
// long, --runs times, the site and --before alternately) and writes every
// frame shown into --av-log FILE (tab-separated: the frame, the sound's clock
// when shown and its due time on it, the page's clock, frames passed and of
// them skipped, the tick; bench/web/av-log.mjs reads it). `--only memory`
// takes the memory figures alone, with 10, 30, 90 and 100 minutes of sound
// (about the most a recording holds of 44.1 kHz stereo: 1 GiB),
// for the site and --before.
//
//   node bench/web/run.mjs [--runs N] [--only core,page|drawing|where|av|memory] [--site DIR] [--before DIR] [--data DIR]
//                          [--bench SELFPLAY_BENCH] [--tool SELFPLAY_TOOL] [--web-data DIR] [--av-seconds S] [--av-log FILE]
//                          [--player SELFPLAY] [--display :N --servers PID,PID [--headed yes]]
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:http';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startBrowser } from '../../tests/web/webdriver.mjs';
import { LOG_COLUMNS, avOffsets, cpuPlaying, cpuPlayingWith, cpuWhere, median, memoryFigures, pageFigures, percentile, processTicks } from './page.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const options = { runs: 3, only: 'core,page', site: join(root, 'build-web/site'), before: '', data: join(root, 'build-bench/bench/bench-data'),
  bench: join(root, 'build-bench/bench/selfplay-bench'), tool: join(root, 'build-bench/tools/selfplay-tool'), 'av-seconds': 300,
  player: join(root, 'build-bench/src/selfplay'), 'web-data': '', display: '', servers: '', headed: 'no', 'av-log': '' };
for (let i = 2; i < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, '');
  if (!(name in options) || process.argv[i + 1] === undefined) {
    console.error('usage: node bench/web/run.mjs [--runs N] [--only core,page|drawing|where|av|memory] [--site DIR] [--before DIR] [--data DIR] [--bench SELFPLAY_BENCH] [--tool SELFPLAY_TOOL] [--web-data DIR] [--av-seconds S] [--av-log FILE] [--player SELFPLAY] [--display :N --servers PID,PID [--headed yes]]');
    process.exit(2);
  }
  const value = process.argv[i + 1];
  options[name] = ['runs', 'av-seconds'].includes(name) ? Number(value) : ['only', 'display', 'servers', 'headed'].includes(name) ? value : resolve(value);
}
// The recordings with long sound: beside the benchmark's content unless --web-data says where.
const webData = options['web-data'] || join(dirname(options.data), 'web-data');
const wants = (part) => options.only.split(',').includes(part);
for (const need of [join(options.site, 'worker.js'), join(options.data, 'desktop-mode2.rec'), ...(wants('page') || wants('memory') ? [options.tool] : []),
  ...(wants('core') || wants('page') || wants('drawing') ? [options.bench] : [])])
  if (!existsSync(need)) {
    console.error(`${need} is missing: build the site (scripts/web.sh) and the benchmark with its content (scripts/bench.sh)`);
    process.exit(1);
  }

// The frames selfplay-bench seeks to (bench/main.cpp, SeekTargets).
function seekTargets(frames) {
  const targets = [];
  let x = 0x5eedn;
  for (let i = 0; i < 200; ++i) {
    x = (x * 6364136223846793005n + 1442695040888963407n) & 0xffffffffffffffffn;
    targets.push(Number((x >> 33n) % BigInt(frames)));
  }
  return targets;
}

// selfplay-bench's rows: decode + compose per mode (frames/s), seek p50/p99 (ms).
function nativeRun() {
  const out = execFileSync(options.bench, ['--data', options.data, '--only', 'pictures,seek', '--runs', '1', '--no-player'],
    { encoding: 'utf8', env: { ...process.env, QT_QPA_PLATFORM: 'offscreen' } });
  const figure = (pattern) => {
    const line = out.split('\n').find((l) => pattern.test(l));
    if (!line) throw new Error(`selfplay-bench printed no ${pattern}:\n${out}`);
    return Number(/\|\s*([\d.]+)/.exec(line.slice(line.search(pattern)))[1]);
  };
  return {
    fps: [figure(/decode\+compose, mode 0 JPEG/), figure(/decode\+compose, mode 1\b/), figure(/decode\+compose, mode 2\b/)],
    seek: [figure(/seek to 200 random frames, p50/), figure(/seek to 200 random frames, p99/)],
  };
}

// The worker: the site's worker script is one function the page starts from
// a Blob; its body, with this folder's entries after it, is the benchmark's.
function benchWorker() {
  const lines = readFileSync(join(options.site, 'worker.js'), 'utf8').trimEnd().split('\n');
  const start = lines.findIndex((l) => l === 'function selfplayWorker() {');
  const body = start >= 0 && lines[lines.length - 1] === '}' ? lines.slice(start + 1, -1) : lines;
  return `${body.join('\n')}\n${readFileSync(join(here, 'bench-worker.js'), 'utf8')}`;
}
// The page and the worker, from one origin; the site under /site/.
const files = { '/bench.html': () => readFileSync(join(here, 'bench.html')), '/bench.js': () => readFileSync(join(here, 'bench.js')),
  '/bench-worker.js': benchWorker };
for (const name of ['index.html', 'player.css', 'player.js', 'worker.js']) {
  files[`/site/${name}`] = () => readFileSync(join(options.site, name));
  if (options.before) files[`/before/${name}`] = () => readFileSync(join(options.before, name));
}
const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };
const server = createServer((request, response) => {
  const path = request.url.replace(/[?#].*/, '');
  const file = files[path];
  if (!file) return response.writeHead(404).end();
  response.writeHead(200, { 'Content-Type': types[extname(path)], 'Cache-Control': 'no-store' }).end(file());
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const page = `http://127.0.0.1:${server.address().port}/bench.html`;
const site = `http://127.0.0.1:${server.address().port}/site/index.html`;
const before = `http://127.0.0.1:${server.address().port}/before/index.html`;

// One fresh page (and worker) per recording: decode + compose of every frame; then the seeks.
async function wasmRun() {
  const fps = [];
  let seek = null;
  for (const mode of [0, 1, 2]) {
    await browser.go('about:blank');
    await browser.go(page);
    await browser.type('#file', join(options.data, `desktop-mode${mode}.rec`));
    const opened = await browser.runAsync('bench({ type: "open" }).then(arguments[0])');
    if (!opened.ok) throw new Error(`mode ${mode}: the worker did not open the recording: ${JSON.stringify(opened)}`);
    const played = await browser.runAsync('bench({ type: "play" }).then(arguments[0])');
    if (!(played.seconds > 0)) throw new Error(`mode ${mode}: ${JSON.stringify(played)}`);
    fps.push(opened.frames / played.seconds);
    if (mode === 2) {
      const answer = await browser.runAsync('bench({ type: "seek", frames: arguments[0] }).then(arguments[1])', seekTargets(opened.frames));
      if (!answer.seconds || answer.seconds.some((s) => !(s >= 0))) throw new Error(`seeking: ${JSON.stringify(answer).slice(0, 300)}`);
      seek = answer.seconds.map((s) => s * 1000);
    }
  }
  return { fps, seek };
}

// The desktop player's figures: first picture (10-frame and 10-minute
// recordings), processor share while playing the 10-minute one.
function desktopRun() {
  const out = execFileSync(options.bench, ['--data', options.data, '--only', 'player', '--runs', String(options.runs), '--play-seconds', '30'],
    { encoding: 'utf8', env: { ...process.env, QT_QPA_PLATFORM: 'offscreen', SDL_AUDIODRIVER: 'dummy' } });
  const first = /time to first picture \(s\)\s*\|\s*([\d.]+)\s*\|\s*([\d.]+)/.exec(out);
  const cpu = /player CPU while playing [\d.]+ s\s*\|\s*([\d.]+) %/.exec(out);
  return { firstTen: first ? Number(first[1]) * 1000 : NaN, firstTiny: first ? Number(first[2]) * 1000 : NaN,
    cpu: cpu ? Number(cpu[1]) / 100 : NaN, text: out };
}

// The servers the page's and the window's figures count as well.
const servers = options.servers ? options.servers.split(',').map(Number) : [];
const serverTicks = () => servers.reduce((sum, pid) => sum + processTicks(pid), 0);

// The desktop player in a real window on --display, its sound through the
// sound server of --servers: the share of one core of the player, the X
// server and the sound server together over 30 s, from 5 s after the start.
async function desktopWindowRun(seconds = 30) {
  const temp = mkdtempSync(join(tmpdir(), 'selfplay-window-'));
  const env = { PATH: process.env.PATH, HOME: temp, DISPLAY: options.display, QT_QPA_PLATFORM: 'xcb', SDL_AUDIODRIVER: 'pulseaudio',
    PULSE_SERVER: process.env.PULSE_SERVER || '', XDG_RUNTIME_DIR: temp, TMPDIR: temp };
  const player = spawn(options.player, [join(options.data, 'desktop-mode2.rec')], { env, stdio: 'ignore' });
  try {
    await new Promise((r) => setTimeout(r, 5000));
    if (player.exitCode !== null) throw new Error(`the player ended (${player.exitCode})`);
    const p0 = processTicks(player.pid), s0 = serverTicks(), start = Date.now();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const p1 = processTicks(player.pid), s1 = serverTicks(), wall = (Date.now() - start) / 1000;
    if (player.exitCode !== null) throw new Error(`the player ended (${player.exitCode})`);
    return { all: (p1 - p0 + s1 - s0) / 100 / wall, player: (p1 - p0) / 100 / wall };
  } finally {
    player.kill();
    await new Promise((r) => (player.exitCode !== null ? r() : player.on('exit', r)));
    rmSync(temp, { recursive: true, force: true });
  }
}

const native = [];
const wasm = [];
let pageResult = null;
let desktop = null;
let drawing = null;
let avRuns = null;
let memory = null;
const windowRuns = [];
// --headed yes: chromium in a window on --display (its X server counted with it).
const headed = options.headed === 'yes' && options.display;
if (headed) process.env.DISPLAY = options.display;
const browser = await startBrowser('chromium', { headless: !headed });
// A whole recording decoded in one call takes longer than WebDriver's 30 s.
await browser.request('POST', `${browser.session}/timeouts`, { script: 30 * 60 * 1000 });
try {
  for (let run = 0; wants('core') && run < options.runs; ++run) {
    native.push(nativeRun());
    wasm.push(await wasmRun());
    const n = native[run], w = wasm[run];
    console.error(`run ${run + 1}: native ${n.fps.map(Math.round)} frames/s, seek ${n.seek} ms; ` +
      `wasm ${w.fps.map(Math.round)} frames/s, seek ${percentile(w.seek, 50).toFixed(1)}/${percentile(w.seek, 99).toFixed(1)} ms`);
  }
  if (wants('page')) {
    desktop = desktopRun();
    console.error(`desktop player: first picture ${desktop.firstTiny} / ${desktop.firstTen} ms, CPU ${(desktop.cpu * 100).toFixed(1)} %`);
    pageResult = await pageFigures(browser, { page: site, tool: options.tool, data: options.data, dir: webData,
      avSeconds: options['av-seconds'], runs: options.runs });
  }
  if (wants('drawing')) {
    desktop = desktopRun();
    console.error(`desktop player: CPU ${(desktop.cpu * 100).toFixed(1)} %`);
    const sites = [['after', site], ...(options.before ? [['before', before]] : [])];
    const file = join(options.data, 'desktop-mode2.rec');
    drawing = Object.fromEntries(sites.map(([name]) => [name, { cpu: [], av: [], withServers: [] }]));
    for (let run = 0; run < options.runs; ++run) {
      for (const [name, url] of run % 2 ? [...sites].reverse() : sites) {
        const { page: cpu, others } = await cpuPlayingWith(browser, url, file, 30, serverTicks);
        drawing[name].cpu.push(cpu);
        drawing[name].withServers.push(cpu + others);
        console.error(`run ${run + 1}, ${name}: page CPU ${(cpu * 100).toFixed(1)} %` +
          (servers.length ? `, with the sound server ${((cpu + others) * 100).toFixed(1)} %` : ''));
      }
      if (options.display) {
        const window = await desktopWindowRun();
        windowRuns.push(window);
        console.error(`run ${run + 1}, desktop player in a window: ${(window.all * 100).toFixed(1)} % (the player alone ${(window.player * 100).toFixed(1)} %)`);
      }
    }
    for (const [name, url] of options['av-seconds'] > 0 ? sites : []) {
      const { offsets } = await avOffsets(browser, url, file, options['av-seconds']);
      drawing[name].av = offsets;
      console.error(`${name}: A/V p50 ${percentile(offsets, 50).toFixed(1)} p99 ${percentile(offsets, 99).toFixed(1)} ms`);
    }
  }
  if (wants('where')) {
    const sites = [['after', site], ...(options.before ? [['before', before]] : [])];
    const file = join(options.data, 'desktop-mode2.rec');
    for (let run = 0; run < options.runs; ++run) {
      for (const [name, url] of run % 2 ? [...sites].reverse() : sites) {
        const { threads, counts, frames } = await cpuWhere(browser, url, file, 20);
        const total = Object.values(threads).reduce((a, b) => a + b, 0);
        console.log(`run ${run + 1}, ${name}: ${(total * 100).toFixed(1)} % of a core, ${frames.toFixed(1)} frames/s`);
        for (const [key, share] of Object.entries(threads).sort((a, b) => b[1] - a[1]))
          if (share >= 0.001) console.log(`  ${(share * 100).toFixed(1).padStart(5)} %  ${key}`);
        console.log('  main thread, a second: ' + Object.entries(counts).map(([k, v]) =>
          `${k.replace('Duration', '')} ${k.endsWith('Count') ? v.toFixed(1) : `${(v * 1000).toFixed(1)} ms`}`).join(', '));
      }
    }
  }
  if (wants('av')) {
    // The A/V offset alone, with both cores busy: the site (and the build
    // given by --before), one after the other, run after run; every frame
    // shown logged into --av-log.
    const sites = [['after', site], ...(options.before ? [['before', before]] : [])];
    const file = join(options.data, 'desktop-mode2.rec');
    avRuns = Object.fromEntries(sites.map(([name]) => [name, []]));
    const rows = [['site', 'run', ...LOG_COLUMNS].join('\t')];
    for (let run = 0; run < options.runs; ++run) {
      for (const [name, url] of run % 2 ? [...sites].reverse() : sites) {
        const { offsets, log } = await avOffsets(browser, url, file, options['av-seconds']);
        avRuns[name].push(offsets);
        for (const row of log) rows.push([name, run + 1, ...row].join('\t'));
        if (options['av-log']) writeFileSync(options['av-log'], rows.join('\n') + '\n');
        const late = log.filter((r) => r[1] - r[2] > 100);
        console.error(`run ${run + 1}, ${name}: A/V p50 ${percentile(offsets, 50).toFixed(1)} p99 ${percentile(offsets, 99).toFixed(1)} ` +
          `max ${Math.max(...offsets).toFixed(1)} ms over ${offsets.length} frames; ${late.length} more than a frame late, ` +
          `frames passed ${log.reduce((n, r) => n + r[4], 0)} (changing nothing ${log.reduce((n, r) => n + r[5], 0)})`);
      }
    }
  }
  if (wants('memory')) {
    const sites = [['after', site], ...(options.before ? [['before', before]] : [])];
    memory = await memoryFigures({ sites, tool: options.tool, data: options.data, dir: webData,
      minutes: [10, 30, 90, 100] });
  }
} finally {
  await browser.quit();
  server.close();
}

const version = await (async () => { try { return execFileSync('/usr/bin/chromium', ['--version'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim(); } catch (e) { return 'chromium'; } })();
console.log(`${version}, ${options.runs} runs (medians)\n`);
if (wants('core')) {
  // Medians over the runs; the seeks as selfplay-bench takes them (the median of
  // each target over the runs, then the percentiles over the targets).
  const nativeFps = [0, 1, 2].map((m) => median(native.map((r) => r.fps[m])));
  const wasmFps = [0, 1, 2].map((m) => median(wasm.map((r) => r.fps[m])));
  const perTarget = wasm[0].seek.map((_, i) => median(wasm.map((r) => r.seek[i])));
  const wasmSeek = [percentile(perTarget, 50), percentile(perTarget, 99)];
  const nativeSeek = [0, 1].map((k) => median(native.map((r) => r.seek[k])));
  console.log('| figure | WebAssembly (chromium) | native | wasm / native |');
  console.log('|---|---|---|---|');
  for (const [mode, label] of [[2, 'decode + compose, mode 2, all frames'], [1, 'decode + compose, mode 1'], [0, 'decode + compose, mode 0 (JPEG)']])
    console.log(`| ${label} | ${wasmFps[mode].toFixed(0)} frames/s | ${nativeFps[mode].toFixed(0)} frames/s | ${(wasmFps[mode] / nativeFps[mode]).toFixed(2)} × |`);
  for (const [k, label] of [[0, 'p50'], [1, 'p99']])
    console.log(`| seek to 200 random frames, ${label} | ${wasmSeek[k].toFixed(1)} ms | ${nativeSeek[k].toFixed(1)} ms | ${(wasmSeek[k] / nativeSeek[k]).toFixed(2)} × |`);
  console.log('');
}
if (pageResult) {
  const p = pageResult;
  const mib = (v) => `${v.toFixed(0)} MiB`;
  console.log('| figure | the page (chromium) | desktop player |');
  console.log('|---|---|---|');
  console.log(`| first picture, 10-frame recording (${(statSync(join(options.data, 'tiny-mode2.rec')).size / 1e3).toFixed(0)} kB) | ${p.firstPicture.small.toFixed(0)} ms | ${desktop.firstTiny.toFixed(0)} ms |`);
  console.log(`| first picture, 10-minute 1080p recording (${(statSync(join(options.data, 'desktop-mode2.rec')).size / 1e6).toFixed(0)} MB) | ${p.firstPicture.desktop.toFixed(0)} ms | ${desktop.firstTen.toFixed(0)} ms |`);
  console.log(`| first picture, 1080p with 30 min of 44.1 kHz stereo stored (${(p.bigSize / 1e6).toFixed(0)} MB) | ${p.firstPicture.big.toFixed(0)} ms | – |`);
  for (const minutes of [10, 30, 90])
    console.log(`| page memory above the empty page (${mib(p.memory[minutes].empty)}), ${minutes} min of 44.1 kHz stereo: all processes (private; the renderer, page and worker) | +${mib(p.memory[minutes].above)} (+${mib(p.memory[minutes].private)}; +${mib(p.memory[minutes].renderer)}) | – |`);
  console.log(`| fast play at 1080p, frames shown a second (of 50) | ${p.fast.shown.toFixed(1)} | – |`);
  console.log(`| processor time playing 1080p at 10 frames/s, share of one core | ${(p.cpu * 100).toFixed(1)} % | ${(desktop.cpu * 100).toFixed(1)} % |`);
  console.log(`| A/V offset with both cores busy, ${(options['av-seconds'] / 60).toFixed(0)} min, p50 / p99 / max (${p.av.count} frames) | ${p.av.p50.toFixed(1)} / ${p.av.p99.toFixed(1)} / ${p.av.max.toFixed(1)} ms | – |`);
}
if (drawing) {
  console.log('| figure | ' + Object.keys(drawing).map((n) => `the page, ${n}`).join(' | ') + ' | desktop player |');
  console.log('|---|' + Object.keys(drawing).map(() => '---|').join('') + '---|');
  const cells = (f) => Object.values(drawing).map(f).join(' | ');
  console.log(`| processor time playing 1080p at 10 frames/s, share of one core, median of ${options.runs} | ${cells((d) => `${(median(d.cpu) * 100).toFixed(1)} %`)} | ${(desktop.cpu * 100).toFixed(1)} % |`);
  if (servers.length)
    console.log(`| the same with the sound server${options.display ? ' (and, for the desktop player in a window, the X server)' : ''}, median of ${options.runs} | ${cells((d) => `${(median(d.withServers) * 100).toFixed(1)} %`)} | ${windowRuns.length ? `${(median(windowRuns.map((w) => w.all)) * 100).toFixed(1)} % (the player alone ${(median(windowRuns.map((w) => w.player)) * 100).toFixed(1)} %)` : '–'} |`);
  if (options['av-seconds'] > 0)
    console.log(`| A/V offset with both cores busy, ${options['av-seconds']} s, p50 / p99 / max | ${cells((d) => `${percentile(d.av, 50).toFixed(1)} / ${percentile(d.av, 99).toFixed(1)} / ${Math.max(...d.av).toFixed(1)} ms`)} | – |`);
}
if (memory) {
  console.log('| peak memory above the empty page, all / private / renderer | ' + Object.keys(memory).map((n) => `the page, ${n}`).join(' | ') + ' |');
  console.log('|---|' + Object.keys(memory).map(() => '---|').join(''));
  for (const minutes of Object.keys(Object.values(memory)[0]))
    console.log(`| ${minutes} min of 44.1 kHz stereo | ` + Object.values(memory).map((m) => `+${m[minutes].above.toFixed(0)} / +${m[minutes].private.toFixed(0)} / +${m[minutes].renderer.toFixed(0)} MiB`).join(' | ') + ' |');
}
if (avRuns) {
  console.log(`| A/V offset with both cores busy, ${options['av-seconds']} s, p50 / p99 / max | frames |`);
  console.log('|---|---|');
  for (const [name, runs] of Object.entries(avRuns))
    runs.forEach((offsets, i) => console.log(`| ${name}, run ${i + 1}: ${percentile(offsets, 50).toFixed(1)} / ` +
      `${percentile(offsets, 99).toFixed(1)} / ${Math.max(...offsets).toFixed(1)} ms | ${offsets.length} |`));
}
