"""End-to-end tests of motion sensing: the real daemon against the fake SwitchBot Cloud API."""

import asyncio
import json
import sys
import time
import unittest

from daemon_harness import Daemon, connect, next_event, http_exchange, run, wait_until
from fake_cloud_harness import FakeCloud




TOKEN, SECRET = "tok-7f3a9", "sec-91c2e"


def motion_body():
    reply = http_exchange(b"GET /motion HTTP/1.1\r\n\r\n")
    return json.loads(reply.split(b"\r\n\r\n", 1)[1])


class MotionSensing(unittest.TestCase):
    def setUp(self):
        self.cloud = FakeCloud(token=TOKEN, secret=SECRET)
        self.addCleanup(self.cloud.close)
        self.daemon = Daemon(env=self.cloud.env())
        self.addCleanup(self.daemon.close)
        self.daemon.wait_ready()

    def test_saved_settings_start_polling_and_motion_reaches_every_client(self):
        self.cloud.status_reply("S1", {"deviceId": "S1", "deviceName": "廊下センサー",
                                       "deviceType": "Motion Sensor", "moveDetected": False,
                                       "battery": 80})

        async def go():
            async with connect() as a, connect() as b:
                await a.recv()
                await b.recv()
                await a.send(json.dumps({"cmd": "switchbot_save_config", "token": f" {TOKEN} ",
                                         "secret": SECRET, "device_id": "S1"}))
                self.assertEqual(await next_event(a, "switchbot_config_saved"),
                                 '{"event": "switchbot_config_saved", "running": true, "ok": true}')
                wait_until(lambda: motion_body().get("last_poll_ts", 0) > 0, 10, "a first poll")
                self.cloud.status_reply("S1", {"deviceName": "廊下センサー", "moveDetected": True})
                for ws in (a, b):
                    event = json.loads(await next_event(ws, "switchbot_motion"))
                    self.assertEqual((event["detected"], event["device_id"], event["device_name"]),
                                     (True, "S1", "廊下センサー"))
        run(go())
        state = motion_body()
        self.assertTrue(state["detected"])
        self.assertEqual(state["device_name"], "廊下センサー")
        self.assertEqual(state["move_detected_raw"], True)
        self.assertTrue(all(r["signature_ok"] for r in self.cloud.requests()))
        self.daemon.wait_for_log("[INFO] [switchbot] poll#1 device=廊下センサー type=Motion Sensor")
        log = "\n".join(self.daemon.log())
        self.assertNotIn(TOKEN, log)
        self.assertNotIn(SECRET, log)

    def test_the_loop_answers_ping_while_a_cloud_request_hangs(self):
        self.cloud.control(action="set", path="/v1.1/devices", hold="slow",
                           json={"statusCode": 100, "body": {"deviceList": []}})

        async def go():
            async with connect() as a, connect() as b:
                await a.recv()
                await b.recv()
                await a.send(json.dumps({"cmd": "switchbot_discover", "token": TOKEN,
                                         "secret": SECRET}))
                wait_until(lambda: self.cloud.requests(), 5, "the request to arrive")
                started = time.monotonic()
                await b.send('{"cmd": "ping"}')
                self.assertEqual(await next_event(b, "pong"), '{"event": "pong"}')
                answered_in = time.monotonic() - started
                self.cloud.control(action="release", gate="slow")
                self.assertEqual(await next_event(a, "switchbot_devices"),
                                 '{"event": "switchbot_devices", "ok": true, "devices": []}')
                return answered_in
        answered_in = run(go())
        print(f"\npong while a cloud request hung: {answered_in * 1000:.1f} ms")

    def test_polling_rides_out_a_cloud_that_resets_and_floods(self):
        self.daemon.stop()
        self.daemon.close()
        config = json.dumps({"switchbot": {"token": TOKEN, "secret": SECRET, "device_id": "S1",
                                           "enabled": True, "poll_interval_sec": 1}})
        path = "/v1.1/devices/S1/status"
        self.cloud.control(action="queue", path=path, reset=True)
        self.cloud.control(action="queue", path=path, body=" " * 1024,
                           repeat=256 * 1024)  # 256 MiB of nothing
        self.cloud.status_reply("S1", {"deviceName": "廊下", "moveDetected": True})
        self.daemon = Daemon(config=config, env=self.cloud.env())
        self.addCleanup(self.daemon.close)
        self.daemon.wait_ready()
        pid = self.daemon.proc.pid

        def resident_kib():
            with open(f"/proc/{pid}/status") as f:
                return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])
        base_kib = resident_kib()

        async def go():
            async with connect() as ws:
                await ws.recv()
                for _ in range(3):  # one poll after another fails meanwhile
                    await ws.send('{"cmd": "ping"}')
                    await next_event(ws, "pong")
                await next_event(ws, "switchbot_motion", timeout=30)
        run(go())
        warnings = [m for m in self.daemon.messages() if m.startswith("[WARNING] [switchbot] err:")]
        self.assertEqual(len(warnings), 2, warnings)
        self.assertIn("SwitchBot API request failed: ", warnings[0])
        self.assertIn("SwitchBot API reply is larger than 16 MiB", warnings[1])
        self.assertIsNone(motion_body()["last_error"])
        sent = [r["sent"] for r in self.cloud.requests()]
        self.assertLess(sent[1], 64 << 20)  # it stopped taking the body in
        grown_kib = resident_kib() - base_kib
        print(f"\n  resident memory after a 256 MiB reply: +{grown_kib} KiB", file=sys.stderr)
        with open(f"/proc/{pid}/maps") as f:
            if "libasan" not in f.read():
                self.assertLess(grown_kib, 64 << 10)

    def test_refused_credentials_are_reported_without_the_secret(self):
        async def go():
            async with connect() as ws:
                await ws.recv()
                await ws.send(json.dumps({"cmd": "switchbot_discover", "token": TOKEN,
                                          "secret": "wrong"}))
                return await next_event(ws, "switchbot_devices")
        reply = run(go())
        self.assertEqual(reply, '{"event": "switchbot_devices", "ok": false, '
                                '"error": "HTTP 401: Unauthorized"}')


if __name__ == "__main__":
    unittest.main()
