"""Uploads by FTP and SFTP and post-alert commands, against pyftpdlib and
OpenSSH's sshd on their fixed ports 21 and 22 in a network namespace of the
test's own (the program and the servers both inside it)."""
import base64
import contextlib
import os
import shutil
import sqlite3
import subprocess
import time

import numpy as np
import pytest

from audio_gen import have_speech_tools, silence, speech, two_tone
from conftest import BUILD, config_with
from file_servers import SFTP_USER, FtpServer, NetNamespace, Sshd, can_make_namespaces
from netaudio import stream_udp
from webtools import wait_for

pytestmark = pytest.mark.skipif(not can_make_namespaces(), reason="needs root and network namespaces")
need_speech = pytest.mark.skipif(not have_speech_tools(), reason="espeak-ng and sox needed")

USER = SFTP_USER  # one login name for both servers
PASSWORD = "up load s3cret"
UDP_PORT = 4001
TOOL = BUILD / "harkwell_upload"

TONES = {"Station 1": (853.2, 960.0), "Station 2": (1082.0, 569.1), "Station 3": (707.3, 1153.4)}

RECORD_ARGS = """#!/bin/sh
# One file per run: each argument on a line of its own.
for a in "$@"; do printf '%s\\n' "$a"; done > "cmd_$$.txt"
"""


@pytest.fixture
def netns():
    ns = NetNamespace()
    yield ns
    ns.close()


@pytest.fixture
def ftp(netns, tmp_path):
    root = tmp_path / "ftp-root"
    (root / "alerts").mkdir(parents=True)
    with netns.entered():
        server = FtpServer(root, USER, PASSWORD)
    yield server
    server.close()


@pytest.fixture
def sshd(netns, tmp_path):
    server = Sshd(tmp_path / "sshd", PASSWORD)
    with netns.entered():
        server.start()
    yield server
    server.close()


def run_tool(netns, cwd, protocol, remote, files, password=PASSWORD):
    """(exit status, result line, log lines) of one upload."""
    with netns.entered():
        r = subprocess.run([str(TOOL), protocol, "127.0.0.1", USER, password, remote, *map(str, files)],
                           cwd=cwd, capture_output=True, text=True, timeout=120)
    lines = (r.stdout + r.stderr).splitlines()
    result = [l for l in lines if l[:2] in ("0 ", "1 ")]
    return r.returncode, result[-1] if result else "", "\n".join(lines)


def audio_dir(tmp_path, names):
    d = tmp_path / "audio"
    d.mkdir(exist_ok=True)
    for n in names:
        (d / n).write_bytes(n.encode() * 1000)
    return d


def test_ftp_upload_in_order_on_one_login_and_a_missing_file_stops_the_rest(netns, ftp, tmp_path):
    d = audio_dir(tmp_path, ["Station_1_a.mp3", "Station_3_c.mp3"])
    files = [d / "Station_1_a.mp3", d / "Station_2_b.mp3", d / "Station_3_c.mp3"]
    status, result, log = run_tool(netns, tmp_path, "ftp", "alerts", files)
    assert status == 1 and result == "0 Failed to upload to 127.0.0.1", log
    assert ftp.received == ["alerts/Station_1_a.mp3"]
    assert log.count(" - ERROR - ") == 1 and "Error uploading to 127.0.0.1" in log
    assert PASSWORD not in log

    (d / "Station_2_b.mp3").write_bytes(b"two" * 5000)
    ftp.received.clear()
    ftp.logins.clear()
    status, result, log = run_tool(netns, tmp_path, "ftp", "", files)
    assert status == 0 and result == "1 audio file(s) uploaded to 127.0.0.1", log
    assert ftp.received == ["Station_1_a.mp3", "Station_2_b.mp3", "Station_3_c.mp3"]
    assert ftp.logins == [USER]
    for f in files:
        assert (ftp.root / f.name).read_bytes() == f.read_bytes()
    assert f"Uploading {files[1]} to 127.0.0.1 with command STOR Station_2_b.mp3" in log
    assert "FTP upload function returning" in log


def test_sftp_host_key_is_stored_on_first_use_checked_after_and_a_changed_key_refused(netns, sshd, tmp_path):
    d = audio_dir(tmp_path, ["A_1.mp3", "B_2.mp3"])
    files = [d / "A_1.mp3", d / "B_2.mp3"]
    store = tmp_path / "logfiles" / "known_hosts"
    sub = sshd.home / "incoming"
    sub.mkdir()
    shutil.chown(sub, SFTP_USER, SFTP_USER)

    # A failed login caches nothing, even for a new host.
    status, _, log = run_tool(netns, tmp_path, "sftp", "", files[:1], password="wrong")
    assert status == 1 and "Error uploading to 127.0.0.1" in log
    assert store.exists() and store.read_text() == ""

    status, _, log = run_tool(netns, tmp_path, "sftp", "incoming", files)
    assert status == 0, log
    assert "New host - will accept any host key" in log
    assert "Connected to new host, caching its hostkey" in log
    assert store.read_text() == f"127.0.0.1 ssh-ed25519 {sshd.public_key}\n"
    assert sorted(p.name for p in sub.iterdir()) == ["A_1.mp3", "B_2.mp3"]
    assert (sub / "B_2.mp3").read_bytes() == files[1].read_bytes()
    assert "successfully uploaded via SFTP to 127.0.0.1" in log

    status, _, log = run_tool(netns, tmp_path, "sftp", str(sshd.home), files[:1])  # an absolute path
    assert status == 0, log
    assert "New host" not in log
    assert (sshd.home / "A_1.mp3").exists()

    sshd.stop()
    sshd.new_host_key()
    with netns.entered():
        sshd.start()
    (sshd.home / "A_1.mp3").unlink()
    status, _, log = run_tool(netns, tmp_path, "sftp", "", files)
    assert status == 1 and "Error uploading to 127.0.0.1" in log and "does not match" in log
    assert not (sshd.home / "A_1.mp3").exists()
    assert store.read_text().count("\n") == 1 and sshd.public_key not in store.read_text()


def tones_cfg(commands, record_seconds):
    out = ""
    for n, (desc, (a, b)) in enumerate(TONES.items(), 1):
        out += (f"[Tone{n}]\ndescription = {desc}\natone = {a}\nbtone = {b}\natonelength = 1.0\n"
                f"btonelength = 3.0\nignore_after = 30\nrecord_seconds = {record_seconds}\nrelease_time = 0\n"
                f"post_email_command = {commands.get(desc, '')}\n\n")
    return out


def start_station(netns, workdir, commands, record_seconds=2, **settings):
    workdir.write("config.cfg", config_with(
        udp_audio_enabled=1, input_device_name="UDP Audio Input", udp_audio_port=UDP_PORT,
        gui_remote_access_port=8080, upload_ftp_server="127.0.0.1", upload_ftp_username=USER,
        upload_ftp_password=base64.b64encode(PASSWORD.encode()).decode(), **settings))
    workdir.write("tones.cfg", tones_cfg(commands, record_seconds))
    with netns.entered():
        proc = workdir.start()
    assert wait_for(lambda: "Audio below threshold" in workdir.log() or proc.poll() is not None, 30)
    assert proc.poll() is None, workdir.log()[-3000:]
    return proc


def children(pid):
    """(pid, state) of the process's children."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[1]) == pid:
                out.append((int(entry), fields[0]))
    return out


def page(name):
    return two_tone(*TONES[name], 1.0, 3.0)


def on_record(workdir, channel="upload"):
    """{description: (kind, target, state, reason)} of the channel's deliveries
    in the history, once none is pending any more; {} before."""
    path = workdir.path / "logfiles" / "history.sqlite"
    if not path.exists():
        return {}
    try:
        with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)) as db:
            rows = db.execute("SELECT p.description, d.kind, d.target, d.state, d.reason FROM deliveries d "
                              "JOIN pages p ON p.id = d.page_id WHERE d.channel = ?", (channel,)).fetchall()
    except sqlite3.Error:
        return {}
    if any(r[3] == "pending" for r in rows):
        return {}
    return {r[0]: r[1:] for r in rows}


@need_speech
def test_stacked_alert_uploads_every_group_by_ftp_and_runs_commands_without_zombies(netns, ftp, workdir,
                                                                                   tmp_path):
    (workdir.path / "record.sh").write_text(RECORD_ARGS)
    (workdir.path / "record.sh").chmod(0o755)
    commands = {"Station 1": './record.sh [mp3] "[d]" "[t]"',
                "Station 2": "None",
                "Station 3": "sleep 3; exit 3"}  # hangs a while, then fails
    # Each page is found while the alert is still recording, so all three stack.
    proc = start_station(netns, workdir, commands, record_seconds=6, upload_ftp_port=21,
                         upload_ftp_remote_path="alerts")
    try:
        voice = speech("Units respond.", tmp_path)
        with netns.entered():
            stream_udp(np.concatenate([silence(0.5), page("Station 1"), page("Station 2"), page("Station 3"),
                                       voice, silence(6.0)]), UDP_PORT)
        assert wait_for(lambda: len(ftp.received) == 3, 60), workdir.log()[-3000:]
        log = workdir.log()
        assert log.count("found a new tone to add to an existing alert thread - killing this one") == 2
        mp3s = {p.name.split("_20")[0]: p for p in (workdir.path / "audio").glob("*.mp3")}
        assert [r.split("_20")[0] for r in ftp.received] == ["alerts/Station_1", "alerts/Station_2",
                                                            "alerts/Station_3"]
        assert ftp.logins == [USER]
        for r in ftp.received:
            name = r.split("/")[1]
            assert (ftp.root / r).read_bytes() == (workdir.path / "audio" / name).read_bytes()
        assert "FTP UPLOAD STARTS HERE" in log

        # Station 1's command got its MP3 path, description and time; "None" ran nothing.
        assert wait_for(lambda: list(workdir.path.glob("cmd_*.txt")), 10)
        [record] = list(workdir.path.glob("cmd_*.txt"))
        mp3, description, when = record.read_text().splitlines()
        assert mp3 == f"./audio/{mp3s['Station_1'].name}"
        assert description == "Station 1"
        assert " on " in when
        assert log.count("Post-email command executed for") == 2
        assert "Post-email command executed for Station 3: sleep 3; exit 3" in log

        # Each page's upload is on record.
        assert wait_for(lambda: len(on_record(workdir)) == 3, 30), on_record(workdir)
        assert on_record(workdir) == {name: ("FTP", "127.0.0.1", "sent", None) for name in TONES}
        # ... and so is each command started ("None" starts none).
        assert on_record(workdir, "command") == {name: ("post-alert command", None, "sent", None)
                                                 for name in ("Station 1", "Station 3")}

        # The hanging command ends and is reaped: no child is left, zombie or not.
        assert wait_for(lambda: not children(proc.pid), 30), children(proc.pid)
        assert proc.poll() is None
    finally:
        proc.terminate()
        proc.wait(timeout=10)


@need_speech
def test_any_other_port_uploads_by_sftp_on_22_storing_the_host_key_beside_the_logs(netns, sshd, workdir,
                                                                                    tmp_path):
    proc = start_station(netns, workdir, {}, upload_ftp_port=2222)
    try:
        voice = speech("Units respond.", tmp_path)
        with netns.entered():
            stream_udp(np.concatenate([silence(0.5), page("Station 2"), voice, silence(3.0)]), UDP_PORT)
        assert wait_for(lambda: list(sshd.home.glob("*.mp3")), 60), workdir.log()[-3000:]
        [uploaded] = list(sshd.home.glob("*.mp3"))
        assert uploaded.read_bytes() == (workdir.path / "audio" / uploaded.name).read_bytes()
        assert (workdir.path / "logfiles" / "known_hosts").read_text().startswith("127.0.0.1 ssh-ed25519 ")
        assert PASSWORD not in workdir.log()
        assert wait_for(lambda: on_record(workdir), 30)
        assert on_record(workdir) == {"Station 2": ("SFTP", "127.0.0.1", "sent", None)}
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def test_failed_upload_is_on_record_with_the_server_s_reason(netns, ftp, workdir):
    # The remote directory does not exist on the server: STOR is refused.
    proc = start_station(netns, workdir, {}, upload_ftp_port=21, upload_ftp_remote_path="missing")
    try:
        with netns.entered():
            stream_udp(np.concatenate([silence(0.5), page("Station 3"), silence(3.0)]), UDP_PORT)
        assert wait_for(lambda: on_record(workdir), 90), workdir.log()[-3000:]
        [(kind, target, state, reason)] = on_record(workdir).values()
        assert (kind, target, state) == ("FTP", "127.0.0.1", "failed")
        assert reason.startswith("STOR missing/Station_3_") and PASSWORD not in reason, reason
        assert "Error uploading to 127.0.0.1" in workdir.log()
        assert ftp.received == []
    finally:
        proc.terminate()
        proc.wait(timeout=10)
