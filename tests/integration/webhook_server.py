"""A local HTTP(S) server that records what webhooks post to it."""
import http.server
import ssl
import threading
from dataclasses import dataclass


@dataclass
class Post:
    path: str
    headers: dict
    body: bytes


class WebhookServer:
    """Answers `status` to every POST (or never answers when `hang`), keeping each post."""

    def __init__(self, status=200, cert=None, hang=False):
        self.posts = []
        self.lock = threading.Lock()
        self.release = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with outer.lock:
                    outer.posts.append(Post(self.path, {k.lower(): v for k, v in self.headers.items()}, body))
                if hang:
                    outer.release.wait(120)
                    return
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if cert:
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ctx.load_cert_chain(str(cert[0]), str(cert[1]))
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        scheme = "https" if cert else "http"
        self.url = f"{scheme}://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def received(self):
        with self.lock:
            return list(self.posts)

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()
