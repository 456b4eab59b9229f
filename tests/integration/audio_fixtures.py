"""Sound devices without hardware: ALSA file devices in a private ALSA
configuration, and a user-mode PulseAudio server with null sinks."""
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import numpy as np


def file_pattern(count, step=1):
    """The samples the C++ tests expect from the ALSA test files."""
    i = np.arange(count, dtype=np.int64) * step
    return ((i * 7) % 20001 - 10000).astype("<i2")


def write_asoundrc(home: Path, devices: dict):
    """One capture/playback PCM per name, reading its samples from a raw file."""
    home.mkdir(parents=True, exist_ok=True)
    text = ""
    for name, infile in devices.items():
        text += (f'pcm.{name} {{\n  type file\n  slave.pcm "null"\n  file "/dev/null"\n'
                 f'  infile "{infile}"\n  format "raw"\n'
                 f'  hint {{ show on description "Harkwell test {name}" }}\n}}\n')
    (home / ".asoundrc").write_text(text)


def alsa_file_env(tmp: Path, seconds=30, rate=11025):
    """Environment for a private ALSA configuration with the devices hkfile,
    hkfile2 (every third sample of the pattern) and hkunplug."""
    n = seconds * rate * 2
    files = {"hkfile": tmp / "hkfile.raw", "hkfile2": tmp / "hkfile2.raw", "hkunplug": tmp / "hkunplug.raw"}
    files["hkfile"].write_bytes(file_pattern(n).tobytes())
    files["hkfile2"].write_bytes(file_pattern(n, 3).tobytes())
    files["hkunplug"].write_bytes(file_pattern(n).tobytes())
    home = tmp / "home"
    write_asoundrc(home, files)
    env = dict(os.environ)
    env.update(HOME=str(home), XDG_RUNTIME_DIR=str(tmp / "no-runtime"), HK_REAL_ALSA_FILE="1",
               HK_REAL_ALSA_UNPLUG=str(files["hkunplug"]))
    env.pop("PULSE_SERVER", None)
    return env


class PulseServer:
    """A user-mode PulseAudio with its own runtime directory and home, and the
    null sinks testsink and duplexsink."""

    def __init__(self, base: Path):
        self.runtime = base / "runtime"
        self.home = base / "home"
        self.runtime.mkdir(mode=0o700, parents=True)
        self.home.mkdir(parents=True)
        self.env = dict(os.environ)
        self.env.update(XDG_RUNTIME_DIR=str(self.runtime), HOME=str(self.home))
        for k in ("PULSE_SERVER", "PULSE_SOURCE", "PULSE_SINK"):
            self.env.pop(k, None)

    def start(self):
        subprocess.run(["pulseaudio", "--daemonize=yes", "-n", "--exit-idle-time=-1", "--disallow-exit",
                        "--load=module-native-protocol-unix",
                        "--load=module-null-sink sink_name=testsink",
                        "--load=module-null-sink sink_name=duplexsink"],
                       env=self.env, check=True, capture_output=True, timeout=30)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            r = subprocess.run(["pactl", "list", "short", "sinks"], env=self.env, capture_output=True, text=True)
            if r.returncode == 0 and "duplexsink" in r.stdout:
                return self
            time.sleep(0.1)
        raise RuntimeError("PulseAudio did not come up")

    def stop(self):
        pid_file = self.runtime / "pulse" / "pid"
        if pid_file.exists():
            try:
                pid = int(pid_file.read_text().split()[0])
                os.kill(pid, signal.SIGTERM)
                for _ in range(100):
                    os.kill(pid, 0)
                    time.sleep(0.05)
            except (ProcessLookupError, ValueError):
                pass

    def play_forever(self, wav: Path, sink="testsink"):
        """paplay in a loop; the caller terminates the returned process."""
        return subprocess.Popen(["bash", "-c", f'while true; do paplay -d {sink} "{wav}"; done'], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def stop_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    proc.wait(timeout=10)


def write_tone_wav(path: Path, freq=1000.0, seconds=5, rate=11025, amplitude=0.4):
    import wave
    t = np.arange(int(seconds * rate)) / rate
    data = (amplitude * 32767 * np.sin(2 * np.pi * freq * t)).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data.tobytes())
    return path


def have(program):
    return shutil.which(program) is not None
