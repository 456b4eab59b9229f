"""Mail transport and alert e-mails against a real SMTP server on 127.0.0.1,
from the mail code alone, from the web interface, and end to end from pages
streamed over UDP to the real binary."""
import base64
import email.utils
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time
from dataclasses import dataclass, field

import numpy as np
import pytest

import audio_gen as gen

from conftest import BUILD, config_with, free_port
from netaudio import stream_udp
from smtp_server import USER, SmtpServer, make_certificate
from webtools import Server, wait_for

# The implicit-TLS server asks for a login on a socket it does not know is TLS.
pytestmark = pytest.mark.filterwarnings("ignore:Requiring AUTH while not requiring TLS")

DRIVER = BUILD / "harkwell_mail_driver"
SMS = "5551234567@vtext.com"
MMS = "5557654321@vzwpix.com"


@pytest.fixture(scope="session")
def certificate(tmp_path_factory):
    return make_certificate(tmp_path_factory.mktemp("smtp-cert"))


@pytest.fixture(scope="session")
def servers(certificate):
    started = {}
    try:
        for mode in ("starttls", "ssl", "plain"):
            s = SmtpServer(mode, free_port(), *certificate)
            s.start()
            started[mode] = s
        yield started
    finally:
        for s in started.values():
            s.stop()


@pytest.fixture
def smtp(servers):
    """The three servers, emptied for this test."""
    for s in servers.values():
        s.recorder.reset()
    return servers


@dataclass
class Outcome:
    result: dict = None
    status_lines: list = field(default_factory=list)
    sleeps: list = field(default_factory=list)
    log: str = ""


def run_driver(cwd, server, args, trust=True, **settings):
    cwd.mkdir(exist_ok=True)
    (cwd / "config.cfg").write_text(config_with(**server.settings(**settings)))
    if trust:
        shutil.copy(server.cert_path, cwd / "cacert.pem")
    env = dict(os.environ, HARKWELL_NO_RETRY_WAIT="1")
    proc = subprocess.run([str(DRIVER), args[0], "config.cfg", *args[1:]], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr
    out = Outcome(log=proc.stderr)
    for line in proc.stdout.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "result":
            out.result = json.loads(rest)
        elif kind == "status_line":
            out.status_lines.append(json.loads(rest)["message"])
        elif kind == "sleep":
            out.sleeps.append(float(rest))
    return out


def send(cwd, server, to, subject="Station 1 Page", body="Body", attach=None, **settings):
    args = ["send", to, subject, body] + ([attach] if attach else [])
    return run_driver(cwd, server, args, **settings)


@pytest.mark.parametrize("mode", ["starttls", "ssl", "plain"])
def test_text_mail_in_each_security_mode(tmp_path, smtp, mode):
    server = smtp[mode]
    before = time.time()
    out = send(tmp_path, server, "chief@example.com,", subject="Station 1 Page Received",
               body="Engine 1 respond\nline two é", email_priority="1")

    assert out.result == {"status": "success",
                          "message": "Text Emails sent succesfully to:\nchief@example.com"}
    [d] = server.delivered
    assert d.mail_from == USER
    assert d.rcpts == ["chief@example.com"]
    assert d.login == (None if mode == "plain" else USER)
    m = d.message
    assert m["From"] == "Harkwell <alerts@example.org>"
    assert m.get_all("To") == ["chief@example.com"]
    assert m["Subject"] == "Station 1 Page Received"
    assert m["X-Priority"] == "1"
    date = email.utils.parsedate_to_datetime(m["Date"])
    assert date.utcoffset() is not None and m["Date"][-5] in "+-"
    assert before - 2 <= date.timestamp() <= time.time() + 2
    assert m.get_content_type() == "text/plain"
    assert m.get_content() == "Engine 1 respond\nline two é"
    [line] = out.status_lines
    assert re.fullmatch(r"Station 1 Page Received Text Group Email Sent at "
                        r"\d\d:\d\d:\d\d on \d\d/\d\d/\d\d\n", line)
    assert f"Text Group Email sent to chief@example.com via 127.0.0.1 on port {server.port}" in out.log


# (sequential mode, bcc, copy_from_email, to) -> transactions in order as
# (recipients, To header or None), and the kinds of the status lines.
FROM = "alerts@example.org"
SPLITS = [
    ("Verizon", 0, 0, f"chief@example.com, {SMS}",
     [(["chief@example.com"], "chief@example.com"), ([SMS], SMS)], ["Group", "Individual"]),
    ("all", 0, 0, "a@example.com,b@example.com,,",
     [(["a@example.com"], "a@example.com"), (["b@example.com"], "b@example.com")],
     ["Individual", "Individual"]),
    ("none", 0, 0, f"a@example.com,{SMS},{MMS}",
     [(["a@example.com", SMS, MMS], f"a@example.com, {SMS}, {MMS}")], ["Group"]),
    ("Verizon", 1, 0, f"a@example.com,b@example.com,{MMS}",
     [(["a@example.com", "b@example.com"], None), ([MMS], None)], ["Group", "Individual"]),
    ("Verizon", 1, 1, f"a@example.com,{SMS},{MMS}",
     [(["a@example.com", FROM], FROM), ([SMS], FROM), ([MMS], FROM)],
     ["Group", "Individual", "Individual"]),
]


@pytest.mark.parametrize("sequential,bcc,copy,to,transactions,kinds", SPLITS)
def test_recipients_split_into_transactions(tmp_path, smtp, sequential, bcc, copy, to,
                                            transactions, kinds):
    server = smtp["starttls"]
    out = send(tmp_path, server, to, subject="S", email_send_sequential=sequential, bcc=bcc,
               copy_from_email=copy, email_from=FROM)

    assert out.result["status"] == "success"
    assert out.result["message"] == "Text Emails sent succesfully to:\n" + to.rstrip(",")
    got = [(d.rcpts, d.message.get_all("To")) for d in server.delivered]
    assert got == [(r, None if h is None else [h]) for r, h in transactions]
    assert [line.split(" ")[2] for line in out.status_lines] == kinds
    # One connection carries every transaction of the attempt.
    assert len({d.peer for d in server.delivered}) == 1


@pytest.mark.parametrize("name,content_type,label", [
    ("Station_1_2025_03_07_14_05_09.mp3", "audio/mpeg", "MP3"),
    ("Station_1_2025_03_07_14_05_09.wav", "audio/x-wav", "WAV"),
    ("PAGE.WAV", "audio/mpeg", "MP3"),
])
def test_attachment_is_second_part_with_type_by_extension(tmp_path, smtp, name, content_type, label):
    server = smtp["ssl"]
    (tmp_path / "audio").mkdir()
    data = bytes(range(256)) * 40
    (tmp_path / "audio" / name).write_bytes(data)
    out = send(tmp_path, server, "chief@example.com", body="Listen", attach=f"./audio/{name}")

    assert out.result["message"].startswith(f"{label} Emails sent succesfully to:")
    [d] = server.delivered
    m = d.message
    assert m.get_content_type() == "multipart/mixed"
    text, audio = m.iter_parts()
    assert text.get_content_type() == "text/plain" and text.get_content() == "Listen"
    assert audio.get_content_type() == content_type
    assert audio.get_content_disposition() == "attachment"
    assert audio.get_filename() == name
    assert audio["Content-Transfer-Encoding"] == "base64"
    assert audio.get_payload(decode=True) == data
    assert out.status_lines[0].startswith(f"Station 1 Page {label} Group Email Sent at ")


@pytest.mark.parametrize("case", ["refused connection", "wrong password", "missing attachment",
                                  "untrusted certificate", "no recipients"])
def test_failures_retry_three_times_then_give_up(tmp_path, smtp, case):
    server = smtp["starttls"]
    settings, to, attach, trust = {}, "chief@example.com", None, True
    if case == "refused connection":
        settings["email_port"] = free_port()
    elif case == "wrong password":
        settings["email_pwd"] = base64.b64encode(b"wrong").decode()
    elif case == "missing attachment":
        attach = "./audio/none.mp3"
    elif case == "untrusted certificate":
        trust = False
    else:
        to = ",,"
    out = send(tmp_path, server, to, subject="Page", attach=attach, trust=trust, **settings)

    assert out.result == {"status": "error", "message": "max retries exceeded, failed to send email"}
    assert out.sleeps == [5, 5, 5]
    port = settings.get("email_port", server.port)
    for n in (1, 2, 3):
        assert (f"Email not sent via 127.0.0.1 on port {port} using STARTTLS on attempt {n} "
                f"trying again in five seconds for Page") in out.log
    assert "ERROR" in out.log and "max retries exceeded, failed to send email" in out.log
    assert out.status_lines == []
    assert server.delivered == []


def test_failed_attempt_starts_over_and_delivers_everything(tmp_path, smtp):
    server = smtp["starttls"]
    server.recorder.fail_data[SMS] = 1  # the individual transaction fails once
    out = send(tmp_path, server, f"chief@example.com,{SMS}", subject="Page",
               email_send_sequential="Verizon")

    assert out.result["status"] == "success"
    assert out.sleeps == [5]
    assert "on attempt 1 trying again" in out.log and "on attempt 2" not in out.log
    assert [d.rcpts for d in server.delivered] == [["chief@example.com"], ["chief@example.com"], [SMS]]
    assert [line.split(" ")[2] for line in out.status_lines] == ["Group", "Group", "Individual"]


# (settings, to) -> envelope recipients per transaction; the To header keeps
# the entries as written.
DISPLAY_NAMES = [
    (dict(email_send_sequential="none", bcc=1, copy_from_email=1),
     "Chief <chief@example.com>, Ops <ops@example.com>",
     [["chief@example.com", "ops@example.com", "alerts@example.org"]]),
    (dict(email_send_sequential="all", bcc=0, copy_from_email=0),
     "Chief <chief@example.com>, Ops <ops@example.com>",
     [["chief@example.com"], ["ops@example.com"]]),
]


@pytest.mark.parametrize("settings,to,envelopes", DISPLAY_NAMES)
def test_envelope_takes_the_bare_address_of_display_names(tmp_path, smtp, settings, to, envelopes):
    server = smtp["starttls"]
    out = send(tmp_path, server, to, email_from="Harkwell <alerts@example.org>", **settings)

    assert out.result["status"] == "success" and out.sleeps == []
    assert [d.rcpts for d in server.delivered] == envelopes
    assert all(d.mail_from == USER for d in server.delivered)
    if settings["bcc"] == 0:
        assert [d.message["To"] for d in server.delivered] == ["Chief <chief@example.com>",
                                                               "Ops <ops@example.com>"]


# (sequential mode, to) -> transactions delivered and the result's status.
REFUSALS = [
    ("all", "a@example.com,nobody@example.com,b@example.com", [["a@example.com"], ["b@example.com"]],
     "success"),
    ("none", "a@example.com, nobody@example.com", [["a@example.com"]], "success"),
    ("none", "nobody@example.com", [], "error"),
]


@pytest.mark.parametrize("sequential,to,delivered,status", REFUSALS)
def test_refused_recipient_is_named_and_the_others_get_one_copy(tmp_path, smtp, sequential, to,
                                                                delivered, status):
    server = smtp["starttls"]
    server.recorder.unknown.add("nobody@example.com")
    out = send(tmp_path, server, to, subject="Page", email_send_sequential=sequential)

    assert [d.rcpts for d in server.delivered] == delivered
    assert out.result["status"] == status
    assert out.result["message"].endswith("\nRefused by the mail server: nobody@example.com")
    assert "Recipient refused by 127.0.0.1: nobody@example.com (550 5.1.1 No such user)" in out.log
    # Nobody gets the page twice: a refusal does not start the mail over, unless
    # nobody at all could be reached.
    assert out.sleeps == ([] if status == "success" else [5, 5, 5])


@pytest.mark.parametrize("to,settings", [
    ("a@example.com>\r\nRCPT TO:<b@example.org", {}),
    ("a@example.com\n", {}),
    ("ok@example.com, a@example.com\x1b", {}),
    ("a@example.com", {"email_user": "dispatch@example.org\n\tRSET"}),
    ("a@example.com", {"email_from": "Harkwell <alerts@example.org>\n\tBcc: x@example.org"}),
])
def test_control_characters_in_addresses_send_nothing(tmp_path, smtp, to, settings):
    server = smtp["plain"]
    out = send(tmp_path, server, to, subject="Page", **settings)

    assert out.result["status"] == "error"
    assert out.result["message"].startswith("Mail not sent: ")
    assert "holds a control character" in out.result["message"]
    assert server.recorder.commands == [] and server.delivered == []
    assert out.sleeps == [] and out.status_lines == []
    # One log line, the control character written as an escape.
    [line] = [l for l in out.log.splitlines() if "Mail not sent" in l]
    assert "ERROR" in line and "\\" in line


def _alert(tmp_path, server, email_type, alert_time, ffmpeg, **fields):
    args = ["alert", email_type, repr(alert_time), f"ffmpeg={ffmpeg}"]
    args += [f"{k}={v}" for k, v in fields.items()]
    return run_driver(tmp_path, server, args)


@pytest.mark.parametrize("ffmpeg,ext,ctype", [(1, "mp3", "audio/mpeg"), (0, "wav", "audio/x-wav")])
def test_after_record_mails_go_out_through_the_task_pool(tmp_path, smtp, ffmpeg, ext, ctype):
    server = smtp["plain"]
    alert_time = 1741374309.25
    base = "Station_1_" + time.strftime("%Y_%m_%d_%H_%M_%S", time.localtime(alert_time))
    (tmp_path / "audio").mkdir(parents=True)
    (tmp_path / "audio" / f"{base}.{ext}").write_bytes(b"ID3-audio-bytes")
    _alert(tmp_path, server, "after", alert_time, ffmpeg, description="Station 1",
           emailSubject="Station 1 page", emailBody="Respond",
           mp3Emails="crew@example.com", textEmails="5551234567@vtext.com",
           textEmailSend="both")

    by_rcpt = {tuple(d.rcpts): d.message for d in server.delivered}
    assert set(by_rcpt) == {("crew@example.com",), ("5551234567@vtext.com",)}
    _, audio = by_rcpt[("crew@example.com",)].iter_parts()
    assert audio.get_filename() == f"{base}.{ext}" and audio.get_content_type() == ctype
    assert audio.get_payload(decode=True) == b"ID3-audio-bytes"
    assert by_rcpt[("5551234567@vtext.com",)].get_content() == "Respond"


def test_test_mail_from_the_web_interface(workdir, smtp):
    import socketio

    mail_server = smtp["plain"]
    (workdir.path / "audio").mkdir()
    (workdir.path / "audio" / "page.mp3").write_bytes(b"ID3 page audio")
    (workdir.path / "secret.mp3").write_bytes(b"not for mail")
    web = Server(workdir, **mail_server.settings())
    lines = []
    client = socketio.Client()
    client.on("status_line", lambda data: lines.append(data["message"]))
    try:
        client.connect(web.base)
        refused = {"status": "error", "message": "The attachment must be a file in the audio directory"}
        cases = [
            ({"to": "chief@example.com,", "subject": "Test", "body": "Hello", "attach": "./audio/page.mp3"},
             {"status": "success", "message": "MP3 Emails sent succesfully to:\nchief@example.com"}),
            ({"to": "chief@example.com", "subject": "Test", "attach": "secret.mp3"}, refused),
            ({"to": "chief@example.com", "subject": "Test", "attach": "audio/../secret.mp3"}, refused),
            ({"to": "chief@example.com", "subject": "Test", "attach": str(workdir.path / "secret.mp3")}, refused),
        ]
        for body, expected in cases:
            assert web.post_json("/api/mail", body) == (200, expected), body
        status, _, raw = web.request("POST", "/api/mail", "not json", {"Content-Type": "application/json"})
        assert status == 200 and json.loads(raw)["status"] == "error"

        [d] = mail_server.delivered
        _, audio = d.message.iter_parts()
        assert audio.get_filename() == "page.mp3" and audio.get_payload(decode=True) == b"ID3 page audio"
        assert wait_for(lambda: lines)
        assert lines[0].startswith("Test MP3 Group Email Sent at ")
    finally:
        client.disconnect()
        web.stop()


# End to end: pages with speech over UDP to the real binary.
need_speech = pytest.mark.skipif(not gen.have_speech_tools(), reason="espeak-ng and sox are needed")

E2E_TONES = """
[Tone1]
description = Station 1
atone = 853.2
btone = 960.0
atonelength = 1.0
btonelength = 3.0
record_seconds = 4
mp3_Emails = crew@example.com
text_Emails = 5551234567@vtext.com
text_email_send = before record
email_subject = [d] page
email_body = [d] at [t]

[Tone2]
description = Station 2
atone = 1082.0
btone = 1265.0
atonelength = 1.0
btonelength = 3.0
record_seconds = 4
mp3_Emails = crew2@example.com
"""


def stream_in_background(samples, port):
    t = threading.Thread(target=stream_udp, args=(samples, port), daemon=True)
    t.start()
    return t


def page_with_speech(a, b, words, tmp_path, name):
    return np.concatenate([gen.two_tone(a, b, rate=gen.RATE),
                           0.6 * gen.speech(words, tmp_path, name=name), gen.silence(1.0)])


def start_station(workdir, port, **mail_settings):
    """The binary on UDP input with the two tone sets, once its loop reads frames."""
    workdir.write("tones.cfg", E2E_TONES)
    server = Server(workdir, udp_audio_port=port, **mail_settings)
    if not wait_for(lambda: "Audio below threshold" in workdir.log(), timeout=30):
        server.stop()
        raise AssertionError(workdir.log()[-3000:])
    return server


@need_speech
def test_page_over_udp_mails_text_before_and_recording_after(workdir, smtp, tmp_path):
    mail = smtp["plain"]
    port = free_port()
    server = start_station(workdir, port, **mail.settings())
    sender = None
    try:
        audio = np.concatenate([gen.silence(1.0),
                                page_with_speech(853.2, 960.0, "Engine one, respond to a fire alarm at the school.",
                                                 tmp_path, "s1"),
                                gen.silence(6.0)])
        sender = stream_in_background(audio, port)

        def text_mails():
            return [d for d in mail.delivered if d.rcpts == ["5551234567@vtext.com"]]

        assert wait_for(lambda: text_mails(), timeout=30), workdir.log()[-3000:]
        assert "RECORDING COMPLETE" not in workdir.log()
        [text] = text_mails()
        assert text.message["Subject"] == "Station 1 page"
        assert text.message.get_content().startswith("Station 1 at ")

        assert wait_for(lambda: any(d.rcpts == ["crew@example.com"] for d in mail.delivered), timeout=60), \
            workdir.log()[-3000:]
        [recording] = [d for d in mail.delivered if d.rcpts == ["crew@example.com"]]
        _, audio_part = recording.message.iter_parts()
        mp3s = sorted((workdir.path / "audio").glob("Station_1_*.mp3"))
        assert len(mp3s) == 1
        assert audio_part.get_filename() == mp3s[0].name
        assert audio_part.get_content_type() == "audio/mpeg"
        assert audio_part.get_payload(decode=True) == mp3s[0].read_bytes()
    finally:
        if sender:
            sender.join(timeout=60)
        server.stop()


@pytest.fixture
def silent_mail_server():
    """Accepts SMTP connections and never says a word; counts the connections."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    accepted = []

    def run():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            accepted.append(conn)

    threading.Thread(target=run, daemon=True).start()
    yield listener.getsockname()[1], accepted
    listener.close()
    for c in accepted:
        c.close()


@need_speech
def test_mail_server_that_hangs_holds_up_neither_detection_nor_recording(workdir, silent_mail_server, tmp_path):
    mail_port, accepted = silent_mail_server
    port = free_port()
    server = start_station(workdir, port, email_server="127.0.0.1", email_port=mail_port,
                           email_security="none", email_authentication=0, email_user="a@example.org")
    sender = None
    try:
        # The second page comes 11 s after the first, so it opens an alert of its own.
        first = page_with_speech(853.2, 960.0, "Engine one respond.", tmp_path, "s1")
        gap = gen.silence(max(0.0, 11.0 - len(first) / gen.RATE))
        second = page_with_speech(1082.0, 1265.0, "Medic two respond.", tmp_path, "s2")
        audio = np.concatenate([gen.silence(1.0), first, gap, second, gen.silence(6.0)])
        sender = stream_in_background(audio, port)

        assert wait_for(lambda: "Station 2 Tone Set Found" in workdir.log(), timeout=60), workdir.log()[-3000:]
        # Mail for the first page was under way, and none of it had failed yet.
        assert accepted
        assert "Email not sent" not in workdir.log()
        assert wait_for(lambda: len(list((workdir.path / "audio").glob("Station_2_*.mp3"))) == 1, timeout=60), \
            workdir.log()[-3000:]
        assert len(list((workdir.path / "audio").glob("Station_1_*.mp3"))) == 1
    finally:
        if sender:
            sender.join(timeout=60)
        server.stop()
