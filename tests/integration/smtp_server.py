"""A real SMTP server on 127.0.0.1 (aiosmtpd) that keeps what it receives.

Modes: "starttls" (STARTTLS and AUTH LOGIN required), "ssl" (TLS from the first
byte, AUTH LOGIN required), "plain" (no encryption, no login). The certificate is
self-signed for 127.0.0.1; a client trusts it through `cert_path`.
"""
import base64
import email
import email.policy
import ssl
import subprocess
import threading
from dataclasses import dataclass

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

USER = "dispatch@example.org"
PASSWORD = "s3cret pass"


def make_certificate(directory):
    """A self-signed certificate for 127.0.0.1 and localhost; returns (cert, key)."""
    cert, key = directory / "smtp-cert.pem", directory / "smtp-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


@dataclass
class Delivered:
    mail_from: str
    rcpts: list
    peer: tuple
    login: object
    message: email.message.EmailMessage


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.delivered = []
        self.fail_data = {}  # recipient -> how many more DATA commands to refuse
        self.unknown = set()  # recipients refused at RCPT TO
        self.commands = []  # every RCPT TO address as the server parsed it

    def reset(self):
        with self.lock:
            self.delivered.clear()
            self.fail_data.clear()
            self.unknown.clear()
            self.commands.clear()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        with self.lock:
            self.commands.append(address)
            if address in self.unknown:
                return "550 5.1.1 No such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            for r in envelope.rcpt_tos:
                if self.fail_data.get(r, 0) > 0:
                    self.fail_data[r] -= 1
                    return "451 4.3.0 Try again later"
            self.delivered.append(Delivered(
                envelope.mail_from, list(envelope.rcpt_tos), session.peer,
                getattr(session, "auth_data", None),
                email.message_from_bytes(envelope.content, policy=email.policy.default)))
        return "250 OK"


def _authenticate(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login.decode() == USER and auth_data.password.decode() == PASSWORD
    return AuthResult(success=ok, handled=False, auth_data=auth_data.login.decode() if ok else None)


class SmtpServer:
    def __init__(self, mode, port, cert, key):
        self.mode, self.port, self.cert_path = mode, port, cert
        self.recorder = Recorder()
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(str(cert), str(key))
        login = dict(authenticator=_authenticate, auth_required=True,
                     auth_exclude_mechanism=["PLAIN"])
        if mode == "starttls":
            kw = dict(tls_context=ctx, require_starttls=True, **login)
        elif mode == "ssl":
            # The session does not know that the socket is TLS already.
            kw = dict(ssl_context=ctx, auth_require_tls=False, **login)
        else:
            kw = {}
        self.controller = Controller(self.recorder, hostname="127.0.0.1", port=port, **kw)

    def start(self):
        self.controller.start()

    def stop(self):
        self.controller.stop()

    @property
    def delivered(self):
        with self.recorder.lock:
            return list(self.recorder.delivered)

    def settings(self, **overrides):
        """Settings file keys that point Harkwell at this server."""
        keys = dict(email_server="127.0.0.1", email_port=self.port,
                    email_security={"starttls": "STARTTLS", "ssl": "SSL"}.get(self.mode, "none"),
                    email_authentication=0 if self.mode == "plain" else 1,
                    email_user=USER, email_from="Harkwell <alerts@example.org>",
                    email_pwd=base64.b64encode(PASSWORD.encode()).decode())
        keys.update(overrides)
        return keys
