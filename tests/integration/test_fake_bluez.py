"""Checks of the fake BlueZ service itself, driven the way a Bluetooth LE central drives BlueZ."""

import os
import time
import unittest

import dbus

from fake_bluez_harness import (BusClient, FakeBluez, added, changed, invalidated,
                                removed)

ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
CHAR = "org.bluez.GattCharacteristic1"
HCI0 = "/org/bluez/hci0"
HCI1 = "/org/bluez/hci1"
NUS_WRITE = "6e400002-b5a3-f393-e0a9-e50e24dcca9e"
NUS_NOTIFY = "6e400003-b5a3-f393-e0a9-e50e24dcca9e"

A1, A2 = "AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"


def device_path(address, adapter=HCI0):
    return f"{adapter}/dev_" + address.replace(":", "_")


def write_char(address):
    return device_path(address) + "/service000c/char000d"


def notify_char(address):
    return device_path(address) + "/service000c/char000f"


class FakeBluezCase(unittest.TestCase):
    def setUp(self):
        self.bluez = FakeBluez()
        self.addCleanup(self.bluez.close)
        # Runs before close: an exception inside the fake shows only in its log.
        self.addCleanup(lambda: self.assertNotIn("Traceback", self.bluez.log()))
        self.control = self.bluez.control
        self.client = self.new_client()

    def new_client(self):
        client = BusClient(self.bluez.address)
        self.addCleanup(client.close)
        return client

    def assertBusError(self, name, message, call, *args):
        with self.assertRaises(dbus.DBusException) as caught:
            call(*args)
        self.assertEqual((caught.exception.get_dbus_name(), caught.exception.get_dbus_message()),
                         (name, message))

    def connect(self, address):
        """Connect as a central does; returns the recorded-signal index before the call."""
        since = len(self.client.signals)
        pending = self.client.call_async(device_path(address), DEVICE, "Connect").wait()
        self.assertIsNone(pending.error)
        return since, pending


class Discovery(FakeBluezCase):
    def test_heard_device_appears_with_rssi_and_known_device_gains_it(self):
        self.control.add_device(A1, "$vyra-3", rssi=-60)
        self.control.add_device(A2, "", rssi=-80, known=True)
        objects = self.client.objects()
        self.assertNotIn(device_path(A1), objects)
        known = objects[device_path(A2)][DEVICE]
        self.assertNotIn("RSSI", known)
        self.assertNotIn("Name", known)
        self.assertEqual((known["Alias"], known["AddressType"], known["Adapter"]),
                         ("AA-BB-CC-DD-EE-02", "random", HCI0))

        self.client.call(HCI0, ADAPTER, "SetDiscoveryFilter", "a{sv}", {"Transport": "le"})
        self.client.call(HCI0, ADAPTER, "StartDiscovery")
        first = self.client.wait_signal(added(device_path(A1), DEVICE))
        properties = self.client.signals[first].args[1][DEVICE]
        self.assertEqual(properties["Name"], "$vyra-3")
        self.assertLessEqual(abs(properties["RSSI"] + 60), 3)
        self.client.wait_signal(lambda s: changed(device_path(A2), DEVICE)(s)
                                and "RSSI" in s.args[1])
        # The value keeps moving, so a central sees a stream of changes while it scans.
        self.client.wait_signal(lambda s: changed(device_path(A1), DEVICE)(s)
                                and "RSSI" in s.args[1], since=first)
        self.assertEqual(self.control.last_discovery_filter(), {"Transport": "le"})

    def test_sessions_are_per_client_and_the_last_stop_invalidates_rssi(self):
        self.control.add_device(A1, "$vyra-1")
        other = self.new_client()
        self.client.call(HCI0, ADAPTER, "StartDiscovery")
        other.call(HCI0, ADAPTER, "StartDiscovery")
        self.assertBusError("org.bluez.Error.InProgress", "Operation already in progress",
                            other.call, HCI0, ADAPTER, "StartDiscovery")
        self.client.wait_signal(added(device_path(A1)))
        self.client.call(HCI0, ADAPTER, "StopDiscovery")
        self.assertBusError("org.bluez.Error.Failed", "No discovery started",
                            self.client.call, HCI0, ADAPTER, "StopDiscovery")
        self.assertTrue(self.client.get(HCI0, ADAPTER, "Discovering"))
        since = len(self.client.signals)
        other.close()  # a client that leaves the bus loses its session
        self.client.wait_signal(changed(HCI0, ADAPTER, Discovering=False), since)
        self.assertIsNotNone(self.client.find(invalidated(device_path(A1), DEVICE, "RSSI"), since))
        self.assertEqual(tuple(self.control.discovery_stats()), (2, 1, False))

    def test_start_fails_when_powered_off_or_scripted_to(self):
        self.control.fail_next_start_discovery("org.bluez.Error.Failed", "Busy now")
        self.assertBusError("org.bluez.Error.Failed", "Busy now",
                            self.client.call, HCI0, ADAPTER, "StartDiscovery")
        self.control.set_powered(False)
        self.assertBusError("org.bluez.Error.NotReady", "Resource Not Ready",
                            self.client.call, HCI0, ADAPTER, "StartDiscovery")
        self.assertEqual(tuple(self.control.discovery_stats()), (0, 0, False))

    def test_a_start_not_answered_yet_holds_off_the_clients_start_and_stop(self):
        self.control.set_start_discovery_delay(400)
        pending = self.client.call_async(HCI0, ADAPTER, "StartDiscovery")
        self.client.pump(0.1)
        for method in ("StartDiscovery", "StopDiscovery"):
            self.assertBusError("org.bluez.Error.InProgress", "Operation already in progress",
                                self.client.call, HCI0, ADAPTER, method)
        self.assertFalse(pending.done)
        pending.wait()
        self.assertIsNone(pending.error)
        self.assertTrue(self.client.get(HCI0, ADAPTER, "Discovering"))
        self.client.call(HCI0, ADAPTER, "StopDiscovery")
        self.assertEqual(tuple(self.control.discovery_stats()), (1, 1, False))

        # A client that leaves before the answer starts nothing.
        other = self.new_client()
        other.call_async(HCI0, ADAPTER, "StartDiscovery")
        other.pump(0.1)
        other.close()
        self.client.pump(0.5)
        self.assertEqual(tuple(self.control.discovery_stats()), (1, 1, False))

    def test_unconnected_device_is_removed_when_no_longer_heard(self):
        self.control.set_temporary_timeout(300)
        self.control.add_device(A1, "$vyra-1")
        self.client.call(HCI0, ADAPTER, "StartDiscovery")
        self.client.wait_signal(added(device_path(A1)))
        self.control.set_advertising(A1, False)
        self.client.wait_signal(removed(device_path(A1)), timeout=3)
        self.assertEqual(self.control.device_state(A1)["path"], "")


class Link(FakeBluezCase):
    def setUp(self):
        super().setUp()
        self.control.add_device(A1, "$vyra-1", known=True, battery_level=90)

    def test_connect_brings_link_then_characteristics_then_resolved_services(self):
        since, pending = self.connect(A1)
        path = device_path(A1)
        up = self.client.find(changed(path, DEVICE, Connected=True), since)
        write = self.client.find(added(write_char(A1), CHAR), since)
        notify = self.client.find(added(notify_char(A1), CHAR), since)
        resolved = self.client.find(changed(path, DEVICE, ServicesResolved=True), since)
        self.assertIsNotNone(up)
        self.assertTrue(up < write < notify < resolved < pending.signals_before,
                        (up, write, notify, resolved, pending.signals_before))
        objects = self.client.objects()
        self.assertEqual(objects[write_char(A1)][CHAR]["UUID"], NUS_WRITE)
        self.assertEqual(objects[write_char(A1)][CHAR]["Flags"],
                         ["write-without-response", "write"])
        self.assertEqual(objects[notify_char(A1)][CHAR]["UUID"], NUS_NOTIFY)
        self.assertEqual(objects[notify_char(A1)][CHAR]["Flags"], ["notify"])
        self.assertEqual(self.control.connect_calls(A1), 1)

    def test_notifications_flow_only_while_notifying(self):
        self.connect(A1)
        self.assertFalse(self.control.notify(A1, b"\x07\x00\x39\x00"))
        since = len(self.client.signals)
        self.client.call(notify_char(A1), CHAR, "StartNotify")
        for _ in range(2):  # a repeated value is still a notification
            self.assertTrue(self.control.notify(A1, b"\x07\x00\x39\x00"))

        def values():
            return [s.args[1]["Value"] for s in self.client.signals[since:]
                    if changed(notify_char(A1), CHAR)(s) and "Value" in s.args[1]]
        self.client.wait_for(lambda: len(values()) >= 2)
        self.assertEqual(values(), [b"\x07\x00\x39\x00"] * 2)
        self.assertIsNotNone(self.client.find(changed(notify_char(A1), CHAR, Notifying=True),
                                              since))
        # The scripted battery level answers a battery request.
        self.client.call(write_char(A1), CHAR, "WriteValue", "aya{sv}", b"\x20",
                         {"type": "command"})
        self.client.wait_signal(changed(notify_char(A1), CHAR, Value=b"\x21\x00\x5a\x01"),
                                since)

    def test_a_burst_numbers_its_touches_round_robin_and_needs_a_link(self):
        self.control.add_device(A2, "$vyra-2", known=True)
        self.assertBusError("org.talviq.FakeBluez.Error.NotLinked", f"no link to {A1}",
                            self.control.notify_burst, [A1, A2], 3, 100)
        for address in (A1, A2):
            self.connect(address)
        self.client.call(notify_char(A1), CHAR, "StartNotify")
        since = len(self.client.signals)
        self.control.notify_burst([A1, A2], 5, 200, first=0x1FFFF)

        def values():
            return [(s.path, s.args[1]["Value"]) for s in self.client.signals[since:]
                    if s.member == "PropertiesChanged" and "Value" in s.args[1]]
        self.client.wait_for(lambda: self.control.burst_state()[:2] == (3, 2))
        self.client.pump(0.1)
        # A2 has no notification session: its turns count as not sent.
        self.assertEqual(values(), [(notify_char(A1), b"\x01\x00\xff\xff"),
                                    (notify_char(A1), b"\x02\x00\x01\x00"),
                                    (notify_char(A1), b"\x02\x00\x03\x00")])
        self.assertGreater(self.control.burst_state()[2], 0.01)

    def test_writes_are_recorded_with_the_procedure_bluez_picks(self):
        self.connect(A1)
        self.client.call(write_char(A1), CHAR, "WriteValue", "aya{sv}", b"\x00\x00",
                         {"type": "command"})
        self.client.call(write_char(A1), CHAR, "WriteValue", "aya{sv}", b"\x88\x00", {})
        self.assertBusError("org.bluez.Error.Failed", "Failed to initiate write",
                            self.client.call, write_char(A1), CHAR, "WriteValue", "aya{sv}",
                            bytes(245), {"type": "command"})
        self.assertEqual(self.control.writes(A1),
                         [(b"\x00\x00", "command"), (b"\x88\x00", "request")])

    def test_link_loss_ends_notifying_removes_gatt_then_reports_disconnected(self):
        since, _ = self.connect(A1)
        self.client.call(notify_char(A1), CHAR, "StartNotify")
        since = len(self.client.signals)
        self.assertTrue(self.control.drop_link(A1))
        path = device_path(A1)
        down = self.client.wait_signal(changed(path, DEVICE, Connected=False,
                                               ServicesResolved=False), since)
        quiet = self.client.find(changed(notify_char(A1), CHAR, Notifying=False), since)
        gone = self.client.find(removed(notify_char(A1)), since)
        self.assertTrue(quiet < gone < down, (quiet, gone, down))
        self.assertIsNotNone(self.client.find(removed(write_char(A1)), since))
        self.assertBusError("org.bluez.Error.NotConnected", "Not Connected",
                            self.client.call, path, DEVICE, "Disconnect")

    def test_disconnect_is_answered_before_the_link_goes_down(self):
        for delay in (0, 300):
            with self.subTest(disconnect_delay_ms=delay):
                self.control.set_device_options(A1, disconnect_delay_ms=delay)
                self.connect(A1)
                since = len(self.client.signals)
                pending = self.client.call_async(device_path(A1), DEVICE, "Disconnect")
                if delay:
                    self.client.pump(delay / 2000)
                    self.assertTrue(self.control.device_state(A1)["connected"])
                    self.assertFalse(pending.done)
                pending.wait()
                self.assertIsNone(pending.error)
                down = self.client.wait_signal(changed(device_path(A1), DEVICE, Connected=False),
                                               since)
                self.assertLessEqual(pending.signals_before, down)

    def test_loss_before_reply_signals_the_end_of_the_link_first(self):
        self.control.set_device_options(A1, loss_before_reply=True)
        self.connect(A1)
        since = len(self.client.signals)
        pending = self.client.call_async(device_path(A1), DEVICE, "Disconnect").wait()
        self.assertIsNone(pending.error)
        down = self.client.find(changed(device_path(A1), DEVICE, Connected=False), since)
        self.assertIsNotNone(down)
        self.assertLess(down, pending.signals_before)

    def test_a_link_outlives_its_client_and_a_linked_device_does_not_advertise(self):
        maker = self.new_client()
        pending = maker.call_async(device_path(A1), DEVICE, "Connect").wait()
        self.assertIsNone(pending.error)
        maker.call(notify_char(A1), CHAR, "StartNotify")
        maker.close()  # as when its program is killed
        self.client.wait_for(lambda: self.control.device_state(A1)["notify_clients"] == 0)
        self.assertTrue(self.client.objects()[device_path(A1)][DEVICE]["Connected"])

        since = len(self.client.signals)
        self.client.call(HCI0, ADAPTER, "StartDiscovery")
        self.client.pump(0.5)
        heard = lambda s: changed(device_path(A1), DEVICE)(s) and "RSSI" in s.args[1]
        self.assertIsNone(self.client.find(heard, since))
        # Connect on the kept link answers at once; the device advertises again once free.
        self.assertIsNone(self.client.call_async(device_path(A1), DEVICE, "Connect")
                          .wait(0.5).error)
        self.assertEqual(self.control.connect_calls(A1), 2)
        self.control.drop_link(A1)
        self.client.wait_signal(heard, since)

    def test_gatt_objects_kept_after_link_loss_refuse_writes(self):
        self.control.set_device_options(A1, keep_gatt=True)
        self.connect(A1)
        self.control.drop_link(A1)
        self.assertBusError("org.bluez.Error.Failed", "Not connected",
                            self.client.call, write_char(A1), CHAR, "WriteValue", "aya{sv}",
                            b"\x00\x00", {"type": "command"})

    def test_scripted_connect_failures(self):
        cases = [
            ("AA:BB:CC:DD:EE:11", {"connect_error_name": "org.bluez.Error.Failed",
                                   "connect_error_message": "le-connection-abort-by-local"},
             ("org.bluez.Error.Failed", "le-connection-abort-by-local")),
            ("AA:BB:CC:DD:EE:12", {"no_free_link": True},
             ("org.bluez.Error.Failed", "Connection rejected due to limited resources (0x0d)")),
        ]
        for address, options, expected in cases:
            with self.subTest(options=options):
                self.control.add_device(address, "$vyra-2", known=True, **options)
                pending = self.client.call_async(device_path(address), DEVICE, "Connect").wait()
                self.assertEqual((pending.error.get_dbus_name(),
                                  pending.error.get_dbus_message()), expected)
                self.assertFalse(self.control.device_state(address)["connected"])

    def test_disconnect_cancels_a_connect_that_never_answers(self):
        self.control.set_device_options(A1, connect_never=True)
        pending = self.client.call_async(device_path(A1), DEVICE, "Connect")
        self.client.pump(0.3)
        self.assertFalse(pending.done)
        self.assertTrue(self.control.device_state(A1)["connecting"])
        self.client.call(device_path(A1), DEVICE, "Disconnect")
        pending.wait()
        self.assertEqual(pending.error.get_dbus_name(), "org.bluez.Error.Failed")
        self.assertEqual((self.control.connect_calls(A1), self.control.disconnect_calls(A1)),
                         (1, 1))

    def test_removing_the_adapter_takes_its_connected_device_along(self):
        self.control.add_adapter("hci1")
        self.client.wait_signal(added("/org/bluez/hci1", ADAPTER))
        since, _ = self.connect(A1)
        self.control.remove_adapter("hci0")
        self.client.wait_signal(removed(HCI0), since)
        for path in (write_char(A1), device_path(A1)):
            self.assertIsNotNone(self.client.find(removed(path), since))
        self.assertEqual(set(self.client.objects()), {"/org/bluez", "/org/bluez/hci1"})


class SeveralAdapters(FakeBluezCase):
    """Two controllers side by side: each hears, links and fills up on its own."""

    def setUp(self):
        super().setUp()
        self.control.add_adapter("hci1")
        self.client.wait_signal(added(HCI1, ADAPTER))

    def test_a_device_heard_by_both_is_linked_through_one_at_a_time(self):
        self.control.add_device(A1, "$vyra-1", heard_by={"hci0": -50, "hci1": -75})
        for adapter in (HCI0, HCI1):
            self.client.call(adapter, ADAPTER, "StartDiscovery")
        for adapter, rssi in ((HCI0, -50), (HCI1, -75)):
            first = self.client.wait_signal(added(device_path(A1, adapter), DEVICE))
            self.assertLessEqual(abs(self.client.signals[first].args[1][DEVICE]["RSSI"] - rssi), 3)

        self.connect(A1)
        self.assertEqual(self.control.device_state(A1)["adapter"], "hci0")
        # Linked, it advertises no more: a Connect through hci1 waits for the link to end.
        waiting = self.client.call_async(device_path(A1, HCI1), DEVICE, "Connect")
        self.client.pump(0.3)
        self.assertFalse(waiting.done)
        self.assertTrue(self.control.device_state(A1)["connecting"])
        self.control.remove_adapter("hci0")  # hci0's link goes with its adapter
        self.assertIsNone(waiting.wait().error)
        self.assertEqual(self.control.device_state(A1)["adapter"], "hci1")
        self.assertEqual(self.control.adapter_state("hci1")["connect_calls"], 1)

    def test_each_adapter_refuses_a_link_beyond_its_own_limit(self):
        self.control.set_adapter_options("hci0", max_links=1)
        self.control.set_adapter_options("hci1", max_links=2, full_error_message="Too many links")
        devices = [f"AA:BB:CC:DD:EE:{n:02X}" for n in range(0x21, 0x26)]
        for address, adapter in zip(devices, ("hci0", "hci0", "hci1", "hci1", "hci1")):
            self.control.add_device(address, "$vyra-1", known=True, adapter=adapter,
                                    connect_delay_ms=100)
        # Asked side by side, the controller counts when each attempt completes.
        calls = [self.client.call_async(device_path(a, "/org/bluez/" + adapter), DEVICE,
                                        "Connect")
                 for a, adapter in zip(devices, ("hci0", "hci0", "hci1", "hci1", "hci1"))]
        for call in calls:
            call.wait()
        errors = [(c.error.get_dbus_name(), c.error.get_dbus_message()) if c.error else None
                  for c in calls]
        self.assertEqual(errors.count(None), 3, errors)
        self.assertEqual(sorted(e for e in errors if e), [
            ("org.bluez.Error.Failed", "Too many links"),
            ("org.bluez.Error.Failed", "le-connection-concurrent-connection-limit")])
        for adapter, links in (("hci0", 1), ("hci1", 2)):
            state = self.control.adapter_state(adapter)
            self.assertEqual((state["links"], state["max_links"]), (links, links))
        # A full table answers at once.
        refused = self.client.call_async(device_path(devices[1]), DEVICE, "Connect").wait(0.05)
        self.assertEqual(refused.error.get_dbus_message(),
                         "le-connection-concurrent-connection-limit")

    def test_a_dropped_device_keeps_silent_for_its_readvertise_delay(self):
        self.control.add_device(A1, "$vyra-1", known=True, readvertise_delay_ms=600)
        self.connect(A1)
        self.control.drop_link(A1)
        started = time.monotonic()
        again = self.client.call_async(device_path(A1), DEVICE, "Connect")
        self.assertIsNone(again.wait().error)
        self.assertGreaterEqual(time.monotonic() - started, 0.6)


class Lifetime(FakeBluezCase):
    def test_restart_drops_links_and_brings_back_stored_devices_only(self):
        self.control.add_device(A1, "$vyra-1")
        self.control.add_device(A2, "$vyra-2")
        self.client.call(HCI0, ADAPTER, "StartDiscovery")
        self.client.wait_signal(added(device_path(A1)))
        self.client.wait_signal(added(device_path(A2)))
        self.connect(A1)  # BlueZ stores a device that a client asked to connect
        self.client.call(write_char(A1), CHAR, "WriteValue", "aya{sv}", b"\x01", {})

        self.bluez.stop()
        self.client.wait_signal(lambda s: s.member == "NameOwnerChanged" and not s.args[2])
        self.bluez.start()
        objects = self.client.objects()
        self.assertFalse(objects[device_path(A1)][DEVICE]["Connected"])
        self.assertNotIn(device_path(A2), objects)
        self.assertFalse(self.client.get(HCI0, ADAPTER, "Discovering"))
        self.assertEqual(self.control.writes(A1), [(b"\x01", "request")])
        self.assertEqual(self.control.connect_calls(A1), 1)

        self.bluez.restart(keep_script=False)
        self.assertEqual(set(self.client.objects()), {"/org/bluez", HCI0})

    def test_close_leaves_no_process_and_no_files(self):
        bluez = FakeBluez()
        processes = [bluez.process.pid, bluez.bus_process.pid]
        folder = os.path.dirname(bluez.state_path)
        bluez.close()
        bluez.close()
        for pid in processes:
            with self.assertRaises(ProcessLookupError):
                os.kill(pid, 0)
        self.assertFalse(os.path.exists(folder))


if __name__ == "__main__":
    unittest.main()
