"""Device topology refresh on the real binary with a user-mode PulseAudio:
sinks loaded while the program runs reach the device lists by themselves,
after the alerts; the refresh route answers and refuses as the page expects."""
import json
import subprocess
import threading

import numpy as np
import pytest

from audio_fixtures import PulseServer, have
from audio_gen import noise, silence, two_tone
from conftest import config_with, free_port
from netaudio import stream_udp
from webtools import port_open, wait_for

pytestmark = pytest.mark.skipif(not (have("pulseaudio") and have("pactl")), reason="PulseAudio needed")

AUTO = "Audio topology refresh completed (pulse_device_notification)"


@pytest.fixture
def pulse(tmp_path):
    server = PulseServer(tmp_path / "pulse").start()
    modules = []

    def load_sink(name):
        r = subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name={name}"], env=server.env,
                           capture_output=True, text=True, check=True)
        modules.append(r.stdout.strip())
        return modules[-1]

    def unload(module):
        subprocess.run(["pactl", "unload-module", module], env=server.env, check=True)

    server.load_sink = load_sink
    server.unload = unload
    yield server
    server.stop()


class Program:
    def __init__(self, workdir, env, **settings):
        self.workdir = workdir
        self.port = free_port()
        workdir.write("config.cfg", config_with(gui_remote_access_port=self.port, log_level="DEBUG", **settings))
        if not (workdir.path / "tones.cfg").exists():
            workdir.write("tones.cfg", "")
        # The console output goes to a file: a pipe nobody reads would stall the program once full.
        with open(workdir.path / "console.txt", "w") as console:
            self.proc = subprocess.Popen([str(workdir.exe)], cwd=workdir.path, env=env, stdout=console,
                                         stderr=subprocess.STDOUT)
        assert wait_for(lambda: port_open(self.port) or self.proc.poll() is not None, timeout=60), workdir.log()
        assert self.proc.poll() is None, workdir.log()[-3000:]

    def request(self, method, path, body=None):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            headers = {"Content-Type": "application/json"} if body is not None else {}
            conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
            r = conn.getresponse()
            return r.status, json.loads(r.read())
        finally:
            conn.close()

    def lists(self):
        status, s = self.request("GET", "/api/squelch_level")
        assert status == 200
        return s[1], s[2]

    def wait_log(self, text, count=1, timeout=60):
        assert wait_for(lambda: self.workdir.log().count(text) >= count or self.proc.poll() is not None,
                        timeout=timeout), f"{text!r} not logged:\n{self.workdir.log()[-4000:]}"
        assert self.proc.poll() is None, self.workdir.log()[-4000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        return self.proc.wait(timeout=30)


def test_sinks_plugged_in_and_pulled_reach_the_lists_once_each(workdir, pulse):
    p = Program(workdir, pulse.env, input_device_name="pulse - testsink.monitor",
                output_device_name="pulse - testsink")
    try:
        p.wait_log("PulseAudio hotplug listener started")
        p.wait_log("Audio stream opened successfully")
        inputs, outputs = p.lists()
        assert "pulse - hotplug.monitor" not in inputs

        module = pulse.load_sink("hotplug")
        p.wait_log(AUTO)
        inputs, outputs = p.lists()
        assert "pulse - hotplug.monitor" in inputs and "pulse - hotplug" in outputs, (inputs, outputs)
        log = p.workdir.log()
        assert "Audio stream restarted successfully after device refresh" in log
        assert "Audio devices refreshed (device change)." not in log  # a status line, not a log line

        pulse.unload(module)
        p.wait_log(AUTO, count=2)
        inputs, outputs = p.lists()
        assert "pulse - hotplug.monitor" not in inputs and "pulse - hotplug" not in outputs
        # Each change gave exactly one refresh, also after the debounce's quiet time has long passed.
        assert not wait_for(lambda: p.workdir.log().count(AUTO) > 2, timeout=3)
        assert p.workdir.log().count("Audio topology refresh (pulse_device_notification): pausing") == 2
    finally:
        assert p.stop() == 0


TONES = "[Tone1]\ndescription = Engine 1\natone = 853.2\nbtone = 960.0\natonelength = 1.0\n" \
        "btonelength = 3.0\nignore_after = 30\nrecord_seconds = 6\nrelease_time = 1\n"


def test_during_an_alert_refreshes_wait_or_are_refused_and_network_input_keeps_its_stream(workdir, pulse):
    udp = free_port()
    workdir.write("tones.cfg", TONES)
    p = Program(workdir, pulse.env, udp_audio_enabled=1, input_device_name="UDP Audio Input", udp_audio_port=udp)
    try:
        p.wait_log("PulseAudio hotplug listener started")
        p.wait_log("Audio below threshold")
        before = p.lists()

        page = np.concatenate([silence(0.5), two_tone(853.2, 960.0), silence(0.3), noise(9.0, 0.2), silence(2.0)])
        sender = threading.Thread(target=stream_udp, args=(page, udp), daemon=True)
        sender.start()
        p.wait_log("starting new alert at", timeout=30)

        status, answer = p.request("POST", "/api/refresh_devices", {})
        assert status == 200
        assert answer == {"status": "error",
                          "message": "Cannot refresh audio devices while alerts are active. "
                                     "Please wait for all alerts to complete.",
                          "reason": "active_alerts"}
        assert p.lists() == before

        pulse.load_sink("during")
        p.wait_log("Deferring automatic audio topology refresh until active alerts complete")
        assert "pulse - during" not in p.lists()[1]

        p.wait_log("RECORDING COMPLETE", timeout=60)
        p.wait_log(AUTO)
        log = p.workdir.log()
        assert log.index("RECORDING COMPLETE") < log.index(AUTO)
        assert log.count(AUTO) == 1
        assert "Skipping audio stream restart because UDP mode is selected" in log
        assert "pulse - during" in p.lists()[1]
        sender.join()

        # Asked for with network input: the lists are rebuilt, no sound-card stream is opened.
        status, answer = p.request("POST", "/api/refresh_devices", {})
        assert answer["status"] == "success", answer
        inputs, outputs = p.lists()
        assert answer["output_devices"] == outputs and "pulse - during" in outputs
        assert answer["input_devices"] == [n for n in inputs if n not in ("UDP Audio Input", "RTP via UDP")]
        assert answer["message"] == (f"Device refresh completed. Found {len(answer['input_devices'])} input and "
                                     f"{len(outputs)} output devices.")
        log = p.workdir.log()
        assert log.count("Skipping audio stream restart because UDP mode is selected") == 2
        assert "Restarting audio stream with refreshed device list..." not in log
        assert log.count(AUTO) == 1
    finally:
        assert p.stop() == 0


def test_the_start_page_shows_the_answer_and_reloads_its_lists(workdir, pulse):
    from pathlib import Path
    p = Program(workdir, pulse.env, udp_audio_enabled=1, input_device_name="UDP Audio Input",
                udp_audio_port=free_port())
    try:
        p.wait_log("PulseAudio hotplug listener started")
        r = subprocess.run(["node", str(Path(__file__).with_name("browser_refresh.js")), f"http://127.0.0.1:{p.port}",
                            "browsersink"], env=pulse.env, capture_output=True, text=True, timeout=240)
        found = json.loads(r.stdout.strip().splitlines()[-1])
        assert r.returncode == 0, found.get("failure") or r.stderr
        assert found["errors"] == []
        assert found["buttonWhileRunning"] == "Refreshing…"
        assert found["buttonAfter"] == "Refresh device list"
        assert found["message"].startswith("Device refresh completed. Found ")
        # The answer reloads the lists, and so does the event that ends every refresh.
        assert found["listLoadsAfterClick"] >= 2
        assert "pulse - browsersink" in found["outputs"]
        assert any(line.endswith("Audio devices refreshed (device change).") for line in found["statusLines"])
    finally:
        assert p.stop() == 0


def test_the_listener_comes_back_with_a_restarted_server(workdir, pulse):
    p = Program(workdir, pulse.env, udp_audio_enabled=1, input_device_name="UDP Audio Input",
                udp_audio_port=free_port())
    try:
        p.wait_log("PulseAudio hotplug listener started")
        pulse.stop()
        p.wait_log("PulseAudio connection lost; automatic audio device refresh paused until it returns")
        pulse.start()
        p.wait_log("PulseAudio connection restored; refreshing audio devices", timeout=30)
        # Devices may have changed while no one listened: one refresh for that ...
        p.wait_log(AUTO)
        # ... and the new connection hears the next change.
        pulse.load_sink("afterrestart")
        p.wait_log(AUTO, count=2)
        assert "pulse - afterrestart" in p.lists()[1]
    finally:
        assert p.stop() == 0
