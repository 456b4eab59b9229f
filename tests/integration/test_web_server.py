"""The web server on the real binary: pages, recordings with ranges, status routes, conventions, exit."""
import json
import os

import pytest

from webtools import Server, wait_for


@pytest.fixture
def server(workdir):
    (workdir.path / "gui").mkdir(exist_ok=True)
    (workdir.path / "gui" / "index.html").write_text("<html>start</html>")
    (workdir.path / "gui" / "css").mkdir(exist_ok=True)
    (workdir.path / "gui" / "css" / "site.css").write_text("body{}")
    (workdir.path / "audio").mkdir(exist_ok=True)
    (workdir.path / "audio" / "page.mp3").write_bytes(bytes(range(256)) * 4)
    s = Server(workdir, instance_id="Station 3")
    yield s
    s.stop()


def test_requests_and_answers(server):
    (server.workdir.path / "outside.txt").write_text("secret")
    cases = [
        # method, path, body, headers, status, expected body (bytes, JSON value, or None)
        ("GET", "/", None, {}, 200, b"<html>start</html>"),
        ("GET", "/index.html", None, {}, 200, b"<html>start</html>"),
        ("GET", "/css/site.css", None, {}, 200, b"body{}"),
        ("GET", "/missing.html", None, {}, 404, None),
        ("GET", "/../outside.txt", None, {}, 404, None),
        ("GET", "/css/../../outside.txt", None, {}, 404, None),
        ("GET", "/%2e%2e/outside.txt", None, {}, 404, None),
        ("GET", "//etc/passwd", None, {}, 404, None),
        ("GET", "/css", None, {}, 404, None),
        ("GET", "/audio/page.mp3", None, {}, 200, bytes(range(256)) * 4),
        ("GET", "/audio/sub/page.mp3", None, {}, 400, {"error": "Invalid filename"}),
        ("GET", "/audio/..%5Cconfig.cfg", None, {}, 400, {"error": "Invalid filename"}),
        ("GET", "/audio/../config.cfg", None, {}, 400, {"error": "Invalid filename"}),
        ("GET", "/audio/nothing.mp3", None, {}, 404, {"error": "Audio file not found"}),
        ("GET", "/audio/..", None, {}, 404, {"error": "Audio file not found"}),
        ("GET", "/api/version", None, {}, 200,
         {"version": "77", "instance_id": "Station 3", "gui_remote_access_port": server.port}),
        ("GET", "/api/audio_files", None, {}, 200, json.dumps(["page.mp3"])),
        ("GET", "/api/alert_status", None, {}, 200,
         {"has_active_alerts": False, "active_count": 0, "alert_descriptions": [],
          "message": "No active alerts. Audio device settings are available."}),
        ("POST", "/api/test", '{"data": "hello"}', {"Content-Type": "application/json"}, 200, {"status": "success"}),
        ("POST", "/api/test", "data=hello", {"Content-Type": "application/x-www-form-urlencoded"}, 415, None),
        ("POST", "/api/test", None, {}, 415, None),
        ("POST", "/api/test", "{oops", {"Content-Type": "application/json"}, 400, None),
        ("GET", "/api/test", None, {}, 404, None),  # a GET falls through to the static files
        ("DELETE", "/api/version", None, {}, 405, None),
    ]
    for method, path, body, headers, status, expected in cases:
        got_status, got_headers, got_body = server.request(method, path, body, headers)
        assert got_status == status, (method, path, got_body)
        if isinstance(expected, bytes):
            assert got_body == expected, path
        elif expected is not None:
            assert json.loads(got_body) == expected, path
    assert "outside" not in server.workdir.log()


def test_recording_ranges_and_conditional_requests(server):
    data = bytes(range(256)) * 4
    status, headers, body = server.request("GET", "/audio/page.mp3")
    assert status == 200 and headers["accept-ranges"] == "bytes" and headers["content-type"] == "audio/mpeg"
    assert "attachment" not in headers.get("content-disposition", "")
    etag = headers["etag"]
    cases = [
        ({"Range": "bytes=0-99"}, 206, data[0:100], "bytes 0-99/1024"),
        ({"Range": "bytes=1000-"}, 206, data[1000:], "bytes 1000-1023/1024"),
        ({"Range": "bytes=-24"}, 206, data[1000:], "bytes 1000-1023/1024"),
        ({"Range": "bytes=1024-"}, 416, None, "bytes */1024"),
        ({"Range": "bytes=0-1,5-6"}, 200, data, None),
        ({"Range": "bytes=10-19", "If-Range": etag}, 206, data[10:20], "bytes 10-19/1024"),
        ({"Range": "bytes=10-19", "If-Range": '"other"'}, 200, data, None),
        ({"If-None-Match": etag}, 304, b"", None),
        ({"If-Modified-Since": headers["last-modified"]}, 304, b"", None),
    ]
    for req_headers, status, body, content_range in cases:
        got_status, got_headers, got_body = server.request("GET", "/audio/page.mp3", headers=req_headers)
        assert got_status == status, req_headers
        if body is not None:
            assert got_body == body, req_headers
        if content_range:
            assert got_headers["content-range"] == content_range
    status, headers, body = server.request("HEAD", "/audio/page.mp3", headers={"Range": "bytes=0-9"})
    assert status == 206 and body == b"" and headers["content-length"] == "10"


def listening_address(port):
    """The local address the port listens on, from the kernel's socket table."""
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        fields = line.split()
        addr, p = fields[1].split(":")
        if int(p, 16) == port and fields[3] == "0A":
            return ".".join(str(int(addr[i:i + 2], 16)) for i in (6, 4, 2, 0))
    return None


@pytest.mark.parametrize("remote,address", [(0, "127.0.0.1"), (1, "0.0.0.0")])
def test_bind_address_follows_allow_remote_access(workdir, remote, address):
    s = Server(workdir, allow_remote_access=remote)
    try:
        assert listening_address(s.port) == address
    finally:
        s.stop()


def test_exit_saves_settings_and_ends_the_process(server):
    cfg = server.workdir.path / "config.cfg"
    # Start-up may have stored the settings already (without sound devices it
    # falls back to network input and saves that): take one key out again.
    cfg.write_text("".join(line for line in cfg.read_text().splitlines(keepends=True)
                           if not line.startswith("max_vox_extend_seconds")))
    status, body = server.post_json("/api/exit", {})
    assert status == 200 and body == {"status": "shutting down"}
    assert server.proc.wait(timeout=10) == 0
    assert "max_vox_extend_seconds = 60.0" in cfg.read_text()
    assert oct(os.stat(cfg).st_mode & 0o777) == "0o600"


def test_missing_recordings_directory_is_a_server_error(server):
    os.remove(server.workdir.path / "audio" / "page.mp3")
    status, body = server.get_json("/api/audio_files")
    assert status == 200 and body == "[]"
    os.rmdir(server.workdir.path / "audio")
    status, _, _ = server.request("GET", "/api/audio_files")
    assert status == 500
    assert wait_for(lambda: "Exception on /api/audio_files [GET]" in server.workdir.log())


@pytest.mark.parametrize("level,logged", [("DEBUG", True), ("INFO", False)])
def test_request_log_is_one_level_quieter(workdir, level, logged):
    s = Server(workdir, log_level=level)
    try:
        assert s.get_json("/api/version")[0] == 200
        s.request("GET", "/nothing-here")
        line = '"GET /api/version HTTP/1.1" 200'
        if logged:
            assert wait_for(lambda: line in workdir.log())
            assert " - harkwell.http - INFO - " in workdir.log()
        else:
            s.post_json("/api/exit", {})
            s.proc.wait(timeout=10)
            assert line not in workdir.log() and "nothing-here" not in workdir.log()
    finally:
        s.stop()
