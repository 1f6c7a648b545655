"""End-to-end tests of the device side through the real daemon on virtual devices."""

import asyncio
import json
import signal
import socket
import time
import unittest

from daemon_harness import Daemon, connect, next_event, run

SIM_ENV = {"TALVIQ_BLE_BACKEND": "sim", "TALVIQ_SIM_DEVICES": "$vyra-1,$vyra-2ä"}


def stalled_client():
    """A WebSocket client that completes its handshake, then reads nothing more."""
    stalled = socket.create_connection(("127.0.0.1", 8801))
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                    b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    b"Sec-WebSocket-Version: 13\r\n\r\n")
    head = stalled.recv(1024)
    if b" 101 " not in head:
        stalled.close()
        raise AssertionError(f"handshake refused: {head!r}")
    return stalled




class VirtualDevices(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(env=SIM_ENV)
        self.addCleanup(self.daemon.close)
        self.daemon.wait_ready()

    def test_connect_known_links_devices_and_touches_flow(self):
        async def go():
            async with connect() as ws:
                await ws.recv()  # snapshot
                await ws.send('{"cmd": "connect_known"}')
                self.assertEqual(await next_event(ws, "active_state"),
                                 '{"event": "active_state", "active": true}')
                connected = {await next_event(ws, "device_connected") for _ in range(2)}
                self.assertEqual(connected, {
                    '{"event": "device_connected", "number": 1, "name": "$vyra-1"}',
                    '{"event": "device_connected", "number": 2, "name": "$vyra-2ä"}'})
                # A virtual device reports a touch of count lo + 256 × hi when written EE lo hi.
                for count, text in ((35, "0.35000000000000003"), (100, "1.0")):
                    await ws.send(json.dumps({"cmd": "write", "number": 1, "bytes": [238, count, 0]}))
                    touch = await next_event(ws, "device_touch")
                    while '"number": 1' not in touch or f"[1, 0, {count}, 0]" not in touch:
                        touch = await next_event(ws, "device_touch")  # a spontaneous one
                    self.assertEqual(touch, '{"event": "device_touch", "number": 1, '
                                     f'"response_time": {text}, "raw": [1, 0, {count}, 0]}}')
                await ws.send('{"cmd": "scan_pair", "duration": 0.2}')
                candidates = await next_event(ws, "pair_candidates")
                self.assertIn('"name": "$vyra-2\\u00e4"', candidates)
                self.assertIn('"connected": true', candidates)
        run(go())
        self.daemon.wait_for_log("✓ Connected $vyra-2ä (#2) C0:FF:EE:00:00:02")

    def test_shutdown_switches_active_mode_off_and_disconnects(self):
        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send('{"cmd": "scan_now"}')
                await next_event(ws, "device_connected")
                await next_event(ws, "device_connected")
                self.daemon.proc.send_signal(signal.SIGTERM)
                self.assertEqual(await next_event(ws, "active_state"),
                                 '{"event": "active_state", "active": false}')
        run(go())
        self.assertEqual(self.daemon.finish(), 0)
        messages = self.daemon.messages()
        stop = messages.index("[INFO] [active] ■ DISABLED → stop loops + disconnect all")
        self.assertLess(messages.index("[INFO] [switchbot] poller stopped"), stop)
        self.assertIn("[INFO] ✗ Disconnected $vyra-1 (#1)", messages[stop:])


    def test_a_client_that_stopped_reading_is_cut_off_and_the_other_gets_every_touch(self):
        # Twelve devices, so that the stalled client falls behind by more than the socket
        # buffers hold (the kernel grows them to a few megabytes) in a few seconds.
        self.daemon.close()
        self.daemon = Daemon(env={**SIM_ENV, "TALVIQ_SIM_DEVICES": "12"})
        self.addCleanup(self.daemon.close)
        self.daemon.wait_ready()
        stalled = stalled_client()
        self.addCleanup(stalled.close)
        stalled_peer = f"127.0.0.1:{stalled.getsockname()[1]}"
        counts = list(range(1000, 4000))  # far from the 25 to 150 of the devices' own touches
        numbers = range(1, 13)

        async def go():
            async with connect(max_queue=None) as ws:
                await ws.recv()
                await ws.send('{"cmd": "connect_known"}')
                for _ in numbers:
                    await next_event(ws, "device_connected")
                # Each broadcast makes every device report a touch. This client keeps up: it
                # sends the next twenty once the touches of the last twenty are in.
                seen = {number: [] for number in numbers}
                for first in range(0, len(counts), 20):
                    for count in counts[first:first + 20]:
                        await ws.send(json.dumps({"cmd": "broadcast",
                                                  "bytes": [238, count & 0xFF, count >> 8]}))
                    while min(len(touches) for touches in seen.values()) < first + 20:
                        touch = json.loads(await next_event(ws, "device_touch"))
                        count = touch["raw"][2] + 256 * touch["raw"][3]
                        if count >= 1000:
                            seen[touch["number"]].append(count)
                return seen
        # 36,000 touches: under a sanitizer on a busy machine they take longer than the default.
        self.assertEqual(run(go(), timeout=120), {number: counts for number in numbers})
        self.daemon.wait_for_log(f"WS client {stalled_peer} cut off")
        self.assertEqual(sum("cut off" in line for line in self.daemon.log()), 1)
        stalled.settimeout(30)
        try:
            while stalled.recv(1 << 20):  # what the daemon had handed over, then the end
                pass
        except ConnectionResetError:
            pass

    def test_sigterm_with_a_client_that_stopped_reading(self):
        stalled = stalled_client()
        self.addCleanup(stalled.close)

        async def flood():
            async with connect(max_queue=None) as ws:  # this one keeps reading

                await ws.recv()
                await ws.send('{"cmd": "connect_known"}')
                await next_event(ws, "device_connected")
                await next_event(ws, "device_connected")
                # Each write makes a device report a touch, which goes to both clients.
                for _ in range(3000):
                    await ws.send('{"cmd": "write", "number": 1, "bytes": [238, 35, 0]}')
                await next_event(ws, "device_touch")
        run(flood())
        started = time.monotonic()
        self.daemon.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.daemon.finish(), 0)
        self.assertLess(time.monotonic() - started, 8)


if __name__ == "__main__":

    unittest.main()
