import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { openPage, pageFixture, screenshot, using } from './harness.mjs';

// The longest texts the program shows in the HUD, shared with the desktop test of the real window.
const LONGEST_TEXTS = JSON.parse(readFileSync(new URL('./hud-longest-texts.json', import.meta.url)));

const STATE = 'dalnik://state';
const LEVEL = 'dalnik://level';
const MAXED = 'dalnik://maxed';
const CAP_TEXT = 'Sixty seconds is the cap. Release to place.';
const CORAL = 'rgb(245, 97, 56)';
const PLACED = 'rgb(127, 214, 194)';
const CREAM_45 = 'rgba(250, 248, 245, 0.45)';
const CREAM_35 = 'rgba(250, 248, 245, 0.35)';
const CREAM = 'rgb(250, 248, 245)';
const ERROR_TEXT = 'rgb(233, 176, 140)';

const fx = pageFixture('hud');

async function open(opts) {
  const o = await openPage(fx.browser, fx.page, opts);
  const p = o.page;
  o.emit = (name, payload) => p.evaluate(([n, v]) => __test.emit(n, v), [name, payload]);
  o.state = (state, msg = null, sounds = true) => o.emit(STATE, { state, msg, sounds });
  o.tick = (ms = 70) => o.context.clock.runFor(ms);
  o.bars = () => p.evaluate(() => Array.from(document.querySelectorAll('#strip > *'), (b) => ({
    h: parseFloat(b.style.height || getComputedStyle(b).height),
    colour: getComputedStyle(b).backgroundColor,
  })));
  o.label = () => p.evaluate(() => {
    const l = document.getElementById('label');
    return { text: l.textContent, colour: getComputedStyle(l).color };
  });
  o.logo = () => p.evaluate(() => Array.from(document.querySelectorAll('#markbars rect'),
    (r) => ({ y: Number(r.getAttribute('y')), h: Number(r.getAttribute('height')) })));
  o.tones = () => p.evaluate(() => __test.tones());
  return o;
}

const withHud = async (opts, body) => using(await open(opts), body);

const near = (a, b, eps = 1e-6) => Math.abs(a - b) <= eps;

describe('HUD page', () => {
  test('at load: pill, 24 still bars, "Listening", three listeners, nothing fetched', () => withHud({}, async (o) => {
    const p = o.page;
    assert.deepEqual((await p.evaluate(() => __test.listened())).sort(), [LEVEL, MAXED, STATE].sort());
    const bars = await o.bars();
    assert.equal(bars.length, 24);
    assert.ok(bars.every((b) => b.h === 3 && b.colour === CORAL));
    assert.deepEqual(await o.label(), { text: 'Listening', colour: CREAM });
    assert.deepEqual(await o.logo(), [{ y: 14, h: 12 }, { y: 8, h: 24 }, { y: 3, h: 34 }, { y: 11, h: 18 }]);
    assert.equal(await p.evaluate(() => document.querySelector('svg').getAttribute('aria-hidden')), 'true');
    // Until a state arrives the bar timer draws nothing, even with a level.
    await o.emit(LEVEL, 0.5);
    await o.tick(700);
    assert.ok((await o.bars()).every((b) => b.h === 3));
    assert.deepEqual(o.requests, [fx.page.url]);
  }));

  test('the bar timer runs only while the HUD is listening', () => withHud({
    // Counts the page's running intervals.
    initScript: () => {
      const live = new Set();
      const set = window.setInterval.bind(window);
      const clear = window.clearInterval.bind(window);
      window.setInterval = (...args) => { const id = set(...args); live.add(id); return id; };
      window.clearInterval = (id) => { live.delete(id); clear(id); };
      window.__intervals = () => live.size;
    },
  }, async (o) => {
    const running = () => o.page.evaluate(() => window.__intervals());
    assert.equal(await running(), 0, 'none at load');
    const steps = [
      [() => o.state('listening'), 1], [() => o.emit(MAXED, null), 1], [() => o.state('listening'), 1],
      [() => o.state('placing'), 0], [() => o.state('placed'), 0], [() => o.state('listening'), 1],
      [() => o.state('error', 'x'), 0], [() => o.state('listening'), 1], [() => o.state('other'), 0],
    ];
    for (const [step, expected] of steps) {
      await step();
      await o.tick(70);
      assert.equal(await running(), expected);
    }
  }));

  test('look: pill, strip and label as designed', () => withHud({}, async (o) => {
    const s = await o.page.evaluate(() => {
      const cs = (id) => getComputedStyle(document.getElementById(id));
      const pill = cs('pill');
      const strip = cs('strip');
      const label = cs('label');
      const bar = getComputedStyle(document.querySelector('#strip > *'));
      const body = getComputedStyle(document.body);
      const r = document.getElementById('pill').getBoundingClientRect();
      const mark = document.querySelector('svg').getBoundingClientRect();
      return {
        body: [body.margin, body.backgroundColor, body.overflow, body.userSelect, body.fontFamily],
        pill: [pill.backgroundColor, pill.borderTopColor, pill.borderTopWidth, pill.borderTopLeftRadius,
          pill.paddingLeft, pill.paddingRight, pill.columnGap, pill.alignItems, pill.boxShadow],
        rect: [r.height, innerHeight - r.bottom, (r.left + r.right) / 2 - innerWidth / 2],
        mark: [mark.width, mark.height],
        strip: [strip.height, strip.columnGap],
        bar: [bar.width, bar.borderTopLeftRadius, bar.transitionProperty, bar.transitionDuration, bar.transitionTimingFunction],
        label: [label.fontFamily, label.fontSize, label.letterSpacing, label.textTransform, label.whiteSpace,
          label.lineHeight, label.maxHeight, label.overflowWrap],
      };
    });
    assert.deepEqual(s.body, ['0px', 'rgba(0, 0, 0, 0)', 'hidden', 'none', '"Segoe UI", system-ui, sans-serif']);
    // Opaque, and a shadow that ends inside the window (see the layout cases below).
    assert.deepEqual(s.pill, ['rgb(23, 23, 28)', 'rgba(250, 248, 245, 0.12)', '1px', '999px', '18px', '18px',
      '13px', 'center', 'rgba(0, 0, 0, 0.35) 0px 2px 4px 0px']);
    assert.equal(s.rect[0], 44);
    assert.equal(s.rect[1], 8);
    assert.ok(Math.abs(s.rect[2]) <= 0.5, 'pill centred');
    assert.deepEqual(s.mark, [40, 18]);
    assert.deepEqual(s.strip, ['24px', '2.5px']);
    assert.deepEqual(s.bar, ['2.5px', '2px', 'height', '0.07s', 'linear']);
    assert.deepEqual(s.label, ['Consolas, "Cascadia Mono", monospace', '11px', '1.54px', 'uppercase', 'normal',
      '14px', '28px', 'normal']);
  }));

  // level payload, random values -> expected bar heights (jitter = 0.55 + 0.45 * random)
  const levelCases = [
    { payload: 0.5, random: [0], heights: 14 },
    { payload: 0.5, random: [0.9999999], heights: 3 + 20 * (0.55 + 0.45 * 0.9999999) },
    { payload: 0.1, random: [0], heights: 5.42 },
    { payload: 0.1, random: [0.9999999], heights: 3 + 4.4 * (0.55 + 0.45 * 0.9999999) },
    { payload: 1, random: [0.5], heights: 3 + 20 * 0.775 },
    { payload: null, random: [0.5], heights: 3 },
    { payload: 0, random: [0.5], heights: 3 },
  ];
  for (const c of levelCases) {
    test(`level ${c.payload} with random ${c.random[0]} gives bars of ${c.heights.toFixed(4)} px`, () => withHud({}, async (o) => {
      await o.state('listening');
      await o.emit(LEVEL, c.payload);
      await o.page.evaluate((r) => __test.setRandom(r), c.random);
      await o.tick();
      const bars = await o.bars();
      assert.ok(bars.every((b) => near(b.h, c.heights, 1e-3)), JSON.stringify(bars.map((b) => b.h)));
    }));
  }

  test('with real jitter the bars stay in their ranges and keep moving', () => withHud({}, async (o) => {
    await o.state('listening');
    for (const [payload, lo, hi] of [[0.5, 14, 23], [0.1, 5.42, 7.4]]) {
      await o.emit(LEVEL, payload);
      const seen = new Set();
      for (let i = 0; i < 10; i++) {
        await o.tick();
        for (const b of await o.bars()) {
          assert.ok(b.h >= lo - 1e-3 && b.h < hi, `${payload}: ${b.h}`);
          seen.add(b.h);
        }
      }
      assert.ok(seen.size > 24, 'heights change from tick to tick');
    }
  }));

  test('logo bars follow the level, centred on y = 20, and keep their heights outside listening', () => withHud({}, async (o) => {
    const expect = (heights) => heights.map((h) => ({ h, y: 20 - h / 2 }));
    const check = async (heights) => {
      const logo = await o.logo();
      logo.forEach((r, i) => {
        assert.ok(near(r.h, heights[i]) && near(r.y, 20 - heights[i] / 2), JSON.stringify([logo, expect(heights)]));
      });
    };
    await o.state('listening');
    await o.tick();
    await check([6, 8.4, 11.9, 6.3]);
    await o.emit(LEVEL, 0.9);
    await o.tick();
    await check([14.4, 28.8, 40.8, 21.6]);
    await o.state('placing');
    await o.emit(LEVEL, 0);
    await o.tick(700);
    await check([14.4, 28.8, 40.8, 21.6]);
  }));

  test('tones: two for listening, one for placed, none for placing and error; one audio context', () => withHud({}, async (o) => {
    await o.page.evaluate(() => { __test.audio.now = 5; });
    await o.state('listening');
    const listening = await o.tones();
    assert.equal(listening.length, 2);
    const [a, b] = listening;
    assert.deepEqual([a.type, a.freq, a.toOutput, b.type, b.freq, b.toOutput], ['sine', 660, true, 'sine', 880, true]);
    assert.ok(near(a.start, 5) && near(a.stop, 5.09));
    assert.deepEqual(a.gain.map((e) => e[0]), ['set', 'ramp', 'ramp']);
    assert.ok(near(a.gain[0][1], 0) && near(a.gain[0][2], 5));
    assert.ok(near(a.gain[1][1], 0.05) && near(a.gain[1][2], 5.015));
    assert.ok(near(a.gain[2][1], 0) && near(a.gain[2][2], 5.07));
    assert.ok(near(b.start, 5.08) && near(b.stop, 5.18));
    assert.ok(near(b.gain[0][2], 5.08) && near(b.gain[1][2], 5.095) && near(b.gain[2][2], 5.16));

    await o.state('placing');
    await o.state('error', 'Mic lost.');
    assert.equal((await o.tones()).length, 2);

    await o.page.evaluate(() => { __test.audio.now = 9; });
    await o.state('placed');
    const tones = await o.tones();
    assert.equal(tones.length, 3);
    const c = tones[2];
    assert.deepEqual([c.freq, c.context], [520, 1]);
    assert.ok(near(c.start, 9) && near(c.stop, 9.1) && near(c.gain[2][2], 9.08));
    assert.equal(await o.page.evaluate(() => __test.audio.made), 1);
  }));

  test('"sounds" false silences that state and later ones until a state without it', () => withHud({}, async (o) => {
    await o.state('listening', null, false);
    await o.state('placed', null, false);
    assert.equal((await o.tones()).length, 0);
    await o.emit(STATE, { state: 'placing', msg: null });
    await o.state('placed', null, null);
    assert.deepEqual((await o.tones()).map((t) => t.freq), [520]);
    await o.state('error', 'x', false);
    await o.emit(STATE, { state: 'placed', msg: null, sounds: false });
    assert.equal((await o.tones()).length, 1);
    // Not a boolean false: tones stay on.
    await o.emit(STATE, { state: 'placed', msg: null, sounds: 0 });
    assert.equal((await o.tones()).length, 2);
  }));

  test('a failing audio output is silent, and a later tone makes the context again', () => withHud({ audioFailMake: 2 }, async (o) => {
    await o.state('listening');
    assert.deepEqual(await o.tones(), []);
    assert.equal((await o.label()).text, 'Listening');
    await o.page.evaluate(() => { __test.audio.failOscillator = 1; });
    await o.state('placed');
    assert.deepEqual(await o.tones(), []);
    assert.equal(await o.page.evaluate(() => __test.audio.made), 1);
    assert.equal((await o.label()).text, 'Placed');
    await o.tick(700);
    assert.ok((await o.bars()).every((b) => b.h === 3 && b.colour === CORAL));
    await o.state('placed');
    assert.deepEqual((await o.tones()).map((t) => [t.freq, t.context]), [[520, 1]]);
  }));

  test('placing dims the bars; placed colours them and resets them 700 ms later', () => withHud({}, async (o) => {
    await o.state('listening');
    await o.emit(LEVEL, 0.5);
    await o.tick();
    await o.state('placing');
    assert.deepEqual(await o.label(), { text: 'Placing', colour: CREAM });
    let bars = await o.bars();
    assert.ok(bars.every((b) => b.h === 3 && b.colour === CREAM_45));
    await o.tick(700);
    assert.ok((await o.bars()).every((b) => b.h === 3), 'no movement while placing');

    await o.state('placed');
    assert.deepEqual(await o.label(), { text: 'Placed', colour: PLACED });
    assert.ok((await o.bars()).every((b) => b.colour === PLACED));
    await o.tick(699);
    assert.ok((await o.bars()).every((b) => b.colour === PLACED));
    await o.tick(1);
    bars = await o.bars();
    assert.ok(bars.every((b) => b.h === 3 && b.colour === CORAL));
  }));

  test('a take within 700 ms of "placed" is reset once by that timer, then drawn from the level', () => withHud({}, async (o) => {
    await o.emit(LEVEL, 0.5);
    await o.state('placed');
    await o.tick(300);
    await o.state('listening');
    await o.page.evaluate(() => __test.setRandom([0]));
    await o.tick(350);
    assert.ok((await o.bars()).every((b) => b.h === 14));
    await o.tick(50); // 700 ms after "placed": the reset
    assert.ok((await o.bars()).every((b) => b.h === 3 && b.colour === CORAL));
    await o.tick(70);
    assert.ok((await o.bars()).every((b) => b.h === 14 && b.colour === CORAL));
  }));

  for (const msg of [null, '', undefined]) {
    test(`"error" with msg ${JSON.stringify(msg)} reads "Something went wrong."`, () => withHud({}, async (o) => {
      await o.emit(STATE, msg === undefined ? { state: 'error', sounds: true } : { state: 'error', msg, sounds: true });
      assert.deepEqual(await o.label(), { text: 'Something went wrong.', colour: ERROR_TEXT });
      assert.ok((await o.bars()).every((b) => b.h === 3 && b.colour === CREAM_35));
    }));
  }

  // Each of the longest texts: at most two lines inside the pill, the pill and its shadow (a blur
  // reaches 1.5 times its radius) inside the window, and the text whole or cut once, after a whole
  // word, with an ellipsis. Only an error takes the strip's room.
  const layout = (o) => o.page.evaluate(() => {
    const label = document.getElementById('label');
    const pill = document.getElementById('pill');
    const r = pill.getBoundingClientRect();
    const l = label.getBoundingClientRect();
    const [, dy, blur] = getComputedStyle(pill).boxShadow.match(/(-?[\d.]+)px (-?[\d.]+)px ([\d.]+)px/).slice(1).map(Number);
    const reach = 1.5 * blur;
    return {
      text: label.textContent,
      lines: Math.round(l.height / parseFloat(getComputedStyle(label).lineHeight)),
      hidden: label.scrollHeight > label.clientHeight + 1 || label.scrollWidth > label.clientWidth + 1,
      labelInside: l.left >= r.left && l.right <= r.right && l.top >= r.top && l.bottom <= r.bottom,
      pillHeight: r.height,
      shadowInside: r.left - reach >= 0 && r.right + reach <= innerWidth && r.top + dy - reach >= 0 &&
        r.bottom + dy + reach <= innerHeight,
      centred: Math.abs((r.left + r.right) / 2 - innerWidth / 2) <= 0.5,
      strip: getComputedStyle(document.getElementById('strip')).display !== 'none',
    };
  });
  // A shown text that is not the whole one: a run of its first words, then "…".
  const cutAfterAWord = (shown, whole) => {
    if (!shown.endsWith('…')) return false;
    const kept = shown.slice(0, -1).trimEnd();
    return kept.length > 0 && whole.startsWith(kept) && /^[,;:–—-]*\s/.test(whole.slice(kept.length));
  };

  for (const c of LONGEST_TEXTS) {
    test(`${c.name}: two lines at most, inside the pill, cut only after a whole word`, () => withHud({}, async (o) => {
      if (c.maxed) {
        await o.state('listening');
        await o.emit(LEVEL, 0.5);
        await o.emit(MAXED, null);
      } else {
        await o.state(c.state, c.msg);
      }
      const m = await layout(o);
      assert.ok(m.lines >= 1 && m.lines <= 2, `${m.lines} lines: ${m.text}`);
      assert.ok(!m.hidden, `no part of the shown text is hidden: ${m.text}`);
      assert.ok(m.labelInside, 'label inside the pill');
      assert.equal(m.pillHeight, 44);
      assert.ok(m.shadowInside, 'pill and shadow inside the window');
      assert.ok(m.centred, 'pill centred');
      assert.ok(m.text === c.msg || cutAfterAWord(m.text, c.msg), `whole, or cut after a word: ${m.text}`);
      assert.equal(m.strip, c.state !== 'error', 'only an error takes the strip\'s room');
      await screenshot(o.page, `hud-text-${c.name}`);
      if (c.maxed) {
        // The bars go on moving with the level.
        await o.page.evaluate(() => __test.setRandom([0]));
        await o.tick();
        assert.ok((await o.bars()).every((b) => b.h === 14));
        await o.page.evaluate(() => __test.setRandom([0.9999999]));
        await o.tick();
        assert.ok((await o.bars()).every((b) => b.h > 22));
      }
    }));
  }

  // Cut texts that no program text happens to give: a cut before a comma or a dash leaves it out,
  // a sentence's end stands apart from the ellipsis, and one word too long for the label is the
  // one case cut inside a word.
  const cutCases = [
    { msg: 'The transcription service could not be reached from here, because of ' + 'a long reason '.repeat(9),
      shown: /^The transcription service could not be reached[a-z ,]*[a-z]…$/ },
    { msg: 'Short first sentence here. ' + 'Then a second and much longer sentence that cannot fit. '.repeat(2),
      shown: /^Short first sentence here\. (Then[a-z ]*)?…$/ },
    { msg: 'x'.repeat(300), shown: /^x+…$/ },
  ];
  for (const c of cutCases) {
    test(`cut: ${c.msg.slice(0, 30)}…`, () => withHud({}, async (o) => {
      await o.state('error', c.msg);
      const m = await layout(o);
      assert.match(m.text, c.shown);
      assert.ok(m.lines <= 2 && !m.hidden, m.text);
    }));
  }

  test('a text shown beside the strip again (an unknown state after an error) is fitted anew', () => withHud({}, async (o) => {
    await o.state('error', LONGEST_TEXTS[0].msg);
    const wide = (await layout(o)).text;
    await o.emit(STATE, { state: 'thinking', msg: null, sounds: true });
    const m = await layout(o);
    assert.ok(m.strip && m.lines <= 2 && !m.hidden, m.text);
    assert.ok(m.text.length < wide.length && cutAfterAWord(m.text, LONGEST_TEXTS[0].msg), m.text);
  }));

  test('a short text keeps the one-line pill of 44 px', () => withHud({}, async (o) => {
    for (const [state, msg] of [['listening', null], ['placing', null], ['placed', null], ['error', 'Mic lost.']]) {
      await o.state(state, msg);
      const h = await o.page.evaluate(() => document.getElementById('pill').getBoundingClientRect().height);
      assert.equal(h, 44, state);
    }
  }));

  test('after an error the next take shows coral bars that move with the level', () => withHud({}, async (o) => {
    await o.state('error', 'Network hiccup. Try again.');
    await o.state('listening');
    assert.deepEqual(await o.label(), { text: 'Listening', colour: CREAM });
    await o.emit(LEVEL, 0.3);
    await o.page.evaluate(() => __test.setRandom([0]));
    await o.tick();
    assert.ok((await o.bars()).every((b) => near(b.h, 3 + 0.66 * 20 * 0.55, 1e-3) && b.colour === CORAL));
  }));

  test('the cap text replaces the label only; bars go on; "placing" replaces it', () => withHud({}, async (o) => {
    await o.state('listening');
    await o.emit(LEVEL, 0.5);
    await o.emit(MAXED, null);
    // Beside the strip it takes its first words (the layout cases above).
    const label = await o.label();
    assert.equal(label.colour, CREAM);
    assert.ok(label.text === CAP_TEXT || cutAfterAWord(label.text, CAP_TEXT), label.text);
    await o.page.evaluate(() => __test.setRandom([0]));
    await o.tick();
    assert.ok((await o.bars()).every((b) => b.h === 14), 'still listening');
    await o.state('placing');
    assert.equal((await o.label()).text, 'Placing');
  }));

  test('an unknown state keeps the text, drops the colour and stops the bars', () => withHud({}, async (o) => {
    await o.state('error', 'Mic lost.');
    await o.state('listening');
    await o.state('placed');
    await o.emit(STATE, { state: 'thinking', msg: 'ignored', sounds: true });
    assert.deepEqual(await o.label(), { text: 'Placed', colour: CREAM });
    await o.emit(LEVEL, 0.5);
    await o.tick(700);
    const before = await o.bars();
    await o.tick(700);
    assert.deepEqual(await o.bars(), before);
    assert.equal((await o.tones()).length, 3);
  }));

  test('screenshots for review', async () => {
    for (const scheme of ['light', 'dark']) {
      await withHud({ colorScheme: scheme, scale: 2 }, async (o) => {
        // A desktop-like backdrop so that the transparent window can be judged.
        await o.page.addStyleTag({ content: `html { background: ${scheme === 'dark' ? '#2b2d35' : '#dfe3ea'} }` });
        await o.state('listening');
        await o.emit(LEVEL, 0.3);
        await o.tick(210);
        await screenshot(o.page, `hud-listening-${scheme}`);
        await o.state('placed');
        await screenshot(o.page, `hud-placed-${scheme}`);
        await o.state('error', 'Network hiccup. Try again.');
        await o.tick(100);
        await screenshot(o.page, `hud-error-${scheme}`);
        await o.state('listening');
        await o.emit(MAXED, null);
        await o.tick(140);
        await screenshot(o.page, `hud-cap-${scheme}`);
        await o.state('error', LONGEST_TEXTS[0].msg);
        await o.tick(100);
        await screenshot(o.page, `hud-long-error-${scheme}`);
      });
    }
  });
});
