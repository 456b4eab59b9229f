"""The tray on a real X server (Xvfb) and session bus (dbus-run-session), with
a StatusNotifierWatcher of our own: the indicator's menu is read and clicked
over the dbusmenu interface, as a desktop panel does."""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import config_with, free_port
from webtools import port_open, wait_for

dbus = pytest.importorskip("dbus")

HERE = Path(__file__).resolve().parent
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

INDEX_THEME = ("[Icon Theme]\nName=Hicolor\nComment=Harkwell tray icons\n"
               "Directories=16x16/apps,22x22/apps,24x24/apps,32x32/apps,48x48/apps\nHidden=true\n"
               + "".join(f"\n[{n}x{n}/apps]\nSize={n}\nContext=Applications\nType=Fixed\n"
                         for n in (16, 22, 24, 32, 48)))


def read_line(proc, timeout):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline().strip() if ready else None


class Desktop:
    """Xvfb, a session bus and (optionally) our StatusNotifierWatcher."""

    def __init__(self, tmp, watcher=True):
        self.procs = []
        self.display_pipe = None
        # -noreset: the server stays as it is when a client leaves. The pipe stays
        # open for its life, as the server may write its number to it again.
        self.display_pipe, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-screen", "0", "800x600x24",
                                 "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(w)
        self.procs.append(xvfb)
        ready, _, _ = select.select([self.display_pipe], [], [], 30)
        number = os.read(self.display_pipe, 64).decode().strip() if ready else ""
        if not number:
            self.close()
            pytest.skip("Xvfb did not start")
        session = subprocess.Popen(["dbus-run-session", "--", "sh", "-c",
                                    'echo "$DBUS_SESSION_BUS_ADDRESS"; exec sleep 100000'],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                   start_new_session=True)
        self.procs.append(session)
        address = read_line(session, 30)
        if not address:
            self.close()
            pytest.skip("no D-Bus session bus")
        runtime = tmp / "xdg-runtime"
        runtime.mkdir(mode=0o700)
        self.env = dict(os.environ, DISPLAY=f":{number}", DBUS_SESSION_BUS_ADDRESS=address,
                        XDG_RUNTIME_DIR=str(runtime), GDK_BACKEND="x11", NO_AT_BRIDGE="1")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.bus = dbus.bus.BusConnection(address)
        self.watcher = None
        if watcher:
            self.watcher = subprocess.Popen(["/usr/bin/python3", str(HERE / "sni_watcher.py")], env=self.env,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.procs.append(self.watcher)
            if read_line(self.watcher, 30) != "READY":
                self.close()
                pytest.fail("StatusNotifierWatcher did not start: " + self.watcher.stderr.read())

    def registered_item(self, workdir, timeout=60):
        line = read_line(self.watcher, timeout)
        assert line and line.startswith("ITEM "), diagnosis(workdir)
        _, name, path = line.split()
        return name, path

    def close(self):
        if self.display_pipe is not None:
            os.close(self.display_pipe)
            self.display_pipe = None
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except (ProcessLookupError, PermissionError):
                    p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


@pytest.fixture
def desktop(tmp_path):
    if not (shutil.which("Xvfb") and shutil.which("dbus-run-session")):
        pytest.skip("Xvfb and dbus-run-session needed")
    made = []

    def make(**kw):
        d = Desktop(tmp_path, **kw)
        made.append(d)
        return d

    yield make
    for d in made:
        d.close()


def start(workdir, env, home, **settings):
    port = free_port()
    workdir.write("config.cfg", config_with(gui_remote_access_port=port, udp_audio_enabled=1,
                                            input_device_name="UDP Audio Input", udp_audio_port=free_port(),
                                            **settings))
    workdir.write("tones.cfg", "")
    fake_bin = workdir.path / "fake-bin"
    fake_bin.mkdir(exist_ok=True)
    opener = fake_bin / "xdg-open"
    opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{workdir.path / "opened.txt"}"\n')
    opener.chmod(0o755)
    env = dict(env, HOME=str(home), PATH=f"{fake_bin}:{os.environ['PATH']}")
    # The console output goes to a file: a pipe nobody reads would stall the program once full.
    with open(workdir.path / "console.txt", "w") as console:
        proc = subprocess.Popen([str(workdir.exe)], cwd=workdir.path, env=env, stdout=console,
                                stderr=subprocess.STDOUT)
    assert wait_for(lambda: port_open(port) or proc.poll() is not None, timeout=60), workdir.log()
    assert proc.poll() is None, workdir.log()[-3000:]
    return proc, port


def diagnosis(workdir):
    """What the program said about its tray, for a failed assertion."""
    lines = [line for line in workdir.log().splitlines()
             if any(w in line for w in ("tray", "Tray", "display", "Gtk", "GTK", "indicator", "ERROR", "CRITICAL"))]
    # Everything the libraries printed: their warnings say why a bus or display failed.
    console = (workdir.path / "console.txt").read_text().splitlines()
    return "\n".join(lines[-30:] + ["--- console ---"] + console[-40:])


def end(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=10)


def post(port, path, value):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", path, json.dumps(value), {"Content-Type": "application/json"})
        r = conn.getresponse()
        return r.status, json.loads(r.read())
    finally:
        conn.close()


def get_json(port, path):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


def menu_items(bus, name, path):
    props = dbus.Interface(bus.get_object(name, path), dbus.PROPERTIES_IFACE)
    menu_path = props.Get(ITEM, "Menu")
    menu = dbus.Interface(bus.get_object(name, menu_path), MENU)
    _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    items = {}
    for child in children:
        item_id, item_props, _ = child
        if "label" in item_props:
            items[str(item_props["label"])] = int(item_id)
    return menu, items


def click(menu, item_id):
    menu.Event(dbus.Int32(item_id), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())))


def test_indicator_menu_opens_the_interface_follows_the_instance_id_and_quits(workdir, desktop, tmp_path):
    d = desktop()
    home = tmp_path / "home"
    proc, port = start(workdir, d.env, home, instance_id="none")
    try:
        name, path = d.registered_item(workdir)
        props = dbus.Interface(d.bus.get_object(name, path), dbus.PROPERTIES_IFACE)
        assert props.Get(ITEM, "IconName") == "harkwell"
        assert props.Get(ITEM, "IconThemePath") == str(home / ".local/share/icons")
        assert props.Get(ITEM, "Title") == "Open Harkwell GUI "
        menu, items = menu_items(d.bus, name, path)
        assert list(items) == ["Open Harkwell GUI ", "Quit"]

        # The picture went into the user's icon theme.
        hicolor = home / ".local/share/icons/hicolor"
        picture = (workdir.path / "resources" / "Harkwell.png").read_bytes()
        for n in (16, 22, 24, 32, 48):
            assert (hicolor / f"{n}x{n}/apps/harkwell.png").read_bytes() == picture
        assert (hicolor / "index.theme").read_text() == INDEX_THEME

        click(menu, items["Open Harkwell GUI "])
        opened = workdir.path / "opened.txt"
        assert wait_for(opened.exists)
        assert opened.read_text() == f"http://localhost:{port}/index.html\n"

        # The settings page saves a new instance id: the running tray follows.
        section = json.loads(get_json(port, "/api/config_json"))["Section1"]
        section["instance_id"] = "Station 3"
        status, answer = post(port, "/api/config_json", {"data": json.dumps({"Section1": section})})
        assert (status, answer) == (200, {"status": "success"})
        assert wait_for(lambda: "Open Harkwell GUI Station 3" in menu_items(d.bus, name, path)[1])
        menu, items = menu_items(d.bus, name, path)
        assert list(items) == ["Open Harkwell GUI Station 3", "Quit"]
        assert props.Get(ITEM, "Title") == "Open Harkwell GUI Station 3"

        click(menu, items["Quit"])
        assert proc.wait(timeout=30) == 0
        log = workdir.log()
        assert "Quit chosen from the tray menu" in log and "Shutting down gracefully..." in log
    finally:
        end(proc)


def test_without_an_indicator_library_the_general_tray_runs_and_the_exit_route_ends_it(workdir, desktop, tmp_path):
    d = desktop(watcher=False)
    env = dict(d.env, HARKWELL_APPINDICATOR_LIBRARY="libno-such-indicator.so.1")
    proc, port = start(workdir, env, tmp_path / "home")
    try:
        assert wait_for(lambda: "Tray icon shown (general status icon)" in workdir.log()), diagnosis(workdir)
        log = workdir.log()
        assert "GTK application indicator tray failed - trying the general tray icon" in log
        assert "libno-such-indicator.so.1" in log
        assert "Could not load the tray picture" not in log
        assert get_json(port, "/api/version")["version"] == "77"
        assert post(port, "/api/exit", {}) == (200, {"status": "shutting down"})
        assert proc.wait(timeout=30) == 0
    finally:
        end(proc)


def test_without_a_display_the_program_runs_headless_and_serves_the_interface(workdir, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    proc, port = start(workdir, env, tmp_path / "home")
    try:
        assert get_json(port, "/api/version")["version"] == "77"
        assert workdir.log().count("No display available - running headless without a tray icon") == 1
        assert not (tmp_path / "home" / ".local").exists()
        assert post(port, "/api/exit", {}) == (200, {"status": "shutting down"})
        assert proc.wait(timeout=30) == 0
    finally:
        end(proc)
