'use strict';
// The fan-out of peer.js spread over one worker process per server core, as a Node service would be
// scaled on the same CPUs: the workers share the listening port (Node's cluster module, the primary
// hands each accepted connection to the next worker), each serves its own sockets, and the primary
// keeps the count of connected sockets and of each user's connections. On every opened and every
// closed connection the worker tells the primary, and the primary sends every worker the new count and
// the user's status; each worker then sends message 2 (the count) to all its sockets and message 39
// (UserId, ConnectionStatus, LastOnline) to those subscribed to a topic that starts with "/users".
// A worker corks every socket before the event's frames and uncorks it after them, so each socket gets
// one write per event. The endpoint (auth, topics) is peer-endpoint.js.
//   node peer-multi.js PORT [WORKERS = 4]
const cluster = require('cluster');
const { serveEndpoint } = require('./peer-endpoint');

const port = Number(process.argv[2] || 30503);
const workers = Math.max(1, Number(process.argv[3] || 4));

if (cluster.isPrimary) {
  // The round-robin hand-over keeps the workers' shares even; the kernel's choice is not.
  cluster.schedulingPolicy = cluster.SCHED_RR;
  let count = 0;
  const perUser = new Map(); // user id -> open connections
  const all = [];
  const onEvent = (msg) => {
    if (msg.t === 'open') {
      count += 1;
      perUser.set(msg.userId, (perUser.get(msg.userId) || 0) + 1);
    } else if (msg.t === 'close') {
      count -= 1;
      const left = (perUser.get(msg.userId) || 1) - 1;
      if (left > 0) perUser.set(msg.userId, left);
      else perUser.delete(msg.userId);
    } else {
      return;
    }
    const event = {
      count,
      userId: msg.userId,
      status: perUser.has(msg.userId) ? 1 : 0,
      lastOnline: new Date().toISOString(),
    };
    for (const w of all) w.send(event);
  };
  let listening = 0;
  for (let i = 0; i < workers; i++) {
    const w = cluster.fork();
    w.on('message', onEvent);
    w.on('listening', () => {
      if (++listening === workers) process.stdout.write(`peer-multi listening on 127.0.0.1:${port} with ${workers} workers\n`);
    });
    all.push(w);
  }
  process.on('SIGTERM', () => {
    for (const w of all) w.kill('SIGTERM');
    process.exit(0);
  });
} else {
  const clients = new Set(); // this worker's sockets in the order they opened

  process.on('message', (event) => {
    const count = JSON.stringify({ Cmd: 2, Body: event.count });
    const presence = JSON.stringify({
      Cmd: 39,
      Body: { UserId: event.userId, ConnectionStatus: event.status, LastOnline: event.lastOnline },
    });
    const corked = [];
    for (const c of clients) {
      if (c.readyState !== 1) continue;
      c._socket.cork();
      corked.push(c._socket);
      c.send(count);
      if (c.topic && c.topic.startsWith('/users')) c.send(presence);
    }
    for (const s of corked) s.uncork();
  });

  const server = serveEndpoint(
    clients,
    (ws) => process.send({ t: 'open', userId: ws.userId }),
    (ws) => process.send({ t: 'close', userId: ws.userId }),
  );
  server.listen(port, '127.0.0.1');
}
