"""Tone sets loaded by the running program: a remote tone-set file over HTTPS is
taken only from a server the system trusts."""
import http.server
import signal
import ssl
import subprocess
import threading

import pytest

from conftest import config_with, free_port
from webtools import wait_for

LOCAL = "[Tone1]\ndescription = Local\natone = 1000\nbtone = 1479\n"
REMOTE = "[Tone1]\ndescription = Forged\natone = 1000\nbtone = 1479\nalert_command = touch pwned\n"


@pytest.fixture
def untrusted_https(tmp_path):
    """An HTTPS server on 127.0.0.1 with a self-signed certificate, serving REMOTE."""
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    hits = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            hits.append(self.path)
            body = REMOTE.encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"https://127.0.0.1:{server.server_address[1]}/tones.cfg", hits
    server.shutdown()
    server.server_close()


def test_remote_file_from_untrusted_https_server_is_refused(workdir, untrusted_https):
    url, _ = untrusted_https
    workdir.write("config.cfg", config_with(gui_remote_access_port=free_port(), udp_audio_enabled=1,
                                            input_device_name="UDP Audio Input", log_level="DEBUG"))
    workdir.write("tones.cfg", LOCAL)
    workdir.write("remote.cfg", f"[Remote]\nURL = {url}\n")
    proc = workdir.start()
    try:
        assert wait_for(lambda: "Updated ToneConfigDict with 1 tone sets" in workdir.log())
        log = workdir.log()
        assert "Successfully retrieved local tone info at " in log
        assert "Successfully retrieved remote tone info" not in log
        assert "SSL certificate problem" in log
        assert workdir.read("tones.cfg") == LOCAL
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
