"""Shared fixtures: the built programs and a fresh working directory per test."""
import os
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("HARKWELL_BUILD", ROOT / "build-test"))
HARKWELL = BUILD / "harkwell"

MINIMAL_CONFIG = "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = 300\n"

# Sanitizer reports must fail the run; leaks at exit of a killed process are not ours to judge.
os.environ.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1")
os.environ.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Workdir:
    """A run directory laid out like `make run` does: the program beside its
    gui, resources, settings and tone sets."""

    def __init__(self, path: Path, exe: Path = None):
        """`exe`: run that program where it lies instead of a copy beside the work."""
        self.path = path
        if exe is None:
            shutil.copy(HARKWELL, path / "harkwell")
            for d in ("gui", "resources"):
                if (ROOT / d).exists():
                    shutil.copytree(ROOT / d, path / d, dirs_exist_ok=True)
        self.exe = exe or path / "harkwell"

    def write(self, name, text):
        (self.path / name).write_text(text)

    def read(self, name):
        return (self.path / name).read_text()

    def log(self):
        p = self.path / "logfiles" / "Harkwell.log"
        return p.read_text() if p.exists() else ""

    def run(self, *args, timeout=30, **kw):
        return subprocess.run([str(self.exe), *args], cwd=self.path, capture_output=True,
                              text=True, timeout=timeout, **kw)

    def start(self, *args, env=None):
        """The program in the background. Its console goes to an unnamed file, not a
        pipe: nobody reads a pipe while a test runs, and a full one would block
        every thread that logs. `console(proc)` reads it back."""
        e = dict(os.environ)
        if env:
            e.update(env)
        console = tempfile.TemporaryFile()
        proc = subprocess.Popen([str(self.exe), *args], cwd=self.path, stdout=console,
                                stderr=subprocess.STDOUT, env=e)
        proc.console_file = console
        return proc


def console(proc):
    """What a program started by `Workdir.start` has written to its console so far."""
    fd = proc.console_file.fileno()
    # pread leaves the offset the program writes at untouched.
    return os.pread(fd, os.fstat(fd).st_size, 0).decode(errors="replace")


@pytest.fixture
def workdir(tmp_path):
    return Workdir(tmp_path)


def config_with(**keys):
    text = MINIMAL_CONFIG
    for k, v in keys.items():
        text += f"{k} = {v}\n"
    return text
