'use strict';
// The /ws endpoint both Node peers serve: an HTTP server that answers every request 404 and upgrades
// "/ws?auth=<36 characters>" (else 401), without a database. The user id of a connection is its "auth"
// value; command 23 {"Cmd":23,"Body":{"topic":...}} sets its `topic`. `clients` holds the open sockets
// in the order they opened; `onOpen(ws)` and `onClose(ws)` run after a socket was added or removed.
const http = require('http');
const { WebSocketServer } = require('ws');

function serveEndpoint(clients, onOpen, onClose) {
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
        onClose(ws);
      });
      ws.on('error', () => {});
      onOpen(ws);
    });
  });
  return server;
}

module.exports = { serveEndpoint };
