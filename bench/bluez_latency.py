#!/usr/bin/python3
"""Touch latency through the BlueZ backend: from a notification that the fake BlueZ service
emits on a private bus (a PropertiesChanged of Value) to the device_touch frame at a WebSocket
client of the real daemon. The time stamps are taken around the fake's Notify control call, so
each figure also holds that call's round trip: an upper bound for the bridge's share.

    bench/bluez_latency.py build/bin/talviq-daemon [events=2000]
"""

import asyncio
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
os.environ["TALVIQ_DAEMON"] = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                                              "build/bin/talviq-daemon")
EVENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 2000

from daemon_harness import Daemon, connect  # noqa: E402
from fake_bluez_harness import FakeBluez  # noqa: E402

ADDRESS = "AA:BB:CC:DD:EE:01"


async def measure(bluez):
    samples = []
    async with connect() as ws:
        await ws.recv()
        await ws.send(json.dumps({"cmd": "scan_pair", "duration": 0.5}))
        await ws.send(json.dumps({"cmd": "pair_connect", "address": ADDRESS}))
        while json.loads(await ws.recv())["event"] != "pair_result":
            pass
        loop = asyncio.get_running_loop()
        for i in range(EVENTS):
            count = i % 200
            started = time.monotonic()
            await loop.run_in_executor(None, bluez.control.notify, ADDRESS, [7, 0, count, 0])
            while True:
                event = json.loads(await ws.recv())
                if event["event"] == "device_touch" and event["raw"][2] == count:
                    break
            samples.append((time.monotonic() - started) * 1e3)
    return samples


def main():
    with FakeBluez() as bluez:
        bluez.control.add_device(ADDRESS, "$vyra-1", rssi=-50)
        daemon = Daemon(env={"TALVIQ_BLE_BACKEND": "bluez", **bluez.env()})
        try:
            daemon.wait_ready()
            samples = sorted(asyncio.run(measure(bluez)))
        finally:
            daemon.stop()
            daemon.close()
    p99 = samples[int(0.99 * (len(samples) - 1))]
    print(f"{len(samples)} notifications: median {statistics.median(samples):.3f} ms, "
          f"p99 {p99:.3f} ms, max {samples[-1]:.3f} ms (notify call round trip included)")


if __name__ == "__main__":
    main()
