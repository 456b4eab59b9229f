"""Five-tone calls for tests and benchmarks, generated on the spot: a code in
one of the eight plans, repeat digits sent as the repeat tone, as 16-bit mono
WAV files."""
import numpy as np

from audio_gen import silence, write_wav  # noqa: F401 - the tests take them from here too

PLANS = {
    "CCIR1": [1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860, 2400, 930, 2247, 991, 2110, 1055],
    "EEA": [1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860, 1055, 930, 2400, 991, 2110, 2247],
    "EIA": [600, 741, 882, 1023, 1164, 1305, 1446, 1587, 1728, 1869, 2151, 2433, 2010, 2292, 459, 1091],
    "ZVEI1": [2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 2800, 810, 970, 885, 2600, 680],
    "ZVEI2": [2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 885, 825, 740, 680, 970, 2600],
    "ZVEI3": [2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 885, 810, 2800, 680, 970, 2600],
    "DZVEI": [2200, 970, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 825, 740, 2600, 885, 2400, 680],
    "PZVEI": [2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 970, 810, 2800, 885, 2600, 680],
}
REPEAT = 14


def sent_digits(code):
    """The digits on the air: one equal to the digit sent before it becomes the
    repeat tone (1,2,2,3,4 is sent as 1,2,E,3,4; 1,1,1 as 1,E,1)."""
    out = []
    for ch in code.upper():
        d = int(ch, 16)
        out.append(REPEAT if out and d == out[-1] else d)
    return out


def call(code, plan, rate, tone_ms=70, offset=0.0, amplitude=0.5, phase=0.0):
    """One call: the code's tones back to back, phase-continuous, as a radio
    encoder sends them; `offset` detunes the transmitter (0.01 = 1 % high)."""
    parts = []
    for d in sent_digits(code):
        n = int(round(tone_ms / 1000.0 * rate))
        f = PLANS[plan][d] * (1.0 + offset)
        t = np.arange(n)
        parts.append(amplitude * np.sin(phase + 2 * np.pi * f * t / rate))
        phase += 2 * np.pi * f * n / rate
    return np.concatenate(parts)


def noise(n, rms, seed):
    return np.random.default_rng(seed).normal(0.0, rms, n)


def calls_file(path, calls, rate, gap=1.5, noise_rms=0.0, seed=1):
    """Writes the calls (lists of samples) with `gap` seconds of quiet around
    each; white noise of the given RMS (1.0 = full scale) over all of it.
    Returns the start time of each call in the file."""
    parts, starts, t = [silence(gap, rate)], [], gap
    for c in calls:
        starts.append(t)
        parts += [c, silence(gap, rate)]
        t += len(c) / rate + gap
    samples = np.concatenate(parts)
    if noise_rms:
        samples = samples + noise(len(samples), noise_rms, seed)
    write_wav(path, samples, rate)
    return starts
