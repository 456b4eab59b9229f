#!/usr/bin/python3
"""Five-tone codes found by harkwell-scan and by Debian's multimon-ng in the
same generated recordings, for every code plan, a few tone lengths and noise
levels. Prints a Markdown table (the one in bench/README.md).

    /usr/bin/python3 bench/fivetone_compare.py [--scan build-bench/harkwell-scan] [--codes 20] [--strength 15]
"""
import argparse
import random
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import fivetone_audio as fa  # noqa: E402

RATE = 11025
MULTIMON_NAME = {"CCIR1": "CCIR"}  # every other plan has the same name there
AMPLITUDE = 0.5
# White-noise RMS over the whole band (full scale 1.0) with the tone's SNR.
NOISE = [(0.0, "clean"), (0.05, "17 dB"), (0.1, "11 dB"), (0.2, "5 dB")]
TONE_MS = [70, 40]


def random_codes(count, seed):
    rng = random.Random(seed)
    codes = set()
    while len(codes) < count:
        codes.add("".join(rng.choice("0123456789") for _ in range(5)))
    return sorted(codes)


def expand(raw):
    """multimon-ng prints the digits as sent; repeat tones become the digit before."""
    out = []
    for i, ch in enumerate(raw):
        out.append(raw[i - 1] if ch == "E" and i > 0 else ch)
    return "".join(out)


def harkwell_found(scan, workdir, wav, plan, codes, strength):
    (workdir / "config.cfg").write_text(
        "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = 300\n"
        f"tone_format = {plan}\nunknown_tone_detection_enabled = 0\ntone_strength_threshold = {strength}\n")
    tones = "".join(f"[FiveTone{i + 1}]\ndescription = C{code}\ncode = {code}\n\n" for i, code in enumerate(codes))
    (workdir / "tones.cfg").write_text(tones)
    out = subprocess.run([str(scan), str(wav)], cwd=workdir, capture_output=True, text=True, timeout=600).stdout
    return set(re.findall(r"Five-tone set match found: C(\w+)", out))


def multimon_found(wav, plan):
    name = MULTIMON_NAME.get(plan, plan)
    out = subprocess.run(["multimon-ng", "-q", "-c", "-a", name, "-t", "wav", str(wav)],
                         capture_output=True, text=True, timeout=600).stdout
    return {expand(raw) for raw in re.findall(rf"{name}: ([0-9A-F]+)", out)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scan", default=str(ROOT / "build-bench" / "harkwell-scan"))
    ap.add_argument("--codes", type=int, default=20)
    ap.add_argument("--strength", type=float, default=15.0, help="tone_strength_threshold for Harkwell")
    args = ap.parse_args()

    header = "| plan | tone | " + " | ".join(f"{label} H / M" for _, label in NOISE) + " |"
    print(f"Codes found out of {args.codes} per cell, Harkwell (H, tone_strength_threshold {args.strength}) / "
          f"multimon-ng (M), {RATE} Hz WAV\n")
    print(header)
    print("|" + "---|" * (2 + len(NOISE)))
    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        for p, plan in enumerate(fa.PLANS):
            for ms in TONE_MS:
                cells = []
                for n, (rms, _) in enumerate(NOISE):
                    codes = random_codes(args.codes, seed=100 * p + ms + n)
                    wav = workdir / "calls.wav"
                    calls = [fa.call(c, plan, RATE, ms, amplitude=AMPLITUDE, phase=i * 0.7)
                             for i, c in enumerate(codes)]
                    fa.calls_file(wav, calls, RATE, gap=1.2, noise_rms=rms, seed=n + 1)
                    h = len(harkwell_found(args.scan, workdir, wav, plan, codes, args.strength) & set(codes))
                    m = len(multimon_found(wav, plan) & set(codes))
                    cells.append(f"{h} / {m}")
                print(f"| {plan} | {ms} ms | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
