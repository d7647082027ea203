import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';
import { join } from 'node:path';
import { ROOT, calls, openPage, pageFixture, removeDir, renderPage, screenshot, until, using } from './harness.mjs';

const NEED_LINK = 'dalnik://need-link';
const EXPIRED_TEXT = 'That code expired. Start again.';
const VERIFY_URL = 'https://mirelon.example/dalnik/approve?code=K7Q-2PX';

const status = (linked, hotkey = 'ctrl+space', sounds = true) =>
  ({ value: { linked, version: '0.1.2', prefs: { hotkey, sounds } } });
const me = (fields = {}) => ({
  value: { capChars: 300000, email: 'ada@example.org', plan: 'pro', planName: 'Pro', usedChars: 12500, ...fields },
});
const linkedAnswers = (extra = {}) => ({
  get_status: status(true), get_autostart: { value: false }, fetch_me: me(), ...extra,
});
const unlinkedAnswers = (extra = {}) => ({
  get_status: status(false), get_autostart: { value: false }, open_url: { value: null }, ...extra,
});

const fx = pageFixture('settings');

async function open(opts) {
  const o = await openPage(fx.browser, fx.page, opts);
  const p = o.page;
  o.calls = (cmd) => calls(p, cmd);
  o.count = async (cmd) => (await o.calls(cmd)).length;
  o.text = (id) => p.evaluate((i) => document.getElementById(i).textContent, id);
  o.shown = (id) => p.evaluate((i) => {
    for (let e = document.getElementById(i); e; e = e.parentElement) if (e.hidden) return false;
    return true;
  }, id);
  o.views = async () => ({ connect: await o.shown('connect'), account: await o.shown('account') });
  o.isOn = (id) => p.evaluate((i) => {
    const e = document.getElementById(i);
    return e.classList.contains('on') && e.getAttribute('aria-checked') === 'true';
  }, id);
  o.tick = (ms) => o.context.clock.runFor(ms);
  o.settle = (cmd, a) => p.evaluate(([c, v]) => __test.settle(c, v), [cmd, a]);
  o.answer = (cmd, a) => p.evaluate(([c, v]) => __test.answer(c, v), [cmd, a]);
  o.until = (fn, arg, what) => until(p, fn, arg, what);
  o.untilText = (id, text) => until(p, ([i, t]) => document.getElementById(i).textContent === t, [id, text],
    `#${id} to read ${JSON.stringify(text)}`);
  o.untilDialog = async () => {
    for (const deadline = Date.now() + 20000; o.dialogs.length === 0; await sleep(20)) {
      if (Date.now() > deadline) throw new Error('timed out waiting for a dialog');
    }
  };
  o.untilCalls = (cmd, n) => until(p, ([c, k]) => __test.calls.filter((x) => x.cmd === c).length >= k, [cmd, n],
    `${n} calls of ${cmd}`);
  return o;
}

const withPage = async (opts, body) => using(await open(opts), body);

describe('settings page', () => {
  test('at load without a token: connect view, hint with the stored hotkey, footer "·"', () =>
    withPage({ answers: unlinkedAnswers({ get_status: status(false, 'f9') }) }, async (o) => {
      const p = o.page;
      assert.equal(await p.title(), 'Mirelon Dalnik');
      assert.deepEqual(await o.views(), { connect: true, account: false });
      assert.equal(await o.shown('pair-start'), true);
      assert.equal(await o.text('pair-start'), 'Connect to Mirelon');
      assert.deepEqual([await o.shown('pair-wait'), await o.shown('pair-err')], [false, false]);
      assert.equal(await o.text('hk-hint'), 'F9');
      assert.equal(await o.text('foot-state'), '·');
      assert.equal(await o.text('abt-version'), 'v0.1.2');
      assert.equal(await p.evaluate(() => document.getElementById('hotkey').value), 'f9');
      assert.equal(await o.isOn('t-sounds'), true);
      assert.deepEqual((await o.calls()).map((c) => c.cmd), ['get_status', 'get_autostart']);
      assert.deepEqual(await p.evaluate(() => __test.listened()), [NEED_LINK]);
      await o.tick(180000);
      assert.equal(await o.count('fetch_me'), 0, 'no account timer work while the connect view shows');
      assert.deepEqual(o.requests, [fx.page.url]);
    }));

  test('texts of both views as the page is built', () => withPage({ answers: {} }, async (o) => {
    const texts = await o.page.evaluate(() => {
      const t = (sel) => Array.from(document.querySelectorAll(sel), (e) => e.textContent.trim());
      return {
        labels: t('.group-label'),
        explain: t('.explain')[0],
        wait: t('#pair-wait p')[0],
        open: t('#pair-open')[0],
        hint: document.querySelector('.hint').textContent,
        account: ['acc-email', 'acc-plan', 'acc-usage', 'upd-status', 'btn-update', 'btn-signout', 'lnk-pricing',
          'lnk-privacy'].map((id) => document.getElementById(id).textContent),
        meter: document.getElementById('acc-meter').style.width || getComputedStyle(document.getElementById('acc-meter')).width,
        choices: Array.from(document.getElementById('hotkey').options, (o) => [o.value, o.text]),
        names: ['t-autostart', 't-sounds'].map((id) => {
          const e = document.getElementById(id);
          return document.getElementById(e.getAttribute('aria-labelledby')).textContent;
        }),
        footer: t('footer span'),
        note: t('.note')[0],
        product: [t('.brand')[0], t('.product')[0]],
      };
    });
    assert.deepEqual(texts.labels, ['Connect your account', 'Account', 'Hotkey', 'Behavior', 'About']);
    assert.equal(texts.explain, 'Dalnik uses your Mirelon account and plan allowance. No password is typed here: '
      + 'approve a one-time code in your browser instead.');
    assert.equal(texts.wait, 'Approve this code in the browser tab that just opened.');
    assert.equal(texts.open, 'Open the approval page again');
    assert.equal(texts.hint.replace(/\s+/g, ' '), 'Hold Ctrl + Space anywhere to dictate once connected.');
    assert.deepEqual(texts.account, ['…', '…', '…', 'Updates are not installed on Linux', 'Check now',
      'Disconnect this computer', 'mirelon.example/pricing', 'mirelon.example/privacy']);
    assert.equal(texts.meter, '0%');
    assert.deepEqual(texts.choices, [['ctrl+space', 'Ctrl + Space'], ['ctrl+shift+space', 'Ctrl + Shift + Space'],
      ['f9', 'F9 (hold)']]);
    assert.deepEqual(texts.names, ['Launch at startup', 'Sounds']);
    assert.deepEqual(texts.footer, ['Linux · beta', '·']);
    assert.equal(texts.note, 'Minutes are shared with your Mirelon plan. About 1,000 characters is a minute.');
    assert.deepEqual(texts.product, ['mirelon', 'Dalnik']);
    // get_status rejected: both views stay hidden.
    assert.deepEqual(await o.views(), { connect: false, account: false });
  }));

  test('the platform texts are those of the platform the page is built for', async () => {
    const windows = renderPage('settings.html', undefined, 'windows');
    try {
      for (const [page, footer, updates, available] of [
        [fx.page, 'Linux · beta', 'Updates are not installed on Linux',
          'Version 0.1.3 is available (not installed on Linux)'],
        [{ name: 'settings', ...windows }, 'Windows only · beta', 'Updates install automatically',
          'Version 0.1.3 is available but cannot be installed'],
      ]) {
        const o = await openPage(fx.browser, page, { answers: linkedAnswers({ check_for_updates: { value: { available: '0.1.3' } } }) });
        await using(o, async () => {
          const text = (id) => o.page.evaluate((i) => document.getElementById(i).textContent, id);
          assert.deepEqual([await text('foot-platform'), await text('upd-status')], [footer, updates]);
          await o.page.click('#btn-update');
          await until(o.page, ([t]) => document.getElementById('upd-status').textContent === t, [available], available);
        });
      }
    } finally {
      removeDir(windows.dir);
    }
  });

  test('both views stay hidden until get_status answers', () =>
    withPage({ answers: unlinkedAnswers({ get_status: { hold: true } }) }, async (o) => {
      await o.untilCalls('get_status', 1);
      assert.deepEqual(await o.views(), { connect: false, account: false });
      await o.settle('get_status', status(true));
      await o.until(() => !document.getElementById('account').hidden);
      assert.deepEqual(await o.views(), { connect: false, account: true });
    }));

  // How the refused status is asked again: by the page's own timer, or at once by "Try again".
  for (const [how, again] of [
    ['after 5 s', (o) => o.tick(5000)],
    ['at once by "Try again"', (o) => o.page.click('#status-retry')],
  ]) {
    test(`a get_status that is refused shows its text with "Try again", and is asked again ${how}`, () =>
      withPage({ answers: unlinkedAnswers({ get_status: [{ error: 'The keyring did not answer, so nothing was changed. Try again.' }, status(true)] }) }, async (o) => {
        await o.untilCalls('get_status', 1);
        await o.until(() => !document.getElementById('status-err').hidden);
        assert.equal(await o.text('status-err'), 'The keyring did not answer, so nothing was changed. Try again.');
        assert.equal(await o.shown('status-retry'), true, 'the window is never empty');
        assert.equal(await o.text('status-retry'), 'Try again');
        assert.deepEqual(await o.views(), { connect: false, account: false });
        await again(o);
        await o.untilCalls('get_status', 2);
        await o.until(() => !document.getElementById('account').hidden);
        assert.deepEqual([await o.shown('status-err'), await o.shown('status-retry')], [false, false]);
        await o.tick(60000);
        assert.equal(await o.count('get_status'), 2, 'no question left behind by the timer');
      }));
  }

  // usedChars, capChars -> usage line and meter width in percent
  const usageCases = [
    [499, 1500, '0 of about 2 min', 33.27],
    [12500, 300000, '13 of about 300 min', 4.17],
    [1, 0, '0 of about 0 min', 100],
    [2000, 1000, '2 of about 1 min', 100],
    [1500, 1500, '2 of about 2 min', 100],
    [-2500, 1000, '-2 of about 1 min', 0],
  ];
  for (const [used, cap, line, percent] of usageCases) {
    test(`usage ${used} of ${cap} reads "${line}" with the meter at ${percent} %`, () =>
      withPage({ answers: linkedAnswers({ fetch_me: me({ usedChars: used, capChars: cap }) }) }, async (o) => {
        await o.untilText('foot-state', 'Connected');
        assert.equal(await o.text('acc-usage'), line);
        const width = await o.page.evaluate(() => document.getElementById('acc-meter').style.width);
        assert.match(width, /%$/);
        assert.ok(Math.abs(parseFloat(width) - percent) < 0.005, width);
      }));
  }

  test('the account view shows e-mail and plan; a missing or null e-mail reads "(no email)"', async () => {
    for (const [fields, email] of [[{}, 'ada@example.org'], [{ email: null }, '(no email)'], [{ email: undefined }, '(no email)']]) {
      await withPage({ answers: linkedAnswers({ fetch_me: me(fields) }) }, async (o) => {
        await o.untilText('foot-state', 'Connected');
        assert.deepEqual(await o.views(), { connect: false, account: true });
        assert.equal(await o.text('acc-email'), email);
        assert.equal(await o.text('acc-plan'), 'Pro');
      });
    }
  });

  test('fetch_me: "signed_out" shows the connect view; another rejection keeps the last values', () =>
    withPage({ answers: linkedAnswers({ fetch_me: [me(), { error: 'Network hiccup. Try again.' }, { error: 'signed_out' }] }) }, async (o) => {
      await o.untilText('foot-state', 'Connected');
      await o.tick(60000);
      await o.untilCalls('fetch_me', 2);
      await o.page.evaluate(() => 0);
      assert.deepEqual(await o.views(), { connect: false, account: true });
      assert.equal(await o.text('acc-usage'), '13 of about 300 min');
      assert.equal(await o.text('foot-state'), 'Connected');
      await o.tick(60000);
      await o.untilText('foot-state', 'Signed out');
      assert.deepEqual(await o.views(), { connect: true, account: false });
    }));

  test('the 60 s timer calls fetch_me only while the account view is shown; need-link keeps the footer', () =>
    withPage({ answers: linkedAnswers() }, async (o) => {
      await o.untilText('foot-state', 'Connected');
      assert.equal(await o.count('fetch_me'), 1);
      await o.tick(59999);
      assert.equal(await o.count('fetch_me'), 1);
      await o.tick(1);
      assert.equal(await o.count('fetch_me'), 2);
      await o.tick(60000);
      assert.equal(await o.count('fetch_me'), 3);
      await o.page.evaluate((n) => __test.emit(n, null), NEED_LINK);
      assert.deepEqual(await o.views(), { connect: true, account: false });
      assert.equal(await o.text('foot-state'), 'Connected');
      await o.tick(180000);
      assert.equal(await o.count('fetch_me'), 3);
      assert.deepEqual((await o.calls('fetch_me')).map((c) => c.args), [{}, {}, {}]);
    }));

  test('pairing: code shown, approval page opened, polls every 2.5 s until "ready", then a refresh', () =>
    withPage({ answers: unlinkedAnswers({
      start_pairing: { value: { code: 'K7Q-2PX', verifyUrl: VERIFY_URL } },
      poll_pairing: [{ value: 'pending' }, { error: 'Network hiccup. Try again.' }, { value: 'Ready' }, { value: 'ready' }],
    }) }, async (o) => {
      const p = o.page;
      await p.click('#pair-start');
      await o.untilCalls('open_url', 1);
      assert.deepEqual((await o.calls('open_url'))[0].args, { url: VERIFY_URL });
      assert.equal(await o.text('pair-code'), 'K7Q-2PX');
      assert.deepEqual([await o.shown('pair-idle'), await o.shown('pair-wait')], [false, true]);
      await o.answer('get_status', status(true));
      await o.answer('fetch_me', me());
      await o.tick(2499);
      assert.equal(await o.count('poll_pairing'), 0);
      for (let n = 1; n <= 3; n++) {
        await o.tick(n === 1 ? 1 : 2500);
        assert.equal(await o.count('poll_pairing'), n);
        assert.deepEqual([await o.shown('pair-wait'), await o.text('pair-code')], [true, 'K7Q-2PX']);
      }
      await o.tick(2500);
      await o.untilText('foot-state', 'Connected');
      assert.deepEqual((await o.calls('poll_pairing')).map((c) => c.args), Array(4).fill({ code: 'K7Q-2PX' }));
      assert.equal(await o.count('get_status'), 2);
      assert.deepEqual(await o.views(), { connect: false, account: true });
      assert.deepEqual(await o.page.evaluate(() => ['pair-idle', 'pair-wait'].map((i) => document.getElementById(i).hidden)),
        [false, true]);
      await o.tick(25000);
      assert.equal(await o.count('poll_pairing'), 4, 'polling stopped');
    }));

  test('polls do not wait for earlier polls; "expired" stops them and asks to start again', () =>
    withPage({ answers: unlinkedAnswers({
      start_pairing: { value: { code: 'K7Q-2PX', verifyUrl: VERIFY_URL } },
      open_url: { error: 'Blocked URL.' },
      poll_pairing: { hold: true },
    }) }, async (o) => {
      await o.page.click('#pair-start');
      await o.until(() => !document.getElementById('pair-wait').hidden);
      await o.tick(7500);
      assert.equal(await o.page.evaluate(() => __test.heldCount('poll_pairing')), 3);
      await o.settle('poll_pairing', { value: 'pending' });
      await o.settle('poll_pairing', { value: 'expired' });
      await o.untilText('pair-err', EXPIRED_TEXT);
      assert.deepEqual([await o.shown('pair-err'), await o.shown('pair-idle'), await o.shown('pair-wait')],
        [true, true, false]);
      await o.settle('poll_pairing', { value: 'pending' });
      await o.tick(25000);
      assert.equal(await o.count('poll_pairing'), 3);
      // A new start hides the old error first.
      await o.answer('start_pairing', { hold: true });
      await o.page.click('#pair-start');
      await o.until(() => document.getElementById('pair-err').hidden);
    }));

  test('one pairing at a time: a second start while one is under way or polled is dropped', () =>
    withPage({ answers: unlinkedAnswers({
      start_pairing: { hold: true },
      poll_pairing: { value: 'pending' },
    }) }, async (o) => {
      const p = o.page;
      await p.dblclick('#pair-start');
      await p.click('#pair-start');
      await o.untilCalls('start_pairing', 1);
      await o.settle('start_pairing', { value: { code: 'ONE-111', verifyUrl: VERIFY_URL } });
      await o.untilText('pair-code', 'ONE-111');
      // Even a click that reaches the hidden button while the code is polled starts nothing.
      await o.answer('start_pairing', { value: { code: 'TWO-222', verifyUrl: VERIFY_URL } });
      await p.evaluate(() => document.getElementById('pair-start').click());
      await o.tick(5000);
      assert.equal(await o.count('start_pairing'), 1);
      assert.equal(await o.count('open_url'), 1, 'one approval page');
      assert.deepEqual((await o.calls('poll_pairing')).map((c) => c.args.code), ['ONE-111', 'ONE-111']);
      assert.equal(await o.text('pair-code'), 'ONE-111');
      // Once it ends, the next start is taken.
      await o.answer('poll_pairing', { value: 'expired' });
      await o.tick(2500);
      await o.untilText('pair-err', EXPIRED_TEXT);
      await p.click('#pair-start');
      await o.untilText('pair-code', 'TWO-222');
      assert.equal(await o.count('start_pairing'), 2);
    }));

  test('a refused poll shows its text while the polls go on; the next answer clears it', () =>
    withPage({ answers: unlinkedAnswers({
      start_pairing: { value: { code: 'K7Q-2PX', verifyUrl: VERIFY_URL } },
      poll_pairing: [{ error: 'The keyring refused the token: access denied' }, { value: 'pending' }],
    }) }, async (o) => {
      await o.page.click('#pair-start');
      await o.untilCalls('open_url', 1);
      await o.tick(2500);
      await o.untilText('pair-err', 'The keyring refused the token: access denied');
      assert.deepEqual([await o.shown('pair-err'), await o.shown('pair-wait'), await o.text('pair-code')],
        [true, true, 'K7Q-2PX']);
      await o.tick(2500);
      await o.until(() => document.getElementById('pair-err').hidden, undefined, 'the error to go');
      assert.equal(await o.count('poll_pairing'), 2);
    }));

  test('an approval page that cannot be opened shows its address to be opened by hand', async () => {
    const outside = 'https://elsewhere.example/approve';
    for (const [verifyUrl, byHand, error] of [[VERIFY_URL, true, null], [outside, false, 'Blocked URL.']]) {
      await withPage({ answers: unlinkedAnswers({
        start_pairing: { value: { code: 'K7Q-2PX', verifyUrl } },
        open_url: [{ error: error ?? 'No application is registered for https' }, { value: null }],
        poll_pairing: { value: 'pending' },
      }) }, async (o) => {
        await o.page.click('#pair-start');
        await o.untilCalls('open_url', 1);
        await o.tick(2500);
        assert.equal(await o.count('poll_pairing'), 1, 'polling starts all the same');
        if (byHand) {
          await o.untilText('pair-url', verifyUrl);
          assert.equal(await o.shown('pair-url'), true);
          assert.equal(await o.text('pair-how'),
            'The browser could not be opened. Open this address in a browser to approve the code:');
          assert.equal(await o.page.evaluate(() => getComputedStyle(document.getElementById('pair-url')).userSelect), 'all');
          await screenshot(o.page, 'settings-open-by-hand');
          // Opened on a second try: back to the usual words.
          await o.page.click('#pair-open');
          await o.untilText('pair-how', 'Approve this code in the browser tab that just opened.');
          assert.equal(await o.shown('pair-url'), false);
        } else {
          // An address the program does not open is not offered by hand either.
          await o.untilText('pair-err', error);
          assert.equal(await o.shown('pair-url'), false);
        }
      });
    }
  });

  test('a failed pairing start shows its error under the connect button', () =>
    withPage({ answers: unlinkedAnswers({ start_pairing: { error: 'Pairing is not available right now.' } }) }, async (o) => {
      await o.page.click('#pair-start');
      await o.untilText('pair-err', 'Pairing is not available right now.');
      assert.deepEqual([await o.shown('pair-err'), await o.shown('pair-idle'), await o.shown('pair-wait')],
        [true, true, false]);
      assert.equal(await o.count('open_url'), 0);
      const below = await o.page.evaluate(() => document.getElementById('pair-err').getBoundingClientRect().top
        >= document.getElementById('pair-start').getBoundingClientRect().bottom);
      assert.ok(below);
      await o.tick(10000);
      assert.equal(await o.count('poll_pairing'), 0);
    }));

  test('"Open the approval page again" opens the last approval URL without waiting', () =>
    withPage({ answers: unlinkedAnswers({
      start_pairing: { value: { code: 'K7Q-2PX', verifyUrl: VERIFY_URL } },
      poll_pairing: { value: 'pending' },
    }) }, async (o) => {
      await o.page.click('#pair-start');
      await o.untilCalls('open_url', 1);
      await o.answer('open_url', { hold: true });
      await o.page.click('#pair-open');
      await o.page.click('#pair-open');
      assert.deepEqual((await o.calls('open_url')).map((c) => c.args), Array(3).fill({ url: VERIFY_URL }));
    }));

  test('a stored hotkey outside the choices: no choice selected, its text in the key cap, kept on a sounds change', () =>
    withPage({ answers: linkedAnswers({ get_status: status(true, 'alt+f1'), set_prefs: { value: null } }) }, async (o) => {
      await o.untilText('foot-state', 'Connected');
      assert.equal(await o.page.evaluate(() => document.getElementById('hotkey').selectedIndex), -1);
      assert.equal(await o.text('hk-hint'), 'alt+f1');
      await o.page.click('#t-sounds');
      await o.untilCalls('set_prefs', 1);
      assert.deepEqual((await o.calls('set_prefs'))[0].args, { hotkey: 'alt+f1', sounds: false });
    }));

  test('a failed set_prefs shows its text in an alert and the list shows the hotkey in effect again', () =>
    withPage({ answers: linkedAnswers({ set_prefs: [{ error: 'Bad hotkey: f9' }, { value: null }] }) }, async (o) => {
      await o.untilText('foot-state', 'Connected');
      await o.page.selectOption('#hotkey', 'f9');
      await until(o.page, () => __test.calls.some((c) => c.cmd === 'set_prefs'));
      await o.untilDialog();
      assert.deepEqual(o.dialogs, [{ type: 'alert', message: 'Bad hotkey: f9' }]);
      assert.deepEqual((await o.calls('set_prefs'))[0].args, { hotkey: 'f9', sounds: true });
      await o.until(() => document.getElementById('hotkey').value === 'ctrl+space', undefined, 'the list back');
      assert.equal(await o.text('hk-hint'), 'Ctrl + Space');
      await o.page.selectOption('#hotkey', 'ctrl+shift+space');
      await o.untilText('hk-hint', 'Ctrl + Shift + Space');
      assert.equal(o.dialogs.length, 1);
      // A sounds change now sends the hotkey that is stored.
      await o.page.click('#t-sounds');
      await o.untilCalls('set_prefs', 3);
      assert.deepEqual((await o.calls('set_prefs'))[2].args, { hotkey: 'ctrl+shift+space', sounds: false });
    }));

  test('the sounds switch flips at once and sends both preferences', () =>
    withPage({ answers: linkedAnswers({ get_status: status(true, 'ctrl+shift+space', true), set_prefs: { hold: true } }) }, async (o) => {
      await o.untilText('foot-state', 'Connected');
      assert.equal(await o.isOn('t-sounds'), true);
      await o.page.click('#t-sounds');
      assert.equal(await o.isOn('t-sounds'), false);
      assert.deepEqual((await o.calls('set_prefs')).map((c) => c.args), [{ hotkey: 'ctrl+shift+space', sounds: false }]);
      await o.settle('set_prefs', { error: 'The settings could not be saved: No space left on device' });
      await o.untilDialog();
      assert.deepEqual(o.dialogs, [{ type: 'alert', message: 'The settings could not be saved: No space left on device' }]);
      await o.until(() => document.getElementById('t-sounds').classList.contains('on'), undefined, 'the switch back on');
      assert.equal(await o.isOn('t-sounds'), true, 'the switch shows what is in effect');
    }));

  test('launch at login: shown at once and sent; a rejection shows what is in effect again', async () => {
    await withPage({ answers: linkedAnswers({ get_autostart: { value: true }, set_autostart: { hold: true } }) }, async (o) => {
      await o.until(() => document.getElementById('t-autostart').classList.contains('on'));
      await o.page.click('#t-autostart');
      assert.equal(await o.isOn('t-autostart'), false);
      assert.deepEqual((await o.calls('set_autostart')).map((c) => c.args), [{ enabled: false }]);
      await o.settle('set_autostart', { error: 'Access is denied.' });
      await o.untilCalls('get_autostart', 2);
      await o.until(() => document.getElementById('t-autostart').classList.contains('on'), undefined, 'the switch back on');
      // The system's answer holds, whatever was asked.
      await o.answer('get_autostart', { value: false });
      await o.page.click('#t-autostart');
      await o.settle('set_autostart', { error: 'Access is denied.' });
      await o.untilCalls('get_autostart', 3);
      await o.until(() => !document.getElementById('t-autostart').classList.contains('on'), undefined, 'the switch off');
      // Accepted: it stays as asked.
      await o.answer('set_autostart', { value: null });
      await o.page.click('#t-autostart');
      await o.untilCalls('set_autostart', 3);
      await o.page.evaluate(() => 0);
      assert.equal(await o.isOn('t-autostart'), true);
      assert.equal(await o.count('get_autostart'), 3);
    });
    // Refused with get_autostart failing too: the state before the click.
    await withPage({ answers: linkedAnswers({ get_autostart: [{ value: false }, { error: 'registry' }], set_autostart: { error: 'Access is denied.' } }) }, async (o) => {
      await o.untilText('foot-state', 'Connected');
      await o.page.click('#t-autostart');
      await o.untilCalls('get_autostart', 2);
      await o.until(() => !document.getElementById('t-autostart').classList.contains('on'), undefined, 'the switch off');
    });
    await withPage({ answers: linkedAnswers({ get_autostart: { error: 'registry' } }) }, async (o) => {
      await o.untilText('foot-state', 'Connected');
      assert.equal(await o.page.evaluate(() => document.getElementById('t-autostart').classList.contains('on')), false);
    });
  });

  test('an account answer that comes after a disconnect is dropped', async () => {
    for (const late of [me(), { error: 'signed_out' }]) {
      await withPage({ answers: linkedAnswers({ fetch_me: { hold: true }, sign_out: { value: null } }) }, async (o) => {
        await o.untilCalls('fetch_me', 1);
        await o.page.click('#btn-signout');
        await o.untilText('foot-state', 'Signed out');
        await o.settle('fetch_me', late);
        await o.page.evaluate(() => 0);
        assert.deepEqual(await o.views(), { connect: true, account: false });
        assert.equal(await o.text('foot-state'), 'Signed out');
        assert.equal(await o.text('acc-email'), '…');
      });
    }
    // An answer asked for before need-link switched the view is dropped too.
    await withPage({ answers: linkedAnswers({ fetch_me: { hold: true } }) }, async (o) => {
      await o.untilCalls('fetch_me', 1);
      await o.page.evaluate((n) => __test.emit(n, null), NEED_LINK);
      await o.settle('fetch_me', me());
      await o.page.evaluate(() => 0);
      assert.equal(await o.text('foot-state'), '·');
    });
  });

  test('disconnect waits for sign_out, then shows the connect view and "Signed out"', () =>
    withPage({ answers: linkedAnswers({ sign_out: { hold: true } }) }, async (o) => {
      await o.untilText('foot-state', 'Connected');
      await o.page.click('#btn-signout');
      assert.deepEqual(await o.views(), { connect: false, account: true });
      await o.settle('sign_out', { value: null });
      await o.untilText('foot-state', 'Signed out');
      assert.deepEqual(await o.views(), { connect: true, account: false });
      assert.deepEqual((await o.calls('sign_out'))[0].args, {});
    }));

  test('links open through open_url and never navigate the page; one the browser cannot open is offered by its address', () =>
    withPage({ answers: linkedAnswers({ open_url: [{ error: 'Operation not supported' }, { error: 'Operation not supported' }, { value: null }] }) }, async (o) => {
      const BY_HAND = 'The browser could not be opened. Open this address in a browser: ';
      const note = () => o.page.evaluate(() => {
        const p = document.getElementById('lnk-err');
        return p.hidden ? null : p.textContent;
      });
      await o.untilText('foot-state', 'Connected');
      assert.equal(await note(), null);
      await o.page.click('#lnk-pricing');
      await o.page.click('#lnk-privacy', { button: 'middle' });
      await o.untilCalls('open_url', 1);
      await until(o.page, () => !document.getElementById('lnk-err').hidden);
      assert.equal(await note(), BY_HAND + 'https://mirelon.example/pricing');
      await o.page.click('#lnk-privacy');
      await o.untilCalls('open_url', 2);
      await until(o.page, (t) => document.getElementById('lnk-err').textContent === t, BY_HAND + 'https://mirelon.example/privacy');
      // Opened at last: the address is no longer offered.
      await o.page.click('#lnk-pricing');
      await o.untilCalls('open_url', 3);
      await until(o.page, () => document.getElementById('lnk-err').hidden);
      assert.deepEqual((await o.calls('open_url')).map((c) => c.args.url),
        ['https://mirelon.example/pricing', 'https://mirelon.example/privacy', 'https://mirelon.example/pricing']);
      assert.equal(o.page.url(), fx.page.url);
      assert.equal(o.context.pages().length, 1);
      assert.deepEqual(o.requests, [fx.page.url]);
    }));

  test('update check: "Checking..." then the answer or the failure', () =>
    withPage({ answers: linkedAnswers({ check_for_updates: { hold: true } }) }, async (o) => {
      await o.untilText('foot-state', 'Connected');
      await o.page.click('#btn-update');
      assert.equal(await o.text('upd-status'), 'Checking...');
      await o.settle('check_for_updates', { value: 'none' });
      await o.untilText('upd-status', 'You are up to date');
      await o.page.click('#btn-update');
      assert.equal(await o.text('upd-status'), 'Checking...');
      await o.settle('check_for_updates', { error: 'Update manifest could not be read.' });
      await o.untilText('upd-status', 'Update check failed');
      await o.page.click('#btn-update');
      await o.settle('check_for_updates', { value: { available: '0.2.0' } });
      await o.untilText('upd-status', 'Version 0.2.0 is available (not installed on Linux)');
    }));

  test('look: light and dark tokens', async () => {
    const expected = {
      light: { bg: 'rgb(250, 248, 245)', text: 'rgb(23, 23, 28)', card: 'rgb(255, 255, 255)',
        button: ['rgb(23, 23, 28)', 'rgb(250, 248, 245)'], muted: 'rgba(23, 23, 28, 0.55)', line: 'rgba(23, 23, 28, 0.12)' },
      dark: { bg: 'rgb(29, 29, 35)', text: 'rgb(250, 248, 245)', card: 'rgb(38, 38, 45)',
        button: ['rgb(250, 248, 245)', 'rgb(23, 23, 28)'], muted: 'rgba(250, 248, 245, 0.55)', line: 'rgba(250, 248, 245, 0.12)' },
    };
    for (const scheme of ['light', 'dark']) {
      await withPage({ colorScheme: scheme, answers: unlinkedAnswers() }, async (o) => {
        const s = await o.page.evaluate(() => {
          const cs = (sel) => getComputedStyle(document.querySelector(sel));
          return {
            bg: cs('body').backgroundColor, text: cs('body').color, card: cs('.card').backgroundColor,
            button: [cs('#pair-start').backgroundColor, cs('#pair-start').color], muted: cs('.group-label').color,
            line: cs('.card').borderTopColor,
            plan: [cs('#acc-plan').backgroundColor, cs('#acc-plan').color], err: cs('#pair-err').color,
            body: [cs('body').fontSize, cs('body').paddingTop, cs('body').paddingLeft, cs('body').paddingBottom, cs('body').userSelect],
            cardBox: [cs('.card').borderTopLeftRadius, cs('.card').paddingTop],
            switch: [cs('.switch').width, cs('.switch').height], code: [cs('#pair-code').fontSize],
            button2: [cs('#pair-start').fontWeight, cs('#pair-open').backgroundColor],
          };
        });
        const e = expected[scheme];
        assert.deepEqual([s.bg, s.text, s.card, s.button, s.muted, s.line], [e.bg, e.text, e.card, e.button, e.muted, e.line]);
        assert.deepEqual(s.plan, ['rgb(11, 110, 122)', 'rgb(255, 255, 255)']);
        assert.equal(s.err, 'rgb(245, 97, 56)');
        assert.deepEqual(s.body, ['13.5px', '20px', '20px', '16px', 'none']);
        assert.deepEqual(s.cardBox, ['12px', '14px']);
        assert.deepEqual(s.switch, ['36px', '21px']);
        assert.deepEqual(s.code, ['26px']);
        assert.deepEqual(s.button2, ['600', 'rgba(0, 0, 0, 0)']);
      });
    }
  });

  test('screenshots for review', async () => {
    for (const scheme of ['light', 'dark']) {
      await withPage({ colorScheme: scheme, scale: 2, answers: unlinkedAnswers({
        start_pairing: { value: { code: 'K7Q-2PX', verifyUrl: VERIFY_URL } }, poll_pairing: { value: 'pending' },
      }) }, async (o) => {
        await screenshot(o.page, `settings-connect-${scheme}`);
        await o.page.click('#pair-start');
        await o.untilText('pair-code', 'K7Q-2PX');
        await screenshot(o.page, `settings-pairing-${scheme}`);
      });
      await withPage({ colorScheme: scheme, scale: 2, answers: linkedAnswers({
        get_autostart: { value: true }, fetch_me: me({ usedChars: 87400, capChars: 300000 }),
      }) }, async (o) => {
        await o.untilText('foot-state', 'Connected');
        await screenshot(o.page, `settings-account-${scheme}`);
      });
    }
  });
});

describe('render_page.py', () => {
  const script = join(ROOT, 'tools', 'render_page.py');

  test('fills the service origin and its host into the links', () => {
    const page = renderPage('settings.html', 'https://api.test:8443');
    try {
      const html = readFileSync(join(page.dir, 'settings.html'), 'utf8');
      assert.ok(html.includes('<a id="lnk-pricing" href="https://api.test:8443/pricing">api.test/pricing</a>'));
      assert.ok(html.includes('<a id="lnk-privacy" href="https://api.test:8443/privacy">api.test/privacy</a>'));
      assert.doesNotMatch(html, /%API_[A-Z]+%/);
    } finally {
      removeDir(page.dir);
    }
  });

  test('fills the platform and refuses one it does not know', () => {
    const dir = mkdtempSync(join(tmpdir(), 'dalnik-render-'));
    try {
      const out = join(dir, 'settings.html');
      for (const platform of ['linux', 'windows']) {
        execFileSync('python3', [script, join(ROOT, 'ui', 'settings.html'), out, 'API_BASE=https://mirelon.example',
          `PLATFORM=${platform}`], { stdio: 'pipe' });
        assert.ok(readFileSync(out, 'utf8').includes(`<html lang="en" data-platform="${platform}">`), platform);
      }
      for (const bad of [['PLATFORM=macos'], ['PLATFORM=Linux'], ['PLATFORM='], []]) {
        const other = join(dir, 'other.html');
        assert.throws(() => execFileSync('python3', [script, join(ROOT, 'ui', 'settings.html'), other,
          'API_BASE=https://mirelon.example', ...bad], { stdio: 'pipe' }), undefined, String(bad));
        assert.equal(existsSync(other), false, String(bad));
      }
    } finally {
      removeDir(dir);
    }
  });

  test('refuses what is not a bare origin', () => {
    const dir = mkdtempSync(join(tmpdir(), 'dalnik-render-'));
    try {
      for (const bad of ['https://mirelon.example/', 'https://mirelon.example/api', 'ftp://mirelon.example',
        'https://a"b.example', 'https://user@mirelon.example', 'mirelon.example', '']) {
        const out = join(dir, 'settings.html');
        assert.throws(() => execFileSync('python3', [script, join(ROOT, 'ui', 'settings.html'), out,
          `API_BASE=${bad}`, 'PLATFORM=linux'], { stdio: 'pipe' }), undefined, bad);
        assert.equal(existsSync(out), false, bad);
      }
    } finally {
      removeDir(dir);
    }
  });
});
