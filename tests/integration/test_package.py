"""The Debian package: built from the test build, installed with dpkg, the
program started the way its unit does, then removed with the station's files
left in place. Changes the machine (a package, a system user, /var/lib/harkwell),
so it runs as root only and one at a time."""
import fcntl
import os
import re
import shutil
import subprocess
import urllib.request

import pytest

from audio_gen import silence, two_tone
from conftest import BUILD, ROOT, config_with, free_port
from netaudio import stream_udp
from webtools import port_open, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("dpkg"), reason="needs root and dpkg")

STATE = "/var/lib/harkwell"
UNIT_DIR = "/usr/lib/systemd/system"
TONES = "[Tone1]\ndescription = Station 1\natone = 853.2\nbtone = 960.0\natonelength = 1.0\n" \
        "btonelength = 3.0\nignore_after = 30\nrecord_seconds = 1\n"


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw)


def remove_everything():
    # Whatever the test got to: no program left running as the service user,
    # no package, user, group or working directory.
    subprocess.run(["pkill", "-KILL", "-u", "harkwell"], capture_output=True)
    subprocess.run(["dpkg", "--purge", "harkwell"], capture_output=True)
    subprocess.run(["userdel", "harkwell"], capture_output=True)
    subprocess.run(["groupdel", "harkwell"], capture_output=True)
    shutil.rmtree(STATE, ignore_errors=True)


@pytest.fixture
def machine():
    with open("/tmp/harkwell-package-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if subprocess.run(["dpkg", "-s", "harkwell"], capture_output=True).returncode == 0 \
                or os.path.exists(STATE):
            pytest.skip("a harkwell installation is already on this machine")
        try:
            yield
        finally:
            remove_everything()


def install_prefix():
    cache = (BUILD / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", cache, re.M).group(1)


@pytest.fixture
def package(tmp_path):
    # The package installs under /usr; units and scripts name that prefix. The
    # test build's own prefix is put back afterwards.
    before = install_prefix()
    try:
        run("cmake", "-S", str(ROOT), "-B", str(BUILD), "-DCMAKE_INSTALL_PREFIX=/usr")
        run("cpack", "-G", "DEB", "-B", str(tmp_path / "pkg"), "--config", str(BUILD / "CPackConfig.cmake"))
    finally:
        if install_prefix() != before:
            run("cmake", "-S", str(ROOT), "-B", str(BUILD), f"-DCMAKE_INSTALL_PREFIX={before}")
    (deb,) = (tmp_path / "pkg").glob("harkwell_*.deb")
    return deb


def recordings(workdir):
    audio = f"{workdir}/audio"
    return [n for n in os.listdir(audio) if n.endswith(".mp3")] if os.path.isdir(audio) else []


def unit_value(text, key):
    return re.search(rf"^{key}=(.*)$", text, re.M).group(1)


def test_package_installs_runs_as_its_service_user_and_leaves_station_files_on_removal(machine, package, tmp_path):
    control = run("dpkg-deb", "-f", str(package), "Depends", "Recommends").stdout
    for dep in ("ffmpeg", "libportaudio2", "libcurl4", "libsystemd0", "libgtk-3-0", "libayatana-appindicator3-1"):
        assert dep in control, dep

    run("dpkg", "-i", str(package))
    for unit in ("harkwell.service", "harkwell@.service"):
        assert os.path.isfile(f"{UNIT_DIR}/{unit}")
    verify = subprocess.run(["systemd-analyze", "verify", f"{UNIT_DIR}/harkwell.service",
                             f"{UNIT_DIR}/harkwell@north.service"], capture_output=True, text=True)
    assert verify.returncode == 0, verify.stderr
    assert run("id", "-u", "harkwell").stdout.strip() != "0"
    assert os.stat(STATE).st_uid == int(run("id", "-u", "harkwell").stdout)
    assert os.path.isfile(f"{STATE}/config.cfg") and os.path.isfile(f"{STATE}/tones.cfg")

    # Start it as the unit does: its ExecStart line, as its user, in its working directory.
    unit = open(f"{UNIT_DIR}/harkwell.service").read()
    argv = unit_value(unit, "ExecStart").split()
    workdir = unit_value(unit, "WorkingDirectory")
    user = unit_value(unit, "User")
    web_port, udp_port = free_port(), free_port()
    with open(f"{workdir}/config.cfg", "w") as f:
        f.write(config_with(udp_audio_enabled=1, input_device_name="UDP Audio Input", udp_audio_port=udp_port,
                            gui_remote_access_port=web_port))
    with open(f"{workdir}/tones.cfg", "w") as f:
        f.write(TONES)
    console = tmp_path / "console.txt"
    with open(console, "w") as out:
        proc = subprocess.Popen(["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups", "--", *argv],
                                cwd=workdir, stdout=out, stderr=subprocess.STDOUT)
    log = f"{workdir}/logfiles/Harkwell.log"
    try:
        assert wait_for(lambda: port_open(web_port) or proc.poll() is not None, timeout=60), console.read_text()
        assert proc.poll() is None, console.read_text()
        with urllib.request.urlopen(f"http://127.0.0.1:{web_port}/", timeout=10) as r:
            assert r.read() == open("/usr/share/harkwell/gui/index.html", "rb").read()

        assert wait_for(lambda: os.path.exists(log) and "Main thread subscribed to UDP audio stream" in open(log).read(), timeout=30)
        stream_udp(list(two_tone(853.2, 960.0, 1.0, 3.0)) + list(silence(2.0)), udp_port)
        assert wait_for(lambda: recordings(workdir), timeout=60), open(log).read()[-3000:]
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    kept = recordings(workdir)
    run("dpkg", "-r", "harkwell")
    assert not os.path.exists("/usr/bin/harkwell")
    assert os.path.isfile(f"{workdir}/config.cfg")
    assert "Station 1" in open(f"{workdir}/tones.cfg").read()
    for name in kept:
        assert os.path.isfile(f"{workdir}/audio/{name}")
    assert os.path.isfile(log)
