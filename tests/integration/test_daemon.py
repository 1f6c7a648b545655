"""End-to-end tests of talviq-daemon on its real ports, as a browser page would use it."""

import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websockets

from daemon_harness import (DAEMON, Daemon, HTTP_PORT, blocking_listener, connect, http_exchange, no_message,
                            port_open, run, wait_until)

STARTING_MOTION = ('{"detected": false, "last_motion_ts": 0, "last_motion_rising_ts": 0, '
                   '"last_poll_ts": 0, "last_error": null, "device_id": null, '
                   '"device_name": null, "battery": null, "enabled": true}')
COMMON_HEADERS = (b"Access-Control-Allow-Origin: *\r\n"
                  b"Access-Control-Allow-Methods: GET, OPTIONS\r\n"
                  b"Access-Control-Allow-Headers: Content-Type, "
                  b"Access-Control-Request-Private-Network\r\n"
                  b"Access-Control-Allow-Private-Network: true\r\n"
                  b"Cache-Control: no-cache, no-store\r\n")


class DaemonCase(unittest.TestCase):
    def start(self, **kwargs):
        daemon = Daemon(**kwargs)
        self.addCleanup(daemon.close)
        return daemon

    def assertPortsFree(self):
        wait_until(lambda: not port_open(8801) and not port_open(HTTP_PORT), 5, "ports to close")


class StartAndStop(DaemonCase):
    def test_banner_startup_lines_and_sigterm_with_two_clients(self):
        daemon = self.start()
        daemon.wait_ready()
        self.assertRegex(daemon.log()[0], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] =+$")
        config_path = f"{daemon.config_dir}/config.json"
        self.assertEqual(daemon.messages()[:13], [
            "[INFO] " + "=" * 60,
            "[INFO] TALVIQ BLE Daemon starting",
            "[INFO]   WebSocket: ws://127.0.0.1:8801",
            "[INFO]   HTTP:      http://127.0.0.1:8802 (/motion, /health)",
            "[INFO]   KeepAlive: every 240s (cmd [0x00,0x00])",
            "[INFO]   Power-off: cmd [0x88,0x00]",
            "[INFO]   Scan:      every 5s (filter prefix $vyra-)",
            f"[INFO]   Config:    {config_path}",
            "[INFO]   Console:   http://127.0.0.1:8802/",
            "[INFO] " + "=" * 60,
            "[INFO] HTTP /motion server listening on http://127.0.0.1:8802",
            "[INFO] [switchbot] start skipped — config incomplete or disabled",
            "[INFO] Daemon idle. Waiting for WS client to issue 'connect_known'.",
        ])

        async def two_clients_then_sigterm():
            a, b = await connect(), await connect()
            for ws in (a, b):
                self.assertIn('"snapshot"', await ws.recv())
            daemon.proc.send_signal(signal.SIGTERM)
            for ws in (a, b):
                with self.assertRaises(websockets.ConnectionClosed):
                    await ws.recv()
                self.assertEqual(ws.close_code, 1001)

        run(two_clients_then_sigterm())
        self.assertEqual(daemon.finish(), 0)
        self.assertEqual(daemon.stdout, "")
        tail = daemon.messages()[-3:]
        self.assertEqual(tail[0], "[INFO] [switchbot] poller stopped")
        self.assertTrue(all(m.startswith("[INFO] WS client disconnected: 127.0.0.1:") for m in tail[1:]))
        self.assertPortsFree()

    def test_sigint_says_bye_after_the_shutdown(self):
        daemon = self.start()
        daemon.wait_ready()
        self.assertEqual(daemon.stop(signal.SIGINT), 0)
        self.assertEqual(daemon.stdout, "\nbye.\n")
        self.assertEqual(daemon.messages()[-1], "[INFO] [switchbot] poller stopped")
        self.assertFalse(os.path.exists(daemon.config_dir), "a start creates no configuration")
        self.assertPortsFree()

    def test_signal_during_startup_is_remembered(self):
        daemon = self.start()
        daemon.wait_for_log("TALVIQ BLE Daemon starting")  # the handlers are installed by now
        daemon.proc.send_signal(signal.SIGINT)
        self.assertEqual(daemon.finish(), 0)
        self.assertEqual(daemon.stdout, "\nbye.\n")
        self.assertPortsFree()

    def test_sighup_shuts_down_like_sigterm(self):
        daemon = self.start()
        daemon.wait_ready()

        async def client_then_sighup():
            ws = await connect()
            self.assertIn('"snapshot"', await ws.recv())
            daemon.proc.send_signal(signal.SIGHUP)
            with self.assertRaises(websockets.ConnectionClosed):
                await ws.recv()
            self.assertEqual(ws.close_code, 1001)

        run(client_then_sighup())
        self.assertEqual(daemon.finish(), 0)
        self.assertEqual(daemon.stdout, "")
        self.assertTrue(daemon.messages()[-1].startswith("[INFO] WS client disconnected"))
        self.assertPortsFree()

    def test_a_reader_that_goes_away_costs_the_log_not_the_daemon(self):
        # As `talviq-daemon 2>&1 | head -n 5`: both pipes close under the running daemon.
        home = tempfile.TemporaryDirectory(prefix="talviq-it-")
        self.addCleanup(home.cleanup)
        proc = subprocess.Popen([DAEMON], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(os.environ, XDG_CONFIG_HOME=home.name))
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        for _ in range(5):
            proc.stderr.readline()
        proc.stderr.close()
        proc.stdout.close()
        wait_until(lambda: port_open(8801), 10, "the WebSocket port")

        async def ping():  # the daemon logs the connection into the closed pipe
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "ping"}')
                self.assertEqual(await ws.recv(), '{"event": "pong"}')

        run(ping())
        proc.send_signal(signal.SIGINT)  # "bye." goes to the closed standard output
        self.assertEqual(proc.wait(15), 0)
        self.assertPortsFree()

    def test_taken_websocket_port_fails_the_start_and_frees_the_http_port(self):

        with blocking_listener(8801):
            daemon = self.start()
            self.assertEqual(daemon.finish(), 1)
        log = "\n".join(daemon.log())
        self.assertIn("[INFO] HTTP /motion server listening on http://127.0.0.1:8802", log)
        self.assertIn("cannot listen on ws://127.0.0.1:8801", log)
        self.assertNotIn("Daemon idle", log)
        self.assertFalse(port_open(HTTP_PORT))

    def test_taken_http_port_fails_before_the_websocket_server(self):
        with blocking_listener(HTTP_PORT):
            daemon = self.start()
            self.assertEqual(daemon.finish(), 1)
            self.assertFalse(port_open(8801))
        self.assertIn("cannot listen on http://127.0.0.1:8802", "\n".join(daemon.log()))

    def test_unusable_switchbot_settings_cost_only_the_motion_sensor(self):
        daemon = self.start(config='{"switchbot": {"token": "t", "secret": "s", "device_id": "D",'
                                   ' "enabled": false, "poll_interval_sec": "abc"}}')
        daemon.wait_ready()
        self.assertIn("[WARNING] [switchbot] settings: poll_interval_sec is a text that is no "
                      "number, not a number; polling every 2.0 s", daemon.messages())
        self.assertTrue(http_exchange(b"GET /motion HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 200"))
        self.assertEqual(daemon.stop(), 0)


    def test_a_settings_file_that_cannot_be_used_is_named_in_a_warning(self):
        daemon = self.start(config='{\n  "switchbot": {"device_id": "D1"},\n}')  # a hand edit
        daemon.wait_ready()
        path = f"{daemon.config_dir}/config.json"
        warnings = [m for m in daemon.messages() if m.startswith("[WARNING]")]
        self.assertTrue(any(path in m and "is not valid JSON" in m for m in warnings), warnings)
        self.assertEqual(daemon.stop(), 0)
        self.assertFalse(os.path.exists(path + ".bad"), "nothing is kept before a save")

    def test_service_manager_hears_ready_once_listening_and_stopping_at_the_stop(self):
        with tempfile.TemporaryDirectory() as folder, \
                socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
            path = os.path.join(folder, "notify")
            notify.bind(path)
            notify.settimeout(15)
            daemon = self.start(env={"NOTIFY_SOCKET": path})
            self.assertEqual(notify.recv(4096), b"READY=1")
            self.assertTrue(port_open(8801) and port_open(HTTP_PORT), "ready before listening")
            daemon.proc.send_signal(signal.SIGTERM)
            self.assertEqual(notify.recv(4096), b"STOPPING=1")
            self.assertEqual(daemon.finish(), 0)

            # A start that fails never says it is ready.
            with blocking_listener(8801):
                failed = self.start(env={"NOTIFY_SOCKET": path})
                self.assertEqual(failed.finish(), 1)
            notify.settimeout(0)
            with self.assertRaises(BlockingIOError):
                notify.recv(4096)

    def test_arguments(self):
        for args, status, stream in ((["--help"], 0, "stdout"), (["--version"], 0, "stdout"),
                                     (["--bogus"], 2, "stderr"), (["a", "b"], 2, "stderr")):
            result = subprocess.run([DAEMON, *args], capture_output=True, text=True, timeout=10)
            self.assertEqual(result.returncode, status, args)
            self.assertTrue(getattr(result, stream), args)
        self.assertIn("Usage: talviq-daemon", subprocess.run(
            [DAEMON, "--bogus"], capture_output=True, text=True).stderr)


class Bridge(DaemonCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(env={"TALVIQ_ALLOWED_ORIGINS": "https://coach.example"})
        cls.daemon.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.daemon.close()

    def test_first_message_is_the_snapshot(self):
        async def go():
            async with connect() as ws:
                self.assertEqual(await ws.recv(), '{"event": "snapshot", "active": false, '
                                 f'"devices": [], "switchbot": {STARTING_MOTION}}}')
        run(go())

    def test_ping_and_messages_that_name_nothing(self):
        async def go():
            async with connect() as ws:
                await ws.recv()
                for junk in ("nonsense", '{"cmd": "PING"}', '{"cmd": 5}', '{"x": 1}', "{}"):
                    await ws.send(junk)
                await ws.send('{"cmd": "ping"}')
                await ws.send('{"cmd": "ping", "extra": [1, 2]}')
                self.assertEqual(await ws.recv(), '{"event": "pong"}')
                self.assertEqual(await ws.recv(), '{"event": "pong"}')
                await no_message(ws)
        run(go())

    def test_json_that_is_no_object_ends_only_that_connection(self):
        async def go():
            async with connect() as other:
                await other.recv()
                for message in ("[1, 2]", '"text"', "null"):
                    async with connect() as ws:
                        await ws.recv()
                        await ws.send(message)
                        with self.assertRaises(websockets.ConnectionClosed):
                            await ws.recv()
                        self.assertEqual(ws.close_code, 1011)
                await other.send('{"cmd": "ping"}')
                self.assertEqual(await other.recv(), '{"event": "pong"}')
        run(go())
        self.daemon.wait_for_log("WS client disconnected")

    def test_a_client_gone_without_closing_leaves_the_others_served(self):
        async def go():
            clients = [await connect() for _ in range(3)]
            for ws in clients:
                await ws.recv()
            clients[1].transport.abort()
            for ws in (clients[0], clients[2]):
                await ws.send('{"cmd": "ping"}')
                self.assertEqual(await ws.recv(), '{"event": "pong"}')
                await ws.close()
        run(go())

    def test_origins(self):
        async def go():
            for origin in (None, "http://localhost:5173", "https://coach.example"):
                async with connect(origin=origin) as ws:
                    self.assertIn("snapshot", await ws.recv())
            with self.assertRaises(websockets.InvalidStatusCode) as refused:
                await connect(origin="https://evil.example")
            self.assertEqual(refused.exception.status_code, 403)
        run(go())
        self.daemon.wait_for_log("[WARNING] WS origin refused: https://evil.example")

    def test_any_request_path_is_served(self):
        async def go():
            async with websockets.connect("ws://127.0.0.1:8801/some/path?x=1") as ws:
                self.assertIn("snapshot", await ws.recv())
        run(go())


def masked_text_frame(text):
    """A client's text frame with a zero mask key, so that the payload goes as it is."""
    payload = text.encode()
    assert len(payload) < 126
    return bytes([0x81, 0x80 | len(payload)]) + b"\0\0\0\0" + payload


def raw_websocket():
    s = socket.create_connection(("127.0.0.1", 8801))
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              b"Sec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert b" 101 " in head, head
    return s


class Flood:
    """A client that sends commands as fast as its socket takes them, on threads of its own,
    and takes in (and drops) whatever comes back, until stopped."""

    def __init__(self):
        self.socket = raw_websocket()
        # Mostly commands that do nothing, with a ping now and then to be answered.
        batch = masked_text_frame('{"cmd": "write", "number": 9, "bytes": [0]}') * 99
        self.batch = batch + masked_text_frame('{"cmd": "ping"}')
        self.batches_sent = 0
        self.bytes_received = 0
        self.stopping = threading.Event()
        self.error = None
        self.threads = [threading.Thread(target=self._send, daemon=True),
                        threading.Thread(target=self._receive, daemon=True)]
        for thread in self.threads:
            thread.start()

    def _send(self):
        try:
            while not self.stopping.is_set():
                self.socket.sendall(self.batch)
                self.batches_sent += 1
        except OSError as e:
            if not self.stopping.is_set():
                self.error = e

    def _receive(self):
        try:
            while chunk := self.socket.recv(1 << 16):
                self.bytes_received += len(chunk)
        except OSError:
            pass
        if not self.stopping.is_set():
            self.error = self.error or "the daemon ended the connection"

    def stop(self):
        self.stopping.set()
        self.socket.shutdown(socket.SHUT_RDWR)
        for thread in self.threads:
            thread.join(10)
        self.socket.close()


class Faults(DaemonCase):
    def setUp(self):
        self.daemon = self.start()
        self.daemon.wait_ready()

    def test_a_client_flooding_commands_does_not_keep_another_from_its_pong(self):
        flood = Flood()
        self.addCleanup(lambda: flood.stopping.is_set() or flood.stop())
        wait_until(lambda: flood.bytes_received > 0, 10, "the flood to be served")

        async def pings():
            async with connect() as ws:
                await ws.recv()
                waits = []
                for _ in range(20):
                    started = time.monotonic()
                    await ws.send('{"cmd": "ping"}')
                    self.assertEqual(await asyncio.wait_for(ws.recv(), 10), '{"event": "pong"}')
                    waits.append(time.monotonic() - started)
                return waits
        received_before = flood.bytes_received
        waits = run(pings())
        # The flood was still being served: the pongs did not wait for it to end.
        wait_until(lambda: flood.bytes_received > received_before, 10, "the flood to go on")
        flood.stop()
        self.assertIsNone(flood.error)
        waits.sort()
        print(f"\n  pong during a flood: median {waits[10] * 1000:.1f} ms, "
              f"slowest {waits[-1] * 1000:.1f} ms; flood of {flood.batches_sent * 100} "
              "commands", file=sys.stderr)

    def test_a_thousand_clients_coming_and_going_leave_nothing_behind(self):
        pid = self.daemon.proc.pid

        def descriptors():
            return len(os.listdir(f"/proc/{pid}/fd"))

        def resident_kib():
            with open(f"/proc/{pid}/status") as f:
                return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])

        async def one_client(n):
            if n % 5 == 4:  # the handshake never comes
                _, writer = await asyncio.open_connection("127.0.0.1", 8801)
                writer.close()
                return
            ws = await connect()
            await ws.recv()
            if n % 5 == 1:
                await ws.send('{"cmd": "ping"}')
                await ws.recv()
            if n % 5 == 2:
                ws.transport.abort()  # gone without a close
            else:
                await ws.close()

        async def clients(count, at_once=50):
            for first in range(0, count, at_once):
                await asyncio.gather(*(one_client(n) for n in range(first, first + at_once)))

        def settled():
            # Every connection's end has been handled: only the listening sockets remain.
            wait_until(lambda: descriptors() <= base_fds, 20, "the descriptors to be closed")

        base_fds = descriptors()
        asyncio.run(clients(100))  # buffers and caches grow to their working size first
        settled()
        base_kib = resident_kib()
        asyncio.run(asyncio.wait_for(clients(1000), 120))
        settled()
        grown_kib = resident_kib() - base_kib
        print(f"\n  1000 clients: descriptors {base_fds} -> {descriptors()}, resident memory "
              f"{base_kib} KiB -> {base_kib + grown_kib} KiB", file=sys.stderr)
        with open(f"/proc/{pid}/maps") as f:
            sanitized = "libasan" in f.read()  # its quarantine holds freed memory on purpose
        if not sanitized:
            self.assertLess(grown_kib, 1024)
        async def still_served():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "ping"}')
                self.assertEqual(await ws.recv(), '{"event": "pong"}')
        run(still_served())


class MotionEndpoint(DaemonCase):
    @classmethod
    def setUpClass(cls):
        config = json.dumps({"switchbot": {"device_id": "センサー1", "enabled": False}},
                            ensure_ascii=False)
        cls.daemon = Daemon(config=config)
        cls.daemon.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.daemon.close()

    def test_motion_state_as_utf8_json(self):
        body = ('{"detected": false, "last_motion_ts": 0, "last_motion_rising_ts": 0, '
                '"last_poll_ts": 0, "last_error": null, "device_id": "センサー1", '
                '"device_name": null, "battery": null, "enabled": false}').encode("utf-8")
        for target in (b"/motion", b"/motion?x=1"):
            self.assertEqual(
                http_exchange(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n"),
                b"HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n" +
                COMMON_HEADERS + b"Connection: close\r\n\r\n" + body)

    def test_health_not_found_options_and_refusals(self):
        for target in (b"/health", b"/healthz?probe"):
            self.assertEqual(http_exchange(b"GET " + target + b" HTTP/1.1\r\n\r\n"),
                             b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + COMMON_HEADERS +
                             b"Connection: close\r\n\r\nok")
        # "/" is the browser console's, which answers its own Host only (test_console).
        for target in (b"/motion/", b"/Motion", b"/index.htm"):
            self.assertEqual(http_exchange(b"GET " + target + b" HTTP/1.1\r\n\r\n"),
                             b"HTTP/1.1 404 Not Found\r\n" + COMMON_HEADERS +
                             b'Connection: close\r\n\r\n{"error":"not found"}')
        for target in (b"/motion", b"/elsewhere"):
            self.assertEqual(http_exchange(b"OPTIONS " + target + b" HTTP/1.1\r\n\r\n"),
                             b"HTTP/1.1 204 No Content\r\n" + COMMON_HEADERS +
                             b"Connection: close\r\n\r\n")
        for method in (b"POST", b"HEAD", b"PUT"):
            response = http_exchange(method + b" /motion HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
            self.assertTrue(response.startswith(b"HTTP/1.1 501 "), response)
            self.assertNotIn(b"detected", response)

    def test_requests_write_no_log_line(self):
        before = len(self.daemon.log())
        http_exchange(b"GET /motion HTTP/1.1\r\n\r\n")
        http_exchange(b"GET /nope HTTP/1.1\r\n\r\n")
        self.assertEqual(len(self.daemon.log()), before)


if __name__ == "__main__":
    unittest.main()
