"""Starting the real binary with its web interface, for the web tests."""
import http.client
import json
import socket
import time

from conftest import config_with, console, free_port


def wait_for(predicate, timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


NETWORK_INPUTS = ("UDP Audio Input", "RTP via UDP")
SUBSCRIBED = "Main thread subscribed to UDP audio stream"


class Server:
    """The binary on network input (no sound card), serving on a free port."""

    def __init__(self, workdir, env=None, extra_config="", **settings):
        self.workdir = workdir
        self.port = free_port()
        settings.setdefault("udp_audio_enabled", 1)
        settings.setdefault("input_device_name", "UDP Audio Input")
        settings.setdefault("udp_audio_port", free_port())
        workdir.write("config.cfg", config_with(gui_remote_access_port=self.port, **settings) + extra_config)
        self.proc = workdir.start("-c", "config.cfg", env=env)
        if not wait_for(lambda: port_open(self.port) or self.proc.poll() is not None):
            raise RuntimeError("web interface did not come up")
        if self.proc.poll() is not None:
            raise RuntimeError("harkwell ended: " + console(self.proc))
        self.base = f"http://127.0.0.1:{self.port}"
        if str(settings["udp_audio_enabled"]) == "1" and settings["input_device_name"] in NETWORK_INPUTS:
            # The detection loop subscribes to the network source a moment after the
            # web interface is up; audio sent before that is never seen by it.
            wait_for(lambda: SUBSCRIBED in workdir.log() or self.proc.poll() is not None, timeout=15)

    def request(self, method, path, body=None, headers=None):
        """Raw request (the path is sent as it is); returns (status, headers, bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def get_json(self, path):
        status, _, body = self.request("GET", path)
        return status, json.loads(body)

    def post_json(self, path, value):
        status, _, body = self.request("POST", path, json.dumps(value), {"Content-Type": "application/json"})
        return status, json.loads(body)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc.console_file.close()
