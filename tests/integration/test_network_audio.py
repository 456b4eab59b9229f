"""Network audio input on the running program: raw PCM datagrams and RTP from a
real ffmpeg sender, found by the detection loop; the status, settings and
control routes."""
import json
import socket
import subprocess
import threading
import time

import numpy as np
import pytest

import audio_gen as gen
from conftest import free_port
from webtools import Server, wait_for

TONES = """
[Tone1]
description = Station 1
atone = 853.2
btone = 960.0
atonelength = 1.0
btonelength = 3.0
"""


def page(rate):
    return np.concatenate([gen.silence(1.0, rate), gen.two_tone(853.2, 960.0, rate=rate), gen.silence(2.0, rate)])


def pcm_bytes(samples):
    return np.clip(np.asarray(samples) * 32767.0, -32768, 32767).astype("<i2").tobytes()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def send(port, data):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(data, ("127.0.0.1", port))


def stream_in_real_time(port, data, block_bytes, rate, extra=None):
    """Datagrams of `block_bytes` at the pace of the audio; `extra` (index,
    bytes) slips one more datagram in."""
    start = time.monotonic()
    per_block = block_bytes / 2 / rate
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for i, offset in enumerate(range(0, len(data), block_bytes)):
            delay = start + i * per_block - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            s.sendto(data[offset:offset + block_bytes], ("127.0.0.1", port))
            if extra and extra[0] == i:
                s.sendto(extra[1], ("127.0.0.1", port))


@pytest.fixture
def rtp_sender(tmp_path):
    """Starts ffmpeg RTP senders; every one is stopped at the end of the test."""
    procs = []

    def start(samples, rate, port, paced=True):
        wav = gen.write_wav(tmp_path / f"page-{len(procs)}.wav", samples, rate)
        if paced:
            # One 160-sample PCMU packet every 20 ms, as a radio gateway sends.
            args = ["-i", str(wav), "-af", "aresample=8000,asetnsamples=n=160:p=0,arealtime", "-ac", "1",
                    "-acodec", "pcm_mulaw", "-packetsize", "172"]
        else:
            # Plain -re: bursts with payloads of up to 1460 bytes.
            args = ["-re", "-i", str(wav), "-ar", "8000", "-ac", "1", "-acodec", "pcm_mulaw"]
        proc = subprocess.Popen(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", *args, "-f", "rtp",
                                 f"rtp://127.0.0.1:{port}"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        procs.append(proc)
        return proc

    yield start
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait(timeout=10)
        p.stderr.close()


def start_server(workdir, **settings):
    workdir.write("tones.cfg", TONES)
    server = Server(workdir, **settings)
    assert wait_for(lambda: "UDP Audio Source started successfully" in workdir.log() or
                    "RTP listener started" in workdir.log()), workdir.log()[-3000:]
    return server


def status(server):
    code, body = server.get_json("/api/udp_audio_status")
    assert code == 200
    return body


def test_page_streamed_as_20ms_datagrams_is_found_and_odd_datagrams_only_counted(workdir):
    port = free_udp_port()
    server = start_server(workdir, udp_audio_port=port)
    try:
        data = pcm_bytes(page(gen.RATE))
        # 220 samples: 20 ms at 11025 Hz; one odd datagram in the middle of the B tone.
        stream_in_real_time(port, data, 440, gen.RATE, extra=(150, b"\x01" * 321))
        assert wait_for(lambda: "Station 1 Tone Set Found" in workdir.log(), timeout=10), workdir.log()[-3000:]
        assert workdir.log().count("Station 1 Tone Set Found") == 1
        # The receive loop takes a frame's datagrams at a time: the last ones
        # may still wait in the socket when the page is found.
        sent = len(range(0, len(data), 440)) + 1
        assert wait_for(lambda: status(server)["packets_received"] >= sent, timeout=10), status(server)
        s = status(server)
        assert s["packets_dropped"] == 1
        assert s["packets_received"] == sent
        assert s["subscribers"] >= 1  # the loop, and the alert's recording while it runs
        assert "Error processing audio packet" in workdir.log()
    finally:
        server.stop()


def test_a_flood_of_malformed_datagrams_leaves_the_log_small(workdir):
    port = free_udp_port()
    server = start_server(workdir, udp_audio_port=port)
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for _ in range(20000):
                s.sendto(b"\x01\x02\x03", ("127.0.0.1", port))
        # Some of the flood may be lost in the socket buffer; what arrived is counted.
        assert wait_for(lambda: status(server)["packets_dropped"] > 1000)
        s = status(server)
        assert s["packets_dropped"] == s["packets_received"]
        log = workdir.log()
        assert log.count("Error processing audio packet") == 5
    finally:
        server.stop()


@pytest.mark.parametrize("paced", [True, False], ids=["gateway-pacing", "plain-re-bursts"])
def test_rtp_page_from_ffmpeg_is_found_at_8000_hz(workdir, rtp_sender, paced):
    port = free_udp_port()
    server = start_server(workdir, input_device_name="RTP via UDP", rtp_console_port=port,
                          audio_sample_rate=44100)
    try:
        s = status(server)
        assert (s["protocol"], s["sample_rate"], s["status"], s["console_port"]) == ("rtp", 8000, "running", port)
        sender = rtp_sender(page(gen.RATE), gen.RATE, port, paced)
        assert wait_for(lambda: "Station 1 Tone Set Found" in workdir.log(), timeout=20), workdir.log()[-3000:]
        sender.wait(timeout=20)
        assert sender.returncode == 0, sender.stderr.read()
        s = status(server)
        assert s["packets_received"] > 0 and s["packets_dropped"] == 0
        assert "Using optimal chunk size: 2048 samples for 8000Hz" in workdir.log()
    finally:
        server.stop()


def test_status_settings_and_control_routes(workdir):
    port = free_udp_port()
    server = start_server(workdir, udp_audio_port=port)
    try:
        s = status(server)
        assert s == {"enabled": True, "protocol": "raw", "input_device": "UDP Audio Input", "port": port,
                     "bind_address": "0.0.0.0", "console_port": 0, "radio_port": 0, "multicast_group": "",
                     "sample_rate": 11025, "buffer_duration": 2.0, "packets_received": 0, "packets_dropped": 0,
                     "subscribers": 1, "max_queue_size": 22050, "last_packet_time": 0, "active": False,
                     "status": "running"}

        send(port, b"\x00\x01" * 160)
        assert wait_for(lambda: status(server)["active"])

        # Settings are reported at once and used at the next start.
        new_port = free_udp_port()
        code, answer = server.post_json("/api/udp_audio_settings", {"port": str(new_port), "sample_rate": 16000})
        assert (code, answer) == (200, {"status": "success", "message": "UDP audio settings updated"})
        assert (status(server)["port"], status(server)["sample_rate"]) == (new_port, 16000)
        send(port, b"\x00\x01" * 160)
        assert wait_for(lambda: status(server)["packets_received"] == 2)

        # Members before a bad one stay taken.
        code, answer = server.post_json("/api/udp_audio_settings", {"radio_port": "abc", "console_port": 5004})
        assert code == 200
        assert answer == {"status": "error",
                          "message": 'Failed to update UDP audio settings: invalid integer for radio_port: "abc"'}
        assert status(server)["console_port"] == 5004
        # A body that is not JSON at all is the route's own error; one that is not
        # even sent as JSON is refused by the server before any route.
        code, _, raw = server.request("POST", "/api/udp_audio_settings", "port=1",
                                      {"Content-Type": "application/json"})
        assert code == 200 and json.loads(raw)["status"] == "error"
        code, _, raw = server.request("POST", "/api/udp_audio_settings", "port=1", {"Content-Type": "text/plain"})
        assert code == 415 and json.loads(raw)["status"] == "error"

        code, answer = server.post_json("/api/udp_audio_control", {"action": "start"})
        assert answer == {"status": "success", "message": f"UDP audio source started on port {new_port}"}
        assert f"udp_audio_port = {new_port}" in workdir.read("config.cfg")
        s = status(server)
        assert (s["status"], s["packets_received"], s["max_queue_size"]) == ("running", 0, 32000)
        send(new_port, b"\x00\x01" * 160)
        assert wait_for(lambda: status(server)["packets_received"] == 1)

        assert server.post_json("/api/udp_audio_control", {"action": "stop"})[1] == {
            "status": "success", "message": "UDP audio source stopped"}
        assert server.post_json("/api/udp_audio_control", {"action": "stop"})[1] == {
            "status": "info", "message": "UDP audio source already stopped"}
        assert status(server)["status"] == "stopped"
        assert server.post_json("/api/udp_audio_control", {"action": "pause"})[1] == {
            "status": "error", "message": 'Invalid action. Use "start" or "stop"'}
    finally:
        server.stop()


def test_selecting_rtp_input_through_the_device_route(workdir):
    server = start_server(workdir, udp_audio_port=free_udp_port())
    try:
        code, answer = server.post_json("/api/audio_input_device", {"value": "RTP via UDP"})
        assert (code, answer) == (200, {"status": "success",
                                        "message": "RTP via UDP selected. Configure settings below and click Start."})
        config = workdir.read("config.cfg")
        assert "input_device_name = RTP via UDP" in config and "audio_sample_rate = 8000" in config
        assert status(server)["protocol"] == "rtp"
        code, answer = server.post_json("/api/audio_output_device", {"value": "No Such Speaker"})
        assert answer["status"] == "error"
        assert answer["message"].startswith("Failed to switch to device 'No Such Speaker': ")
    finally:
        server.stop()
