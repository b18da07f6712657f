// A raw HTTP/1.1 client over one socket, for tests that need to control
// exactly what is sent and when: keep-alive, pipelining, slow sending,
// leaving in the middle of a reply. Replies are parsed as they arrive
// (Content-Length, chunked, or up to the close for a stream).
import net from 'node:net';
import fs from 'node:fs';

// Parses one reply at the front of buf; null when it is not complete yet.
// `head_only`: the reply to a HEAD request has no body.
export function parse_reply(buf, { head_only = false, closed = false } = {}) {
  const end = buf.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const head = buf.subarray(0, end).toString('latin1');
  const [status_line, ...lines] = head.split('\r\n');
  const m = /^HTTP\/1\.[01] (\d{3})/.exec(status_line);
  if (!m) throw new Error(`not an HTTP reply: ${JSON.stringify(head.slice(0, 80))}`);
  const headers = {};
  for (const line of lines) {
    const i = line.indexOf(':');
    headers[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
  }
  const status = Number(m[1]);
  let at = end + 4;
  const done = (body_end, body) => ({ status, headers, body, size: body_end });
  if (head_only || status === 100 || status === 204 || status === 304) return done(at, Buffer.alloc(0));
  if (headers['content-length'] !== undefined) {
    const n = Number(headers['content-length']);
    if (buf.length < at + n) return null;
    return done(at + n, buf.subarray(at, at + n));
  }
  if (/chunked/i.test(headers['transfer-encoding'] ?? '')) {
    const parts = [];
    for (;;) {
      const le = buf.indexOf('\r\n', at);
      if (le < 0) return null;
      const n = parseInt(buf.subarray(at, le).toString('latin1'), 16);
      if (buf.length < le + 2 + n + 2) return null;
      if (n === 0) {
        const te = buf.indexOf('\r\n\r\n', le);
        if (te < 0) return null;
        return done(te + 4, Buffer.concat(parts));
      }
      parts.push(buf.subarray(le + 2, le + 2 + n));
      at = le + 2 + n + 2;
    }
  }
  // Framed by the end of the connection.
  if (!closed) return null;
  return done(buf.length, buf.subarray(at));
}

export class Client {
  constructor(port) {
    this.port = port;
    this.buf = Buffer.alloc(0);
    this.closed = false;
    this.waiters = [];
    this.error = null;
  }

  connect(timeout_ms = 20000) {
    return new Promise((resolve, reject) => {
      const sock = net.connect(this.port, '127.0.0.1');
      this.sock = sock;
      sock.setNoDelay(true);
      const timer = setTimeout(() => reject(new Error('connect timed out')), timeout_ms);
      sock.once('connect', () => {
        clearTimeout(timer);
        resolve(this);
      });
      sock.on('data', (d) => {
        this.buf = Buffer.concat([this.buf, d]);
        this.wake();
      });
      sock.on('error', (e) => {
        this.error = e;
        clearTimeout(timer);
        reject(e);
        this.wake();
      });
      sock.on('close', () => {
        this.closed = true;
        this.wake();
      });
    });
  }

  wake() {
    const w = this.waiters;
    this.waiters = [];
    for (const f of w) f();
  }

  // Resolves once bytes arrive or the connection ends, or after `ms`.
  wait_event(ms) {
    return new Promise((resolve) => {
      const t = setTimeout(resolve, ms);
      this.waiters.push(() => {
        clearTimeout(t);
        resolve();
      });
    });
  }

  write(bytes) {
    return new Promise((resolve) => this.sock.write(bytes, () => resolve()));
  }

  // Sends bytes in pieces with a pause between them.
  async write_slowly(bytes, piece, pause_ms) {
    const b = Buffer.from(bytes);
    for (let i = 0; i < b.length; i += piece) {
      await this.write(b.subarray(i, i + piece));
      await new Promise((r) => setTimeout(r, pause_ms));
    }
  }

  // The next whole reply; rejects when the connection ends first or the
  // bound passes.
  async reply({ head_only = false, timeout_ms = 60000 } = {}) {
    const deadline = Date.now() + timeout_ms;
    for (;;) {
      const r = parse_reply(this.buf, { head_only, closed: this.closed });
      if (r) {
        this.buf = this.buf.subarray(r.size);
        return r;
      }
      if (this.closed) throw new Error(`connection closed before a whole reply (${this.buf.length} bytes held)`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no reply in time');
      await this.wait_event(left);
    }
  }

  // Waits until the received bytes contain `text`.
  async until(text, timeout_ms = 60000) {
    const deadline = Date.now() + timeout_ms;
    while (!this.buf.includes(text)) {
      if (this.closed) throw new Error(`connection closed before ${JSON.stringify(text)}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no ${JSON.stringify(text)} in time`);
      await this.wait_event(left);
    }
  }

  async closed_by_peer(timeout_ms = 20000) {
    const deadline = Date.now() + timeout_ms;
    while (!this.closed) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('the server kept the connection open');
      await this.wait_event(left);
    }
  }

  destroy() {
    this.sock.destroy();
  }

  end() {
    this.sock.end();
  }
}

export function request(method, path, { port, body, headers = {} } = {}) {
  let text = `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`;
  for (const [k, v] of Object.entries(headers)) text += `${k}: ${v}\r\n`;
  if (body !== undefined) {
    const b = Buffer.from(body);
    text += `Content-Type: application/json\r\nContent-Length: ${b.length}\r\n\r\n`;
    return Buffer.concat([Buffer.from(text, 'latin1'), b]);
  }
  return Buffer.from(text + '\r\n', 'latin1');
}

// One request on a fresh connection; the reply.
export async function fetch_once(port, method, path, opts = {}) {
  const c = await new Client(port).connect();
  try {
    await c.write(request(method, path, { port, ...opts }));
    return await c.reply({ head_only: method === 'HEAD', timeout_ms: opts.timeout_ms ?? 60000 });
  } finally {
    c.destroy();
  }
}

// What the kernel says about a process: resident memory (bytes), open
// descriptors, threads.
export function proc_stats(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const rss = Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
  const threads = Number(/Threads:\s+(\d+)/.exec(status)[1]);
  const fds = fs.readdirSync(`/proc/${pid}/fd`).length;
  return { rss, fds, threads };
}

// The direct children of a process, with their command lines.
export function children(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid !== pid) continue;
      const cmd = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
      out.push({ pid: Number(name), cmd });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}
