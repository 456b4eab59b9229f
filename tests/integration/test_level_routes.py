"""Live level and squelch routes on the running program."""
import pytest

from webtools import Server, wait_for


@pytest.fixture
def server(workdir):
    s = Server(workdir)  # audio_threshold 300
    yield s
    s.stop()


def setting(workdir, key):
    for line in workdir.read("config.cfg").splitlines():
        if line.split("=")[0].strip() == key:
            return line.split("=", 1)[1].strip()
    return None


def test_live_values_and_squelch(server):
    assert server.get_json("/api/freq") == (200, 0)
    assert server.get_json("/api/audio_level") == (200, "0")
    status, squelch = server.get_json("/api/squelch_level")
    assert status == 200
    assert squelch == ["300", ["UDP Audio Input", "RTP via UDP"], [], "UDP Audio Input", None, "False"]

    cases = [  # posted value, HTTP status, stored audio_threshold
        (55, 200, "55"),
        ("120", 200, "120"),
        (12.5, 200, "12.5"),
        (0, 200, "0"),
        ("loud", 400, "0"),
        (None, 400, "0"),
    ]
    for value, status, stored in cases:
        assert server.post_json("/api/squelch_level", {"value": value})[0] == status, value
        assert setting(server.workdir, "audio_threshold") == stored, value
    assert server.get_json("/api/squelch_level")[1][0] == "0"


def test_automatic_threshold_switch(server):
    cases = [  # posted body, resulting switch
        ({"enabled": True}, True),
        ({"enabled": 0}, False),
        ({"enabled": "false"}, True),  # a non-empty text
        ({"enabled": ""}, False),
        ({"enabled": None}, False),
        ({}, False),
        ({"enabled": 1}, True),
    ]
    for body, enabled in cases:
        assert server.post_json("/api/auto_threshold_enabled", body) == (
            200, {"status": "success", "enabled": enabled}), body
        assert server.get_json("/api/auto_threshold_enabled") == (200, {"enabled": enabled})
        assert setting(server.workdir, "auto_threshold_enabled") == str(enabled), body

    # On: once the loop has heard silence, the noise floor is 0 and the shown
    # squelch is the automatic threshold (floor + offset 10). The slider is
    # then ignored, with the same answer, and neither value moves.
    assert wait_for(lambda: server.get_json("/api/squelch_level")[1][0] == "10")
    assert server.post_json("/api/squelch_level", {"value": 77}) == (200, {"status": "success"})
    assert setting(server.workdir, "audio_threshold") == "300"
    squelch = server.get_json("/api/squelch_level")[1]
    assert (squelch[0], squelch[5]) == ("10", "True")
