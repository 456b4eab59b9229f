"""The program run in place from its build tree and from an installed tree,
with the station's work in a directory of its own."""
import subprocess

from conftest import BUILD, ROOT, Workdir
from webtools import Server


def assert_serves_the_interface(workdir):
    server = Server(workdir)
    try:
        status, _, body = server.request("GET", "/")
        assert status == 200
        assert body == (ROOT / "gui" / "index.html").read_bytes()
    finally:
        server.stop()


def test_build_tree_program_serves_its_interface_from_any_directory(tmp_path):
    assert_serves_the_interface(Workdir(tmp_path, exe=BUILD / "harkwell"))


def test_installed_program_finds_its_data_and_keeps_logs_with_the_work(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    for path in ("bin/harkwell", "share/harkwell/gui/index.html", "share/harkwell/examples/config.cfg",
                 "share/harkwell/examples/tones.cfg"):
        assert (prefix / path).is_file(), path
    station = tmp_path / "station"
    station.mkdir()
    workdir = Workdir(station, exe=prefix / "bin" / "harkwell")
    assert_serves_the_interface(workdir)
    assert "Web interface at" in workdir.log()
    assert not (prefix / "bin" / "logfiles").exists()
