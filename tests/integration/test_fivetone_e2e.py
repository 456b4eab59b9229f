"""Five-tone pages streamed to the running binary: RTP at 8000 Hz from the real
ffmpeg (one 160-sample packet every 20 ms, as a radio gateway sends) and raw
UDP at 11025 Hz. Each call alerts its own tone set and no other."""
import re
import subprocess

import numpy as np
import pytest

import audio_gen as gen
import fivetone_audio as fa
from conftest import free_port
from netaudio import stream_udp
from webtools import Server, wait_for

# Neighbouring CCIR1 digits lie 75 to 110 Hz apart: pieces across a digit
# boundary read between two tones.
SENT = ["12345", "15787", "67890", "29384"]
# Codes that are not sent; among them what the sent ones would read as if
# 8000 Hz audio were taken for 11025 Hz (1.38 x too high).
NOT_SENT = ["54321", "60CAC", "12346"]


def tones_cfg(codes):
    return "".join(f"[FiveTone{i + 1}]\ndescription = Unit {code}\ncode = {code}\nrecord_seconds = 2\n"
                   f"release_time = 0\n\n" for i, code in enumerate(codes))


def calls(rate):
    parts = [gen.silence(1.0, rate)]
    for i, code in enumerate(SENT):
        parts += [fa.call(code, "CCIR1", rate, 70, amplitude=0.5, phase=i), gen.silence(1.2, rate)]
    return np.concatenate(parts + [gen.silence(1.0, rate)])


def alerted(workdir):
    return re.findall(r"Five-tone set match found: (Unit \w+)", workdir.log())


def expect_each_sent_code_once(workdir):
    want = [f"Unit {c}" for c in SENT]
    ok = wait_for(lambda: len(alerted(workdir)) >= len(want), timeout=20)
    assert ok, alerted(workdir) or workdir.log()[-3000:]
    assert sorted(alerted(workdir)) == sorted(want), alerted(workdir)


def start(workdir, **settings):
    workdir.write("tones.cfg", tones_cfg(SENT + NOT_SENT))
    server = Server(workdir, tone_format="CCIR1", unknown_tone_detection_enabled=0, **settings)
    assert wait_for(lambda: "Audio below threshold" in workdir.log()), workdir.log()[-3000:]
    return server


def test_rtp_calls_at_8000_hz_alert_their_own_tone_sets(workdir, tmp_path):
    port = free_port()
    # The settings name another rate: RTP input is 8000 Hz whatever they say.
    server = start(workdir, input_device_name="RTP via UDP", rtp_console_port=port, audio_sample_rate=11025)
    try:
        wav = gen.write_wav(tmp_path / "calls.wav", calls(8000), 8000)
        sender = subprocess.run(
            ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", str(wav), "-af",
             "aresample=8000,asetnsamples=n=160:p=0,arealtime", "-ac", "1", "-acodec", "pcm_mulaw",
             "-packetsize", "172", "-f", "rtp", f"rtp://127.0.0.1:{port}"],
            capture_output=True, text=True, timeout=60)
        assert sender.returncode == 0, sender.stderr
        expect_each_sent_code_once(workdir)
    finally:
        server.stop()


def test_udp_calls_at_11025_hz_alert_their_own_tone_sets(workdir):
    port = free_port()
    server = start(workdir, udp_audio_port=port, audio_sample_rate=11025)
    try:
        stream_udp(calls(11025), port, rate=11025)
        expect_each_sent_code_once(workdir)
    finally:
        server.stop()
