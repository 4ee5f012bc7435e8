'use strict';
// Load harness for the presence fan-out of a WebSocket server (ours on /ws, or peer.js).
//
//   node load.js --url ws://127.0.0.1:PORT/ws --tokens FILE --pid SERVER_PID --label NAME
//                [--held 5000] [--workers 8] [--worker-cpus 5-12] [--rates 5,10,20] [--step-seconds 6]
//                [--singles 5] [--strace-rate R] [--strace-seconds 4] [--open-inflight 64] [--client raw|ws]
//                [--keep-going] [--out FILE.json]
//
// FILE has one "token<TAB>userId" per line: the first --held lines are the sockets held open and
// subscribed to "/users"; the rest are used once each by the churn driver. Receivers run in --workers
// child processes (pinned with taskset to --worker-cpus when given); the churn driver runs here.
// Times are CLOCK_MONOTONIC (process.hrtime), the same clock in every process on the machine.
const { fork, spawn, execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const WebSocket = require('ws');

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function args(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    if (!argv[i].startsWith('--')) continue;
    const key = argv[i].slice(2);
    const next = argv[i + 1];
    if (next === undefined || next.startsWith('--')) out[key] = true;
    else out[key] = argv[++i];
  }
  return out;
}

// ---- Latency histogram: 0.1 ms buckets up to 10 s ------------------------------------------------
const BUCKETS = 100000;
function newHist() {
  return { b: new Uint32Array(BUCKETS), over: 0, n: 0, max: 0 };
}
function addHist(h, ms) {
  const i = Math.max(0, Math.floor(ms * 10));
  if (i >= BUCKETS) h.over++;
  else h.b[i]++;
  h.n++;
  if (ms > h.max) h.max = ms;
}
function mergeHist(into, from) {
  for (let i = 0; i < BUCKETS; i++) into.b[i] += from.b[i];
  into.over += from.over;
  into.n += from.n;
  into.max = Math.max(into.max, from.max);
}
function quantile(h, q) {
  if (h.n === 0) return null;
  const want = Math.ceil(h.n * q);
  let seen = 0;
  for (let i = 0; i < BUCKETS; i++) {
    seen += h.b[i];
    if (seen >= want) return (i + 1) / 10;
  }
  return Infinity;
}

// ---- Receiving client ----------------------------------------------------------------------------
// A WebSocket client for the held sockets that cuts frames out of the TCP stream in place: no event,
// copy or string per frame, so that the receivers stay cheap next to the server under test. It
// answers pings and close frames; text messages (reassembled when fragmented) go to onMessage as a
// Buffer that is only valid during the call. `--client ws` uses the `ws` package instead.
const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function maskedFrame(opcode, payload) {
  const len = payload.length;
  const head = len < 126 ? 2 : len < 65536 ? 4 : 10;
  const f = Buffer.allocUnsafe(head + 4 + len);
  f[0] = 0x80 | opcode;
  if (len < 126) f[1] = 0x80 | len;
  else if (len < 65536) {
    f[1] = 0x80 | 126;
    f.writeUInt16BE(len, 2);
  } else {
    f[1] = 0x80 | 127;
    f.writeBigUInt64BE(BigInt(len), 2);
  }
  const mask = crypto.randomBytes(4);
  mask.copy(f, head);
  for (let i = 0; i < len; i++) f[head + 4 + i] = payload[i] ^ mask[i & 3];
  return f;
}

// Resolves to a socket { send(text), terminate(), open } once the server answered 101 with the right
// Sec-WebSocket-Accept, or to null. onClose is called once when an opened socket closes.
function rawConnect(url, onMessage, onClose) {
  const u = new URL(url);
  const key = crypto.randomBytes(16).toString('base64');
  const accept = crypto.createHash('sha1').update(key + GUID).digest('base64');
  return new Promise((resolve) => {
    const sock = net.connect({ host: u.hostname, port: Number(u.port) });
    sock.setNoDelay(true);
    const me = {
      open: false,
      send: (text) => sock.write(maskedFrame(1, Buffer.from(text))),
      terminate: () => sock.destroy(),
    };
    let head = null; // handshake bytes until the blank line
    let rest = null; // an incomplete frame from the last chunk
    let parts = null; // fragments of a message not yet finished
    let partsText = false;
    let settled = false;
    const settle = (v) => {
      if (!settled) {
        settled = true;
        resolve(v);
      }
    };

    function frames(chunk) {
      if (rest) {
        chunk = Buffer.concat([rest, chunk]);
        rest = null;
      }
      let off = 0;
      const n = chunk.length;
      while (n - off >= 2) {
        const b0 = chunk[off];
        const b1 = chunk[off + 1];
        let len = b1 & 0x7f;
        let p = off + 2;
        if (len === 126) {
          if (n - p < 2) break;
          len = chunk.readUInt16BE(p);
          p += 2;
        } else if (len === 127) {
          if (n - p < 8) break;
          len = chunk.readUInt32BE(p) * 4294967296 + chunk.readUInt32BE(p + 4);
          p += 8;
        }
        const masked = (b1 & 0x80) !== 0;
        if (masked) p += 4;
        if (n - p < len) break;
        let payload = chunk.subarray(p, p + len);
        if (masked) {
          const mask = chunk.subarray(p - 4, p);
          payload = Buffer.from(payload);
          for (let i = 0; i < len; i++) payload[i] ^= mask[i & 3];
        }
        off = p + len;
        const fin = (b0 & 0x80) !== 0;
        const op = b0 & 0x0f;
        if (op === 1 || op === 2) {
          if (fin) {
            if (op === 1) onMessage(payload);
          } else {
            parts = [Buffer.from(payload)];
            partsText = op === 1;
          }
        } else if (op === 0 && parts) {
          parts.push(Buffer.from(payload));
          if (fin) {
            const whole = Buffer.concat(parts);
            parts = null;
            if (partsText) onMessage(whole);
          }
        } else if (op === 8) {
          sock.end(maskedFrame(8, payload.subarray(0, 2)));
          return;
        } else if (op === 9) {
          sock.write(maskedFrame(0xa, payload));
        }
      }
      if (off < n) rest = chunk.subarray(off);
    }

    sock.on('data', (chunk) => {
      if (me.open) return frames(chunk);
      head = head ? Buffer.concat([head, chunk]) : chunk;
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) {
        if (head.length > 65536) sock.destroy();
        return;
      }
      const text = head.latin1Slice(0, end);
      const ok = /^HTTP\/1\.1 101 /.test(text) &&
        new RegExp(`^sec-websocket-accept:\\s*${accept.replace(/[+/=]/g, '\\$&')}\\s*$`, 'im').test(text);
      if (!ok) {
        sock.destroy();
        return;
      }
      me.open = true;
      const after = head.subarray(end + 4);
      head = null;
      settle(me);
      if (after.length) frames(after);
    });
    sock.on('error', () => {});
    sock.on('close', () => {
      if (me.open) {
        me.open = false;
        onClose();
      }
      settle(null);
    });
    sock.write(`GET ${u.pathname}${u.search} HTTP/1.1\r\nHost: ${u.host}\r\nUpgrade: websocket\r\n` +
      `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  });
}

// ---- Receiver worker -----------------------------------------------------------------------------
const USER_ID = Buffer.from('"UserId":"');
const STATUS = Buffer.from('"ConnectionStatus":');

// "userId:status" of a message 39 without a full parse: both keys are looked up as byte strings (in
// any order); a frame where that fails is parsed as JSON.
function presenceKey(data) {
  const u = data.indexOf(USER_ID, 18);
  const s = data.indexOf(STATUS, 18);
  if (u >= 0 && s >= 0) {
    const from = u + USER_ID.length;
    const to = data.indexOf(0x22, from);
    const digit = data[s + STATUS.length];
    if (to > from && digit >= 0x30 && digit <= 0x39) return `${data.latin1Slice(from, to)}:${digit - 0x30}`;
  }
  try {
    const body = JSON.parse(data).Body;
    return `${body.UserId}:${body.ConnectionStatus}`;
  } catch {
    return null;
  }
}

function worker() {
  const sockets = [];
  let closed = 0; // held sockets that were open and then closed
  let c2 = 0;
  let c39 = 0;
  let hist = newHist();
  const eventTime = new Map(); // "userId:status" -> t0
  const pending = new Map(); // key -> arrival times that came before their event time
  let armed = null; // single fan-out: first arrival of each message per socket
  const send = (m) => process.send(m);

  function onMessage(i, data) {
    // {"Cmd":2,... or {"Cmd":39,...: bytes 7 and 8 tell them apart without parsing message 2.
    const t = nowMs();
    if (data[7] === 0x32 && data[8] === 0x2c) {
      c2++;
      if (armed && armed.first2[i] === 0) armed.first2[i] = t;
      return;
    }
    if (data[7] !== 0x33 || data[8] !== 0x39) return;
    c39++;
    if (armed && armed.first39[i] === 0) armed.first39[i] = t;
    const key = presenceKey(data);
    if (key === null) return;
    const t0 = eventTime.get(key);
    if (t0 !== undefined) addHist(hist, t - t0);
    else {
      let list = pending.get(key);
      if (!list) pending.set(key, (list = []));
      list.push(t);
    }
  }

  // Opens the sockets `inflight` at a time; they are subscribed later (`subscribe`), so the opening
  // itself causes no messages 39.
  async function openOne(url, i, client) {
    if (client !== 'ws') {
      const s = await rawConnect(url, (data) => onMessage(i, data), () => closed++);
      sockets[i] = s;
      return s !== null;
    }
    return new Promise((resolve) => {
      const ws = new WebSocket(url, { perMessageDeflate: false });
      const s = { open: false, send: (text) => ws.send(text), terminate: () => ws.terminate() };
      ws.on('open', () => {
        s.open = true;
        resolve(true);
      });
      ws.on('message', (data) => onMessage(i, data));
      ws.on('error', () => resolve(false));
      ws.on('close', () => {
        if (s.open) closed++;
        s.open = false;
        resolve(false);
      });
      sockets[i] = s;
    });
  }
  async function openAll(url, tokens, inflight, client) {
    let next = 0;
    let failed = 0;
    await Promise.all(
      Array.from({ length: inflight }, async () => {
        while (next < tokens.length) {
          const i = next++;
          if (!(await openOne(`${url}?auth=${encodeURIComponent(tokens[i])}`, i, client))) failed++;
        }
      }),
    );
    return failed;
  }

  process.on('message', async (m) => {
    switch (m.type) {
      case 'open': {
        const failed = await openAll(m.url, m.tokens, m.inflight, m.client);
        send({ type: 'opened', failed });
        break;
      }
      case 'subscribe': {
        const frame = JSON.stringify({ Cmd: 23, Body: { topic: m.topic } });
        for (const s of sockets) if (s && s.open) s.send(frame);
        send({ type: 'subscribed' });
        break;
      }
      case 'event':
        eventTime.set(m.key, m.t);
        if (pending.has(m.key)) {
          for (const t of pending.get(m.key)) addHist(hist, t - m.t);
          pending.delete(m.key);
        }
        break;
      case 'arm':
        armed = { first2: new Float64Array(sockets.length), first39: new Float64Array(sockets.length) };
        send({ type: 'armed' });
        break;
      case 'single': {
        // Does not disarm: the driver asks again until every socket got both messages.
        const a = armed;
        let max2 = 0, max39 = 0, min2 = Infinity, n2 = 0, n39 = 0;
        for (let i = 0; i < a.first2.length; i++) {
          if (a.first2[i]) { n2++; max2 = Math.max(max2, a.first2[i]); min2 = Math.min(min2, a.first2[i]); }
          if (a.first39[i]) { n39++; max39 = Math.max(max39, a.first39[i]); }
        }
        if (m.done) armed = null;
        send({ type: 'single', max2, max39, min2, n2, n39 });
        break;
      }
      case 'counts':
        send({ type: 'counts', c2, c39, closed, cpu: process.cpuUsage(), pending: pending.size });
        break;
      case 'hist': {
        send({ type: 'hist', b: Array.from(hist.b), over: hist.over, n: hist.n, max: hist.max });
        hist = newHist();
        break;
      }
      case 'exit':
        for (const s of sockets) if (s) s.terminate();
        process.exit(0);
    }
  });
  send({ type: 'up' });
}

// ---- Driver --------------------------------------------------------------------------------------
// The process and its descendants: a multi-process peer's workers count as part of it.
function family(pid) {
  const out = [pid];
  try {
    for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
      const kids = fs.readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim();
      if (kids) for (const k of kids.split(/\s+/)) out.push(...family(Number(k)));
    }
  } catch {
    // gone meanwhile
  }
  return out;
}
function rssKiB(pid) {
  let sum = 0;
  for (const p of family(pid)) {
    try {
      sum += Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${p}/status`, 'utf8'))[1]);
    } catch {
      // gone meanwhile
    }
  }
  return sum;
}
function cpuTicks(pid) {
  let sum = 0;
  for (const p of family(pid)) {
    try {
      const f = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ');
      sum += Number(f[11]) + Number(f[12]); // utime + stime, in clock ticks
    } catch {
      // gone meanwhile
    }
  }
  return sum;
}

async function main() {
  const a = args(process.argv.slice(2));
  const url = a.url;
  const label = a.label || url;
  const pid = Number(a.pid);
  const held = Number(a.held || 5000);
  const nWorkers = Number(a.workers || 8);
  const rates = String(a.rates || '5,10,20,40').split(',').map(Number);
  const stepSeconds = Number(a['step-seconds'] || 6);
  const singles = Number(a.singles || 5);
  const hz = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
  const lines = fs.readFileSync(a.tokens, 'utf8').trim().split('\n').map((l) => l.split('\t'));
  if (lines.length < held + 10) throw new Error(`${a.tokens}: need more than ${held} tokens`);
  const heldTokens = lines.slice(0, held).map((l) => l[0]);
  const churn = lines.slice(held);
  let churnNext = 0;
  const result = { label, url, held, workers: nWorkers, stepSeconds, steps: [], singles: [] };
  const log = (s) => process.stdout.write(`[${label}] ${s}\n`);

  // Workers, each with its share of the held sockets.
  const workers = [];
  for (let w = 0; w < nWorkers; w++) {
    const child = a['worker-cpus']
      ? fork(__filename, ['--worker'], { execPath: 'taskset', execArgv: ['-c', a['worker-cpus'], process.execPath] })
      : fork(__filename, ['--worker']);
    const waiting = [];
    child.on('message', (m) => {
      const i = waiting.findIndex((x) => x.type === m.type);
      if (i >= 0) waiting.splice(i, 1)[0].resolve(m);
    });
    const ask = (m, answer) =>
      new Promise((resolve) => {
        waiting.push({ type: answer, resolve });
        if (m) child.send(m);
      });
    workers.push({ child, ask });
  }
  await Promise.all(workers.map((w) => w.ask(null, 'up')));
  const all = (m, answer) => Promise.all(workers.map((w) => w.ask(m, answer)));
  const tell = (m) => workers.forEach((w) => w.child.send(m));
  const counts = async () => {
    const r = await all({ type: 'counts' }, 'counts');
    return {
      c2: r.reduce((s, x) => s + x.c2, 0),
      c39: r.reduce((s, x) => s + x.c39, 0),
      closed: r.reduce((s, x) => s + x.closed, 0),
      cpu: r.map((x) => (x.cpu.user + x.cpu.system) / 1000),
    };
  };

  // Waits until the server has used at most 10 ms of CPU in half a second (or 20 s have passed), so
  // RSS is read when nothing is queued or being sent.
  async function quiet() {
    const start = nowMs();
    let last = cpuTicks(pid);
    for (;;) {
      await sleep(500);
      const now = cpuTicks(pid);
      if ((now - last) * (1000 / hz) <= 10 || nowMs() - start > 20000) return;
      last = now;
    }
  }
  // Polls the received counts until both reach their expected totals, or until they made no progress
  // for `stallMs` (lost, or the server stopped sending), or `capMs` passed.
  async function drain(expect2, expect39, stallMs, capMs) {
    const start = nowMs();
    let c = await counts();
    let seen = c.c2 + c.c39;
    let progress = nowMs();
    while (c.c2 < expect2 || c.c39 < expect39) {
      if (nowMs() - progress > stallMs || nowMs() - start > capMs) break;
      await sleep(100);
      c = await counts();
      if (c.c2 + c.c39 > seen) {
        seen = c.c2 + c.c39;
        progress = nowMs();
      }
    }
    c.drainMs = nowMs() - start;
    return c;
  }

  // Idle memory per authenticated, subscribed socket.
  await sleep(500);
  const rss0 = rssKiB(pid);
  const t0 = nowMs();
  const inflight = Number(a['open-inflight'] || 64);
  const share = (w) => heldTokens.filter((_, i) => i % nWorkers === w);
  const opened = await Promise.all(
    workers.map((w, i) => w.ask({ type: 'open', url, tokens: share(i), inflight, client: a.client || 'raw' }, 'opened')),
  );
  const failed = opened.reduce((s, x) => s + x.failed, 0);
  const live = held - failed;
  log(`opened ${live}/${held} sockets in ${((nowMs() - t0) / 1000).toFixed(1)} s`);
  // Registration k sends message 2 to the k sockets registered by then: N(N+1)/2 in all. Nobody is
  // subscribed yet, so there are no messages 39.
  const setup2 = (live * (live + 1)) / 2;
  let c = await drain(setup2, 0, 15000, 600000);
  if (c.c2 < setup2) log(`opening fan-out incomplete: ${c.c2} of ${setup2} messages 2`);
  log(`opening fan-out drained after ${((nowMs() - t0) / 1000).toFixed(1)} s`);
  await all({ type: 'subscribe', topic: '/users' }, 'subscribed');
  // Subscribing is not answered: once the server is idle again, a probe connection (opened, then
  // closed) shows that every subscription has taken effect: each held socket gets two messages 39.
  await quiet();
  await new Promise((resolve) => {
    const [token] = churn[churnNext++];
    const ws = new WebSocket(`${url}?auth=${encodeURIComponent(token)}`, { perMessageDeflate: false });
    ws.on('open', () => ws.close(1001));
    ws.on('error', () => {});
    ws.on('close', resolve);
  });
  c = await drain(c.c2 + 2 * live, 2 * live, 5000, 30000);
  if (c.c39 < 2 * live) log(`subscriptions incomplete: probe reached ${c.c39} of ${2 * live} messages 39`);
  await quiet();
  const rss1 = rssKiB(pid);
  result.idle = { rssBeforeKiB: rss0, rssAfterKiB: rss1, failed, perSocketKiB: (rss1 - rss0) / live };
  log(`RSS ${rss0} KiB -> ${rss1} KiB: ${result.idle.perSocketKiB.toFixed(2)} KiB per idle socket`);
  if (c.closed) log(`${c.closed} held sockets closed during set-up`);

  // One churn connection: opening it registers (message 2 to all, 39 to "/users"); closing it
  // unregisters (the same again). `onEvent(key, t)` is told the start time of both. Resolves to
  // whether it opened.
  function churnOne(onEvent) {
    return new Promise((resolve) => {
      if (churnNext >= churn.length) throw new Error('churn tokens used up: generate more');
      const [token, userId] = churn[churnNext++];
      const user = userId || token;
      const tOpen = nowMs();
      onEvent(`${user}:1`, tOpen);
      const ws = new WebSocket(`${url}?auth=${encodeURIComponent(token)}`, { perMessageDeflate: false });
      let open = false;
      ws.on('open', () => {
        open = true;
        onEvent(`${user}:0`, nowMs());
        ws.close(1001);
      });
      ws.on('error', () => {});
      ws.on('close', () => resolve(open));
    });
  }
  const sendEvent = (key, t) => tell({ type: 'event', key, t });

  // Single fan-outs: time until the last of the held sockets got message 2 and message 39.
  let pendingClose = null;
  for (let s = 0; s < singles; s++) {
    for (const phase of ['open', 'close']) {
      await all({ type: 'arm' }, 'armed');
      let tEvent;
      if (phase === 'open') {
        const [token, userId] = churn[churnNext++];
        const user = userId || token;
        tEvent = nowMs();
        sendEvent(`${user}:1`, tEvent);
        const ws = new WebSocket(`${url}?auth=${encodeURIComponent(token)}`, { perMessageDeflate: false });
        await new Promise((resolve) => {
          ws.on('open', resolve);
          ws.on('error', resolve);
        });
        ws.on('error', () => {});
        pendingClose = { ws, user };
      } else {
        tEvent = nowMs();
        sendEvent(`${pendingClose.user}:0`, tEvent);
        pendingClose.ws.close(1001);
      }
      let r;
      for (const until = nowMs() + 10000; ;) {
        await sleep(20);
        r = await all({ type: 'single' }, 'single');
        const done = r.reduce((x, y) => x + y.n2, 0) >= live && r.reduce((x, y) => x + y.n39, 0) >= live;
        if (done || nowMs() > until) break;
      }
      await all({ type: 'single', done: true }, 'single');
      const row = {
        phase,
        reached2: r.reduce((x, y) => x + y.n2, 0),
        reached39: r.reduce((x, y) => x + y.n39, 0),
        allMs2: Math.max(...r.map((x) => x.max2)) - tEvent,
        allMs39: Math.max(...r.map((x) => x.max39)) - tEvent,
        // The first socket's message 2 marks the end of the server's work before the fan-out (the
        // handshake and the registration's statements for an open, the close handshake for a close).
        firstMs2: Math.min(...r.map((x) => x.min2)) - tEvent,
      };
      result.singles.push(row);
      log(`single ${phase}: message 2 reached ${row.reached2}/${live} in ${row.allMs2.toFixed(2)} ms, ` +
        `message 39 reached ${row.reached39}/${live} in ${row.allMs39.toFixed(2)} ms ` +
        `(first message 2 after ${row.firstMs2.toFixed(2)} ms)`);
      await sleep(100);
    }
  }
  await sleep(300);
  await all({ type: 'hist' }, 'hist'); // start the churn steps with empty histograms

  // Churn steps: R connections per second, each opened and closed at once (2 events, each sending
  // message 2 and 39 to every held socket). CPU figures are taken over the sending window; frames
  // are counted until the step has drained.
  async function step(rate, seconds, straceSeconds) {
    const before = await counts();
    const ticks0 = cpuTicks(pid);
    const start = nowMs();
    let started = 0;
    const done = [];
    let strace = null;
    let straceWindow = null;
    // Connection k starts at k / rate seconds, the first at once: rate × seconds in all.
    const total = Math.ceil(rate * seconds);
    while (nowMs() - start < seconds * 1000) {
      const due = Math.min(total, Math.floor(((nowMs() - start) / 1000) * rate) + 1);
      while (started < due) {
        done.push(churnOne(sendEvent));
        started++;
      }
      if (straceSeconds && !strace && nowMs() - start > 1000) {
        const c = await counts();
        strace = { c, t: nowMs(), proc: spawn('timeout', ['-s', 'INT', String(straceSeconds), 'strace', '-c', '-f',
          '-e', 'trace=write,writev,sendmsg,sendto,sendmmsg', '-p', String(pid)], { stdio: ['ignore', 'ignore', 'pipe'] }) };
        strace.err = '';
        strace.proc.stderr.on('data', (d) => (strace.err += d));
        strace.exit = new Promise((r) => strace.proc.on('exit', r));
        strace.exit.then(async () => {
          const c2 = await counts();
          straceWindow = { frames: c2.c2 + c2.c39 - strace.c.c2 - strace.c.c39, ms: nowMs() - strace.t };
        });
      }
      await sleep(2);
    }
    const sendEnd = nowMs();
    const sendSeconds = (sendEnd - start) / 1000;
    const ticks = cpuTicks(pid) - ticks0;
    const atEnd = await counts();
    const openedOk = (await Promise.all(done)).filter(Boolean).length;
    const events = 2 * openedOk;
    // Closing the churn connections waits for the server too, so the drain is timed from the end of
    // sending. A frame not there 3 s after the counts last grew is counted as lost.
    const after = await drain(before.c2 + events * live, before.c39 + events * live, 3000, 120000);
    after.drainMs = nowMs() - sendEnd;
    const h = newHist();
    for (const part of await all({ type: 'hist' }, 'hist')) {
      mergeHist(h, { b: part.b, over: part.over, n: part.n, max: part.max });
    }
    const got2 = after.c2 - before.c2;
    const got39 = after.c39 - before.c39;
    const lost = 2 * events * live - got2 - got39;
    const row = {
      rate,
      connectionsStarted: started,
      connectionsOpened: openedOk,
      events,
      sendSeconds,
      drainSeconds: after.drainMs / 1000,
      framesDelivered: got2 + got39,
      framesPerSecond: (got2 + got39) / sendSeconds,
      framesPerSecondInWindow: (atEnd.c2 + atEnd.c39 - before.c2 - before.c39) / sendSeconds,
      lost,
      heldClosed: after.closed,
      latencies: h.n,
      p50ms: quantile(h, 0.5),
      p99ms: quantile(h, 0.99),
      maxMs: h.max,
      serverCpuCores: ticks / hz / sendSeconds,
      clientCpuCoresMax: Math.max(...atEnd.cpu.map((c, i) => c - before.cpu[i])) / 1000 / sendSeconds,
    };
    if (strace) {
      await strace.exit;
      while (!straceWindow) await sleep(20);
      const calls = {};
      for (const m of strace.err.matchAll(/^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$/gm)) {
        if (m[2] !== 'total') calls[m[2]] = Number(m[1]);
      }
      const writes = Object.values(calls).reduce((s, x) => s + x, 0);
      row.strace = { calls, writeCalls: writes, framesInWindow: straceWindow.frames,
        writesPerFrame: writes / Math.max(1, straceWindow.frames), raw: strace.err.trim().split('\n').slice(-12) };
    }
    return row;
  }

  const ms = (x) => (x === Infinity ? `>${BUCKETS / 10}` : x);
  let best = null;
  let saturatedPeak = null;
  for (const rate of rates) {
    const row = await step(rate, stepSeconds, 0);
    row.ok = row.lost === 0 && row.heldClosed === 0 && row.p99ms !== null && row.p99ms < 100 &&
      row.connectionsOpened >= 0.9 * Math.ceil(rate * stepSeconds);
    result.steps.push(row);
    const notOpened = row.connectionsStarted - row.connectionsOpened;
    // A saturated step (it failed, or frames were still arriving a second after sending stopped)
    // delivered its backlog during the drain: counting that over the sending time overstates the rate,
    // so its figure is what arrived while sending.
    row.saturated = !row.ok || row.drainSeconds > 1;
    const rateText = row.saturated
      ? `${Math.round(row.framesPerSecondInWindow)} frames/s while sending (saturated; ${Math.round(row.framesPerSecond)} with the drain)`
      : `${Math.round(row.framesPerSecond)} frames/s (${Math.round(row.framesPerSecondInWindow)} while sending)`;
    if (row.saturated && (!saturatedPeak || row.framesPerSecondInWindow > saturatedPeak.framesPerSecondInWindow)) {
      saturatedPeak = row;
    }
    log(`churn ${rate}/s: ${row.events} events${notOpened ? ` (${notOpened} connections did not open)` : ''}, ` +
      `${rateText}, ` +
      `lost ${row.lost} (drained ${row.drainSeconds.toFixed(1)} s), ` +
      `p50 ${ms(row.p50ms)} ms p99 ${ms(row.p99ms)} ms max ${row.maxMs.toFixed(1)} ms, server ${row.serverCpuCores.toFixed(2)} cores, ` +
      `busiest client ${row.clientCpuCoresMax.toFixed(2)} cores ${row.ok ? 'OK' : 'FAIL'}`);
    if (row.ok && (!best || row.framesPerSecond > best.framesPerSecond)) best = row;
    // Each step drains before the next starts, so --keep-going shows how an overloaded server copes.
    if (!row.ok && !a['keep-going']) break;
    await sleep(500);
  }
  result.bestLossFree = best && { rate: best.rate, framesPerSecond: best.framesPerSecond, p99ms: best.p99ms };
  log(`highest loss-free rate with p99 < 100 ms: ${best ? Math.round(best.framesPerSecond) + ' frames/s at ' + best.rate + ' connections/s' : 'none'}`);
  result.saturatedPeak = saturatedPeak && { rate: saturatedPeak.rate, framesPerSecondWhileSending: saturatedPeak.framesPerSecondInWindow };
  if (saturatedPeak) {
    log(`saturated: ${Math.round(saturatedPeak.framesPerSecondInWindow)} frames/s while sending at ${saturatedPeak.rate} connections/s`);
  }

  if (a['strace-rate']) {
    await sleep(500);
    const row = await step(Number(a['strace-rate']), Number(a['strace-seconds'] || 4) + 2, Number(a['strace-seconds'] || 4));
    result.strace = row;
    if (row.strace) {
      log(`strace at ${row.rate}/s: ${row.strace.writeCalls} write calls (${JSON.stringify(row.strace.calls)}) ` +
        `for ${row.strace.framesInWindow} frames: ${row.strace.writesPerFrame.toFixed(3)} per frame`);
    }
  }

  tell({ type: 'exit' });
  if (a.out) fs.writeFileSync(a.out, JSON.stringify(result, null, 2));
  setTimeout(() => process.exit(0), 300);
}

if (process.argv.includes('--worker')) worker();
else main().catch((e) => {
  console.error(e);
  process.exit(1);
});
