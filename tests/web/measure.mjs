// SPDX-License-Identifier: GPL-3.0-or-later
// What the browser tests and the browser benchmark (bench/web) measure of a
// browser from outside, through /proc: the memory and the processor time of
// its processes. And the long sound track both make their recordings with.
import { closeSync, openSync, readdirSync, readFileSync, writeSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

// The browser's processes: chromedriver's children, or firefox and its children.
export function browserProcesses(browser) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'latin1');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch (e) { /* gone */ }
  }
  const found = [];
  for (const todo = [browser.processRoot]; todo.length;) {
    const pid = todo.pop();
    todo.push(...(children.get(pid) || []));
    if (pid !== browser.processRoot || browser.rootIsBrowser) found.push(pid);
  }
  return found;
}

// The sum of the proportional set sizes of the browser's processes, in MiB;
// with `field` 'Pss_Anon' only their private (anonymous) memory, without the
// files and shared memory they map. Neither counts the page cache of files
// the browser reads and writes (the recording, the page's private storage):
// those pages are not mapped into its processes. With `type` ('renderer',
// the page and its worker) only the processes of that type.
export function browserMemory(browser, field = 'Pss', type = '') {
  const pattern = new RegExp(`^${field}:\\s+(\\d+)`, 'm');
  let kib = 0;
  for (const pid of browserProcesses(browser)) {
    try {
      // (Chromium writes its arguments back as one line, spaces between.
      // Firefox's renderers are its content processes of the type "tab".)
      const args = type ? readFileSync(`/proc/${pid}/cmdline`, 'latin1').split(/[\0 ]/) : [];
      if (type && !args.includes(`--type=${type}`) && !(type === 'renderer' && args.includes('-contentproc') && args.includes('tab'))) continue;
      const pss = pattern.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1'));
      if (pss) kib += Number(pss[1]);
    } catch (e) { /* gone */ }
  }
  return kib / 1024;
}

// The processor time the browser's processes have used so far (user and
// system, their waited-for children included), in clock ticks (1/100 s on Linux).
export function browserTicks(browser) {
  let ticks = 0;
  for (const pid of browserProcesses(browser)) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]);
    } catch (e) { /* gone */ }
  }
  return ticks;
}

// A WAV file of `minutes` (rounded up to whole seconds) of 44.1 kHz 16-bit
// stereo, written a second at a time: a 441 Hz tone whose phase moves on by
// a radian each second, so that no second is another's; or what `fill(s,
// buffer)` writes into the buffer for second s.
export function longWav(path, minutes, fill = null) {
  const rate = 44100;
  const seconds = Math.ceil(60 * minutes);
  const bytes = rate * 4 * seconds;
  const fmt = Buffer.alloc(16);
  fmt.writeUInt16LE(1, 0);
  fmt.writeUInt16LE(2, 2);
  fmt.writeUInt32LE(rate, 4);
  fmt.writeUInt32LE(rate * 4, 8);
  fmt.writeUInt16LE(4, 12);
  fmt.writeUInt16LE(16, 14);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0, 'latin1');
  head.writeUInt32LE(36 + bytes, 4);
  head.write('WAVEfmt ', 8, 'latin1');
  head.writeUInt32LE(16, 16);
  fmt.copy(head, 20);
  head.write('data', 36, 'latin1');
  head.writeUInt32LE(bytes, 40);
  const second = Buffer.alloc(rate * 4);
  const sine = Float64Array.from({ length: rate }, (_, i) => 8000 * Math.sin((i * 2 * Math.PI * 441) / rate));
  const cosine = Float64Array.from({ length: rate }, (_, i) => 8000 * Math.cos((i * 2 * Math.PI * 441) / rate));
  const fd = openSync(path, 'w');
  writeSync(fd, head);
  for (let s = 0; s < seconds; ++s) {
    if (fill) {
      fill(s, second);
    } else {
      // sin(a + s) = sin a cos s + cos a sin s
      const [c, d] = [Math.cos(s), Math.sin(s)];
      for (let i = 0; i < rate; ++i) {
        const v = Math.round(sine[i] * c + cosine[i] * d);
        second.writeInt16LE(v, i * 4);
        second.writeInt16LE(-v, i * 4 + 2);
      }
    }
    writeSync(fd, second);
  }
  closeSync(fd);
}

// ---- PNG pictures for the recordings the tests and benchmarks pack ----------

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
// An RGB PNG of width × height from pixel(x, y) → [r, g, b].
export function png(width, height, pixel) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x) raw.set(pixel(x, y), y * (width * 3 + 1) + 1 + x * 3);
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}
