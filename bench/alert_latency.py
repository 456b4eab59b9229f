#!/usr/bin/python3
"""Delay of each step of an alert, from the end of the tones to each delivery,
measured on the running program: pages with speech are streamed over UDP in
real time (the streamer notes when each tone really ended), mail goes to a
local SMTP server, and the step times come from the alert history.

    bench/alert_latency.py [build-dir] [pages] [record-seconds]
"""
import json
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import audio_gen as gen  # noqa: E402
from netaudio import pcm16  # noqa: E402
from smtp_server import SmtpServer, make_certificate  # noqa: E402

BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build-bench"
PAGES = int(sys.argv[2]) if len(sys.argv) > 2 else 10
RECORD_SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
RATE = 11025


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stream(samples, port, marks):
    """Streams in 20 ms datagrams in real time, as a radio gateway sends what it
    has just captured; returns the wall-clock time of each sample offset in
    `marks`, taken from when its datagram really went out (a late sender does
    not count against the program), and how far the sender fell behind."""
    data = pcm16(samples)
    per = int(RATE * 0.02)
    step = per * 2
    times, pending, late = [], list(marks), 0.0
    start = time.monotonic()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for n, offset in enumerate(range(0, len(data), step)):
            s.sendto(data[offset:offset + step], ("127.0.0.1", port))
            sent = time.time()
            last = offset // 2 + per  # one past the datagram's last sample
            while pending and pending[0] <= last:
                times.append(sent - (last - pending.pop(0)) / RATE)
            delay = start + (n + 1) * 0.02 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                late = max(late, -delay)
    return times, late


def percentiles(values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]
    return values[0], statistics.median(values), p90, values[-1]


def main():
    work = Path(tempfile.mkdtemp(prefix="hkw-latency-"))
    shutil.copy(BUILD / "harkwell", work / "harkwell")
    mail = SmtpServer("plain", free_port(), *make_certificate(work))
    mail.start()
    udp, web = free_port(socket.SOCK_DGRAM), free_port()
    (work / "config.cfg").write_text(
        "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = 300\nudp_audio_enabled = 1\n"
        f"input_device_name = UDP Audio Input\nudp_audio_port = {udp}\ngui_remote_access_port = {web}\n"
        f"email_server = 127.0.0.1\nemail_port = {mail.port}\nemail_security = none\nemail_authentication = 0\n"
        "email_user = alerts@example.org\nemail_from = alerts@example.org\n")
    (work / "tones.cfg").write_text(
        "[Tone1]\ndescription = Station 1\natone = 853.2\nbtone = 960.0\natonelength = 1.0\nbtonelength = 3.0\n"
        f"record_seconds = {RECORD_SECONDS:g}\nignore_after = 5\nalert_command = true\n"
        "mp3_Emails = crew@example.com\ntext_Emails = chief@example.com\ntext_email_send = before record\n")
    proc = subprocess.Popen([str(work / "harkwell")], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        log = work / "logfiles" / "Harkwell.log"
        end = time.time() + 60
        while not (log.exists() and "Audio below threshold" in log.read_text()):
            assert time.time() < end and proc.poll() is None, "the program did not start"
            time.sleep(0.2)

        voice = 0.6 * gen.speech("Engine one, respond to a structure fire at Main and Elm.", work, name="voice")
        tones = gen.two_tone(853.2, 960.0, rate=RATE)
        gap = gen.silence(RECORD_SECONDS + 8.0)
        pieces, marks, offset = [gen.silence(1.0)], [], RATE
        for _ in range(PAGES):
            offset += len(tones)
            marks.append(offset)
            pieces += [tones, voice, gap]
            offset += len(voice) + len(gap)
        tone_ends, late = stream(np.concatenate(pieces), udp, marks)

        def history():
            with urllib.request.urlopen(f"http://127.0.0.1:{web}/api/history?limit={PAGES}") as r:
                return json.load(r)["alerts"]

        end = time.time() + 120
        while True:
            alerts = history()
            deliveries = [d for a in alerts for p in a["pages"] for d in p["deliveries"]]
            if len(alerts) == PAGES and len(deliveries) == 2 * PAGES and all(d["done"] for d in deliveries):
                break
            assert time.time() < end, f"{len(alerts)} alerts of {PAGES}"
            time.sleep(1)

        steps = {}

        def add(name, value):
            steps.setdefault(name, []).append(value)

        for tone_end, alert in zip(tone_ends, reversed(alerts)):
            [page] = alert["pages"]
            t = page["timeline"]
            mail_done = {d["kind"]: d["done"] for d in page["deliveries"]}
            add("tone end → detection", t["detected"] - tone_end)
            add("detection → alert handled", t["handled"] - t["detected"])
            add("alert handled → alert command started", t["command_started"] - t["handled"])
            add("tone end → text mail sent", mail_done["text before"] - tone_end)
            add("recording ended → MP3 ready", t["mp3_ready"] - alert["recording"]["ended"])
            add("MP3 ready → recording mail sent", mail_done["recording"] - t["mp3_ready"])
            add("(frame of the match → true tone end)", tone_end - t["tone_end"])
        load = open("/proc/loadavg").read().split()[:3]
        print(f"{PAGES} pages, {RECORD_SECONDS:g} s recordings, mail to a local SMTP server; "
              f"sender at most {late * 1000:.0f} ms behind; load average {' '.join(load)}\n")
        print("| step | min | median | 90th percentile | max |\n|---|---|---|---|---|")
        for name, values in steps.items():
            print("| " + name + " | " + " | ".join(f"{v * 1000:.0f} ms" for v in percentiles(values)) + " |")
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        mail.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
