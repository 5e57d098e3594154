// SPDX-License-Identifier: GPL-3.0-or-later
// The site's service worker: it keeps the site's files, so that the player
// opens without a network once it has been visited. Each request goes to the
// server first (an updated site is seen at once) and the answer is kept; when
// the server cannot be reached, the kept copy answers. Recordings never pass
// through here: the page reads them from the visitor's disk.
'use strict';

const CACHE = 'selfplay-site';
const FILES = ['index.html', 'player.css', 'player.js', 'worker.js', 'install.js', 'manifest.webmanifest',
  'icon-256.png', 'icon.svg'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

async function answer(request) {
  const cache = await caches.open(CACHE);
  try {
    const response = await fetch(request);
    if (response.ok) await cache.put(request, response.clone());
    return response;
  } catch (e) {
    // The address of the page may carry a query (the hash never reaches
    // here), or name the folder (the manifest's start is ./).
    const kept = (await cache.match(request, { ignoreSearch: true })) ||
      (request.mode === 'navigate' ? await cache.match('index.html') : undefined);
    if (kept) return kept;
    throw e;
  }
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith(answer(request));
});
