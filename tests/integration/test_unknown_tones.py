"""Unknown tones through harkwell-scan: an unconfigured A-B pair and a long
tone are reported with their generated descriptions; a configured pair is not;
switching detection off silences both."""
import re
import subprocess

import numpy as np
import pytest

import fivetone_audio as fa
from conftest import BUILD, MINIMAL_CONFIG

SCAN = BUILD / "harkwell-scan"
RATE = 11025
LINE = re.compile(r"^(\d+\.\d\d) s  (.+)$")


def tone(hz, seconds):
    return 0.5 * np.sin(2 * np.pi * hz * np.arange(int(seconds * RATE)) / RATE)


def scan(tmp_path, samples, extra_config="", tones=""):
    (tmp_path / "config.cfg").write_text(MINIMAL_CONFIG + extra_config)
    (tmp_path / "tones.cfg").write_text(tones)
    wav = fa.write_wav(tmp_path / "recording.wav", samples, RATE)
    r = subprocess.run([str(SCAN), str(wav)], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return [(float(m.group(1)), m.group(2)) for m in map(LINE.match, r.stdout.splitlines()) if m]


RECORDING = np.concatenate([
    # The loop reads 1480.4 Hz as 1478.96 Hz (bins of rate / 2 / (N / 2 + 1));
    # no bin reads 1479.x at this frame length.
    fa.silence(1, RATE), tone(1000, 1.2), tone(1480.4, 2.5),  # A-B change at 2.2 s
    fa.silence(2, RATE), tone(1500, 12), fa.silence(1, RATE),  # long tone from 6.7 s
])


def test_unknown_ab_and_long_tones_are_reported(tmp_path):
    found = scan(tmp_path, RECORDING)
    assert [m for _, m in found] == [
        "Unknown A-B tone detected: UNKNOWN_AB_1000-1478Hz",
        "Unknown long tone detected: UNKNOWN_LONG_1500Hz",
        "Unknown long tone detected: UNKNOWN_LONG_1500Hz",
    ], found
    (ab, _), (long1, _), (long2, _) = found
    assert 3.6 < ab < 4.2  # nine B frames after the change
    assert 12.4 < long1 < 13.0  # 32 frames, about 6 s, into the tone
    assert 4.9 < long2 - long1 < 5.5


@pytest.mark.parametrize("extra_config, tones", [
    ("unknown_tone_detection_enabled = 0\n", ""),
    ("", "[Tone1]\ndescription = Station 1\natone = 1000\nbtone = 1479\n"
         "[Longtone1]\ndescription = Siren\nlongtone = 1500\n"),
])
def test_switched_off_or_configured_tones_are_not_unknown(tmp_path, extra_config, tones):
    found = scan(tmp_path, RECORDING, extra_config, tones)
    assert not [m for _, m in found if m.startswith("Unknown")], found
