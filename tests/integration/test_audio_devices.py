"""Sound devices through the real sound library: ALSA file devices and a
user-mode PulseAudio server, in the C++ capture tests and in the program."""
import json
import os
import signal
import subprocess
import time
import urllib.request

import pytest

from audio_fixtures import PulseServer, alsa_file_env, stop_group, write_tone_wav
from conftest import BUILD, config_with, free_port
from webtools import port_open, wait_for

UNIT = BUILD / "harkwell_unit_tests"


@pytest.fixture(scope="session")
def pulse(tmp_path_factory):
    server = PulseServer(tmp_path_factory.mktemp("pulse")).start()
    yield server
    server.stop()


def run_gtest(filter_, env):
    r = subprocess.run([str(UNIT), f"--gtest_filter={filter_}", "--gtest_brief=1"], env=env,
                       capture_output=True, text=True, timeout=240)
    # The sound libraries' own chatter is left out of the report.
    out = "\n".join(line for line in (r.stdout + r.stderr).splitlines()
                    if not line.startswith(("ALSA lib", "Cannot connect", "jack", "Jack")))
    assert r.returncode == 0, out[-6000:]
    assert "SKIPPED" not in out, out[-3000:]
    assert "[  PASSED  ]" in out, out[-3000:]


def test_capture_from_alsa_file_devices(tmp_path):
    run_gtest("RealAlsaFile.*", alsa_file_env(tmp_path))


def test_capture_and_full_duplex_through_pulseaudio(pulse, tmp_path):
    player = pulse.play_forever(write_tone_wav(tmp_path / "tone.wav"))
    try:
        env = dict(pulse.env, HK_REAL_PULSE="1")
        run_gtest("RealPulse.*", env)
    finally:
        stop_group(player)


def start_program(workdir, env, level="INFO", **keys):
    workdir.write("config.cfg", config_with(log_level=level, **keys))
    workdir.write("tones.cfg", "")
    return workdir.start(env=env)


def wait_for_log(workdir, text, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in workdir.log():
            return
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    raise AssertionError(f"{text!r} not logged:\n{workdir.log()[-4000:]}")


def stop_program(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    return proc.wait(timeout=30)


def test_without_sound_devices_the_program_falls_back_to_network_input(workdir, tmp_path):
    env = dict(os.environ, HOME=str(tmp_path / "empty-home"), XDG_RUNTIME_DIR=str(tmp_path / "none"))
    port = free_port()
    proc = start_program(workdir, env, udp_audio_port=port)
    try:
        wait_for_log(workdir, "Network audio ingress enabled from configuration (UDP/RTP input device)", proc)
        # The fall-back listens on the network port: the source is made and started.
        wait_for_log(workdir, "UDP Audio Source started successfully", proc)
        assert f"UDP Audio Source started on 0.0.0.0:{port}" in workdir.log()
        log = workdir.log()
        assert "Audio device error" in log
        assert ("Harkwell had trouble finding or accessing an audio device on your system.  "
                "Defaulting to network audio ingress.") in log
        # The line is logged just before the settings are stored.
        assert wait_for(lambda: "udp_audio_enabled = 1" in workdir.read("config.cfg"))
        config = workdir.read("config.cfg")
        assert "input_device_index = None" in config
        assert "Error in start_audio_stream" not in log
    finally:
        assert stop_program(proc) == 0


def test_program_opens_the_configured_alsa_device_and_stores_its_name(workdir, tmp_path):
    env = alsa_file_env(tmp_path)
    proc = start_program(workdir, env, level="DEBUG", input_device_name="gone", input_device_index=0)
    try:
        wait_for_log(workdir, "Audio stream opened successfully", proc)
        log = workdir.log()
        assert "Found input device by index: 0 ('hkfile')" in log
        assert "Updating config with device names for future use" in log
        assert "input_device_name = hkfile" in workdir.read("config.cfg")
    finally:
        assert stop_program(proc) == 0


def test_a_device_that_cannot_be_opened_ends_the_program(workdir, tmp_path):
    # The device exists, but no device takes a rate of 0 Hz.
    proc = start_program(workdir, alsa_file_env(tmp_path), input_device_name="hkfile", audio_sample_rate=0)
    assert proc.wait(timeout=60) == 0
    log = workdir.log()
    assert "Error in start_audio_stream" in log
    assert ("Audio Device Error - Harkwell had trouble finding or accessing an audio device on your system.  "
            "You may need to plug a speaker and/or line input into your PC in order for the system to activate "
            "the audio device. Harkwell will now exit.") in log


def test_rtp_input_fixes_the_rate_at_8000(workdir, tmp_path):
    env = dict(os.environ, HOME=str(tmp_path / "empty-home"), XDG_RUNTIME_DIR=str(tmp_path / "none"))
    proc = start_program(workdir, env, udp_audio_enabled=1, input_device_name="RTP via UDP",
                         audio_sample_rate=44100, rtp_console_port=0)
    try:
        wait_for_log(workdir, "Using optimal chunk size: 2048 samples for 8000Hz (256.0ms per chunk)", proc)
        log = workdir.log()
        assert "Network audio source configured: device=RTP via UDP" in log
        assert "UDP Audio Input configured - skipping physical device resolution" in log
    finally:
        assert stop_program(proc) == 0


def get_json(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as r:
        return json.loads(r.read())


def test_settings_editor_gets_the_real_device_lists(workdir, tmp_path):
    port = free_port()
    # The file device is read faster than real time: long enough for the test.
    proc = start_program(workdir, alsa_file_env(tmp_path, seconds=300), input_device_name="hkfile",
                         gui_remote_access_port=port)
    try:
        assert wait_for(lambda: port_open(port) or proc.poll() is not None, timeout=60), workdir.log()[-3000:]
        section = json.loads(get_json(port, "/api/config_json"))["Section1"]
        _, inputs, outputs, *_ = get_json(port, "/api/squelch_level")
        assert "hkfile" in section["Input Devices"], section["Input Devices"]
        # The lists of the device selection, without the two network inputs it adds.
        assert section["Input Devices"] == [n for n in inputs if n not in ("UDP Audio Input", "RTP via UDP")]
        assert section["Output Devices"] == outputs and outputs
    finally:
        assert stop_program(proc) == 0
