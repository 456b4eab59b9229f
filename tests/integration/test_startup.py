"""Command line, start-up checks, port probe and the log file, on the real binary."""
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import config_with, free_port
from webtools import wait_for

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - Harkwell - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - [\w.]+:\d+ - ")


def test_version_needs_no_settings_file(workdir):
    r = workdir.run("--version")
    assert r.returncode == 0
    assert r.stdout == "STARTING IMPORTS\nDONE IMPORTING\n77\n"


def test_help_has_description_and_examples(workdir):
    r = workdir.run("-h")
    assert r.returncode == 0
    assert "Harkwell - Audio paging detection and distribution system" in r.stdout
    assert r.stdout.rstrip().endswith(
        "Examples:\n"
        "  harkwell                              # Use default config.cfg\n"
        "  harkwell -c station1.cfg              # Use custom config file\n"
        "  harkwell --config /etc/hkw/main.cfg   # Use config from specific path")


@pytest.mark.parametrize("args", [["--bogus"], ["-c"], ["--config"]])
def test_usage_errors_exit_2(workdir, args):
    r = workdir.run(*args)
    assert r.returncode == 2
    assert "usage:" in r.stderr and "error" in r.stderr


@pytest.mark.parametrize("make_dir", [False, True])
def test_missing_settings_file(workdir, make_dir):
    if make_dir:
        (workdir.path / "config.cfg").mkdir()
    r = workdir.run()
    assert r.returncode == 1
    assert ("ERROR: Configuration file 'config.cfg' not found!\n"
            "Please ensure the file exists or specify a different config file using -c or --config\n") in r.stdout


def test_unusable_settings_file_ends_start_up(workdir):
    workdir.write("config.cfg", "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\n")
    r = workdir.run()
    assert r.returncode != 0
    assert "Error loading configuration file" in workdir.log()


def test_port_probe_and_graceful_shutdown(workdir):
    base = free_port()
    listeners = []
    for p in (base, base + 1):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", p))
        except OSError:
            pytest.skip("neighbouring port busy")
        s.listen()
        listeners.append(s)
    workdir.write("config.cfg", config_with(gui_remote_access_port=base, udp_audio_enabled=1,
                                            input_device_name="UDP Audio Input"))
    proc = workdir.start("-c", "config.cfg")
    try:
        assert wait_for(lambda: "Using optimal chunk size" in workdir.log())
        log = workdir.log()
        assert f"Desired port was in use, trying port {base + 1} instead" in log
        assert f"Desired port was in use, trying port {base + 2} instead" in log
        assert log.count("Desired port was in use") == 2
        order = ["Logging initialized at level: INFO", "Harkwell Version: 77", "Instance ID: ",
                 "Using optimal chunk size: 2048 samples for 11025Hz (185.8ms per chunk)"]
        positions = [log.index(t) for t in order]
        assert positions == sorted(positions)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
        assert "Shutting down gracefully..." in workdir.log()
    finally:
        if proc.poll() is None:
            proc.kill()
        for s in listeners:
            s.close()


def test_two_processes_share_one_log_directory(workdir):
    """Two instances started from the same directory: every line whole, none lost."""
    workdir.write("a.cfg", config_with(gui_remote_access_port=free_port(), udp_audio_enabled=1))
    workdir.write("b.cfg", config_with(gui_remote_access_port=free_port(), udp_audio_enabled=1))
    procs = [workdir.start("-c", "a.cfg"), workdir.start("-c", "b.cfg")]
    try:
        assert wait_for(lambda: workdir.log().count("Using optimal chunk size") == 2)
        for p in procs:
            p.send_signal(signal.SIGINT)
            assert p.wait(timeout=10) == 0
        log = workdir.log()
        assert log.count("Shutting down gracefully...") == 2
        assert log.count("Harkwell Version: 77") == 2
        entries = [l for l in log.splitlines() if LINE.match(l)]
        assert len(entries) >= 10
        for l in log.splitlines():
            # every line is an entry or the detail line of the one before it
            assert LINE.match(l) or not re.search(r" - Harkwell - ", l), l
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
