// The chat page: model list, conversation requests and their rendering,
// refusals and failures, and replies that hold markup.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { start_with_browser, stop_all, new_page, answer, until, text_of, HOSTILE } from './harness.mjs';

const MODELS = {
  object: 'list',
  data: [
    { id: 'tinyllama', label: 'TinyLlama 1.1B Chat', object: 'model' },
    { id: 'bare', label: '', object: 'model' },
    { id: 'evil', label: HOSTILE, object: 'model' },
  ],
};

function completion(content, extra = {}) {
  return {
    choices: [{ finish_reason: 'stop', index: 0, message: { content, role: 'assistant' } }],
    id: 'chatcmpl-vantorel', model: 'tinyllama', object: 'chat.completion',
    usage: { completion_tokens: 5, tok_per_s: 12.5 },
    ...extra,
  };
}

// Answers the first chat request only when the test calls release(reply),
// every later one at once with `later`.
async function hold_first_chat(page, later) {
  let release;
  const held = new Promise((r) => { release = r; });
  const chats = await answer(page, '/v1/chat/completions', (_, n) => (n === 1 ? held : { body: completion(later) }));
  return { chats, release };
}

async function bubbles(page) {
  return page.$$eval('#log > *', (els) => els.map((e) => [e.className, e.textContent]));
}

async function send(page, text) {
  await page.fill('#input', text);
  await page.press('#input', 'Enter');
}

async function wait_idle(page) {
  await until(() => page.$eval('#send', (b) => !b.disabled), 'send button enabled');
}

describe('chat page', () => {
  let server, browser;
  before(async () => ({ server, browser } = await start_with_browser()));
  after(() => stop_all(server, browser));

  async function open(models = { body: MODELS }) {
    const page = await new_page(browser);
    const model_requests = await answer(page, '/v1/models', () => models);
    return { page, model_requests };
  }

  it('shows the hint, the disclaimer and fills the selector from the models list', async () => {
    const { page, model_requests } = await open();
    await page.goto(server.url + '/');
    await until(() => page.$$eval('#model option', (o) => o.length === 3), 'options');
    const options = await page.$$eval('#model option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [['tinyllama', 'TinyLlama 1.1B Chat'], ['bare', 'bare'], ['evil', HOSTILE]]);
    assert.equal(await page.$eval('#model', (s) => s.title), 'Model');
    assert.equal(await text_of(page, '#hint'),
      'Ask the 4-bit model anything. It runs locally on your GPU.Pick a model top-right. API: POST /v1/chat/completions');
    assert.equal(await page.$eval('#hint code', (c) => c.textContent), 'POST /v1/chat/completions');
    assert.equal(await page.$eval('#input', (t) => t.placeholder), 'Message Vantorel…');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'input');
    assert.equal(await text_of(page, '#send'), 'Send');
    assert.equal(await text_of(page, '.disclaimer'),
      'AI-generated output can be inaccurate or incomplete and is not professional advice. Verify before ' +
      'relying on it. Pre-release software, provided as is, without warranty. Terms');
    assert.equal(await page.$eval('.disclaimer a', (a) => a.textContent), 'Terms');
    // The maker's terms, in a new tab that gets no handle on this one.
    assert.deepEqual(await page.$eval('.disclaimer a', (a) => [a.getAttribute('href'), a.target, a.rel]),
      ['https://kelvandris.com/terms', '_blank', 'noopener noreferrer']);
    assert.equal(model_requests[0].headers.authorization, undefined);
    await page.close();
  });

  it('a failed models request leaves the selector empty', async () => {
    const [good, other] = MODELS.data;
    for (const reply of [{ abort: true }, { status: 401, body: { error: 'unauthorized' } }, { raw: 'not json' },
                         // A bad entry after good ones fills nothing either.
                         { body: { object: 'list', data: [good, null, other] } },
                         { body: { object: 'list', data: [good, { label: 'no id', object: 'model' }] } },
                         { body: { object: 'list', data: 'ab' } }]) {
      const { page, model_requests } = await open(reply);
      await page.goto(server.url + '/');
      await until(() => model_requests.length === 1, 'models request');
      await page.waitForTimeout(100);
      assert.equal(await page.$$eval('#model option', (o) => o.length), 0);
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });

  it('sends the whole conversation and renders replies, usage lines and errors', async () => {
    const { page } = await open();
    const replies = [
      { body: completion('Hi there.\nSecond line') },
      { body: { error: 'rate limit exceeded' }, status: 429 },
      { body: { choices: [] } },
    ];
    const chats = await answer(page, '/v1/chat/completions', (_, n) => replies[n - 1]);
    await page.goto(server.url + '/');
    await until(() => page.$$eval('#model option', (o) => o.length === 3), 'options');

    // Blank input sends nothing.
    await send(page, '   ');
    assert.equal(chats.length, 0);

    await send(page, '  Hello  ');
    await wait_idle(page);
    assert.equal(chats.length, 1);
    assert.equal(chats[0].headers['content-type'], 'application/json');
    assert.equal(chats[0].headers.authorization, undefined);
    assert.deepEqual(JSON.parse(chats[0].body),
      { model: 'tinyllama', messages: [{ role: 'user', content: 'Hello' }], max_tokens: 300 });
    assert.equal(await page.$('#hint'), null);
    assert.deepEqual(await bubbles(page), [
      ['msg user', 'Hello'],
      ['msg bot', 'Hi there.\nSecond line'],
      ['meta', 'tinyllama · 5 tokens · 12.5 tok/s'],
    ]);
    assert.equal(await page.$eval('.msg.bot', (b) => getComputedStyle(b).whiteSpace), 'pre-wrap');
    assert.equal(await page.$eval('#input', (t) => t.value), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'input');

    // Shift+Enter is a new line, not a send.
    await page.fill('#input', 'line one');
    await page.press('#input', 'Shift+Enter');
    await page.type('#input', 'line two');
    assert.equal(chats.length, 1);
    await page.click('#send');
    await wait_idle(page);
    assert.deepEqual(JSON.parse(chats[1].body).messages, [
      { role: 'user', content: 'Hello' },
      { role: 'assistant', content: 'Hi there.\nSecond line' },
      { role: 'user', content: 'line one\nline two' },
    ]);
    assert.deepEqual((await bubbles(page)).slice(3), [['msg user', 'line one\nline two'], ['msg bot', 'rate limit exceeded']]);

    await send(page, 'again');
    await wait_idle(page);
    assert.deepEqual(JSON.parse(chats[2].body).messages.slice(3),
      [{ role: 'assistant', content: 'rate limit exceeded' }, { role: 'user', content: 'again' }]);
    assert.deepEqual((await bubbles(page)).slice(5), [['msg user', 'again'], ['msg bot', '(no response)']]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('while a reply is pending: the "…" bubble, the disabled button, and Enter sends nothing', async () => {
    const { page } = await open();
    const { chats, release } = await hold_first_chat(page, 'second');
    await page.goto(server.url + '/');
    await until(() => page.$$eval('#model option', (o) => o.length === 3), 'options');
    await send(page, 'first');
    await until(() => chats.length === 1, 'first request');
    assert.deepEqual(await bubbles(page), [['msg user', 'first'], ['msg bot', '…']]);
    assert.equal(await page.$eval('#send', (b) => b.disabled), true);
    assert.equal(await page.$eval('#input', (t) => t.value), '');
    // Enter and the button both send nothing while the reply is out.
    await send(page, 'too soon');
    await page.click('#send', { force: true });
    await page.waitForTimeout(150);
    assert.equal(chats.length, 1);
    assert.deepEqual(await bubbles(page), [['msg user', 'first'], ['msg bot', '…']]);
    release({ body: completion('answer') });
    await wait_idle(page);
    assert.deepEqual((await bubbles(page)).slice(0, 2), [['msg user', 'first'], ['msg bot', 'answer']]);
    // The text typed meanwhile is still there and goes out now.
    assert.equal(await page.$eval('#input', (t) => t.value), 'too soon');
    await page.press('#input', 'Enter');
    await wait_idle(page);
    assert.equal(chats.length, 2);
    assert.deepEqual(JSON.parse(chats[1].body).messages.at(-1), { role: 'user', content: 'too soon' });
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('a refusal by the token gate shows its error text, which joins the conversation', async () => {
    const { page } = await open({ status: 401, body: { error: 'unauthorized: provide a valid API token (Authorization: Bearer <token>)' } });
    const chats = await answer(page, '/v1/chat/completions', () => ({
      status: 401, body: { error: 'unauthorized: provide a valid API token (Authorization: Bearer <token>)' },
    }));
    await page.goto(server.url + '/');
    await send(page, 'one');
    await wait_idle(page);
    await send(page, 'two');
    await wait_idle(page);
    assert.deepEqual(JSON.parse(chats[0].body), { model: '', messages: [{ role: 'user', content: 'one' }], max_tokens: 300 });
    assert.deepEqual(JSON.parse(chats[1].body).messages[1],
      { role: 'assistant', content: 'unauthorized: provide a valid API token (Authorization: Bearer <token>)' });
    assert.deepEqual((await bubbles(page))[1],
      ['msg bot', 'unauthorized: provide a valid API token (Authorization: Bearer <token>)']);
    assert.equal(await page.$('.meta'), null);
    await page.close();
  });

  it('a failed request shows "Error: " and the failure and re-enables sending', async () => {
    for (const reply of [{ abort: true }, { raw: '<html>proxy error</html>', status: 502 }]) {
      const { page } = await open();
      const chats = await answer(page, '/v1/chat/completions', () => reply);
      await page.goto(server.url + '/');
      await until(() => page.$$eval('#model option', (o) => o.length === 3), 'options');
      await send(page, 'hi');
      await wait_idle(page);
      const [, bot] = await bubbles(page);
      assert.equal(bot[0], 'msg bot');
      assert.match(bot[1], /^Error: ./);
      await send(page, 'next');
      await wait_idle(page);
      // The failure is not part of the conversation.
      assert.deepEqual(JSON.parse(chats[1].body).messages,
        [{ role: 'user', content: 'hi' }, { role: 'user', content: 'next' }]);
      await page.close();
    }
  });

  it('changing the model clears the conversation', async () => {
    const { page } = await open();
    const chats = await answer(page, '/v1/chat/completions', () => ({ body: completion('ok') }));
    await page.goto(server.url + '/');
    await until(() => page.$$eval('#model option', (o) => o.length === 3), 'options');
    await send(page, 'first');
    await wait_idle(page);
    await page.selectOption('#model', 'bare');
    assert.deepEqual(await bubbles(page), [['hint', 'Switched to bare. New conversation.']]);
    await send(page, 'second');
    await wait_idle(page);
    assert.deepEqual(JSON.parse(chats[1].body),
      { model: 'bare', messages: [{ role: 'user', content: 'second' }], max_tokens: 300 });
    await page.close();
  });

  it('a reply that arrives after a model switch stays out of the new conversation', async () => {
    const { page } = await open();
    const { chats, release } = await hold_first_chat(page, 'fresh');
    await page.goto(server.url + '/');
    await until(() => page.$$eval('#model option', (o) => o.length === 3), 'options');
    await send(page, 'old question');
    await until(() => chats.length === 1, 'first request');
    await page.selectOption('#model', 'bare');
    release({ body: completion('late answer') });
    await wait_idle(page);
    assert.deepEqual(await bubbles(page), [['hint', 'Switched to bare. New conversation.']]);
    await send(page, 'new question');
    await wait_idle(page);
    assert.deepEqual(JSON.parse(chats[1].body),
      { model: 'bare', messages: [{ role: 'user', content: 'new question' }], max_tokens: 300 });
    assert.deepEqual(await bubbles(page), [
      ['msg user', 'new question'], ['msg bot', 'fresh'], ['meta', 'tinyllama · 5 tokens · 12.5 tok/s'],
    ]);
    await page.close();
  });

  it('hostile labels, replies and model names render as text and run nothing', async () => {
    const { page } = await open();
    await answer(page, '/v1/chat/completions', () => ({
      body: completion(HOSTILE, { model: HOSTILE, usage: { completion_tokens: '<b>7</b>', tok_per_s: '<i>x</i>' } }),
    }));
    await page.goto(server.url + '/');
    await until(() => page.$$eval('#model option', (o) => o.length === 3), 'options');
    await page.selectOption('#model', 'evil');
    assert.equal(await text_of(page, '#hint'), `Switched to ${HOSTILE}. New conversation.`);
    await send(page, HOSTILE);
    await wait_idle(page);
    assert.deepEqual(await bubbles(page), [
      ['msg user', HOSTILE], ['msg bot', HOSTILE], ['meta', `${HOSTILE} · <b>7</b> tokens · <i>x</i> tok/s`],
    ]);
    assert.equal(await page.$$eval('#log img, #log script, #log b, #log i', (e) => e.length), 0);
    await page.waitForTimeout(100);
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('chat page against a server with an API token', () => {
  let server, browser;
  before(async () => {
    ({ server, browser } = await start_with_browser());
    const r = await fetch(server.url + '/admin/token-new', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ label: 'client' }),
    });
    assert.equal(r.status, 200);
  });
  after(() => stop_all(server, browser));

  it('sends no token: the selector stays empty and the gate\'s refusal becomes the reply', async () => {
    const page = await new_page(browser);
    const refused = 'unauthorized: provide a valid API token (Authorization: Bearer <token>)';
    const models = page.waitForResponse((r) => new URL(r.url()).pathname === '/v1/models');
    await page.goto(server.url + '/');
    assert.equal((await models).status(), 401);
    await send(page, 'hello');
    await wait_idle(page);
    assert.equal(await page.$$eval('#model option', (o) => o.length), 0);
    assert.deepEqual(await bubbles(page), [['msg user', 'hello'], ['msg bot', refused]]);
    const next = page.waitForRequest((r) => new URL(r.url()).pathname === '/v1/chat/completions');
    await send(page, 'again');
    const body = JSON.parse((await next).postData());
    assert.deepEqual(body.messages, [{ role: 'user', content: 'hello' }, { role: 'assistant', content: refused },
                                     { role: 'user', content: 'again' }]);
    await wait_idle(page);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
