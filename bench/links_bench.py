#!/usr/bin/python3
"""The daemon's Bluetooth links through the fake BlueZ, measured from outside as a user meets
them: twelve devices linked over two adapters, a dropped device coming back, and what twelve
linked devices cost while active mode is on.

    bench/links_bench.py [--daemon PATH] [--baseline PATH] [--drops 20] [--rounds 3]
                         [--idle-seconds 60] [--only link|drop|idle] [--json FILE]

Run it in a network namespace of its own (the daemon listens on 8801 and 8802):
    unshare -n sh -c 'ip link set lo up && bench/links_bench.py --baseline OLD-DAEMON'

Every device of the fake takes 0.3 s to link (connect_delay_ms 300). With --baseline each
figure is measured for both programs, one after the other, and printed side by side.
  - link: from {"cmd": "connect_known"} to the last device_connected, 12 devices heard by two
    adapters (hci0 louder) that hold 5 and 7 links: the slots learned from the refusals, and
    set in the configuration file; then one adapter of 5 slots alone, where 7 cannot link.
    A run ends at 12 linked or 25 s after the command (almost three scan cycles); the median
    over the rounds, and how many linked.
  - drop: one device of twelve linked loses its link (DropLink: the device's side), at a
    random moment of the scan cycle; the time until its device_connected, median and worst of
    --drops drops over the twelve in turn. The device advertises again at once, or only 3 s
    after the drop (readvertise_delay_ms). Twelve devices on one adapter without a limit, as
    the issue measured; and over two adapters of 5 and 7.
  - idle: twelve linked, active mode on, nothing else happening: over --idle-seconds, the CPU
    time of the daemon's threads (/proc/PID/task/*/schedstat) and its method calls to BlueZ
    (dbus-monitor on the private bus), each per minute.
"""

import argparse
import asyncio
import json
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

import daemon_harness  # noqa: E402
from fake_bluez_harness import FakeBluez  # noqa: E402

DEVICES = [(f"AA:BB:CC:DD:EE:{n:02X}", f"$vyra-{n}") for n in range(1, 13)]
CONNECT_MS = 300
LINK_LIMIT_S = 25.0
SLOTS = {"hci0": 5, "hci1": 7}
SETTINGS = json.dumps({"ble": {"adapters": {name: {"max_links": n}
                                            for name, n in SLOTS.items()}}})


def log(text):
    print(text, file=sys.stderr, flush=True)


def cpu_ns(pid):
    """Run time of every thread of the process so far."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


class World:
    """A private bus with the fake BlueZ: twelve devices, on one adapter or on two."""

    def __init__(self, adapters, slots, readvertise_ms=0):
        self.bluez = FakeBluez(adapters=adapters)
        control = self.bluez.control
        for name, count in slots.items():
            control.set_adapter_options(name, max_links=count)
        heard_by = {"hci0": -50, "hci1": -62}
        for address, name in DEVICES:
            control.add_device(address, name, heard_by={a: heard_by[a] for a in adapters},
                               connect_delay_ms=CONNECT_MS, readvertise_delay_ms=readvertise_ms)
        self.control = control

    def close(self):
        self.bluez.close()


def start(daemon_path, world, config=None, env=None):
    daemon_harness.DAEMON = daemon_path
    daemon = daemon_harness.Daemon(config=config, env={"TALVIQ_BLE_BACKEND": "bluez",
                                                       **world.bluez.env(), **(env or {})})
    daemon.wait_ready()
    return daemon


async def link_all(ws, limit=LINK_LIMIT_S):
    """Sends connect_known; (seconds to the last device_connected, numbers linked)."""
    await ws.recv()  # the snapshot
    started = time.monotonic()
    await ws.send('{"cmd": "connect_known"}')
    linked, last = set(), 0.0
    while len(linked) < len(DEVICES):
        left = started + limit - time.monotonic()
        if left <= 0:
            break
        try:
            message = json.loads(await asyncio.wait_for(ws.recv(), left))
        except asyncio.TimeoutError:
            break
        if message["event"] == "device_connected":
            linked.add(message["number"])
            last = time.monotonic() - started
    return last, linked


# ---- link --------------------------------------------------------------------------------

LINK_CASES = [
    ("12 over hci0 (5) + hci1 (7), slots learned", ("hci0", "hci1"), None),
    ("12 over hci0 (5) + hci1 (7), slots set", ("hci0", "hci1"), SETTINGS),
    ("12 on hci0 alone (5 slots)", ("hci0",), None),
]


def measure_link(daemon_path, adapters, config, rounds):
    times, counts = [], []
    for _ in range(rounds):
        world = World(adapters, {a: SLOTS[a] for a in adapters})
        daemon = start(daemon_path, world, config)
        try:
            async def go():
                async with daemon_harness.connect() as ws:
                    return await link_all(ws)
            took, linked = daemon_harness.run(go())
        finally:
            daemon.stop()
            daemon.close()
            world.close()
        times.append(took)
        counts.append(len(linked))
    return {"seconds": statistics.median(times), "linked": min(counts), "rounds": times}


# ---- drop --------------------------------------------------------------------------------

DROP_CASES = [
    ("12 on one adapter, advertising again at once", ("hci0",), {}, 0),
    ("12 on one adapter, advertising again after 3 s", ("hci0",), {}, 3000),
    ("12 over hci0 (5) + hci1 (7), advertising again at once", ("hci0", "hci1"), SLOTS, 0),
]


def measure_drops(daemon_path, adapters, slots, readvertise_ms, drops, seed):
    world = World(adapters, slots, readvertise_ms)
    config = SETTINGS if len(adapters) > 1 else None
    daemon = start(daemon_path, world, config)
    rng = random.Random(seed)
    times = []
    try:
        async def go():
            async with daemon_harness.connect() as ws:
                _, linked = await link_all(ws, 40)
                if len(linked) < len(DEVICES):
                    log(f"    only {len(linked)} of 12 linked: not measured")
                    return
                for i in range(drops):
                    address, name = DEVICES[i % len(DEVICES)]
                    number = int(name.split("-")[1])
                    await asyncio.sleep(rng.uniform(0.5, 9.0))  # anywhere in the scan cycle
                    dropped = time.monotonic()
                    world.control.drop_link(address)

                    async def back():
                        while True:
                            message = json.loads(await ws.recv())
                            if message["event"] == "device_connected" and \
                                    message["number"] == number:
                                return time.monotonic() - dropped
                    times.append(await asyncio.wait_for(back(), 40))
                    log(f"    drop {i + 1:2}: #{number:<2} back after {times[-1]:.2f} s")
        asyncio.run(go())
    finally:
        daemon.stop()
        daemon.close()
        world.close()
    if not times:
        return None
    return {"median": statistics.median(times), "worst": max(times), "drops": times}


# ---- idle --------------------------------------------------------------------------------

IDLE_CASES = [
    ("12 linked on one adapter", ("hci0",), {}),
    ("12 linked over hci0 (5) + hci1 (7)", ("hci0", "hci1"), SLOTS),
]


def bluez_calls(monitor_path):
    """{member: count} of the method calls to org.bluez other than the fake's control."""
    calls = {}
    with open(monitor_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if not line.startswith("method call") or "destination=org.bluez" not in line:
                continue
            if "interface=org.talviq.FakeBluez" in line:
                continue
            member = line.rsplit("member=", 1)[-1].strip()
            calls[member] = calls.get(member, 0) + 1
    return calls


def measure_idle(daemon_path, adapters, slots, seconds, scratch):
    world = World(adapters, slots)
    config = SETTINGS if len(adapters) > 1 else None
    daemon = start(daemon_path, world, config)
    monitor_path = os.path.join(scratch, "monitor.txt")
    try:
        async def go():
            async with daemon_harness.connect() as ws:
                _, linked = await link_all(ws, 40)
                if len(linked) < len(DEVICES):
                    log(f"    only {len(linked)} of 12 linked: not measured")
                    return None
                await asyncio.sleep(3)  # the connects' own traffic is over
                with open(monitor_path, "w") as out:
                    monitor = subprocess.Popen(
                        ["dbus-monitor", "--address", world.bluez.address, "type='method_call'"],
                        stdout=out, stderr=subprocess.DEVNULL)
                await asyncio.sleep(0.5)
                before = cpu_ns(daemon.proc.pid)
                await asyncio.sleep(seconds)
                spent = cpu_ns(daemon.proc.pid) - before
                monitor.terminate()
                monitor.wait()
                return spent
        spent = asyncio.run(go())
    finally:
        daemon.stop()
        daemon.close()
        world.close()
    if spent is None:
        return None
    calls = bluez_calls(monitor_path)
    per_minute = 60.0 / seconds
    return {"cpu_ms_per_min": spent / 1e6 * per_minute,
            "calls_per_min": sum(calls.values()) * per_minute,
            "calls": {k: round(v * per_minute, 1) for k, v in sorted(calls.items())}}


# ---- table -------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", default=os.path.join(ROOT, "build-release", "bin",
                                                         "talviq-daemon"))
    parser.add_argument("--baseline", help="another daemon to measure alike (the 'before')")
    parser.add_argument("--drops", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    parser.add_argument("--only", choices=("link", "drop", "idle"))
    parser.add_argument("--json", help="file for every figure")
    args = parser.parse_args()

    programs = [("after", args.daemon)]
    if args.baseline:
        programs.insert(0, ("before", args.baseline))
    scratch = os.path.join("/tmp", f"talviq-links-bench-{os.getpid()}")
    os.makedirs(scratch, exist_ok=True)
    results = {label: {} for label, _ in programs}

    if args.only in (None, "link"):
        for case, adapters, config in LINK_CASES:
            for label, path in programs:
                log(f"link: {case} ({label})")
                results[label]["link: " + case] = measure_link(path, adapters, config,
                                                               args.rounds)
    if args.only in (None, "drop"):
        for case, adapters, slots, readvertise in DROP_CASES:
            for label, path in programs:
                log(f"drop: {case} ({label})")
                results[label]["drop: " + case] = measure_drops(path, adapters, slots,
                                                                readvertise, args.drops, 30)
    if args.only in (None, "idle"):
        for case, adapters, slots in IDLE_CASES:
            for label, path in programs:
                log(f"idle: {case} ({label})")
                results[label]["idle: " + case] = measure_idle(path, adapters, slots,
                                                               args.idle_seconds, scratch)

    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(results, f, indent=1)

    def cell(figure):
        if figure is None:
            return "–"
        if "linked" in figure:
            return f"{figure['seconds']:.2f} s, {figure['linked']} linked"
        if "median" in figure:
            return f"{figure['median']:.2f} / {figure['worst']:.2f} s"
        return f"{figure['cpu_ms_per_min']:.0f} ms CPU, {figure['calls_per_min']:.0f} calls"

    labels = [label for label, _ in programs]
    print("| figure | " + " | ".join(labels) + " |")
    print("|---|" + "---|" * len(labels))
    for key in results[labels[-1]]:
        print(f"| {key} | " + " | ".join(cell(results[l].get(key)) for l in labels) + " |")
    for label in labels:
        for key, figure in results[label].items():
            if figure and "calls" in figure:
                print(f"{label}, {key}: calls per minute {figure['calls']}")
    print(f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs")


if __name__ == "__main__":
    main()
