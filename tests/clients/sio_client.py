"""A Socket.IO client for the server tests, built on python3-socketio.

usage: sio_client.py URL TRANSPORTS COUNT   (TRANSPORTS: websocket, polling, upgrade)
Prints {"ready": transport} once connected, then {"events": [...], "transport": name}
after COUNT "audio_data" events, and exits.
"""
import json
import sys
import threading

import socketio

url, mode, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
transports = {"websocket": ["websocket"], "polling": ["polling"], "upgrade": ["polling", "websocket"]}[mode]
import os
client = socketio.Client(reconnection=False, logger=bool(os.environ.get("SIO_DEBUG")), engineio_logger=bool(os.environ.get("SIO_DEBUG")))
events = []
done = threading.Event()


@client.on("audio_data")
def on_audio_data(data):
    events.append(data)
    if len(events) == count:
        done.set()


client.connect(url, transports=transports, wait_timeout=10)
print(json.dumps({"ready": client.transport()}), flush=True)
if not done.wait(30):
    print(json.dumps({"timeout": True, "events": events}), flush=True)
    sys.exit(1)
print(json.dumps({"events": events, "transport": client.transport()}), flush=True)
client.disconnect()
