#!/usr/bin/python3
"""Soak: the real daemon under a steady load for a bounded time, checked for leaks and losses.

    make soak                                   # 30 minutes, release build, takes the port lock
    SOAK_MINUTES=3 make soak                    # shorter
    flock /tmp/talviq-ports.lock bench/soak.py --daemon build/bin/talviq-daemon --minutes 2

The daemon runs against the fake BlueZ service on a private bus and the fake SwitchBot cloud
API, with 12 linked devices that send 50 touches/s in total (round robin, each touch carrying
its own sequence number), 4 WebSocket clients that leave and come back at random, a pairing
scan now and then and a cloud poll every second. Every minute it samples the daemon's resident
memory, open descriptors and threads, and counts touches injected and delivered.

It fails (exit status 1) when
  - a touch injected while a client was connected did not reach that client, or came out of
    order: "connected" runs from the client's first message (the snapshot) to the moment it
    decides to leave, and before leaving it waits for the last touch injected until then;
  - the daemon logs a WARNING or ERROR that is not in EXPECTED_LOG below;
  - memory, descriptors or threads grow from the first minutes after warm-up to the last ones
    beyond the tolerances below;
  - the daemon dies, or does not stop cleanly at the end.
It prints a table and writes soak.png (memory and descriptors over time) and soak.csv to --out.
--seed makes the clients' comings and goings repeatable.
"""

import argparse
import asyncio
import csv
import json
import os
import random
import re
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

DEVICES = 12
TOUCH_RATE = 50.0          # touches per second, all devices together
CLIENTS = 4
STAY_SECONDS = (5.0, 60.0)  # how long a client stays connected
AWAY_SECONDS = (0.2, 3.0)   # and how long it stays away
PAIR_SCAN_EVERY = (10.0, 40.0)
PAIR_SCAN_SECONDS = 2.0
POLL_INTERVAL = 1.0        # the cloud poll's interval (the daemon's lowest)
DRAIN_SECONDS = 5.0        # how long a leaving client waits for the touches owed to it
SAMPLE_SECONDS = 60.0

# Growth allowed from the first minutes after warm-up to the last: allocator arenas and
# caches settle in steps, and each of the 4 clients holds a socket while it is connected
# (plus one for a cloud request in flight).
WARM_UP_SAMPLES = 1
RSS_TOLERANCE_KB = lambda base: max(1024, base * 0.05)  # noqa: E731
# The anonymous part of resident memory (heap, stacks) is printed and plotted beside it but
# not judged on its own: the heap settles slowly for tens of minutes, and the rest of RSS (the
# program's and libraries' pages) is flat once every code path has run.
FD_TOLERANCE = CLIENTS + 1
THREAD_TOLERANCE = 0

# Log lines at WARNING or above that the load makes on purpose, with why. Each entry is a
# regular expression on the message (without its time stamp). The load never drops a link
# or fails a cloud request, so any other warning is news.
EXPECTED_LOG = [
    # Once at start: the cloud API is pointed at the fake through TALVIQ_SWITCHBOT_API_BASE,
    # which the daemon rightly flags because the credentials go to that address.
    r"^\[switchbot\] API address from TALVIQ_SWITCHBOT_API_BASE: ",
]

TOKEN, SECRET, SENSOR = "soak-token", "soak-secret", "SOAK1"


def address(number):
    return f"AA:BB:CC:DD:EE:{number:02X}"


class Injector(threading.Thread):
    """Sends the touches at a steady rate from its own thread and its own bus connection.
    Touch k comes from device k % 12 + 1 and carries k // 12 in its count bytes, so every
    touch can be told from every other one for hours. `started` is the number of touches whose
    Notify call has begun, `done` the number whose call has returned."""

    def __init__(self, bus_address, rate):
        super().__init__(daemon=True)
        from fake_bluez_harness import Control
        self.control = Control(bus_address)
        self.period = 1.0 / rate
        self.started = 0
        self.done = 0
        self.not_sent = []   # touches the fake could not send (no link)
        self.late = 0        # how many were sent behind their schedule by a whole period
        self._halt = threading.Event()

    @staticmethod
    def raw(k):
        sequence = k // DEVICES
        return [7, 0, sequence & 0xFF, (sequence >> 8) & 0xFF]

    @staticmethod
    def identify(number, raw):
        return (raw[2] | raw[3] << 8) * DEVICES + number - 1

    def run(self):
        next_at = time.monotonic()
        while not self._halt.is_set():
            k = self.started
            self.started = k + 1
            if not self.control.notify(address(k % DEVICES + 1), self.raw(k)):
                self.not_sent.append(k)
            self.done = k + 1
            next_at += self.period
            wait = next_at - time.monotonic()
            if wait > 0:
                self._halt.wait(wait)
            elif wait < -self.period:
                self.late += 1
                next_at = time.monotonic()

    def stop(self):
        self._halt.set()
        self.join()
        self.control.close()


class Client:
    """One WebSocket client that comes and goes; it checks every stay on its own."""

    def __init__(self, index, injector, rng):
        self.index = index
        self.injector = injector
        self.rng = rng
        self.stays = 0
        self.expected = 0
        self.lost = 0
        self.out_of_order = 0
        self.duplicates = 0
        self.received = 0    # touches, all stays together
        self.pair_scans = 0  # answered
        self.pair_scans_sent = 0
        self.pair_pending = False
        self.ws = None
        self.loss_examples = []

    async def run(self, until):
        from daemon_harness import connect
        while time.monotonic() < until:
            stay = self.rng.uniform(*STAY_SECONDS)
            async with connect(max_queue=None) as ws:
                await self._stay(ws, min(stay, max(0.0, until - time.monotonic())))
            await asyncio.sleep(self.rng.uniform(*AWAY_SECONDS))

    async def _stay(self, ws, seconds):
        first = json.loads(await ws.recv())
        if first.get("event") != "snapshot":
            raise AssertionError(f"client {self.index}: first message {first}")
        # Touch `first_owed` is the first whose Notify began after the snapshot arrived.
        first_owed = self.injector.started
        self.ws = ws
        self.pair_pending = False  # a scan asked for in an earlier stay went with it
        self.stays += 1
        seen = []
        leave_at = time.monotonic() + seconds
        last_owed = None
        drain_until = None
        while True:
            now = time.monotonic()
            if last_owed is None and now >= leave_at:
                # Deciding to leave: everything sent until now is still owed to this client.
                self.ws = None
                last_owed = self.injector.done - 1
                drain_until = now + DRAIN_SECONDS
            if last_owed is not None and (seen and seen[-1] >= last_owed or
                                          last_owed < first_owed or now >= drain_until):
                break
            deadline = drain_until if last_owed is not None else leave_at
            try:
                text = await asyncio.wait_for(ws.recv(), max(0.01, deadline - now))
            except asyncio.TimeoutError:
                continue
            event = json.loads(text)
            kind = event.get("event")
            if kind == "device_touch":
                seen.append(Injector.identify(event["number"], event["raw"]))
                self.received += 1
            elif kind == "pair_candidates":
                self.pair_pending = False
                self.pair_scans += 1
        self.ws = None
        self._check(seen, first_owed, last_owed)

    def _check(self, seen, first_owed, last_owed):
        not_sent = set(self.injector.not_sent)
        owed = [k for k in range(first_owed, last_owed + 1) if k not in not_sent]
        self.expected += len(owed)
        got = [k for k in seen if first_owed <= k <= last_owed]
        self.out_of_order += sum(1 for a, b in zip(seen, seen[1:]) if b < a)
        self.duplicates += len(seen) - len(set(seen))
        missing = sorted(set(owed) - set(got))
        self.lost += len(missing)
        if missing and len(self.loss_examples) < 5:
            self.loss_examples.append((first_owed, last_owed, missing[:10]))

    async def pair_scan(self):
        ws = self.ws
        if ws is None or self.pair_pending:
            return False
        self.pair_pending = True
        try:
            await ws.send(json.dumps({"cmd": "scan_pair", "duration": PAIR_SCAN_SECONDS}))
        except Exception:  # the client is leaving; the next scan goes elsewhere
            self.pair_pending = False
            return False
        self.pair_scans_sent += 1
        return True


def proc_sample(pid):
    values = {}
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "Threads"):
                values[key] = int(value.split()[0])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return values["VmRSS"], values["RssAnon"], fds, values["Threads"]


async def soak(args, daemon, injector, rng):
    samples = []
    started = time.monotonic()
    until = started + args.minutes * 60.0
    clients = [Client(i + 1, injector, random.Random(rng.random())) for i in range(CLIENTS)]
    tasks = [asyncio.create_task(c.run(until)) for c in clients]

    async def pair_scans():
        while True:
            await asyncio.sleep(rng.uniform(*PAIR_SCAN_EVERY))
            for client in rng.sample(clients, len(clients)):
                if await client.pair_scan():
                    break
    scanner = asyncio.create_task(pair_scans())

    def sample(minute):
        rss, anon, fds, threads = proc_sample(daemon.proc.pid)
        row = {"minute": minute, "rss_kb": rss, "anon_kb": anon, "fds": fds, "threads": threads,
               "injected": injector.done, "delivered": sum(c.received for c in clients),
               "connected": sum(1 for c in clients if c.ws is not None)}
        samples.append(row)
        print(f"{minute:>6} {rss / 1024:9.2f} {anon / 1024:9.2f} {fds:5} {threads:7} "
              f"{row['injected']:9} {row['connected']:9}", flush=True)

    print(f"{'minute':>6} {'RSS MiB':>9} {'anon MiB':>9} {'fds':>5} {'threads':>7} "
          f"{'injected':>9} {'connected':>9}")
    sample(0)
    minute = 0
    try:
        while True:
            next_sample = started + (minute + 1) * SAMPLE_SECONDS
            if next_sample > until + 0.5:
                break
            done, _ = await asyncio.wait(tasks, timeout=max(0, next_sample - time.monotonic()))
            for task in done:
                task.result()  # a client that failed ends the soak with its error
            if daemon.proc.poll() is not None:
                raise AssertionError(f"the daemon exited with {daemon.proc.returncode}")
            minute += 1
            sample(minute)
        await asyncio.gather(*tasks)
    finally:
        scanner.cancel()
        for task in tasks:
            task.cancel()
        await asyncio.gather(scanner, *tasks, return_exceptions=True)
    return samples, clients


def flat_verdicts(samples):
    """(name, first, last, limit, ok) for memory, descriptors and threads."""
    settled = samples[WARM_UP_SAMPLES:]
    span = max(1, min(3, len(settled) // 2))
    first, last = settled[:span], settled[-span:]
    verdicts = []
    for key, tolerance in (("rss_kb", RSS_TOLERANCE_KB), ("fds", lambda _: FD_TOLERANCE),
                           ("threads", lambda _: THREAD_TOLERANCE)):
        a = statistics.median(s[key] for s in first)
        b = statistics.median(s[key] for s in last)
        limit = a + tolerance(a)
        verdicts.append((key, a, b, limit, b <= limit))
    return verdicts


def unexpected_log(daemon):
    lines = []
    for line in daemon.log():
        match = re.match(r"\S+ \S+ \[(WARNING|ERROR|CRITICAL)\] (.*)", line)
        if match and not any(re.search(p, match.group(2)) for p in EXPECTED_LOG):
            lines.append(line)
    return lines


def plot(samples, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    minutes = [s["minute"] for s in samples]
    fig, memory = plt.subplots(figsize=(8, 4), dpi=100)
    memory.plot(minutes, [s["rss_kb"] / 1024 for s in samples], "o-", color="tab:blue",
                label="resident")
    memory.plot(minutes, [s["anon_kb"] / 1024 for s in samples], "^--", color="tab:blue",
                label="of it anonymous (heap, stacks)")
    memory.legend(loc="lower left")
    memory.set_xlabel("minute")
    memory.set_ylabel("resident memory (MiB)", color="tab:blue")
    memory.set_ylim(bottom=0)
    descriptors = memory.twinx()
    descriptors.plot(minutes, [s["fds"] for s in samples], "s-", color="tab:orange")
    descriptors.set_ylabel("open descriptors", color="tab:orange")
    descriptors.set_ylim(bottom=0)
    memory.set_title("talviq-daemon soak: 12 devices, 50 touches/s, 4 clients coming and going")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


async def link_all():
    from daemon_harness import connect, next_event
    async with connect() as ws:
        await ws.recv()
        await ws.send('{"cmd": "connect_known"}')
        for _ in range(DEVICES):
            await next_event(ws, "device_connected", timeout=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--daemon", default=os.environ.get("TALVIQ_DAEMON",
                                                           "build-release/bin/talviq-daemon"))
    parser.add_argument("--minutes", type=float,
                        default=float(os.environ.get("SOAK_MINUTES") or 30))
    parser.add_argument("--out", default="build-release/soak")
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    os.environ["TALVIQ_DAEMON"] = os.path.abspath(args.daemon)
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    rng = random.Random(seed)
    os.makedirs(args.out, exist_ok=True)

    from daemon_harness import Daemon
    from fake_bluez_harness import FakeBluez
    from fake_cloud_harness import FakeCloud

    print(f"soak: {args.minutes:g} min, daemon {args.daemon}, seed {seed}", flush=True)
    with FakeBluez() as bluez:
        cloud = FakeCloud(token=TOKEN, secret=SECRET)
        daemon = None
        injector = None
        try:
            cloud.status_reply(SENSOR, {"deviceId": SENSOR, "deviceName": "soak sensor",
                                        "deviceType": "Motion Sensor", "moveDetected": False,
                                        "battery": 90})
            for number in range(1, DEVICES + 1):
                bluez.control.add_device(address(number), f"$vyra-{number}", rssi=-50)
            # Someone else's device in range, so that the pairing scans find something.
            bluez.control.add_device("AA:BB:CC:DD:EE:F0", "$vyra", rssi=-80)
            daemon = Daemon(config=write_config_text(),
                            env={"TALVIQ_BLE_BACKEND": "bluez", **bluez.env(), **cloud.env()})
            daemon.wait_ready()
            asyncio.run(asyncio.wait_for(link_all(), 90))
            injector = Injector(bluez.address, TOUCH_RATE)
            injector.start()
            samples, clients = asyncio.run(soak(args, daemon, injector, rng))
            injector.stop()
            polls = len(cloud.requests())
            status = daemon.stop(timeout=30)
        finally:
            if injector is not None and injector.is_alive():
                injector.stop()
            if daemon is not None:
                daemon.close()
            cloud.close()
        fake_log = bluez.log()
    return report(args, samples, clients, injector, daemon, status, polls, fake_log)


def write_config_text():
    return json.dumps({"switchbot": {"token": TOKEN, "secret": SECRET, "device_id": SENSOR,
                                     "enabled": True, "poll_interval_sec": POLL_INTERVAL},
                       "ble": {"known_addresses": []}})


def report(args, samples, clients, injector, daemon, status, polls, fake_log):
    failures = []
    csv_path = os.path.join(args.out, "soak.csv")
    with open(csv_path, "w", newline="", encoding="ascii") as f:
        writer = csv.DictWriter(f, fieldnames=list(samples[0]))
        writer.writeheader()
        writer.writerows(samples)

    print()
    print("per minute:")
    print(f"{'minute':>6} {'RSS MiB':>9} {'anon MiB':>9} {'fds':>5} {'threads':>7} "
          f"{'touches':>8} {'delivered':>10}")
    for before, row in zip(samples, samples[1:]):
        print(f"{row['minute']:>6} {row['rss_kb'] / 1024:9.2f} {row['anon_kb'] / 1024:9.2f} "
              f"{row['fds']:5} {row['threads']:7} {row['injected'] - before['injected']:8} "
              f"{row['delivered'] - before['delivered']:10}")

    print()
    print(f"touches injected {injector.done}, not sent by the fake (no link) "
          f"{len(injector.not_sent)}, sent behind schedule {injector.late}; "
          f"cloud requests {polls}")
    if injector.not_sent:
        failures.append(f"{len(injector.not_sent)} touches found no link "
                        f"(first {injector.not_sent[:5]})")
    for c in clients:
        print(f"client {c.index}: {c.stays} stays, {c.expected} touches owed, "
              f"{c.received} received, lost {c.lost}, out of order {c.out_of_order}, "
              f"duplicates {c.duplicates}, pairing scans {c.pair_scans_sent} sent, "
              f"{c.pair_scans} answered")
        if c.lost or c.out_of_order or c.duplicates:
            failures.append(f"client {c.index} lost {c.lost}, {c.out_of_order} out of order, "
                            f"{c.duplicates} duplicates; stays with losses "
                            f"(first owed, last owed, missing): {c.loss_examples}")
    if sum(c.pair_scans for c in clients) == 0 and args.minutes >= 2:
        failures.append("no pairing scan was answered")
    if polls < args.minutes * 60 / POLL_INTERVAL / 2:
        failures.append(f"only {polls} cloud requests in {args.minutes:g} min")

    print()
    if len(samples) - WARM_UP_SAMPLES < 2:
        failures.append("too short to tell whether memory stays flat (at least 2 minutes)")
    else:
        for key, first, last, limit, ok in flat_verdicts(samples):
            print(f"{key}: {first:g} after warm-up, {last:g} at the end, limit {limit:g}: "
                  f"{'flat' if ok else 'GROWS'}")
            if not ok:
                failures.append(f"{key} grew from {first:g} to {last:g} (limit {limit:g})")

    unexpected = unexpected_log(daemon)
    for line in unexpected:
        print(f"unexpected log line: {line}")
    if unexpected:
        failures.append(f"{len(unexpected)} unexpected WARNING/ERROR lines in the daemon's log")
    if status != 0:
        failures.append(f"the daemon ended with status {status} on SIGTERM")
    if "Traceback" in fake_log:
        failures.append(f"the fake BlueZ failed:\n{fake_log[-2000:]}")

    png_path = os.path.join(args.out, "soak.png")
    try:
        plot(samples, png_path)
        print(f"\nplot: {os.path.abspath(png_path)}")
    except ImportError:
        print("\nno plot: python3-matplotlib is missing (scripts/install-deps --soak)")
    print(f"table: {os.path.abspath(csv_path)}")
    if failures:
        print("\nSOAK FAILED:")
        for failure in failures:
            print(f"  - {failure}")
        return 1
    print("\nsoak passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
