"""What a hostile web page or client can do to the running binary: cross-site
posts, DNS rebinding, secrets in the request log, values out of range, oversized
bodies."""
import json
import socket

import pytest

from webtools import Server, wait_for

EVIL = "http://evil.example"


@pytest.fixture
def server(workdir):
    s = Server(workdir)
    yield s
    s.stop()


def test_other_sites_cannot_drive_or_read_the_interface(server):
    own = f"http://127.0.0.1:{server.port}"
    cfg = server.workdir.path / "config.cfg"
    settings_before = cfg.read_text()
    json_type = {"Content-Type": "application/json"}
    cases = [
        # method, path, body, headers, status
        # A plain HTML form from another site, and the same as a script's no-cors fetch.
        ("POST", "/api/exit", "x=1", {"Content-Type": "text/plain", "Origin": EVIL}, 403),
        ("POST", "/api/exit", "x=1", {"Content-Type": "application/x-www-form-urlencoded", "Origin": EVIL}, 403),
        ("POST", "/api/mail", '{"to": "a@example.com"}', {"Content-Type": "text/plain", "Origin": EVIL}, 403),
        ("POST", "/api/exit", "{}", {**json_type, "Origin": EVIL}, 403),
        ("POST", "/api/exit", "{}", {**json_type, "Origin": "null"}, 403),
        ("POST", "/api/exit", "{}", {**json_type, "Referer": EVIL + "/page.html"}, 403),
        ("POST", "/api/exit", "{}", {**json_type, "Origin": f"http://127.0.0.1:{server.port + 1}"}, 403),
        # Without a JSON body nothing is done, whoever sends it.
        ("POST", "/api/exit", "", {}, 415),
        ("POST", "/api/exit", "x=1", {"Content-Type": "text/plain"}, 415),
        ("POST", "/api/udp_audio_control", "action=stop", {"Content-Type": "text/plain"}, 415),
        # After DNS rebinding the page's requests carry its own name as Host.
        ("GET", "/api/config_json", None, {"Host": f"evil.example:{server.port}"}, 403),
        ("GET", "/api/log_data", None, {"Host": "127.0.0.1.evil.example"}, 403),
        ("GET", "/socket.io/?EIO=4&transport=polling", None, {"Host": "evil.example"}, 403),
        # The interface's own pages, by address or by name.
        ("POST", "/api/test", '{"data": 1}', {**json_type, "Origin": own}, 200),
        ("POST", "/api/test", '{"data": 1}',
         {**json_type, "Origin": f"http://localhost:{server.port}", "Host": f"localhost:{server.port}"}, 200),
        ("POST", "/api/test", '{"data": 1}', {**json_type, "Referer": own + "/index.html"}, 200),
        ("GET", "/api/version", None, {"Host": f"localhost:{server.port}"}, 200),
        ("GET", "/api/version", None, {"Host": f"[::1]:{server.port}"}, 200),
        ("GET", "/api/version", None, {"Host": f"{socket.gethostname()}:{server.port}"}, 200),
        # Socket.IO keeps accepting any origin.
        ("GET", "/socket.io/?EIO=4&transport=polling", None, {"Origin": EVIL}, 200),
    ]
    for method, path, body, headers, status in cases:
        got, _, answer = server.request(method, path, body, headers)
        assert got == status, (method, path, headers, answer)
        if status in (403, 415):
            assert json.loads(answer)["status"] == "error"

    assert server.proc.poll() is None
    assert cfg.read_text() == settings_before
    assert wait_for(lambda: "Refused POST /api/exit from 127.0.0.1: the request comes from another site "
                            "(http://evil.example)" in server.workdir.log())
    log = server.workdir.log()
    assert " - WARNING - " in log and "does not name this machine" in log
    # The 415 refusals are not warned about: nothing hostile needs to be behind them.
    assert "Refused POST /api/udp_audio_control" not in log


def test_secret_query_values_stay_out_of_the_log(workdir):
    # At DEBUG the request log goes into Harkwell.log, and so into support archives.
    server = Server(workdir, log_level="DEBUG")
    try:
        workdir.write("enc.cfg", "")
        server.request("GET", "/api/tones_json?tonefile=enc.cfg&key=Zq8sW2xk")
        assert wait_for(lambda: "/api/tones_json?tonefile=enc.cfg&key=***" in workdir.log())
        assert "Zq8sW2xk" not in workdir.log()
    finally:
        server.stop()


def test_out_of_range_numbers_and_bad_addresses_are_refused_before_anything_changes(server):
    status_before = server.get_json("/api/udp_audio_status")[1]
    cfg = server.workdir.path / "config.cfg"
    settings_before = cfg.read_text()
    for body in [{"port": 65536}, {"port": 0}, {"console_port": -1}, {"radio_port": 1e300},
                 {"sample_rate": 1e300}, {"sample_rate": 0}, {"bind_address": "x\rbcc = 1"},
                 {"bind_address": "256.1.1.1"}, {"multicast_group": "x\rbcc = 1"},
                 {"multicast_group": "10.0.0.1"}, {"port": 4002, "bind_address": "localhost"}]:
        status, answer = server.post_json("/api/udp_audio_settings", body)
        assert status == 400, body
        assert answer["status"] == "error"
        assert answer["message"].startswith("Failed to update UDP audio settings: "), answer
    assert server.get_json("/api/udp_audio_status")[1] == status_before

    # Good values still go through.
    status, answer = server.post_json("/api/udp_audio_settings",
                                      {"port": 4002, "bind_address": "127.0.0.1", "multicast_group": " 239.1.2.3 "})
    assert (status, answer["status"]) == (200, "success")

    _, data = server.get_json("/api/config_json")
    section = json.loads(data)[0]["Section1"] if isinstance(json.loads(data), list) else json.loads(data)["Section1"]
    for key, value in [("gui_remote_access_port", 65536), ("email_port", 1e300), ("udp_audio_port", "70000"),
                       ("bcc", 1e300), ("rtp_multicast_group", "x\rbcc = 1"),
                       ("udp_audio_bind_address", "0.0.0.0\nbcc = 1")]:
        members = dict(section, **{key: value})
        status, answer = server.post_json("/api/config_json", {"data": json.dumps({"Section1": members})})
        assert status == 400, (key, answer)
        assert key in answer["message"]
    assert cfg.read_text() == settings_before
    assert server.proc.poll() is None


def test_oversized_bodies_are_refused_unread(server):
    big = 3 * 1024 * 1024
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(f"POST /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {big}\r\n\r\n".encode())
        reply = s.recv(4096).decode()
    assert reply.startswith("HTTP/1.1 413")
    status, _, _ = server.request("POST", "/api/test", json.dumps({"data": "x" * 100000}),
                                  {"Content-Type": "application/json"})
    assert status == 200
