// Faults around the real serve: writes that fail because a directory stands
// where usage.json or config.toml belongs, model files deleted or cut while
// loaded, an install job whose outside programs are killed, and clients that
// never read their replies. The server keeps serving and loses nothing it
// can keep.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { start_server, temp_root, write_model } from '../e2e/server.mjs';
import { Client, request, fetch_once, proc_stats, children } from './client.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKES = path.resolve(here, '../fakes');
const SHAPE = { n_layers: 1, hidden: 256, n_heads: 2, n_kv: 2, head_dim: 128, ffn: 256, vocab: 32000 };
const chat_body = (model, extra = {}) =>
  JSON.stringify({ model, messages: [{ role: 'user', content: 'Hello.' }], max_tokens: 3, ...extra });

process.env.PATH = `${FAKES}/bin:${FAKES}/gpu:${process.env.PATH}`;
process.env.PYTHONPATH = `${FAKES}/python`;
process.env.PYTHONDONTWRITEBYTECODE = '1';

const cleanup = [];
after(async () => {
  for (const f of cleanup.reverse()) await f();
});

async function serve_root(models) {
  const root = temp_root();
  cleanup.push(() => fs.rmSync(root, { recursive: true, force: true }));
  for (const [id, seed] of Object.entries(models)) write_model(root, id, { shape: { ...SHAPE, seed } });
  return root;
}

async function start(root, config = {}) {
  const server = await start_server(root, { log_prompts: false, ...config });
  cleanup.push(() => server.stop());
  return server;
}

async function chat(server, model, extra) {
  const r = await fetch_once(server.port, 'POST', '/v1/chat/completions', { body: chat_body(model, extra) });
  assert.equal(r.status, 200);
  return JSON.parse(r.body.toString());
}

async function get_json(server, url) {
  const r = await fetch_once(server.port, 'GET', url);
  assert.equal(r.status, 200, `${url}: ${r.status}`);
  return JSON.parse(r.body.toString());
}

async function post_json(server, url, body) {
  const r = await fetch_once(server.port, 'POST', url, { body: JSON.stringify(body) });
  assert.equal(r.status, 200, `${url}: ${r.status}`);
  return JSON.parse(r.body.toString());
}

const leftovers = (dir, pattern) => fs.readdirSync(dir).filter((n) => pattern.test(n));

test('usage.json writes fail while a directory stands in its place; the counts survive', async () => {
  const root = await serve_root({ tiny: 1 });
  fs.mkdirSync(path.join(root, 'usage.json'));
  const server = await start(root);
  let tokens = 0;
  for (let i = 0; i < 3; i++) tokens += (await chat(server, 'tiny')).usage.completion_tokens;
  const usage = await get_json(server, '/admin/usage');
  assert.equal(usage.total_requests, 3, 'the counts in memory go on while the file cannot be written');
  assert.equal(usage.total_tokens, tokens);
  assert.deepEqual(leftovers(root, /usage\.json./), [], 'a failed write left a file behind');
  assert.ok(fs.statSync(path.join(root, 'usage.json')).isDirectory());

  // Once the file can be written again, it holds everything counted.
  fs.rmdirSync(path.join(root, 'usage.json'));
  tokens += (await chat(server, 'tiny')).usage.completion_tokens;
  const file = JSON.parse(fs.readFileSync(path.join(root, 'usage.json'), 'utf8'));
  assert.deepEqual(file, { tiny: [4, tokens] });
});

test('config.toml writes fail while a directory stands in its place; changes apply and say so', async () => {
  const root = await serve_root({});
  const server = await start(root);
  const cfg = path.join(root, 'config.toml');
  const before = fs.readFileSync(cfg, 'utf8');
  fs.rmSync(cfg);
  fs.mkdirSync(cfg);

  // A token nobody could be shown or keep is dropped again.
  const made = await post_json(server, '/admin/token-new', { label: 'unsaved' });
  assert.deepEqual(Object.keys(made), ['error']);
  assert.match(made.error, /^token not saved: Is a directory$/);
  assert.deepEqual(await get_json(server, '/admin/tokens'), []);
  assert.equal((await fetch_once(server.port, 'GET', '/v1/models')).status, 200, 'the token gate stays open');
  const saved = await post_json(server, '/admin/save', { rate_limit_rpm: 7 });
  assert.match(saved.error, /^settings applied but not saved: /);
  assert.equal((await get_json(server, '/admin/config')).rate_limit_rpm, 7);
  assert.deepEqual(leftovers(root, /config\.toml./), [], 'a failed write left a file behind');

  // Writable again: the next change stores the whole configuration.
  fs.rmdirSync(cfg);
  const kept = await post_json(server, '/admin/token-new', { label: 'kept' });
  assert.match(kept.token, /^vrl_[0-9a-f]{36}$/);
  const text = fs.readFileSync(cfg, 'utf8');
  assert.match(text, /^rate_limit_rpm = 7$/m);
  assert.ok(text.includes(kept.token), 'the kept token is stored');
  assert.doesNotMatch(text, /unsaved/);
  assert.notEqual(text, before);
  assert.equal(fs.statSync(cfg).mode & 0o777, 0o600);
});

test('a directory in place of config.toml at start refuses to start rather than drop the settings', () => {
  const root = temp_root();
  cleanup.push(() => fs.rmSync(root, { recursive: true, force: true }));
  fs.mkdirSync(path.join(root, 'config.toml'));
  const r = spawnSync(process.env.VT_SERVE, [root, '0'], { encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 101);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, /invalid configuration .*config\.toml/);
});

test('a model file deleted while loaded: the loaded model serves on, the other is kept', async () => {
  const root = await serve_root({ a: 1, b: 2 });
  const server = await start(root);
  assert.equal((await chat(server, 'a')).object, 'chat.completion');
  fs.rmSync(path.join(root, 'a', 'model.cbk'));
  assert.equal((await chat(server, 'a')).object, 'chat.completion', 'the loaded model still answers');
  assert.equal((await chat(server, 'b')).object, 'chat.completion');
  const gone = await chat(server, 'a');
  assert.equal(gone.error, "load a: unknown model 'a'");
  assert.equal((await chat(server, 'b')).object, 'chat.completion', 'the previous model stays loaded');
  assert.equal(server.err.match(/loading b \.\.\./g).length, 1, 'b was not loaded again');
  assert.deepEqual((await get_json(server, '/v1/models')).data.map((m) => m.id), ['b']);
});

test('a model file cut while loaded: it serves on until reloaded, then is refused as corrupt', async () => {
  const root = await serve_root({ a: 3, b: 4 });
  const server = await start(root);
  assert.equal((await chat(server, 'a')).object, 'chat.completion');
  const file = path.join(root, 'a', 'model.cbk');
  fs.truncateSync(file, Math.floor(fs.statSync(file).size / 2));
  assert.equal((await chat(server, 'a')).object, 'chat.completion', 'the loaded copy is whole');
  assert.equal((await chat(server, 'b')).object, 'chat.completion');
  assert.deepEqual(await chat(server, 'a'), { error: "model 'a' is corrupt (truncated .cbk) — re-export needed" });
  assert.equal((await chat(server, 'b')).object, 'chat.completion');
  assert.equal(server.err.match(/loading b \.\.\./g).length, 1, 'b stayed loaded through the failed load');
});

// Waits for a condition, polling; the bound keeps a hang from stalling CI.
async function wait_for(what, f, timeout_ms = 30000) {
  const deadline = Date.now() + timeout_ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The server's descriptor count once it has held still for half a second:
// the connection of a client that has just gone closes a moment later.
async function steady_fds(pid) {
  const deadline = Date.now() + 10000;
  let count = proc_stats(pid).fds;
  let since = Date.now();
  while (Date.now() - since < 500 && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
    const now = proc_stats(pid).fds;
    if (now !== count) {
      count = now;
      since = Date.now();
    }
  }
  return count;
}

function child_running(pid, needle) {
  return children(pid).find((c) => c.cmd.some((a) => a.includes(needle)));
}

test('an install job whose outside programs are killed ends with an error and keeps the installed model', async () => {
  const root = await serve_root({ org_m: 5 });
  const home = temp_root();
  cleanup.push(() => fs.rmSync(home, { recursive: true, force: true }));
  // The registry lookup hangs until its curl is killed.
  const routes = path.join(home, 'routes.json');
  fs.writeFileSync(routes, JSON.stringify({ 'https://models.vantorel.invalid/registry/manifest.json': { sleep: 120, body: '[]' } }));
  // The hub download brings a tokenizer and a config.
  const source = path.join(home, 'checkpoint');
  fs.mkdirSync(source);
  fs.copyFileSync(path.join(root, 'org_m', 'tokenizer.json'), path.join(source, 'tokenizer.json'));
  fs.writeFileSync(path.join(source, 'config.json'), '{}');
  // The export tool reports one layer, then works until it is killed.
  const tool = path.join(home, 'ostrand', 'model', 'export_runtime.py');
  fs.mkdirSync(path.dirname(tool), { recursive: true });
  fs.writeFileSync(tool, 'import sys, time\nprint("layer 1/4", flush=True)\ntime.sleep(120)\n');
  Object.assign(process.env, { HOME: home, FAKE_CURL_ROUTES: routes, FAKE_HF_SOURCE: source });
  const server = await start(root);
  const pid = server.child.pid;
  assert.equal((await chat(server, 'org_m')).object, 'chat.completion');
  const model_bytes = fs.readFileSync(path.join(root, 'org_m', 'model.cbk'));

  assert.deepEqual(await post_json(server, '/install', { hf: 'org/m' }), { started: true });
  const curl = await wait_for('the registry curl', () => child_running(pid, 'fakes/bin/curl'));
  process.kill(curl.pid, 'SIGKILL');
  await wait_for('the export tool to report a layer', async () =>
    (await get_json(server, '/install/status')).phase === 'Quantizing layer 1/4 to 4-bit');
  const busy = await chat(server, 'org_m');
  assert.equal(busy.error, 'a model is being compressed — please wait');
  const exporter = child_running(pid, 'export_runtime.py');
  assert.ok(exporter, 'the export tool runs as a child of the server');
  process.kill(exporter.pid, 'SIGKILL');

  const status = await wait_for('the job to end', async () => {
    const s = await get_json(server, '/install/status');
    return s.done ? s : null;
  });
  assert.equal(status.ok, false);
  assert.equal(status.error, 'quantization incomplete (OOM/disk?)');
  assert.deepEqual(children(pid).filter((c) => c.cmd.some((a) => a.includes('python'))), [], 'no tool left running');
  assert.ok(fs.readFileSync(path.join(root, 'org_m', 'model.cbk')).equals(model_bytes), 'the installed model is untouched');
  assert.deepEqual(leftovers(path.join(root, 'org_m'), /\.export|\.download/), []);
  assert.equal((await chat(server, 'org_m')).object, 'chat.completion', 'chats are served again');
});

test('clients that never read their replies hold up no one, and their descriptors go when they do', async () => {
  const root = await serve_root({ tiny: 6 });
  const server = await start(root);
  const { port } = server;
  assert.equal((await chat(server, 'tiny')).object, 'chat.completion');
  const level = await steady_fds(server.child.pid);

  // One client pipelines many page requests and never reads; another asks
  // for a stream and never reads.
  const stuck = await new Client(port).connect();
  stuck.sock.pause();
  const page = request('GET', '/openapi.json', { port });
  stuck.write(Buffer.concat(Array(400).fill(page))).catch(() => {});
  const silent = await new Client(port).connect();
  silent.sock.pause();
  silent.write(request('POST', '/v1/chat/completions', { port, body: chat_body('tiny', { stream: true }) })).catch(() => {});

  // Everyone else is served meanwhile, whole replies and streams.
  for (let i = 0; i < 5; i++) {
    assert.equal((await chat(server, 'tiny')).object, 'chat.completion');
    const s = await fetch_once(port, 'POST', '/v1/chat/completions', { body: chat_body('tiny', { stream: true }) });
    assert.ok(s.body.toString().endsWith('data: [DONE]\n\n'));
    assert.equal((await fetch_once(port, 'GET', '/help')).status, 200);
  }
  // The finished stream's connection may already be gone: after its last
  // event the server waits only briefly for the client to close. The
  // pipelining client's replies cannot all be written, so it is still held.
  assert.ok(proc_stats(server.child.pid).fds >= level + 1, 'the server still holds the stuck connection');
  stuck.destroy();
  silent.destroy();
  await wait_for('the descriptors to come back', () => proc_stats(server.child.pid).fds <= level, 20000);
});
