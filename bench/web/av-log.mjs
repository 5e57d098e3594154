// SPDX-License-Identifier: GPL-3.0-or-later
// Where the page's late frames come from, out of the log that
// `node bench/web/run.mjs --only av --av-log FILE` writes (one row a frame
// drawn): per site, the offsets; of the frames more than 100 ms late, how
// many were drawn one a tick with no frame passed, how long after the frame
// was due its tick was sent and how long the tick took to the screen; the
// frames passed and skipped; the gaps between frames on the page's clock and
// how often the sound's clock fell behind the page's (a stalled sound).
//
//   node bench/web/av-log.mjs FILE
import { readFileSync } from 'node:fs';
const rows = readFileSync(process.argv[2], 'utf8').trim().split('\n').map((l) => l.split('\t'));
const head = rows.shift();
const col = Object.fromEntries(head.map((h, i) => [h, i]));
const bySite = {};
for (const r of rows) (bySite[r[0]] ||= []).push(r.map((v, i) => (i < 1 ? v : v === '' ? null : Number(v))));
const pct = (v, p) => { const s = [...v].sort((a, b) => a - b); return s[Math.min(Math.max(Math.ceil((p / 100) * s.length), 1), s.length) - 1]; };
for (const [site, list] of Object.entries(bySite)) {
  const off = list.map((r) => r[col.heard] - r[col.due]);
  const late = list.filter((r) => r[col.heard] - r[col.due] > 100);
  // Of the late frames: how late the tick was sent (tickSent - due of the frame asked for first),
  // how long from the tick to the frame shown, whether the frame was shown one by one (passed 0).
  const sendLate = late.map((r) => r[col.tickSent] - r[col.due]);
  const trip = late.map((r) => r[col.heard] - r[col.tickSent]);
  const crawl = late.filter((r) => r[col.passed] === 0).length;
  // The sound's clock against the page's between frames shown: stalls of the sound.
  let soundStall = 0, worstStall = 0;
  for (let i = 1; i < list.length; ++i) {
    const dh = list[i][col.heard] - list[i - 1][col.heard], dp = list[i][col.shown] - list[i - 1][col.shown];
    if (dp - dh > 50) { soundStall += 1; worstStall = Math.max(worstStall, dp - dh); }
  }
  // Gaps on the page's clock between frames shown (main thread starved or ticks slow).
  const gaps = list.slice(1).map((r, i) => r[col.shown] - list[i][col.shown]);
  console.log(`${site}: ${list.length} frames, offset p50 ${pct(off, 50).toFixed(1)} p99 ${pct(off, 99).toFixed(1)} max ${Math.max(...off).toFixed(1)} ms`);
  console.log(`  ${late.length} more than 100 ms late; of them ${crawl} shown with no frame passed (one a tick);` +
    ` tick sent after the frame's due time: p50 ${late.length ? pct(sendLate, 50).toFixed(0) : '-'} max ${late.length ? Math.max(...sendLate).toFixed(0) : '-'} ms;` +
    ` tick to shown: p50 ${late.length ? pct(trip, 50).toFixed(0) : '-'} max ${late.length ? Math.max(...trip).toFixed(0) : '-'} ms`);
  console.log(`  frames passed ${list.reduce((n, r) => n + r[col.passed], 0)}, of them changing nothing ${list.reduce((n, r) => n + r[col.skipped], 0)};` +
    ` gaps between frames shown on the page's clock p99 ${pct(gaps, 99).toFixed(0)} max ${Math.max(...gaps).toFixed(0)} ms;` +
    ` sound clock behind the page's clock by > 50 ms between two frames: ${soundStall} times (worst ${worstStall.toFixed(0)} ms)`);
  // The longest run of consecutive late frames.
  let run = 0, longest = 0, at = -1;
  for (const r of list) { run = r[col.heard] - r[col.due] > 100 ? run + 1 : 0; if (run > longest) { longest = run; at = r[col.frame]; } }
  console.log(`  longest run of late frames: ${longest} (ending at frame ${at})`);
}
