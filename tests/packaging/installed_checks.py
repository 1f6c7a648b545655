"""Checks of the installed programs for scripts/package-test, run from outside the clean root
on the network namespace that the programs in the root use.

  installed_checks.py bridge            /health answers ok, a WebSocket ping gets its pong, and
                                        a settings save writes the user's configuration
  installed_checks.py daemon SOCKET OUTSIDE LOG COMMAND...
                                        starts the daemon (COMMAND, its log to LOG) with
                                        NOTIFY_SOCKET=SOCKET (its path inside the root; OUTSIDE
                                        is the same path from here) and checks READY=1, the
                                        bridge, STOPPING=1 after SIGTERM and the exit status 0
  installed_checks.py window PNG ID     the panel's window is mapped: prints its WM_CLASS and
                                        desktop file name (the class must be ID), saves a
                                        screenshot
  installed_checks.py close             asks the panel's window to close, as a window manager
"""

import asyncio
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import zlib

import websockets
from Xlib import X, Xatom, display, protocol

TITLE = "TALVIQ BLE Daemon"


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(0.05)
    raise SystemExit(f"timed out waiting for {what}")


def health():
    try:
        with socket.create_connection(("127.0.0.1", 8802), timeout=2) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            reply = b""
            while chunk := s.recv(4096):
                reply += chunk
    except OSError:
        return None
    return reply


async def ping_and_save():
    async with websockets.connect("ws://127.0.0.1:8801") as ws:
        snapshot = json.loads(await ws.recv())
        assert snapshot["event"] == "snapshot", snapshot
        await ws.send(json.dumps({"cmd": "ping"}))
        pong = json.loads(await asyncio.wait_for(ws.recv(), 10))
        assert pong == {"event": "pong"}, pong
        print("WebSocket: snapshot, then ping answered with", json.dumps(pong))
        # Settings of the user's own, which removing the package must leave alone. Without
        # credentials: with them the panel would look for the sensor and, offline here, show a
        # message box that holds its window open.
        await ws.send(json.dumps({"cmd": "switchbot_save_config", "token": "", "secret": "",
                                  "device_id": "", "enabled": False}))
        while json.loads(await asyncio.wait_for(ws.recv(), 10))["event"] != "switchbot_config_saved":
            pass
        print("WebSocket: switchbot_save_config answered, the user's settings written")


def bridge():
    reply = wait_until(health, 20, "/health")
    status, _, body = reply.partition(b"\r\n\r\n")
    assert status.startswith(b"HTTP/1.1 200") and body.strip() == b"ok", reply
    print("GET /health:", status.split(b"\r\n")[0].decode(), "body", body.strip().decode())
    asyncio.run(asyncio.wait_for(ping_and_save(), 30))


def daemon(inside, outside, log, command):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
        if os.path.exists(outside):
            os.unlink(outside)
        notify.bind(outside)
        os.chmod(outside, 0o777)  # the daemon runs as the test's user
        notify.settimeout(20)
        with open(log, "wb") as stderr:
            proc = subprocess.Popen([*command[:-1], f"NOTIFY_SOCKET={inside}", command[-1]],
                                    stderr=stderr)
        try:
            ready = notify.recv(4096)
            print("NOTIFY_SOCKET:", ready.decode())
            assert ready == b"READY=1", ready
            bridge()
            proc.send_signal(signal.SIGTERM)
            stopping = notify.recv(4096)
            print("NOTIFY_SOCKET after SIGTERM:", stopping.decode())
            assert stopping == b"STOPPING=1", stopping
            status = proc.wait(20)
        finally:
            if proc.poll() is None:
                proc.kill()
    print("daemon ended with status", status)
    assert status == 0


def find_window(root):
    pending = [root]
    while pending:
        window = pending.pop()
        try:
            if window.get_wm_name() == TITLE and window.get_attributes().map_state == X.IsViewable:
                return window
            pending.extend(window.query_tree().children)
        except Exception:  # a window that went away meanwhile
            continue
    return None


def png(width, height, bgrx):
    rows = b"".join(b"\0" + bytes(p for i in range(0, width * 4, 4)
                                   for p in (row[i + 2], row[i + 1], row[i]))
                    for row in (bgrx[y * width * 4:(y + 1) * width * 4] for y in range(height)))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def window(screenshot):
    dpy = display.Display()
    root = dpy.screen().root
    win = wait_until(lambda: find_window(root), 30, "the panel's window")
    wm_class = win.get_wm_class()
    print(f"window 0x{win.id:x} {TITLE!r}: WM_CLASS = {wm_class}")
    desktop_file = win.get_full_property(dpy.intern_atom("_KDE_NET_WM_DESKTOP_FILE"),
                                         dpy.intern_atom("UTF8_STRING"))
    if desktop_file:
        print("_KDE_NET_WM_DESKTOP_FILE =", desktop_file.value.decode())
    icon = win.get_full_property(dpy.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL)
    if icon:
        print("_NET_WM_ICON:", len(icon.value), "values")
    # Let it paint its tabs, then take the picture.
    time.sleep(2)
    geometry = win.get_geometry()
    image = win.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF)
    with open(screenshot, "wb") as f:
        f.write(png(geometry.width, geometry.height, image.data))
    print("screenshot:", screenshot, f"{geometry.width}x{geometry.height}")
    return wm_class


def close():
    dpy = display.Display()
    win = wait_until(lambda: find_window(dpy.screen().root), 30, "the panel's window")
    protocols = dpy.intern_atom("WM_PROTOCOLS")
    delete = dpy.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=win, client_type=protocols,
                                         data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(event, event_mask=X.NoEventMask)
    dpy.flush()


if __name__ == "__main__":
    if sys.argv[1] == "bridge":
        bridge()
    elif sys.argv[1] == "daemon":
        daemon(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    elif sys.argv[1] == "window":
        wm_class = window(sys.argv[2])
        if not wm_class or wm_class[1] != sys.argv[3]:
            raise SystemExit(f"WM_CLASS {wm_class} does not name {sys.argv[3]}")
    elif sys.argv[1] == "close":
        close()
    else:
        raise SystemExit(__doc__)
