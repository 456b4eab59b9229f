"""The web interface in a real browser (headless Chromium) against the real binary."""
import json
import subprocess
import threading
from pathlib import Path

import audio_gen as gen
from conftest import ROOT, free_port
from netaudio import stream_udp
from webtools import Server

SHOTS = ROOT / "tests" / "output" / "screenshots"


def test_pages_in_chromium(workdir):
    workdir.write("tones.cfg", "[Tone1]\ndescription = Engine 1\natone = 500.0\nbtone = 600.0\n")
    (workdir.path / "audio").mkdir()
    subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=800:duration=4", "-ar", "11025", "-b:a", "32k",
                    str(workdir.path / "audio" / "Engine_1_2024_05_01_10_00_00.mp3")], check=True)
    udp_port = free_port()
    s = Server(workdir, instance_id="Station 3", email_pwd="c2VjcmV0", udp_audio_port=udp_port,
               unknown_tone_detection_enabled=0)
    SHOTS.mkdir(parents=True, exist_ok=True)
    # A steady tone over UDP while the start page is open, for the live readout.
    done = threading.Event()

    def stream():
        while not done.is_set():
            stream_udp(gen.tone(1200, 2.0), udp_port, rate=gen.RATE)

    streamer = threading.Thread(target=stream, daemon=True)
    streamer.start()
    try:
        r = subprocess.run(["node", str(Path(__file__).with_name("browser_pages.js")), s.base, str(SHOTS)],
                           capture_output=True, text=True, timeout=240)
        done.set()
        found = json.loads(r.stdout.strip().splitlines()[-1])
        assert r.returncode == 0, found.get("failure") or r.stderr
        assert found["errors"] == []
        assert found["live"] and "Station 3" in found["instance"]
        assert found["audioEvents"] == 3
        assert abs(found["readout"] - 1200) < 12, found["readout"]
        assert found["squelchAnswer"] == {"status": "success"}
        assert "audio_threshold = 181\n" in workdir.read("config.cfg")

        # The tone-set edit reached the file, sorted and in the written layout.
        tones = workdir.read("tones.cfg")
        assert "[Tone1]\ndescription = Engine 7\natone = 512.5\nbtone = 600.0\n" in tones
        assert tones.index("[Tone1]") < tones.index("[Longtone1]")
        assert "longtone = 1500" in tones
        assert "Engine 7" in found["tonesRow"]

        # The settings save: the password came out decoded and went back encoded; the
        # version route reports the new port at once while the server stays where it is.
        assert found["passwordShown"] == "secret"
        assert not found["remoteWarningAtFirst"]
        assert "everyone on the network" in found["remoteWarning"]
        cfg = workdir.read("config.cfg")
        assert "instance_id = Station 9" in cfg and "gui_remote_access_port = 18181" in cfg
        assert "email_pwd = c2VjcmV0" in cfg
        assert found["version"] == {"version": "77", "instance_id": "Station 9", "gui_remote_access_port": 18181}

        assert found["recordings"] == ["Engine_1_2024_05_01_10_00_00.mp3"]
        assert "error" not in found["seek"], found["seek"]
        assert abs(found["seek"]["time"] - 2.0) < 0.5 and found["seek"]["seekableEnd"] > 3
        assert found["logFiles"][:2] == ["", "Harkwell.log"]
        assert found["phoneReadoutWidth"] <= 390
        for name in ("index", "editTones", "editConfig", "listAudio", "showLog", "adminMessage", "FFTtest"):
            assert (SHOTS / f"{name}.png").stat().st_size > 1000
    finally:
        done.set()
        streamer.join(timeout=10)
        s.stop()
