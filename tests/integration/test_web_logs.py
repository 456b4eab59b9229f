"""Log viewing and the support upload on the real binary, the upload against a local HTTPS endpoint."""
import email.parser
import email.policy
import http.server
import io
import json
import os
import ssl
import struct
import subprocess
import threading
import time
import zipfile

import pytest

from webtools import Server


@pytest.fixture
def logs_server(workdir):
    logs = workdir.path / "logfiles"
    logs.mkdir()
    now = time.time()
    files = {"Harkwell.log.2024-01-01": 300, "log_extra.txt": 200, "other.txt": 50, "log_bad.dat": 40}
    for name, age in files.items():
        (logs / name).write_text(f"{name} content\n")
        os.utime(logs / name, (now - age, now - age))
    s = Server(workdir)
    yield s
    s.stop()


def test_log_routes(logs_server):
    s = logs_server
    logs = s.workdir.path / "logfiles"
    status, listing = s.get_json("/api/log_files")
    assert status == 200
    assert [f["name"] for f in listing] == ["Harkwell.log", "log_extra.txt", "Harkwell.log.2024-01-01"]
    assert listing[1]["size"] == len("log_extra.txt content\n")
    assert isinstance(listing[1]["modified"], float)

    cases = [
        ("/api/log_file?name=log_bad.dat", 200, "log_bad.dat content\n"),
        ("/api/log_file?name=../config.cfg", 400, "Invalid filename"),
        ("/api/log_file?name=%2Fetc%2Fpasswd", 400, "Invalid filename"),
        ("/api/log_file?name=..", 404, "Log file not found"),
        ("/api/log_file?name=nothing.log", 404, "Log file not found"),
        ("/api/log_file?name=", 400, "No file specified"),
        ("/api/log_file", 400, "No file specified"),
        ("/api/log_file_download?name=../config.cfg", 400, {"error": "Invalid filename"}),
        ("/api/log_file_download?name=..", 404, {"error": "Log file not found"}),
        ("/api/log_file_download", 400, {"error": "No file specified"}),
    ]
    for path, status, body in cases:
        assert s.get_json(path) == (status, body), path

    # The heartbeat file is not listed but can be read like any file of the directory.
    status, text = s.get_json("/api/log_file?name=heartbeat.log")
    assert status == 200 and float(text) > 0

    status, headers, body = s.request("GET", "/api/log_file_download?name=log_extra.txt")
    assert status == 200 and body == b"log_extra.txt content\n"
    assert headers["content-disposition"] == 'attachment; filename="log_extra.txt"'
    status, headers, _ = s.request("GET", "/api/log_file_download?name=Harkwell.log.2024-01-01")
    assert headers["content-type"] == "application/octet-stream"

    status, text = s.get_json("/api/log_data")
    assert status == 200 and "Harkwell Version: 77" in text

    # A byte that is not UTF-8: shown replaced in one route, refused in the other.
    with open(logs / "Harkwell.log", "ab") as f:
        f.write(b"broken \xff byte\n")
    status, text = s.get_json("/api/log_file?name=Harkwell.log")
    assert status == 200 and "broken \ufffd byte" in text
    status, text = s.get_json("/api/log_data")
    assert status == 200 and text.startswith("Error reading log file: 'utf-8' codec can't decode byte 0xff")


def local_record_names(data):
    names, pos = [], 0
    while (pos := data.find(b"PK\x03\x04", pos)) >= 0:
        name_len, extra_len = struct.unpack("<HH", data[pos + 26:pos + 30])
        names.append(data[pos + 30:pos + 30 + name_len].decode())
        pos += 30 + name_len + extra_len
    return names


class SupportStub:
    """The support comment endpoint over HTTPS: records each upload, answers with a set status."""

    def __init__(self, directory):
        self.cert = directory / "stub-cert.pem"
        key = directory / "stub-key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                        str(self.cert), "-days", "1", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                       check=True, capture_output=True)
        self.uploads = []
        self.answer = (200, b'{"id": 1}')
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                    b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n" + body)
                fields = []
                for part in msg.iter_parts():
                    fields.append((part.get_param("name", header="content-disposition"),
                                   part.get_filename(), part.get_content_type(), part.get_payload(decode=True)))
                stub.uploads.append({"path": self.path, "fields": fields})
                status, answer = stub.answer
                self.send_response(status)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.httpd.server_address[1]}/v1/zendesk-comments"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def stub(tmp_path_factory):
    s = SupportStub(tmp_path_factory.mktemp("stub"))
    yield s
    s.close()


def test_support_upload_sends_a_safe_archive(workdir, stub):
    import shutil
    shutil.copy(stub.cert, workdir.path / "cacert.pem")
    logs = workdir.path / "logfiles"
    logs.mkdir()
    audio = workdir.path / "audio"
    audio.mkdir()
    now = time.time()
    for i in range(25):
        (logs / f"Harkwell.log.2023-01-{i + 1:02d}").write_text(f"old log {i}\n")
        os.utime(logs / f"Harkwell.log.2023-01-{i + 1:02d}", (now - 1000 + i, now - 1000 + i))
    for name in ("a.mp3", "b.MP3", "c.mp3", "a.wav", "b.wav"):
        (audio / name).write_bytes(b"ID3" + name.encode())
    workdir.write("tones.cfg", "[Tone1]\natone = 500\nbtone = 600\n")
    s = Server(workdir, env={"HKW_ZENDESK_COMMENT_URL": stub.url}, zel_api_key="ZKEY-123",
               email_pwd="c2VjcmV0", upload_ftp_password="ZnRwcHc=", email_user="ops@example.org")
    try:
        assert s.get_json("/api/support_upload_status") == (200, {"visible": True})
        cases = [
            ({"ticket_id": 0}, 400, "ticket_id must be positive"),
            ({"ticket_id": "abc"}, 400, "ticket_id must be an integer"),
            ({"ticket_id": "  "}, 400, "ticket_id is required"),
            ({}, 400, "ticket_id is required"),
            ({"ticket_id": 1.5e0}, 200, None),
            ({"ticket_id": "12"}, 200, None),
        ]
        for body, status, error in cases:
            got_status, got = s.post_json("/api/support_upload", body)
            assert got_status == status, body
            if error:
                assert got == {"ok": False, "error": error}
            else:
                assert got == {"ok": True, "message": "Upload completed."}
        assert len(stub.uploads) == 2

        upload = stub.uploads[-1]
        assert upload["path"] == "/v1/zendesk-comments"
        names = [f[0] for f in upload["fields"]]
        assert names == ["ticket_id", "comment", "internal", "hkw_api_key", "file"]
        fields = {f[0]: f for f in upload["fields"]}
        assert fields["ticket_id"][3] == b"12" and stub.uploads[0]["fields"][0][3] == b"1"
        assert fields["comment"][3].decode() == "Harkwell v77 \u2014 automated diagnostic bundle upload"
        assert fields["internal"][3] == b"false"
        assert fields["hkw_api_key"][3] == b"ZKEY-123"
        assert fields["file"][1:3] == ("Harkwell-support.zip", "application/octet-stream")

        archive = zipfile.ZipFile(io.BytesIO(fields["file"][3]))
        entries = archive.namelist()
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in archive.infolist())
        logs_in = [e for e in entries if e.startswith("logfiles/")]
        assert len(logs_in) == 10 and "logfiles/Harkwell.log" in logs_in
        assert "logfiles/Harkwell.log.2023-01-25" in logs_in and "logfiles/Harkwell.log.2023-01-16" not in logs_in
        assert sorted(e for e in entries if e.startswith("audio/")) == ["audio/a.mp3", "audio/b.MP3", "audio/c.mp3"]
        # Records follow one another in the archive's order (its directory lists them by name).
        assert local_record_names(fields["file"][3])[-2:] == ["config.cfg", "tones.cfg"]
        assert local_record_names(fields["file"][3])[0].startswith("logfiles/")
        settings = archive.read("config.cfg").decode()
        assert "ops@example.org" in settings
        for secret in ("ZKEY-123", "c2VjcmV0", "ZnRwcHc="):
            assert secret not in settings
        for key in ("zel_api_key", "email_pwd", "upload_ftp_password"):
            assert f"{key} = \n" in settings
        assert archive.read("tones.cfg") == b"[Tone1]\natone = 500\nbtone = 600\n"
        assert not list((workdir.path).glob("hkw-support-*")) and not [
            p for p in os.listdir("/tmp") if p.startswith("hkw-support-")]

        stub.answer = (500, b'{"error": "ticket closed"}')
        status, got = s.post_json("/api/support_upload", {"ticket_id": 7})
        assert (status, got) == (502, {"ok": False, "error": "Ingress server returned HTTP 500",
                                       "detail": {"error": "ticket closed"}})
        stub.answer = (404, b"no such ticket")
        assert s.post_json("/api/support_upload", {"ticket_id": 7})[1]["detail"] == "no such ticket"

        # A server the CA bundle does not vouch for is not talked to.
        os.remove(workdir.path / "cacert.pem")
        status, got = s.post_json("/api/support_upload", {"ticket_id": 7})
        assert status == 502 and got["ok"] is False and got["error"]
        assert len(stub.uploads) == 4
        assert "Support upload request failed" in workdir.log()
    finally:
        s.stop()


def test_support_upload_needs_a_key_and_an_endpoint(workdir, stub):
    s = Server(workdir, env={"HKW_ZENDESK_COMMENT_URL": stub.url})
    try:
        assert s.get_json("/api/support_upload_status") == (200, {"visible": False})
        assert s.post_json("/api/support_upload", {"ticket_id": 5}) == (
            403, {"ok": False, "error": "Zel API key is not configured; support upload is unavailable."})
    finally:
        s.stop()
    s = Server(workdir, zel_api_key="K")
    try:
        assert s.get_json("/api/support_upload_status") == (200, {"visible": False})
        status, got = s.post_json("/api/support_upload", {"ticket_id": 5})
        assert status == 503 and got["error"].startswith("Support upload URL is not configured.")
        # Not JSON at all counts as an empty request; not even sent as JSON, it is
        # refused by the server before the route.
        status, _, body = s.request("POST", "/api/support_upload", "ticket_id=5",
                                    {"Content-Type": "application/json"})
        assert status == 400 and json.loads(body)["error"] == "ticket_id is required"
        status, _, body = s.request("POST", "/api/support_upload", "ticket_id=5", {"Content-Type": "text/plain"})
        assert status == 415
    finally:
        s.stop()
    assert not stub.uploads
