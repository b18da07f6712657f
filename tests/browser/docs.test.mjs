// The API description, the API explorer, the help page, and the pinned
// content-delivery files with their integrity digests.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { start_server, start_with_browser, stop_all, new_page, until, text_of, npm_file, sri_sha384, require_node, PAGES_DIR, NODE_DIR }
  from './harness.mjs';

// The document as its fields are listed, written compactly with every
// object's keys in ascending order.
function expected_document() {
  const doc = {
    openapi: '3.0.3',
    info: {
      title: 'Vantorel API',
      version: '1.0',
      description: 'OpenAI-compatible API for the local 4-bit compressed LLM server (kelvandris). ' +
                   'Authenticate with an API token created in the admin settings.',
    },
    servers: [{ url: '/' }],
    components: { securitySchemes: { bearer: { type: 'http', scheme: 'bearer', description: 'API token (Authorization: Bearer vrl_...)' } } },
    security: [{ bearer: [] }],
    paths: {
      '/v1/models': { get: { summary: 'List available models', responses: { 200: { description: 'Model list' } } } },
      '/v1/chat/completions': {
        post: {
          summary: 'Create a chat completion',
          requestBody: {
            required: true,
            content: {
              'application/json': {
                schema: {
                  type: 'object',
                  required: ['messages'],
                  properties: {
                    model: { type: 'string', example: 'qwen25-7b' },
                    messages: { type: 'array', items: { type: 'object', properties: {
                      role: { type: 'string', example: 'user' }, content: { type: 'string', example: 'Hello' } } } },
                    max_tokens: { type: 'integer', default: 256 },
                    repetition_penalty: { type: 'number', default: 1.3 },
                  },
                },
              },
            },
          },
          responses: { 200: { description: 'Completion' }, 401: { description: 'Invalid or missing API token' },
                       429: { description: 'Rate limit exceeded' } },
        },
      },
    },
  };
  const sorted = (v) => Array.isArray(v) ? v.map(sorted)
    : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v;
  return JSON.stringify(sorted(doc));
}

describe('API description', () => {
  let server;
  before(async () => { server = await start_server(); });
  after(async () => { await server?.stop(); });

  it('is the fixed compact document, 1,178 bytes, through the JSON reply', async () => {
    const want = expected_document();
    assert.equal(Buffer.byteLength(want), 1178);
    for (const url of ['/openapi.json', '/openapi.json?x=1', '/openapi.jsonX']) {
      const r = await fetch(server.url + url);
      assert.equal(r.status, 200);
      assert.equal(r.headers.get('content-type'), 'application/json');
      assert.equal(r.headers.get('access-control-allow-origin'), '*');
      assert.equal(r.headers.get('access-control-allow-headers'), '*');
      const body = Buffer.from(await r.arrayBuffer());
      assert.equal(body.toString('utf8'), want, url);
      assert.ok(body.equals(fs.readFileSync(path.join(PAGES_DIR, 'openapi.json'))));
    }
  });

  it('stays the same after the configuration changed', async () => {
    const before_change = await (await fetch(server.url + '/openapi.json')).text();
    const r = await fetch(server.url + '/admin/save', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cors_origins: 'https://x.example', max_tokens_cap: 9 }),
    });
    assert.equal(r.status, 200);
    const after_change = await fetch(server.url + '/openapi.json');
    assert.equal(await after_change.text(), before_change);
    assert.equal(after_change.headers.get('access-control-allow-origin'), 'https://x.example');
  });

  it('validates as OpenAPI 3.0.3', async () => {
    const SwaggerParser = require_node('@apidevtools/swagger-parser');
    const api = await SwaggerParser.validate(JSON.parse(expected_document()));
    assert.equal(api.openapi, '3.0.3');
    const served = await (await fetch(server.url + '/openapi.json')).json();
    await SwaggerParser.validate(served);
  });
});

describe('pinned browser libraries', () => {
  const pinned = [
    ['docs.html', 'https://cdn.jsdelivr.net/npm/swagger-ui-dist@5.36.0/swagger-ui.css', 'link'],
    ['docs.html', 'https://cdn.jsdelivr.net/npm/swagger-ui-dist@5.36.0/swagger-ui-bundle.js', 'script'],
    ['usage.html', 'https://cdn.jsdelivr.net/npm/chart.js@4.6.3/dist/chart.umd.min.js', 'script'],
  ];

  it('each outside file is pinned to the installed version with its sha384 digest and anonymous CORS', () => {
    for (const [file, url, tag] of pinned) {
      const html = fs.readFileSync(path.join(PAGES_DIR, file), 'utf8');
      const attr = tag === 'link' ? 'href' : 'src';
      const m = new RegExp(`<${tag} [^>]*${attr}="${url.replace(/[.?]/g, '\\$&')}"[^>]*>`).exec(html);
      assert.ok(m, `${file} references ${url}`);
      const npm = npm_file(url);
      assert.ok(npm && !npm.missing, `${url} names the installed package version`);
      assert.match(m[0], new RegExp(`integrity="${sri_sha384(npm.path).replace(/[+/]/g, '\\$&')}"`), url);
      assert.match(m[0], /crossorigin="anonymous"/, url);
    }
    // No other outside reference: every http(s) address in a src or href is one of these.
    for (const file of ['chat.html', 'login.html', 'settings.html', 'usage.html', 'models.html', 'docs.html', 'help.html']) {
      const html = fs.readFileSync(path.join(PAGES_DIR, file), 'utf8');
      for (const m of html.matchAll(/<(script|link)\b[^>]*\b(?:src|href)="(https?:[^"]+)"/g)) {
        assert.ok(pinned.some(([f, u]) => f === file && u === m[2]), `${file}: unexpected ${m[2]}`);
      }
    }
    const majors = { 'chart.js': '4', 'swagger-ui-dist': '5' };
    for (const [pkg, major] of Object.entries(majors)) {
      const v = JSON.parse(fs.readFileSync(path.join(NODE_DIR, 'node_modules', pkg, 'package.json'), 'utf8')).version;
      assert.equal(v.split('.')[0], major, pkg);
    }
  });
});

describe('API and help pages', () => {
  let server, browser;
  before(async () => ({ server, browser } = await start_with_browser()));
  after(() => stop_all(server, browser));

  it('the API explorer draws the description: one GET, one POST and the authorise button', async () => {
    const page = await new_page(browser);
    const described = page.waitForResponse((r) => new URL(r.url()).pathname === '/openapi.json');
    await page.goto(server.url + '/docs');
    assert.equal((await described).status(), 200);
    await until(() => page.$$eval('.opblock', (o) => o.length === 2), 'operations');
    const ops = await page.$$eval('.opblock', (os) => os.map((o) => [
      o.querySelector('.opblock-summary-method').textContent,
      o.querySelector('.opblock-summary-path').textContent.replace(/\u200b/g, ''),
      getComputedStyle(o).borderTopColor,
    ]));
    assert.deepEqual(ops.sort(), [
      ['GET', '/v1/models', 'rgb(88, 166, 255)'],
      ['POST', '/v1/chat/completions', 'rgb(63, 185, 80)'],
    ]);
    assert.equal(await page.$$eval('#swagger-ui .btn.authorize', (b) => b.length), 1);
    assert.equal(await page.$eval('#swagger-ui .btn.authorize', (b) => getComputedStyle(b).backgroundColor), 'rgb(247, 76, 0)');
    assert.equal(await page.$$eval('#swagger-ui .topbar', (t) => t.length), 0);
    assert.equal(await text_of(page, '#swagger-ui .info .title'), 'Vantorel API 1.0 OAS 3.0');
    assert.deepEqual(page.errors, []);
    assert.deepEqual(browser.outside, []);
    await page.close();
  });

  it('the help page holds its sections, cards and examples', async () => {
    const page = await new_page(browser);
    await page.goto(server.url + '/help');
    const h = await page.evaluate(() => ({
      sections: [...document.querySelectorAll('main h2')].map((e) => e.textContent),
      cards: [...document.querySelectorAll('.cards .card')].map((c) => [c.querySelector('h3').textContent,
                                                                       c.querySelector('p').textContent.endsWith('Admin only.')]),
      installs: [...document.querySelectorAll('main h3')].map((e) => e.textContent).filter((t) => /\(/.test(t)),
      code: [...document.querySelectorAll('pre code')].map((c) => c.textContent),
      links: [...document.querySelectorAll('main a')].map((a) => a.getAttribute('href')),
      text: document.querySelector('main').textContent,
    }));
    assert.deepEqual(h.sections, ['What this is', 'The interface', 'How to install', 'Admin and security', 'API access', 'Adding models']);
    assert.deepEqual(h.cards, [['Chat', false], ['Models', true], ['Settings', true], ['Usage', true], ['API', false]]);
    assert.deepEqual(h.installs, ['Linux (systemd service)', 'Windows (background service)']);
    const api = h.code.find((c) => c.includes('/v1/chat/completions'));
    assert.match(api, /localhost:8088\/v1\/chat\/completions/);
    assert.match(api, /Authorization: Bearer vrl_your_token/);
    assert.match(api, /Content-Type: application\/json/);
    // The example body is the JSON the API takes.
    const body = JSON.parse(/-d '([^']+)'/.exec(api)[1]);
    assert.deepEqual(body, { model: 'qwen25-7b', messages: [{ role: 'user', content: 'Hello' }] });
    assert.ok(h.links.includes('/docs'));
    // The engine's source for audit: the maker's repository, in a new tab
    // that gets no handle on this one.
    const source = await page.$$eval('main a', (as) => as.filter((a) => a.textContent === 'source repository')
      .map((a) => [a.getAttribute('href'), a.target, a.rel]));
    assert.deepEqual(source, [['https://github.com/kelvandris/vantorel', '_blank', 'noopener noreferrer']]);
    for (const phrase of ['port 8088', 'never leave the machine', 'NVIDIA GPU with the CUDA runtime', 'Compress & install',
                          'Llama, Mistral and Qwen', '127.0.0.1', '0.0.0.0', 'starts on boot']) {
      assert.ok(h.text.includes(phrase), phrase);
    }
    await page.close();
  });
});
