"""Webhooks and push against local HTTP(S) servers of the test's own: each
format's body, the tone-set filter, three attempts on failure, HTTPS verified
against cacert.pem, and none of it holding up the page."""
import json
import shutil
import threading

import numpy as np
import pytest

import audio_gen as gen
from conftest import free_port
from netaudio import stream_udp
from smtp_server import make_certificate
from webhook_server import WebhookServer
from webtools import Server, wait_for

pytestmark = pytest.mark.skipif(not gen.have_speech_tools(), reason="espeak-ng and sox are needed")

TONES = """
[Tone1]
description = Station 1
atone = 853.2
btone = 960.0
atonelength = 1.0
btonelength = 3.0
record_seconds = 3
"""


@pytest.fixture
def servers(tmp_path):
    for name in ("trusted", "untrusted"):
        (tmp_path / name).mkdir()
    trusted = make_certificate(tmp_path / "trusted")
    untrusted = make_certificate(tmp_path / "untrusted")
    made = dict(json=WebhookServer(cert=trusted), push=WebhookServer(), chat=WebhookServer(),
                failing=WebhookServer(status=500), untrusted=WebhookServer(cert=untrusted),
                hanging=WebhookServer(hang=True))
    made["trusted_cert"] = trusted[0]
    yield made
    for s in made.values():
        if isinstance(s, WebhookServer):
            s.stop()


def webhook_sections(s):
    hooks = [(s["json"].url + "/all", "json", ""),
             (s["push"].url + "/topic", "push", "Station 1"),
             (s["chat"].url + "/chat", "chat", "Other"),
             (s["failing"].url + "/fail", "json", "Station 1"),
             (s["untrusted"].url + "/x", "push", ""),
             (s["hanging"].url + "/hang", "json", "")]
    return "".join(f"\n[Webhook{n}]\nurl = {u}\nformat = {f}\ntone_sets = {t}\nlink_url = http://station.example:8080\n"
                   for n, (u, f, t) in enumerate(hooks, 1))


def webhook_deliveries(server):
    status, body = server.get_json("/api/history")
    if status != 200 or not body["alerts"]:
        return {}
    return {d["target"].split()[0]: d for p in body["alerts"][0]["pages"] for d in p["deliveries"]
            if d["channel"] == "webhook"}


def test_webhooks_send_each_format_filter_by_tone_set_and_retry(workdir, servers, tmp_path):
    workdir.path.joinpath("audio").mkdir(exist_ok=True)
    shutil.copy(servers["trusted_cert"], workdir.path / "cacert.pem")
    workdir.write("tones.cfg", TONES)
    port = free_port()
    server = Server(workdir, udp_audio_port=port, extra_config=webhook_sections(servers))
    try:
        assert wait_for(lambda: "Audio below threshold" in workdir.log(), timeout=30), workdir.log()[-3000:]
        # The settings page's list shows the sections as they are stored.
        status, listed = server.get_json("/api/webhooks")
        assert status == 200 and [h["format"] for h in listed["webhooks"]] == \
            ["json", "push", "chat", "json", "push", "json"]

        audio = np.concatenate([gen.silence(1.0), gen.two_tone(853.2, 960.0, rate=gen.RATE),
                                0.6 * gen.speech("Engine one respond.", tmp_path, name="s1"), gen.silence(4.0)])
        sender = threading.Thread(target=stream_udp, args=(audio, port), daemon=True)
        sender.start()

        def settled():
            d = webhook_deliveries(server)
            return d if all(d.get(f"Webhook{n}", {}).get("state") in ("sent", "failed")
                            for n in (1, 2, 4, 5)) and len(servers["push"].received()) == 2 else None

        assert wait_for(settled, timeout=90), (webhook_deliveries(server), workdir.log()[-3000:])
        sender.join(timeout=60)
        deliveries = settled()
        status, body = server.get_json("/api/history")
        alert = body["alerts"][0]
        # The page was recorded and made its MP3 while a webhook still hung.
        assert alert["recording"]["state"] == "completed" and alert["recording_url"]
        assert deliveries["Webhook6"]["state"] == "pending"

        # json: every event of the page as JSON, over HTTPS verified against cacert.pem.
        events = [json.loads(p.body) for p in servers["json"].received()]
        kinds = [e["event"] for e in events]
        for kind in ("detection", "alert_started", "recording_started", "recording_ended", "audio_file"):
            assert kind in kinds, kinds
        assert all(p.headers["content-type"] == "application/json" for p in servers["json"].received())
        [mp3] = [e for e in events if e["event"] == "audio_file"]
        assert mp3["recording_url"] == "http://station.example:8080/audio/" + mp3["file"]
        assert not any(e["event"] == "delivery" and e["channel"] == "webhook" for e in events)

        # push: the page and its recording, with title, priority and click link.
        page, ready = servers["push"].received()
        assert page.body.decode().startswith("Station 1 page received at ")
        assert page.headers["title"] == "Station 1 page" and page.headers["priority"] == "high"
        assert page.headers["click"] == "http://station.example:8080/history.html"
        assert ready.headers["title"] == "Station 1 recording"
        assert ready.headers["click"] == "http://station.example:8080/audio/" + mp3["file"]
        assert page.headers["content-type"].startswith("text/plain")

        # chat: filtered out by its tone sets.
        assert servers["chat"].received() == []

        # A server answering 500: three attempts about 5 s apart, failed in the history.
        assert len(servers["failing"].received()) >= 3
        failed = deliveries["Webhook4"]
        assert failed["state"] == "failed" and failed["attempts"] == 3 and failed["reason"] == "HTTP 500"
        assert failed["done"] - failed["queued"] >= 9.5
        # An HTTPS server whose certificate is not trusted gets nothing.
        assert servers["untrusted"].received() == []
        assert deliveries["Webhook5"]["state"] == "failed"
        assert "certificate" in deliveries["Webhook5"]["reason"].lower(), deliveries["Webhook5"]
        assert deliveries["Webhook2"]["target"] == "Webhook2 " + servers["push"].url
    finally:
        server.stop()
