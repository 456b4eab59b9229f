#!/usr/bin/python3
"""CPU of the whole Harkwell process on network input at the normal 50
datagrams per second (20 ms of 8000 Hz audio each, quiet noise below the
squelch), measured from /proc over a fixed time.

    bench/network_idle_cpu.py [build-dir] [seconds]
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
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build-bench"
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
        noise = (np.random.default_rng(1).normal(0, 30, 160)).astype("<i2").tobytes()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        before, start = cpu_seconds(proc.pid), time.monotonic()
        sent = 0
        while time.monotonic() - start < SECONDS:
            due = start + sent * 0.02
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sock.sendto(noise, ("127.0.0.1", udp))
            sent += 1
        used = cpu_seconds(proc.pid) - before
        elapsed = time.monotonic() - start
        share = used / elapsed * 100
        print(f"{sent} datagrams in {elapsed:.1f} s: {used:.2f} CPU s = {share:.3f} % of one core; "
              f"{share * 36:.1f} CPU s per audio hour")
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
