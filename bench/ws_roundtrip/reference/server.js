// Reference server for bench/ws_roundtrip: answers every "ping" envelope with
// a "pong" envelope of the same shape as ours. Prints its port, then serves
// until standard input closes.
'use strict';
const { WebSocketServer } = require('ws');
const { randomUUID } = require('crypto');

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
wss.on('connection', (socket) => {
  socket.on('message', (data) => {
    let msg;
    try {
      msg = JSON.parse(data.toString());
    } catch (e) {
      return;
    }
    if (msg && msg.type === 'ping') {
      socket.send(JSON.stringify({
        type: 'pong', payload: {}, id: randomUUID(), timestamp: new Date().toISOString(),
      }));
    }
  });
});
wss.on('listening', () => {
  process.stdout.write(`${wss.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
