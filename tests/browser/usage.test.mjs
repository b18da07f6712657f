// The usage page: tiles, the three charts, the table and the note, the empty
// state, and the admin key from the address.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { start_with_browser, stop_all, new_page, answer, until, text_of, HOSTILE } from './harness.mjs';

const USAGE = {
  carbon_g_per_kwh: 370.0,
  carbon_source: 'live · ElectricityMaps · Oregon, US',
  models: [
    { co2_saved_g: 45.0, co2_used_g: 39.0, fp16_gb: 2.2, kwh_used: 0.081, model: 'tinyllama', q4_gb: 0.6,
      requests: 10, saved_pct: 73, tokens: 1000000 },
    { co2_saved_g: 1499.6, co2_used_g: 3.0, fp16_gb: 14.0, kwh_used: 0.002, model: HOSTILE, q4_gb: 3.9,
      requests: 3, saved_pct: 73, tokens: 999 },
  ],
  total_co2_saved_g: 1545.0, total_co2_used_g: 42.0, total_kwh_saved: 0.129, total_requests: 1234, total_tokens: 1000999,
};
const EMPTY = {
  carbon_g_per_kwh: 480.0, carbon_source: '?, ? grid average', models: [], total_co2_saved_g: 0.0,
  total_co2_used_g: 0.0, total_kwh_saved: 0.0, total_requests: 0, total_tokens: 0,
};

describe('usage page', () => {
  let server, browser;
  before(async () => ({ server, browser } = await start_with_browser()));
  after(() => stop_all(server, browser));

  async function open(reply, url = '/admin/dashboard') {
    const page = await new_page(browser);
    const seen = await answer(page, '/admin/usage', () => reply);
    await page.goto(server.url + url);
    await until(() => seen.length === 1, 'usage request');
    return { page, seen };
  }

  // Which parts the browser actually renders (styles applied).
  async function shown(page) {
    return page.evaluate(() => {
      const seen = (e) => e.checkVisibility() && e.getBoundingClientRect().height > 0;
      return {
        cards: [...document.querySelectorAll('.charts .card')].map(seen),
        table: seen(document.getElementById('table')),
        tiles: seen(document.getElementById('tiles')),
        note: seen(document.getElementById('note')),
      };
    });
  }

  async function tiles(page) {
    await until(() => page.$$eval('.tile', (t) => t.length === 5), 'tiles');
    return page.$$eval('.tile', (ts) => ts.map((t) => [
      t.querySelector('.label').textContent, t.querySelector('.value').textContent,
      getComputedStyle(t.querySelector('.value')).color === 'rgb(63, 185, 80)',
    ]));
  }

  it('draws tiles, charts, table and note from the usage figures', async () => {
    const { page } = await open({ body: USAGE });
    assert.deepEqual(await tiles(page), [
      ['Requests', '1.2k', false], ['Tokens', '1.0M', false], ['CO2 saved', '1.5k g', true],
      ['Energy saved', '0.129 kWh', true], ['CO2 emitted', '42 g', false],
    ]);
    await until(() => page.$eval('#table', (t) => !t.hidden), 'table');
    const table = await page.$$eval('#table tr', (rows) => rows.map((r) => [...r.children].map((c) => c.textContent)));
    assert.deepEqual(table, [
      ['Model', 'Requests', 'Tokens', 'Compression', 'kWh used', 'CO2 saved'],
      ['tinyllama', '10', '1.0M', '-73%', '0.081', '45 g'],
      [HOSTILE, '3', '999', '-73%', '0.002', '1.5k g'],
    ]);
    const green = await page.$$eval('#rows tr:first-child td', (tds) => tds.map((td) => getComputedStyle(td).color === 'rgb(63, 185, 80)'));
    assert.deepEqual(green, [false, false, false, true, false, true]);
    assert.equal(await text_of(page, '#note'),
      'CO2 computed at 370 g/kWh (live · ElectricityMaps · Oregon, US). Energy from measured 4-bit decode scaled by ' +
      'model size; savings vs fp16. Estimates for guidance only, not a certified carbon measurement.');
    assert.deepEqual(await page.$$eval('.charts h3', (hs) => hs.map((h) => h.textContent)), [
      'Tokens generated per model', 'CO2 saved vs fp16 (g)', 'Footprint per model — fp16 vs compressed 4-bit (GB)',
    ]);
    assert.deepEqual(await shown(page), { cards: [true, true, true], table: true, tiles: true, note: true });
    const charts = await page.evaluate(() => ['c_tokens', 'c_co2', 'c_size'].map((id) => {
      const c = Chart.getChart(document.getElementById(id));
      return {
        type: c.config.type, labels: c.data.labels, responsive: c.options.responsive,
        sets: c.data.datasets.map((d) => [d.label, d.data, d.backgroundColor]),
        legend: c.options.plugins.legend.display, legend_color: c.options.plugins.legend.labels.color,
        ticks: [c.options.scales.x.ticks.color, c.options.scales.y.ticks.color],
        grid: [c.options.scales.x.grid.color, c.options.scales.y.grid.color],
      };
    }));
    const common = { type: 'bar', labels: ['tinyllama', HOSTILE], responsive: true, legend_color: '#e6edf3',
                     ticks: ['#8b949e', '#8b949e'], grid: ['#21262d', '#21262d'] };
    assert.deepEqual(charts, [
      { ...common, legend: false, sets: [['tokens', [1000000, 999], '#f74c00']] },
      { ...common, legend: false, sets: [['CO2 saved (g)', [45, 1499.6], '#3fb950']] },
      { ...common, legend: true, sets: [['fp16 GB', [2.2, 14], '#6e7681'], ['4-bit GB', [0.6, 3.9], '#f74c00']] },
    ]);
    assert.equal(await page.$$eval('main img, main script', (e) => e.length), 0);
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('with no usage shows zero tiles and only the note', async () => {
    const { page } = await open({ body: EMPTY });
    assert.deepEqual(await tiles(page), [
      ['Requests', '0', false], ['Tokens', '0', false], ['CO2 saved', '0 g', true],
      ['Energy saved', '0 kWh', true], ['CO2 emitted', '0 g', false],
    ]);
    await until(async () => (await text_of(page, '#note')) !== '', 'note');
    assert.equal(await text_of(page, '#note'), 'No usage yet — chat with a model and refresh.');
    assert.equal(await page.$eval('#charts', (c) => c.hidden), true);
    assert.equal(await page.$eval('#table', (t) => t.hidden), true);
    // As the browser draws it, not only as marked: no chart card, no table.
    assert.deepEqual(await shown(page), { cards: [false, false, false], table: false, tiles: true, note: true });
    assert.equal(await page.evaluate(() => Chart.getChart(document.getElementById('c_tokens'))), undefined);
    await page.close();
  });

  it('formats figures at the thousand and million steps', async () => {
    const cases = [[0, '0'], [999.4, '999'], [999.5, '1000'], [1000, '1.0k'], [12345, '12.3k'], [999999, '1000.0k'],
                   [1e6, '1.0M'], [2.56e9, '2560.0M']];
    for (const [n, text] of cases) {
      const { page } = await open({ body: { ...EMPTY, total_requests: n } });
      assert.equal((await tiles(page))[0][1], text, String(n));
      await page.close();
    }
  });

  it('sends the key from the address and puts it into the admin links', async () => {
    const { page, seen } = await open({ body: EMPTY }, '/admin/dashboard?key=a%2Bb%20c');
    assert.equal(seen[0].headers.authorization, 'Bearer a+b c');
    assert.deepEqual(await page.$$eval('a.kl', (as) => as.map((a) => a.getAttribute('href'))),
      ['/admin?key=a%2Bb%20c', '/admin/dashboard?key=a%2Bb%20c', '/settings?key=a%2Bb%20c']);
    await page.close();
    const plain = await open({ body: EMPTY });
    assert.equal(plain.seen[0].headers.authorization, undefined);
    assert.deepEqual(await plain.page.$$eval('a.kl', (as) => as.map((a) => a.getAttribute('href'))),
      ['/admin', '/admin/dashboard', '/settings']);
    await plain.page.close();
  });

  it('a refused or failed usage request leaves the page empty', async () => {
    for (const reply of [{ status: 401, body: { error: 'admin only — provide the admin key' } }, { abort: true }]) {
      const { page } = await open(reply);
      await page.waitForTimeout(100);
      assert.equal(await page.$$eval('.tile', (t) => t.length), 0);
      assert.equal(await text_of(page, '#note'), '');
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });
});
