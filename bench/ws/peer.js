'use strict';
// A plain `ws` server that does the same presence fan-out as the /ws endpoint, without a database:
// on every opened and every closed connection it sends message 2 (the count of connected sockets) to
// all sockets and message 39 (UserId, ConnectionStatus, LastOnline) to every socket subscribed to a
// topic that starts with "/users". The endpoint (auth, topics) is peer-endpoint.js.
//   node peer.js PORT
const { serveEndpoint } = require('./peer-endpoint');

const port = Number(process.argv[2] || 30502);
const clients = new Set(); // sockets in the order they opened

function userOnline(userId) {
  for (const c of clients) if (c.userId === userId) return true;
  return false;
}

function fanOut(userId) {
  const count = JSON.stringify({ Cmd: 2, Body: clients.size });
  const presence = JSON.stringify({
    Cmd: 39,
    Body: { UserId: userId, ConnectionStatus: userOnline(userId) ? 1 : 0, LastOnline: new Date().toISOString() },
  });
  for (const c of clients) {
    if (c.readyState !== 1) continue;
    c.send(count);
    if (c.topic && c.topic.startsWith('/users')) c.send(presence);
  }
}

const server = serveEndpoint(clients, (ws) => fanOut(ws.userId), (ws) => fanOut(ws.userId));

server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`peer listening on 127.0.0.1:${port}\n`);
});
