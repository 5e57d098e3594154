// SPDX-License-Identifier: GPL-3.0-or-later
// The installed site: served over HTTPS or from this computer (a secure
// context reached over http or https), the page registers its service worker,
// which keeps the site for use without a network, and takes the .selfplay
// files a browser that knows the manifest's file handlers opens with it.
// A self-playing page (one file, from disk or any server) leaves this script
// out: it needs none of it.
'use strict';

(function () {
  if (!window.isSecureContext || !/^https?:$/.test(location.protocol)) return;
  if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('service-worker.js').then(
      () => { document.body.dataset.offline = 'ready'; },
      () => { document.body.dataset.offline = 'failed'; });
  }
  // Files opened from the file manager with the installed site.
  if ('launchQueue' in window) {
    window.launchQueue.setConsumer(async (params) => {
      const files = await Promise.all((params.files || []).map((handle) => handle.getFile()));
      if (files.length) openFiles(files);
    });
  }
})();
