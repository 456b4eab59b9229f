"""Two running instances on one channel, sharing their tracking files on a real
FTP server (pyftpdlib) and mailing through a real SMTP server (aiosmtpd)."""
import shutil
import time

import numpy as np
import pytest

from audio_gen import have_speech_tools, silence, speech, two_tone
from conftest import Workdir, config_with, free_port
from file_servers import SFTP_USER, FtpServer, NetNamespace, Sshd, can_make_namespaces
from netaudio import stream_udp
from smtp_server import SmtpServer, make_certificate
from webtools import wait_for

USER = "twins"
PASSWORD = "shared s3cret"
ADMIN = "admin@example.org"

TONES = """[Tone1]
description = Station 1
atone = 853.2
btone = 960.0
atonelength = 1.0
btonelength = 3.0
ignore_after = 6
record_seconds = 10
release_time = 0
text_emails = 5551234567@vtext.com
text_email_send = both
mp3_emails = crew@example.com

[Tone2]
description = Station 2
atone = 1082.0
btone = 569.1
atonelength = 1.0
btonelength = 3.0
ignore_after = 6
record_seconds = 2
release_time = 0
text_emails = 5551234567@vtext.com
text_email_send = both
mp3_emails = crew@example.com
"""


def redundant_cfg(alias, delay, ftp_port, down_time=300, port_key="ftp_port"):
    return (f"[Redundancy]\nfile_access = ftp\ntone_tracking_file = pages.txt\nredundant_delay = {delay}\n"
            f"redundant_down_alert_time = {down_time}\nredundant_instance_alias = {alias}\n"
            f"ftp_server = 127.0.0.1\n{port_key} = {ftp_port}\nftp_username = {USER}\n"
            f"ftp_password = {PASSWORD}\nHKW_tracking_file = alive.txt\nredundant_admin_email = {ADMIN}\n")


@pytest.fixture(scope="module")
def smtp(tmp_path_factory):
    server = SmtpServer("plain", free_port(), *make_certificate(tmp_path_factory.mktemp("cert")))
    server.start()
    yield server
    server.stop()


@pytest.fixture
def ftp(tmp_path):
    root = tmp_path / "shared"
    root.mkdir()
    server = FtpServer(root, USER, PASSWORD, port=0)
    yield server
    server.close()


class Instance:
    """One Harkwell in a working directory of its own, on UDP input."""

    def __init__(self, path, name, smtp, redundant):
        path.mkdir()
        self.dir = Workdir(path)
        self.name = name
        self.udp_port = free_port()
        self.dir.write("config.cfg", config_with(
            udp_audio_enabled=1, input_device_name="UDP Audio Input", udp_audio_port=self.udp_port,
            gui_remote_access_port=free_port(), **smtp.settings(email_from=f"{name} <{name}@example.org>")))
        self.dir.write("tones.cfg", TONES)
        self.dir.write("redundant.cfg", redundant)
        self.proc = None

    def start(self):
        self.proc = self.dir.start()
        assert wait_for(lambda: "Audio below threshold" in self.dir.log() or self.proc.poll() is not None, 30)
        assert self.proc.poll() is None, self.dir.log()[-3000:]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def log(self):
        return self.dir.log()

    def mp3s(self):
        audio = self.dir.path / "audio"
        return sorted(p.name for p in audio.glob("*.mp3")) if audio.exists() else []


def mails(smtp, sender=None, to=None, subject=None):
    return [d for d in smtp.delivered
            if (sender is None or sender in d.message["From"]) and (to is None or d.rcpts == [to])
            and (subject is None or d.message["Subject"] == subject)]


@pytest.fixture
def pair(tmp_path, smtp, ftp):
    smtp.recorder.reset()
    made = []

    def make(down_time=300, delay=4):
        primary = Instance(tmp_path / "primary", "Primary", smtp,
                           redundant_cfg("Primary", 0, ftp.port, down_time))
        backup = Instance(tmp_path / "backup", "Backup", smtp, redundant_cfg("Backup", delay, ftp.port, down_time))
        made.extend([primary, backup])
        primary.start()
        backup.start()
        return primary, backup

    yield make
    for i in made:
        i.stop()


@pytest.mark.skipif(not have_speech_tools(), reason="espeak-ng and sox needed")
def test_delayed_instance_abandons_what_the_primary_handled_and_delivers_what_only_it_heard(pair, ftp, smtp,
                                                                                           tmp_path):
    primary, backup = pair(delay=4)
    assert (ftp.root / "pages.txt").read_text() == ""
    voice = 0.6 * speech("Engine one, respond to a fire alarm at the school.", tmp_path)

    # Both hear Station 1.
    stream_udp(np.concatenate([silence(0.5), two_tone(853.2, 960.0), voice, silence(7.0)]),
               [primary.udp_port, backup.udp_port])
    assert wait_for(lambda: "RECORDING COMPLETE" in primary.log(), 60), primary.log()[-3000:]
    assert wait_for(lambda: "Redundant duplicate detected - aborting recording for Station 1" in backup.log(),
                    30), backup.log()[-3000:]
    [line] = (ftp.root / "pages.txt").read_text().splitlines()
    description, when = line.split("\t")
    assert description == "Station 1" and abs(float(when) - time.time()) < 120
    assert "Found duplicate tone detection: Station 1 at " + when in backup.log()
    assert "Scheduled redundant tone reset for 'Station 1' after 2.0 seconds (recording aborted)" in backup.log()
    assert len(primary.mp3s()) == 1 and backup.mp3s() == []
    assert wait_for(lambda: len(mails(smtp, "Primary")) == 3, 30)  # text before and after, recording after

    # Only the delayed instance hears Station 2: it alerts in full after its delay, with no "before" text.
    stream_udp(np.concatenate([silence(0.5), two_tone(1082.0, 569.1), voice, silence(3.0)]), backup.udp_port)
    assert wait_for(lambda: "RECORDING COMPLETE" in backup.log(), 60), backup.log()[-3000:]
    assert "Checking pages.txt on 127.0.0.1 for duplicate of Station 2" in backup.log()
    assert [m.split("_20")[0] for m in backup.mp3s()] == ["Station_2"]
    assert wait_for(lambda: len(mails(smtp, "Backup")) == 2, 30)
    assert len(mails(smtp, "Backup", to="crew@example.com")) == 1
    assert len(mails(smtp, "Backup", to="5551234567@vtext.com")) == 1  # the "after" text only
    assert "Sending pre-alert text email" not in backup.log()
    assert len(mails(smtp, "Primary")) == 3
    assert (ftp.root / "pages.txt").read_text().count("\n") == 1  # the delayed instance never writes it


def test_silent_instance_is_reported_down_once_and_announces_its_return_once(pair, ftp, smtp):
    primary, backup = pair(down_time=6)
    assert wait_for(lambda: {l.split("\t")[0] for l in (ftp.root / "alive.txt").read_text().splitlines()}
                    == {"Primary", "Backup"}, 30), (ftp.root / "alive.txt").read_text()

    backup.stop()
    down = lambda: mails(smtp, subject="Backup Harkwell down ")  # noqa: E731
    assert wait_for(lambda: down(), 40), primary.log()[-3000:]
    assert down()[0].rcpts == [ADMIN] and "Primary" in down()[0].message["From"]
    assert down()[0].message.get_content().startswith("Harkwell instance Backup has not been heard from for 0 minutes")
    # Further checks of the primary (every 2 s) do not report it again.
    checks = primary.log().count("checking alive.txt on 127.0.0.1")
    assert wait_for(lambda: primary.log().count("checking alive.txt on 127.0.0.1") >= checks + 3, 30)
    assert len(down()) == 1
    assert "Backup\t" in (ftp.root / "alive.txt").read_text() and "\t1\n" in (ftp.root / "alive.txt").read_text()

    # The primary stops too, so nothing races the returning instance's rewrite.
    primary.stop()
    backup.start()
    back = lambda: mails(smtp, subject="Backup Harkwell back up ")  # noqa: E731
    assert wait_for(lambda: back(), 30), backup.log()[-3000:]
    assert back()[0].message.get_content().strip() == "Harkwell instance Backup is back online."
    checks = backup.log().count("checking alive.txt on 127.0.0.1")
    assert wait_for(lambda: backup.log().count("checking alive.txt on 127.0.0.1") >= checks + 3, 30)
    assert len(back()) == 1
    assert len(down()) == 1
    # Alone now, it reports the primary once.
    assert wait_for(lambda: mails(smtp, subject="Primary Harkwell down "), 30)


@pytest.mark.skipif(not can_make_namespaces(), reason="needs root and network namespaces")
def test_port_22_keeps_the_tracking_files_on_an_sftp_server(tmp_path, smtp):
    ns = NetNamespace()
    sshd = Sshd(tmp_path / "sshd", PASSWORD)
    try:
        with ns.entered():
            sshd.start()
        (sshd.home / "pages.txt").write_text("Station 1\t1700000000.0\n")
        shutil.chown(sshd.home / "pages.txt", SFTP_USER, SFTP_USER)
        path = tmp_path / "one"
        path.mkdir()
        one = Workdir(path)
        one.write("config.cfg", config_with(udp_audio_enabled=1, input_device_name="UDP Audio Input",
                                            udp_audio_port=4001, gui_remote_access_port=8080))
        one.write("tones.cfg", TONES)
        one.write("redundant.cfg", redundant_cfg("Solo", 0, 22).replace(f"ftp_username = {USER}",
                                                                        f"ftp_username = {SFTP_USER}"))
        with ns.entered():
            proc = one.start()
        try:
            assert wait_for(lambda: "successfully cleared remote tone tracking file pages.txt" in one.log()
                            or proc.poll() is not None, 30), one.log()[-3000:]
            assert "successfully created alive.txt on 127.0.0.1" in one.log()
            assert (sshd.home / "pages.txt").read_text() == ""
            assert wait_for(lambda: (sshd.home / "alive.txt").read_text().startswith("Solo\t"), 30), one.log()
            assert (path / "logfiles" / "known_hosts").read_text().startswith("127.0.0.1 ssh-ed25519 ")
            assert PASSWORD not in one.log()
        finally:
            proc.terminate()
            proc.wait(timeout=10)
    finally:
        sshd.close()
        ns.close()
