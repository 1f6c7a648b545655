"""The real control panel on an X server of its own, against the fake BlueZ service: SIGTERM,
SIGINT, SIGHUP and the loss of the display end it as closing its window does. The run stops in
order, so no device is left linked, and the program ends with status 0 within 5 s."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

from daemon_harness import connect, next_event, port_open, run, wait_until  # noqa: E402
from fake_bluez_harness import FakeBluez  # noqa: E402

GUI = os.environ.get("TALVIQ_GUI", "../../build/bin/talviq-gui")
XVFB = os.environ.get("TALVIQ_XVFB", "Xvfb")


class XServer:
    """An Xvfb on the first free display, so that a test can take it away."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            [XVFB, "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            self.close()
            raise RuntimeError("Xvfb gave no display")
        self.display = ":" + number

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class EndsInOrder(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory(prefix="talviq-gui-")
        self.addCleanup(self.home.cleanup)

    def start_panel(self, bluez, x):
        for port in (8801, 8802):
            self.assertFalse(port_open(port), f"port {port} is taken before the panel starts")
        env = dict(os.environ, TALVIQ_BLE_BACKEND="bluez", XDG_CONFIG_HOME=self.home.name,
                   DISPLAY=x.display, **bluez.env())
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("WAYLAND_DISPLAY", None)
        # libxkbcommon-x11 copies X strings with a bounded strndup from unterminated buffers,
        # which AddressSanitizer's strict string checks take for an overflow at start-up.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":strict_string_checks=0"
        proc = subprocess.Popen([GUI], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)

        def end():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()
        self.addCleanup(end)
        wait_until(lambda: proc.poll() is not None or port_open(8801), 20, "port 8801")
        self.assertIsNone(proc.poll(), "talviq-gui ended before it listened")
        return proc

    def link(self, bluez, count):
        addresses = [f"AA:BB:CC:DD:EE:{n:02X}" for n in range(1, count + 1)]
        for number, address in enumerate(addresses, 1):
            bluez.control.add_device(address, f"$vyra-{number}", rssi=-50)

        # A short pairing scan, then one connect each: quicker than active mode's 4 s scans.
        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send(json.dumps({"cmd": "scan_pair", "duration": 0.3}))
                await next_event(ws, "pair_candidates")
                for address in addresses:
                    await ws.send(json.dumps({"cmd": "pair_connect", "address": address}))
                    result = json.loads(await next_event(ws, "pair_result"))
                    self.assertTrue(result["ok"], result)
        run(go())
        for address in addresses:
            self.assertTrue(bluez.control.device_state(address)["connected"], address)
        return addresses

    def check_ended_in_order(self, proc, bluez, addresses, started, what):
        try:
            status = proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.fail(f"talviq-gui still runs 5 s after {what}")
        took = time.monotonic() - started
        print(f"\n  {what} with {len(addresses)} linked devices: ended after {took:.2f} s",
              file=sys.stderr)
        self.assertEqual(status, 0, proc.stderr.read().decode(errors="replace")[-4000:])
        for address in addresses:
            self.assertFalse(bluez.control.device_state(address)["connected"], address)
        for port in (8801, 8802):
            self.assertFalse(port_open(port), f"port {port} still open")

    def test_each_signal_ends_the_run_in_order(self):
        for name, count in (("SIGTERM", 12), ("SIGINT", 2), ("SIGHUP", 2)):
            with self.subTest(name), FakeBluez() as bluez:
                x = XServer()
                try:
                    proc = self.start_panel(bluez, x)
                    addresses = self.link(bluez, count)
                    started = time.monotonic()
                    proc.send_signal(getattr(signal, name))
                    self.check_ended_in_order(proc, bluez, addresses, started, name)
                finally:
                    x.close()

    def test_the_loss_of_the_display_ends_the_run_in_order(self):
        with FakeBluez() as bluez:
            x = XServer()
            try:
                proc = self.start_panel(bluez, x)
                addresses = self.link(bluez, 2)
                started = time.monotonic()
                x.close()
                self.check_ended_in_order(proc, bluez, addresses, started, "the display lost")
            finally:
                x.close()


if __name__ == "__main__":
    unittest.main()
