// The settings page: loading the configuration, the save payload and its
// messages, the admin key bar and its links, and the API token list.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { start_with_browser, stop_all, new_page, answer, until, text_of, HOSTILE } from './harness.mjs';

// A top-level text key of config.toml as the server wrote it (JSON string
// escapes are TOML basic-string escapes).
function stored(root, key) {
  const text = fs.readFileSync(path.join(root, 'config.toml'), 'utf8');
  const m = new RegExp(`^${key} = (".*")$`, 'm').exec(text);
  return m ? JSON.parse(m[1]) : undefined;
}

const MASK = '••••••••';
const CONFIG = {
  admin_key: MASK, api_tokens: [], auto_update: true, bind: '::', build: 1, carbon_token: '',
  cors_origins: 'https://app.example.com', default_model: 'gone-model', log_prompts: false, max_tokens_cap: 2048,
  port: 9000, rate_limit_rpm: 5, update_available: '', version: '0.1.0',
};
const MODELS = { object: 'list', data: [{ id: 'm-one', label: 'One', object: 'model' }, { id: 'm-two', label: 'Two', object: 'model' }] };

function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

// Opens the settings page with scripted admin routes; returns the page and
// the requests seen per route.
async function open_settings(browser, server, {
  url = '/admin', config = { body: CONFIG }, models = { body: MODELS }, tokens = [], save = { body: { ok: true, restart_needed: false } },
  token_new = null,
} = {}) {
  const page = await new_page(browser);
  const state = { tokens: [...tokens] };
  const seen = {
    models: await answer(page, '/v1/models', () => models),
    config: await answer(page, '/admin/config', typeof config === 'function' ? config : () => config),
    tokens: await answer(page, '/admin/tokens', () => ({ body: state.tokens })),
    save: await answer(page, '/admin/save', () => save),
    token_new: await answer(page, '/admin/token-new', token_new ? () => token_new : (r) => {
      const t = { token: 'vrl_' + String(state.tokens.length).padStart(36, '0'), label: JSON.parse(r.body).label };
      state.tokens.push(t);
      return { body: t };
    }),
    token_revoke: await answer(page, '/admin/token-revoke', (r) => {
      const gone = JSON.parse(r.body).token;
      state.tokens = state.tokens.filter((t) => t.token !== gone);
      return { body: { ok: true } };
    }),
  };
  await page.goto(server.url + url);
  return { page, seen, state };
}

async function loaded(page) {
  await until(() => page.$eval('#save', (b) => !b.disabled), 'save enabled');
}

async function message(page) {
  return page.$eval('#msg', (m) => ({ text: m.textContent, error: getComputedStyle(m).color === 'rgb(255, 107, 129)' }));
}

async function save_and_wait(page, seen) {
  const before = seen.save.length;
  await page.click('#save');
  await until(() => seen.save.length > before, 'save request');
  await until(async () => (await message(page)).text !== '', 'save message');
  return JSON.parse(seen.save.at(-1).body);
}

describe('settings page', () => {
  let server, browser;
  before(async () => ({ server, browser } = await start_with_browser()));
  after(() => stop_all(server, browser));

  it('shows the sections, rows and texts', async () => {
    const { page } = await open_settings(browser, server);
    await loaded(page);
    const t = await page.evaluate(() => ({
      keybar: document.querySelector('label[for=key]').textContent,
      key_type: document.getElementById('key').type,
      key_placeholder: document.getElementById('key').placeholder,
      sections: [...document.querySelectorAll('main h2')].map((h) => h.textContent),
      labels: [...document.querySelectorAll('.row > label:first-child')].map((l) => [l.getAttribute('for'), l.textContent]),
      bind: [...document.getElementById('bind').options].slice(0, 2).map((o) => [o.value, o.textContent]),
      types: ['port', 'cors_origins', 'admin_key', 'max_tokens_cap', 'rate_limit_rpm', 'log_prompts', 'carbon_token', 'auto_update']
        .map((id) => document.getElementById(id).type),
      port: [document.getElementById('port').min, document.getElementById('port').max],
      mins: [document.getElementById('max_tokens_cap').min, document.getElementById('rate_limit_rpm').min],
      placeholders: ['admin_key', 'rate_limit_rpm', 'carbon_token', 'token_label'].map((id) => document.getElementById(id).placeholder),
      notes: [...document.querySelectorAll('.row .note')].map((n) => n.textContent),
      docs: document.querySelector('h2 a').getAttribute('href'),
      buttons: [document.getElementById('gen').textContent, document.getElementById('save').textContent],
      first_model: [document.getElementById('default_model').options[0].value, document.getElementById('default_model').options[0].textContent],
    }));
    assert.deepEqual(t, {
      keybar: 'Admin key', key_type: 'password', key_placeholder: 'required if an admin key is set',
      sections: ['Network', 'Access & security', 'API tokens — for /v1 clients · API docs ↗', 'Inference', 'Governance'],
      labels: [['port', 'Listen port'], ['bind', 'Bind address'], ['cors_origins', 'CORS allowed origin'],
               ['admin_key', 'Admin key (locks these settings)'], ['default_model', 'Default model'],
               ['max_tokens_cap', 'Max tokens cap'], ['rate_limit_rpm', 'Rate limit (req/min per IP)'],
               ['log_prompts', 'Log prompts'], ['carbon_token', 'Carbon token (ElectricityMaps)'],
               ['auto_update', 'Automatic updates']],
      bind: [['127.0.0.1', '127.0.0.1 — local only (secure)'], ['0.0.0.0', '0.0.0.0 — expose on the network']],
      types: ['number', 'text', 'password', 'number', 'number', 'checkbox', 'password', 'checkbox'],
      port: ['1', '65535'], mins: ['1', '0'],
      placeholders: ['empty = local-only access', '0 = unlimited', 'empty = geo-located grid average', 'token label (e.g. mobile-app)'],
      notes: ['off = privacy / GDPR (prompts never written to logs)',
              'Check for new builds in the background and install them automatically.'],
      docs: '/docs', buttons: ['Generate token', 'Save settings'], first_model: ['', '(first available)'],
    });
    assert.equal(await page.$eval('main h2', (h) => getComputedStyle(h).textTransform), 'uppercase');
    await page.close();
  });

  it('fills every field from the configuration and keeps stored values the selectors lack', async () => {
    const { page, seen } = await open_settings(browser, server, { url: '/admin?key=k%201' });
    await loaded(page);
    const f = await page.evaluate(() => {
      const v = (id) => document.getElementById(id);
      return {
        port: v('port').value, bind: v('bind').value, cors: v('cors_origins').value, admin: v('admin_key').value,
        model: v('default_model').value, cap: v('max_tokens_cap').value, rpm: v('rate_limit_rpm').value,
        log: v('log_prompts').checked, carbon: v('carbon_token').value, auto: v('auto_update').checked,
        binds: [...v('bind').options].map((o) => o.value),
        models: [...v('default_model').options].map((o) => o.value),
        banner_hidden: v('update').hidden, key: v('key').value,
      };
    });
    assert.deepEqual(f, {
      port: '9000', bind: '::', cors: 'https://app.example.com', admin: MASK, model: 'gone-model', cap: '2048',
      rpm: '5', log: false, carbon: '', auto: true, binds: ['127.0.0.1', '0.0.0.0', '::'],
      models: ['', 'm-one', 'm-two', 'gone-model'], banner_hidden: true, key: 'k 1',
    });
    // Requests carry the key from the address; the list loads after the configuration.
    for (const r of [seen.models[0], seen.config[0], seen.tokens[0]]) assert.equal(r.headers.authorization, 'Bearer k 1');
    await page.close();
  });

  it('reads the key from the address percent-decoded, keeping a plus sign', async () => {
    const cases = [['/admin?key=a+b%2Bc', 'a+b+c'], ['/admin?x=1&key=%E2%82%AC%20%25&key=no', '€ %'], ['/admin?key=100%', '100%']];
    for (const [url, key] of cases) {
      const { page, seen } = await open_settings(browser, server, { url });
      await loaded(page);
      assert.equal(await page.$eval('#key', (k) => k.value), key, url);
      assert.equal(seen.config[0].headers.authorization, 'Bearer ' + key, url);
      assert.equal(await page.$eval('a.kl', (a) => a.getAttribute('href')), '/admin?key=' + encodeURIComponent(key), url);
      await page.close();
    }
  });

  it('shows the update banner with the wording for the automatic-update setting', async () => {
    for (const [auto, suffix] of [[true, ' — installing automatically in the background.'],
                                  [false, ' — turn on Automatic updates to install it.']]) {
      const { page } = await open_settings(browser, server,
        { config: { body: { ...CONFIG, update_available: '0.2.0 <b>beta</b>', auto_update: auto } } });
      await loaded(page);
      assert.equal(await page.$eval('#update', (b) => b.hidden), false);
      assert.equal(await text_of(page, '#update'), 'Update available: 0.2.0 <b>beta</b>' + suffix);
      assert.equal(await page.$eval('#auto_update', (c) => c.checked), auto);
      await page.close();
    }
  });

  it('keeps Save disabled until the configuration has loaded', async () => {
    const gate = deferred();
    const { page, seen } = await open_settings(browser, server, { config: gate.promise });
    await until(() => seen.config.length === 1, 'config request');
    assert.equal(await page.$eval('#save', (b) => b.disabled), true);
    gate.resolve({ body: CONFIG });
    await loaded(page);
    await page.close();
  });

  it('sends the ten settings with their JSON types, a secret as shown unless edited', async () => {
    const cases = [
      { edit: async () => {}, expect: { port: 9000, bind: '::', cors_origins: 'https://app.example.com', admin_key: MASK,
                                        default_model: 'gone-model', max_tokens_cap: 2048, rate_limit_rpm: 5,
                                        log_prompts: false, carbon_token: '', auto_update: true } },
      { edit: async (p) => {
          await p.fill('#port', '');
          await p.selectOption('#bind', '127.0.0.1');
          await p.selectOption('#default_model', 'm-two');
          await p.fill('#max_tokens_cap', '');
          await p.fill('#rate_limit_rpm', '0');
          await p.check('#log_prompts');
          await p.uncheck('#auto_update');
          await p.fill('#cors_origins', '');
        },
        expect: { port: 0, bind: '127.0.0.1', cors_origins: '', admin_key: MASK, default_model: 'm-two', max_tokens_cap: 0,
                  rate_limit_rpm: 0, log_prompts: true, carbon_token: '', auto_update: false } },
      { edit: async (p) => {
          await p.fill('#admin_key', 'new key ');
          await p.fill('#carbon_token', '');
          await p.type('#carbon_token', 'em-token');
        },
        expect: { port: 9000, bind: '::', cors_origins: 'https://app.example.com', admin_key: 'new key ', default_model: 'gone-model',
                  max_tokens_cap: 2048, rate_limit_rpm: 5, log_prompts: false, carbon_token: 'em-token', auto_update: true } },
      { edit: async (p) => {
          await p.fill('#admin_key', 'typed then put back');
          await p.fill('#admin_key', MASK);
          await p.type('#carbon_token', 'x');
          await p.press('#carbon_token', 'Backspace');
        },
        expect: { port: 9000, bind: '::', cors_origins: 'https://app.example.com', admin_key: MASK, default_model: 'gone-model',
                  max_tokens_cap: 2048, rate_limit_rpm: 5, log_prompts: false, carbon_token: '', auto_update: true } },
      { edit: async (p) => { await p.fill('#admin_key', ''); },
        expect: { port: 9000, bind: '::', cors_origins: 'https://app.example.com', admin_key: '', default_model: 'gone-model',
                  max_tokens_cap: 2048, rate_limit_rpm: 5, log_prompts: false, carbon_token: '', auto_update: true } },
    ];
    for (const c of cases) {
      const { page, seen } = await open_settings(browser, server, { url: '/admin?key=abc' });
      await loaded(page);
      await c.edit(page);
      const body = await save_and_wait(page, seen);
      assert.deepEqual(body, c.expect);
      assert.deepEqual(Object.keys(body), Object.keys(c.expect), 'key order');
      assert.equal(seen.save[0].headers.authorization, 'Bearer abc');
      assert.equal(seen.save[0].headers['content-type'], 'application/json');
      await page.close();
    }
  });

  it('shows the save outcome', async () => {
    const cases = [
      [{ body: { ok: true, restart_needed: false } }, 'Saved ✓  applied live.', false],
      [{ body: { ok: true, restart_needed: true } }, 'Saved ✓  port/bind change needs: sudo systemctl restart vantorel', false],
      [{ status: 401, body: { error: 'admin only — provide the admin key' } }, 'Unauthorized — wrong admin key.', true],
      [{ body: { error: 'settings applied but not saved: disk full <i>' } }, 'settings applied but not saved: disk full <i>', true],
    ];
    for (const [reply, text, error] of cases) {
      const { page, seen } = await open_settings(browser, server, { save: reply });
      await loaded(page);
      await save_and_wait(page, seen);
      assert.deepEqual(await message(page), { text, error });
      await page.close();
    }
  });

  it('a refused configuration asks for the key and keeps Save off; the typed key drives the links and token buttons', async () => {
    const { page, seen } = await open_settings(browser, server, {
      url: '/admin?key=old', config: { status: 401, body: { error: 'admin only — provide the admin key' } },
    });
    await until(async () => (await message(page)).text !== '', 'message');
    assert.deepEqual(await message(page), { text: 'Enter the admin key above, then reload.', error: true });
    assert.equal(seen.tokens.length, 0);
    assert.equal(await page.$eval('#port', (p) => p.value), '');
    assert.equal(await page.$eval('#save', (b) => b.disabled), true);
    const links = () => page.$$eval('a.kl', (as) => as.map((a) => [a.getAttribute('href'), a.dataset.b]));
    assert.deepEqual(await links(), [['/admin?key=old', '/admin'], ['/admin/dashboard?key=old', '/admin/dashboard'],
                                     ['/settings?key=old', '/settings']]);
    await page.fill('#key', '  n&w key ');
    assert.deepEqual(await links(), [['/admin?key=n%26w%20key', '/admin'],
                                     ['/admin/dashboard?key=n%26w%20key', '/admin/dashboard'],
                                     ['/settings?key=n%26w%20key', '/settings']]);
    await page.fill('#token_label', 'phone');
    await page.click('#gen');
    await until(() => seen.tokens.length === 1, 'token list');
    assert.equal(seen.token_new[0].headers.authorization, 'Bearer n&w key');
    // An emptied key bar falls back to the address's key for the links.
    await page.fill('#key', ' ');
    assert.deepEqual((await links()).map((l) => l[0]), ['/admin?key=old', '/admin/dashboard?key=old', '/settings?key=old']);
    await page.close();
  });

  it('after a refused load, the typed key loads the configuration and saving works without a reload', async () => {
    const right = (r) => r.headers.authorization === 'Bearer right';
    const { page, seen } = await open_settings(browser, server, {
      config: (r) => (right(r) ? { body: CONFIG } : { status: 401, body: { error: 'admin only — provide the admin key' } }),
    });
    await until(async () => (await message(page)).text !== '', 'message');
    assert.deepEqual(await message(page), { text: 'Enter the admin key above, then reload.', error: true });

    await page.fill('#key', 'wrong');
    await until(() => seen.config.length === 2, 'reload with the wrong key');
    assert.equal(seen.config[1].headers.authorization, 'Bearer wrong');
    await until(async () => (await message(page)).text === 'Enter the admin key above, then reload.', 'refusal again');
    assert.equal(await page.$eval('#save', (b) => b.disabled), true);
    assert.equal(seen.tokens.length, 0);

    await page.fill('#key', 'right');
    await loaded(page);
    assert.equal(seen.config.at(-1).headers.authorization, 'Bearer right');
    assert.deepEqual(await message(page), { text: '', error: false });
    assert.equal(await page.$eval('#port', (p) => p.value), '9000');
    assert.equal(await page.$eval('#admin_key', (p) => p.value), MASK);
    await until(() => seen.tokens.length === 1, 'token list');
    assert.equal(seen.tokens[0].headers.authorization, 'Bearer right');

    // The loaded configuration stays; the secrets go back as the mask they were shown as.
    const body = await save_and_wait(page, seen);
    assert.equal(seen.save[0].headers.authorization, 'Bearer right');
    assert.deepEqual(Object.keys(body), ['port', 'bind', 'cors_origins', 'admin_key', 'default_model', 'max_tokens_cap',
                                         'rate_limit_rpm', 'log_prompts', 'carbon_token', 'auto_update']);
    assert.equal(body.admin_key, MASK);
    assert.deepEqual(await message(page), { text: 'Saved ✓  applied live.', error: false });
    await page.fill('#key', 'right again');
    await page.waitForTimeout(700);
    assert.equal(seen.config.filter(right).length, 1);
    assert.equal(seen.config.length, 3);
    await page.close();
  });

  it('lists, generates and revokes API tokens, each request with the key', async () => {
    const { page, seen, state } = await open_settings(browser, server, {
      url: '/admin?key=k%2B1', tokens: [{ token: 'vrl_' + 'a'.repeat(36), label: HOSTILE }],
    });
    await loaded(page);
    await until(() => page.$$eval('#tokens .tok', (r) => r.length === 1), 'token row');
    const row = await page.$eval('#tokens .tok', (r) => ({
      label: r.querySelector('.tlabel').textContent, token: r.querySelector('input').value,
      readonly: r.querySelector('input').readOnly, button: r.querySelector('button').textContent,
      markup: r.querySelectorAll('img, script').length,
    }));
    assert.deepEqual(row, { label: HOSTILE, token: 'vrl_' + 'a'.repeat(36), readonly: true, button: 'Revoke', markup: 0 });

    await page.fill('#token_label', '  mobile app ');
    await page.click('#gen');
    await until(() => page.$$eval('#tokens .tok', (r) => r.length === 2), 'two rows');
    assert.deepEqual(JSON.parse(seen.token_new[0].body), { label: '  mobile app ' });
    assert.equal(await page.$eval('#token_label', (i) => i.value), '');

    await page.click('#tokens .tok:first-child button');
    await until(() => page.$$eval('#tokens .tok', (r) => r.length === 1), 'one row');
    assert.deepEqual(JSON.parse(seen.token_revoke[0].body), { token: 'vrl_' + 'a'.repeat(36) });
    for (const r of [...seen.tokens, ...seen.token_new, ...seen.token_revoke]) assert.equal(r.headers.authorization, 'Bearer k+1');
    await page.click('#tokens .tok button');
    await until(() => page.$$eval('#tokens .sub', (r) => r.length === 1), 'empty list line');
    assert.equal(await text_of(page, '#tokens'), 'No tokens yet — /v1 is open until you create one.');
    assert.equal(state.tokens.length, 0);
    assert.deepEqual(page.dialogs, []);
    await page.close();
  });

  it('a failed Generate keeps the label and the list', async () => {
    const listed = [{ token: 'vrl_' + 'b'.repeat(36), label: 'kept' }];
    for (const [reply, shown] of [[{ body: { error: 'token not saved: disk full' } }, 'token not saved: disk full'],
                                  [{ status: 401, body: { error: 'admin only — provide the admin key' } }, ''],
                                  [{ abort: true }, '']]) {
      const { page, seen } = await open_settings(browser, server, { tokens: listed, token_new: reply });
      const made = seen.token_new;
      await loaded(page);
      await until(() => page.$$eval('#tokens .tok', (r) => r.length === 1), 'token row');
      await page.fill('#token_label', 'phone');
      await page.click('#gen');
      await until(() => made.length === 1, 'token-new request');
      await until(async () => (await message(page)).text === shown, 'message');
      // What must not happen has a moment to happen.
      await page.waitForTimeout(300);
      assert.equal(await page.$eval('#token_label', (i) => i.value), 'phone', JSON.stringify(reply));
      assert.equal(seen.tokens.length, 1, 'the list is not reloaded');
      assert.equal(await text_of(page, '#tokens .tlabel'), 'kept');
      assert.equal((await message(page)).text, shown);
      await page.close();
    }
  });

  it('with the models list refused, the stored default model is kept on save', async () => {
    const { page, seen } = await open_settings(browser, server, {
      models: { status: 401, body: { error: 'unauthorized: provide a valid API token (Authorization: Bearer <token>)' } },
    });
    await loaded(page);
    assert.deepEqual(await page.$$eval('#default_model option', (os) => os.map((o) => o.value)), ['', 'gone-model']);
    assert.equal((await save_and_wait(page, seen)).default_model, 'gone-model');
    await page.close();
  });
});

describe('settings page against the admin API', () => {
  let server, browser;
  before(async () => ({ server, browser } = await start_with_browser({ admin_key: 'adm1n', carbon_token: 'keep-me' })));
  after(() => stop_all(server, browser));

  async function admin_config() {
    const r = await fetch(server.url + '/admin/config', { headers: { Authorization: 'Bearer adm1n' } });
    return r.json();
  }

  it('a save passes the admin API and keeps the untouched secrets', async () => {
    const page = await new_page(browser);
    await page.goto(server.url + '/admin?key=adm1n');
    await loaded(page);
    await page.fill('#max_tokens_cap', '123');
    await page.fill('#rate_limit_rpm', '7');
    await page.click('#save');
    await until(async () => (await message(page)).text !== '', 'save message');
    assert.deepEqual(await message(page), { text: 'Saved ✓  applied live.', error: false });
    const c = await admin_config();
    assert.equal(c.max_tokens_cap, 123);
    assert.equal(c.rate_limit_rpm, 7);
    assert.equal(c.port, (await page.$eval('#port', (p) => Number(p.value))));
    // The untouched secrets went back as the mask and the file keeps them.
    assert.equal(stored(server.root, 'admin_key'), 'adm1n');
    assert.equal(stored(server.root, 'carbon_token'), 'keep-me');
    assert.match(fs.readFileSync(path.join(server.root, 'config.toml'), 'utf8'), /^max_tokens_cap = 123$/m);
    await page.close();
  });

  it('generates and revokes a token through the admin API', async () => {
    const page = await new_page(browser);
    await page.goto(server.url + '/admin?key=adm1n');
    await loaded(page);
    await until(() => page.$$eval('#tokens .sub', (r) => r.length === 1), 'empty list');
    await page.fill('#token_label', 'ci');
    await page.click('#gen');
    await until(() => page.$$eval('#tokens .tok', (r) => r.length === 1), 'token row');
    const token = await page.$eval('#tokens .tok input', (i) => i.value);
    assert.match(token, /^vrl_[0-9a-f]{36}$/);
    assert.equal(await text_of(page, '#tokens .tlabel'), 'ci');
    await page.click('#tokens .tok button');
    await until(() => page.$$eval('#tokens .sub', (r) => r.length === 1), 'empty list again');
    await page.close();
  });
});

// Keys that need percent-encoding: one with every such character and
// non-ASCII text, and one whose only such character is the apostrophe, which
// encodeURIComponent leaves alone but the browser escapes. Typed into the
// login page each opens every admin page, and every request those pages make
// passes the gate.
for (const KEY of ["a b@#&+/:;=?%é'!ключ", "it's"]) describe(`an admin key that needs percent-encoding: ${KEY}`, () => {
  const FAKES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../fakes/bin');
  let server, browser, home;
  before(async () => {
    // The models page's lookups run the fake curl, which reaches nothing, and
    // the install it starts works in a throw-away home.
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-home-'));
    ({ server, browser } = await start_with_browser({ admin_key: KEY }, { PATH: FAKES + ':' + process.env.PATH, HOME: home }));
  });
  after(async () => {
    await stop_all(server, browser);
    fs.rmSync(home, { recursive: true, force: true });
  });

  it('logs in and works on the settings, usage and models pages', async () => {
    const page = await new_page(browser);
    const replies = [];
    page.on('response', (r) => {
      const u = new URL(r.url());
      if (u.origin === server.url) replies.push({ path: u.pathname, status: r.status() });
    });
    const admitted = (p) => replies.some((r) => r.path === p && r.status === 200);
    await page.goto(server.url + '/admin');
    assert.equal(await page.title(), 'Vantorel · admin');
    await page.fill('input[type=password]', KEY);
    await Promise.all([page.waitForURL(/key=/), page.press('input[type=password]', 'Enter')]);
    await until(async () => (await page.title()) === 'Vantorel · Server settings', 'settings page');
    await loaded(page);
    assert.equal(await page.$eval('#key', (k) => k.value), KEY);

    await page.fill('#token_label', 'ci');
    await page.click('#gen');
    await until(() => page.$$eval('#tokens .tok', (r) => r.length === 1), 'token row');
    await page.click('#tokens .tok button');
    await until(() => page.$$eval('#tokens .sub', (r) => r.length === 1), 'empty list again');
    await page.fill('#max_tokens_cap', '321');
    await page.click('#save');
    await until(async () => (await message(page)).text !== '', 'save message');
    assert.deepEqual(await message(page), { text: 'Saved ✓  applied live.', error: false });
    assert.equal(stored(server.root, 'admin_key'), KEY);

    await Promise.all([page.waitForURL(/dashboard/), page.click('a.kl[href^="/admin/dashboard"]')]);
    assert.equal(await page.title(), 'Vantorel · Usage');
    await until(() => admitted('/admin/usage'), 'usage figures');

    await Promise.all([page.waitForURL(/settings/), page.click('a.kl[href^="/settings"]')]);
    assert.equal(await page.title(), 'Vantorel · Optimization');
    await until(() => admitted('/catalog') && admitted('/search'), 'catalogue and search');
    await until(() => page.$$eval('#catalog .mcard', (c) => c.length > 0), 'catalogue cards');
    await page.locator('#catalog .mcard button').first().click();
    await until(() => admitted('/install') && admitted('/install/status'), 'install and its status', 12000);

    await Promise.all([page.waitForURL(/admin\?/), page.click('a.kl[href^="/admin?"]')]);
    assert.equal(await page.title(), 'Vantorel · Server settings');
    await loaded(page);

    const refused = replies.filter((r) => r.status !== 200);
    assert.deepEqual(refused, []);
    for (const p of ['/admin/config', '/admin/tokens', '/admin/token-new', '/admin/token-revoke', '/admin/save',
                     '/admin/dashboard', '/admin/usage', '/settings', '/catalog', '/search', '/install', '/install/status']) {
      assert.ok(admitted(p), p);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
