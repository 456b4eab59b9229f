"""A stub of the Zel service: GraphQL over HTTPS on 127.0.0.1 with a certificate
from a test CA of our own. It answers each operation from a script (or with a
plain default), and records every request with its headers.

Operations: "sync" (getMutualPagerGroupsList), "subscriber" (getSubscriberAPIKey),
"prealert" and "audio" (addAlert without and with audio), "savePagerGroup".
A scripted answer is a JSON value (sent with status 200), a `Reply` (any status
and raw body) or HANG (the connection stays open and nothing is ever sent).
"""
import json
import re
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HANG = object()
CLOCK_REFUSAL = "HKW received date must not be older than 10 minutes"


@dataclass
class Reply:
    status: int
    body: str = ""


@dataclass
class Request:
    op: str
    path: str
    headers: dict
    query: str
    received: float = field(default_factory=time.time)


def make_ca_and_certificate(directory):
    """A test CA and a server certificate it signed for 127.0.0.1; returns
    (ca_cert, server_cert, server_key)."""
    ca_key, ca = directory / "zel-ca.key", directory / "zel-ca.pem"
    key, csr, cert, ext = (directory / n for n in ("zel.key", "zel.csr", "zel.pem", "zel.ext"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)  # noqa: E731
    run("req", "-x509", *ec, "-days", "2", "-subj", "/CN=Harkwell Test CA", "-keyout", str(ca_key),
        "-out", str(ca), "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-subj", "/CN=127.0.0.1", "-keyout", str(key), "-out", str(csr))
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial",
        "-days", "2", "-out", str(cert), "-extfile", str(ext))
    return ca, cert, key


def operation(query):
    if "getMutualPagerGroupsList" in query:
        return "sync"
    if "getSubscriberAPIKey" in query:
        return "subscriber"
    if "savePagerGroup" in query:
        return "savePagerGroup"
    if "addAlert" in query:
        return "audio" if re.search(r"\baudio\s*:", query) else "prealert"
    return "unknown"


def sync_answer(groups, polling_seconds="840"):
    return {"data": {"getMutualPagerGroupsList": groups,
                     "getHKWSetting": {"keySetting": "pollingSeconds", "keyValue": polling_seconds}}}


def pager_group(_id, name, type_, **tones):
    g = {"_id": _id, "subscriberId": 42, "name": name, "type": type_, "tone_tolerance": 0.02,
         "gaplength": 0, "ignore_after": 30, "record_delay": 0, "record_seconds": 4, "release_time": 2,
         "playback_during_record": 0, "post_email_command": None, "alert_command": None,
         "createDate": "2025-01-01T00:00:00.000+00:00"}
    g.update(tones)
    return g


class ZelStub:
    def __init__(self, ca, cert, key):
        self.ca = ca
        self.lock = threading.Lock()
        self.scripts = {}
        self.requests = []
        self.stopping = threading.Event()
        self.counter = 0
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(str(cert), str(key))
        stub = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                try:
                    query = json.loads(body)["query"]
                except (ValueError, KeyError, TypeError):
                    query = ""
                req = Request(operation(query), self.path, {k.lower(): v for k, v in self.headers.items()}, query)
                with stub.lock:
                    stub.requests.append(req)
                answer = stub._answer(req)
                if answer is HANG:
                    stub.stopping.wait(120)
                    self.close_connection = True
                    return
                if not isinstance(answer, Reply):
                    answer = Reply(200, json.dumps(answer))
                data = answer.body.encode()
                self.send_response(answer.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def finish_request(self, request, client_address):
                # TLS per connection, on the connection's own thread.
                try:
                    request = ctx.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError):
                    return
                super().finish_request(request, client_address)

            def handle_error(self, request, client_address):
                pass

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"https://127.0.0.1:{self.port}/hkw"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()

    def script(self, op, *answers):
        """Answers for `op`, used in order; the last one repeats."""
        with self.lock:
            self.scripts[op] = list(answers)

    def of(self, op):
        with self.lock:
            return [r for r in self.requests if r.op == op]

    def wait_for(self, op, count=1, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            if len(self.of(op)) >= count:
                return self.of(op)
            time.sleep(0.1)
        raise AssertionError(f"{op}: {len(self.of(op))} of {count} requests")

    def _answer(self, req):
        with self.lock:
            answers = self.scripts.get(req.op)
            if answers:
                return answers.pop(0) if len(answers) > 1 else answers[0]
            self.counter += 1
            n = self.counter
        if req.op == "sync":
            return sync_answer([])
        if req.op == "subscriber":
            return {"data": {"getSubscriberAPIKey": {"subscriberId": 42}}}
        if req.op == "prealert":
            return {"data": {"addAlert": {"_id": f"pre-{n}", "textAlert": None, "pagerGroup": ["x"],
                                          "subscriberId": 42}}}
        if req.op == "audio":
            m = re.search(r'_id:\s*"([^"]*)"', req.query)
            return {"data": {"addAlert": {"_id": m.group(1) if m else f"audio-{n}", "textAlert": None,
                                          "pagerGroup": ["x"], "audioUrl": "https://zel.test/a.mp3",
                                          "subscriberId": 42}}}
        if req.op == "savePagerGroup":
            m = re.search(r'name:\s*"((?:[^"\\]|\\.)*)"', req.query)
            return {"data": {"savePagerGroup": {"_id": f"pg-{n}", "name": m.group(1) if m else None}}}
        return {"errors": [{"message": "unknown operation"}]}
