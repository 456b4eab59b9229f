"""Real file servers for uploads and the tracking files: pyftpdlib (FTP) and
OpenSSH's sshd (SFTP, password login for a test user).

Harkwell connects to the fixed ports 21 and 22, so these servers and the
program under test run in a network namespace of the test's own: `NetNamespace`
holds one open, and `with ns.entered():` moves the calling thread into it;
sockets, threads and child processes made inside stay there. Needs root.
"""
import contextlib
import ctypes
import logging
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

logging.getLogger("pyftpdlib").setLevel(logging.WARNING)

CLONE_NEWNET = 0x40000000
SFTP_USER = "hkwsftp"
_libc = ctypes.CDLL(None, use_errno=True)


def can_make_namespaces():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode == 0


class NetNamespace:
    """A network namespace with only `lo` (up), kept alive by a sleeping process."""

    def __init__(self):
        self.holder = subprocess.Popen(
            ["unshare", "--net", "sh", "-c", "ip link set lo up && echo ready && exec sleep 100000"],
            stdout=subprocess.PIPE, text=True)
        assert self.holder.stdout.readline().strip() == "ready"
        self._fd = os.open(f"/proc/{self.holder.pid}/ns/net", os.O_RDONLY)

    @contextlib.contextmanager
    def entered(self):
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            if _libc.setns(self._fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            yield self
        finally:
            _libc.setns(home, CLONE_NEWNET)
            os.close(home)

    def close(self):
        os.close(self._fd)
        self.holder.kill()
        self.holder.wait()


def wait_port(port, host="127.0.0.1", timeout=20):
    """Waits until something accepts on the port (call inside the namespace)."""
    end = time.time() + timeout
    while True:
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            if time.time() > end:
                raise
            time.sleep(0.1)


class FtpServer:
    """pyftpdlib serving `root` to one user; notes logins and stored files in order."""

    def __init__(self, root, user, password, port=21, host="127.0.0.1"):
        self.root = Path(root)
        self.logins = []
        self.received = []
        events = self

        class Handler(FTPHandler):
            def on_login(self, username):
                events.logins.append(username)

            def on_file_received(self, file):
                events.received.append(os.path.relpath(file, events.root))

        Handler.passive_ports = None
        authorizer = DummyAuthorizer()
        authorizer.add_user(user, password, str(self.root), perm="elradfmwMT")
        Handler.authorizer = authorizer
        self.server = FTPServer((host, port), Handler)
        self.port = self.server.address[1]
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self._stop.is_set():
            self.server.serve_forever(timeout=0.1, blocking=False)
        self.server.close_all()

    def close(self):
        self._stop.set()
        self.thread.join(timeout=10)


def ensure_sftp_user(password):
    """The test user exists (no shell) and has `password`."""
    if subprocess.run(["id", SFTP_USER], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                        "/usr/sbin/nologin", SFTP_USER], check=True)
    subprocess.run(["chpasswd"], input=f"{SFTP_USER}:{password}\n", text=True, check=True)


class Sshd:
    """OpenSSH's sshd on 127.0.0.1:`port`, SFTP only, logging the test user into
    a fresh directory (`self.home`). Start it inside the namespace."""

    def __init__(self, workdir, password, port=22):
        ensure_sftp_user(password)
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        # The login directory must be reachable by the user, unlike pytest's tmp tree.
        self.home = Path(tempfile.mkdtemp(prefix="hkw-sftp-", dir="/var/tmp"))
        shutil.chown(self.home, SFTP_USER, SFTP_USER)
        self.port = port
        self.proc = None
        Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        self.new_host_key()

    def new_host_key(self):
        key = self.dir / "host_ed25519"
        for p in (key, key.with_suffix(".pub")):
            p.unlink(missing_ok=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
        self.public_key = key.with_name(key.name + ".pub").read_text().split()[1]
        (self.dir / "sshd_config").write_text(
            f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {key}\nPidFile {self.dir}/sshd.pid\n"
            "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
            f"PubkeyAuthentication no\nPermitRootLogin no\nAllowUsers {SFTP_USER}\nStrictModes no\n"
            f"Subsystem sftp internal-sftp\nForceCommand internal-sftp -d {self.home}\n"
            "LogLevel VERBOSE\n")

    def start(self):
        self.log = open(self.dir / "sshd.log", "a")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(self.dir / "sshd_config")],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        wait_port(self.port)

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(timeout=10)
            self.proc = None
            self.log.close()

    def close(self):
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)
