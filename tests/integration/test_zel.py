"""The Zel service end to end: the running binary against our stub service over
HTTPS (test CA in cacert.pem), reached through the endpoint override."""
import base64
import calendar
import json
import os
import re
import shutil
import subprocess
import threading
import time
import urllib.request

import numpy as np
import pytest

import audio_gen as gen
from conftest import config_with, free_port
from netaudio import stream_udp
from smtp_server import SmtpServer, make_certificate
from webtools import port_open, wait_for
from zel_stub import HANG, Reply, ZelStub, make_ca_and_certificate, pager_group, sync_answer

API_KEY = "ZKEY-7f3a9"
CLIENT_KEY = "TestClientKey0000000ab"
need_speech = pytest.mark.skipif(not gen.have_speech_tools(), reason="espeak-ng and sox are needed")


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    return make_ca_and_certificate(tmp_path_factory.mktemp("zel-ca"))


@pytest.fixture
def zel(certificates):
    stub = ZelStub(*certificates)
    yield stub
    stub.stop()


class Station:
    """The binary on UDP input with a Zel API key, its endpoint the stub."""

    def __init__(self, workdir, stub, trust=True, **settings):
        self.workdir, self.udp_port = workdir, free_port()
        self.web_port = free_port()
        if trust:
            shutil.copy(stub.ca, workdir.path / "cacert.pem")
        workdir.write("config.cfg", config_with(
            zel_api_key=API_KEY, udp_audio_enabled=1, input_device_name="UDP Audio Input",
            udp_audio_port=self.udp_port, gui_remote_access_port=self.web_port, **settings))
        env = dict(os.environ, HARKWELL_ZEL_ENDPOINT_PROD=stub.url, HARKWELL_ZEL_CLIENT_KEY=CLIENT_KEY,
                   HARKWELL_CACERT_URL="")
        # The console output goes to a file: nobody reads a pipe while pages stream.
        self.console = open(workdir.path / "console.txt", "w")
        self.proc = subprocess.Popen([str(workdir.exe)], cwd=workdir.path, stdout=self.console,
                                     stderr=subprocess.STDOUT, env=env)

    def wait_reading(self, timeout=40):
        """Until the detection loop reads frames."""
        if not wait_for(lambda: "Audio below threshold" in self.workdir.log() or self.proc.poll() is not None,
                        timeout=timeout) or self.proc.poll() is not None:
            raise AssertionError(self.workdir.log()[-3000:])

    def wait_log(self, text, timeout=60):
        assert wait_for(lambda: text in self.workdir.log(), timeout=timeout), \
            f"no {text!r} in log:\n{self.workdir.log()[-3000:]}"

    def stream(self, samples):
        t = threading.Thread(target=stream_udp, args=(samples, self.udp_port), daemon=True)
        t.start()
        return t

    def deliveries(self):
        """{channel: state} of the Zel deliveries of the newest alert once none is pending; {} before."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.web_port}/api/history", timeout=10) as r:
                alerts = json.load(r)["alerts"]
        except OSError:
            return {}
        found = {d["channel"]: d["state"] for a in alerts[:1] for p in a["pages"] for d in p["deliveries"]
                 if d["channel"].startswith("zel_")}
        return {} if "pending" in found.values() else found

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.console.close()


@pytest.fixture
def stations():
    started = []
    yield started
    for s in started:
        s.stop()


def page_with_speech(a, b, words, tmp_path, name):
    return np.concatenate([gen.two_tone(a, b, rate=gen.RATE),
                           0.6 * gen.speech(words, tmp_path, name=name), gen.silence(1.0)])


OLD_TONES = """[Tone5]
description = Old name
zel_tone_id = g1
atone = 700
btone = 800
email_subject = [d] page
alert_command = old.sh
exclude_from = 22:00
exclude_to = 23:00

[Local9]
description = Hand made
atone = 1000
btone = 1500
"""

SERVICE_OWNED = """zel_subscriber_id = 42
tone_tolerance = 0.02
release_time = 2
record_seconds = 4
playback_during_record = 0
ignore_after = 30
record_delay = 0
post_email_command = None
"""

SYNCED_TONES = ("[Tone1]\nemail_subject = [d] page\nexclude_from = 22:00\nexclude_to = 23:00\n"
                "description = Station 1\nzel_tone_id = g1\n" + SERVICE_OWNED +
                "alert_command = None\natone = 853.2\natonelength = 1\nbtone = 960.0\nbtonelength = 3\n"
                "gaplength = 0\n\n"
                "[FiveTone1]\ndescription = Five 1\nzel_tone_id = f1\n" + SERVICE_OWNED +
                "code = 12A45\nalert_command = notify.sh\natone = 5000\natonelength = 1\nbtone = 15000\n"
                "btonelength = 3\ngaplength = 0\n\n")

GROUPS = [pager_group("g1", "Station 1", "ab tone", atone=853.2, btone=960.0, atonelength=1, btonelength=3),
          pager_group("f1", "Five 1", "ab tone", atone=5000, btone=15000, atonelength=1, btonelength=3,
                      alert_command="12A45 - notify.sh")]


def utc_seconds(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


@need_speech
def test_synchronised_tone_set_page_sends_prealert_then_audio(workdir, zel, stations, tmp_path):
    workdir.write("tones.cfg", OLD_TONES)
    zel.script("sync", sync_answer(GROUPS, "840"))
    zel.script("prealert", {"data": {"addAlert": {"_id": "pre-77", "textAlert": None, "pagerGroup": ["g1"],
                                                  "subscriberId": 42}}})
    station = Station(workdir, zel)
    stations.append(station)
    station.wait_reading()

    # Start-up synchronisation: local keys kept, the local section gone, five-tone placeholder decoded.
    [sync] = zel.of("sync")
    assert sync.path == "/hkw"
    assert sync.headers["content-type"] == "application/json"
    assert sync.headers["secretkey"] == CLIENT_KEY
    assert sync.headers["authorization"] == "HKWApiKey " + API_KEY
    assert workdir.read("tones.cfg") == SYNCED_TONES
    station.wait_log("Updated ToneConfigDict with 2 tone sets")
    assert "Updated 2 pager groups from API" in workdir.log()

    started = time.time()
    sender = station.stream(np.concatenate([
        gen.silence(1.0), page_with_speech(853.2, 960.0, "Engine one, respond to the school.", tmp_path, "s1"),
        gen.silence(5.0)]))
    [prealert] = zel.wait_for("prealert", timeout=60)
    assert 'pagerGroup: ["g1"]' in prealert.query
    sent = utc_seconds(re.search(r'hkwReceivedDate:\s*"([^"]+)"', prealert.query).group(1))
    # The page's own time, to the second: the alert's log line shows it in local time.
    assert started - 1 <= sent <= prealert.received
    assert f"Alert detected: Station 1 at {time.strftime('%H:%M:%S on %m/%d/%y', time.localtime(sent))}" \
        in workdir.log()

    [audio] = zel.wait_for("audio", timeout=90)
    assert re.search(r'_id:\s*"pre-77"', audio.query)
    assert 'pagerGroup: ["g1"]' in audio.query
    assert re.search(r'hkwReceivedDate:\s*"([^"]+)"', audio.query).group(1) == \
        re.search(r'hkwReceivedDate:\s*"([^"]+)"', prealert.query).group(1)
    [mp3] = sorted((workdir.path / "audio").glob("Station_1_*.mp3"))
    encoded = re.search(r'audio:\s*"([^"]*)"', audio.query).group(1)
    assert base64.b64decode(encoded, validate=True) == mp3.read_bytes()
    station.wait_log("successfully sent Zel audio alert")
    sender.join(timeout=30)
    assert API_KEY not in workdir.log()
    assert len(zel.of("audio")) == 1
    # Both are on record with the page.
    assert wait_for(lambda: len(station.deliveries()) == 2, timeout=30), station.deliveries()
    assert station.deliveries() == {"zel_prealert": "sent", "zel_audio": "sent"}


def test_unknown_pair_becomes_one_pager_group_and_is_not_reported_again(workdir, zel, stations):
    zel.script("sync", sync_answer(GROUPS[:1]))
    station = Station(workdir, zel)
    stations.append(station)
    station.wait_reading()

    page = np.concatenate([gen.two_tone(1123.0, 1587.0, 1.0, 2.0), gen.silence(7.0)])
    sender = station.stream(np.concatenate([gen.silence(1.0), page, page]))
    [save] = zel.wait_for("savePagerGroup", timeout=60)
    station.wait_log("Zel synthetic ToneConfigDict bridge installed for")
    sender.join(timeout=60)

    name = re.search(r'name:\s*"([^"]*)"', save.query).group(1)
    a, b = map(int, re.fullmatch(r"(\d+) - (\d+) ab tone Autodetected", name).groups())
    assert abs(a - 1123) <= 11 and abs(b - 1587) <= 16
    assert f"atone: {a}," in save.query and f"btone: {b}," in save.query
    assert "subscriberId: 42" in save.query and "Subscribers: [42]" in save.query
    log = workdir.log()
    assert log.count("Unknown A-B tone detected") == 1, log[-3000:]
    # The second page was looked at and found configured.
    assert "Checking if" in log[log.index("bridge installed"):]
    assert f"{name} Tone Set Found" not in log
    assert len(zel.of("savePagerGroup")) == 1


@pytest.mark.parametrize("case", ["http 500", "not json", "untrusted"])
def test_failed_synchronisation_keeps_and_reloads_the_tone_file(workdir, zel, stations, case):
    workdir.write("tones.cfg", OLD_TONES)
    if case == "http 500":
        zel.script("sync", Reply(500, "down"))
    elif case == "not json":
        zel.script("sync", Reply(200, "<html>maintenance</html>"))
    station = Station(workdir, zel, trust=case != "untrusted")
    stations.append(station)
    station.wait_log("Updated ToneConfigDict with 2 tone sets")
    log = workdir.log()
    assert "Error while updating tone info from Zel" in log
    assert {"http 500": "Query failed to run by returning code of 500. query { getMutualPagerGroupsList",
            "not json": "Zel API response body was not valid JSON",
            "untrusted": "Zel API query failed"}[case] in log
    assert workdir.read("tones.cfg") == OLD_TONES
    assert len(zel.of("sync")) == (0 if case == "untrusted" else 1)
    assert API_KEY not in log


@pytest.fixture
def mail_server(tmp_path):
    server = SmtpServer("plain", free_port(), *make_certificate(tmp_path))
    server.start()
    yield server
    server.stop()


@need_speech
def test_service_that_never_answers_holds_up_neither_pages_nor_mail(workdir, zel, stations, mail_server, tmp_path):
    workdir.write("tones.cfg", "[Tone1]\ndescription = Station 1\natone = 853.2\nbtone = 960.0\n"
                               "atonelength = 1.0\nbtonelength = 3.0\nrecord_seconds = 4\nzel_tone_id = g1\n"
                               "mp3_Emails = crew@example.com\n")
    for op in ("sync", "prealert", "audio"):
        zel.script(op, HANG)
    station = Station(workdir, zel, **mail_server.settings())
    stations.append(station)
    # The start-up synchronisation gives up after its time-out; the local file is read.
    station.wait_reading(timeout=90)
    assert "Zel API query failed" in workdir.log()

    sender = station.stream(np.concatenate([
        gen.silence(1.0), page_with_speech(853.2, 960.0, "Medic two, respond.", tmp_path, "s2"), gen.silence(5.0)]))
    station.wait_log("Station 1 Tone Set Found")
    assert wait_for(lambda: any(d.rcpts == ["crew@example.com"] for d in mail_server.delivered), timeout=90), \
        workdir.log()[-3000:]
    [mp3] = sorted((workdir.path / "audio").glob("Station_1_*.mp3"))
    [mail] = [d for d in mail_server.delivered if d.rcpts == ["crew@example.com"]]
    _, attachment = mail.message.iter_parts()
    assert attachment.get_payload(decode=True) == mp3.read_bytes()
    assert len(zel.of("prealert")) == 1  # sent once, still unanswered
    sender.join(timeout=30)
    assert port_open(station.web_port)
