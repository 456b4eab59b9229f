#!/usr/bin/python3
"""Writes a long test recording with pages into OUT_DIR: recording.wav (16-bit
mono), tones.cfg with 50 tone sets, config.cfg, and expected.txt (one line per
page: the second its last tone ends, and the line harkwell-scan should print).

    bench/make_recording.py OUT_DIR [--minutes 60] [--rate 11025]

Every 72 s one tone set is paged (two-tone, some with a gap, or a long tone),
followed by synthetic speech; between pages a low noise floor."""
import argparse
import sys
import wave
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))
import audio_gen as gen  # noqa: E402

# Frequencies of a common two-tone table, 2% or more apart.
FREQS = [330.5, 349.0, 368.5, 389.0, 410.8, 433.7, 457.9, 483.5, 510.5, 539.0, 569.1, 600.9,
         634.5, 669.9, 707.3, 746.8, 788.5, 832.5, 879.0, 928.1, 979.9, 1034.7, 1092.4, 1153.4,
         1217.8, 1285.8, 1357.6, 1433.4, 1513.5, 1598.0, 1687.2, 1781.5, 1881.0, 1986.0, 2096.9,
         2214.0, 2337.7, 2468.2, 2606.1, 2751.6]


def tone_sets():
    sets = []
    for i in range(50):
        if i % 10 == 9:
            sets.append(dict(kind="long", name=f"Longtone{i}", description=f"Long {i}",
                             freq=FREQS[(7 * i + i // 40) % len(FREQS)], length=6.0))
        else:
            # 50 different pairs from 40 frequencies.
            a = FREQS[i % len(FREQS)]
            b = FREQS[(i + (5 if i < len(FREQS) else 12)) % len(FREQS)]
            sets.append(dict(kind="ab", name=f"Tone{i}", description=f"Station {i}", a=a, b=b,
                             gap=1.0 if i % 4 == 1 else 0.0))
    return sets


def tones_cfg(sets):
    out = []
    for s in sets:
        out.append(f"[{s['name']}]\ndescription = {s['description']}\n")
        if s["kind"] == "long":
            out.append(f"longtone = {s['freq']}\nlongtonelength = {s['length']}\n")
        else:
            out.append(f"atone = {s['a']}\nbtone = {s['b']}\natonelength = 1.0\n"
                       f"gaplength = {s['gap']}\nbtonelength = 3.0\n")
        out.append("ignore_after = 60\n\n")
    return "".join(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out_dir")
    p.add_argument("--minutes", type=float, default=60)
    p.add_argument("--rate", type=int, default=11025)
    args = p.parse_args()
    out = Path(args.out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rate = args.rate
    sets = tone_sets()
    (out / "tones.cfg").write_text(tones_cfg(sets))
    (out / "config.cfg").write_text("[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\n"
                                    "audio_threshold = 300\n")
    try:
        voice = gen.speech("Engine five, respond to a structure fire at four twenty one Main Street. "
                           "Smoke showing. Time out fourteen thirty two.", out, rate)
        voice = voice / max(1e-9, np.max(np.abs(voice))) * 0.6
    except Exception:  # no espeak-ng: a warble stands in for the voice
        voice = gen.tone(700, 8, rate, 0.3) * np.sin(np.linspace(0, 40, int(8 * rate)))

    period = 72.0
    total = int(args.minutes * 60 * rate)
    expected = []
    with wave.open(str(out / "recording.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        written, n = 0, 0
        while written < total:
            s = sets[n % len(sets)]
            start = written / rate
            lead = gen.noise(5.0, 0.003, rate, seed=n)
            if s["kind"] == "long":
                page = gen.tone(s["freq"], 8.0, rate, 0.5)
                found_after = len(lead) / rate + s["length"]
            else:
                page = gen.two_tone(s["a"], s["b"], 1.0, 3.0, s["gap"], rate, 0.5)
                found_after = len(lead) / rate + len(page) / rate
            block = np.concatenate([lead, page, gen.silence(0.5, rate), voice])
            rest = int(period * rate) - len(block)
            block = np.concatenate([block, gen.noise(rest / rate, 0.003, rate, seed=1000 + n)])
            block = block[: total - written]
            w.writeframes(np.clip(block * 32767, -32768, 32767).astype("<i2").tobytes())
            if found_after * rate <= len(block):
                expected.append(f"{start + found_after:.2f}  {s['description']} Tone Set Found")
            written += len(block)
            n += 1
    (out / "expected.txt").write_text("\n".join(expected) + "\n")


if __name__ == "__main__":
    main()
