#!/usr/bin/python3
"""Five-tone codes found by harkwell-scan and by Debian's multimon-ng in the
same generated recordings. Prints the Markdown tables of bench/README.md.

The corpus, made on the spot (numpy, espeak-ng, sox):
- every code plan, tones of 100, 70, 40 and 33 ms, at 11025 and 8000 Hz;
- each cell a WAV of random five-digit codes (tones back to back and
  phase-continuous as an encoder sends them, a digit equal to the one before
  it sent as the repeat tone, amplitude 0.5, 1.2 s of quiet between calls);
- clean, the transmitter 1 % high and 1 % low, and white noise (0 Hz to half
  the rate) and band-limited noise (300 to 3000 Hz) from 30 dB down to -6 dB
  SNR. The SNR is the tone's power over the whole noise's power.
- distractors without any five-tone call: speech, music, DTMF dialling and
  sirens (wail and yelp).

EIA codes hold only digits 1 to 9 and no digit twice in a row: digit 0
(600 Hz) and the repeat tone (459 Hz) lie below the band Harkwell searches
(about 700 Hz and up), so no EIA code with them can be found.

    /usr/bin/python3 bench/fivetone_compare.py [--scan build-bench/harkwell-scan] [--codes 20] [--strength 15] [--quick]
    /usr/bin/python3 bench/fivetone_compare.py --music-seeds 7-42 --conditions none --distractors none
        (more music only: one minute per seed and rate)
"""
import argparse
import hashlib
import random
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import audio_gen as gen  # noqa: E402
import fivetone_audio as fa  # noqa: E402

RATES = [11025, 8000]
TONE_MS = [100, 70, 40, 33]
SNRS = [30, 20, 10, 6, 3, 0, -3, -6]
MULTIMON_NAME = {"CCIR1": "CCIR"}  # every other plan has the same name there
AMPLITUDE = 0.5
GAP = 1.2


def random_codes(plan, count, seed):
    rng = random.Random(seed)
    codes = set()
    while len(codes) < count:
        if plan == "EIA":
            digits = [rng.choice("123456789")]
            while len(digits) < 5:
                d = rng.choice("123456789")
                if d != digits[-1]:
                    digits.append(d)
            codes.add("".join(digits))
        else:
            codes.add("".join(rng.choice("0123456789") for _ in range(5)))
    return sorted(codes)


def white(n, rms, rng):
    return rng.normal(0.0, rms, n)


def band_limited(n, rms, rate, rng, low=300.0, high=3000.0):
    spectrum = np.fft.rfft(rng.normal(0.0, 1.0, n))
    freqs = np.fft.rfftfreq(n, 1.0 / rate)
    spectrum[(freqs < low) | (freqs > high)] = 0
    out = np.fft.irfft(spectrum, n)
    return out * (rms / np.sqrt(np.mean(out ** 2)))


def conditions():
    yield "clean", 0.0, None, None
    yield "+1 %", 0.01, None, None
    yield "-1 %", -0.01, None, None
    for kind in ("white", "band"):
        for snr in SNRS:
            yield f"{kind} {snr} dB", 0.0, kind, snr


def corpus_file(path, plan, rate, ms, offset, kind, snr, codes, seed):
    calls = [fa.call(c, plan, rate, ms, offset=offset, amplitude=AMPLITUDE, phase=i * 0.7)
             for i, c in enumerate(codes)]
    # The gaps vary by up to 20 ms, so that the calls do not all start at the
    # same place of a 20 ms piece.
    rng = np.random.default_rng(seed)
    parts = [gen.silence(GAP, rate)]
    for c in calls:
        parts += [c, gen.silence(GAP + rng.uniform(0.0, 0.02), rate)]
    samples = np.concatenate(parts)
    if kind:
        rms = np.sqrt(AMPLITUDE ** 2 / 2 / 10 ** (snr / 10))
        samples = samples + (white(len(samples), rms, rng) if kind == "white"
                             else band_limited(len(samples), rms, rate, rng))
    gen.write_wav(path, samples / max(1.0, np.max(np.abs(samples))), rate)
    return len(samples) / rate


# --- distractors ----------------------------------------------------------------

def speech(rate, tmp):
    texts = [
        "Engine one, ambulance seven, respond to a structure fire at the corner of Main and Elm.",
        "Dispatch to all units, the caller reports smoke showing from the second floor, use caution.",
        "Medic four, priority one, unconscious person, forty two Oak Street, cross street is Pine.",
        "Battalion two is on scene, we have a working fire, requesting a second alarm.",
    ]
    parts = []
    for i, t in enumerate(texts):
        for pitch in (30, 70):
            raw = Path(tmp) / f"speech-{i}-{pitch}.wav"
            out = Path(tmp) / f"speech-{i}-{pitch}-{rate}.wav"
            subprocess.run(["espeak-ng", "-p", str(pitch), "-w", str(raw), t], check=True, capture_output=True)
            subprocess.run(["sox", str(raw), "-r", str(rate), "-c", "1", "-b", "16", str(out)], check=True,
                           capture_output=True)
            s, _ = gen.read_wav(out)
            parts += [0.9 * s / max(1e-9, np.max(np.abs(s))), gen.silence(0.3, rate)]
    return np.concatenate(parts)


def music(rate, seconds=60, seed=5):
    """Melody over chords, notes of 60 to 400 ms with harmonics and decay, and
    runs of plain sine notes (the most tone-like music there is)."""
    rng = np.random.default_rng(seed)
    out = []
    t_total = 0.0
    while t_total < seconds:
        length = rng.choice([0.06, 0.08, 0.12, 0.2, 0.3, 0.4])
        n = int(length * rate)
        t = np.arange(n) / rate
        env = np.exp(-3.0 * t / length)
        note = np.zeros(n)
        pure = rng.random() < 0.3
        for k in rng.choice(np.arange(-12, 30), size=1 if pure else 3, replace=False):
            f0 = 440.0 * 2 ** (k / 12)
            for h in ([1] if pure else [1, 2, 3, 4, 5]):
                if f0 * h < rate / 2:
                    note += np.sin(2 * np.pi * f0 * h * t + rng.random() * 6.28) / h
        out.append(0.4 * env * note / max(1e-9, np.max(np.abs(note))))
        t_total += length
    return np.concatenate(out)


DTMF_LOW = [697, 770, 852, 941]
DTMF_HIGH = [1209, 1336, 1477, 1633]


def dtmf(rate, seed=6):
    rng = np.random.default_rng(seed)
    out = []
    for on, off in ((0.04, 0.04), (0.07, 0.07), (0.1, 0.1), (0.07, 0.03)):
        for _ in range(8):
            for key in rng.integers(0, 16, size=10):
                t = np.arange(int(on * rate)) / rate
                out += [0.25 * (np.sin(2 * np.pi * DTMF_LOW[key // 4] * t)
                                + 1.26 * np.sin(2 * np.pi * DTMF_HIGH[key % 4] * t)),  # 2 dB twist
                        gen.silence(off, rate)]
            out.append(gen.silence(0.8, rate))
    return np.concatenate(out)


def siren(rate):
    """Wail (600 to 1500 Hz and back in 4 s), yelp (the same in 0.3 s), hi-lo."""
    def sweep(period, seconds):
        t = np.arange(int(seconds * rate)) / rate
        f = 1050 + 450 * np.sin(2 * np.pi * t / period)
        return 0.5 * np.sin(2 * np.pi * np.cumsum(f) / rate)

    t = np.arange(int(10 * rate)) / rate
    hilo = 0.5 * np.sin(2 * np.pi * np.cumsum(np.where((t // 0.5) % 2 == 0, 960, 770)) / rate)
    return np.concatenate([sweep(4.0, 20), gen.silence(1.0, rate), sweep(0.3, 20), gen.silence(1.0, rate), hilo])


# --- decoders ----------------------------------------------------------------------

def expand(raw):
    """multimon-ng prints the digits as sent; repeat tones become the digit before."""
    return "".join(raw[i - 1] if ch == "E" and i > 0 else ch for i, ch in enumerate(raw))


class Runner:
    def __init__(self, scan, workdir, strength, cache=None):
        self.scan = scan
        self.cache = Path(cache) if cache else None
        if self.cache:
            self.cache.mkdir(parents=True, exist_ok=True)
        self.strength = strength
        self.workdir = workdir
        self.time = {"H": 0.0, "M": 0.0}

    def harkwell(self, wav, plan, codes):
        """Codes matched to a tone set, and every complete code decoded."""
        (self.workdir / "config.cfg").write_text(
            "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = 300\n"
            f"tone_format = {plan}\nunknown_tone_detection_enabled = 0\n"
            f"tone_strength_threshold = {self.strength}\n")
        sets = codes or ["00000"]
        (self.workdir / "tones.cfg").write_text(
            "".join(f"[FiveTone{i + 1}]\ndescription = C{c}\ncode = {c}\n\n" for i, c in enumerate(sets)))
        start = time.monotonic()
        r = subprocess.run([str(self.scan), "--log-level", "INFO", str(wav)], cwd=self.workdir,
                           capture_output=True, text=True, timeout=900)
        self.time["H"] += time.monotonic() - start
        matched = set(re.findall(r"Five-tone set match found: C(\w+)", r.stdout))
        decoded = re.findall(r"Five-tone sequence processed: \w+ -> (\w+)", r.stderr)
        return matched, decoded

    def multimon(self, wav, plan):
        name = MULTIMON_NAME.get(plan, plan)
        cached = None
        if self.cache:
            cached = self.cache / (hashlib.sha256(wav.read_bytes()).hexdigest() + "-" + name + ".txt")
        if cached and cached.exists():
            out = cached.read_text()
        else:
            start = time.monotonic()
            out = subprocess.run(["multimon-ng", "-q", "-c", "-a", name, "-t", "wav", str(wav)],
                                 capture_output=True, text=True, timeout=900).stdout
            self.time["M"] += time.monotonic() - start
            if cached:
                cached.write_text(out)
        return [expand(raw) for raw in re.findall(rf"{name}: ([0-9A-F]{{5,}})", out)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scan", default=str(ROOT / "build-bench" / "harkwell-scan"))
    ap.add_argument("--codes", type=int, default=20, help="codes per cell")
    ap.add_argument("--strength", type=float, default=15.0, help="tone_strength_threshold for Harkwell")
    ap.add_argument("--quick", action="store_true", help="clean, 0 dB and the distractors only")
    # Subsets for trying a change quickly; the tables of bench/README.md are from a full run.
    ap.add_argument("--plans", help="comma-separated plans (default: all)")
    ap.add_argument("--rates", help="comma-separated rates (default: 11025,8000)")
    ap.add_argument("--tones", help="comma-separated tone lengths in ms (default: 100,70,40,33)")
    ap.add_argument("--conditions", help="comma-separated conditions, e.g. 'clean,white 0 dB,band 3 dB'")
    ap.add_argument("--distractors", default="speech,music,DTMF,sirens", help="comma-separated, or 'none'")
    ap.add_argument("--music-seeds",
                    help="more music, one minute per seed, e.g. '7-42' (not in the default run)")
    ap.add_argument("--multimon-cache", help="directory keeping multimon-ng's answers per file content")
    ap.add_argument("--codes-out", help="file to write, per corpus file, every code Harkwell decoded in order "
                                        "(two builds decode alike when these files are equal)")
    args = ap.parse_args()

    def pick(text, default, cast=str):
        return [cast(x.strip()) for x in text.split(",")] if text else default

    plans = pick(args.plans, list(fa.PLANS))
    rates = pick(args.rates, RATES, int)
    tone_ms = pick(args.tones, TONE_MS, int)
    wanted = pick(args.conditions, None)
    conds = [c for c in conditions() if (not args.quick or c[0] in ("clean", "white 0 dB"))
             and (wanted is None or c[0] in wanted)]
    distractor_names = [] if args.distractors == "none" else pick(args.distractors, [])
    # found[(rate, plan, ms, cond)] = (H, M)
    found = {}
    wrong = {"H": 0, "M": 0}  # complete codes decoded that were never sent
    audio_seconds = 0.0
    codes_out = []  # one line per corpus file: its cell and the codes decoded
    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        run = Runner(str(Path(args.scan).resolve()), workdir, args.strength, args.multimon_cache)
        wav = workdir / "calls.wav"
        for rate in rates:
            r = RATES.index(rate)
            for plan in plans:
                p = list(fa.PLANS).index(plan)
                for ms in tone_ms:
                    for label, offset, kind, snr in conds:
                        c = [x[0] for x in conditions()].index(label)
                        seed = 100000 * r + 1000 * p + 10 * ms + c
                        codes = random_codes(plan, args.codes, seed)
                        audio_seconds += corpus_file(wav, plan, rate, ms, offset, kind, snr, codes, seed)
                        h, decoded = run.harkwell(wav, plan, codes)
                        codes_out.append(f"{rate} {plan} {ms} ms {label}: {' '.join(decoded)}")
                        m_all = run.multimon(wav, plan)
                        m = set(m_all)
                        found[(rate, plan, ms, label)] = (len(h & set(codes)), len(m & set(codes)))
                        wrong["H"] += sum(1 for c in decoded if c not in codes)
                        wrong["M"] += sum(1 for c in m_all if c not in codes)
                print(f"{rate} Hz {plan} done", file=sys.stderr, flush=True)

        distractors = {}
        for rate in rates:
            for name, make in (("speech", lambda: speech(rate, tmp)), ("music", lambda: music(rate)),
                               ("DTMF", lambda: dtmf(rate)), ("sirens", lambda: siren(rate))):
                if name not in distractor_names:
                    continue
                samples = make()
                gen.write_wav(wav, samples, rate)
                for plan in plans:
                    audio_seconds += len(samples) / rate
                    _, decoded = run.harkwell(wav, plan, [])
                    codes_out.append(f"{name} {rate} {plan}: {' '.join(decoded)}")
                    decoded_m = run.multimon(wav, plan)
                    key = (name, rate)
                    h0, m0, secs = distractors.get(key, (0, 0, 0.0))
                    distractors[key] = (h0 + len(decoded), m0 + len(decoded_m), len(samples) / rate)
        if args.music_seeds:
            first, last = (int(x) for x in args.music_seeds.split("-"))
            for rate in rates:
                key = (f"music, seeds {first} to {last}", rate)
                for seed in range(first, last + 1):
                    samples = music(rate, 60, seed)
                    gen.write_wav(wav, samples, rate)
                    for plan in plans:
                        audio_seconds += len(samples) / rate
                        _, decoded = run.harkwell(wav, plan, [])
                        decoded_m = run.multimon(wav, plan)
                        h0, m0, secs = distractors.get(key, (0, 0, 0.0))
                        distractors[key] = (h0 + len(decoded), m0 + len(decoded_m),
                                            secs + len(samples) / rate / len(plans))

    if args.codes_out:
        Path(args.codes_out).write_text("\n".join(codes_out) + "\n")
    n = args.codes
    labels = [c[0] for c in conds]

    def cell(keys):
        keys = [k for k in keys if k in found]
        h = sum(found[k][0] for k in keys)
        m = sum(found[k][1] for k in keys)
        return f"{h} / {m}"

    print(f"Codes found, Harkwell (tone_strength_threshold {args.strength:g}) / multimon-ng, {n} codes per file.\n")
    print("### Clean and detuned, per tone length (both rates: out of", 2 * n, "per cell)\n")
    clean = [lbl for lbl in ("clean", "+1 %", "-1 %") if lbl in labels]
    print("| plan | " + " | ".join(f"{ms} ms {lbl}" for ms in tone_ms for lbl in clean) + " |")
    print("|---|" + "---|" * (len(tone_ms) * len(clean)))
    for plan in plans:
        print(f"| {plan} | " + " | ".join(cell([(rate, plan, ms, lbl) for rate in rates])
                                          for ms in tone_ms for lbl in clean) + " |")
    print()
    print("### Clean, per rate (out of", n, "per cell)\n")
    print("| plan | " + " | ".join(f"{ms} ms {rate} Hz" for ms in tone_ms for rate in rates) + " |")
    print("|---|" + "---|" * (len(tone_ms) * len(rates)))
    for plan in plans:
        print(f"| {plan} | " + " | ".join(cell([(rate, plan, ms, "clean")]) for ms in tone_ms for rate in rates)
              + " |")
    for kind, title in (("white", "White noise"), ("band", "Band-limited noise (300 to 3000 Hz)")):
        snr_labels = [lbl for lbl in labels if lbl.startswith(kind)]
        if not snr_labels:
            continue
        print(f"\n### {title}: plan x SNR (100, 70 and 40 ms, both rates: out of {6 * n} per cell)\n")
        print("| plan | " + " | ".join(lbl.split(" ", 1)[1] for lbl in snr_labels) + " |")
        print("|---|" + "---|" * len(snr_labels))
        for plan in plans:
            print(f"| {plan} | " + " | ".join(cell([(rate, plan, ms, lbl) for rate in rates for ms in (100, 70, 40)])
                                              for lbl in snr_labels) + " |")
        print(f"\n### {title}: tone length x SNR (all plans, both rates: out of {16 * n} per cell)\n")
        print("| tone | " + " | ".join(lbl.split(" ", 1)[1] for lbl in snr_labels) + " |")
        print("|---|" + "---|" * len(snr_labels))
        for ms in tone_ms:
            print(f"| {ms} ms | " + " | ".join(cell([(rate, plan, ms, lbl) for rate in rates for plan in plans])
                                               for lbl in snr_labels) + " |")
    print(f"\nComplete codes decoded that were never sent, in all the files above: Harkwell {wrong['H']}, "
          f"multimon-ng {wrong['M']}.")
    print("\n### Distractors: complete codes decoded (any code, every plan tried)\n")
    print("| distractor | rate | length | Harkwell | multimon-ng |")
    print("|---|---|---|---|---|")
    for (name, rate), (h, m, secs) in distractors.items():
        print(f"| {name} | {rate} Hz | {secs:.0f} s | {h} | {m} |")
    print(f"\n### Time\n\n{audio_seconds / 3600:.1f} hours of audio; harkwell-scan {run.time['H']:.0f} s "
          f"({audio_seconds / max(run.time['H'], 1e-9):.0f} x real time), multimon-ng {run.time['M']:.0f} s "
          f"({audio_seconds / max(run.time['M'], 1e-9):.0f} x real time), process starts included.")


if __name__ == "__main__":
    main()
