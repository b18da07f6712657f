// Load on loopback against the real serve: hundreds of concurrent keep-alive
// connections mixing every route, pipelined requests, slow senders, clients
// leaving in the middle of a stream, oversized heads and bodies, garbage.
// Every well-formed request must be answered, usage must count exactly the
// completions served, descriptors and memory must come back to their level,
// and the server must still answer afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { start_server, temp_root, write_model } from '../e2e/server.mjs';
import { Client, request, fetch_once, proc_stats } from './client.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKES = path.resolve(here, '../fakes');
const SHAPE = { n_layers: 1, hidden: 256, n_heads: 2, n_kv: 2, head_dim: 128, ffn: 256, vocab: 32000, seed: 5 };
const CHAT = JSON.stringify({ model: 'tiny', messages: [{ role: 'user', content: 'Tell me about load.' }], max_tokens: 4 });
const STREAM = JSON.stringify({ model: 'tiny', messages: [{ role: 'user', content: 'Stream, please.' }], stream: true });

let root;
let server;
// Requests carry a token of their own, so that the tokens other clients make
// and revoke meanwhile never close the /v1/ routes to them.
let auth = {};
const req = (method, path_, opts = {}) =>
  request(method, path_, { ...opts, headers: { ...auth, ...(opts.headers ?? {}) } });

before(async () => {
  root = temp_root();
  write_model(root, 'tiny', { shape: SHAPE });
  // Outside programs (the carbon lookup, the hub search, the update check)
  // meet the fakes, which answer without any network.
  process.env.PATH = `${FAKES}/bin:${FAKES}/gpu:${process.env.PATH}`;
  process.env.FAKE_CURL_ROUTES = path.join(root, 'no-routes.json');
  // Large blocks (a reloaded model's tables) go back to the system when
  // freed, so what stays resident measures what is still held.
  process.env.GLIBC_TUNABLES = 'glibc.malloc.mmap_threshold=131072';
  server = await start_server(root, { max_tokens_cap: 4, log_prompts: false });
  const made = await fetch_once(server.port, 'POST', '/admin/token-new', { body: '{"label":"load"}' });
  auth = { Authorization: `Bearer ${JSON.parse(made.body.toString()).token}` };
});

after(async () => {
  if (server && (server.child.exitCode !== null || server.child.signalCode !== null)) {
    console.log(`serve ended early (${server.child.exitCode ?? server.child.signalCode}):\n${server.err.slice(-4000)}`);
  }
  if (server) await server.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// A small deterministic generator, so a failing mix can be replayed.
function rng(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return (x >>> 0) / 4294967296;
  };
}

// Every route, with what a good answer looks like.
const ROUTES = [
  { method: 'GET', path: '/', status: 200, type: /text\/html/ },
  { method: 'GET', path: '/docs', status: 200, type: /text\/html/ },
  { method: 'GET', path: '/help', status: 200, type: /text\/html/ },
  { method: 'GET', path: '/admin', status: 200, type: /text\/html/ },
  { method: 'GET', path: '/admin/dashboard', status: 200, type: /text\/html/ },
  { method: 'GET', path: '/settings', status: 200, type: /text\/html/ },
  { method: 'GET', path: '/openapi.json', status: 200, type: /json/ },
  { method: 'GET', path: '/v1/models', status: 200, type: /json/ },
  { method: 'GET', path: '/admin/config', status: 200, type: /json/ },
  { method: 'GET', path: '/admin/tokens', status: 200, type: /json/ },
  // These two run outside programs (the fakes): fewer of them.
  { method: 'GET', path: '/admin/usage', status: 200, type: /json/, weight: 0.3 },
  { method: 'GET', path: '/catalog', status: 200, type: /json/ },
  { method: 'GET', path: '/search?q=llama', status: 200, type: /json/, weight: 0.3 },
  { method: 'GET', path: '/install/status', status: 200, type: /json/ },
  { method: 'OPTIONS', path: '/v1/chat/completions', status: 200, type: /json/ },
  { method: 'GET', path: '/no/such/page', status: 404, type: /text\/plain/ },
  { method: 'HEAD', path: '/', status: 404, type: /text\/plain/ },
  { method: 'POST', path: '/admin/save', body: '{}', status: 200, type: /json/ },
  { method: 'POST', path: '/admin/token-new', body: '{"label":"load"}', status: 200, type: /json/, revoke: true },
  { method: 'POST', path: '/install', body: '{"hf":""}', status: 200, type: /json/, weight: 0.2 },
  { method: 'POST', path: '/v1/chat/completions', body: CHAT, status: 200, type: /json/, chat: true, weight: 3 },
  { method: 'POST', path: '/v1/chat/completions', body: STREAM, status: 200, stream: true, weight: 1.5 },
];
const TOTAL_WEIGHT = ROUTES.reduce((s, r) => s + (r.weight ?? 1), 0);

function pick(rand) {
  let x = rand() * TOTAL_WEIGHT;
  for (const r of ROUTES) {
    x -= r.weight ?? 1;
    if (x <= 0) return r;
  }
  return ROUTES[0];
}

function count_stream(body, tally) {
  const text = body.toString('utf8');
  assert.ok(text.endsWith('data: [DONE]\n\n'), `a cut stream: ${text.slice(-200)}`);
  tally.completions += 1;
}

// One route on a connection; checks the reply. Returns false when the
// connection is done (a stream closes it).
async function exchange(c, port, route, tally) {
  await c.write(req(route.method, route.path, { port, body: route.body }));
  tally.sent += 1;
  const r = await c.reply({ head_only: route.method === 'HEAD' });
  tally.answered += 1;
  assert.equal(r.status, route.status, `${route.method} ${route.path}: status ${r.status}`);
  if (route.stream) {
    assert.match(r.headers['content-type'], /text\/event-stream/);
    count_stream(r.body, tally);
    return false;
  }
  assert.match(r.headers['content-type'] ?? '', route.type, `${route.method} ${route.path}`);
  if (route.chat) {
    const obj = JSON.parse(r.body.toString('utf8'));
    assert.equal(obj.object, 'chat.completion', `chat reply: ${r.body}`);
    tally.completions += 1;
  }
  if (route.revoke) {
    const { token } = JSON.parse(r.body.toString('utf8'));
    await c.write(req('POST', '/admin/token-revoke', { port, body: JSON.stringify({ token }) }));
    tally.sent += 1;
    const rv = await c.reply();
    tally.answered += 1;
    assert.equal(rv.body.toString(), '{"ok":true}');
  }
  return true;
}

// A keep-alive client: several requests, reconnecting after a stream.
async function keep_alive_client(port, seed, n, tally) {
  const rand = rng(seed);
  let c = await new Client(port).connect();
  for (let i = 0; i < n; i++) {
    if (!(await exchange(c, port, pick(rand), tally))) {
      c.destroy();
      c = await new Client(port).connect();
    }
  }
  c.destroy();
}

// Several requests written at once; the replies must come back in order.
async function pipelined_client(port, tally) {
  const routes = [ROUTES[2], ROUTES[7], ROUTES[15], ROUTES[6], ROUTES[1], ROUTES[13], ROUTES[20]];
  const c = await new Client(port).connect();
  await c.write(Buffer.concat(routes.map((r) => req(r.method, r.path, { port, body: r.body }))));
  tally.sent += routes.length;
  for (const r of routes) {
    const got = await c.reply();
    tally.answered += 1;
    assert.equal(got.status, r.status, `pipelined ${r.path}`);
    assert.match(got.headers['content-type'], r.type, `pipelined ${r.path} out of order`);
    if (r.chat) tally.completions += 1;
  }
  c.destroy();
}

// The head, then the body, in small pieces with pauses.
async function slow_client(port, tally, body_too) {
  const c = await new Client(port).connect();
  const bytes = req('POST', '/v1/chat/completions', { port, body: CHAT });
  const split = bytes.indexOf('\r\n\r\n') + 4;
  await c.write_slowly(bytes.subarray(0, split), 7, 3);
  if (body_too) await c.write_slowly(bytes.subarray(split), 16, 15);
  else await c.write(bytes.subarray(split));
  tally.sent += 1;
  const r = await c.reply();
  tally.answered += 1;
  assert.equal(JSON.parse(r.body.toString()).object, 'chat.completion');
  tally.completions += 1;
  c.destroy();
}

// Leaves once the first event of a streamed reply has arrived; the server
// generates to the end anyway, and counts it.
async function leaving_client(port, tally) {
  const c = await new Client(port).connect();
  await c.write(req('POST', '/v1/chat/completions', { port, body: STREAM }));
  tally.sent += 1;
  await c.until('data: ');
  tally.answered += 1;
  tally.completions += 1;
  c.destroy();
}

// Requests the layer refuses itself: the status, then the close.
async function refused_client(port, bytes, status, tally) {
  const c = await new Client(port).connect();
  c.write(bytes).catch(() => {});
  const r = await c.reply();
  assert.equal(r.status, status);
  await c.closed_by_peer();
  tally.refused += 1;
  c.destroy();
}

async function oversized_chunked_body(port, tally) {
  const c = await new Client(port).connect();
  await c.write(`POST /admin/save HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nTransfer-Encoding: chunked\r\n\r\n`);
  const piece = Buffer.alloc(1 << 20, 0x20);
  const chunk = Buffer.concat([Buffer.from(`${piece.length.toString(16)}\r\n`), piece, Buffer.from('\r\n')]);
  let refused = null;
  const reply = c.reply().then((r) => (refused = r), () => {});
  for (let i = 0; i < 20 && !refused && !c.closed; i++) await c.write(chunk).catch(() => {});
  await reply;
  assert.equal(refused?.status, 413);
  tally.refused += 1;
  c.destroy();
}

// VT_LOAD_SCALE shrinks or grows every client count (a slow sanitizer build
// of serve wants fewer).
const SCALE = Number(process.env.VT_LOAD_SCALE ?? 1);

async function run_round(port, scale, seed) {
  scale *= SCALE;
  const tally = { sent: 0, answered: 0, completions: 0, refused: 0 };
  const jobs = [];
  const stagger = (i) => new Promise((r) => setTimeout(r, i % 50));
  for (let i = 0; i < 200 * scale; i++) jobs.push(stagger(i).then(() => keep_alive_client(port, seed * 1000 + i, 4, tally)));
  for (let i = 0; i < 30 * scale; i++) jobs.push(pipelined_client(port, tally));
  for (let i = 0; i < 12 * scale; i++) jobs.push(slow_client(port, tally, i % 3 === 0));
  for (let i = 0; i < 20 * scale; i++) jobs.push(leaving_client(port, tally));
  const big_head = Buffer.from(`GET / HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(70 * 1024)}\r\n\r\n`);
  const big_body = Buffer.from(`POST /admin/save HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Length: ${17 << 20}\r\n\r\n`);
  for (let i = 0; i < 10 * scale; i++) jobs.push(refused_client(port, big_head, 431, tally));
  // Within the byte limit, but a field for every four bytes.
  const many_fields = Buffer.from(`GET / HTTP/1.1\r\nHost: x\r\n${'a:\r\n'.repeat(16000)}\r\n`);
  for (let i = 0; i < 10 * scale; i++) jobs.push(refused_client(port, many_fields, 431, tally));
  for (let i = 0; i < 5 * scale; i++) jobs.push(refused_client(port, big_body, 413, tally));
  for (let i = 0; i < 10 * scale; i++) jobs.push(refused_client(port, Buffer.from('NOT HTTP AT ALL\r\n\r\n'), 400, tally));
  for (let i = 0; i < 5 * scale; i++) jobs.push(refused_client(port, Buffer.from('GET / HTTP/2.0\r\n\r\n'), 505, tally));
  for (let i = 0; i < 2 * scale; i++) jobs.push(oversized_chunked_body(port, tally));
  const results = await Promise.allSettled(jobs);
  const failures = results.filter((r) => r.status === 'rejected').map((r) => r.reason?.message ?? String(r.reason));
  assert.deepEqual(failures.slice(0, 5), [], `${failures.length} clients failed`);
  return tally;
}

function usage_requests() {
  const file = path.join(root, 'usage.json');
  if (!fs.existsSync(file)) return 0;
  return JSON.parse(fs.readFileSync(file, 'utf8')).tiny?.[0] ?? 0;
}

// Descriptors of closing connections go within a moment; the level must
// come back (the update check may briefly hold a pipe to its curl).
async function settle_fds(pid, level) {
  const deadline = Date.now() + 20000;
  let fds;
  while ((fds = proc_stats(pid).fds) > level && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  return fds;
}

// An install request frees the loaded model, and a random mix may end with
// one; a completion loads the model again, so that memory is always measured
// with the model in place.
async function load_model_again(port) {
  const r = await fetch_once(port, 'POST', '/v1/chat/completions', { body: CHAT, headers: auth });
  assert.equal(JSON.parse(r.body.toString()).object, 'chat.completion');
}

test('every request answered, usage exact, descriptors and memory back to their level', { timeout: 600000 }, async () => {
  const { port } = server;
  const pid = server.child.pid;

  // Warm-up: every route once, so that what is made once per process (the
  // GPU context, the loaded model, the pages) is in place before measuring.
  const warm = await run_round(port, 0.1, 1);
  assert.equal(warm.answered, warm.sent);
  assert.equal((await fetch_once(port, 'GET', '/v1/models', { headers: auth })).status, 200);
  await load_model_again(port);
  const start = proc_stats(pid);
  const rounds = [];
  let expected_usage = usage_requests();
  for (let round = 1; round <= 2; round++) {
    const tally = await run_round(port, 1, round + 1);
    // Answered once the loop has finished every earlier request, including
    // the generations of clients that left.
    assert.equal((await fetch_once(port, 'GET', '/v1/models', { headers: auth })).status, 200);
    expected_usage += tally.completions;
    assert.equal(tally.answered, tally.sent, 'a well-formed request went unanswered');
    assert.equal(usage_requests(), expected_usage, 'usage.json counts other than the completions served');
    await load_model_again(port);
    expected_usage += 1;
    const fds = await settle_fds(pid, start.fds);
    const stats = { ...proc_stats(pid), fds };
    rounds.push({ ...tally, ...stats });
    console.log(`round ${round}: ${tally.sent} requests sent, ${tally.answered} answered, ` +
      `${tally.completions} completions, ${tally.refused} refused by the layer; ` +
      `rss ${(stats.rss / 2 ** 20).toFixed(1)} MiB, ${stats.fds} descriptors, ${stats.threads} threads`);
  }
  console.log(`start: rss ${(start.rss / 2 ** 20).toFixed(1)} MiB, ${start.fds} descriptors, ${start.threads} threads`);

  for (const r of rounds) assert.ok(r.fds <= start.fds, `descriptors did not come back to their level: ${start.fds} then ${r.fds}`);
  // The allocator keeps some freed memory for reuse (its arenas of the
  // connection threads), so the level may rise a little once; a second
  // identical round must not raise it again.
  const [r1, r2] = rounds;
  assert.ok(r2.rss <= r1.rss + 8 * 2 ** 20, `memory grows round after round: ${r1.rss} then ${r2.rss}`);
  assert.ok(r2.rss <= start.rss + 32 * 2 ** 20, `memory far above its level: ${start.rss} then ${r2.rss}`);

  // Still serving, whole replies and streams.
  const chat = await fetch_once(port, 'POST', '/v1/chat/completions', { body: CHAT, headers: auth });
  assert.equal(JSON.parse(chat.body.toString()).object, 'chat.completion');
});
