"""The alert history end to end: pages over UDP into the running binary are
recorded in history.sqlite with their deliveries, served by /api/history, and
a history that cannot be written holds up neither detection nor mail."""
import json
import sqlite3
import subprocess
import threading
from pathlib import Path

import numpy as np
import pytest

import audio_gen as gen
from conftest import ROOT, free_port
from netaudio import stream_udp
from smtp_server import SmtpServer, make_certificate
from webtools import Server, wait_for

SHOTS = ROOT / "tests" / "output" / "screenshots"

pytestmark = pytest.mark.skipif(not gen.have_speech_tools(), reason="espeak-ng and sox are needed")

TONES = """
[Tone1]
description = Station 1
atone = 853.2
btone = 960.0
atonelength = 1.0
btonelength = 3.0
record_seconds = 4
mp3_Emails = crew@example.com
text_Emails = chief@example.com
text_email_send = before record
alert_command = true
"""


@pytest.fixture
def mail(tmp_path):
    server = SmtpServer("plain", free_port(), *make_certificate(tmp_path))
    server.start()
    yield server
    server.stop()


@pytest.fixture
def station(workdir, mail):
    """The binary on UDP input with one tone set mailing the plain server."""
    servers = []

    def start():
        workdir.write("tones.cfg", TONES)
        port = free_port()
        server = Server(workdir, udp_audio_port=port, **mail.settings())
        servers.append(server)
        assert wait_for(lambda: "Audio below threshold" in workdir.log(), timeout=30), workdir.log()[-3000:]
        return server, port

    yield start
    for s in servers:
        s.stop()


def send_page(port, tmp_path):
    audio = np.concatenate([gen.silence(1.0), gen.two_tone(853.2, 960.0, rate=gen.RATE),
                            0.6 * gen.speech("Engine one, respond to a fire alarm.", tmp_path, name="s1"),
                            gen.silence(5.0)])
    sender = threading.Thread(target=stream_udp, args=(audio, port), daemon=True)
    sender.start()
    return sender


def settled(server):
    """The newest alert once its recording and every delivery are final."""
    status, body = server.get_json("/api/history")
    if status != 200 or not body["alerts"]:
        return None
    alert = body["alerts"][0]
    deliveries = [d for p in alert["pages"] for d in p["deliveries"]]
    if alert["recording"]["state"] == "recording" or len(deliveries) < 2:
        return None
    if any(d["state"] == "pending" for d in deliveries):
        return None
    return alert


def test_page_is_on_record_with_its_deliveries_and_timeline(workdir, station, mail, tmp_path):
    server, port = station()
    # The browser watches the Live page while the page comes in, then opens the History page.
    SHOTS.mkdir(parents=True, exist_ok=True)
    browser = subprocess.Popen(["node", str(Path(__file__).with_name("browser_history.js")), server.base, str(SHOTS)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = browser.stdout.readline()
        assert first == "ready\n", first + browser.stdout.read() + browser.stderr.read()
        sender = send_page(port, tmp_path)
        assert wait_for(lambda: settled(server), timeout=90), workdir.log()[-3000:]
        sender.join(timeout=60)
        out, err = browser.communicate(timeout=180)
    finally:
        if browser.poll() is None:
            browser.kill()
            browser.wait()
    found = json.loads(out.strip().splitlines()[-1])
    assert browser.returncode == 0, found.get("failure") or err
    assert found["errors"] == []
    assert "No alerts." in found["before"] and found["live"] == "Station 1"
    assert sorted(d.split()[0] for d in found["deliveries"]) == ["sent", "sent"]
    assert "crew@example.com" in " ".join(found["deliveries"])
    assert "tone end" in found["timeline"] and "MP3 ready" in found["timeline"]
    assert found["audio"].get("duration", 0) > 3, found["audio"]
    assert "No alerts." in found["filtered"]

    alert = settled(server)

    assert alert["description"] == "Station 1" and alert["recording"]["state"] == "completed"
    [page] = alert["pages"]
    [mp3] = (workdir.path / "audio").glob("Station_1_*.mp3")
    assert page["recording"] == mp3.name and alert["recording_url"] == "/audio/" + mp3.name
    status, _, body = server.request("GET", alert["recording_url"])
    assert status == 200 and body == mp3.read_bytes()

    # Every delivery's state matches what the mail server received.
    received = {tuple(d.rcpts) for d in mail.delivered}
    states = {(d["kind"], d["target"].rstrip(",")): d["state"] for d in page["deliveries"]}
    assert states == {("text before", "chief@example.com"): "sent", ("recording", "crew@example.com"): "sent"}
    assert received == {("chief@example.com",), ("crew@example.com",)}

    # The timeline runs in order: tone end, detection, handling, alert
    # command, recording end, MP3, and each delivery done.
    t = page["timeline"]
    done = [d["done"] for d in page["deliveries"] if d["kind"] == "recording"]
    steps = [t["tone_end"], t["detected"], t["handled"], t["command_started"], alert["recording"]["ended"],
             t["mp3_ready"], *done]
    assert all(s is not None for s in steps), t
    assert steps == sorted(steps), t
    # ... and agrees with the log: the detection line names the handling time.
    assert f"Alert detected: Station 1 at {page['time_text']}" in workdir.log()

    assert server.get_json(f"/api/history/{alert['id']}") == (200, alert)
    with sqlite3.connect(workdir.path / "logfiles" / "history.sqlite") as db:
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        assert db.execute("SELECT COUNT(*) FROM alerts").fetchone()[0] == 1


def test_history_that_cannot_be_written_holds_up_neither_detection_nor_mail(workdir, station, mail, tmp_path):
    (workdir.path / "logfiles").mkdir()
    (workdir.path / "logfiles" / "history.sqlite").mkdir()  # no database can be opened there
    server, port = station()
    sender = send_page(port, tmp_path)
    assert wait_for(lambda: len(mail.delivered) == 2, timeout=90), workdir.log()[-3000:]
    sender.join(timeout=60)
    assert len(list((workdir.path / "audio").glob("Station_1_*.mp3"))) == 1
    assert workdir.log().count("Alert history unavailable") == 1
    status, body = server.get_json("/api/history")
    assert status == 503 and body["status"] == "error"
