"""Audio for tests and benchmarks, made on the spot: tones, pages, noise and
speech (espeak-ng), written as 16-bit mono WAV files."""
import shutil
import subprocess
import wave
from pathlib import Path

import numpy as np

RATE = 11025


def tone(freq, seconds, rate=RATE, amplitude=0.5, phase=0.0):
    t = np.arange(int(round(seconds * rate))) / rate
    return amplitude * np.sin(2 * np.pi * freq * t + phase)


def silence(seconds, rate=RATE):
    return np.zeros(int(round(seconds * rate)))


def noise(seconds, level, rate=RATE, seed=1):
    """White noise with the given RMS (1.0 = full scale)."""
    return np.random.default_rng(seed).normal(0.0, level, int(round(seconds * rate)))


def two_tone(a, b, a_len=1.0, b_len=3.0, gap=0.0, rate=RATE, amplitude=0.5):
    return np.concatenate([tone(a, a_len, rate, amplitude), silence(gap, rate),
                           tone(b, b_len, rate, amplitude)])


def mix(signal, extra):
    n = max(len(signal), len(extra))
    out = np.zeros(n)
    out[:len(signal)] += signal
    out[:len(extra)] += extra
    return out


def write_wav(path, samples, rate=RATE):
    data = np.clip(np.asarray(samples) * 32767.0, -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data.tobytes())
    return Path(path)


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return data.astype(np.float64) / 32767.0, w.getframerate()


def speech(text, workdir, rate=RATE, name="speech"):
    """Synthetic speech from espeak-ng, resampled with sox; float samples."""
    raw = Path(workdir) / f"{name}-espeak.wav"
    out = Path(workdir) / f"{name}.wav"
    subprocess.run(["espeak-ng", "-w", str(raw), text], check=True, capture_output=True)
    subprocess.run(["sox", str(raw), "-r", str(rate), "-c", "1", "-b", "16", str(out)],
                   check=True, capture_output=True)
    samples, _ = read_wav(out)
    return samples


def have_speech_tools():
    return shutil.which("espeak-ng") is not None and shutil.which("sox") is not None
