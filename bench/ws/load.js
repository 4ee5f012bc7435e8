'use strict';
// Load harness for the presence fan-out of a WebSocket server (ours on /ws, or peer.js).
//
//   node load.js --url ws://127.0.0.1:PORT/ws --tokens FILE --pid SERVER_PID --label NAME
//                [--held 5000] [--workers 8] [--worker-cpus 5-12] [--rates 5,10,20] [--step-seconds 6]
//                [--singles 5] [--strace-rate R] [--strace-seconds 4] [--out FILE.json]
//
// FILE has one "token<TAB>userId" per line: the first --held lines are the sockets held open and
// subscribed to "/users"; the rest are used once each by the churn driver. Receivers run in --workers
// child processes (pinned with taskset to --worker-cpus when given); the churn driver runs here.
// Times are CLOCK_MONOTONIC (process.hrtime), the same clock in every process on the machine.
const { fork, spawn, execFileSync } = require('child_process');
const fs = require('fs');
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

// ---- Receiver worker -----------------------------------------------------------------------------
function worker() {
  const sockets = [];
  let closed = 0;
  let c2 = 0;
  let c39 = 0;
  let hist = newHist();
  const eventTime = new Map(); // "userId:status" -> t0
  const pending = new Map(); // key -> arrival times that came before their event time
  let armed = null; // single fan-out: first arrival of each message per socket
  const send = (m) => process.send(m);

  function onMessage(i, data) {
    // {"Cmd":2,... or {"Cmd":39,...: byte 7 tells them apart without parsing message 2.
    const t = nowMs();
    if (data[7] === 0x32 && data[8] === 0x2c) {
      c2++;
      if (armed && armed.first2[i] === 0) armed.first2[i] = t;
      return;
    }
    if (data[7] !== 0x33 || data[8] !== 0x39) return;
    c39++;
    if (armed && armed.first39[i] === 0) armed.first39[i] = t;
    let body;
    try {
      body = JSON.parse(data).Body;
    } catch {
      return;
    }
    const key = `${body.UserId}:${body.ConnectionStatus}`;
    const t0 = eventTime.get(key);
    if (t0 !== undefined) addHist(hist, t - t0);
    else {
      let list = pending.get(key);
      if (!list) pending.set(key, (list = []));
      list.push(t);
    }
  }

  async function openAll(url, tokens) {
    let next = 0;
    let failed = 0;
    const inflight = 32;
    await Promise.all(
      Array.from({ length: inflight }, async () => {
        while (next < tokens.length) {
          const i = next++;
          const ok = await new Promise((resolve) => {
            const ws = new WebSocket(`${url}?auth=${encodeURIComponent(tokens[i])}`, { perMessageDeflate: false });
            ws.on('open', () => {
              ws.send(JSON.stringify({ Cmd: 23, Body: { topic: '/users' } }));
              resolve(true);
            });
            ws.on('message', (data) => onMessage(i, data));
            ws.on('error', () => resolve(false));
            ws.on('close', () => {
              closed++;
              resolve(false);
            });
            sockets[i] = ws;
          });
          if (!ok) failed++;
        }
      }),
    );
    return failed;
  }

  process.on('message', async (m) => {
    switch (m.type) {
      case 'open': {
        const failed = await openAll(m.url, m.tokens);
        send({ type: 'opened', failed });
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
        break;
      case 'single': {
        const a = armed;
        armed = null;
        let max2 = 0, max39 = 0, n2 = 0, n39 = 0;
        for (let i = 0; i < a.first2.length; i++) {
          if (a.first2[i]) { n2++; max2 = Math.max(max2, a.first2[i]); }
          if (a.first39[i]) { n39++; max39 = Math.max(max39, a.first39[i]); }
        }
        send({ type: 'single', max2, max39, n2, n39 });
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
        for (const ws of sockets) if (ws) ws.terminate();
        process.exit(0);
    }
  });
  send({ type: 'up' });
}

// ---- Driver --------------------------------------------------------------------------------------
function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}
function cpuTicks(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(f[11]) + Number(f[12]); // utime + stime, in clock ticks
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

  // Idle memory per authenticated, subscribed socket.
  await sleep(500);
  const rss0 = rssKiB(pid);
  const t0 = nowMs();
  const share = (w) => heldTokens.filter((_, i) => i % nWorkers === w);
  const opened = await Promise.all(workers.map((w, i) => w.ask({ type: 'open', url, tokens: share(i) }, 'opened')));
  const failed = opened.reduce((s, x) => s + x.failed, 0);
  log(`opened ${held - failed}/${held} sockets in ${((nowMs() - t0) / 1000).toFixed(1)} s`);
  // Let the registration fan-outs of the opening itself drain, then measure.
  // Registration k sends message 2 to the k sockets registered by then: N(N+1)/2 in all.
  const live0 = held - failed;
  const settle = nowMs();
  for (;;) {
    const c = await counts();
    if (c.c2 >= (live0 * (live0 + 1)) / 2) break;
    if (nowMs() - settle > 120000) throw new Error(`opening did not settle: ${c.c2} of ${(live0 * (live0 + 1)) / 2} messages 2`);
    await sleep(250);
  }
  log(`opening fan-out drained after ${((nowMs() - t0) / 1000).toFixed(1)} s`);
  await sleep(1000);
  const rss1 = rssKiB(pid);
  result.idle = { rssBeforeKiB: rss0, rssAfterKiB: rss1, failed, perSocketKiB: (rss1 - rss0) / (held - failed) };
  log(`RSS ${rss0} KiB -> ${rss1} KiB: ${result.idle.perSocketKiB.toFixed(2)} KiB per idle socket`);
  const live = held - failed;

  // One churn connection: opening it registers (message 2 to all, 39 to "/users"); closing it
  // unregisters (the same again). `onEvent(key, t)` is told the start time of both.
  function churnOne(onEvent) {
    return new Promise((resolve) => {
      if (churnNext >= churn.length) throw new Error('churn tokens used up: generate more');
      const [token, userId] = churn[churnNext++];
      const user = userId || token;
      const tOpen = nowMs();
      onEvent(`${user}:1`, tOpen);
      const ws = new WebSocket(`${url}?auth=${encodeURIComponent(token)}`, { perMessageDeflate: false });
      ws.on('open', () => {
        onEvent(`${user}:0`, nowMs());
        ws.close(1001);
      });
      ws.on('error', () => {});
      ws.on('close', (code) => resolve(code));
    });
  }
  const sendEvent = (key, t) => tell({ type: 'event', key, t });

  async function drain(expect2, expect39) {
    let c;
    for (let i = 0; i < 40; i++) {
      c = await counts();
      if (c.c2 >= expect2 && c.c39 >= expect39) break;
      await sleep(100);
    }
    return c;
  }

  // Single fan-outs: time until the last of the held sockets got message 2 and message 39.
  for (let s = 0; s < singles; s++) {
    for (const phase of ['open', 'close']) {
      let tEvent = 0;
      tell({ type: 'arm' });
      await sleep(50);
      if (phase === 'open') {
        var pendingClose;
        let opened;
        const p = new Promise((r) => (opened = r));
        const [token, userId] = churn[churnNext++];
        const user = userId || token;
        tEvent = nowMs();
        sendEvent(`${user}:1`, tEvent);
        const ws = new WebSocket(`${url}?auth=${encodeURIComponent(token)}`, { perMessageDeflate: false });
        ws.on('open', opened);
        ws.on('error', () => {});
        pendingClose = { ws, user };
        await p;
      } else {
        tEvent = nowMs();
        sendEvent(`${pendingClose.user}:0`, tEvent);
        pendingClose.ws.close(1001);
      }
      await sleep(400);
      const r = await all({ type: 'single' }, 'single');
      const row = {
        phase,
        reached2: r.reduce((x, y) => x + y.n2, 0),
        reached39: r.reduce((x, y) => x + y.n39, 0),
        allMs2: Math.max(...r.map((x) => x.max2)) - tEvent,
        allMs39: Math.max(...r.map((x) => x.max39)) - tEvent,
      };
      result.singles.push(row);
      log(`single ${phase}: message 2 reached ${row.reached2}/${live} in ${row.allMs2.toFixed(2)} ms, ` +
        `message 39 reached ${row.reached39}/${live} in ${row.allMs39.toFixed(2)} ms`);
    }
  }
  await all({ type: 'hist' }, 'hist'); // start the churn steps with empty histograms

  // Churn steps: R connections per second, each opened and closed at once (2 events, each sending
  // message 2 and 39 to every held socket).
  async function step(rate, seconds, straceSeconds) {
    const before = await counts();
    const ticks0 = cpuTicks(pid);
    const start = nowMs();
    let started = 0;
    const done = [];
    let strace = null;
    let straceWindow = null;
    while (nowMs() - start < seconds * 1000) {
      const due = Math.floor(((nowMs() - start) / 1000) * rate);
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
    const sendSeconds = (nowMs() - start) / 1000;
    await Promise.all(done);
    const events = 2 * started;
    const after = await drain(before.c2 + events * live, before.c39 + events * live);
    const wall = (nowMs() - start) / 1000;
    const ticks = cpuTicks(pid) - ticks0;
    const h = newHist();
    for (const part of await all({ type: 'hist' }, 'hist')) {
      mergeHist(h, { b: part.b, over: part.over, n: part.n, max: part.max });
    }
    const got2 = after.c2 - before.c2;
    const got39 = after.c39 - before.c39;
    const lost = 2 * events * live - got2 - got39;
    const row = {
      rate,
      connectionsOpened: started,
      events,
      sendSeconds,
      framesDelivered: got2 + got39,
      framesPerSecond: (got2 + got39) / sendSeconds,
      lost,
      heldClosed: after.closed,
      p50ms: quantile(h, 0.5),
      p99ms: quantile(h, 0.99),
      maxMs: h.max,
      serverCpuCores: ticks / hz / wall,
      clientCpuCoresMax: Math.max(...after.cpu.map((c, i) => c - before.cpu[i])) / 1000 / wall,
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

  let best = null;
  for (const rate of rates) {
    const row = await step(rate, stepSeconds, 0);
    row.ok = row.lost === 0 && row.heldClosed === 0 && row.p99ms !== null && row.p99ms < 100 &&
      row.connectionsOpened >= 0.9 * rate * stepSeconds;
    result.steps.push(row);
    log(`churn ${rate}/s: ${row.events} events, ${Math.round(row.framesPerSecond)} frames/s, lost ${row.lost}, ` +
      `p50 ${row.p50ms} ms p99 ${row.p99ms} ms max ${row.maxMs.toFixed(1)} ms, server ${row.serverCpuCores.toFixed(2)} cores, ` +
      `busiest client ${row.clientCpuCoresMax.toFixed(2)} cores ${row.ok ? 'OK' : 'FAIL'}`);
    if (row.ok && (!best || row.framesPerSecond > best.framesPerSecond)) best = row;
    if (!row.ok) break;
    await sleep(500);
  }
  result.bestLossFree = best && { rate: best.rate, framesPerSecond: best.framesPerSecond, p99ms: best.p99ms };
  log(`highest loss-free rate with p99 < 100 ms: ${best ? Math.round(best.framesPerSecond) + ' frames/s at ' + best.rate + ' connections/s' : 'none'}`);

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
