"""End-to-end tests of the daemon's Bluetooth links with several adapters and limited link
slots, and of the relink of a dropped device: the real daemon against the fake BlueZ."""

import asyncio
import json
import unittest

from daemon_harness import Daemon, connect, next_event, no_message, run, wait_until
from fake_bluez_harness import FakeBluez

ADDRESSES = [f"AA:BB:CC:DD:EE:{n:02X}" for n in range(1, 13)]


async def numbers_of(ws, event, count, timeout=20):
    return {json.loads(await next_event(ws, event, timeout))["number"] for _ in range(count)}


async def collect(ws, wanted, timeout=20):
    """The numbers of the events named in `wanted` ({event: count}) until each has come
    that often, whatever their order."""
    got = {name: set() for name in wanted}

    async def gather():
        while any(len(got[name]) < count for name, count in wanted.items()):
            message = json.loads(await ws.recv())
            if message["event"] in got:
                got[message["event"]].add(message["number"])
    await asyncio.wait_for(gather(), timeout)
    return got


class Links(unittest.TestCase):
    def setUp(self):
        self.bluez = FakeBluez(adapters=("hci0", "hci1"))
        self.addCleanup(self.bluez.close)
        self.control = self.bluez.control

    def start_daemon(self, env=None, config=None):
        daemon = Daemon(config=config,
                        env={"TALVIQ_BLE_BACKEND": "bluez", **self.bluez.env(), **(env or {})})
        self.addCleanup(daemon.close)
        daemon.wait_ready()
        return daemon

    def add_heard_by_both(self, count, **options):
        """Devices 1..count, heard louder by hci0 than by hci1."""
        for number, address in enumerate(ADDRESSES[:count], 1):
            self.control.add_device(address, f"$vyra-{number}",
                                    heard_by={"hci0": -50, "hci1": -65}, **options)

    def test_twelve_devices_are_spread_over_adapters_of_five_and_seven_slots(self):
        # Learned from hci0's refusals, or known from the settings file from the start.
        cases = [("learned", None),
                 ("set", json.dumps({"ble": {"adapters": {"hci0": {"max_links": 5},
                                                          "hci9": {"max_links": "five"}}}}))]
        for label, config in cases:
            with self.subTest(label):
                self.setUp_fresh()
                self.control.set_adapter_options("hci0", max_links=5)
                self.control.set_adapter_options("hci1", max_links=7)
                self.add_heard_by_both(12)
                daemon = self.start_daemon(config=config)

                async def go():
                    async with connect() as ws:
                        await ws.recv()
                        await ws.send('{"cmd": "connect_known"}')
                        return await numbers_of(ws, "device_connected", 12)
                self.assertEqual(run(go()), set(range(1, 13)))
                for adapter, links in (("hci0", 5), ("hci1", 7)):
                    self.assertEqual(self.control.adapter_state(adapter)["links"], links)
                log = "\n".join(daemon.messages())
                self.assertNotIn("✗ Connect", log)  # a refused device went on to hci1
                if label == "learned":
                    self.assertIn("[INFO] Bluetooth adapter hci0 is full at 5 LE links: it "
                                  "refused one more (le-connection-concurrent-connection-limit)",
                                  log)
                else:
                    self.assertEqual(self.control.adapter_state("hci0")["connect_calls"], 5)
                    self.assertIn("[WARNING] Bluetooth settings: ble.adapters.hci9.max_links is "
                                  '"five", not a whole number from 1 to 1000', log)
                daemon.stop()

    def setUp_fresh(self):
        self.bluez.close()
        self.setUp()

    def test_a_full_adapter_is_not_asked_again_until_one_of_its_links_ends(self):
        self.control.set_adapter_options("hci1", powered=False)
        self.control.set_adapter_options("hci0", max_links=2)
        for number, address in enumerate(ADDRESSES[:3], 1):
            self.control.add_device(address, f"$vyra-{number}", power_off_delay_ms=0)
        daemon = self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "connect_known"}')
                linked = await numbers_of(ws, "device_connected", 2)
                waiting = ({1, 2, 3} - linked).pop()
                wait_until(lambda: self.control.adapter_state("hci0")["connect_calls"] == 3, 10,
                           "the refused connect")
                for _ in range(2):  # two scans more: hci0 is full, nobody asks it
                    await ws.send('{"cmd": "scan_now"}')
                    await ws.send('{"cmd": "ping"}')
                    await next_event(ws, "pong")
                self.assertEqual(self.control.adapter_state("hci0")["connect_calls"], 3)

                off = min(linked)  # switched off for good: a slot frees, and it stays away
                await ws.send(json.dumps({"cmd": "power_off_one", "number": off}))
                await next_event(ws, "ack")
                await ws.send('{"cmd": "scan_now"}')
                self.assertEqual(await numbers_of(ws, "device_connected", 1), {waiting})
        run(go())
        self.assertEqual(self.control.adapter_state("hci0")["connect_calls"], 4)
        log = daemon.messages()
        refusals = [m for m in log if "✗ Connect" in m]
        self.assertEqual(len(refusals), 1, refusals)
        self.assertIn("no free LE link (hci0: le-connection-concurrent-connection-limit)",
                      refusals[0])
        # One line a scan: the two asked for, and any of the scan loop's meanwhile.
        waiting_lines = [m for m in log if "waiting" in m]
        self.assertGreaterEqual(len(waiting_lines), 2)
        self.assertEqual(set(waiting_lines),
                         {"[INFO] scan: every Bluetooth adapter is full — 1 $vyra-* devices "
                          "waiting (hci0 2/2)"})

    def test_an_unsure_refusal_counts_only_once_the_adapter_repeats_it(self):
        # "le-connection-abort-by-local" is also a device out of reach: once, it is only a
        # failed connect; the same answer again at the same number of links fills the adapter.
        self.control.set_adapter_options("hci1", powered=False)
        self.control.add_device(ADDRESSES[0], "$vyra-1")
        aborted = {"connect_error_name": "org.bluez.Error.Failed",
                   "connect_error_message": "le-connection-abort-by-local"}
        self.control.add_device(ADDRESSES[1], "$vyra-2", **aborted)
        daemon = self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "connect_known"}')
                await next_event(ws, "device_connected")
                daemon.wait_for_log("✗ Connect $vyra-2 failed")
                self.assertNotIn("is full", "\n".join(daemon.messages()))
                self.control.add_device(ADDRESSES[2], "$vyra-3", **aborted)
                for _ in range(2):
                    await ws.send('{"cmd": "scan_now"}')
                await ws.send('{"cmd": "ping"}')
                await next_event(ws, "pong")
        run(go())
        log = daemon.messages()
        self.assertIn("[WARNING] ✗ Connect $vyra-2 failed: le-connection-abort-by-local "
                      "(org.bluez.Error.Failed)", log)
        self.assertEqual(len([m for m in log if "is full at 1 LE links" in m]), 1)
        self.assertIn("[INFO] scan: every Bluetooth adapter is full — 2 $vyra-* devices waiting "
                      "(hci0 1/1)", log)

    def test_the_devices_of_a_removed_adapter_are_linked_again_through_the_other(self):
        self.add_heard_by_both(2)
        daemon = self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "connect_known"}')
                await numbers_of(ws, "device_connected", 2)
                self.assertEqual({self.control.device_state(a)["adapter"]
                                  for a in ADDRESSES[:2]}, {"hci0"})
                self.control.remove_adapter("hci0")  # a dongle pulled out
                return await collect(ws, {"device_disconnected": 2, "device_connected": 2})
        self.assertEqual(run(go()), {"device_disconnected": {1, 2}, "device_connected": {1, 2}})
        self.assertEqual({self.control.device_state(a)["adapter"] for a in ADDRESSES[:2]},
                         {"hci1"})
        self.assertIn("[INFO] [active] $vyra-1 (#1) lost its link — linking it again",
                      daemon.messages())

    def test_a_dropped_device_comes_back_at_once_and_a_manual_disconnect_stays(self):
        self.add_heard_by_both(1, connect_delay_ms=300)
        self.start_daemon()

        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "connect_known"}')
                await next_event(ws, "device_connected")
                self.control.drop_link(ADDRESSES[0])
                seen = [json.loads(await ws.recv()) for _ in range(2)]
                self.assertEqual(seen, [
                    {"event": "device_disconnected", "number": 1, "name": "$vyra-1"},
                    {"event": "device_connected", "number": 1, "name": "$vyra-1"}])
                calls = self.control.connect_calls(ADDRESSES[0])
                await ws.send('{"cmd": "disconnect_one", "number": 1}')
                await next_event(ws, "ack")
                await next_event(ws, "device_disconnected")  # the loss after the manual one
                await no_message(ws, 2.0)
                self.assertEqual(self.control.connect_calls(ADDRESSES[0]), calls)
        run(go())

    def test_the_adapter_list_restricts_the_adapters_used(self):
        self.control.add_adapter("hci2")
        self.control.add_device(ADDRESSES[0], "$vyra-1", adapter="hci0")
        self.control.add_device(ADDRESSES[1], "$vyra-2", adapter="hci1")
        self.control.add_device(ADDRESSES[2], "$vyra-3", adapter="hci2")
        self.start_daemon({"TALVIQ_BLE_ADAPTER": "hci1, hci2"})

        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "scan_pair", "duration": 0.5}')
                candidates = json.loads(await next_event(ws, "pair_candidates"))["candidates"]
                return [c["number"] for c in candidates]
        self.assertEqual(run(go()), [2, 3])
        self.assertFalse(self.control.discovery_stats().discovering)


if __name__ == "__main__":
    unittest.main()
