"""End-to-end tests of the BlueZ backend: the real daemon against the fake BlueZ service on a
private bus, driven by a WebSocket client as the training page would."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import time
import unittest

from daemon_harness import Daemon, connect, next_event, run, wait_until
from fake_bluez_harness import FakeBluez

HERE = os.path.dirname(os.path.abspath(__file__))
DEV1, DEV2, DEV3 = "AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:03"


async def pair(ws, address, duration=0.5):
    await ws.send(json.dumps({"cmd": "scan_pair", "duration": duration}))
    candidates = json.loads(await next_event(ws, "pair_candidates"))["candidates"]
    await ws.send(json.dumps({"cmd": "pair_connect", "address": address}))
    return json.loads(await next_event(ws, "pair_result")), candidates


async def messages_until(ws, name, timeout=20):
    """Every message up to and including the next one whose event is `name`, as objects."""
    async def wait():
        messages = []
        while not messages or messages[-1]["event"] != name:
            messages.append(json.loads(await ws.recv()))
        return messages
    return await asyncio.wait_for(wait(), timeout)


async def messages_for(ws, seconds):
    """Whatever arrives within `seconds`, as objects."""
    messages = []
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        try:
            messages.append(json.loads(await asyncio.wait_for(ws.recv(), left)))
        except asyncio.TimeoutError:
            break
    return messages


def known_addresses(daemon):
    path = os.path.join(daemon.config_dir, "config.json")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return json.load(f)["ble"]["known_addresses"]


class BluezBackend(unittest.TestCase):
    def setUp(self):
        self.bluez = FakeBluez()
        self.addCleanup(self.bluez.close)
        self.control = self.bluez.control

    def start_daemon(self, env=None):
        daemon = Daemon(env={"TALVIQ_BLE_BACKEND": "bluez", **self.bluez.env(), **(env or {})})
        self.addCleanup(daemon.close)
        daemon.wait_ready()
        return daemon

    def test_scan_connect_touch_loss_power_off(self):
        self.control.add_device(DEV1, "$vyra-1", rssi=-50)
        self.control.add_device(DEV2, "$vyra-2", rssi=-70)
        daemon = self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "connect_known"}')
                await next_event(ws, "active_state")
                connected = {await next_event(ws, "device_connected") for _ in range(2)}
                self.assertEqual(connected, {
                    '{"event": "device_connected", "number": 1, "name": "$vyra-1"}',
                    '{"event": "device_connected", "number": 2, "name": "$vyra-2"}'})

                self.control.notify(DEV1, [0x07, 0x00, 0x23, 0x00])
                self.assertEqual(await next_event(ws, "device_touch"),
                                 '{"event": "device_touch", "number": 1, '
                                 '"response_time": 0.35000000000000003, "raw": [7, 0, 35, 0]}')
                self.control.notify(DEV1, [0x21, 0x00, 0x5A, 0x01])
                self.assertIn('"raw_level": 90', await next_event(ws, "device_battery"))

                # The keepalive's bytes, written without response.
                await ws.send('{"cmd": "write", "number": 1, "bytes": [0, 0]}')
                wait_until(lambda: self.control.writes(DEV1), 5, "the write")
                self.assertEqual(self.control.writes(DEV1), [(b"\x00\x00", "command")])

                self.control.drop_link(DEV1)
                self.assertEqual(await next_event(ws, "device_disconnected"),
                                 '{"event": "device_disconnected", "number": 1, "name": "$vyra-1"}')

                await ws.send('{"cmd": "power_off_one", "number": 2}')
                self.assertEqual(await next_event(ws, "ack"),
                                 '{"event": "ack", "cmd": "power_off_one", "number": 2, "ok": true}')
                self.assertEqual(self.control.writes(DEV2), [(b"\x88\x00", "command")])
                self.assertFalse(self.control.device_state(DEV2)["connected"])
        run(go())
        daemon.wait_for_log("⏻ Power-off sent to $vyra-2 (#2)")

    def test_disconnect_one_tells_its_own_event_before_the_loss(self):
        # Also when BlueZ signals the end of the link before it answers the Disconnect.
        self.control.add_device(DEV1, "$vyra-1", rssi=-50, loss_before_reply=True)
        self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "connect_known"}')
                await next_event(ws, "device_connected")
                await ws.send('{"cmd": "disconnect_one", "number": 1}')
                return await messages_until(ws, "ack") + await messages_for(ws, 1.0)
        events = [m for m in run(go()) if m["event"] == "device_disconnected"]
        self.assertEqual(events, [
            {"event": "device_disconnected", "number": 1, "name": "$vyra-1", "manual": True},
            {"event": "device_disconnected", "number": 1, "name": "$vyra-1"}])

    def test_a_pairing_scan_lists_no_link_of_this_run(self):
        self.control.add_device(DEV1, "$vyra-1", rssi=-50)
        self.control.add_device(DEV2, "$vyra-2", rssi=-50)
        self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "connect_known"}')
                for _ in range(2):
                    await next_event(ws, "device_connected")
                self.control.add_device(DEV3, "$vyra-3", rssi=-60)
                await ws.send('{"cmd": "scan_pair", "duration": 0.5}')
                return json.loads(await next_event(ws, "pair_candidates"))["candidates"]
        self.assertEqual([c["address"] for c in run(go())], [DEV3])

    def test_overlapping_scans_share_one_discovery(self):
        self.control.add_device(DEV1, "$vyra-1", rssi=-50)
        self.control.add_device(DEV3, "$vyra-3", rssi=-40)
        self.start_daemon()

        async def go():
            async with connect() as a, connect() as b:
                await a.recv()
                await b.recv()
                await a.send('{"cmd": "scan_pair", "duration": 1.0}')
                await asyncio.sleep(0.2)  # b's scan starts while a's runs
                await b.send('{"cmd": "scan_pair", "duration": 1.0}')
                first = json.loads(await next_event(a, "pair_candidates"))["candidates"]
                second = json.loads(await next_event(b, "pair_candidates"))["candidates"]
                return first, second
        first, second = run(go())
        for candidates in (first, second):
            self.assertEqual([c["number"] for c in candidates], [1, 3])
            self.assertTrue(all(isinstance(c["rssi"], int) for c in candidates))
        stats = self.control.discovery_stats()
        self.assertEqual((stats.starts, stats.stops, stats.discovering), (1, 1, False))
        self.assertEqual(self.control.last_discovery_filter().get("Transport"), "le")

    def test_connect_time_out_cancels_the_pending_connection(self):
        self.control.add_device(DEV3, "$vyra-3", rssi=-50, connect_never=True)
        daemon = self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                return await pair(ws, DEV3)
        result, _ = run(go())
        self.assertEqual(result, {"ok": False, "number": 3, "name": "$vyra-3",
                                  "event": "pair_result"})
        daemon.wait_for_log("✗ Connect $vyra-3 failed: connection timed out after 10.0 s")
        self.assertGreaterEqual(self.control.disconnect_calls(DEV3), 1)
        self.assertFalse(self.control.device_state(DEV3)["connecting"])

    def test_clear_failures_and_recovery_without_a_restart(self):
        self.control.add_device(DEV1, "$vyra-1", rssi=-50)
        self.control.add_device(DEV2, "$vyra-2", rssi=-50, no_free_link=True)
        daemon = self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                result, _ = await pair(ws, DEV1)
                self.assertTrue(result["ok"])
                result, _ = await pair(ws, DEV2)
                self.assertFalse(result["ok"])

                self.bluez.stop()  # bluetoothd goes away: the link is lost
                self.assertIn('"number": 1', await next_event(ws, "device_disconnected"))
                await ws.send('{"cmd": "scan_pair", "duration": 0.2}')
                self.assertEqual(await next_event(ws, "pair_candidates"),
                                 '{"event": "pair_candidates", "candidates": []}')

                self.bluez.start()  # and comes back
                result, candidates = await pair(ws, DEV1)
                self.assertTrue(result["ok"])

                self.control.set_powered(False)
                await ws.send('{"cmd": "scan_pair", "duration": 0.2}')
                await next_event(ws, "pair_candidates")
        run(go())
        # The log comes through a pipe that a thread reads: it may lag behind the replies.
        daemon.wait_for_log("✗ Connect $vyra-2 failed: the Bluetooth adapter has no free LE link")
        daemon.wait_for_log(
            "[WARNING] pair scan err: Bluetooth service not found — is bluetoothd running?")
        daemon.wait_for_log("[WARNING] pair scan err: Bluetooth adapter hci0 is powered off — "
                            "switch Bluetooth on")

    def test_bluez_restarting_in_the_middle_of_a_connect(self):
        self.control.add_device(DEV1, "$vyra-1", rssi=-50, connect_delay_ms=60000)
        daemon = self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "scan_pair", "duration": 0.3}')
                await next_event(ws, "pair_candidates")
                await ws.send(json.dumps({"cmd": "pair_connect", "address": DEV1}))
                wait_until(lambda: self.control.connect_calls(DEV1) == 1, 10, "the connect")
                self.bluez.restart()
                failed = json.loads(await next_event(ws, "pair_result"))
                self.control.set_device_options(DEV1, connect_delay_ms=50)
                # The device BlueZ brought back is linked as if nothing had happened.
                again, _ = await pair(ws, DEV1)
                self.assertTrue(self.control.notify(DEV1, [0x07, 0x00, 0x23, 0x00]))
                touch = await next_event(ws, "device_touch")
                await ws.send('{"cmd": "ping"}')
                await next_event(ws, "pong")
                return failed, again, touch
        failed, again, touch = run(go())
        self.assertEqual(failed, {"ok": False, "number": 1, "name": "$vyra-1",
                                  "event": "pair_result"})
        self.assertEqual(again, {"ok": True, "number": 1, "name": "$vyra-1",
                                 "event": "pair_result"})
        self.assertIn('"number": 1', touch)
        failures = [m for m in daemon.messages() if "✗ Connect $vyra-1 failed" in m]
        self.assertEqual(len(failures), 1, failures)
        # Said as it is, at once: not a time-out ten seconds later.
        self.assertIn("bluetoothd restarted", failures[0])
        self.assertEqual(known_addresses(daemon), [DEV1])

    def test_the_adapter_removed_and_added_back_while_linked(self):
        self.control.add_device(DEV1, "$vyra-1", rssi=-50)
        self.control.add_device(DEV2, "$vyra-2", rssi=-50)
        daemon = self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "connect_known"}')
                for _ in range(2):
                    await next_event(ws, "device_connected")
                self.control.remove_adapter("hci0")  # a USB dongle pulled out
                lost = {json.loads(await next_event(ws, "device_disconnected"))["number"]
                        for _ in range(2)}
                await ws.send('{"cmd": "ping"}')
                await next_event(ws, "pong")
                self.control.add_adapter("hci0")  # and plugged in again
                # Active mode is still on: its next scans link both again.
                back = {json.loads(await next_event(ws, "device_connected", 30))["number"]
                        for _ in range(2)}
                self.assertTrue(self.control.notify(DEV2, [0x07, 0x00, 0x23, 0x00]))
                touch = json.loads(await next_event(ws, "device_touch"))
                return lost, back, touch
        lost, back, touch = run(go())
        self.assertEqual((lost, back, touch["number"]), ({1, 2}, {1, 2}, 2))
        for address in (DEV1, DEV2):
            self.assertTrue(self.control.device_state(address)["connected"], address)
        self.assertEqual(daemon.stop(), 0)
        for address in (DEV1, DEV2):
            self.assertFalse(self.control.device_state(address)["connected"], address)

    def test_shutdown_in_the_middle_of_a_scan_and_a_connect(self):
        self.control.add_device(DEV1, "$vyra-1", rssi=-50, connect_never=True)
        daemon = self.start_daemon()

        async def go():
            async with connect() as a, connect() as b:
                await a.recv()
                await b.recv()
                await a.send('{"cmd": "scan_pair", "duration": 0.3}')
                await next_event(a, "pair_candidates")
                await a.send(json.dumps({"cmd": "pair_connect", "address": DEV1}))
                await b.send('{"cmd": "scan_pair", "duration": 30}')
                wait_until(lambda: self.control.discovery_stats().discovering, 5, "a scan")
                daemon.proc.terminate()
        run(go())
        self.assertEqual(daemon.finish(), 0)
        self.assertFalse(self.control.discovery_stats().discovering)

    def test_sigterm_while_active_mode_connects_ends_the_attempts(self):
        for address, name in ((DEV1, "$vyra-1"), (DEV2, "$vyra-2")):
            self.control.add_device(address, name, rssi=-50, connect_delay_ms=2500)
        daemon = self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "connect_known"}')
                wait_until(lambda: all(self.control.connect_calls(a) for a in (DEV1, DEV2)), 10,
                           "both connects")
        run(go())
        started = time.monotonic()
        daemon.proc.terminate()
        self.assertEqual(daemon.finish(), 0)
        self.assertLess(time.monotonic() - started, 3)
        time.sleep(3)  # past the fake's connect delay: an attempt left behind would link now
        for address in (DEV1, DEV2):
            state = self.control.device_state(address)
            self.assertFalse(state["connected"] or state["connecting"], (address, state))
        self.assertNotIn("[WARNING]", "\n".join(daemon.messages()))

    def test_sigterm_with_linked_devices_and_no_client(self):
        # Their loss notices come after the stop: the sanitizer build's exit status tells
        # whether a link still waiting for one was let go.
        for address, name in ((DEV1, "$vyra-1"), (DEV2, "$vyra-2")):
            self.control.add_device(address, name, rssi=-50, loss_delay_ms=1000)
        daemon = self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "connect_known"}')
                for _ in range(2):
                    await next_event(ws, "device_connected")
        run(go())
        started = time.monotonic()
        daemon.proc.terminate()
        self.assertEqual(daemon.finish(), 0)
        self.assertLess(time.monotonic() - started, 3)
        for address in (DEV1, DEV2):
            wait_until(lambda: not self.control.device_state(address)["connected"], 10,
                       "the link to end")

    def test_keepalive_writes_without_response_to_linked_devices(self):
        # The loss notices come after the probe has stopped: a link still waiting for one
        # must not be kept alive by its device (a leak that the sanitizer build reports).
        self.control.add_device(DEV1, "$vyra-1", rssi=-50, loss_delay_ms=2000)
        self.control.add_device(DEV2, "$vyra-2", rssi=-50, loss_delay_ms=2000)
        probe = os.environ.get("TALVIQ_KEEPALIVE_PROBE",
                               os.path.join(HERE, "../../build/bin/bluez_keepalive_probe"))
        result = subprocess.run([probe, "2"], env={**os.environ, **self.bluez.env()},
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr, r"\[INFO\] 🔄 KeepAlive \[\d\d:\d\d:\d\d\] 2 OK / 0 fail")
        for address in (DEV1, DEV2):
            writes = self.control.writes(address)
            self.assertGreaterEqual(len(writes), 2)
            self.assertEqual(set(writes), {(b"\x00\x00", "command")})
            wait_until(lambda: not self.control.device_state(address)["connected"], 10,
                       "the link to end")

    def test_a_link_left_by_a_killed_run_is_taken_over_by_the_next(self):
        self.control.add_device(DEV1, "$vyra-1", rssi=-50)
        self.control.add_device(DEV2, "$vyra-2", rssi=-50)
        first = self.start_daemon()

        async def link_both():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "connect_known"}')
                for _ in range(2):
                    await next_event(ws, "device_connected")
        run(link_both())
        first.stop(signal.SIGKILL)
        for address in (DEV1, DEV2):  # bluetoothd keeps a link whose program died
            self.assertTrue(self.control.device_state(address)["connected"], address)

        second = self.start_daemon()

        async def take_over():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "scan_pair", "duration": 0.3}')
                candidates = json.loads(await next_event(ws, "pair_candidates"))["candidates"]
                self.assertEqual([(c["address"], c["rssi"], c["connected"]) for c in candidates],
                                 [(DEV1, None, False), (DEV2, None, False)])
                await ws.send('{"cmd": "connect_known"}')
                connected = {json.loads(await next_event(ws, "device_connected"))["number"]
                             for _ in range(2)}
                self.assertEqual(connected, {1, 2})
                self.assertTrue(self.control.notify(DEV2, [0x07, 0x00, 0x23, 0x00]))
                self.assertEqual(await next_event(ws, "device_touch"),
                                 '{"event": "device_touch", "number": 2, '
                                 '"response_time": 0.35000000000000003, "raw": [7, 0, 35, 0]}')
        run(take_over())
        self.assertEqual(second.stop(), 0)
        for address in (DEV1, DEV2):
            self.assertFalse(self.control.device_state(address)["connected"], address)

    def test_pairing_finds_a_candidate_again_that_bluez_has_forgotten(self):
        self.control.set_temporary_timeout(300)
        self.control.add_device(DEV3, "$vyra-3", rssi=-50)
        daemon = self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "scan_pair", "duration": 0.3}')
                await next_event(ws, "pair_candidates")
                wait_until(lambda: not self.control.device_state(DEV3)["path"], 5,
                           "BlueZ to forget the device")
                await ws.send(json.dumps({"cmd": "pair_connect", "address": DEV3}))
                return json.loads(await next_event(ws, "pair_result"))
        self.assertEqual(run(go()), {"ok": True, "number": 3, "name": "$vyra-3",
                                     "event": "pair_result"})
        self.assertEqual(known_addresses(daemon), [DEV3])
        self.assertFalse(self.control.discovery_stats().discovering)

    def test_pairing_a_linked_device_keeps_its_one_link(self):
        self.control.add_device(DEV1, "$vyra-1", rssi=-50)
        daemon = self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                result, _ = await pair(ws, DEV1)
                self.assertTrue(result["ok"])
                await ws.send(json.dumps({"cmd": "pair_connect", "address": DEV1}))
                replies = await messages_until(ws, "pair_result")
                replies += await messages_for(ws, 1.0)
                self.assertEqual(replies, [
                    {"event": "device_connected", "number": 1, "name": "$vyra-1"},
                    {"ok": True, "number": 1, "name": "$vyra-1", "event": "pair_result"}])
                self.assertTrue(self.control.device_state(DEV1)["connected"])
                self.assertTrue(self.control.notify(DEV1, [0x07, 0x00, 0x23, 0x00]))
                touches = await messages_for(ws, 0.5)
                self.assertEqual([m["event"] for m in touches], ["device_touch"])
        run(go())
        self.assertEqual(self.control.disconnect_calls(DEV1), 0)
        self.assertNotIn("Disconnected", "\n".join(daemon.messages()))

    def test_stop_with_twelve_slow_disconnects_ends_in_bounded_time(self):
        addresses = [f"AA:BB:CC:DD:EE:{n:02X}" for n in range(1, 13)]
        for number, address in enumerate(addresses, 1):
            self.control.add_device(address, f"$vyra-{number}", rssi=-50,
                                    disconnect_delay_ms=8000)
        daemon = self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "connect_known"}')
                for _ in addresses:
                    await next_event(ws, "device_connected")
        run(go())
        started = time.monotonic()
        daemon.proc.terminate()
        self.assertEqual(daemon.finish(timeout=120), 0)
        took = time.monotonic() - started
        print(f"\n  stop with 12 slow disconnects took {took:.2f} s", file=sys.stderr)
        self.assertLess(took, 6)
        warnings = [m for m in daemon.messages() if m.startswith("[WARNING]")]
        self.assertEqual(len(warnings), 12, warnings)
        for number in range(1, 13):
            self.assertTrue(any(f"$vyra-{number} (#{number})" in w for w in warnings), number)
        # The requests went out: bluetoothd ends every link on its own time.
        wait_until(lambda: not any(self.control.device_state(a)["connected"] for a in addresses),
                   15, "every link to end")

    def test_a_scan_cancelled_while_discovery_starts_stops_that_discovery(self):
        self.control.add_device(DEV1, "$vyra-1", rssi=-50)
        self.start_daemon()
        self.control.set_start_discovery_delay(600)

        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "connect_known"}')
                await next_event(ws, "active_state")
                await asyncio.sleep(0.2)  # the scan loop's StartDiscovery is not answered yet
                await ws.send('{"cmd": "disconnect_all"}')  # ends the scan loop
                await next_event(ws, "active_state")
                wait_until(lambda: tuple(self.control.discovery_stats()) == (1, 1, False), 5,
                           "the discovery to stop")
                self.control.set_start_discovery_delay(0)
                await ws.send('{"cmd": "scan_pair", "duration": 0.3}')
                return json.loads(await next_event(ws, "pair_candidates"))["candidates"]
        self.assertEqual([c["address"] for c in run(go())], [DEV1])
        self.assertEqual(tuple(self.control.discovery_stats()), (2, 2, False))

    def test_no_adapter_and_no_bus(self):
        self.bluez.close()
        self.bluez = FakeBluez(no_adapter=True)
        self.addCleanup(self.bluez.close)
        for env in ({}, {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/bus"}):
            daemon = self.start_daemon(env)

            async def go():
                async with connect() as ws:
                    await ws.recv()
                    await ws.send('{"cmd": "scan_pair", "duration": 0.2}')
                    await next_event(ws, "pair_candidates")
                    await ws.send('{"cmd": "ping"}')
                    await next_event(ws, "pong")  # the bridge goes on without Bluetooth
            run(go())
            daemon.stop()
        log = "\n".join(daemon.log())
        self.assertIn("pair scan err: cannot reach the system D-Bus", log)


if __name__ == "__main__":
    unittest.main()
