"""Health, metrics and the service manager's readiness and watchdog, on the real
binary fed a page over UDP, then with its detection loop held still."""
import json
import re
import socket
import threading
import time

from prometheus_client.parser import text_string_to_metric_families

from audio_gen import silence, two_tone
from netaudio import stream_udp
from webtools import Server, wait_for

TONES = "[Tone1]\ndescription = Station 1\natone = 853.2\nbtone = 960.0\natonelength = 1.0\n" \
        "btonelength = 3.0\nignore_after = 30\nrecord_seconds = 1\n"


def metrics(server):
    status, headers, body = server.request("GET", "/metrics")
    assert status == 200
    assert headers["content-type"].startswith("text/plain; version=0.0.4")
    samples = {}
    for family in text_string_to_metric_families(body.decode()):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples


def health(server):
    status, _, body = server.request("GET", "/healthz")
    return status, json.loads(body)


class NotifySocket:
    """The service manager's end of NOTIFY_SOCKET, read all along as the service
    manager does: a full socket would hold the detection loop in its ping."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.sock.settimeout(0.2)
        self.messages = []
        self.lock = threading.Lock()
        self.closed = False
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while not self.closed:
            try:
                message = self.sock.recv(4096).decode()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.messages.append(message)

    def received(self):
        with self.lock:
            return list(self.messages)

    def clear(self):
        with self.lock:
            self.messages.clear()

    def wait_for(self, text, timeout=20):
        return wait_for(lambda: any(text in m for m in self.received()), timeout)


def test_health_metrics_and_watchdog_follow_the_detection_loop(workdir, tmp_path):
    notify = NotifySocket(tmp_path / "notify")
    stall = tmp_path / "stall"
    workdir.write("tones.cfg", TONES)
    server = Server(workdir, instance_id='Station "A"',
                    env={"NOTIFY_SOCKET": str(tmp_path / "notify"), "WATCHDOG_USEC": "900000",
                         "HARKWELL_TEST_STALL_FILE": str(stall)})
    try:
        assert notify.wait_for("READY=1"), notify.messages
        assert notify.wait_for("WATCHDOG=1"), notify.messages
        assert wait_for(lambda: health(server)[0] == 200)
        assert health(server)[1]["status"] == "ok"

        port = int(re.search(r"udp_audio_port = (\d+)", workdir.read("config.cfg")).group(1))
        stream_udp(list(two_tone(853.2, 960.0, 1.0, 3.0)) + list(silence(0.6)), port)
        assert wait_for(lambda: "Station 1 Tone Set Found" in workdir.log()), workdir.log()[-2000:]
        assert wait_for(lambda: metrics(server).get(("harkwell_alerts_total", (("kind", "abTone"),))) == 1)

        m = metrics(server)
        assert m[("harkwell_info", (("instance_id", 'Station "A"'), ("version", "77")))] == 1
        assert m[("harkwell_pages_total", (("kind", "abTone"),))] == 1
        assert m[("harkwell_datagrams_received_total", (("source", "raw"),))] > 100
        assert m[("harkwell_datagrams_dropped_total", (("source", "raw"),))] == 0
        passes = m[("harkwell_passes_total", ())]
        assert passes > 10 and m[("harkwell_frames_total", ())] >= passes
        assert abs(m[("harkwell_pass_seconds_count", ())] - passes) <= 1
        assert m[("harkwell_pass_seconds_bucket", (("le", "+Inf"),))] == m[("harkwell_pass_seconds_count", ())]
        assert m[("harkwell_pass_seconds_bucket", (("le", "0.1"),))] > 0
        assert m[("harkwell_uptime_seconds", ())] > 0
        assert m[("harkwell_task_queue_length", ())] >= 0
        assert m[("harkwell_socketio_clients", ())] == 0

        # The stream has ended: with no audio at all the loop still completes
        # passes (at a frame's pace), so health stays ok and the watchdog fed.
        assert wait_for(lambda: not json.loads(server.request("GET", "/api/udp_audio_status")[2])["active"])
        passes = metrics(server)[("harkwell_passes_total", ())]
        assert wait_for(lambda: metrics(server)[("harkwell_passes_total", ())] >= passes + 3)
        status, body = health(server)
        assert status == 200 and body["status"] == "ok", body
        notify.clear()
        assert notify.wait_for("WATCHDOG=1")

        # A loop that stops completing passes: no more watchdog pings, and
        # /healthz turns 503 with the age of the last pass.
        stall.write_text("")
        assert wait_for(lambda: health(server)[0] == 503, timeout=30)
        status, body = health(server)
        assert body["status"] == "stalled" and body["last_pass_age"] > 5
        notify.clear()
        time.sleep(1.0)  # longer than the watchdog interval: a live loop would have pinged
        assert not any("WATCHDOG=1" in msg for msg in notify.received())

        stall.unlink()
        assert notify.wait_for("WATCHDOG=1")
        assert wait_for(lambda: health(server)[0] == 200)
    finally:
        notify.closed = True
        server.stop()
