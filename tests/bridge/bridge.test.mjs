// The page bridge scripts of ui/bridge/ in Debian's headless Chromium, over the shell's own
// __SHELL_INTERNALS__ and a stub of the backend's __SHELL_POST__: a scripted native side that
// answers calls and delivers events.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const SCRIPTS = ['core.js', 'autostart.js', 'global-shortcut.js', 'opener.js', 'updater.js'].map((name) =>
  readFileSync(join(ROOT, 'ui', 'bridge', name), 'utf8'));
// The WebView2 backend's channel to the native side, put in before the shell's own script.
const TRANSPORT = readFileSync(join(ROOT, 'ui', 'bridge', 'transport.js'), 'utf8');
const ORIGIN = 'http://bridge.test';

// What the page's own script sees on its first line.
const PAGE = `<!doctype html><html><head><script>
window.__first = {
  shell: typeof window.__SHELL__,
  invoke: typeof window.__SHELL__?.core?.invoke,
  listen: typeof window.__SHELL__?.event?.listen,
  namespaces: window.__SHELL__ ? Object.keys(window.__SHELL__) : null,
  globals: Object.getOwnPropertyNames(window),
};
</script></head><body></body></html>`;

// The shell's own set-up script, taken from the shell's source so that the bridge is tested over
// the real transport.
function shellInternals(label) {
  const source = readFileSync(join(ROOT, 'src', 'shell', 'routing.cpp'), 'utf8');
  const found = /INTERNALS_SCRIPT = R"JS\(([\s\S]*?)\)JS"/.exec(source);
  if (!found) throw new Error('the shell\'s internals script is not in src/shell/routing.cpp any more');
  return found[1].replace('@LABEL@', JSON.stringify(label));
}

// Runs before the shell's set-up script: a native side that answers from window.__native.replies
// and keeps page listeners, reached as `kind` says: "stub" defines the backend's post function
// itself and answers by running the internals' functions; "webview2" scripts window.chrome.webview
// as WebView2 has it (messages both ways), for ui/bridge/transport.js.
function installTransport(kind = 'stub') {
  const native = {
    posted: [],
    replies: {},
    listeners: new Map(),
    nextEventId: 1,
    callback(handler, value) { window.__SHELL_INTERNALS__.callback(handler, value); },
    emit(event, payload) {
      for (const [id, l] of native.listeners) if (l.event === event) native.callback(l.handler, { event, id, payload });
    },
  };
  let answer = (id, ok, value) => setTimeout(() => window.__SHELL_INTERNALS__.answer(id, ok, value), 0);
  window.__native = native;
  const receive = (text) => {
    const { id, cmd, args } = JSON.parse(text);
    native.posted.push({ cmd, args });
    if (cmd === 'plugin:event|listen' && !native.replies[cmd]) {
      const eventId = native.nextEventId++;
      native.listeners.set(eventId, { event: args.event, handler: args.handler });
      return answer(id, true, eventId);
    }
    if (cmd === 'plugin:event|unlisten') {
      native.listeners.delete(args.eventId);
      return answer(id, true, null);
    }
    const reply = native.replies[cmd] ?? { ok: false, value: `Command ${cmd} not found` };
    answer(id, reply.ok, reply.value);
  };
  if (kind === 'stub') {
    window.__SHELL_POST__ = receive;
  } else if (kind === 'webview2') {
    // As WebView2 has it: postMessage to the host; the host's JSON arrives as a message event.
    const webview = new EventTarget();
    webview.postMessage = receive;
    native.send = (data) => setTimeout(() => webview.dispatchEvent(new MessageEvent('message', { data })), 0);
    answer = (id, ok, value) => native.send({ kind: 'answer', id, ok, value });
    native.callback = (handler, value) => native.send({ kind: 'callback', id: handler, value });
    window.chrome = { webview };
  }
}

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});
after(async () => { await browser?.close(); });

// A page with the given init scripts, in order; page errors are collected.
async function openPage({ transport = true, native = 'stub', scripts = SCRIPTS } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.route(`${ORIGIN}/**`, (route) => route.fulfill({ status: 200, contentType: 'text/html', body: PAGE }));
  if (transport) {
    if (native) await page.addInitScript(installTransport, native);
    if (native !== 'stub') await page.addInitScript({ content: TRANSPORT });
    await page.addInitScript({ content: shellInternals('main') });
  }
  for (const content of scripts) await page.addInitScript({ content });
  await page.goto(`${ORIGIN}/page.html`);
  return page;
}

async function withPage(options, body) {
  const page = await openPage(options);
  try {
    await body(page);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
  }
}

test('__SHELL__ is complete at the first line of the page', () => withPage({}, async (page) => {
  const first = await page.evaluate(() => window.__first);
  assert.equal(first.shell, 'object');
  assert.equal(first.invoke, 'function');
  assert.equal(first.listen, 'function');
  assert.deepEqual(first.namespaces, ['core', 'event', 'autostart', 'globalShortcut', 'opener', 'updater']);
}));

test('__SHELL__ and its namespaces are read-only', () => withPage({}, async (page) => {
  const after = await page.evaluate(() => {
    const shell = window.__SHELL__;
    window.__SHELL__ = 1;
    delete window.__SHELL__;
    for (const name of Object.keys(shell)) {
      shell[name] = 2;
      delete shell[name];
    }
    shell.core.invoke = null;
    const described = Object.keys(shell).map((name) => {
      const d = Object.getOwnPropertyDescriptor(shell, name);
      return [name, d.writable, d.configurable, Object.isFrozen(d.value)];
    });
    return { same: window.__SHELL__ === shell, invoke: typeof shell.core.invoke, described };
  });
  assert.equal(after.same, true);
  assert.equal(after.invoke, 'function');
  for (const [name, writable, configurable, frozen] of after.described)
    assert.deepEqual([name, writable, configurable, frozen], [name, false, false, true]);
}));

test('invoke sends the command with its arguments and resolves with the reply', () => withPage({}, async (page) => {
  const result = await page.evaluate(async () => {
    window.__native.replies.get_status = { ok: true, value: { version: '0.1.2', linked: false } };
    window.__native.replies.set_prefs = { ok: true, value: null };
    const status = await window.__SHELL__.core.invoke('get_status');
    const saved = await window.__SHELL__.core.invoke('set_prefs', { prefs: { hotkey: 'ctrl+space', sounds: false } });
    return { status, saved, posted: window.__native.posted };
  });
  assert.deepEqual(result.status, { version: '0.1.2', linked: false });
  assert.equal(result.saved, null);
  assert.deepEqual(result.posted, [
    { cmd: 'get_status', args: {} },
    { cmd: 'set_prefs', args: { prefs: { hotkey: 'ctrl+space', sounds: false } } },
  ]);
}));

test('invoke rejects with the command\'s error text', () => withPage({}, async (page) => {
  const errors = await page.evaluate(async () => {
    window.__native.replies.fetch_me = { ok: false, value: 'signed_out' };
    const caught = [];
    for (const cmd of ['fetch_me', 'plugin:window|set_size']) {
      try {
        await window.__SHELL__.core.invoke(cmd);
        caught.push('resolved');
      } catch (e) {
        caught.push(e);
      }
    }
    return caught;
  });
  assert.deepEqual(errors, ['signed_out', 'Command plugin:window|set_size not found']);
}));

test('listen delivers each event with its name and payload, and unlisten stops it', () => withPage({}, async (page) => {
  const result = await page.evaluate(async () => {
    const seen = [];
    const shell = window.__SHELL__;
    const stopLevel = await shell.event.listen('dalnik://level', (e) => seen.push(['level', e.event, e.payload]));
    const stopMaxed = await shell.event.listen('dalnik://maxed', (e) => seen.push(['maxed', e.event, e.payload]));
    const listenCall = window.__native.posted[0];
    window.__native.emit('dalnik://level', 0.42);
    window.__native.emit('dalnik://maxed', null);
    window.__native.emit('dalnik://state', { state: 'placed', msg: null, sounds: true });
    await stopLevel();
    await stopLevel();
    window.__native.emit('dalnik://level', 0.9);
    window.__SHELL_INTERNALS__.callback(listenCall.args.handler, { event: 'dalnik://level', id: 1, payload: 1 });
    window.__native.emit('dalnik://maxed', null);
    return {
      seen, listenCall, stopType: typeof stopMaxed, posted: window.__native.posted.slice(2),
    };
  });
  assert.deepEqual(result.listenCall.args.target, { kind: 'Any' });
  assert.equal(result.listenCall.cmd, 'plugin:event|listen');
  assert.equal(result.listenCall.args.event, 'dalnik://level');
  assert.equal(typeof result.listenCall.args.handler, 'number');
  assert.equal(result.stopType, 'function');
  assert.deepEqual(result.seen, [
    ['level', 'dalnik://level', 0.42],
    ['maxed', 'dalnik://maxed', null],
    ['maxed', 'dalnik://maxed', null],
  ]);
  assert.deepEqual(result.posted, [{ cmd: 'plugin:event|unlisten', args: { event: 'dalnik://level', eventId: 1 } }]);
}));

test('a refused listen rejects and keeps no callback', () => withPage({}, async (page) => {
  const result = await page.evaluate(async () => {
    window.__native.replies['plugin:event|listen'] = { ok: false, value: 'Command plugin:event|listen not allowed by ACL' };
    try {
      await window.__SHELL__.event.listen('dalnik://level', () => { window.__called = true; });
      return 'resolved';
    } catch (e) {
      const { handler } = window.__native.posted[0].args;
      window.__SHELL_INTERNALS__.callback(handler, { event: 'dalnik://level', id: 1, payload: 1 });
      return { error: e, called: window.__called === true };
    }
  });
  assert.deepEqual(result, { error: 'Command plugin:event|listen not allowed by ACL', called: false });
}));

test('the plugin namespaces call their own operations', () => withPage({}, async (page) => {
  const posted = await page.evaluate(async () => {
    const s = window.__SHELL__;
    const calls = [
      () => s.autostart.enable(), () => s.autostart.disable(), () => s.autostart.isEnabled(),
      () => s.opener.openUrl('https://mirelon.example/'), () => s.opener.revealItemInDir('/tmp/a'),
      () => s.opener.openPath('/tmp/a'), () => s.globalShortcut.register('ctrl+k', () => {}),
      () => s.globalShortcut.unregisterAll(), () => s.updater.check(), () => s.updater.install(),
    ];
    for (const call of calls) await call().catch(() => {});
    return window.__native.posted;
  });
  assert.deepEqual(posted.map((p) => p.cmd), [
    'plugin:autostart|enable', 'plugin:autostart|disable', 'plugin:autostart|is_enabled',
    'plugin:opener|open_url', 'plugin:opener|reveal_item_in_dir', 'plugin:opener|open_path',
    'plugin:global-shortcut|register', 'plugin:global-shortcut|unregister_all',
    'plugin:updater|check', 'plugin:updater|install',
  ]);
  assert.deepEqual(posted[3].args, { url: 'https://mirelon.example/' });
  assert.deepEqual(posted[6].args.shortcuts, ['ctrl+k']);
  assert.equal(typeof posted[6].args.handler, 'number');
}));

test('without __SHELL__ the plugin scripts leave the page unchanged', async () => {
  const baseline = await openPage({ transport: false, scripts: [] });
  const bare = await openPage({ transport: false, scripts: SCRIPTS.slice(1) });
  const withoutTransport = await openPage({ transport: false, scripts: SCRIPTS });
  try {
    const globals = await baseline.evaluate(() => window.__first.globals);
    for (const page of [bare, withoutTransport]) {
      const first = await page.evaluate(() => window.__first);
      assert.equal(first.shell, 'undefined');
      assert.deepEqual(first.globals, globals);
      assert.deepEqual(page.errors, []);
    }
  } finally {
    for (const page of [baseline, bare, withoutTransport]) await page.context().close();
  }
});

test('over webview2, calls, answers and events travel through the transport', () =>
  withPage({ native: 'webview2' }, async (page) => {
    const result = await page.evaluate(async () => {
      window.__native.replies.get_status = { ok: true, value: { version: '0.1.2', linked: true } };
      window.__native.replies.fetch_me = { ok: false, value: 'signed_out' };
      const shell = window.__SHELL__;
      const status = await shell.core.invoke('get_status');
      const error = await shell.core.invoke('fetch_me', { force: true }).catch((e) => e);
      const seen = [];
      const stop = await shell.event.listen('dalnik://level', (e) => seen.push([e.event, e.payload]));
      window.__native.emit('dalnik://level', 0.5);
      await new Promise((resolve) => setTimeout(resolve, 50));
      await stop();
      window.__native.emit('dalnik://level', 0.7);
      await new Promise((resolve) => setTimeout(resolve, 50));
      const post = Object.getOwnPropertyDescriptor(window, '__SHELL_POST__');
      return { status, error, seen, posted: window.__native.posted, post: [post.writable, post.configurable] };
    });
    assert.deepEqual(result.status, { version: '0.1.2', linked: true });
    assert.equal(result.error, 'signed_out');
    assert.deepEqual(result.seen, [['dalnik://level', 0.5]]);
    assert.deepEqual(result.posted.map((p) => p.cmd),
      ['get_status', 'fetch_me', 'plugin:event|listen', 'plugin:event|unlisten']);
    assert.deepEqual(result.posted[1].args, { force: true });
    assert.deepEqual(result.post, [false, false]);
  }));

test('over webview2, the channel is taken before the page runs and stray messages are ignored', () =>
  withPage({ native: 'webview2' }, async (page) => {
    const result = await page.evaluate(async () => {
      const webview = window.chrome.webview;
      // Page code that replaces the channel later reaches nothing.
      const stolen = [];
      webview.postMessage = (text) => stolen.push(text);
      window.__native.replies.get_prefs = { ok: true, value: { hotkey: 'ctrl+space', sounds: true } };
      const pending = window.__SHELL__.core.invoke('get_prefs');
      for (const data of ['text', null, 7, { kind: 'answer', id: 999, ok: true, value: 1 }, { kind: 'other' },
        { kind: 'callback', id: 999, value: {} }])
        window.__native.send(data);
      const prefs = await pending;
      return { prefs, stolen, posted: window.__native.posted.map((p) => p.cmd) };
    });
    assert.deepEqual(result.prefs, { hotkey: 'ctrl+space', sounds: true });
    assert.deepEqual(result.stolen, []);
    assert.deepEqual(result.posted, ['get_prefs']);
  }));

test('without any native side, calls reject and the page loads without errors', () =>
  withPage({ native: null }, async (page) => {
    const result = await page.evaluate(async () => ({
      post: typeof window.__SHELL_POST__,
      first: window.__first.shell,
      call: await window.__SHELL__.core.invoke('get_status').then(() => 'resolved', () => 'rejected'),
    }));
    assert.deepEqual(result, { post: 'undefined', first: 'object', call: 'rejected' });
  }));
