'use strict';
// A plain `ws` server that does the same presence fan-out as the /ws endpoint, without a database:
// on every opened and every closed connection it sends message 2 (the count of connected sockets) to
// all sockets and message 39 (UserId, ConnectionStatus, LastOnline) to every socket subscribed to a
// topic that starts with "/users". Command 23 {"Cmd":23,"Body":{"topic":...}} subscribes a socket.
// The user id of a connection is its "auth" query value (36 characters, else 401).
//   node peer.js PORT
const http = require('http');
const { WebSocketServer } = require('ws');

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

const server = http.createServer((req, res) => {
  res.writeHead(404);
  res.end();
});
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const auth = url.searchParams.get('auth') || '';
  if (url.pathname !== '/ws' || auth.length !== 36) {
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.userId = auth;
    ws.topic = '';
    clients.add(ws);
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      let msg;
      try {
        msg = JSON.parse(data);
      } catch {
        return;
      }
      if (msg && msg.Cmd === 23 && msg.Body && typeof msg.Body.topic === 'string') ws.topic = msg.Body.topic;
    });
    ws.on('close', () => {
      clients.delete(ws);
      fanOut(ws.userId);
    });
    ws.on('error', () => {});
    fanOut(ws.userId);
  });
});

server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`peer listening on 127.0.0.1:${port}\n`);
});
