"""Runs the fake BlueZ service (tests/fixtures/fake_bluez.py) on a private bus, for tests.

    bluez = FakeBluez()                  # private dbus-daemon + fake, adapter hci0
    self.addCleanup(bluez.close)         # or: with FakeBluez() as bluez:
    bluez.control.add_device("AA:BB:CC:DD:EE:01", "$vyra-1", rssi=-55, known=True)
    daemon = Daemon(env={"TALVIQ_BLE_BACKEND": "bluez", **bluez.env()})
    ...
    bluez.stop(); bluez.start()          # BlueZ goes away and comes back (or bluez.restart())

`bluez.control` has a Python method for every control method of the fake (see the top of
fake_bluez.py for what each does). `BusClient` talks to the fake as a central would, for tests
of the fixture itself and for tests that need a second client on the bus.

Every process started here is ended by close(), also when a test fails half-way; close() may
be called more than once, and a forgotten one is done at interpreter exit.
"""

import atexit
import collections
import os
import select
import signal
import subprocess
import tempfile
import time

import dbus
import dbus.bus
import dbus.mainloop.glib
from gi.repository import GLib

PYTHON = "/usr/bin/python3"
FIXTURES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                         "..", "fixtures"))
FAKE_BLUEZ = os.path.join(FIXTURES, "fake_bluez.py")
BUS_CONFIG = os.path.join(FIXTURES, "private-bus.conf")

BLUEZ = "org.bluez"
CONTROL_PATH = "/org/talviq/FakeBluez"
CONTROL = "org.talviq.FakeBluez"
PROPERTIES = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"

DiscoveryStats = collections.namedtuple("DiscoveryStats", "starts stops discovering")
Signal = collections.namedtuple("Signal", "member path args")

# The D-Bus type of each device option, so that the fake sees the types it documents.
OPTION_SIGNATURES = {
    "adapter": "s", "known": "b", "advertising": "b", "connect_delay_ms": "u",
    "resolve_delay_ms": "u", "connect_error_name": "s", "connect_error_message": "s",
    "connect_error_count": "u", "connect_never": "b", "no_free_link": "b", "has_notify": "b",
    "keep_gatt": "b", "mtu": "u", "uuids": "as", "battery_level": "i",
    "power_off_delay_ms": "i", "disconnect_delay_ms": "u", "loss_before_reply": "b",
    "loss_delay_ms": "u", "rssi": "n", "heard_by": "a{sn}", "readvertise_delay_ms": "u",
    "max_links": "u", "full_error_name": "s", "full_error_message": "s", "powered": "b",
}
_TYPES = {"s": dbus.String, "b": dbus.Boolean, "u": dbus.UInt32, "i": dbus.Int32,
          "n": dbus.Int16, "as": lambda v: dbus.Array(v, signature="s"),
          "a{sn}": lambda v: dbus.Dictionary(v, signature="sn")}


def plain(value):
    """dbus-python's values as plain Python data (bytes for byte arrays)."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.ByteArray, bytes)):
        return bytes(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32,
                          dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Array) and value.signature == "y":
        return bytes(int(b) for b in value)
    if isinstance(value, dbus.Dictionary):
        return {plain(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return tuple(plain(v) for v in value)
    return value


def wait_until(predicate, timeout=5.0, what="condition", step=None):
    deadline = time.monotonic() + timeout
    while True:
        if step is not None:
            step()
        if predicate():
            return
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.005)


def _read_line(proc, timeout, what, log_path=None):
    """The first line the process writes, or an error that says why there is none."""
    deadline = time.monotonic() + timeout
    data = b""
    fd = proc.stdout.fileno()
    while b"\n" not in data:
        left = deadline - time.monotonic()
        ready = select.select([fd], [], [], max(0.0, left))[0] if left > 0 else []
        chunk = os.read(fd, 4096) if ready else b""
        if not chunk:
            problem = "exited" if ready or proc.poll() is not None else "did not answer"
            log = ""
            if log_path and os.path.exists(log_path):
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    log = f.read()[-2000:]
            raise RuntimeError(f"{what} {problem} before its first line {data!r}\n{log}")
        data += chunk
    return data.split(b"\n", 1)[0].decode()


def _end(proc, timeout=5.0):
    """Terminates the process and reaps it; kills it when it does not go in time."""
    if proc is None:
        return None
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        if stream is not None:
            stream.close()
    return proc.returncode


class FakeBluez:
    """A private dbus-daemon with the fake BlueZ service on it."""

    def __init__(self, adapters=("hci0",), no_adapter=False, start=True, timeout=10.0):
        self.adapters = list(adapters)
        self.no_adapter = no_adapter
        self.timeout = timeout
        self._dir = tempfile.TemporaryDirectory(prefix="talviq-bluez-")
        self.state_path = os.path.join(self._dir.name, "state.json")
        self.log_path = os.path.join(self._dir.name, "fake_bluez.log")
        self.bus_process = None
        self.process = None
        self.control = None
        self._closed = False
        atexit.register(self.close)
        try:
            self.bus_process = subprocess.Popen(
                ["dbus-daemon", f"--config-file={BUS_CONFIG}",
                 f"--address=unix:dir={self._dir.name}", "--nofork", "--print-address=1"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.address = _read_line(self.bus_process, timeout, "dbus-daemon")
            self.control = Control(self.address)
            if start:
                self.start()
        except BaseException:
            self.close()
            raise

    def env(self):
        """What the process under test needs in its environment to use this bus."""
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.address}

    @property
    def running(self):
        return self.process is not None and self.process.poll() is None

    def start(self):
        """Starts the fake and returns once it owns org.bluez with every object exported."""
        if self.running:
            raise RuntimeError("the fake BlueZ runs already")
        args = [PYTHON, FAKE_BLUEZ, "--state", self.state_path]
        if self.no_adapter:
            args.append("--no-adapter")
        for name in self.adapters:
            args += ["--adapter", name]
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address, PYTHONDONTWRITEBYTECODE="1")
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=log, env=env)
        line = _read_line(self.process, self.timeout, "fake_bluez.py", self.log_path)
        if line != "ready":
            raise RuntimeError(f"fake_bluez.py said {line!r} instead of ready")

    def stop(self):
        """Ends the fake as bluetoothd ends (SIGTERM): org.bluez leaves the bus, and every
        client's pending call to it fails. Returns its exit status."""
        status = _end(self.process)
        self.process = None
        return status

    def restart(self, keep_script=True):
        """BlueZ going away and coming back. With keep_script the scripted peripherals are
        still on the air, with their counters and writes; BlueZ's links and sessions are gone
        and only the devices it had stored come back at once."""
        self.stop()
        if not keep_script and os.path.exists(self.state_path):
            os.remove(self.state_path)
        self.start()

    def log(self):
        """What the fake wrote to its standard error (tracebacks, if any)."""
        if not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        if self._closed:
            return
        self._closed = True
        atexit.unregister(self.close)
        try:
            if self.control is not None:
                self.control.close()
            self.stop()
        finally:
            _end(self.bus_process)
            self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Control:
    """The fake's control interface as Python methods (blocking calls on the test's thread)."""

    def __init__(self, address):
        self._bus = dbus.bus.BusConnection(address)

    def close(self):
        self._bus.close()

    def _call(self, method, signature="", *args, byte_arrays=False):
        result = self._bus.call_blocking(BLUEZ, CONTROL_PATH, CONTROL, method, signature, args,
                                         timeout=10.0, byte_arrays=byte_arrays)
        return plain(result)

    @staticmethod
    def _options(options):
        typed = {}
        for key, value in options.items():
            signature = OPTION_SIGNATURES.get(key)
            typed[key] = _TYPES[signature](value) if signature else value
        return dbus.Dictionary(typed, signature="sv")

    def add_device(self, address, name="", rssi=-60, **options):
        """A peripheral on the air; name "" = it advertises none. Options as in fake_bluez.py:
        adapter, known, advertising, connect_delay_ms, resolve_delay_ms, connect_error_name,
        connect_error_message, connect_error_count, connect_never, no_free_link, has_notify,
        keep_gatt, mtu, uuids, battery_level, power_off_delay_ms, disconnect_delay_ms,
        loss_before_reply, loss_delay_ms, heard_by ({"hci0": -50, "hci1": -70}),
        readvertise_delay_ms."""
        self._call("AddDevice", "ssna{sv}", address, name, rssi, self._options(options))

    def set_device_options(self, address, **options):
        self._call("SetDeviceOptions", "sa{sv}", address, self._options(options))

    def set_name(self, address, name):
        self._call("SetName", "ss", address, name)

    def set_advertising(self, address, advertising):
        self._call("SetAdvertising", "sb", address, advertising)

    def notify(self, address, value):
        """Sends a notification; True when it went out (some client has notifications on)."""
        return self._call("Notify", "say", address, dbus.ByteArray(bytes(value)))

    def drop_link(self, address):
        return self._call("DropLink", "s", address)

    def writes(self, address):
        """[(bytes, "command" | "request" | "reliable"), ...], oldest first."""
        return [tuple(w) for w in self._call("Writes", "s", address, byte_arrays=True)]

    def clear_writes(self, address):
        self._call("ClearWrites", "s", address)

    def connect_calls(self, address):
        return self._call("ConnectCalls", "s", address)

    def disconnect_calls(self, address):
        return self._call("DisconnectCalls", "s", address)

    def device_state(self, address):
        """{"path", "adapter", "known", "advertising", "connecting", "connected",
        "services_resolved", "notifying", "notify_clients"[, "rssi"]}"""
        return self._call("DeviceState", "s", address)

    def notify_burst(self, addresses, count, rate_per_s, first=0):
        """Starts a stream of touch notifications with sequence numbers (see fake_bluez.py)."""
        self._call("NotifyBurst", "asuuu", dbus.Array(addresses, signature="s"), count,
                   rate_per_s, first)

    def burst_state(self):
        """(sent, not_sent, seconds) of the latest burst."""
        return self._call("BurstState")

    def set_powered(self, powered):
        self._call("SetPowered", "b", powered)

    def add_adapter(self, name):
        self._call("AddAdapter", "s", name)

    def remove_adapter(self, name):
        self._call("RemoveAdapter", "s", name)

    def set_adapter_options(self, name, **options):
        """max_links, full_error_name, full_error_message, powered."""
        self._call("SetAdapterOptions", "sa{sv}", name, self._options(options))

    def adapter_state(self, name):
        """{"powered", "discovering", "links", "max_links", "connect_calls"}"""
        return self._call("AdapterState", "s", name)

    def fail_next_start_discovery(self, error_name, message=""):
        self._call("FailNextStartDiscovery", "ss", error_name, message)

    def discovery_stats(self):
        return DiscoveryStats(*self._call("DiscoveryStats"))

    def last_discovery_filter(self):
        return self._call("LastDiscoveryFilter")

    def set_max_links(self, count):
        self._call("SetMaxLinks", "u", count)

    def set_temporary_timeout(self, ms):
        self._call("SetTemporaryTimeout", "u", ms)

    def set_start_discovery_delay(self, ms):
        self._call("SetStartDiscoveryDelay", "u", ms)


class PendingCall:
    """A method call whose answer comes later; `done`, then `result` or `error`."""

    def __init__(self, client):
        self._client = client
        self.done = False
        self.result = None
        self.error = None
        self.signals_before = None  # how many signals had arrived when the answer came

    def _finish(self, result=None, error=None):
        self.done = True
        self.result = plain(result)
        self.error = error
        self.signals_before = len(self._client.signals)

    def wait(self, timeout=5.0):
        self._client.wait_for(lambda: self.done, timeout, "the answer to a call")
        return self


class BusClient:
    """One client of the fake, as a central uses BlueZ: calls, and the signals of org.bluez
    (ObjectManager and PropertiesChanged) recorded in the order they arrived. Signals and
    the answers of call_async are taken in only while pump() or wait_for() runs."""

    def __init__(self, address):
        self.bus = dbus.bus.BusConnection(address,
                                          mainloop=dbus.mainloop.glib.DBusGMainLoop())
        self.signals = []
        self.bus.add_signal_receiver(self._record, path_keyword="path", member_keyword="member",
                                     interface_keyword="interface")

    def close(self):
        self.bus.close()

    @property
    def unique_name(self):
        return self.bus.get_unique_name()

    def _record(self, *args, path=None, member=None, interface=None):
        if interface in (PROPERTIES, OBJECT_MANAGER) or \
                (member == "NameOwnerChanged" and args and args[0] == BLUEZ):
            self.signals.append(Signal(member, path, plain(args)))

    def call(self, path, interface, method, signature="", *args, timeout=10.0):
        result = self.bus.call_blocking(BLUEZ, path, interface, method, signature, args,
                                        timeout=timeout)
        return plain(result)

    def call_async(self, path, interface, method, signature="", *args, timeout=30.0):
        pending = PendingCall(self)
        self.bus.call_async(BLUEZ, path, interface, method, signature, args,
                            lambda *result: pending._finish(result[0] if result else None),
                            lambda error: pending._finish(error=error), timeout=timeout)
        return pending

    def get(self, path, interface, name):
        return self.call(path, PROPERTIES, "Get", "ss", interface, name)

    def objects(self):
        return self.call("/", OBJECT_MANAGER, "GetManagedObjects")

    def pump(self, seconds=0.0):
        context = GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while True:
            while context.pending():
                context.iteration(False)
            if time.monotonic() >= deadline:
                return
            time.sleep(0.005)

    def wait_for(self, predicate, timeout=5.0, what="condition"):
        wait_until(predicate, timeout, what, step=self.pump)

    def find(self, predicate, since=0):
        """The index of the first recorded signal from `since` on that satisfies predicate."""
        for index in range(since, len(self.signals)):
            if predicate(self.signals[index]):
                return index
        return None

    def wait_signal(self, predicate, since=0, timeout=5.0, what="signal"):
        found = []

        def seen():
            index = self.find(predicate, since)
            if index is not None:
                found.append(index)
            return index is not None
        self.wait_for(seen, timeout, what)
        return found[0]


def changed(path, interface, **values):
    """A predicate for BusClient.find: a PropertiesChanged of `path` that sets these values."""
    def match(sig):
        return sig.member == "PropertiesChanged" and sig.path == path and \
            sig.args[0] == interface and \
            all(sig.args[1].get(k, object()) == v for k, v in values.items())
    return match


def invalidated(path, interface, name):
    def match(sig):
        return sig.member == "PropertiesChanged" and sig.path == path and \
            sig.args[0] == interface and name in sig.args[2]
    return match


def added(path, interface=None):
    def match(sig):
        return sig.member == "InterfacesAdded" and sig.args[0] == path and \
            (interface is None or interface in sig.args[1])
    return match


def removed(path):
    def match(sig):
        return sig.member == "InterfacesRemoved" and sig.args[0] == path
    return match
