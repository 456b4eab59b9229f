// A Socket.IO client for the server tests, built on the official client.
// usage: node sio_client.js URL TRANSPORTS COUNT [PINGS]
//   TRANSPORTS: "websocket", "polling" or "upgrade" (polling, then WebSocket)
// Prints {"ready": transport} once connected (after PINGS server pings, and
// after the upgrade when asked), then {"events": [...], "transport": name}
// after COUNT "audio_data" events, and exits.
const path = require('path');
const { io } = require(path.join(__dirname, '..', '..', 'node_modules', 'socket.io-client'));

const [url, mode, countText, pingsText] = process.argv.slice(2);
const count = Number(countText);
const pingsWanted = Number(pingsText || 0);
const transports = mode === 'websocket' ? ['websocket'] : mode === 'polling' ? ['polling'] : ['polling', 'websocket'];
const socket = io(url, { transports, reconnection: false, upgrade: mode === 'upgrade' });

let pings = 0;
let connected = false;
let upgraded = mode !== 'upgrade';
let announced = false;
const events = [];

function transportName() { return socket.io.engine.transport.name; }
function maybeReady() {
  if (!announced && connected && upgraded && pings >= pingsWanted) {
    announced = true;
    console.log(JSON.stringify({ ready: transportName() }));
  }
}

socket.io.on('ping', () => { pings += 1; maybeReady(); });
socket.on('connect', () => {
  connected = true;
  socket.io.engine.on('upgrade', () => { upgraded = true; maybeReady(); });
  if (mode === 'upgrade' && transportName() === 'websocket') upgraded = true;
  maybeReady();
});
socket.on('connect_error', (e) => { console.log(JSON.stringify({ error: String(e) })); process.exit(2); });
socket.on('disconnect', (reason) => {
  if (events.length < count) { console.log(JSON.stringify({ disconnected: reason, events })); process.exit(3); }
});
socket.on('audio_data', (data) => {
  const { pad, ...event } = data;  // padding only makes the traffic heavy
  events.push(event);
  if (events.length === count) {
    const transport = transportName();
    socket.close();
    // Exit only once the line is out: a pipe is written asynchronously.
    process.stdout.write(JSON.stringify({ events, transport }) + '\n', () => process.exit(0));
  }
});
