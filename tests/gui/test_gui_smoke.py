"""The real control panel under Xvfb: it starts the daemon at launch, serves a WebSocket
client, and ends with status 0 once a window manager asks its window to close (the
WM_DELETE_WINDOW message of the ICCCM), leaving both ports free."""

import asyncio
import json
import os
import socket
import subprocess
import tempfile
import time
import unittest

import websockets
from Xlib import X, display, protocol

GUI = os.environ.get("TALVIQ_GUI", "../../build/bin/talviq-gui")
TITLE = "TALVIQ BLE Daemon"


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def find_window(screen, title):
    pending = [screen.root]
    while pending:
        window = pending.pop()
        try:
            if window.get_wm_name() == title:
                return window
            pending.extend(window.query_tree().children)
        except Exception:  # a window that went away meanwhile
            continue
    return None


def ask_to_close(dpy, window):
    """What a window manager sends when the user clicks the close button."""
    protocols = dpy.intern_atom("WM_PROTOCOLS")
    delete = dpy.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                         data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event, event_mask=X.NoEventMask)
    dpy.flush()


class ControlPanel(unittest.TestCase):
    def setUp(self):
        for port in (8801, 8802):
            self.assertFalse(port_open(port), f"port {port} is taken before the test")
        self.home = tempfile.TemporaryDirectory(prefix="talviq-gui-")
        env = dict(os.environ, TALVIQ_BLE_BACKEND="sim", XDG_CONFIG_HOME=self.home.name)
        # libxkbcommon-x11 copies X strings with a bounded strndup from unterminated buffers,
        # which AddressSanitizer's strict string checks take for an overflow at start-up.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":strict_string_checks=0"
        self.started = time.monotonic()
        self.proc = subprocess.Popen([GUI], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.dpy = display.Display()

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dpy.close()
        self.home.cleanup()

    def errors(self):
        return self.proc.stderr.read().decode(errors="replace")[-4000:]

    def wait_for(self, predicate, what):
        """Fails at once, with what the program wrote, if it ends while we wait."""
        def alive_and_ready():
            if self.proc.poll() is not None:
                self.fail(f"talviq-gui ended ({self.proc.returncode}) before {what}:\n"
                          + self.errors())
            return predicate()
        return wait_until(alive_and_ready, 20, what)

    def test_serves_a_client_and_ends_cleanly_when_its_window_is_closed(self):
        screen = self.dpy.screen()
        window = self.wait_for(lambda: find_window(screen, TITLE), "the window")
        shown = time.monotonic() - self.started
        self.wait_for(lambda: port_open(8801) and port_open(8802), "both ports")
        listening = time.monotonic() - self.started
        print(f"\nwindow found after {shown:.2f} s, both ports open after {listening:.2f} s")

        async def client_until_close():
            async with websockets.connect("ws://127.0.0.1:8801") as ws:
                snapshot = json.loads(await ws.recv())
                self.assertEqual(snapshot["event"], "snapshot")
                self.assertFalse(snapshot["active"])
                await ws.send(json.dumps({"cmd": "ping"}))
                self.assertEqual(await ws.recv(), '{"event": "pong"}')
                ask_to_close(self.dpy, window)
                with self.assertRaises(websockets.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), 10)

        asyncio.run(client_until_close())
        status = self.proc.wait(timeout=10)
        self.assertEqual(status, 0, self.errors())
        for port in (8801, 8802):
            self.assertFalse(port_open(port), f"port {port} still open")
        self.assertEqual(self.proc.stdout.read(), b"")


if __name__ == "__main__":
    unittest.main()
