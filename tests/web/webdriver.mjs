// SPDX-License-Identifier: GPL-3.0-or-later
// A small WebDriver client over chromedriver's plain HTTP interface (Node's
// own fetch), driving Debian's headless chromium: nothing to download.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class Browser {
  static async start({ chromium = '/usr/bin/chromium', chromedriver = '/usr/bin/chromedriver' } = {}) {
    const port = await freePort();
    const driver = spawn(chromedriver, [`--port=${port}`], { stdio: 'ignore' });
    const profile = mkdtempSync(join(tmpdir(), 'selfplay-web-'));
    const browser = new Browser(`http://127.0.0.1:${port}`, driver, profile);
    try {
      for (let i = 0; ; ++i) {
        try {
          const status = await (await fetch(`${browser.base}/status`)).json();
          if (status.value && status.value.ready) break;
        } catch (e) {
          if (i > 600) throw new Error('chromedriver did not start');
        }
        await sleep(100);
      }
      const session = await browser.request('POST', '/session', {
        capabilities: {
          alwaysMatch: {
            browserName: 'chrome',
            'goog:chromeOptions': {
              binary: chromium,
              args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', '--no-first-run', `--user-data-dir=${profile}`,
                '--autoplay-policy=no-user-gesture-required', '--window-size=1200,900',
                '--allow-file-access-from-files'],
            },
          },
        },
      });
      browser.session = `/session/${session.sessionId}`;
    } catch (e) {
      await browser.quit();
      throw e;
    }
    return browser;
  }

  constructor(base, driver, profile) {
    this.base = base;
    this.driver = driver;
    this.profile = profile;
    this.session = null;
  }

  async request(method, path, body) {
    const response = await fetch(this.base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${json.value && json.value.message}`);
    return json.value;
  }

  go(url) {
    return this.request('POST', `${this.session}/url`, { url });
  }

  // Runs `script` (a function body) in the page with args; returns its value.
  run(script, ...args) {
    return this.request('POST', `${this.session}/execute/sync`, { script, args });
  }

  // The same for a script that calls arguments[arguments.length - 1] when done.
  runAsync(script, ...args) {
    return this.request('POST', `${this.session}/execute/async`, { script, args });
  }

  async element(css) {
    const found = await this.request('POST', `${this.session}/element`, { using: 'css selector', value: css });
    return found[ELEMENT];
  }

  async click(css) {
    await this.request('POST', `${this.session}/element/${await this.element(css)}/click`, {});
  }

  async type(css, text) {
    await this.request('POST', `${this.session}/element/${await this.element(css)}/value`, { text });
  }

  // Keys to the focused element (WebDriver key codes, e.g. '\uE012' ←).
  async keys(text) {
    const actions = [...text].flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]);
    await this.request('POST', `${this.session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.request('DELETE', `${this.session}/actions`);
  }

  // Waits until the script returns a truthy value (polling; no time limit of
  // its own beyond a generous guard against a page that never gets there).
  async until(script, what, ...args) {
    for (let i = 0; i < 1200; ++i) {
      const value = await this.run(script, ...args);
      if (value) return value;
      await sleep(50);
    }
    throw new Error(`waited in vain for ${what}`);
  }

  async quit() {
    try {
      if (this.session) await this.request('DELETE', this.session);
    } catch (e) { /* already gone */ }
    this.driver.kill();
    rmSync(this.profile, { recursive: true, force: true });
  }
}
