"""harkwell-scan over generated recordings: every page found once at its time,
nothing in speech."""
import re
import subprocess

import numpy as np
import pytest

import audio_gen as gen
from conftest import BUILD, MINIMAL_CONFIG

SCAN = BUILD / "harkwell-scan"

TONES = """
[Tone1]
description = Station 1
atone = 853.2
btone = 960.0
atonelength = 1.0
btonelength = 3.0

[Tone2]
description = Station 2 / Gap
atone = 1082.0
btone = 569.1
atonelength = 1.0
gaplength = 1.0
btonelength = 3.0

[Tone3]
description = Station 3
atone = 1225
btone = 1768
atonelength = 0.6
btonelength = 0.6

[Longtone1]
description = County Fire All Call
longtone = 1500.0
longtonelength = 6.0
ignore_after = 30

[FiveTone1]
description = Rescue 5
code = 12234
"""

LINE = re.compile(r"^(\d+\.\d\d) s  (.+)$")


def scan(tmp_path, samples, rate=gen.RATE, config=MINIMAL_CONFIG, tones=TONES):
    (tmp_path / "config.cfg").write_text(config)
    (tmp_path / "tones.cfg").write_text(tones)
    wav = gen.write_wav(tmp_path / "recording.wav", samples, rate)
    r = subprocess.run([str(SCAN), str(wav)], cwd=tmp_path, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    found = []
    for line in r.stdout.splitlines():
        m = LINE.match(line)
        assert m, line
        found.append((float(m.group(1)), m.group(2)))
    return found


def assert_found(found, expected, slack=0.45):
    """`expected`: (time the page's last tone ends, message) in order."""
    assert [m for _, m in found] == [m for _, m in expected], found
    for (t, _), (end, _) in zip(found, expected):
        assert end - slack <= t <= end + slack, (t, end)


@pytest.mark.parametrize("rate", [8000, 11025, 48000])
def test_pages_found_once_at_their_time(tmp_path, rate):
    parts, expected, t = [], [], 0.0

    def add(samples, message=None, found_after=None):
        nonlocal t
        parts.append(samples)
        if message:
            expected.append((t + found_after, message))
        t += len(samples) / rate

    add(gen.noise(2, 0.003, rate))
    add(gen.two_tone(853.2, 960.0, 1.0, 3.0, rate=rate), "Station 1 Tone Set Found", 4.0)
    add(gen.silence(3, rate))
    add(gen.two_tone(1082.0, 569.1, 1.0, 3.0, gap=1.0, rate=rate), "Station 2 _ Gap Tone Set Found", 5.0)
    add(gen.silence(3, rate))
    # A long tone of 10 s is found once, after 6 s: the set rests afterwards.
    add(gen.tone(1500, 10, rate), "County Fire All Call Tone Set Found", 6.0)
    add(gen.silence(2, rate))
    # A page in noise, right after another page.
    noisy = gen.mix(gen.two_tone(1225, 1768, 0.6, 0.6, rate=rate, amplitude=0.3),
                    gen.noise(1.2, 0.05, rate, seed=7))
    add(noisy, "Station 3 Tone Set Found", 1.2)
    add(gen.two_tone(853.2, 960.0, 1.0, 3.0, gap=0.0, rate=rate, amplitude=0.2),
        "Station 1 Tone Set Found", 4.0)
    add(gen.silence(2, rate))
    found = scan(tmp_path, np.concatenate(parts), rate)
    assert_found(found, expected)


def test_nothing_in_speech(tmp_path):
    if not gen.have_speech_tools():
        pytest.skip("espeak-ng or sox missing")
    text = ("Engine five, Truck two, respond to a structure fire at four twenty one Main Street. "
            "Cross street is Elm. Smoke showing from the second floor. Time out fourteen thirty two. "
            "Medic seven, respond for a fall, eighty year old female, conscious and breathing.")
    speech = gen.speech(text, tmp_path)
    loud = speech / max(1e-9, np.max(np.abs(speech))) * 0.8
    recording = np.concatenate([loud, gen.silence(1), loud * 0.4, gen.noise(2, 0.02)])
    assert scan(tmp_path, recording) == []


def test_stereo_channel_and_settings_file_option(tmp_path):
    """-c names the settings file; the configured channel is the one scanned."""
    rate = gen.RATE
    page = np.concatenate([gen.two_tone(853.2, 960.0, 1.0, 3.0, rate=rate), gen.silence(1, rate)])
    other = gen.noise(len(page) / rate, 0.2, rate)
    stereo = np.stack([other, page], axis=1)
    data = np.clip(stereo * 32767, -32768, 32767).astype("<i2")
    import wave
    with wave.open(str(tmp_path / "stereo.wav"), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data.tobytes())
    (tmp_path / "tones.cfg").write_text(TONES)
    (tmp_path / "right.cfg").write_text(MINIMAL_CONFIG + "audio_channel = right\n")
    (tmp_path / "left.cfg").write_text(MINIMAL_CONFIG + "audio_channel = left\n")
    outs = {}
    for channel in ("right", "left"):
        r = subprocess.run([str(SCAN), "stereo.wav", "-c", f"{channel}.cfg"], cwd=tmp_path,
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        outs[channel] = r.stdout
    assert outs["right"].endswith("  Station 1 Tone Set Found\n")
    assert outs["left"] == ""


def test_missing_settings_file_or_recording(tmp_path):
    r = subprocess.run([str(SCAN), "nothing.wav"], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 1 and "Configuration file 'config.cfg' not found" in r.stderr
    (tmp_path / "config.cfg").write_text(MINIMAL_CONFIG)
    r = subprocess.run([str(SCAN), "nothing.wav"], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 1 and "nothing.wav" in r.stderr
    assert not (tmp_path / "logfiles").exists()
