"""MQTT against Debian's mosquitto broker started by the test: Home Assistant
discovery retained, the tone set's sensor going on and off with an alert,
reconnection after the broker restarts, and the last will when Harkwell dies."""
import json
import shutil
import subprocess
import threading
import time

import numpy as np
import pytest

import audio_gen as gen
from conftest import free_port
from netaudio import stream_udp
from webtools import Server, wait_for

pytestmark = [pytest.mark.skipif(not shutil.which("mosquitto"), reason="mosquitto is needed"),
              pytest.mark.skipif(not gen.have_speech_tools(), reason="espeak-ng and sox are needed")]

TONES = """
[Tone1]
description = Station 1
atone = 853.2
btone = 960.0
atonelength = 1.0
btonelength = 3.0
record_seconds = 2
"""


class Broker:
    def __init__(self, directory, port):
        self.conf = directory / "mosquitto.conf"
        self.conf.write_text(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        self.port = port
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", str(self.conf)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        assert wait_for(lambda: subprocess.run(["mosquitto_pub", "-p", str(self.port), "-t", "probe", "-m", "x"],
                                               capture_output=True).returncode == 0, timeout=10)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class Watcher:
    """mosquitto_sub on every topic: (retained, topic, payload) as they arrive."""

    def __init__(self, port):
        self.proc = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", "harkwell/#", "-t", "homeassistant/#",
                                      "-F", "%r %t %p"], stdout=subprocess.PIPE, text=True)
        self.messages = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            retained, topic, payload = (line.rstrip("\n").split(" ", 2) + [""])[:3]
            with self.lock:
                self.messages.append((retained == "1", topic, payload))

    def seen(self, topic, payload=None):
        with self.lock:
            return [m for m in self.messages if m[1] == topic and (payload is None or m[2] == payload)]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path, free_port())
    b.start()
    yield b
    b.stop()


def test_discovery_sensor_reconnect_and_last_will(workdir, broker, tmp_path):
    workdir.write("tones.cfg", TONES)
    port = free_port()
    server = Server(workdir, udp_audio_port=port, instance_id="Hall 1",
                    extra_config=f"\n[MQTT]\nserver = 127.0.0.1\nport = {broker.port}\n")
    watchers = []
    try:
        assert wait_for(lambda: "MQTT connected" in workdir.log(), timeout=30), workdir.log()[-3000:]
        base, sensor = "harkwell/hall_1", "harkwell/hall_1/tone_set/station_1"
        config_topic = "homeassistant/binary_sensor/harkwell_hall_1/station_1/config"
        w = Watcher(broker.port)
        watchers.append(w)
        # Retained: the discovery config, availability and the sensor at rest.
        assert wait_for(lambda: w.seen(config_topic) and w.seen(f"{sensor}/state", "OFF")
                        and w.seen(f"{base}/availability", "online"), timeout=10), w.messages
        [(retained, _, payload)] = w.seen(config_topic)
        config = json.loads(payload)
        assert retained and config["state_topic"] == f"{sensor}/state"
        assert config["name"] == "Station 1" and config["availability_topic"] == f"{base}/availability"
        assert config["device"]["identifiers"] == ["harkwell_hall_1"]

        audio = np.concatenate([gen.silence(1.0), gen.two_tone(853.2, 960.0, rate=gen.RATE),
                                0.6 * gen.speech("Engine one respond.", tmp_path, name="s1"), gen.silence(3.0)])
        sender = threading.Thread(target=stream_udp, args=(audio, port), daemon=True)
        sender.start()
        # On while the alert records, with the page's attributes; off when it ends.
        assert wait_for(lambda: w.seen(f"{sensor}/state", "ON"), timeout=30), workdir.log()[-3000:]
        [(_, _, page)] = w.seen(f"{base}/page")
        assert json.loads(page)["event"] == "alert_started" and json.loads(page)["description"] == "Station 1"
        assert wait_for(lambda: len(w.seen(f"{sensor}/state", "OFF")) == 2, timeout=60), workdir.log()[-3000:]
        assert [json.loads(p)["event"] for _, _, p in w.seen(f"{base}/alert")] == \
            ["alert_started", "recording_started", "recording_ended"]
        assert wait_for(lambda: w.seen(f"{base}/recording"), timeout=30)
        assert wait_for(lambda: any(json.loads(p)["recording_url"] for _, _, p in w.seen(f"{sensor}/attributes")),
                        timeout=30)
        sender.join(timeout=60)

        # The page message is on record as one of the page's deliveries.
        def mqtt_deliveries():
            status, body = server.get_json("/api/history")
            if status != 200 or not body["alerts"]:
                return []
            return [(d["kind"], d["target"], d["state"]) for p in body["alerts"][0]["pages"]
                    for d in p["deliveries"] if d["channel"] == "mqtt"]

        assert wait_for(mqtt_deliveries, timeout=30), workdir.log()[-3000:]
        assert mqtt_deliveries() == [("page", f"{base}/page", "sent")]

        # The broker restarts (and forgets everything): Harkwell comes back and announces again.
        broker.stop()
        broker.start()
        w2 = Watcher(broker.port)
        watchers.append(w2)
        assert wait_for(lambda: w2.seen(config_topic) and w2.seen(f"{base}/availability", "online"),
                        timeout=60), workdir.log()[-3000:]

        # Killed without a word: the broker publishes the last will.
        server.proc.kill()
        server.proc.wait(timeout=10)
        assert wait_for(lambda: w2.seen(f"{base}/availability", "offline"), timeout=60 + 45)
    finally:
        for w in watchers:
            w.stop()
        server.stop()
