#!/usr/bin/python3
"""Load on the web interface: 20 Socket.IO clients connected while wrk polls a
route at about 200 requests/s from a second process; prints the route latency
percentiles wrk measured and how many events the clients received.

usage: bench/web_load.py [BUILD_DIR] [ROUTE]    (defaults: build-bench, /api/freq)
Run `make bench` first. Only 127.0.0.1 is used; everything stops by itself.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build-bench"
ROUTE = sys.argv[2] if len(sys.argv) > 2 else "/api/freq"
CLIENTS, SECONDS, CONNECTIONS, DELAY_MS = 20, 20, 4, 20  # 4 connections x one request per 20 ms


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    run = Path(tempfile.mkdtemp(prefix="hkw-bench-"))
    port = free_port()
    shutil.copy(BUILD / "harkwell", run / "harkwell")
    shutil.copytree(ROOT / "gui", run / "gui")
    (run / "config.cfg").write_text(
        "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = 300\n"
        f"gui_remote_access_port = {port}\nudp_audio_enabled = 1\ninput_device_name = UDP Audio Input\n"
        f"udp_audio_port = {free_port()}\n")
    proc = subprocess.Popen([str(run / "harkwell")], cwd=run, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    clients = None
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        url = f"http://127.0.0.1:{port}"
        clients = subprocess.Popen(["node", str(ROOT / "bench" / "sio_clients.js"), url, str(CLIENTS), str(SECONDS + 5)],
                                   stdout=subprocess.PIPE, text=True)
        assert json.loads(clients.stdout.readline())["connected"] == CLIENTS
        lua = run / "delay.lua"
        lua.write_text(f"function delay()\n  return {DELAY_MS}\nend\n")
        wrk = subprocess.run(["wrk", "-t1", f"-c{CONNECTIONS}", f"-d{SECONDS}s", "--latency", "-s", str(lua),
                              url + ROUTE], capture_output=True, text=True, check=True).stdout
        events = json.loads(clients.stdout.readline())
        rate = re.search(r"Requests/sec:\s+([\d.]+)", wrk).group(1)
        pct = dict(re.findall(r"^\s+(50|75|90|99)%\s+(\S+)", wrk, re.M))
        errors = re.search(r"Non-2xx or 3xx responses: (\d+)", wrk)
        print(f"route {ROUTE}: {rate} requests/s, latency p50 {pct['50']}, p90 {pct['90']}, p99 {pct['99']}"
              f"{', non-2xx ' + errors.group(1) if errors else ''}")
        print(f"{CLIENTS} Socket.IO clients: {events['events']} events received, {events['disconnects']} disconnects")
    finally:
        if clients and clients.poll() is None:
            clients.kill()
        proc.kill()
        proc.wait()
        shutil.rmtree(run, ignore_errors=True)


if __name__ == "__main__":
    main()
