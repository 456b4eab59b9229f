// N Socket.IO clients held open for a while; prints {"connected": N} once all
// are connected and, at the end, how many events they received in total.
// usage: node sio_clients.js URL N SECONDS
const path = require('path');
const { io } = require(path.join(__dirname, '..', 'node_modules', 'socket.io-client'));
const [url, countText, secondsText] = process.argv.slice(2);
const count = Number(countText);
let connected = 0, events = 0, disconnects = 0, closing = false;
const sockets = [];
for (let i = 0; i < count; i += 1) {
  const s = io(url, { transports: ['websocket'], forceNew: true });
  s.on('connect', () => { connected += 1; if (connected === count) console.log(JSON.stringify({ connected })); });
  s.on('disconnect', () => { if (!closing) disconnects += 1; });  // unplanned ones only
  s.onAny(() => { events += 1; });
  sockets.push(s);
}
setTimeout(() => {
  closing = true;
  sockets.forEach((s) => s.close());
  process.stdout.write(JSON.stringify({ events, disconnects }) + '\n', () => process.exit(0));
}, Number(secondsText) * 1000);
