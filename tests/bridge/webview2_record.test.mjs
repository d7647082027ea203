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
    const [prefsCall, listenCall] = sent;
    assert.deepEqual([prefsCall.cmd, listenCall.cmd], ['get_prefs', 'plugin:event|listen']);

    const context = await browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    try {
      await page.route(`${ORIGIN}/**`, (route) => route.fulfill({ status: 200, contentType: 'text/html', body: PAGE }));
      await page.addInitScript(installWebView);
      for (const content of record.scripts) await page.addInitScript({ content });
      await page.goto(`${ORIGIN}/settings.html`);

      const result = await page.evaluate(async ({ posted, event }) => {
        const shell = window.__SHELL__;
        const namespaces = Object.keys(shell);
        const seen = [];
        const first = shell.core.invoke('get_prefs');
        const second = shell.core.invoke('get_prefs');
        const listening = shell.event.listen(event, (e) => seen.push(e));
        const calls = window.__posted.map((text) => JSON.parse(text));
        // The program's answers, in their order, each to the page's call at the same place.
        posted.filter((m) => m.kind === 'answer').forEach((m, i) => window.__deliver({ ...m, id: calls[i].id }));
        const prefs = await first;
        const refused = await second.then(() => 'resolved', (e) => e);
        const stop = await listening;
        for (const message of posted) {
          if (message.kind === 'callback') window.__deliver({ ...message, id: calls[2].args.handler });
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
        return { namespaces, calls, prefs, refused, stop: typeof stop, seen };
      }, { posted, event: listenCall.args.event });

      assert.deepEqual(result.namespaces, ['core', 'event', 'autostart', 'globalShortcut', 'opener', 'updater']);
      // The page's calls are the messages the program took: an id, the command, its arguments.
      assert.deepEqual(result.calls.map((c) => c.cmd), ['get_prefs', 'get_prefs', 'plugin:event|listen']);
      for (const call of result.calls) assert.ok(Number.isSafeInteger(call.id) && call.id > 0, JSON.stringify(call));
      assert.deepEqual(result.calls[0].args ?? {}, prefsCall.args ?? {});
      const { handler: pageHandler, ...pageListen } = result.calls[2].args;
      const { handler: takenHandler, ...takenListen } = listenCall.args;
      assert.deepEqual(pageListen, takenListen);
      assert.ok(Number.isSafeInteger(pageHandler) && Number.isSafeInteger(takenHandler));
      // The program's answers and event settle them.
      const answers = posted.filter((m) => m.kind === 'answer');
      assert.deepEqual([answers[0].ok, answers[1].ok, answers[2].ok], [true, false, true]);
      assert.deepEqual(result.prefs, answers[0].value);
      assert.equal(result.refused, answers[1].value);
      assert.equal(result.stop, 'function');
      const callback = posted.find((m) => m.kind === 'callback');
      assert.deepEqual(result.seen, [callback.value]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
