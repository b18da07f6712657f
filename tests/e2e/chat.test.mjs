// The chat-completions API end to end: the real serve, a tiny model with the
// Llama 2 tokenizer, the official OpenAI client and raw sockets.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { require_node, raw_exchange, start_server, temp_root, write_model } from './server.mjs';

const OpenAI = require_node('openai').default;

const TINY = { n_layers: 2, vocab: 32000, seed: 11 };  // the writer's small default widths
const HEAD =
  'HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n' +
  'Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\n';

let root;
let server;
let client;

before(async () => {
  root = temp_root();
  write_model(root, 'tiny', { shape: TINY, files: { 'meta.json': '{"label":"Tiny Test"}' } });
  server = await start_server(root);
  client = new OpenAI({ baseURL: `${server.url}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 60000 });
});

after(async () => {
  if (server) await server.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const request = (extra = {}) => ({
  model: 'tiny',
  messages: [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: 'Say something.' }],
  max_tokens: 8,
  ...extra,
});

function usage_file() {
  return JSON.parse(fs.readFileSync(path.join(root, 'usage.json'), 'utf8'));
}

test('the ready line lists the installed model', () => {
  assert.equal(server.out, `VANTOREL_SERVING http://127.0.0.1:${server.port}  models=["tiny"]\n`);
});

test('models list through the OpenAI client', async () => {
  const page = await client.models.list();
  assert.deepEqual(page.data, [{ id: 'tiny', label: 'Tiny Test', object: 'model' }]);
});

let whole_text;

test('a whole reply through the OpenAI client', async () => {
  const before_usage = fs.existsSync(path.join(root, 'usage.json')) ? usage_file().tiny : [0, 0];
  const r = await client.chat.completions.create(request());
  assert.equal(r.id, 'chatcmpl-vantorel');
  assert.equal(r.object, 'chat.completion');
  assert.equal(r.model, 'tiny');
  assert.equal(r.choices.length, 1);
  assert.equal(r.choices[0].index, 0);
  assert.equal(r.choices[0].message.role, 'assistant');
  assert.equal(typeof r.choices[0].message.content, 'string');
  assert.equal(r.choices[0].finish_reason, 'length');
  assert.equal(r.usage.completion_tokens, 8);
  assert.equal(typeof r.usage.tok_per_s, 'number');
  assert.ok(r.usage.tok_per_s > 0);
  whole_text = r.choices[0].message.content;
  assert.deepEqual(usage_file().tiny, [before_usage[0] + 1, before_usage[1] + 8]);
  assert.match(server.err, /loading tiny \.\.\.\n/);
  assert.match(server.err, /\[tiny\] <\|system\|> Be brief\.<\/s> <\|user\|> Say something\.<\/s> <\|assistant\|> \n/);
});

test('a streamed reply through the OpenAI client equals the whole one', async () => {
  const stream = await client.chat.completions.create(request({ stream: true }));
  let text = '';
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  assert.ok(chunks.length >= 2);
  for (const c of chunks.slice(0, -1)) {
    assert.equal(typeof c.choices[0].delta.content, 'string');
    assert.notEqual(c.choices[0].delta.content, '');
    text += c.choices[0].delta.content;
  }
  const last = chunks.at(-1);
  assert.deepEqual(last.choices[0].delta, {});
  assert.equal(last.choices[0].finish_reason, 'length');
  assert.equal(last.usage.completion_tokens, 8);
  assert.equal(text, whole_text);
});

function parse_stream(bytes) {
  const text = bytes.toString('utf8');
  assert.ok(text.startsWith(HEAD), `head was ${JSON.stringify(text.slice(0, 300))}`);
  const body = text.slice(HEAD.length);
  assert.ok(body.endsWith('data: [DONE]\n\n'));
  const events = body.slice(0, -'data: [DONE]\n\n'.length).split('\n\n');
  assert.equal(events.pop(), '');
  return events.map((e) => {
    assert.ok(e.startsWith('data: '), e);
    const json = e.slice(6);
    assert.doesNotMatch(json.replace(/"(?:[^"\\]|\\.)*"/g, '""'), /\s/, 'compact JSON');
    return JSON.parse(json);
  });
}

for (const version of ['1.1', '1.0']) {
  test(`event stream bytes over a raw HTTP/${version} socket`, async () => {
    const body = JSON.stringify(request({ stream: true, max_tokens: 5 }));
    const bytes = await raw_exchange(
      server.port,
      `POST /v1/chat/completions HTTP/${version}\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`,
    );
    const events = parse_stream(bytes);
    const final = events.pop();
    let text = '';
    for (const e of events) {
      assert.deepEqual(Object.keys(e), ['choices']);
      assert.deepEqual(Object.keys(e.choices[0]), ['delta']);
      assert.deepEqual(Object.keys(e.choices[0].delta), ['content']);
      text += e.choices[0].delta.content;
    }
    assert.deepEqual(Object.keys(final), ['choices', 'usage']);
    assert.deepEqual(final.choices, [{ delta: {}, finish_reason: 'length' }]);
    assert.deepEqual(Object.keys(final.usage), ['completion_tokens', 'tok_per_s']);
    // A figure computed in floating point keeps its fractional part (73.0).
    assert.match(bytes.toString('utf8'), /"tok_per_s":\d+\.\d+\}\}\n\ndata: \[DONE\]\n\n$/);
    assert.equal(final.usage.completion_tokens, 5);
    assert.ok(whole_text.startsWith(text));
  });
}

test('a whole reply over a raw socket carries the JSON headers', async () => {
  const body = JSON.stringify(request({ max_tokens: 0 }));
  const bytes = await raw_exchange(
    server.port,
    `POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`,
  );
  const text = bytes.toString('utf8');
  const [head, reply] = text.split('\r\n\r\n');
  assert.match(head, /^HTTP\/1\.1 200 OK\r\n/);
  assert.match(head, /\r\nContent-Type: application\/json\r\n/i);
  assert.match(head, /\r\nAccess-Control-Allow-Origin: \*\r\n/i);
  assert.match(
    reply,
    /^\{"choices":\[\{"finish_reason":"length","index":0,"message":\{"content":"","role":"assistant"\}\}\],"id":"chatcmpl-vantorel","model":"tiny","object":"chat.completion","usage":\{"completion_tokens":0,"tok_per_s":0\.0\}\}$/,
  );
});

test('error objects for an unknown model and a malformed body', async () => {
  const post = (body) =>
    fetch(`${server.url}/v1/chat/completions`, { method: 'POST', body }).then(async (r) => [r.status, await r.text()]);
  assert.deepEqual(await post(JSON.stringify({ model: 'nope', messages: [] })), [
    200,
    `{"error":"load nope: unknown model 'nope'"}`,
  ]);
  // Not JSON: every field takes its default, and the loaded model answers.
  const [status, text] = await post('{{{');
  assert.equal(status, 200);
  assert.equal(JSON.parse(text).model, 'tiny');
});
