#!/usr/bin/python3
"""CPU of the whole Harkwell process on network input at the normal 50
datagrams per second (20 ms of 8000 Hz audio each, quiet noise below the
squelch, or digital silence with --silent, or no datagram at all with
--no-stream), measured from /proc over a fixed time, with each thread's CPU
and wake-ups (voluntary context switches).

    bench/network_idle_cpu.py [build-dir] [seconds] [--silent | --no-stream]
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
BUILD = Path(ARGS[0]) if ARGS else ROOT / "build-bench"
SECONDS = float(ARGS[1]) if len(ARGS) > 1 else 60.0
SILENT = "--silent" in sys.argv
NO_STREAM = "--no-stream" in sys.argv


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(task):
    # The scheduler's own count of a thread's time on a CPU, in ns (the
    # clock-tick figures of /proc/PID/stat are too coarse at these levels).
    return int(Path(f"/proc/{task}/schedstat").read_text().split()[0]) / 1e9


def process_cpu_seconds(pid):
    # The live threads summed (an idle process starts and ends none).
    return sum(t[1] for t in threads(pid).values())


def threads(pid):
    """{tid: (name, CPU seconds, voluntary context switches)}"""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            status = (task / "status").read_text()
            switches = int(status.split("voluntary_ctxt_switches:")[1].split()[0])
            out[task.name] = (name, cpu_seconds(f"{pid}/task/{task.name}"), switches)
        except (FileNotFoundError, IndexError, ProcessLookupError):
            pass
    return out


def main():
    work = Path(tempfile.mkdtemp(prefix="hkw-bench-"))
    shutil.copy(BUILD / "harkwell", work / "harkwell")
    udp = free_port(socket.SOCK_DGRAM)
    (work / "config.cfg").write_text(
        "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = 300\n"
        f"udp_audio_enabled = 1\ninput_device_name = UDP Audio Input\nudp_audio_port = {udp}\n"
        f"audio_sample_rate = 8000\ngui_remote_access_port = {free_port()}\n")
    (work / "tones.cfg").write_text("[Tone1]\ndescription = Station 1\natone = 853.2\nbtone = 960.0\n"
                                    "atonelength = 1.0\nbtonelength = 3.0\n")
    env = dict(os.environ, HOME=str(work), XDG_RUNTIME_DIR=str(work / "none"))
    proc = subprocess.Popen([str(work / "harkwell")], cwd=work, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        time.sleep(8)  # start-up, device scan and web server
        noise = np.zeros(160, "<i2").tobytes() if SILENT else \
            (np.random.default_rng(1).normal(0, 30, 160)).astype("<i2").tobytes()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        before, start = process_cpu_seconds(proc.pid), time.monotonic()
        threads_before = threads(proc.pid)
        sent = 0
        while time.monotonic() - start < SECONDS:
            due = start + sent * 0.02
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if not NO_STREAM:
                sock.sendto(noise, ("127.0.0.1", udp))
            sent += 1
        used = process_cpu_seconds(proc.pid) - before
        elapsed = time.monotonic() - start
        rows = []
        for tid, (name, cpu, switches) in threads(proc.pid).items():
            _, cpu0, switches0 = threads_before.get(tid, (name, 0.0, 0))
            rows.append((cpu - cpu0, (switches - switches0) / elapsed, name))
        for cpu, wakes, name in sorted(rows, reverse=True):
            if cpu >= 0.0005 or wakes >= 0.5:
                print(f"  {name:<16} {cpu * 1000:7.1f} CPU ms  {wakes:7.1f} wake-ups/s")
        share = used / elapsed * 100
        sent = 0 if NO_STREAM else sent
        print(f"{sent} datagrams in {elapsed:.1f} s: {used:.2f} CPU s = {share:.3f} % of one core; "
              f"{share * 36:.1f} CPU s per audio hour")
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
