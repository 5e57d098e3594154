// SPDX-License-Identifier: GPL-3.0-or-later
// The page: opens a file, keeps the clock, draws what the worker composes
// with its overlays and plays the sound. Everything about the recording's
// bytes happens in the worker (the core in WebAssembly).
'use strict';

const $ = (id) => document.getElementById(id);

// ---- the page's words ---------------------------------------------------------

// Every text of the page, one table per language. Chinese (simplified) where
// the browser asks for Chinese, English otherwise; the switch in the header
// changes it. The recording's own messages keep their Chinese text with the
// English beside it, whatever the page speaks.
const TEXTS = {
  en: {
    language: 'Language',
    intro: 'Plays self-playing screen recordings (the .exe or a recording file) in this page. ' +
      'The file stays on your computer: it is read here, piece by piece, and never uploaded.',
    holdsBefore: 'This page holds the recording ',
    holdsAfter: ' and its player: it plays here, in this browser, with nothing installed and nothing uploaded.',
    holdsPart: (section, first, last) => `It starts with section ${section}` +
      (first ? `, frames ${first} to ${last},` : '') + ' and stops at its end; the rest can be chosen here.',
    open: 'Open a recording',
    drop: 'Drop files or a folder here, or',
    choose: 'Choose files…',
    chooseFolder: 'Choose a folder…',
    shelf: 'Recordings',
    length: (time) => `Length ${time}`,
    lengthUnknown: 'Length …',
    notPlayable: 'Cannot be played',
    leftAt: (time) => `Left at ${time}`,
    watchedAll: 'Watched to the end',
    forgetOne: 'Forget',
    forgetOneTitle: 'Forget where you left off in this recording',
    resumeLabel: 'Where you left off',
    goOn: (time) => `Go on from ${time}`,
    forgetPlace: 'Forget this place',
    remembered: (n) => `This browser remembers where you left off in ${n} recording${n === 1 ? '' : 's'} ` +
      '(kept in this browser only, nothing leaves the computer).',
    forgetAll: 'Forget them all',
    player: 'Player',
    sections: 'Sections',
    section: (n) => `Section ${n}`,
    stage: 'Recording: click or press space to pause or resume',
    opening: 'Opening the sound…',
    playback: 'Playback',
    play: 'Play',
    pause: 'Pause',
    fast: 'Fast play',
    previous: '◀ Frame',
    previousTitle: 'Previous frame (←)',
    next: 'Frame ▶',
    nextTitle: 'Next frame (→)',
    position: 'Position',
    frame: 'Frame',
    go: 'Go',
    loop: 'Loop',
    speed: 'Speed',
    speedValue: (times) => `${times}×`,
    speedState: (times) => ` · ${times}×`,
    soundHeld: ' · no sound yet: click or press a key to start it',
    fullscreen: 'Full screen',
    status: (shown, count, at, length) => `Frame ${shown}/${count} · ${at}/${length}`,
    ended: ' · ended',
    fastState: ' · fast',
    paused: ' · paused',
    keys: 'Keys: space pauses and resumes, ← and → step a frame, < and > play slower and faster, f switches full screen. ' +
      'Add #playfromto(a,b) to the address to play frames a to b of a single-section recording, ' +
      '#paused to open on the first picture without playing.',
  },
  zh: {
    language: '语言',
    intro: '在本页中播放自动播放录像（.exe 或录像文件）。文件留在您的电脑上：它在这里被逐段读取，从不上传。',
    holdsBefore: '本页包含录像 ',
    holdsAfter: ' 及其播放器：它在本浏览器中播放，无需安装，也不上传任何内容。',
    holdsPart: (section, first, last) => `它从第 ${section} 节` + (first ? `第 ${first} 到 ${last} 帧` : '') +
      '开始播放，到结尾停止；其余部分可在此选择。',
    open: '打开录像',
    drop: '把文件或文件夹拖到这里，或者',
    choose: '选择文件…',
    chooseFolder: '选择文件夹…',
    shelf: '录像列表',
    length: (time) => `时长 ${time}`,
    lengthUnknown: '时长 …',
    notPlayable: '无法播放',
    leftAt: (time) => `看到 ${time}`,
    watchedAll: '已看完',
    forgetOne: '忘记',
    forgetOneTitle: '忘记这个录像看到的位置',
    resumeLabel: '上次看到的位置',
    goOn: (time) => `从 ${time} 继续观看`,
    forgetPlace: '忘记这个位置',
    remembered: (n) => `本浏览器记着 ${n} 个录像看到的位置（只保存在本浏览器中，不会离开这台电脑）。`,
    forgetAll: '全部忘记',
    player: '播放器',
    sections: '节',
    section: (n) => `第 ${n} 节`,
    stage: '录像：单击或按空格键暂停或继续',
    opening: '正在打开声音…',
    playback: '播放',
    play: '播放',
    pause: '暂停',
    fast: '快速播放',
    previous: '◀ 上一帧',
    previousTitle: '上一帧（←）',
    next: '下一帧 ▶',
    nextTitle: '下一帧（→）',
    position: '位置',
    frame: '帧',
    go: '定位',
    loop: '循环播放',
    speed: '播放速度',
    speedValue: (times) => `${times} 倍`,
    speedState: (times) => ` · ${times} 倍速`,
    soundHeld: ' · 暂无声音：点击或按键即可开始播放声音',
    fullscreen: '全屏幕',
    status: (shown, count, at, length) => `帧 ${shown}/${count} · ${at}/${length}`,
    ended: ' · 已结束',
    fastState: ' · 快速',
    paused: ' · 已暂停',
    keys: '按键：空格键暂停和继续，← 和 → 逐帧后退和前进，< 和 > 放慢和加快播放速度，f 切换全屏幕。' +
      '在地址后加 #playfromto(a,b) 播放单节录像的第 a 到 b 帧，加 #paused 打开后停在第一幅画面。',
  },
};

function browserLanguage() {
  const asked = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || ''];
  return String(asked[0] || '').toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

let language = browserLanguage();

// A text of the page in its language (a function for texts with numbers).
function t(key, ...args) {
  const text = TEXTS[language][key];
  return typeof text === 'function' ? text(...args) : text;
}

// Puts the page's words in the language chosen: texts, hints and labels.
function applyLanguage() {
  document.documentElement.lang = language === 'zh' ? 'zh-CN' : 'en';
  $('language').value = language;
  for (const element of document.querySelectorAll('[data-text]')) element.textContent = t(element.dataset.text);
  for (const element of document.querySelectorAll('[data-text-title]')) element.title = t(element.dataset.textTitle);
  for (const element of document.querySelectorAll('[data-text-label]'))
    element.setAttribute('aria-label', t(element.dataset.textLabel));
  // A self-playing page names the recording it holds (as text).
  const holds = $('holds');
  if (holds && holds.dataset.name !== undefined) {
    const name = document.createElement('strong');
    name.textContent = holds.dataset.name;
    holds.replaceChildren(t('holdsBefore'), name, t('holdsAfter'));
    const part = exportedPart();
    if (part) holds.append(' ', t('holdsPart', part.section + 1, part.from === '' ? 0 : +part.from + 1, +part.to + 1));
  }
  // Texts made as the page plays.
  document.querySelectorAll('#section-list button').forEach((button, i) => {
    if (button.dataset.unnamed) button.textContent = t('section', i + 1);
  });
  if (document.body.dataset.state) setState(document.body.dataset.state);
  showSpeeds();
  showStatus();
  shelf.items.forEach(showShelfItem);
  showOffer();
  showMemory();
}

// The stage shows the frame as layers stacked in one box of the picture's
// shape: the screen (the composed picture), above it the caption and the
// time label, each a canvas of the text's size at its place, and above them
// the cursor's drawn part and the part that inverts what lies under it, each
// a canvas of the icon's size at the cursor's place. A frame puts only its
// damaged rectangle on the screen, once (no copy of the picture is kept
// besides); a changed time label draws its own small canvas; a glide step
// only moves the cursor's layers (and, for an icon that inverts, draws its
// inverting part again against what now lies under it). Every layer is
// blended normally: a "difference" blend in the page's style would make the
// browser's compositor redraw the whole stage for every change, which in
// software costs more than all the rest. composedPicture() stacks them alike.
const screen = $('screen');
// Opaque: the core's pictures are, and the compositor need not blend it.
const view = screen.getContext('2d', { alpha: false });
const captionLayer = $('caption');
const labelLayer = $('time-label');
const iconOver = $('cursor-over');
const iconInvert = $('cursor-invert');
const layers = [
  { canvas: screen, x: 0, y: 0 },
  { canvas: captionLayer, x: 0, y: 0 },
  { canvas: labelLayer, x: 0, y: 0 },
  { canvas: iconOver, x: 0, y: 0 },
  { canvas: iconInvert, x: 0, y: 0 },
];
const cursorLayers = layers.slice(3);
// The icon's inverting pixels (its colour where it inverts, alpha 255; 0
// elsewhere), when it has any; the layer shows what they make of the pixels
// under them.
const inverting = { mask: null, width: 0, height: 0, scratch: document.createElement('canvas') };

const page = {
  worker: null,
  fileName: '',
  sections: [],
  multiSection: false,
  section: -1,
  info: null,        // the section being played
  frame: null,       // the frame shown: what the worker said about it
  resync: false,     // the next frame restarts the clock and the sound
  shownAt: 0,        // when it was shown, on the clock (for the cursor glide)
  next: 0,           // the frame due next on the clock: the one held, else the one the next tick composes
  held: null,        // the worker's answer composed ahead, drawn when it is due (see schedule)
  playing: false,
  fast: false,
  speed: 100,        // the playback speed, in percent of the recorded pace (see setSpeed)
  speeds: [],        // the speeds offered: the core's list
  ended: false,
  pending: 0,        // requests the worker has not answered yet
  anchorTime: 0,     // the clock: frame anchorFrame is due at anchorTime (ms)
  anchorFrame: 0,
  timer: 0,
  glideTimer: 0,     // the glide's timer, while one is set
  drawnStep: 0,      // the glide step drawn last
  loop: false,
  audio: null,       // AudioContext
  track: null,       // the section's unpacked track: { channels, rate, frames }
  soundState: 'none', // 'unpacking' while the worker unpacks it, then 'ready'
  soundStore: '',    // where the worker keeps it: 'file' (private file storage) or 'place' (none: read in place)
  noStore: false,    // the worker keeps no track even where it could (tests of the path without storage)
  sound: null,       // the track playing: see startSound
  soundGeneration: 0,
  soundHeld: false,  // the browser has not let the sound start (see allowSound)
  soundStartWait: 1000, // ms a sound may take to start before it counts as held back
  messageKinds: new Map(), // the messages shown: text → { count, counter }
  otherMessages: 0,  // messages beyond the lines shown
  wanted: null,      // a jump asked for while a frame was on its way: made when it arrives
  seekHeld: false,   // the seek bar is being moved: playback does not move it
  address: readAddress(),
  start: null,       // the part of a self-playing page (see exportedPart), while it plays
  current: null,     // the recording open: its key, sections and the place offered (see newCurrent)
  shelf: null,       // the shelf (set below)
  slicesTaken: null, // while a page hands its slices over: called when the worker has taken a batch
};

// The sound's clock: the audio context's time of what is heard now, in ms.
page.audioNow = () => {
  const audio = page.audio;
  const stamp = audio.getOutputTimestamp ? audio.getOutputTimestamp() : {};
  if (!stamp.performanceTime) return audio.currentTime * 1000;
  return stamp.contextTime * 1000 + (performance.now() - stamp.performanceTime);
};

// The page's own clock, in ms.
page.pageNow = () => performance.now();

// The clock the frames follow: the sound's while it plays, else the page's.
function clockNow() {
  return page.sound && page.sound.start !== null ? page.audioNow() : page.pageNow();
}

// ---- the page address: #playfromto(a,b) and #paused ----------------------

function readAddress() {
  const text = decodeURIComponent((location.hash || '').slice(1) + ' ' + (location.search || '').slice(1));
  const range = /playfromto\(([^,()]*),([^)]*)\)?/i.exec(text);
  return {
    from: range ? range[1] : '',
    to: range ? range[2] : '',
    paused: /(^|[\s&])paused([\s&]|$)/i.test(text),
  };
}

// ---- the part a self-playing page starts with ------------------------------
// A page written for a part of its recording (one section, or frames from …
// to of one) starts with the part and stops at its end, as the video of the
// part does; the whole recording is in the page, and a section chosen in it
// plays as usual.

// The part the page was written for: { section, from, to } (from and to
// empty for a whole section), or null.
function exportedPart() {
  const holds = $('holds');
  if (!holds || !/^\d+$/.test(holds.dataset.section || '')) return null;
  const frames = /^\d+$/.test(holds.dataset.from || '') && /^\d+$/.test(holds.dataset.to || '');
  return { section: +holds.dataset.section, from: frames ? holds.dataset.from : '', to: frames ? holds.dataset.to : '' };
}

// What the worker is asked to play of section `index` for the part.
function partOf(index) {
  if (!page.start || page.start.section !== index) return null;
  return { from: page.start.from, to: page.start.to, alone: true };
}

// ---- messages ---------------------------------------------------------------

// Each kind of message is shown once for a file (the first of its kind,
// with its place), with a count of how often it came; beyond a few lines the
// rest are only counted.
const MESSAGE_LINES = 4;

function clearMessages() {
  page.messageKinds = new Map();
  page.otherMessages = 0;
  $('messages').replaceChildren();
}

function showMessages(list) {
  for (const m of list || []) {
    // A fault of the same kind at another place is counted, not shown again.
    const key = m.text || m.english;
    const known = page.messageKinds.get(key);
    if (known) {
      known.count += 1;
      if (known.counter) known.counter.textContent = ` (×${known.count})`;
      else page.otherMessages += 1;
      continue;
    }
    if (page.messageKinds.size >= MESSAGE_LINES) {
      page.messageKinds.set(key, { count: 1, counter: null });
      page.otherMessages += 1;
      let more = $('messages').querySelector('.more');
      if (!more) {
        more = document.createElement('p');
        more.className = 'message more';
        $('messages').append(more);
      }
      more.textContent = `… 另有 ${page.otherMessages} 条 · ${page.otherMessages} more`;
      continue;
    }
    const counter = document.createElement('span');
    counter.className = 'count';
    page.messageKinds.set(key, { count: 1, counter });
    const item = document.createElement('p');
    item.className = 'message';
    const chinese = document.createElement('span');
    chinese.lang = 'zh';
    chinese.textContent = m.text;
    item.append(chinese);
    if (m.english) {
      const english = document.createElement('span');
      english.className = 'english';
      english.textContent = m.english + (m.offset !== undefined ? ` (at byte ${m.offset})` : '');
      item.append(english);
    }
    item.append(counter);
    const more = $('messages').querySelector('.more');
    $('messages').insertBefore(item, more);
  }
}

// ---- opening ----------------------------------------------------------------

// A worker from a Blob: the page may be opened from disk, where a worker
// script cannot be loaded from a file. Only the worker playing is heard
// (and one that has just started, to say it is ready).
function newWorker() {
  const url = URL.createObjectURL(new Blob([`(${selfplayWorker.toString()})()`], { type: 'text/javascript' }));
  const worker = new Worker(url);
  URL.revokeObjectURL(url);
  worker.onmessage = (event) => {
    if (worker === page.worker || event.data.kind === 'ready') received(event.data);
  };
  worker.onerror = (event) => {
    event.preventDefault();
    workerFailed(worker);
  };
  return worker;
}

// A self-playing page's worker starts before the browser has read the
// slices that follow this script: it makes the module ready meanwhile, and
// the recording is opened in it (see openPage).
let earlyWorker = $('holds') && $('holds').dataset.name !== undefined ? newWorker() : null;

function startWorker(recording = null) {
  if (page.worker) page.worker.terminate();
  page.worker = recording && earlyWorker ? earlyWorker : newWorker();
  if (earlyWorker && page.worker !== earlyWorker) earlyWorker.terminate();
  earlyWorker = null;
}

// A fault inside the worker ends it, and its memory with it.
function workerFailed(worker) {
  worker.terminate();
  if (worker === earlyWorker) earlyWorker = null;
  if (worker !== page.worker) return;
  page.worker = null;
  stop();
  stopSound();
  page.playing = false;
  page.pending = 0;
  page.held = null;
  // (A page's own recording is not a file to open again: the page is.)
  const again = page.current && page.current.file && 'tail' in page.current.file ? 'Reload the page' : 'Open the file again';
  showMessages([{ text: '播放器内部错误，播放已停止。', english: `The player stopped because of an internal fault. ${again} to try once more.` }]);
  setState('failed');
}

// Opens one file; `play` starts it whatever the address says (the next one
// on the shelf), `item` is its place on the shelf.
function openFile(file, { play = false, item = null, start = null } = {}) {
  if (!file) return;
  if (!item) {
    // Opened by itself: no shelf.
    stopScan();
    shelf.items = [];
    shelf.current = -1;
    $('shelf').hidden = true;
    $('shelf-list').replaceChildren();
    delete document.body.dataset.shelf;
  }
  rememberPlace();
  stop();
  stopSound();
  clearMessages();
  page.fileName = file.name;
  page.address = readAddress(); // the address speaks of each file opened
  page.start = start;
  if (play) page.address.paused = false;
  page.current = newCurrent(file, item);
  delete document.body.dataset.placeLookedUp;
  showOffer();
  page.section = -1;
  page.info = null;
  page.frame = null;
  page.held = null;
  page.pending = 0;
  ensureAudio();
  setState('loading');
  startWorker(file.comments ? file : null);
  if (file.comments) handOver(file);
  else send({ type: 'open', file, noStore: page.noStore });
}

// ---- the recording a self-playing page holds ---------------------------------
// The page's slices (HTML comments of base64, written by the export) are its
// recording. They are handed to the worker as they stand, as text, and each
// is taken out of the page once it has gone: the worker decodes what it
// reads from them (see its sliceSource), and the text is held once. Here
// only their lengths are read, and the last bytes, for the key of the place
// remembered.
const SLICE_TAG = 'selfplay-slice ';

function decodeBase64(text) {
  if (Uint8Array.fromBase64) return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The page's recording as openFile takes it: `comments` are its slices.
function openPage(comments, name, options) {
  let size = 0;
  for (const slice of comments) {
    const length = slice.length - SLICE_TAG.length;
    const end = slice.substringData(Math.max(SLICE_TAG.length, slice.length - 2), 2);
    size += Math.floor((length * 3) / 4) - (end === '==' ? 2 : end.endsWith('=') ? 1 : 0);
  }
  let tail = null;
  try {
    const parts = [];
    for (let i = comments.length - 1, need = Math.min(size, END_BYTES); i >= 0 && need > 0; --i) {
      const bytes = decodeBase64(comments[i].data.slice(SLICE_TAG.length));
      parts.unshift(bytes.subarray(Math.max(0, bytes.length - need)));
      need -= parts[0].length;
    }
    tail = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    parts.reduce((at, p) => (tail.set(p, at), at + p.length), 0);
  } catch (e) {
    tail = null; // a slice that is no base64: the worker says so when it reads it
  }
  openFile({ name, size, tail, comments }, options);
}

// Hands the page's slices to the worker a few at a time, taking each out of
// the page as it goes, then opens the recording. Each goes as the bytes of
// its text in a buffer of its own, moved to the worker, not copied: a text
// posted as a string is copied, and the copies are let go only when the
// browser's collector next runs, which nothing in a page that only plays
// calls for soon. A batch goes once the worker has taken the one before.
const SLICES_AT_ONCE = 8;
const encoder = new TextEncoder();

async function handOver(recording) {
  const worker = page.worker;
  const comments = recording.comments;
  recording.comments = null; // (the page holds them no more)
  try {
    for (let at = 0; at < comments.length; at += SLICES_AT_ONCE) {
      const batch = comments.slice(at, at + SLICES_AT_ONCE);
      // (Each whole, its tag too: a part of the text would be copied first.)
      const texts = batch.map((slice) => {
        const text = new Uint8Array(slice.length);
        encoder.encodeInto(slice.data, text);
        slice.data = '';
        slice.remove();
        return text;
      });
      const taken = new Promise((resolve) => { page.slicesTaken = resolve; });
      worker.postMessage({ type: 'slices', texts }, texts.map((text) => text.buffer));
      comments.fill(null, at, at + batch.length);
      await taken;
      if (page.worker !== worker) return; // another file was opened meanwhile
    }
  } catch (e) {
    unreadable({ source: 'slices' });
    return;
  }
  send({ type: 'open', slices: true, noStore: page.noStore });
}

// The recording cannot be read (the worker's read failed, or the page could
// not hand its slices over): nothing more of it can be shown, and the worker
// is let go with what it holds. Not a fault of the recording's data, whatever
// the bytes that did not come would have made the core say.
function unreadable(data) {
  if (page.worker) page.worker.terminate();
  page.worker = null;
  stop();
  stopSound();
  showOpening(null);
  page.playing = false;
  page.pending = 0;
  page.held = null;
  page.wanted = null;
  const offset = data.offset === undefined ? {} : { offset: data.offset };
  showMessages([data.source === 'slices' ? {
    text: '本浏览器读不出本页所含的录像（内存不够，或本页已损坏），无法在这里播放。请在 selfplay 网站的播放器或桌面播放器中打开录像文件。',
    english: 'This browser cannot read the recording this page holds (it is short of memory, or the page is damaged), ' +
      'so it cannot play it here. Open the recording file in the selfplay site\'s player or in the desktop player instead.', ...offset,
  } : {
    text: '读取文件失败，播放已停止。',
    english: 'The file cannot be read any more (it may have been moved, changed or removed): open it again.', ...offset,
  }]);
  setState('failed');
}

// Every request carries the loop box: the core decides what follows a
// section's end by it.
function send(message) {
  if (!page.worker) return;
  page.pending += 1;
  page.worker.postMessage(Object.assign({ loop: page.loop }, message));
}

function received(data) {
  if (data.kind === 'ready') return speedsOffered(data.speeds);
  if (data.kind === 'unpacking') return unpacking(data.percent);
  if (data.kind === 'sound') return soundReady(data.result, data.store);
  if (data.kind === 'samples') return pieceArrived(data);
  if (data.kind === 'unreadable') return unreadable(data);
  if (data.kind === 'bytes') return; // asked for by a test
  if (data.kind === 'slices') return page.slicesTaken && page.slicesTaken(data.count);
  page.pending = Math.max(0, page.pending - (data.kind === 'section' && data.result.ok ? 0 : 1));
  if (data.kind === 'opened') opened(data.result);
  else if (data.kind === 'section') sectionLoaded(data.result);
  else if (data.kind === 'frame') frameArrived(data);
  if (page.wanted && page.pending === 0) {
    const action = page.wanted;
    page.wanted = null;
    action();
    // Playing on, unless the action asked for a frame itself.
    if (page.pending === 0) schedule();
  }
}

function opened(result) {
  showMessages(result.messages);
  if (!result.ok) {
    $('player').hidden = true;
    setState('failed');
    return;
  }
  page.sections = result.sections;
  page.multiSection = result.multiSection;
  if (page.current) {
    page.current.sections = result.sections;
    lookUpPlace();
  }
  const list = $('section-list');
  list.replaceChildren();
  result.sections.forEach((s, i) => {
    const item = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = s.name || t('section', i + 1);
    if (!s.name) button.dataset.unnamed = '1';
    button.addEventListener('click', () => {
      page.start = null; // a section chosen plays as usual
      loadSection(i);
    });
    item.append(button);
    list.append(item);
  });
  $('sections').hidden = !result.multiSection;
  $('player').hidden = false;
  loadSection(page.start && page.start.section < result.sections.length ? page.start.section : 0);
}

function loadSection(index) {
  stop();
  stopSound();
  page.track = null;
  page.soundState = 'none';
  page.wanted = null;
  showOpening(null);
  page.section = index;
  page.frame = null; // none of this section yet
  page.held = null;  // the section's first picture is whole
  page.ended = false;
  document.querySelectorAll('#section-list button').forEach((b, i) => {
    if (i === index) b.setAttribute('aria-current', 'true');
    else b.removeAttribute('aria-current');
  });
  setState('loading');
  const range = partOf(index) || (page.multiSection ? {} : { from: page.address.from, to: page.address.to });
  send({ type: 'section', index, ...range });
}

function sectionLoaded(info) {
  showMessages(info.messages);
  if (!info.ok) {
    // The player goes on with the next section that can be played.
    if (page.multiSection && page.section + 1 < page.sections.length) loadSection(page.section + 1);
    else {
      $('player').hidden = true; // nothing of the file to show
      setState('failed');
    }
    return;
  }
  page.info = info;
  page.loop = info.loop;
  $('loop').checked = info.loop;
  document.title = `${info.title || page.fileName} — selfplay`;
  setPictureSize(info.width, info.height);
  const back = info.backColor >>> 0;
  $('stage').style.backgroundColor = `rgb(${back & 255}, ${(back >> 8) & 255}, ${(back >> 16) & 255})`;
  const seek = $('seek');
  seek.max = String(Math.max(0, info.frameCount - 1));
  $('frame-number').max = String(info.frameCount);
  const marks = $('index-points');
  marks.replaceChildren(...info.indexPoints.map((f) => Object.assign(document.createElement('option'), { value: f })));
  page.fast = false;
  $('fast').setAttribute('aria-pressed', 'false');
  page.playing = !page.address.paused;
  page.resync = true;
  page.address.paused = false; // only the first picture of the file waits
  // The worker unpacks the track after the first picture; the clock waits for it.
  page.soundState = info.hasSound ? 'unpacking' : 'none';
}

// ---- sound ------------------------------------------------------------------

function ensureAudio() {
  if (!page.audio) {
    try {
      // Pieces of seconds are scheduled ahead: the output may run with the
      // larger buffers meant for playback, which wake the browser's audio
      // threads half as often as the default for interaction. The clock
      // reads what is heard (getOutputTimestamp), so the pictures keep in step.
      page.audio = new AudioContext({ latencyHint: 'playback' });
    } catch (e) {
      page.audio = null;
    }
  }
  return page.audio;
}

// The opening window: the worker unpacks the section's track.
function showOpening(percent) {
  $('opening').hidden = percent === null;
  if (percent !== null) $('opening-bar').value = percent;
}

function unpacking(percent) {
  if (page.soundState === 'unpacking') showOpening(percent);
}

function soundReady(result, store) {
  showMessages(result.messages);
  showOpening(null);
  page.soundStore = store;
  page.track = result.ok && result.frames > 0 ? result : null;
  page.soundState = page.track ? 'ready' : 'none';
  // The first picture has been waiting for its sound.
  if (page.frame && !page.resync) startClock(page.frame.frame);
}

const PIECE_SECONDS = 2;  // the track is played in pieces this long,
const AHEAD_SECONDS = 6;  // asked for while less than this is scheduled
const START_MS = 50;      // the first piece sounds this long after it arrives

// The sound from the start of frame `frame` (frameInterval × frame ms into
// the track); false when there is none to play there. Its clock starts when
// the first piece arrives.
function startSound(frame) {
  stopSound();
  const track = page.track;
  if (!track || !page.audio || page.fast) return false;
  if (page.soundHeld) return false;
  const first = Math.round((page.info.frameInterval * frame * track.rate) / 1000);
  if (first >= track.frames || page.audio.state === 'closed') return false;
  if (page.audio.state !== 'running') {
    page.audio.resume().catch(() => {});
    watchSoundStart(page.soundGeneration + 1);
  }
  // next: the track's sample frame the next piece begins with; played: the
  // sample frames the pieces asked for so far give at the sound's speed.
  page.sound = { generation: ++page.soundGeneration, frame, first, next: first, played: 0, speed: page.speed, start: null,
    sources: [], asked: false, ended: false };
  feedSound();
  return true;
}

// Asks for the next piece while less than AHEAD_SECONDS are scheduled.
function feedSound() {
  const sound = page.sound;
  if (!sound || sound.asked || sound.ended) return;
  const rate = page.track.rate;
  if (sound.start !== null && sound.start + (sound.played * 1000) / rate - page.audioNow() > AHEAD_SECONDS * 1000)
    return;
  if (!page.worker) return;
  sound.asked = true;
  // As much of the track as plays PIECE_SECONDS at the sound's speed; the
  // first piece starts the worker's time stretcher afresh.
  page.worker.postMessage({ type: 'samples', from: sound.next, frames: Math.round((rate * PIECE_SECONDS * sound.speed) / 100),
    speed: sound.speed, restart: sound.next === sound.first, generation: sound.generation });
}

function pieceArrived(data) {
  const sound = page.sound;
  if (!sound || data.generation !== sound.generation) return; // stopped since
  sound.asked = false;
  if (data.messages && data.messages.length) showMessages(data.messages);
  const audio = page.audio;
  if (sound.start === null) {
    // The clock starts: the frame's sound is heard at sound.start.
    sound.start = audio.currentTime * 1000 + START_MS;
    page.anchorTime = sound.start + (page.next - sound.frame) * period();
    page.anchorFrame = page.next;
    page.shownAt = sound.start + (page.frame.frame - sound.frame) * period();
    schedule();
  }
  if (data.frames > 0) {
    const buffer = new AudioBuffer({ length: data.frames, numberOfChannels: data.channels, sampleRate: data.rate });
    for (let c = 0; c < data.channels; ++c)
      buffer.copyToChannel(new Float32Array(data.samples, c * data.frames * 4, data.frames), c);
    const source = audio.createBufferSource();
    source.buffer = buffer;
    source.connect(audio.destination);
    const when = (sound.start + (sound.played * 1000) / data.rate) / 1000;
    // A piece that comes late starts where the sound is now.
    const late = Math.max(0, audio.currentTime - when);
    if (late < buffer.duration) source.start(when + late, late);
    source.onended = () => {
      const i = sound.sources.indexOf(source);
      if (i >= 0) sound.sources.splice(i, 1);
    };
    sound.sources.push(source);
  }
  sound.played += data.frames;
  sound.next = data.from + data.read;
  if (data.read === 0 || sound.next >= page.track.frames) sound.ended = true;
  feedSound();
}

function stopSound() {
  if (!page.sound) return;
  for (const source of page.sound.sources) {
    try { source.stop(); } catch (e) { /* never started */ }
    source.disconnect();
  }
  page.sound = null;
}

// ---- sound the browser holds back --------------------------------------------
// A browser lets a page sound only once the visitor has clicked or pressed a
// key on it (a page opened by a double-click has not), and a browser without
// a sound device never starts it. A sound that has not started after
// page.soundStartWait ms is given up: the pictures follow the page's clock,
// the status says why, and the first click or key starts the sound from the
// frame shown.

function watchSoundStart(generation) {
  setTimeout(() => {
    const sound = page.sound;
    if (!sound || sound.generation !== generation || page.audio.state === 'running') return;
    page.soundHeld = true;
    showStatus();
    if (!page.resync) startClock(page.frame.frame); // else the frame on its way starts it
  }, page.soundStartWait);
}

function allowSound() {
  if (!page.soundHeld || !page.audio) return;
  page.audio.resume().then(() => {
    if (!page.soundHeld || page.audio.state !== 'running') return;
    page.soundHeld = false;
    showStatus();
    if (!page.info || !page.frame || !page.playing || page.ended || page.fast) return;
    if (!page.resync) startClock(page.frame.frame);
  }, () => {});
}
document.addEventListener('pointerdown', allowSound, true);
document.addEventListener('keydown', allowSound, true);

// ---- the clock --------------------------------------------------------------

// The recording's time on the clock: `ms` of it take this long at the
// playback speed.
function wallMs(ms) {
  return (ms * 100) / page.speed;
}

// A frame's time on the clock: its interval at the playback speed; fast play
// keeps its own pace.
function period() {
  const interval = Math.max(1, page.info.frameInterval);
  return page.fast ? Math.max(1, Math.floor(interval / 5)) : wallMs(interval);
}

// Starts the clock with the sound of frame `frame` (the frame shown, or the
// next one on resuming): the next frame is due (next − frame) periods later,
// the ones after it a period apart. With a track the sound's clock leads and
// starts with its first piece; without, the page's clock.
function startClock(frame) {
  stopSound();
  if (!page.playing || page.ended) return;
  if (page.soundState === 'unpacking') return; // it starts when the track is ready
  if (!startSound(frame)) {
    const now = page.pageNow();
    page.anchorTime = now + (page.next - frame) * period();
    page.anchorFrame = page.next;
    page.shownAt = now + (page.frame.frame - frame) * period();
  }
  schedule();
}

// How long the page waits at most before it looks at the clock again (the
// sound's clock is not the timer's).
const CLOCK_LOOK_MS = 100;

function stop() {
  clearTimeout(page.timer);
  page.timer = 0;
}

// The clock runs: playing, with the sound's first piece arrived (or no sound).
function clockRuns() {
  return page.info && page.playing && !page.ended && page.soundState !== 'unpacking' && !(page.sound && page.sound.start === null);
}

// When frame `frame` is due on the clock.
function dueTime(frame) {
  return page.anchorTime + (frame - page.anchorFrame) * period();
}

// The frames are composed ahead, as a video player decodes ahead: as soon as
// a frame is drawn the worker is asked for the next one, which the page
// holds and draws when it is due. So a frame's trip through the worker takes
// place while the one before is on the screen, and on its due time the page
// only draws it. At most one answer is held or on its way.
function schedule() {
  stop();
  if (!clockRuns()) return;
  if (!page.held) {
    if (page.pending === 0 && !page.wanted) askNext();
    return;
  }
  const due = dueTime(page.next);
  page.timer = setTimeout(() => {
    page.timer = 0;
    feedSound();
    if (clockNow() < due) return schedule();
    showHeld();
  }, Math.min(CLOCK_LOOK_MS, Math.max(0, due - clockNow())));
}

// Asks the worker for the frame due next: a tick.
function askNext() {
  // Periods that have gone by since the frame was due, and those that will
  // have by the time it is drawn: the core passes as many frames more in
  // the same step (skipping those that change nothing, composing the
  // others) and the page draws only the last, the frame due when it is
  // drawn. So the pictures are back with the sound at once after the page
  // went without the processor, and a page that needs more than a period
  // for a frame draws fewer frames instead of falling behind. Asked ahead,
  // the frame is not due yet: none has gone by. (Fast play, with no sound
  // to keep to, draws as many frames as it can.)
  const late = clockNow() + (page.fast ? 0 : page.expectedTrip()) - dueTime(page.next);
  page.tickSentAt = performance.now();
  send({ type: 'tick', missed: Math.max(0, Math.floor(late / period())) });
}

// How long a tick takes from being sent to its frame on the page (drawn, or
// held until it is due): the median of the last few (one long wait does not
// move it), at most a period, so that the frame asked for is never more than
// one ahead of the clock.
const TRIPS_KEPT = 5;
page.trips = [];
page.tickSentAt = 0;
page.expectedTrip = () => {
  if (!page.trips.length || !page.info) return 0;
  const sorted = [...page.trips].sort((a, b) => a - b);
  return Math.min(sorted[sorted.length >> 1], period() - 1);
};

function tripEnded() {
  if (!page.tickSentAt) return;
  page.trips.push(performance.now() - page.tickSentAt);
  if (page.trips.length > TRIPS_KEPT) page.trips.shift();
  page.tickSentAt = 0;
}

// The worker's answer: drawn at once when it is due (or starts the clock),
// else held until it is. Every answer is drawn, none dropped but for a jump's
// (whose answer is a whole picture): the worker composed it onto its picture,
// and the next answer holds only what changed after it.
function frameArrived(data) {
  const result = data.result;
  const frame = result.end ? page.next : result.frame;
  if (page.resync || (clockRuns() && dueTime(frame) <= clockNow())) return showFrame(data);
  page.held = data;
  page.next = frame;
  tripEnded();
  schedule();
}

// The frame held, drawn now (at its due time, or stepped to).
function showHeld() {
  const data = page.held;
  page.held = null;
  showFrame(data);
}

function showFrame(data) {
  const result = data.result;
  showMessages(result.messages);
  if (result.end) {
    page.tickSentAt = 0;
    endOfSection(result.after);
    return;
  }
  page.frame = result;
  page.next = result.next;
  page.shownAt = clockNow();
  // Playing on, the frame's glide starts when it was due on the clock (a
  // frame that came late, or caught up, has its cursor where the sound is).
  if (!page.resync && clockRuns()) page.shownAt = Math.min(page.shownAt, dueTime(result.frame));
  const part = result.part;
  if (part.width > 0 && part.height > 0)
    view.putImageData(new ImageData(new Uint8ClampedArray(data.pixels, 0, part.width * part.height * 4), part.width, part.height), part.x, part.y);
  // The pixels' buffer goes back to the worker for a later frame.
  if (data.pixels) page.worker.postMessage({ type: 'spare', buffer: data.pixels }, [data.pixels]);
  if (data.icon) setIcon(data.icon);
  drawOverlays();
  showStatus();
  tripEnded();
  rememberPlace({ now: !page.playing });
  if (page.resync) {
    // The first frame of a section or after a jump: the clock and the sound start here.
    page.resync = false;
    setState(page.playing ? 'playing' : 'paused');
    startClock(result.frame);
  } else {
    schedule();
  }
  startGlide();
}

// At the end of a section: what the core said follows it.
function endOfSection(after) {
  stopSound();
  if (after === 'restart') {
    // Again from the start: the seek bar's first index point.
    sendJump(page.info.indexPoints.length ? { type: 'point', point: 0 } : { type: 'jump', frame: 0 });
  } else if (after === 'next') {
    loadSection(page.section + 1);
  } else if (after === 'first') {
    loadSection(0);
  } else {
    finish();
  }
}

function finish() {
  page.playing = false;
  page.ended = true;
  stop();
  setState('ended');
  showStatus();
  rememberPlace({ done: true });
  playNextOnShelf();
}

// ---- drawing ----------------------------------------------------------------

// What the text and cursor layers show now, so that only what changes is
// drawn or moved.
const drawn = {
  caption: '',     // the caption drawn, as the section describes it
  label: '',       // the time label drawn, as the frame describes it
  cursor: '',      // the cursor's place and icon
};

// Sizes the screen to the picture (which clears it) and tells the page's
// style the size, so that the stacked layers scale as one.
function setPictureSize(width, height) {
  screen.width = width;
  screen.height = height;
  const box = $('picture').style;
  box.setProperty('--w', String(width));
  box.setProperty('--h', String(height));
  drawn.caption = drawn.label = drawn.cursor = '';
  drawTextLayer(layers[1], null);
  drawTextLayer(layers[2], null);
  placeCursor();
}

// The frame as the stage shows it: the layers stacked at their places, at
// the picture's size (what the stage shows, unscaled).
function composedPicture() {
  const c = document.createElement('canvas');
  c.width = screen.width;
  c.height = screen.height;
  const g = c.getContext('2d');
  for (const { canvas, x, y } of layers) {
    if (canvas.hidden || !canvas.width || !canvas.height) continue;
    g.drawImage(canvas, x, y);
  }
  return c;
}
page.composedPicture = composedPicture;

// A layer's canvas at (x, y) of the picture, or hidden without a place. The
// style places it in percent of the picture's box and of its own size, so
// that it scales with the screen.
function placeLayer(layer, place) {
  const canvas = layer.canvas;
  canvas.hidden = !place || !canvas.width || !canvas.height;
  if (canvas.hidden) return;
  [layer.x, layer.y] = place;
  canvas.style.width = `${(100 * canvas.width) / screen.width}%`;
  canvas.style.height = `${(100 * canvas.height) / screen.height}%`;
  canvas.style.transform = `translate(${(100 * layer.x) / canvas.width}%, ${(100 * layer.y) / canvas.height}%)`;
}

// The cursor's layers at (x, y) of the picture, or hidden without a place.
function placeCursor(place = null) {
  for (const layer of cursorLayers) placeLayer(layer, place);
  drawInverting();
}

function setIcon(icon) {
  iconOver.width = icon.width;
  iconOver.height = icon.height;
  if (icon.width > 0 && icon.height > 0)
    iconOver.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(icon.over), icon.width, icon.height), 0, 0);
  // The inverting part: a layer only for an icon that has one.
  const mask = new Uint8ClampedArray(icon.invert);
  let any = false;
  for (let i = 3; i < mask.length && !any; i += 4) any = mask[i] !== 0;
  inverting.mask = any ? mask : null;
  inverting.width = iconInvert.width = any ? icon.width : 0;
  inverting.height = iconInvert.height = any ? icon.height : 0;
  drawn.cursor = ''; // placed again, also in place
}

// The cursor's inverting layer drawn against what lies under it now (the
// screen, the texts and the cursor's drawn part): each inverting pixel is the
// difference of the pixel under it and the icon's colour there (for white,
// the inversion the icon asks for).
function drawInverting() {
  const layer = cursorLayers[1];
  if (!inverting.mask || iconInvert.hidden) return;
  const { width: w, height: h, scratch, mask } = inverting;
  const { x, y } = layer;
  scratch.width = w; // which clears it
  scratch.height = h;
  const g = scratch.getContext('2d', { willReadFrequently: true });
  const left = Math.max(0, x), top = Math.max(0, y);
  const right = Math.min(screen.width, x + w), bottom = Math.min(screen.height, y + h);
  if (right > left && bottom > top) g.putImageData(view.getImageData(left, top, right - left, bottom - top), left - x, top - y);
  for (const over of [layers[1], layers[2], cursorLayers[0]])
    if (!over.canvas.hidden && over.canvas.width && over.canvas.height) g.drawImage(over.canvas, over.x - x, over.y - y);
  const under = g.getImageData(0, 0, w, h).data;
  const out = new ImageData(w, h);
  const pixels = out.data;
  for (let i = 0; i < pixels.length; i += 4) {
    if (!mask[i + 3]) continue;
    pixels[i] = Math.abs(under[i] - mask[i]);
    pixels[i + 1] = Math.abs(under[i + 1] - mask[i + 1]);
    pixels[i + 2] = Math.abs(under[i + 2] - mask[i + 2]);
    pixels[i + 3] = 255;
  }
  iconInvert.getContext('2d').putImageData(out, 0, 0);
}

function fontOf(pixels, name, bold, italic) {
  const faces = [name, '宋体', 'SimSun', 'WenQuanYi Zen Hei', 'Noto Sans CJK SC', 'sans-serif']
    .filter(Boolean).map((f) => (f === 'sans-serif' ? f : `"${f.replace(/"/g, '')}"`));
  return `${italic ? 'italic ' : ''}${bold ? 'bold ' : ''}${pixels}px ${faces.join(', ')}`;
}

// The rectangle a text drawn by drawText covers, with a margin for
// antialiasing and the underline.
function textBox(view, text, x, y, font) {
  view.font = font;
  view.textBaseline = 'top';
  const m = view.measureText(text);
  const left = Math.floor(x - Math.max(0, m.actualBoundingBoxLeft)) - 2;
  const top = Math.floor(y - Math.max(0, m.actualBoundingBoxAscent)) - 2;
  const right = Math.ceil(x + Math.max(m.width, m.actualBoundingBoxRight)) + 2;
  const bottom = Math.ceil(y + m.actualBoundingBoxDescent) + 3;
  return [left, top, right - left, bottom - top];
}

// A text with its top-left corner at (x, y).
function drawText(view, text, x, y, font, color, underline, strikeOut) {
  view.font = font;
  view.fillStyle = color;
  view.textBaseline = 'top';
  view.fillText(text, x, y);
  if (underline || strikeOut) {
    const m = view.measureText(text);
    const height = m.actualBoundingBoxDescent;
    view.fillRect(x, y + (underline ? height : height / 2), m.width, 1);
  }
}

// A text layer (the caption's or the time label's) showing `text` ({ text,
// x, y, font, color, underline, strikeOut }): a canvas of the text's box at
// its place, or hidden for none.
function drawTextLayer(layer, text) {
  const canvas = layer.canvas;
  if (!text || !text.text) {
    canvas.width = canvas.height = 0;
    placeLayer(layer, null);
    return;
  }
  const g = canvas.getContext('2d');
  const [left, top, width, height] = textBox(g, text.text, text.x, text.y, text.font);
  canvas.width = Math.max(1, width); // which clears it
  canvas.height = Math.max(1, height);
  drawText(g, text.text, text.x - left, text.y - top, text.font, text.color, text.underline, text.strikeOut);
  placeLayer(layer, [left, top]);
}

// What changed on the stage besides the picture: the caption (a new
// section's), the time label, the cursor's place.
function drawOverlays() {
  if (!page.info || !page.frame) return;
  const c = page.info.caption;
  const caption = JSON.stringify(c);
  if (caption !== drawn.caption) {
    drawTextLayer(layers[1], c.text ? { text: c.text, x: c.x, y: c.y, font: fontOf(c.pixels, c.font, c.bold, c.italic), color: c.color,
      underline: c.underline, strikeOut: c.strikeOut } : null);
    drawn.caption = caption;
  }
  const l = page.frame.timeLabel;
  const label = l ? `${l.text}|${l.x}|${l.y}|${l.pixels}|${l.color}` : '';
  if (label !== drawn.label) {
    drawTextLayer(layers[2], l ? { text: l.text, x: l.x, y: l.y, font: fontOf(l.pixels, '', true, false),
      color: `#${l.color.toString(16).padStart(6, '0')}` } : null);
    drawn.label = label;
  }
  // An inverting cursor that stays where it was inverts the new pixels under it.
  if (!drawCursor()) drawInverting();
}

// The glide step due now: the core gives the cursor's place at every step;
// the clock picks one. Paused, fast or waiting for the sound, it stands where
// the frame shows it.
function glideStep(cursor) {
  const { places, stepTime } = cursor.glide;
  if (!gliding()) return 0;
  return Math.min(places.length - 1, Math.max(0, Math.floor((clockNow() - page.shownAt) / wallMs(stepTime))));
}

function gliding() {
  return page.playing && !page.fast && !(page.sound && page.sound.start === null);
}

// The cursor's layers moved to the glide step due now.
function drawCursor() {
  const cursor = page.frame.cursor;
  page.drawnStep = cursor ? glideStep(cursor) : 0;
  const place = cursor ? cursor.glide.places[page.drawnStep] : null;
  const now = String(place);
  if (now === drawn.cursor) return false;
  placeCursor(place);
  drawn.cursor = now;
  return true;
}

// One glide timer at most, set for the time the next step is due: it moves
// the cursor when the step changes and ends at the frame's last step. (No
// animation frames: those would wake the page at the display's rate for a
// cursor that moves a few times a frame.)
function startGlide() {
  stopGlide();
  const frame = page.frame;
  if (!page.playing || page.fast || !frame || !frame.cursor) return;
  const stepTime = wallMs(frame.cursor.glide.stepTime);
  // Waiting for the sound's clock to start, it looks again a step later.
  const delay = gliding() ? page.shownAt + (page.drawnStep + 1) * stepTime - clockNow() : stepTime;
  page.glideTimer = setTimeout(glide, Math.max(1, Math.min(stepTime, Math.ceil(delay))));
}

function stopGlide() {
  clearTimeout(page.glideTimer);
  page.glideTimer = 0;
}

function glide() {
  page.glideTimer = 0;
  const frame = page.frame;
  if (!page.playing || page.fast || !frame || !frame.cursor) return;
  const step = glideStep(frame.cursor);
  if (step !== page.drawnStep) drawCursor();
  if (step < frame.cursor.glide.places.length - 1) startGlide();
}

function formatTime(frame) {
  const ms = frame * page.info.frameInterval;
  const seconds = Math.floor(ms / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

// What the status line says now: it and the seek bar are written only when
// they change (a write lays out and paints again). The body's data-frame and
// data-section are written every time: no rule of the page's style reads
// them, so they restyle nothing, and observers (the tests, the benchmark)
// take each write as the frame shown.
const statusShown = { text: null };
const statusElement = $('status');
const seekElement = $('seek');

function showStatus() {
  const info = page.info;
  if (!info || !page.frame) return;
  const shown = page.frame.frame;
  const text = t('status', shown + 1, info.frameCount, formatTime(shown + 1), formatTime(info.frameCount)) +
    (page.speed !== 100 && !page.fast ? t('speedState', page.speed / 100) : '') +
    (page.soundHeld && page.track && !page.fast ? t('soundHeld') : '') +
    (page.ended ? t('ended') : page.playing ? (page.fast ? t('fastState') : '') : t('paused'));
  if (text !== statusShown.text) statusElement.value = statusShown.text = text;
  // The bar as the page left it (the visitor may have moved it since).
  if (!page.seekHeld && seekElement.value !== String(shown)) seekElement.value = String(shown);
  document.body.dataset.frame = String(shown);
  document.body.dataset.section = String(page.section);
}

function setState(state) {
  document.body.dataset.state = state;
  $('pause').textContent = state === 'paused' || state === 'ended' ? t('play') : t('pause');
  $('pause').setAttribute('aria-pressed', String(state === 'paused'));
  $('pause').disabled = page.fast;
  $('fast').disabled = !page.playing;
}

// ---- commands ---------------------------------------------------------------

// A jump (step, typed frame, seek bar) asked for while a frame is on its
// way is made when it arrives; the last one asked for wins.
function whenReady(action) {
  if (!page.info || !page.frame) return;
  if (page.pending > 0) page.wanted = action;
  else action();
}

function togglePause() {
  // Also while a frame is on its way: it is held, and no other is asked for;
  // it is drawn when playing goes on (its sound starts with it) or stepped to.
  if (!page.info || !page.frame || page.fast) return; // pausing does nothing during fast play
  if (page.ended) {
    // Played to the end: play the section again.
    page.ended = false;
    page.playing = true;
    setState('playing');
    jump(0);
    return;
  }
  page.playing = !page.playing;
  if (page.playing) {
    startClock(page.next);
    startGlide();
  } else {
    stop();
    stopSound();
    rememberPlace();
  }
  setState(page.playing ? 'playing' : 'paused');
  drawCursor();
  showStatus();
}

function toggleFast() {
  // Also while a frame is on its way: the clock's period changes from the next one.
  if (!page.info || !page.frame || !page.playing) return;
  page.fast = !page.fast;
  $('fast').setAttribute('aria-pressed', String(page.fast));
  setState('playing');
  startClock(page.next);
  startGlide();
  showStatus();
}

// ---- playback speed -------------------------------------------------------------

// The speeds the core offers (percent of the recorded pace), once its worker
// has started: the menu lists them.
function speedsOffered(offered) {
  if (!offered || !Array.isArray(offered.speeds) || page.speeds.length) return;
  page.speeds = offered.speeds.slice();
  const menu = $('speed');
  menu.replaceChildren(...page.speeds.map((percent) => Object.assign(document.createElement('option'), { value: String(percent) })));
  if (!page.speeds.includes(page.speed)) page.speed = offered.normal;
  showSpeeds();
}

// The menu's words in the page's language and the speed chosen.
function showSpeeds() {
  const menu = $('speed');
  for (const option of menu.options) option.textContent = t('speedValue', Number(option.value) / 100);
  menu.value = String(page.speed);
}

// Plays at `percent` % of the recorded pace: the pictures, the cursor's
// glide and the sound (its pitch kept) follow the clock at that pace. While
// playing, it goes on from the frame shown, as after a jump there.
function setSpeed(percent) {
  if (!page.speeds.includes(percent)) return;
  if (percent === page.speed) return showSpeeds();
  page.speed = percent;
  showSpeeds();
  showStatus();
  if (!page.info || !page.frame || !page.playing || page.ended || page.fast || page.resync) return; // (a frame on its way starts the clock)
  startClock(page.frame.frame);
  startGlide();
}

// The next speed offered, slower (−1) or faster (+1).
function stepSpeed(direction) {
  const i = page.speeds.indexOf(page.speed);
  if (i >= 0) setSpeed(page.speeds[Math.max(0, Math.min(page.speeds.length - 1, i + direction))]);
}

function pauseFirst() {
  if (page.playing && !page.fast) togglePause();
}

// Asks for a frame out of the clock's order; the clock restarts with it.
function sendJump(message) {
  stop();
  stopSound();
  page.tickSentAt = 0; // its time is no tick's
  page.ended = false;
  page.resync = true;
  // A step to the next frame shows the one composed ahead, if there is one,
  // without a trip to the worker. Any other jump's answer is a whole
  // picture: the frame held is not drawn.
  if (message.type === 'tick' && page.held) return showHeld();
  page.held = null;
  send(message);
}

function jump(f) {
  sendJump({ type: 'jump', frame: f });
}

function previousFrame() {
  if (!page.info || !page.frame) return;
  pauseFirst();
  whenReady(() => {
    const f = page.frame.frame - 1;
    if (f >= 0) jump(f);
  });
}

function nextFrame() {
  if (!page.info || !page.frame) return;
  pauseFirst();
  whenReady(() => {
    if (page.next < page.info.frameCount) sendJump({ type: 'tick' });
  });
}

function typedFrame(event) {
  event.preventDefault();
  if (!page.info || !page.frame) return;
  pauseFirst();
  const text = $('frame-number').value.trim();
  const n = /^\d+$/.test(text) ? Number(text) : NaN;
  if (!(n >= 1 && n <= page.info.frameCount)) {
    showMessages([{ text: '输入的数据有误', english: `Type a frame number from 1 to ${page.info.frameCount}.` }]);
    $('frame-number').focus();
    return;
  }
  whenReady(() => {
    if (n - 1 !== page.frame.frame) jump(n - 1);
  });
}

function seekTo() {
  page.seekHeld = false;
  if (!page.info || !page.frame) return;
  const f = Number($('seek').value);
  const point = page.info.indexPoints.indexOf(f);
  whenReady(() => sendJump(point >= 0 ? { type: 'point', point } : { type: 'jump', frame: f }));
}

function toggleFullScreen() {
  if (document.fullscreenElement) document.exitFullscreen();
  else $('stage').requestFullscreen().catch(() => {});
}

// ---- the places reached: "go on where I left off" ----------------------------

// Where each recording was left, kept in this browser's localStorage and
// nowhere else. A recording is known by its size and a hash of its last
// 64 KiB, which hold its end records: a renamed copy is the same recording.
// The name is kept with the place to show it. The hash is SHA-256 through
// crypto.subtle where the page is a secure context (https, localhost, a file
// on disk), else 64-bit FNV-1a over the same bytes; the key says which.
const PLACES_KEY = 'selfplay.places';
const PLACES_KEPT = 500;       // the places of the recordings seen last; older ones are dropped
const END_BYTES = 64 * 1024;   // the part of the file the key hashes
const SAVE_EVERY_MS = 2000;    // while playing, the place is written at most this often

function readPlaces() {
  try {
    const places = JSON.parse(localStorage.getItem(PLACES_KEY) || '{}');
    return places && typeof places === 'object' && !Array.isArray(places) ? places : {};
  } catch (e) {
    return {}; // no storage here, or not ours: nothing is remembered
  }
}

function writePlaces(places) {
  const keys = Object.keys(places);
  if (keys.length > PLACES_KEPT) {
    keys.sort((a, b) => (places[b].when || 0) - (places[a].when || 0));
    for (const key of keys.slice(PLACES_KEPT)) delete places[key];
  }
  try {
    if (Object.keys(places).length) localStorage.setItem(PLACES_KEY, JSON.stringify(places));
    else localStorage.removeItem(PLACES_KEY);
  } catch (e) { /* storage full or denied: the place is not kept */ }
}

function placeOf(key) {
  const place = key ? readPlaces()[key] : null;
  return place && typeof place === 'object' ? place : null;
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// 64-bit FNV-1a in two 32-bit halves: h = (h ^ byte) × (2^40 + 0x1b3).
function fnv1a64(bytes) {
  let hi = 0xcbf29ce4, lo = 0x84222325;
  for (const byte of bytes) {
    lo ^= byte;
    const low = lo * 0x1b3; // below 2^41: exact
    hi = (Math.imul(hi, 0x1b3) + Math.floor(low / 0x100000000) + (lo << 8)) >>> 0;
    lo = low >>> 0;
  }
  return hi.toString(16).padStart(8, '0') + lo.toString(16).padStart(8, '0');
}

async function recordingKey(file) {
  // (A page's recording has its last bytes ready: see openPage.)
  const end = file.tail || new Uint8Array(await file.slice(Math.max(0, file.size - END_BYTES)).arrayBuffer());
  let hash;
  if (window.crypto && crypto.subtle) {
    try {
      hash = 'sha256-' + hex(new Uint8Array(await crypto.subtle.digest('SHA-256', end)));
    } catch (e) { /* falls back below */ }
  }
  if (!hash) hash = 'fnv1a64-' + fnv1a64(end);
  return `${hash}-${file.size}`;
}

// A length in ms as m:ss, or h:mm:ss from an hour on.
function formatMs(ms) {
  const seconds = Math.floor(Math.max(0, ms) / 1000);
  const h = Math.floor(seconds / 3600);
  const m = Math.floor(seconds / 60) % 60;
  const s = String(seconds % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

function lengthOf(sections) {
  return sections.reduce((sum, s) => sum + s.frameCount * s.frameInterval, 0);
}

// The recording open now: its key once hashed, its sections' lengths once the
// worker read them, and the place offered to go on from (until it is taken,
// forgotten or played past: meanwhile nothing older overwrites it).
function newCurrent(file, item) {
  const current = { file, item, key: null, sections: null, offer: null, forgotten: false, savedAt: 0, asked: false };
  if (item && item.key) current.key = item.key;
  else recordingKey(file).then((key) => {
    current.key = key;
    if (item) item.key = key;
    if (page.current === current) lookUpPlace();
  }, () => {});
  return current;
}

// Once the key and the sections are known: the place remembered for them.
function lookUpPlace() {
  const current = page.current;
  if (!current || !current.key || !current.sections || current.asked) return;
  current.asked = true;
  const place = placeOf(current.key);
  const ranged = (page.address.from && page.address.to) || page.start;
  if (place && !place.done && place.at > 0 && !ranged && place.section >= 0 && place.section < current.sections.length) {
    const frames = current.sections[place.section].frameCount;
    current.offer = { section: place.section, frame: Math.max(0, Math.min(frames - 1, place.frame | 0)), at: place.at };
  }
  document.body.dataset.placeLookedUp = '1';
  showOffer();
}

function showOffer() {
  const offer = page.current && page.current.offer;
  $('resume').hidden = !offer;
  if (offer) $('go-on').textContent = t('goOn', formatMs(offer.at));
}

// Where playback stands: the section, the frame and the time into the whole recording.
function placeNow() {
  const current = page.current;
  if (!current || !current.sections || !page.info || !page.frame || page.section < 0) return null;
  const before = lengthOf(current.sections.slice(0, page.section));
  return { section: page.section, frame: page.frame.frame, at: before + page.frame.frame * page.info.frameInterval };
}

function rememberPlace({ done = false, now = true } = {}) {
  const current = page.current;
  if (!current || !current.key || current.forgotten) return;
  if (page.ended && !done) return; // the end was kept as watched whole
  if (!now && performance.now() - current.savedAt < SAVE_EVERY_MS) return;
  const place = placeNow();
  if (!place) return;
  // The place offered stays until playback passes it.
  if (current.offer && !done) {
    if (place.at <= current.offer.at) return;
    current.offer = null;
    showOffer();
  }
  if (!done && place.at <= 0) return;
  current.savedAt = performance.now();
  const places = readPlaces();
  places[current.key] = { name: current.file.name, size: current.file.size, section: place.section, frame: place.frame,
    at: done ? lengthOf(current.sections) : place.at, length: lengthOf(current.sections), done, when: Date.now() };
  writePlaces(places);
  if (current.item) showShelfItem(current.item);
  showMemory();
}

function goOn() {
  const current = page.current;
  const offer = current && current.offer;
  if (!offer) return;
  current.offer = null;
  showOffer();
  const land = () => jump(offer.frame);
  if (offer.section !== page.section) {
    page.address.paused = !page.playing; // paused or playing, as before
    loadSection(offer.section);
    page.wanted = land; // made once the section's first picture is shown
  } else if (!page.frame || page.pending > 0) {
    page.wanted = land;
  } else {
    land();
  }
}

function forget(key) {
  const places = readPlaces();
  delete places[key];
  writePlaces(places);
  const current = page.current;
  if (current && current.key === key) {
    current.forgotten = true; // not written again while it stays open
    current.offer = null;
    showOffer();
  }
  for (const item of shelf.items) if (item.key === key) showShelfItem(item);
  showMemory();
}

function forgetAll() {
  writePlaces({});
  if (page.current) {
    page.current.forgotten = true;
    page.current.offer = null;
  }
  showOffer();
  shelf.items.forEach(showShelfItem);
  showMemory();
}

function showMemory() {
  const n = Object.keys(readPlaces()).length;
  $('memory').hidden = n === 0;
  $('memory-text').textContent = n ? t('remembered', n) : '';
}

// ---- the shelf: several recordings at once ----------------------------------

// Each file chosen or dropped, with its first picture, length and how far it
// was watched; one plays, and the next one starts when it ends. A worker of
// its own looks at the files one at a time (their lengths and first
// pictures) and ends when it has seen them all.
const SHELF_MOST = 500; // files of a folder beyond this are left out

const shelf = { items: [], current: -1, scanner: null, scanning: null };

const byPath = (a, b) => a.path.localeCompare(b.path, undefined, { numeric: true, sensitivity: 'base' });

function openFiles(files, paths = []) {
  const list = files.map((file, i) => ({ file, path: paths[i] || file.webkitRelativePath || file.name }))
    .filter((f) => f.file && !f.path.split('/').some((part) => part.startsWith('.')));
  if (!list.length) return;
  list.sort(byPath);
  stopScan();
  shelf.items = list.slice(0, SHELF_MOST).map((f, index) => ({
    index, file: f.file, path: f.path, key: null, sections: null, failed: false, thumbnail: null, element: null,
  }));
  $('shelf-list').replaceChildren(...shelf.items.map(shelfElement));
  $('shelf').hidden = shelf.items.length < 2;
  if (shelf.items.length > 1) {
    for (const item of shelf.items) recordingKey(item.file).then((key) => {
      item.key = key;
      showShelfItem(item);
    }, () => {});
    scanNext();
  }
  playItem(0);
}

function playItem(index, play = false) {
  const item = shelf.items[index];
  if (!item) return;
  rememberPlace();
  shelf.current = index;
  for (const other of shelf.items) {
    if (other === item) other.element.setAttribute('aria-current', 'true');
    else other.element.removeAttribute('aria-current');
  }
  document.body.dataset.shelf = String(index);
  openFile(item.file, { play, item });
}

function shelfElement(item) {
  const li = document.createElement('li');
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'shelf-play';
  const thumb = document.createElement('canvas');
  thumb.className = 'shelf-thumb';
  thumb.width = 160;
  thumb.height = 90;
  const name = document.createElement('span');
  name.className = 'shelf-name';
  name.textContent = item.path;
  const length = document.createElement('span');
  length.className = 'shelf-length';
  const watched = document.createElement('progress');
  watched.className = 'shelf-watched';
  watched.max = 1;
  const left = document.createElement('span');
  left.className = 'shelf-left';
  button.append(thumb, name, length, watched, left);
  button.addEventListener('click', () => playItem(item.index, true));
  const forgetButton = document.createElement('button');
  forgetButton.type = 'button';
  forgetButton.className = 'shelf-forget';
  forgetButton.addEventListener('click', () => item.key && forget(item.key));
  li.append(button, forgetButton);
  item.element = li;
  showShelfItem(item);
  return li;
}

// The item's words and marks, in the page's language.
function showShelfItem(item) {
  const li = item.element;
  if (!li) return;
  const length = item.sections ? lengthOf(item.sections) : null;
  li.querySelector('.shelf-length').textContent = item.failed ? t('notPlayable')
    : length === null ? t('lengthUnknown') : t('length', formatMs(length));
  if (length !== null) li.dataset.length = String(length);
  li.classList.toggle('failed', item.failed);
  const place = placeOf(item.key);
  const watched = li.querySelector('.shelf-watched');
  const left = li.querySelector('.shelf-left');
  const forgetButton = li.querySelector('.shelf-forget');
  watched.hidden = !place;
  forgetButton.hidden = !place;
  forgetButton.textContent = t('forgetOne');
  forgetButton.title = t('forgetOneTitle');
  li.dataset.watched = place ? (place.done ? 'done' : String(place.at)) : '';
  if (place) {
    const whole = place.length || length || 0;
    watched.value = place.done ? 1 : whole > 0 ? Math.min(1, place.at / whole) : 0;
    left.textContent = place.done ? t('watchedAll') : t('leftAt', formatMs(place.at));
  } else {
    left.textContent = '';
  }
  if (item.thumbnail) {
    const thumb = li.querySelector('.shelf-thumb');
    if (thumb.width !== item.thumbnail.width || thumb.height !== item.thumbnail.height) {
      thumb.width = item.thumbnail.width;
      thumb.height = item.thumbnail.height;
      thumb.getContext('2d').putImageData(item.thumbnail, 0, 0);
    }
    thumb.dataset.ready = '1';
  }
}

function scanNext() {
  const item = shelf.items.find((i) => !i.sections && !i.failed);
  if (!item) return stopScan();
  if (!shelf.scanner) {
    const url = URL.createObjectURL(new Blob([`(${selfplayWorker.toString()})()`], { type: 'text/javascript' }));
    shelf.scanner = new Worker(url);
    URL.revokeObjectURL(url);
    shelf.scanner.onmessage = (event) => scanned(event.data);
    // A file the core cannot look at ends the worker: that file cannot be
    // played, and a new worker looks at the rest.
    shelf.scanner.onerror = (event) => {
      event.preventDefault();
      const failed = shelf.scanning;
      stopScan();
      if (failed) {
        failed.failed = true;
        showShelfItem(failed);
      }
      scanNext();
    };
  }
  shelf.scanning = item;
  shelf.scanner.postMessage({ type: 'summary', id: item.index, file: item.file });
}

function scanned(data) {
  if (data.kind !== 'summary') return;
  const item = shelf.items[data.id];
  if (!item || item !== shelf.scanning) return;
  shelf.scanning = null;
  item.failed = !data.ok;
  item.sections = data.ok ? data.sections : null;
  if (data.thumbnail)
    item.thumbnail = new ImageData(new Uint8ClampedArray(data.thumbnail.pixels), data.thumbnail.width, data.thumbnail.height);
  showShelfItem(item);
  scanNext();
}

function stopScan() {
  if (shelf.scanner) shelf.scanner.terminate();
  shelf.scanner = null;
  shelf.scanning = null;
}

// At the end of a recording (its last section played, the loop box off):
// the next one on the shelf that can be played.
function playNextOnShelf() {
  for (let i = shelf.current + 1; i < shelf.items.length; ++i) {
    if (!shelf.items[i].failed) {
      playItem(i, true);
      return true;
    }
  }
  return false;
}

// The files of a drop: those of folders too, where the browser lists them.
// The entries must be taken while the drop event lasts.
async function droppedFiles(transfer) {
  const entries = Array.from(transfer.items || []).filter((i) => i.kind === 'file')
    .map((i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
  const files = Array.from(transfer.files || []);
  if (!entries.length || entries.some((e) => !e)) return { files, paths: [] };
  const found = [];
  for (const entry of entries) await collectEntry(entry, found, 0);
  return { files: found.map((f) => f.file), paths: found.map((f) => f.path) };
}

async function collectEntry(entry, found, depth) {
  if (found.length >= SHELF_MOST || entry.name.startsWith('.')) return;
  if (entry.isFile) {
    const file = await new Promise((resolve) => entry.file(resolve, () => resolve(null)));
    if (file) found.push({ file, path: entry.fullPath.replace(/^\//, '') });
  } else if (entry.isDirectory && depth < 8) {
    const reader = entry.createReader();
    for (;;) {
      const batch = await new Promise((resolve) => reader.readEntries(resolve, () => resolve([])));
      if (!batch.length) break;
      for (const child of batch) await collectEntry(child, found, depth + 1);
    }
  }
}

// ---- wiring -----------------------------------------------------------------

page.shelf = shelf;
Object.defineProperty(window, 'selfplayPage', { value: page });

// Each choice is a shelf of its own: the input is emptied once its files are
// taken (they stay readable), so the same file can be chosen again.
function chosen(event) {
  const files = Array.from(event.target.files);
  event.target.value = '';
  openFiles(files);
}
$('file').addEventListener('change', chosen);
// Folders where the browser lets a file input choose one.
if ('webkitdirectory' in $('folder')) {
  $('folder').webkitdirectory = true;
  $('folder-choice').hidden = false;
  $('folder').addEventListener('change', chosen);
}
document.addEventListener('dragover', (e) => {
  e.preventDefault();
  $('drop').classList.add('over');
});
document.addEventListener('dragleave', () => $('drop').classList.remove('over'));
document.addEventListener('drop', (e) => {
  e.preventDefault();
  $('drop').classList.remove('over');
  droppedFiles(e.dataTransfer).then(({ files, paths }) => openFiles(files, paths));
});
$('stage').addEventListener('click', togglePause);
$('pause').addEventListener('click', togglePause);
$('fast').addEventListener('click', toggleFast);
$('previous').addEventListener('click', previousFrame);
$('next').addEventListener('click', nextFrame);
$('goto').addEventListener('submit', typedFrame);
$('seek').addEventListener('input', () => { page.seekHeld = true; });
$('seek').addEventListener('change', seekTo);
$('loop').addEventListener('change', (e) => { page.loop = e.target.checked; });
$('speed').addEventListener('change', (e) => setSpeed(Number(e.target.value)));
$('fullscreen').addEventListener('click', toggleFullScreen);
$('go-on').addEventListener('click', goOn);
$('forget').addEventListener('click', () => page.current && page.current.key && forget(page.current.key));
$('forget-all').addEventListener('click', forgetAll);
// Leaving the page or its tab keeps the place reached.
addEventListener('pagehide', () => rememberPlace());
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') rememberPlace();
});
$('language').addEventListener('change', (e) => {
  language = e.target.value === 'zh' ? 'zh' : 'en';
  applyLanguage();
});
applyLanguage();
document.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  // Space pauses and resumes wherever the focus is but in a field or a menu
  // (a focused button does not take it as a click); a menu keeps its keys.
  const field = e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement;
  if (e.key === ' ' && !field) {
    e.preventDefault();
    togglePause();
  } else if (e.key === 'ArrowLeft' && !field) {
    e.preventDefault();
    previousFrame();
  } else if (e.key === 'ArrowRight' && !field) {
    e.preventDefault();
    nextFrame();
  } else if ((e.key === 'f' || e.key === 'F') && !field) {
    toggleFullScreen();
  } else if ((e.key === '<' || e.key === '>') && !(e.target instanceof HTMLInputElement) && page.info) {
    e.preventDefault();
    stepSpeed(e.key === '<' ? -1 : 1);
  }
});
