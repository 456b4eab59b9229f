"""Pages streamed over UDP in real time to the running binary: alert command,
stacking, recordings made by the real ffmpeg."""
import json
import re
import subprocess
import threading
import time

import numpy as np
import pytest

from audio_gen import RATE, have_speech_tools, silence, speech, two_tone
from conftest import config_with, free_port
from netaudio import stream_udp

pytestmark = pytest.mark.skipif(not have_speech_tools(), reason="espeak-ng and sox needed")

TONES = {
    "Station `1`": (853.2, 960.0),
    "Station 2": (1082.0, 569.1),
    "Station 3": (707.3, 1153.4),
    "Station 4": (600.9, 1251.4),
}


def tones_cfg(record_seconds, release_time, command=""):
    out = ""
    for n, (desc, (a, b)) in enumerate(TONES.items(), 1):
        out += (f"[Tone{n}]\ndescription = {desc}\natone = {a}\nbtone = {b}\natonelength = 1.0\n"
                f"btonelength = 3.0\nignore_after = 30\nrecord_seconds = {record_seconds}\n"
                f"release_time = {release_time}\nalert_command = {command}\n\n")
    return out


def duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "json",
                          str(path)], capture_output=True, text=True, check=True).stdout
    return float(json.loads(out)["format"]["duration"])


def page(name):
    a, b = TONES[name]
    return two_tone(a, b, 1.0, 3.0)


@pytest.fixture
def station(workdir):
    port = free_port()
    workdir.write("config.cfg", config_with(udp_audio_enabled=1, input_device_name="UDP Audio Input",
                                            udp_audio_port=port, gui_remote_access_port=free_port(),
                                            max_vox_extend_seconds=8))

    def start(record_seconds, release_time, command=""):
        workdir.write("tones.cfg", tones_cfg(record_seconds, release_time, command))
        proc = workdir.start()
        procs.append(proc)
        end = time.time() + 30
        while "Audio below threshold" not in workdir.log():  # the loop reads frames
            assert time.time() < end and proc.poll() is None, workdir.log()
            time.sleep(0.2)
        return proc, port

    procs = []
    yield start
    for p in procs:
        p.terminate()
        p.wait(timeout=10)


def wait_log(workdir, text, count=1, timeout=60):
    end = time.time() + timeout
    while workdir.log().count(text) < count:
        assert time.time() < end, f"no {text!r} in log:\n{workdir.log()[-3000:]}"
        time.sleep(0.2)


def audio_files(workdir):
    return sorted(p.name for p in (workdir.path / "audio").iterdir())


def test_page_with_speech_is_recorded_and_extended(workdir, station, tmp_path):
    marker = workdir.path / "commands.txt"
    _, port = station(record_seconds=3, release_time=1.5, command=f"echo '[d]|[mp3]' >> {marker}")
    voice = speech("Engine one, respond to a structure fire at the corner of Main and Elm.", tmp_path)
    # 3 s minimum, then the voice goes on: the recording extends until 1.5 s after it.
    stream_udp(np.concatenate([silence(0.5), page("Station `1`"), silence(0.3), voice, silence(4.0)]), port)
    wait_log(workdir, "RECORDING COMPLETE")
    files = audio_files(workdir)
    mp3s = [f for f in files if f.endswith(".mp3")]
    assert len(mp3s) == 1 and re.fullmatch(r"Station_`1`_\d{4}(_\d\d){5}\.mp3", mp3s[0]), files
    assert not any(f.startswith("temp_recording_") for f in files)
    length = duration(workdir.path / "audio" / mp3s[0])
    speech_seconds = len(voice) / RATE
    assert speech_seconds - 0.5 < length < speech_seconds + 3.0, (length, speech_seconds)
    # The command got the description with its backquotes cleaned.
    assert marker.read_text().startswith("Station _1_|./audio/Station__1__")


def test_stacked_pages_share_a_recording_and_a_late_page_opens_another(workdir, station, tmp_path):
    _, port = station(record_seconds=15, release_time=0)
    voice = speech("Units respond.", tmp_path)
    audio = np.concatenate([
        silence(0.5),
        page("Station `1`"),      # found at ~4 s: new alert
        page("Station 2"),        # ~8 s: stacks, 4 s later
        silence(4.0),
        page("Station 3"),        # ~16 s: stacks, 8 s after the second
        voice, silence(7.0),
        page("Station 4"),        # ~28.5 s: over 10 s after the third while it records: new alert
        voice, silence(1.0),
    ])
    stream_udp(audio, port)
    wait_log(workdir, "RECORDING COMPLETE", count=2, timeout=90)
    log = workdir.log()
    assert log.count("found a new tone to add to an existing alert thread - killing this one") == 2
    assert log.count("starting new alert at") == 2
    mp3 = {f.split("_20")[0]: workdir.path / "audio" / f for f in audio_files(workdir) if f.endswith(".mp3")}
    assert set(mp3) == {"Station_`1`", "Station_2", "Station_3", "Station_4"}, mp3
    first = mp3["Station_`1`"].read_bytes()
    assert mp3["Station_2"].read_bytes() == first and mp3["Station_3"].read_bytes() == first
    assert mp3["Station_4"].read_bytes() != first
