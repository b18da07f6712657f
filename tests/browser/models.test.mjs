// The models page: catalogue cards, hub search with its filters, and the
// install progress driven by a scripted status sequence on a fake clock.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { start_with_browser, stop_all, new_page, answer, until, text_of, HOSTILE } from './harness.mjs';

function metrics(fp16, q4, saved_g) {
  return { co2_fp16_g_1m: 84.0, co2_q4_g_1m: 40.0, co2_saved_g_1m: saved_g, energy_ratio: 2.1, fp16_gb: fp16,
           kwh_saved_1m: 0.092, q4_gb: q4, saved_pct: 73.0 };
}

const CATALOG = {
  carbon_g_per_kwh: 480.0,
  carbon_source: '?, ? grid average',
  models: [
    { ...metrics(2.2, 0.6, 44.0), id: 'tinyllama', installed: false, label: 'TinyLlama 1.1B Chat', params_b: 1.1 },
    { ...metrics(16.0, 4.4, 319.6), id: 'llama31-8b', installed: true, label: 'Llama-3.1 8B Instruct', params_b: 8.0 },
  ],
};

function hub(id, extra) {
  return { arch: 'llama', blurb: 'Text generation', compatible: true, downloads: 0, gated: false, id, installed: false,
           likes: 0, name: id.replaceAll('/', '_'), reason: '', ...extra };
}
const SEARCH = {
  vram_gb: 24.0,
  models: [
    hub('Qwen/Qwen2.5-7B-Instruct', { arch: 'qwen2', blurb: 'Instruction-tuned chat', downloads: 1234567, likes: 45678,
                                      fit: 'fits', params_b: 7.62, ...metrics(15.2, 4.2, 350.4) }),
    hub('big/Llama-70B', { downloads: 1000, likes: 999, fit: 'toobig', params_b: 70.55, ...metrics(141.1, 38.8, 3000.0) }),
    hub('g/gemma-2b', { arch: 'gemma', reason: 'gemma', compatible: false, fit: 'fits', params_b: 2.5, ...metrics(5.0, 1.4, 100.0) }),
    hub('x/no-config', { arch: '', compatible: false, fit: 'unknown' }),
    hub('q/tight-13b', { fit: 'tight', params_b: 13.0, downloads: 999, likes: 1500, ...metrics(26.0, 7.2, 500.0) }),
    hub('s/sizeless', { fit: 'unknown', likes: 2500000 }),
    hub('i/installed', { installed: true, fit: 'fits', params_b: 1.0, ...metrics(2.0, 0.6, 40.0) }),
  ],
};

// Clicks a card's install button and waits until the page has the reply and
// follows the job (its progress line reads "…"): only then has the poll's
// interval been set, so that the fake clock's next run reaches it.
async function start_install(card) {
  await card.locator('button').click();
  await until(async () => (await card.locator('.phase').count()) === 1 &&
    (await card.locator('.phase').textContent()) === '…', 'install started');
}

async function cards(page, where) {
  return page.$$eval(`${where} .mcard`, (cs) => cs.map((c) => ({
    name: c.querySelector('.name').firstChild.textContent,
    gated: c.querySelector('.gated')?.textContent,
    line: c.querySelector('.line').textContent,
    figs: [...c.querySelectorAll('.fig')].map((f) => [f.querySelector('b').textContent, f.querySelector('span').textContent]),
    action: c.querySelector('button, .badge').textContent,
    disabled: c.querySelector('button')?.disabled,
    prog: c.querySelector('.prog').id,
  })));
}

describe('models page', () => {
  let server, browser;
  before(async () => ({ server, browser } = await start_with_browser()));
  after(() => stop_all(server, browser));

  async function open({ url = '/settings', catalog = () => ({ body: CATALOG }), search = () => ({ body: SEARCH }),
                        status = () => ({ body: {} }), clock = false } = {}) {
    const page = await new_page(browser);
    if (clock) {
      // Paused from the start: time moves only when a test says so, however
      // slowly the machine runs (a clock that flows fires extra polls).
      const start = Date.UTC(2026, 0, 1);
      await page.clock.install({ time: start });
      await page.clock.pauseAt(start + 1000);
    }
    const seen = {
      catalog: await answer(page, '/catalog', catalog),
      search: await answer(page, '/search', search),
      install: await answer(page, '/install', () => ({ body: { ok: true } })),
      status: await answer(page, '/install/status', status),
    };
    await page.goto(server.url + url);
    await until(() => seen.search.length === 1, 'first search');
    return { page, seen };
  }

  async function results_ready(page) {
    await until(async () => {
      const t = await text_of(page, '#results');
      return t !== '' && !t.startsWith('Searching');
    }, 'search results');
  }

  it('shows the introduction, controls, catalogue cards and note', async () => {
    const { page, seen } = await open();
    await until(() => page.$$eval('#catalog .mcard', (c) => c.length === 2), 'catalogue');
    const t = await page.evaluate(() => ({
      intro: document.querySelector('.intro').textContent,
      placeholder: document.getElementById('q').placeholder,
      search: document.getElementById('go').textContent,
      boxes: [...document.querySelectorAll('.search label')].map((l) => [l.textContent, l.querySelector('input').checked, l.title]),
      section: document.querySelector('main > h2').textContent,
    }));
    assert.deepEqual(t, {
      intro: 'Search HuggingFace, pick a model — Vantorel downloads it and compresses it to 4-bit on your GPU, live. ' +
             'Watch the space, memory and CO2 you save.',
      placeholder: 'Search HuggingFace (llama, qwen, mistral, code…)',
      search: 'Search',
      boxes: [['only compatible', true, ''], ['only fits my GPU', true, ''],
              ['recompress on my GPU', false, 'By default a pre-compressed copy is downloaded if one exists. ' +
                                              'Tick this to compress on your own GPU instead.']],
      section: 'Recommended · tested compatible',
    });
    assert.deepEqual(await cards(page, '#catalog'), [
      { name: 'TinyLlama 1.1B Chat', gated: undefined, line: '1.1B · 2.2→0.6 GB',
        figs: [['-73%', 'smaller'], ['2.1×', 'less energy'], ['44 g', 'CO2/1M tok']],
        action: 'Compress & install', disabled: false, prog: 'p-tinyllama' },
      { name: 'Llama-3.1 8B Instruct', gated: undefined, line: '8B · 16→4.4 GB',
        figs: [['-73%', 'smaller'], ['2.1×', 'less energy'], ['320 g', 'CO2/1M tok']],
        action: 'Installed ✓', disabled: undefined, prog: 'p-llama31-8b' },
    ]);
    assert.equal(await text_of(page, '#note'),
      'Energy & CO2 from measured net decode energy (RTX 4090) scaled by model size, at 480 g CO2/kWh ' +
      '(?, ? grid average), per 1M generated tokens. Memory figures are exact. Only Llama / Mistral / Qwen ' +
      'architectures compress correctly.');
    // The catalogue comes first, then the search with the empty query.
    assert.equal(new URL(seen.search[0].url).search, '?q=');
    assert.equal(seen.catalog[0].headers.authorization, undefined);
    await page.close();
  });

  it('filters search results by the two checkboxes and renders each kind of card', async () => {
    const { page, seen } = await open();
    await results_ready(page);
    assert.equal(await text_of(page, '#results h2'), 'From HuggingFace · 24 GB GPU');
    const qwen = {
      name: 'Qwen/Qwen2.5-7B-Instruct', gated: undefined,
      line: 'Instruction-tuned chat · 15.2→4.2 GB · ⬇ 1.2M · ★ 46k · fits ✓',
      figs: [['-73%', 'smaller'], ['2.1×', 'less energy'], ['350 g', 'CO2/1M tok']],
      action: 'Compress & install', disabled: false, prog: 'p-Qwen_Qwen2.5-7B-Instruct',
    };
    const tight = { name: 'q/tight-13b', gated: undefined, line: 'Text generation · 26→7.2 GB · ⬇ 999 · ★ 2k · tight',
                    figs: [['-73%', 'smaller'], ['2.1×', 'less energy'], ['500 g', 'CO2/1M tok']],
                    action: 'Compress & install', disabled: false, prog: 'p-q_tight-13b' };
    const sizeless = { name: 's/sizeless', gated: undefined, line: 'Text generation · size ? · ⬇ 0 · ★ 2.5M · size ?',
                       figs: [], action: 'Compress & install', disabled: false, prog: 'p-s_sizeless' };
    const installed = { name: 'i/installed', gated: undefined, line: 'Text generation · 2→0.6 GB · ⬇ 0 · ★ 0 · fits ✓',
                        figs: [['-73%', 'smaller'], ['2.1×', 'less energy'], ['40 g', 'CO2/1M tok']],
                        action: 'Installed ✓', disabled: undefined, prog: 'p-i_installed' };
    const big = { name: 'big/Llama-70B', gated: undefined, line: 'Text generation · 141.1→38.8 GB · ⬇ 1k · ★ 999 · too big',
                  figs: [['-73%', 'smaller'], ['2.1×', 'less energy'], ['3000 g', 'CO2/1M tok']],
                  action: 'Compress & install', disabled: true, prog: 'p-big_Llama-70B' };
    const gemma = { name: 'g/gemma-2b', gated: undefined, line: 'Text generation · 5→1.4 GB · ⬇ 0 · ★ 0 · fits ✓',
                    figs: [['-73%', 'smaller'], ['2.1×', 'less energy'], ['100 g', 'CO2/1M tok']],
                    action: '✗ gemma not supported', disabled: undefined, prog: 'p-g_gemma-2b' };
    const noconfig = { name: 'x/no-config', gated: undefined, line: 'Text generation · size ? · ⬇ 0 · ★ 0 · size ?',
                       figs: [], action: '✗ ? not supported', disabled: undefined, prog: 'p-x_no-config' };
    assert.deepEqual(await cards(page, '#results'), [qwen, tight, sizeless, installed]);

    await page.uncheck('#fits');
    await until(() => seen.search.length === 2, 'search after the fit filter');
    await results_ready(page);
    assert.deepEqual(await cards(page, '#results'), [qwen, big, tight, sizeless, installed]);

    await page.uncheck('#compat');
    await until(() => seen.search.length === 3, 'search after the compatibility filter');
    await results_ready(page);
    assert.deepEqual(await cards(page, '#results'), [qwen, big, gemma, noconfig, tight, sizeless, installed]);
    assert.equal(await page.$eval('#results .badge.bad', (b) => getComputedStyle(b).color), 'rgb(255, 107, 129)');

    await page.check('#fits');
    await until(() => seen.search.length === 4, 'search after ticking again');
    await results_ready(page);
    assert.deepEqual((await cards(page, '#results')).map((c) => c.name),
      ['Qwen/Qwen2.5-7B-Instruct', 'g/gemma-2b', 'x/no-config', 'q/tight-13b', 's/sizeless', 'i/installed']);
    await page.close();
  });

  it('sends the query URL-encoded from the button and Enter, and reports waiting, failure and no match', async () => {
    let hold;
    const replies = [
      () => ({ body: SEARCH }),
      () => new Promise((r) => { hold = r; }),
      () => ({ abort: true }),
      () => ({ body: { vram_gb: 8.0, models: [SEARCH.models[1]] } }),
      () => ({ status: 401, body: { error: 'admin only — provide the admin key' } }),
    ];
    const { page, seen } = await open({ search: (_, n) => replies[n - 1](), url: '/settings?key=k' });
    await page.fill('#q', 'llama é&x=1');
    await page.click('#go');
    await until(() => seen.search.length === 2, 'second search');
    assert.equal(new URL(seen.search[1].url).search, '?q=llama%20%C3%A9%26x%3D1');
    assert.equal(seen.search[1].headers.authorization, 'Bearer k');
    assert.equal(await text_of(page, '#results'), 'Searching HuggingFace…');
    hold({ body: SEARCH });
    await results_ready(page);

    await page.press('#q', 'Enter');
    await until(() => seen.search.length === 3, 'third search');
    await until(async () => (await text_of(page, '#results')) === 'Search failed.', 'failure text');

    await page.click('#go');
    await until(() => seen.search.length === 4, 'fourth search');
    await until(async () => (await text_of(page, '#results')) === 'From HuggingFace · 8 GB GPUNo models match.', 'no match');

    await page.click('#go');
    await until(() => seen.search.length === 5, 'fifth search');
    await until(async () => (await text_of(page, '#results')) === 'Search failed.', 'refusal text');
    await page.close();
  });

  it('follows an install to success and then reloads catalogue and search', async () => {
    const statuses = [
      { done: false, error: '', model: 'someone_else', ok: false, pct: 50.0, phase: 'other job' },
      { done: false, error: '', model: 'Qwen_Qwen2.5-7B-Instruct', ok: false, pct: 12.3, phase: 'Downloading' },
      { done: false, error: '', model: 'Qwen_Qwen2.5-7B-Instruct', ok: false, pct: 87.5, phase: 'Compressing layer 20/22' },
      { done: true, error: '', model: 'Qwen_Qwen2.5-7B-Instruct', ok: true, pct: 100.0, phase: 'Done' },
    ];
    const { page, seen } = await open({ clock: true, status: (_, n) => ({ body: statuses[Math.min(n, statuses.length) - 1] }) });
    await results_ready(page);
    const button = 'div[id="p-Qwen_Qwen2.5-7B-Instruct"]';
    const card = page.locator('#results .mcard', { has: page.locator(button) });
    await card.locator('button').click();
    await until(() => seen.install.length === 1, 'install request');
    assert.deepEqual(JSON.parse(seen.install[0].body), { hf: 'Qwen/Qwen2.5-7B-Instruct', force_recompress: false });
    assert.deepEqual(await card.locator('button').evaluate((b) => [b.textContent, b.disabled]), ['Starting…', true]);
    await until(async () => (await card.locator('.phase').count()) === 1, 'progress holder');
    const progress = () => card.evaluate((c) => [c.querySelector('.phase').textContent, c.querySelector('.fill').style.width]);
    assert.deepEqual(await progress(), ['…', '']);

    const tick = async (n) => {
      await page.clock.runFor(1500);
      await until(() => seen.status.length === n, `status poll ${n}`);
    };
    await tick(1);
    await page.waitForTimeout(50);
    assert.deepEqual(await progress(), ['…', '']);
    await tick(2);
    await until(async () => (await progress())[0] === 'Downloading · 12%', 'first phase');
    assert.deepEqual(await progress(), ['Downloading · 12%', '12.3%']);
    await tick(3);
    await until(async () => (await progress())[0] === 'Compressing layer 20/22 · 88%', 'second phase');
    await tick(4);
    await until(async () => (await progress())[0] === 'Done ✓ compressed & installed', 'done');
    // The poll has stopped; 1200 ms later the lists are fetched again.
    await page.clock.runFor(1199);
    assert.equal(seen.catalog.length, 1);
    await page.clock.runFor(1500);
    await until(() => seen.catalog.length === 2 && seen.search.length === 2, 'reload');
    assert.equal(seen.status.length, 4);
    await page.close();
  });

  it('a failed install shows the error as text and offers Retry', async () => {
    const fail = { done: true, error: 'export failed: <img src=x onerror="alert(1)">', model: 'tinyllama', ok: false,
                   pct: 40.0, phase: 'Compressing' };
    const { page, seen } = await open({ clock: true, status: () => ({ body: fail }) });
    await until(() => page.$$eval('#catalog .mcard', (c) => c.length === 2), 'catalogue');
    await page.check('#recompress');
    const card = page.locator('#catalog .mcard').first();
    await start_install(card);
    assert.deepEqual(JSON.parse(seen.install[0].body), { model: 'tinyllama', force_recompress: true });
    await page.clock.runFor(1500);
    await until(async () => (await card.locator('button').textContent()) === 'Retry', 'retry');
    assert.equal(await card.locator('.phase').textContent(), 'Failed: export failed: <img src=x onerror="alert(1)">');
    assert.equal(await card.locator('button').isDisabled(), false);
    assert.equal(await page.$$eval('#catalog img', (i) => i.length), 0);
    await card.locator('button').click();
    await until(() => seen.install.length === 2, 'second install request');
    assert.deepEqual(page.dialogs, []);
    await page.close();
  });

  it('with a key in the address, the catalogue, install and status requests all carry it', async () => {
    const done = { done: true, error: '', model: 'tinyllama', ok: true, pct: 100.0, phase: 'Done' };
    const { page, seen } = await open({ url: '/settings?key=k%2B1%20%C3%A9', clock: true, status: () => ({ body: done }) });
    await until(() => page.$$eval('#catalog .mcard', (c) => c.length === 2), 'catalogue');
    const card = page.locator('#catalog .mcard').first();
    await start_install(card);
    await page.clock.runFor(1500);
    await until(() => seen.status.length === 1, 'status poll');
    // The reload's timer is set when the page has read the reply, not when the
    // request left: wait for the line that is drawn in the same turn.
    await until(async () => (await card.locator('.phase').textContent()) === 'Done ✓ compressed & installed', 'done');
    await page.clock.runFor(1500);
    await until(() => seen.catalog.length === 2, 'catalogue reloaded');
    // The header carries the key's UTF-8 bytes, which the browser tool reads back as UTF-8.
    const sent = 'Bearer k+1 é';
    for (const route of ['catalog', 'search', 'install', 'status']) {
      assert.ok(seen[route].length > 0, route);
      for (const r of seen[route]) assert.equal(r.headers.authorization, sent, route);
    }
    await page.close();
  });

  it('a second install takes over the poll; the first card keeps its last line', async () => {
    const statuses = {
      first: { done: false, error: '', model: 'tinyllama', ok: false, pct: 10.0, phase: 'Downloading' },
      second: { done: false, error: '', model: 'Qwen_Qwen2.5-7B-Instruct', ok: false, pct: 30.0, phase: 'Exporting' },
    };
    let current = 'first';
    const { page, seen } = await open({ clock: true, status: () => ({ body: statuses[current] }) });
    await results_ready(page);
    const first = page.locator('#catalog .mcard').first();
    const second = page.locator('#results .mcard').first();
    await start_install(first);
    await page.clock.runFor(1500);
    await until(async () => (await first.locator('.phase').textContent()) === 'Downloading · 10%', 'first card');
    await start_install(second);
    assert.equal(seen.install.length, 2);
    // Only the new poll runs: one status request per interval, and the first
    // card's status is no longer followed.
    statuses.first = { ...statuses.first, pct: 99.0, phase: 'should not show' };
    const polls = seen.status.length;
    await page.clock.runFor(1500);
    await until(() => seen.status.length === polls + 1, 'one poll');
    await page.waitForTimeout(100);
    assert.equal(seen.status.length, polls + 1);
    current = 'second';
    await page.clock.runFor(1500);
    await until(async () => (await second.locator('.phase').textContent()) === 'Exporting · 30%', 'second card');
    assert.equal(await first.locator('.phase').textContent(), 'Downloading · 10%');
    await page.close();
  });

  it('a redraw of the results keeps the followed install progress, and the poll updates the new card', async () => {
    const statuses = [
      { done: false, error: '', model: 'Qwen_Qwen2.5-7B-Instruct', ok: false, pct: 12.3, phase: 'Downloading' },
      { done: false, error: '', model: 'Qwen_Qwen2.5-7B-Instruct', ok: false, pct: 87.5, phase: 'Compressing' },
      { done: true, error: 'disk full', model: 'Qwen_Qwen2.5-7B-Instruct', ok: false, pct: 90.0, phase: 'Compressing' },
    ];
    const { page, seen } = await open({ clock: true, status: (_, n) => ({ body: statuses[Math.min(n, statuses.length) - 1] }) });
    await results_ready(page);
    const card = page.locator('#results .mcard', { has: page.locator('div[id="p-Qwen_Qwen2.5-7B-Instruct"]') });
    const other = page.locator('#results .mcard', { has: page.locator('div[id="p-q_tight-13b"]') });
    const state = (c) => c.evaluate((e) => ({
      phase: e.querySelector('.phase')?.textContent, width: e.querySelector('.fill')?.style.width,
      button: [e.querySelector('button').textContent, e.querySelector('button').disabled],
    }));
    await start_install(card);
    assert.equal(seen.install.length, 1);
    await page.clock.runFor(1500);
    await until(async () => (await state(card)).phase === 'Downloading · 12%', 'first phase');

    // Each kind of redraw: a filter change and a new search.
    await page.uncheck('#fits');
    await until(() => seen.search.length === 2, 'search after the filter change');
    await results_ready(page);
    assert.deepEqual(await state(card), { phase: 'Downloading · 12%', width: '12.3%', button: ['Starting…', true] });
    assert.deepEqual(await state(other), { phase: undefined, width: undefined, button: ['Compress & install', false] });
    await page.clock.runFor(1500);
    await until(async () => (await state(card)).phase === 'Compressing · 88%', 'phase on the redrawn card');
    assert.equal((await state(card)).width, '87.5%');

    await page.click('#go');
    await until(() => seen.search.length === 3, 'second search');
    await results_ready(page);
    assert.deepEqual(await state(card), { phase: 'Compressing · 88%', width: '87.5%', button: ['Starting…', true] });
    await page.clock.runFor(1500);
    await until(async () => (await state(card)).button[0] === 'Retry', 'retry on the redrawn card');
    assert.deepEqual(await state(card), { phase: 'Failed: disk full', width: '90%', button: ['Retry', false] });
    assert.equal(await page.$$eval('div[id="p-Qwen_Qwen2.5-7B-Instruct"]', (h) => h.length), 1);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('hostile hub texts render as text; gated entries get the badge; ids hold any text', async () => {
    const evil = hub(HOSTILE, { name: 'a"]</div><b>x', blurb: HOSTILE, gated: true, compatible: true, fit: 'fits',
                                 params_b: 1.0, ...metrics(2.0, 0.6, 40.0) });
    const odd = hub('o/odd', { compatible: false, reason: HOSTILE, fit: 'fits' });
    let status;
    const { page, seen } = await open({
      clock: true,
      search: () => ({ body: { vram_gb: '<i>24</i>', models: [evil, odd] } }),
      status: () => ({ body: status }),
    });
    await results_ready(page);
    await page.uncheck('#compat');
    await until(() => seen.search.length === 2, 'second search');
    await results_ready(page);
    assert.equal(await text_of(page, '#results h2'), 'From HuggingFace · <i>24</i> GB GPU');
    const [c1, c2] = await cards(page, '#results');
    assert.equal(c1.name, HOSTILE);
    assert.equal(c1.gated, '🔒 gated');
    assert.equal(c1.line, `${HOSTILE} · 2→0.6 GB · ⬇ 0 · ★ 0 · fits ✓`);
    assert.equal(c1.prog, 'p-a"]</div><b>x');
    assert.equal(c2.action, `✗ ${HOSTILE} not supported`);
    status = { done: false, error: '', model: 'a"]</div><b>x', ok: false, pct: 5.0, phase: HOSTILE };
    await start_install(page.locator('#results .mcard').first());
    await page.clock.runFor(1500);
    await until(async () => (await page.evaluate(() => document.getElementById('p-a"]</div><b>x').textContent)) ===
      `${HOSTILE} · 5%`, 'progress of the odd id');
    assert.equal(await page.$$eval('#results img, #results script, #results i', (e) => e.length), 0);
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
