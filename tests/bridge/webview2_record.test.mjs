// The page side of the WebView2 bridge held to what the native side did under Wine: the record of
// the stand-in runtime (tests/windows/webview2, its bridge case) gives the exact scripts the
// program put into the settings page, the page's messages it took and the JSON it posted back.
// Here those scripts run in Chromium over a window.chrome.webview as WebView2 has it; the page's
// own calls must be the messages the program took, and the program's JSON must settle them.
// The record is the file named by DALNIK_BRIDGE_RECORD; without one the test is skipped.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

const RECORD = process.env.DALNIK_BRIDGE_RECORD;
const ORIGIN = 'https://shell.localhost';
const PAGE = '<!doctype html><html><head></head><body></body></html>';

// Runs before the recorded scripts: the runtime's side of window.chrome.webview.
function installWebView() {
  const webview = new EventTarget();
  window.__posted = [];
  webview.postMessage = (text) => window.__posted.push(text);
  window.__deliver = (data) => webview.dispatchEvent(new MessageEvent('message', { data }));
  window.chrome = { webview };
}

let browser;
before(async () => {
  if (!RECORD) return;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});
after(async () => { await browser?.close(); });

test('the page bridge takes the program\'s scripts and JSON as the program sent them', { skip: !RECORD && 'no record' },
  async () => {
    assert.ok(existsSync(RECORD), `no record at ${RECORD}`);
    const record = JSON.parse(readFileSync(RECORD, 'utf8'));
    const sent = record.sent.map((text) => JSON.parse(text));
    const posted = record.posted.map((text) => JSON.parse(text));
    const [prefsCall, ...listenCalls] = sent;
    assert.equal(prefsCall.cmd, 'get_prefs');
    assert.ok(listenCalls.length > 0 && listenCalls.every((c) => c.cmd === 'plugin:event|listen'));

    const context = await browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    try {
      await page.route(`${ORIGIN}/**`, (route) => route.fulfill({ status: 200, contentType: 'text/html', body: PAGE }));
      await page.addInitScript(installWebView);
      for (const content of record.scripts) await page.addInitScript({ content });
      await page.goto(`${ORIGIN}/settings.html`);

      const result = await page.evaluate(async ({ posted, events }) => {
        const shell = window.__SHELL__;
        const namespaces = Object.keys(shell);
        const seen = [];
        const first = shell.core.invoke('get_prefs');
        const second = shell.core.invoke('get_prefs');
        const listening = events.map((event) => shell.event.listen(event, (e) => seen.push(e)));
        const calls = window.__posted.map((text) => JSON.parse(text));
        // The program's answers, in their order, each to the page's call at the same place.
        posted.filter((m) => m.kind === 'answer').forEach((m, i) => window.__deliver({ ...m, id: calls[i].id }));
        const prefs = await first;
        const refused = await second.then(() => 'resolved', (e) => e);
        const stops = await Promise.all(listening);
        // The program's events, each to the page's handler for that event.
        for (const message of posted.filter((m) => m.kind === 'callback')) {
          const listen = calls.find((c) => c.cmd === 'plugin:event|listen' && c.args.event === message.value.event);
          window.__deliver({ ...message, id: listen.args.handler });
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
        return { namespaces, calls, prefs, refused, stops: stops.map((s) => typeof s), seen };
      }, { posted, events: listenCalls.map((c) => c.args.event) });

      assert.deepEqual(result.namespaces, ['core', 'event', 'autostart', 'globalShortcut', 'opener', 'updater']);
      // The page's calls are the messages the program took: an id, the command, its arguments.
      assert.deepEqual(result.calls.map((c) => c.cmd),
        ['get_prefs', 'get_prefs', ...listenCalls.map(() => 'plugin:event|listen')]);
      for (const call of result.calls) assert.ok(Number.isSafeInteger(call.id) && call.id > 0, JSON.stringify(call));
      assert.deepEqual(result.calls[0].args ?? {}, prefsCall.args ?? {});
      listenCalls.forEach((taken, i) => {
        const { handler: pageHandler, ...pageListen } = result.calls[2 + i].args;
        const { handler: takenHandler, ...takenListen } = taken.args;
        assert.deepEqual(pageListen, takenListen);
        assert.ok(Number.isSafeInteger(pageHandler) && Number.isSafeInteger(takenHandler));
      });
      // The program's answers and events settle them.
      const answers = posted.filter((m) => m.kind === 'answer');
      assert.deepEqual(answers.map((m) => m.ok), [true, false, ...listenCalls.map(() => true)]);
      assert.deepEqual(result.prefs, answers[0].value);
      assert.equal(result.refused, answers[1].value);
      assert.deepEqual(result.stops, listenCalls.map(() => 'function'));
      const callbacks = posted.filter((m) => m.kind === 'callback');
      assert.ok(callbacks.length > 0, 'no event in the record');
      assert.deepEqual(result.seen, callbacks.map((m) => m.value));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
