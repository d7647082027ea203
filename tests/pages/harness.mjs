// Shared set-up for the page tests: Debian's Chromium driven by playwright-core, the pages rendered
// the way the build renders them, a scripted __SHELL__, a recording AudioContext and a fake clock.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const ARTEFACTS = join(ROOT, 'build', 'page-artefacts');
export const DEFAULT_API_BASE = 'https://mirelon.example';
const CHROMIUM = '/usr/bin/chromium';

export const VIEWPORTS = {
  hud: { width: 360, height: 64 },
  settings: { width: 440, height: 640 },
};

// Renders a page of ui/ with tools/render_page.py into a fresh folder, for the Linux program unless
// told otherwise; returns its file URL.
export function renderPage(name, apiBase = DEFAULT_API_BASE, platform = 'linux') {
  const dir = mkdtempSync(join(tmpdir(), 'dalnik-pages-'));
  const out = join(dir, name);
  execFileSync('python3', [join(ROOT, 'tools', 'render_page.py'), join(ROOT, 'ui', name), out,
    `API_BASE=${apiBase}`, `PLATFORM=${platform}`], { stdio: ['ignore', 'ignore', 'pipe'] });
  return { url: pathToFileURL(out).href, dir };
}

export async function launchBrowser() {
  // launch() gives the browser a fresh user-data folder of its own and removes it on close.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Runs in the page before its own script: the shell bridge, the audio output and the random source.
function installStubs(config) {
  const answers = config.answers || {};
  const calls = [];
  const listeners = [];
  const held = [];
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

  // An answer is {value}, {error} or {hold: true}; a list is used up in order, its last one kept.
  const nextAnswer = (cmd) => {
    const a = answers[cmd];
    return Array.isArray(a) ? (a.length > 1 ? a.shift() : a[0]) : a;
  };
  const settleWith = (a, resolve, reject) => ('error' in a ? reject(a.error) : resolve(copy(a.value)));

  window.__SHELL__ = {
    core: {
      invoke(cmd, args) {
        calls.push({ cmd, args: args === undefined ? {} : copy(args) });
        const a = nextAnswer(cmd);
        return new Promise((resolve, reject) => {
          if (a === undefined) reject('Command ' + cmd + ' not found');
          else if (a.hold) held.push({ cmd, resolve, reject });
          else settleWith(a, resolve, reject);
        });
      },
    },
    event: {
      listen(name, handler) {
        const entry = { name, handler };
        listeners.push(entry);
        return Promise.resolve(() => listeners.splice(listeners.indexOf(entry), 1));
      },
    },
  };

  const audio = { made: 0, failMake: config.audioFailMake || 0, failOscillator: 0, now: 0, tones: [] };
  class Param {
    constructor(value) { this.value = value; this.events = []; }
    setValueAtTime(v, t) { this.events.push(['set', v, t]); return this; }
    linearRampToValueAtTime(v, t) { this.events.push(['ramp', v, t]); return this; }
  }
  class Node { connect(target) { this.target = target; return target; } }
  class FakeAudioContext {
    constructor() {
      if (audio.failMake > 0) { audio.failMake--; throw new Error('no audio device'); }
      this.id = ++audio.made;
      this.destination = new Node();
    }
    get currentTime() { return audio.now; }
    createOscillator() {
      if (audio.failOscillator > 0) { audio.failOscillator--; throw new Error('oscillator failed'); }
      const osc = new Node();
      osc.type = 'sine';
      osc.frequency = new Param(440);
      osc.start = (t) => { osc.startAt = t; };
      osc.stop = (t) => { osc.stopAt = t; };
      osc.context = this;
      audio.tones.push(osc);
      return osc;
    }
    createGain() { const g = new Node(); g.gain = new Param(1); return g; }
  }
  window.AudioContext = FakeAudioContext;
  delete window.webkitAudioContext;

  let randomValues = null;
  let randomIndex = 0;
  const realRandom = Math.random;
  Math.random = () => (randomValues ? randomValues[randomIndex++ % randomValues.length] : realRandom());

  window.__test = {
    calls,
    listened: () => listeners.map((l) => l.name),
    emit(name, payload) {
      for (const l of listeners.slice()) if (l.name === name) l.handler({ event: name, payload: copy(payload) });
    },
    answer(cmd, a) { answers[cmd] = a; },
    heldCount: (cmd) => held.filter((h) => h.cmd === cmd).length,
    // Settles the oldest held call of cmd.
    settle(cmd, a) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error('no held call of ' + cmd);
      const [h] = held.splice(i, 1);
      settleWith(a, h.resolve, h.reject);
    },
    audio,
    tones: () => audio.tones.map((o) => ({
      context: o.context.id,
      type: o.type,
      freq: o.frequency.value,
      start: o.startAt,
      stop: o.stopAt,
      gain: o.target && o.target.gain ? o.target.gain.events : null,
      toOutput: !!(o.target && o.target.target === o.context.destination),
    })),
    setRandom(values) { randomValues = values; randomIndex = 0; },
  };
}

// One browser and one rendered copy of ui/<name>.html for the test file that calls it.
export function pageFixture(name) {
  const fx = {};
  before(async () => {
    fx.browser = await launchBrowser();
    fx.page = { name, ...renderPage(name + '.html') };
  });
  after(async () => {
    await fx.browser?.close();
    if (fx.page) removeDir(fx.page.dir);
  });
  return fx;
}

// Runs body on an opened page, checks that the page threw nothing, and closes it.
export async function using(o, body) {
  try {
    await body(o);
    assert.deepEqual(o.errors, []);
  } finally {
    await o.close();
  }
}

// Opens one page in a context of its own with the stubs and the fake clock in place.
export async function openPage(browser, page, opts = {}) {
  const context = await browser.newContext({
    viewport: VIEWPORTS[page.name],
    colorScheme: opts.colorScheme || 'light',
    deviceScaleFactor: opts.scale || 1,
  });
  const requests = [];
  context.on('request', (r) => requests.push(r.url()));
  // Time stands still from here on: only runFor() moves it, so timers never race the machine.
  await context.clock.install({ time: 0 });
  await context.clock.pauseAt(1000);
  const p = await context.newPage();
  const errors = [];
  p.on('pageerror', (e) => errors.push(String(e)));
  const dialogs = [];
  p.on('dialog', (d) => { dialogs.push({ type: d.type(), message: d.message() }); d.dismiss().catch(() => {}); });
  await p.addInitScript(installStubs, { answers: opts.answers || {}, audioFailMake: opts.audioFailMake || 0 });
  if (opts.initScript) await p.addInitScript(opts.initScript);
  await p.goto(page.url);
  return { page: p, context, requests, errors, dialogs, close: () => context.close() };
}

// Waits until fn (run in the page) gives a truthy value; generous, for a loaded machine.
export async function until(page, fn, arg, what = String(fn)) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(20);
  }
}

export const calls = (page, cmd) => page.evaluate((c) => __test.calls.filter((x) => !c || x.cmd === c), cmd);

export async function screenshot(page, name) {
  mkdirSync(ARTEFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTEFACTS, name + '.png'), animations: 'disabled' });
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}
