// Shared set-up of the browser suites: a real `serve` on a loopback port with
// a throw-away models root, and a headless Chromium kept off the network.
// The two content-delivery files the pages load are answered from the npm
// packages in tests/node; every other outside request is refused and noted.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { NODE_DIR, require_node, start_server as start_serve } from '../e2e/server.mjs';

export { NODE_DIR, require_node };
const { chromium } = require_node('playwright-core');

export const PAGES_DIR = process.env.VT_WEB_PAGES;

// Starts serve on a throw-away models root with config.toml holding the
// loopback bind, a free port and the given keys, and `env` added to its
// environment; stop() also removes the root.
export async function start_server(config = {}, env = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-browser-'));
  let server;
  try {
    server = await start_serve(root, config, env);
  } catch (e) {
    fs.rmSync(root, { recursive: true, force: true });
    throw e;
  }
  return {
    url: server.url,
    root,
    async stop() {
      await server.stop();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// cdn.jsdelivr.net/npm/<package>@<version>/<file> from the installed package,
// only when the version is the installed one.
const CDN = /^https:\/\/cdn\.jsdelivr\.net\/npm\/((?:@[^/]+\/)?[^@/]+)@([^/]+)\/(.+)$/;
const CONTENT_TYPES = { '.js': 'application/javascript', '.css': 'text/css' };

export function npm_file(url) {
  const m = CDN.exec(url);
  if (!m) return null;
  const [, pkg, version, file] = m;
  const dir = path.join(NODE_DIR, 'node_modules', pkg);
  const installed = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).version;
  if (version !== installed) return { missing: true };
  return { path: path.join(dir, file) };
}

export function sri_sha384(file) {
  return 'sha384-' + crypto.createHash('sha384').update(fs.readFileSync(file)).digest('base64');
}

export async function open_browser(server) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const browser = { context, outside: [], cdn: [] };
  await context.route('**/*', async (route) => {
    const req = route.request();
    const url = req.url();
    if (url.startsWith(server.url + '/')) return route.continue();
    const file = npm_file(url);
    if (file) {
      browser.cdn.push({ url, headers: await req.allHeaders() });
      if (file.missing) return route.fulfill({ status: 404, body: 'not found' });
      return route.fulfill({
        status: 200,
        headers: {
          'content-type': CONTENT_TYPES[path.extname(file.path)] || 'application/octet-stream',
          'access-control-allow-origin': '*',
        },
        body: fs.readFileSync(file.path),
      });
    }
    browser.outside.push(url);
    return route.abort('blockedbyclient');
  });
  browser.close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}

// A server with a browser on it, for a suite's before(); a browser that does
// not start takes its server down with it.
export async function start_with_browser(config = {}, env = {}) {
  const server = await start_server(config, env);
  try {
    return { server, browser: await open_browser(server) };
  } catch (e) {
    await server.stop();
    throw e;
  }
}

// The suite's after(): either may be missing when before() failed.
export async function stop_all(server, browser) {
  await browser?.close();
  await server?.stop();
}

// A new tab that notes script errors and dialogs (a dialog would mean that
// text from a reply ran as script).
export async function new_page(browser) {
  const page = await browser.context.newPage();
  page.errors = [];
  page.dialogs = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('dialog', (d) => {
    page.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  return page;
}

// Answers the page's requests to `pathname` (query ignored) with what
// `answer(request)` returns: { status, body } (body as JSON), { abort: true },
// or a promise of those. Returns the list of requests seen.
export async function answer(page, pathname, answer_fn) {
  const seen = [];
  await page.route((url) => url.pathname === pathname, async (route) => {
    const req = route.request();
    const entry = {
      method: req.method(),
      url: req.url(),
      headers: await req.allHeaders(),
      body: req.postData(),
    };
    seen.push(entry);
    const r = await answer_fn(entry, seen.length);
    if (r.abort) return route.abort('failed');
    return route.fulfill({
      status: r.status || 200,
      headers: { 'content-type': 'application/json', 'access-control-allow-origin': '*' },
      body: typeof r.raw === 'string' ? r.raw : JSON.stringify(r.body),
    });
  });
  return seen;
}

// Polls `fn` (sync or async) until it returns a truthy value; fails after
// `timeout` ms with the last value seen.
export async function until(fn, what, timeout = 8000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 40));
  }
}

export async function text_of(page, selector) {
  return page.$eval(selector, (e) => e.textContent);
}

export const HOSTILE = '<img src=x onerror="alert(1)"><script>alert(2)</script>"\'&amp;';
