// Every page as served: reply headers and bytes, titles, headings, the shared
// header (logo, navigation, admin-key links), and the login flow.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { start_server, start_with_browser, stop_all, new_page, until, PAGES_DIR } from './harness.mjs';

const PAGES = [
  // path, page file, title, heading, current link, admin links carry class kl
  { path: '/', file: 'chat.html', title: 'Vantorel Chat', heading: 'Vantorel Chat', current: 'Chat', kl: true },
  { path: '/admin', file: 'settings.html', title: 'Vantorel · Server settings', heading: 'Vantorel · Settings', current: 'Settings', kl: true },
  { path: '/admin/dashboard', file: 'usage.html', title: 'Vantorel · Usage', heading: 'Vantorel · Usage', current: 'Usage', kl: true },
  { path: '/settings', file: 'models.html', title: 'Vantorel · Optimization', heading: 'Vantorel · Models', current: 'Models', kl: true },
  { path: '/docs', file: 'docs.html', title: 'Vantorel · API', heading: 'Vantorel · API', current: 'API', kl: false },
  { path: '/help', file: 'help.html', title: 'Vantorel · Help', heading: 'Vantorel · Help', current: 'Help', kl: false },
];
const NAV = [['Chat', '/'], ['Settings', '/admin'], ['Usage', '/admin/dashboard'], ['Models', '/settings'],
             ['API', '/docs'], ['Help', '/help']];
const ADMIN_LINKS = ['Settings', 'Usage', 'Models'];

function page_bytes(file) {
  return fs.readFileSync(path.join(PAGES_DIR, file));
}

async function get(server, url) {
  const r = await fetch(server.url + url, { redirect: 'manual' });
  return { status: r.status, headers: r.headers, body: Buffer.from(await r.arrayBuffer()) };
}

// Each page's own title, beside the build's copy of it.
const TITLES = Object.fromEntries([...PAGES.map((p) => [p.file, p.title]), ['login.html', 'Vantorel · admin']]);

function assert_page_reply(r, file, url) {
  assert.equal(r.status, 200, url);
  assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8', url);
  assert.equal(r.headers.get('access-control-allow-origin'), null, url);
  assert.equal(r.headers.get('referrer-policy'), 'no-referrer', url);
  assert.equal(r.headers.get('x-frame-options'), 'DENY', url);
  assert.equal(r.headers.get('content-security-policy'), "frame-ancestors 'none'", url);
  assert.ok(r.body.equals(page_bytes(file)), `${url} is not the embedded ${file}`);
  // What the build cannot put into both sides: the page is the one asked
  // for, whole, with the shared parts filled in and no marker left.
  const html = r.body.toString('utf8');
  assert.ok(html.startsWith('<!doctype html>\n<html lang="en">'), url);
  assert.ok(html.trimEnd().endsWith('</html>'), url);
  assert.ok(html.includes(`<title>${TITLES[file]}</title>`), `${url}: title`);
  assert.ok(html.includes('--bg:#0d1117'), `${url}: shared look`);
  assert.doesNotMatch(html, /@include|<!--@|@title@|@tools@/, url);
  if (['chat.html', 'settings.html', 'usage.html', 'models.html'].includes(file)) {
    assert.ok(html.includes('function el('), `${url}: shared script`);
  }
  if (file !== 'login.html') {
    assert.ok(html.includes(`<h1>${PAGES.find((p) => p.file === file).heading}</h1>`), `${url}: header`);
  }
}

describe('page replies', () => {
  let server;
  before(async () => { server = await start_server(); });
  after(async () => { await server?.stop(); });

  it('serve each page unchanged with the page headers, also with a query or a longer path', async () => {
    const cases = [
      ['/', 'chat.html'], ['/?x=1', 'chat.html'], ['/admin', 'settings.html'], ['/admin?key=', 'settings.html'],
      ['/admin/dashboard', 'usage.html'], ['/admin/dashboardX?y', 'usage.html'], ['/settings', 'models.html'],
      ['/settings?key=a', 'models.html'], ['/docs', 'docs.html'], ['/docs/x', 'docs.html'], ['/help', 'help.html'],
      ['/helpme', 'help.html'],
    ];
    for (const [url, file] of cases) assert_page_reply(await get(server, url), file, url);
  });
});

describe('page structure', () => {
  let server, browser;
  before(async () => ({ server, browser } = await start_with_browser()));
  after(() => stop_all(server, browser));

  for (const p of PAGES) {
    it(`${p.path}: document, title, heading, logo and navigation`, async () => {
      const page = await new_page(browser);
      await page.goto(server.url + p.path);
      const info = await page.evaluate(() => {
        const links = [...document.querySelectorAll('header nav a')];
        const style = (e) => getComputedStyle(e);
        const org = document.querySelector('header .org');
        const cur = document.querySelector('header .cur');
        const logo = document.querySelector('header a.logo');
        return {
          lang: document.documentElement.lang,
          charset: document.characterSet,
          viewport: !!document.querySelector('meta[name=viewport]'),
          title: document.title,
          heading: document.querySelector('header h1').textContent,
          nav: links.map((a) => ({
            text: a.textContent, href: a.getAttribute('href'), kl: a.classList.contains('kl'),
            weight: style(a).fontWeight, color: style(a).color,
          })),
          org: org.textContent,
          org_transform: style(org).textTransform,
          tail_color: style(org.querySelector('.kdtail')).color,
          cursor: cur && { empty: cur.childNodes.length === 0, anim: style(cur).animationName, width: style(cur).width },
          logo_target: logo && logo.target,
          bg: style(document.body).backgroundColor,
        };
      });
      assert.equal(info.lang, 'en');
      assert.equal(info.charset, 'UTF-8');
      assert.ok(info.viewport);
      assert.equal(info.title, p.title);
      assert.equal(info.heading, p.heading);
      assert.deepEqual(info.nav.map((n) => [n.text, n.href]), NAV);
      for (const n of info.nav) {
        const current = n.text === p.current;
        assert.equal(n.weight, current ? '700' : '400', `${n.text} weight`);
        assert.equal(n.color, current ? 'rgb(230, 237, 243)' : 'rgb(139, 148, 158)', `${n.text} colour`);
        assert.equal(n.kl, p.kl && ADMIN_LINKS.includes(n.text), `${n.text} class kl`);
      }
      assert.equal(info.org, 'kelvandris');
      assert.equal(info.org_transform, 'uppercase');
      assert.equal(info.tail_color, 'rgb(63, 185, 80)');
      assert.deepEqual(info.cursor, { empty: true, anim: 'kdcurb', width: '5px' });
      assert.equal(info.logo_target, '_blank');
      assert.equal(info.bg, 'rgb(13, 17, 23)');
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }

  it('send no outside request but the two content-delivery files, and those without a referrer', () => {
    assert.deepEqual(browser.outside, []);
    assert.ok(browser.cdn.length >= 3, 'the usage and API pages load their libraries');
    for (const r of browser.cdn) assert.equal(r.headers.referer, undefined, r.url);
  });
});

describe('login flow with an admin key', () => {
  const KEY = 'k3y-With_Mixed.Case~1';
  let server, browser;
  before(async () => ({ server, browser } = await start_with_browser({ admin_key: KEY })));
  after(() => stop_all(server, browser));

  it('the gate answers refused page requests with the login page', async () => {
    for (const url of ['/admin', '/admin?x=1', '/settings', '/settings?key=wrong']) {
      assert_page_reply(await get(server, url), 'login.html', url);
    }
  });

  for (const [start, title] of [['/admin', 'Vantorel · Server settings'], ['/settings?x=1', 'Vantorel · Optimization']]) {
    it(`${start}: Unlock (button and Enter) reloads the path with the key and opens the page`, async () => {
      for (const how of ['button', 'enter']) {
        const page = await new_page(browser);
        await page.goto(server.url + start);
        const login = await page.evaluate(() => ({
          title: document.title,
          heading: document.querySelector('h1').textContent,
          line: document.querySelector('p').textContent,
          placeholder: document.querySelector('input[type=password]').placeholder,
          button: document.querySelector('button').textContent,
          org: document.querySelector('.org').textContent,
          tail: !!document.querySelector('.org .kdtail'),
          cursor: !!document.querySelector('.cur'),
          link: !!document.querySelector('a'),
        }));
        assert.deepEqual(login, {
          title: 'Vantorel · admin', heading: 'Admin settings', line: 'These settings are admin-only.',
          placeholder: 'admin key', button: 'Unlock', org: 'kelvandris', tail: true, cursor: false, link: false,
        });
        await page.fill('input[type=password]', KEY);
        await Promise.all([
          page.waitForURL((u) => u.search !== '' && u.search !== '?x=1'),
          how === 'button' ? page.click('button') : page.press('input[type=password]', 'Enter'),
        ]);
        const u = new URL(page.url());
        assert.equal(u.pathname, start.split('?')[0]);
        assert.equal(u.search, '?key=' + encodeURIComponent(KEY));
        await until(async () => (await page.title()) === title, title);
        assert.deepEqual(page.errors, []);
        await page.close();
      }
    });
  }

  it('percent-encodes the typed key', async () => {
    const page = await new_page(browser);
    await page.goto(server.url + '/admin');
    await page.fill('input[type=password]', 'a b&c=d/é');
    await Promise.all([page.waitForURL(/key=/), page.click('button')]);
    assert.equal(new URL(page.url()).search, '?key=a%20b%26c%3Dd%2F%C3%A9');
    await page.close();
  });

  it('the chat, API and help pages never put the key into the admin links', async () => {
    for (const url of ['/?key=' + KEY, '/docs?key=' + KEY, '/help?key=' + KEY]) {
      const page = await new_page(browser);
      await page.goto(server.url + url);
      const hrefs = await page.$$eval('header nav a', (as) => as.map((a) => a.getAttribute('href')));
      assert.deepEqual(hrefs, NAV.map((n) => n[1]), url);
      await page.close();
    }
  });
});

// A page of another site that the person visits can make the browser send
// requests here. Let through, they would set the server's outbound lookups
// going (hub search, geolocation) with that page's query and hold the
// request loop meanwhile; the same host on another port counts as another
// site too. A link from such a page to the settings still opens them.
describe('requests made by pages of other sites', () => {
  const FAKES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../fakes/bin');
  let server, browser, dir;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-curl-'));
    ({ server, browser } = await start_with_browser(
      {}, { PATH: FAKES + ':' + process.env.PATH, FAKE_CURL_LOG: path.join(dir, 'curl.log') }));
  });
  after(async () => {
    await stop_all(server, browser);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  // Outbound requests but the update check's, which runs on its own clock.
  const outbound = () => {
    const file = path.join(dir, 'curl.log');
    if (!fs.existsSync(file)) return 0;
    return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l && !l.includes('latest.json')).length;
  };

  // The other site runs on this machine too: the browser lets a page from a
  // public address reach loopback only after asking the person.
  for (const host of ['localhost', '127.0.0.1']) {
    it(`a page of http://${host}:<another port>: images, fetches and posts set nothing going; a link opens the settings`, async () => {
      const elsewhere = http.createServer((req, res) => {
        res.writeHead(200, { 'content-type': 'text/html' });
        res.end(`<!doctype html><title>elsewhere</title><a id="go" href="${server.url}/admin">settings</a>`);
      });
      await new Promise((resolve) => elsewhere.listen(0, '::', resolve));
      const origin = `http://${host}:${elsewhere.address().port}`;
      const page = await new_page(browser);
      await page.route(origin + '/**', (route) => route.continue());
      await page.goto(origin + '/');
      const seen = await page.evaluate(async (target) => {
        // The admin area's replies carry no CORS headers: a page of another
        // site never reads them, whatever the gate does.
        const settled = (p) => p.then((r) => (r.type === 'opaque' ? 'opaque' : r.status), () => 'failed');
        return {
          image: await new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve('load');
            img.onerror = () => resolve('error');
            img.src = target + '/search?q=from-an-image';
          }),
          no_cors: await settled(fetch(target + '/search?q=no-cors', { mode: 'no-cors' })),
          cors: await settled(fetch(target + '/search?q=cors')),
          install: await settled(fetch(target + '/install', { method: 'POST', mode: 'no-cors', body: '{"name":"x"}' })),
        };
      }, server.url);
      assert.deepEqual(seen, { image: 'error', no_cors: 'opaque', cors: 'failed', install: 'opaque' });
      assert.equal(outbound(), 0, 'the server ran an outbound request for another site');

      await Promise.all([page.waitForURL(server.url + '/admin'), page.click('#go')]);
      assert.equal(await page.title(), 'Vantorel · Server settings');
      await until(() => page.$eval('#port', (e) => e.value !== ''), 'the settings filled in');
      assert.deepEqual(page.errors, []);
      await page.close();
      elsewhere.closeAllConnections();
      await new Promise((resolve) => elsewhere.close(resolve));
    });
  }

  it("this server's own pages still search the hub", async () => {
    const page = await new_page(browser);
    await page.goto(server.url + '/help');
    const status = await page.evaluate(async () => (await fetch('/search?q=own-page')).status);
    assert.equal(status, 200);
    assert.ok(outbound() > 0, 'no outbound request from the own page');
    await page.close();
  });
});
