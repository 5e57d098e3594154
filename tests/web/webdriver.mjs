// SPDX-License-Identifier: GPL-3.0-or-later
// Small WebDriver clients for the browser tests, nothing to download:
// Debian's headless chromium through chromedriver's plain HTTP interface
// (Node's own fetch), and Debian's headless firefox-esr through the WebDriver
// BiDi protocol it speaks itself on a WebSocket (Node's WebSocket where it
// has one, else Debian's node-ws). Both offer the same calls to the tests.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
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

// A browser the tests cannot run in: not installed here.
export class BrowserMissing extends Error {}

// Starts `name` ('chromium' or 'firefox') headless; throws BrowserMissing
// when it is not installed.
export function startBrowser(name = 'chromium', paths = {}) {
  if (name === 'firefox') return Firefox.start(paths);
  if (name === 'chromium') return Browser.start(paths);
  throw new Error(`no driver for a browser called ${name}`);
}

export class Browser {
  // headless: false opens a window on the display of the environment's DISPLAY.
  // fileAccess: false starts it as users have it, where a page opened from
  // disk gets no private file storage.
  static async start({ chromium = '/usr/bin/chromium', chromedriver = '/usr/bin/chromedriver', headless = true, fileAccess = true } = {}) {
    for (const program of [chromium, chromedriver])
      if (!existsSync(program)) throw new BrowserMissing(`${program} is not installed (Debian: chromium chromium-driver)`);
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
              args: [...(headless ? ['--headless'] : []), '--no-sandbox', '--disable-gpu', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', '--no-first-run', `--user-data-dir=${profile}`,
                '--autoplay-policy=no-user-gesture-required', '--window-size=1200,900',
                ...(fileAccess ? ['--allow-file-access-from-files'] : [])],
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
    this.name = 'chromium';
    // The browser's processes are the driver's children (the driver not counted).
    this.processRoot = driver.pid;
    this.rootIsBrowser = false;
  }

  async screenshot() {
    return Buffer.from(await this.request('GET', `${this.session}/screenshot`), 'base64');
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
  // its own beyond a generous guard against a page that never gets there,
  // about a minute, `patience` times that for a browser given long work).
  async until(script, what, ...args) {
    for (let i = 0; i < 1200 * (this.patience || 1); ++i) {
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

// ---- Firefox through WebDriver BiDi --------------------------------------------

function webSocketClass() {
  if (globalThis.WebSocket) return globalThis.WebSocket;
  const require = createRequire(import.meta.url);
  for (const where of ['ws', '/usr/share/nodejs/ws', '/usr/lib/nodejs/ws']) {
    try {
      return require(where);
    } catch (e) { /* not there */ }
  }
  throw new BrowserMissing('this node has no WebSocket and the ws module is not installed (Debian: node-ws)');
}

// What a test profile needs: no first-run pages, updates or reports, and
// sound allowed to start without a gesture (as chromium's autoplay switch).
const firefoxPrefs = {
  'app.update.disabledForTesting': true,
  'browser.aboutwelcome.enabled': false,
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'browser.startup.page': 0,
  'browser.tabs.warnOnClose': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'dom.max_script_run_time': 0,
  'extensions.update.enabled': false,
  'media.autoplay.default': 0,
  'media.autoplay.blocking_policy': 0,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
};

// A value as WebDriver classic returns it: the script's value through JSON.
const asJson = 'const json = (v) => JSON.stringify(v === undefined ? null : v);';

export class Firefox extends Browser {
  static async start({ firefox = '/usr/bin/firefox-esr' } = {}) {
    if (!existsSync(firefox)) throw new BrowserMissing(`${firefox} is not installed (Debian: firefox-esr)`);
    const WebSocket = webSocketClass();
    const port = await freePort();
    const profile = mkdtempSync(join(tmpdir(), 'selfplay-firefox-'));
    writeFileSync(join(profile, 'user.js'),
      Object.entries(firefoxPrefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
    const child = spawn(firefox, ['--headless', '--no-remote', '--profile', profile, `--remote-debugging-port=${port}`,
      '--width=1200', '--height=900', 'about:blank'], { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, MOZ_CRASHREPORTER_DISABLE: '1' } });
    const browser = new Firefox(child, profile);
    try {
      // Firefox says where it listens once it is ready.
      const address = await new Promise((resolve, reject) => {
        let said = '';
        const timer = setTimeout(() => reject(new Error(`firefox did not start: ${said.slice(-500)}`)), 120000);
        child.stderr.on('data', (data) => {
          said += data;
          const found = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(said);
          if (found) { clearTimeout(timer); resolve(found[1]); }
        });
        child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`firefox ended (${code}): ${said.slice(-500)}`)); });
      });
      child.stderr.resume();
      browser.socket = new WebSocket(`${address.replace(/\/$/, '')}/session`);
      await new Promise((resolve, reject) => {
        browser.socket.onopen = resolve;
        browser.socket.onerror = (e) => reject(new Error(`firefox's WebSocket: ${e.message || e.type}`));
      });
      browser.socket.onmessage = (event) => browser.received(JSON.parse(String(event.data)));
      browser.socket.onclose = () => browser.closed(new Error('firefox closed its WebSocket'));
      await browser.send('session.new', { capabilities: { alwaysMatch: { acceptInsecureCerts: true, unhandledPromptBehavior: { default: 'dismiss' } } } });
      browser.session = true;
      const tree = await browser.send('browsingContext.getTree', { maxDepth: 0 });
      browser.context = tree.contexts[0].context;
    } catch (e) {
      await browser.quit();
      throw e;
    }
    return browser;
  }

  constructor(child, profile) {
    super(null, child, profile);
    this.name = 'firefox';
    this.processRoot = child.pid;
    this.rootIsBrowser = true;
    this.socket = null;
    this.context = null;
    this.nextId = 1;
    this.waiting = new Map();
  }

  send(method, params) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, method });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  received(message) {
    const waiter = message.id !== undefined && this.waiting.get(message.id);
    if (!waiter) return; // an event: none is subscribed to
    this.waiting.delete(message.id);
    if (message.type === 'error') waiter.reject(new Error(`${waiter.method}: ${message.error}: ${message.message}`));
    else waiter.resolve(message.result);
  }

  closed(error) {
    for (const waiter of this.waiting.values()) waiter.reject(error);
    this.waiting.clear();
  }

  go(url) {
    return this.send('browsingContext.navigate', { context: this.context, url, wait: 'complete' });
  }

  async call(functionDeclaration, args) {
    const result = await this.send('script.callFunction', {
      functionDeclaration, awaitPromise: true, target: { context: this.context },
      arguments: [{ type: 'string', value: JSON.stringify(args) }],
    });
    if (result.type === 'exception') throw new Error(`script: ${result.exceptionDetails.text}`);
    return JSON.parse(result.result.value);
  }

  run(script, ...args) {
    return this.call(`async function (args) { ${asJson}
      return json(await (function () { ${script}\n }).apply(window, JSON.parse(args))); }`, args);
  }

  runAsync(script, ...args) {
    return this.call(`function (args) { ${asJson}
      return new Promise((done) => (function () { ${script}\n }).apply(window, JSON.parse(args).concat([(v) => done(json(v))]))); }`, args);
  }

  async element(css) {
    const found = await this.send('browsingContext.locateNodes', { context: this.context, locator: { type: 'css', value: css }, maxNodeCount: 1 });
    if (!found.nodes.length) throw new Error(`no element ${css}`);
    return { sharedId: found.nodes[0].sharedId };
  }

  async actions(actions) {
    await this.send('input.performActions', { context: this.context, actions });
    await this.send('input.releaseActions', { context: this.context });
  }

  async click(css) {
    const element = await this.element(css);
    await this.run('document.querySelector(arguments[0]).scrollIntoView({ block: "nearest", inline: "nearest" })', css);
    await this.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
      { type: 'pointerMove', x: 0, y: 0, origin: { type: 'element', element } },
      { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }]);
  }

  // As WebDriver classic's element send keys: a file input is given the
  // file; any other element is focused, its caret put at the end, and typed into.
  async type(css, text) {
    const element = await this.element(css);
    if (await this.run('const e = document.querySelector(arguments[0]); return e.localName === "input" && e.type === "file"', css)) {
      await this.send('input.setFiles', { context: this.context, element, files: [text] });
      return;
    }
    await this.run(`const e = document.querySelector(arguments[0]); e.focus();
      if (typeof e.value === 'string' && e.setSelectionRange) try { e.setSelectionRange(e.value.length, e.value.length); } catch (x) { /* no caret */ }`, css);
    await this.keys(text);
  }

  async keys(text) {
    const actions = [...text].flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]);
    await this.actions([{ type: 'key', id: 'keyboard', actions }]);
  }

  async screenshot() {
    return Buffer.from((await this.send('browsingContext.captureScreenshot', { context: this.context })).data, 'base64');
  }

  async quit() {
    if (this.socket && this.session) {
      try {
        await Promise.race([this.send('browser.close', {}), sleep(5000)]);
      } catch (e) { /* already gone */ }
    }
    if (this.socket) this.socket.close();
    if (this.driver.exitCode === null && this.driver.signalCode === null) {
      const ended = new Promise((resolve) => this.driver.once('exit', resolve));
      this.driver.kill();
      await Promise.race([ended, sleep(10000)]);
    }
    rmSync(this.profile, { recursive: true, force: true });
  }
}
