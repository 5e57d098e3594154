// SPDX-License-Identifier: GPL-3.0-or-later
// Appended by bench/web/run.mjs to the player's own worker script (the core
// in WebAssembly and its glue, taken out of the function the site wraps it
// in), so that it sees the worker's file and calls: it opens the file as the
// player does and calls the benchmark entries of the glue (web/glue/Glue.cpp)
// instead of playing.

onmessage = async (event) => {
  await started; // the module is ready
  const data = event.data;
  if (data.type === 'open') {
    file = data.file;
    const opened = call('selfplay_open', file.size);
    const section = call('selfplay_section', 0, '', '');
    postMessage({ kind: 'opened', ok: Boolean(opened.ok !== false && section.ok),
      width: section.width, height: section.height, frames: section.frameCount });
  } else if (data.type === 'play') {
    postMessage({ kind: 'play', seconds: _selfplay_bench_play() });
  } else if (data.type === 'seek') {
    postMessage({ kind: 'seek', seconds: data.frames.map((f) => _selfplay_bench_seek(f)) });
  }
};
