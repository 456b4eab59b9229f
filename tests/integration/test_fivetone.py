"""Five-tone calls in every code plan through harkwell-scan: repeat digits
expanded, short and long tones, a detuned transmitter and noise; a code in
the wrong plan finds nothing."""
import re
import subprocess

import pytest

import fivetone_audio as fa
from conftest import BUILD, MINIMAL_CONFIG

SCAN = BUILD / "harkwell-scan"
RATE = 11025
LINE = re.compile(r"^(\d+\.\d\d) s  (.+)$")

# A code with a repeat digit per plan whose neighbouring tones on the air lie
# at least 4 FFT bins (200 Hz) apart: a piece that straddles two closer tones
# can read between them and break the code (see bench/README.md). EIA's repeat
# tone (459 Hz) lies below the searched band, so its code has no repeat.
CODES = {
    "CCIR1": "15580", "EEA": "15580", "ZVEI1": "15580", "ZVEI2": "15580",
    "ZVEI3": "15580", "DZVEI": "15580", "PZVEI": "15580", "EIA": "15813",
}
# (tone length in ms, transmitter offset)
VARIANTS = [(70, 0.0), (40, 0.0), (100, 0.0), (70, 0.01), (70, -0.01)]


def scan(tmp_path, wav, plan, tones):
    (tmp_path / "config.cfg").write_text(
        MINIMAL_CONFIG + f"tone_format = {plan}\nunknown_tone_detection_enabled = 0\n")
    (tmp_path / "tones.cfg").write_text(tones)
    r = subprocess.run([str(SCAN), str(wav)], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return [(float(m.group(1)), m.group(2)) for m in map(LINE.match, r.stdout.splitlines()) if m]


def sets_for(code, count):
    """`count` tone sets with the same code: each match rests its set, so the
    next call is matched by the next one."""
    return "".join(f"[FiveTone{i + 1}]\ndescription = Call {i + 1}\ncode = {code}\nignore_after = 60\n\n" for i in range(count))


def calls_wav(tmp_path, plan, code, noise_rms=0.0):
    calls = [fa.call(code, plan, RATE, ms, offset=off, amplitude=0.5, phase=i) for i, (ms, off) in enumerate(VARIANTS)]
    wav = tmp_path / f"{plan}.wav"
    return wav, fa.calls_file(wav, calls, RATE, gap=1.3, noise_rms=noise_rms, seed=3)


@pytest.mark.parametrize("plan", list(CODES))
def test_every_call_is_found_once_right_after_it(tmp_path, plan):
    code = CODES[plan]
    noise = 0.05 if plan in ("ZVEI1", "CCIR1") else 0.0  # about 17 dB below the tones
    wav, starts = calls_wav(tmp_path, plan, code, noise)
    found = scan(tmp_path, wav, plan, sets_for(code, len(VARIANTS)))
    assert [m for _, m in found] == [f"Five-tone set match found: Call {i + 1}" for i in range(len(VARIANTS))], found
    for (t, _), start in zip(found, starts):
        assert start < t < start + 0.8, (t, start)


@pytest.mark.parametrize("sent, heard", [("ZVEI2", "ZVEI1"), ("ZVEI1", "CCIR1"), ("DZVEI", "ZVEI1")])
def test_a_code_in_another_plan_is_not_matched(tmp_path, sent, heard):
    wav, _ = calls_wav(tmp_path, sent, CODES[sent])
    assert scan(tmp_path, wav, heard, sets_for(CODES[sent], len(VARIANTS))) == []


def test_eia_repeat_tone_lies_below_the_band(tmp_path):
    wav = tmp_path / "eia.wav"
    fa.calls_file(wav, [fa.call("15513", "EIA", RATE)], RATE)
    assert scan(tmp_path, wav, "EIA", sets_for("15513", 1)) == []
