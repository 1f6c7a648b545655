#!/usr/bin/python3
"""What the control panel costs a laptop left running all day: wake-ups, CPU, memory, threads.

    bench/footprint_bench.py [--gui PATH] [--daemon PATH] [--plain PATH] [--rounds N]
                             [--json FILE] [--threads]

Three programs, one after the other, each on simulated devices (TALVIQ_BLE_BACKEND=sim, 12
virtual devices) and, for the two with a window, on a virtual X server (Xvfb):
  - a plain Qt window (bench/plain_window.cpp: one label with the panel's Japanese text and
    emoji in the panel's fonts, built with the same flags), the least a window costs;
  - the headless daemon (talviq-daemon);
  - the control panel (talviq-gui).
Each is measured through three phases of one run:
  - idle: nothing connected, nothing logged; 5 s after the start, over 10 s;
  - touching: a page (a WebSocket client that reads every event) links the 12 devices with
    "connect_known", then makes each touch 10 times a second ("broadcast" of a touch report
    to all of them, 10/s); over 10 s, after 2 s for the links to settle;
  - log burst: the same touches while 10,000 log lines arrive (refused WebSocket handshakes,
    each from another origin, one WARNING each), over 15 s from the first line, with the
    panel's Logs tab shown (the script clicks it first): the panel moves at most 800 lines a
    second into its view, so they are all in it at the end.
The plain window has no devices or log: its three phases are the same idle window.
Figures per phase: wake-ups per second (voluntary context switches, every thread of the
process, from /proc/PID/task/*/status), CPU ms per second (the run time of every thread,
from schedstat), resident memory (VmRSS, and RssAnon of it) at the end of the phase, and the
number of threads. --threads adds each thread's wake-ups per second.

The ports 8801 and 8802 are fixed: run it inside a network namespace of its own,
    unshare -n sh -c 'ip link set lo up && bench/footprint_bench.py'
or it waits for /tmp/talviq-ports.lock (TALVIQ_PORTS_LOCK) as run_bench.py does.
"""

import argparse
import contextlib
import fcntl
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, HERE)

from panel_bench import XServer, show_logs_tab  # noqa: E402

WS_PORT, HTTP_PORT = 8801, 8802
LOCK_PATH = os.environ.get("TALVIQ_PORTS_LOCK", "/tmp/talviq-ports.lock")
DEVICES = 12
START_S, IDLE_S = 5.0, 10.0
SETTLE_S, TOUCH_S = 2.0, 10.0
TOUCHES_PER_S = 10  # per device
LOG_LINES, LOG_RATE, BURST_S = 10_000, 1000, 15.0
PHASES = ("idle", "touching", "log burst")
KINDS = ("plain", "daemon", "panel")
TITLES = {"plain": "plain Qt window", "daemon": "headless daemon", "panel": "panel"}


def log(text):
    print(text, flush=True)


# ---- the process under test -----------------------------------------------------------------

def threads_of(pid):
    """{tid: (name, voluntary context switches, run time ns)} for every thread alive now."""
    out = {}
    task_dir = f"/proc/{pid}/task"
    for tid in os.listdir(task_dir):
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):
            with open(f"{task_dir}/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"{task_dir}/{tid}/status") as f:
                switches = next(int(line.split()[1]) for line in f
                                if line.startswith("voluntary_ctxt_switches:"))
            with open(f"{task_dir}/{tid}/schedstat") as f:
                run_ns = int(f.read().split()[0])
            out[int(tid)] = (name, switches, run_ns)
    return out


def memory_of(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem", "Threads"):
                fields[key] = int(value.split()[0])
    return fields


class Window:
    """The figures of one process between start() and stop()."""

    def __init__(self, pid):
        self.pid = pid
        self.before = threads_of(pid)
        self.started = time.monotonic()

    def stop(self):
        after = threads_of(self.pid)
        seconds = time.monotonic() - self.started
        per_thread = {}
        wake_ups = run_ns = 0
        for tid, (name, switches, ns) in after.items():
            _, switches0, ns0 = self.before.get(tid, (name, 0, 0))
            wake_ups += switches - switches0
            run_ns += ns - ns0
            per_thread[f"{name} ({tid})"] = (switches - switches0) / seconds
        memory = memory_of(self.pid)
        return {"seconds": seconds, "wake_ups_per_s": wake_ups / seconds,
                "cpu_ms_per_s": run_ns / 1e6 / seconds, "rss_kb": memory["VmRSS"],
                "anon_kb": memory["RssAnon"], "file_kb": memory["RssFile"],
                "shmem_kb": memory["RssShmem"], "threads": memory["Threads"],
                "per_thread": per_thread}


def port_accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Program:
    def __init__(self, kind, path, display):
        self.kind = kind
        self.home = tempfile.TemporaryDirectory(prefix=f"talviq-footprint-{kind}-")
        self.log_path = os.path.join(self.home.name, "output.log")
        env = dict(os.environ, XDG_CONFIG_HOME=self.home.name, TALVIQ_BLE_BACKEND="sim",
                   TALVIQ_SIM_DEVICES=str(DEVICES), DISPLAY=display, QT_QPA_PLATFORM="xcb")
        env.pop("TALVIQ_ALLOWED_ORIGINS", None)
        files = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                 (os.POSIX_SPAWN_OPEN, 1, self.log_path, os.O_WRONLY | os.O_CREAT, 0o644),
                 (os.POSIX_SPAWN_DUP2, 1, 2)]
        self.started = time.monotonic()
        self.pid = os.posix_spawn(path, [path], env, file_actions=files)
        self.status = None

    def serves(self):
        return self.kind != "plain"

    def wait_listening(self, timeout=30):
        deadline = time.monotonic() + timeout
        while not port_accepts(WS_PORT):
            if self.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{self.kind} does not listen on {WS_PORT}:\n{self.log()}")
            time.sleep(0.05)

    def poll(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
        return self.status

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()[-3000:]

    def stop(self):
        if self.poll() is None:
            os.kill(self.pid, 15)
            deadline = time.monotonic() + 15
            while self.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            if self.poll() is None:
                os.kill(self.pid, 9)
                os.waitpid(self.pid, 0)
        self.home.cleanup()


# ---- the page ---------------------------------------------------------------------------------

def handshake(sock, origin=None):
    sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8801\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 b"Sec-WebSocket-Version: 13\r\n"
                 + (f"Origin: {origin}\r\n".encode() if origin else b"") + b"\r\n")


class Page:
    """A WebSocket client that reads every event and sends the commands of the bench."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", WS_PORT), timeout=5)
        handshake(self.sock)
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the WebSocket handshake was refused")
            reply += chunk
        if not reply.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"the WebSocket handshake failed: {reply[:80]!r}")
        self.sock.settimeout(None)
        self.connected = self.touches = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.sender = None

    def _read(self):
        tail = b""
        with contextlib.suppress(OSError):
            while chunk := self.sock.recv(65536):
                # An event split between two reads is counted once it is whole: what the last
                # read ended with is read again, less what was whole in it already.
                text = tail + chunk
                with self.lock:
                    for word, attr in ((b'"device_connected"', "connected"),
                                       (b'"device_touch"', "touches")):
                        setattr(self, attr, getattr(self, attr) + text.count(word)
                                - tail.count(word))
                tail = text[-64:]

    def send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + masked)

    def link_all(self, timeout=30):
        self.send('{"cmd": "connect_known"}')
        deadline = time.monotonic() + timeout
        while self.connected < DEVICES:
            if time.monotonic() > deadline:
                raise RuntimeError(f"only {self.connected} of {DEVICES} devices linked")
            time.sleep(0.05)

    def start_touching(self):
        """Every device reports a touch of 0.35 s, TOUCHES_PER_S times a second."""
        def run():
            started = time.monotonic()
            i = 0
            while not self.stopping.is_set():
                self.send('{"cmd": "broadcast", "bytes": [238, 35, 0]}')
                i += 1
                self.stopping.wait(max(0.0, started + i / TOUCHES_PER_S - time.monotonic()))
        self.sender = threading.Thread(target=run, daemon=True)
        self.sender.start()

    def close(self):
        self.stopping.set()
        if self.sender:
            self.sender.join()
        with contextlib.suppress(OSError):
            self.sock.sendall(bytes([0x88, 0x80]) + os.urandom(4))
            self.sock.shutdown(socket.SHUT_WR)
        self.reader.join(5)
        self.sock.close()


def log_burst(count, rate):
    """`count` handshakes the bridge refuses, each from another origin so that none is folded
    into the one before as a repeated warning; at `rate` a second, one at a time."""
    refused = 0
    started = time.monotonic()
    for i in range(count):
        wait = started + i / rate - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        with contextlib.suppress(OSError):
            with socket.create_connection(("127.0.0.1", WS_PORT), timeout=5) as s:
                handshake(s, f"http://bench-{i}.invalid")
                reply = b""
                while chunk := s.recv(4096):
                    reply += chunk
                refused += reply.startswith(b"HTTP/1.1 403")
    return {"refused": refused, "seconds": time.monotonic() - started}


# ---- one program, three phases ----------------------------------------------------------------

def one_run(kind, path, display):
    program = Program(kind, path, display)
    figures = {}
    page = None
    try:
        if program.serves():
            program.wait_listening()
        time.sleep(max(0.0, program.started + START_S - time.monotonic()))
        window = Window(program.pid)
        time.sleep(IDLE_S)
        figures["idle"] = window.stop()

        if program.serves():
            page = Page()
            page.link_all()
            page.start_touching()
        time.sleep(SETTLE_S)
        touches = page.touches if page else 0
        window = Window(program.pid)
        time.sleep(TOUCH_S)
        figures["touching"] = window.stop()
        if page:
            figures["touching"]["touches_per_s"] = \
                (page.touches - touches) / figures["touching"]["seconds"]

        if program.kind == "panel":
            if not show_logs_tab(display):
                log("footprint_bench: the Logs tab did not come up")
            time.sleep(1)
        window = Window(program.pid)
        ends = time.monotonic() + BURST_S
        if program.serves():
            figures["log burst"] = {"load": log_burst(LOG_LINES, LOG_RATE)}
        time.sleep(max(0.0, ends - time.monotonic()))
        figures.setdefault("log burst", {}).update(window.stop())
        if program.poll() is not None:
            raise RuntimeError(f"{kind} ended during the run:\n{program.log()}")
    finally:
        if page:
            page.close()
        program.stop()
        while port_accepts(WS_PORT) or port_accepts(HTTP_PORT):
            time.sleep(0.05)
    return figures


# ---- the table --------------------------------------------------------------------------------

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def print_table(runs):
    def cell(kind, phase, key):
        return median([r[phase].get(key) for r in runs[kind]])

    def mb(kb):
        return kb / 1024

    header = ["figure"] + [TITLES[k] for k in KINDS] + ["panel − plain"]
    rows = []
    for phase in PHASES:
        values = {k: {key: cell(k, phase, key) for key in
                      ("wake_ups_per_s", "cpu_ms_per_s", "rss_kb", "anon_kb", "threads")}
                  for k in KINDS}
        def over_plain(key):
            return values["panel"][key] - values["plain"][key]
        rows.append([f"{phase}: wake-ups/s"]
                    + [f"{values[k]['wake_ups_per_s']:.1f}" for k in KINDS]
                    + [f"{over_plain('wake_ups_per_s'):+.1f}"])
        rows.append([f"{phase}: CPU ms/s"]
                    + [f"{values[k]['cpu_ms_per_s']:.1f}" for k in KINDS]
                    + [f"{over_plain('cpu_ms_per_s'):+.1f}"])
        rows.append([f"{phase}: RSS MB (anonymous)"]
                    + [f"{mb(values[k]['rss_kb']):.1f} ({mb(values[k]['anon_kb']):.1f})"
                       for k in KINDS]
                    + [f"{mb(values['panel']['rss_kb'] - values['plain']['rss_kb']):+.1f} "
                       f"({mb(values['panel']['anon_kb'] - values['plain']['anon_kb']):+.1f})"])
        rows.append([f"{phase}: threads"] + [f"{values[k]['threads']:.0f}" for k in KINDS]
                    + [f"{values['panel']['threads'] - values['plain']['threads']:+.0f}"])
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]

    def line(cells):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


def checks(runs, with_threads):
    lines = []
    for kind in KINDS:
        for index, figures in enumerate(runs[kind]):
            for phase in PHASES:
                f = figures[phase]
                note = f"  {kind:6} round {index + 1} {phase:9}: {f['seconds']:.1f} s"
                if "touches_per_s" in f:
                    note += f", {f['touches_per_s']:.0f} touches/s at the page"
                if "load" in f:
                    note += (f", {f['load']['refused']} lines logged in "
                             f"{f['load']['seconds']:.1f} s")
                lines.append(note)
                if with_threads:
                    busy = sorted(f["per_thread"].items(), key=lambda kv: -kv[1])
                    lines.append("      " + ", ".join(f"{name} {rate:.1f}/s"
                                                      for name, rate in busy))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    bin_dir = os.path.join(ROOT, "build-release/bin")
    parser.add_argument("--gui", default=os.path.join(bin_dir, "talviq-gui"))
    parser.add_argument("--daemon", default=os.path.join(bin_dir, "talviq-daemon"))
    parser.add_argument("--plain", default=os.path.join(bin_dir, "talviq-bench-plain-window"))
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--json", metavar="FILE", help="write every figure of every round here")
    parser.add_argument("--threads", action="store_true", help="each thread's wake-ups too")
    args = parser.parse_args()
    programs = {"plain": args.plain, "daemon": args.daemon, "panel": args.gui}
    for kind, path in programs.items():
        if not os.access(path, os.X_OK):
            sys.exit(f"footprint_bench: no {kind} at {path}")

    lock = open(LOCK_PATH, "a")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        log(f"footprint_bench: waiting for {LOCK_PATH} (other work uses ports 8801/8802)")
        fcntl.flock(lock, fcntl.LOCK_EX)
    if port_accepts(WS_PORT) or port_accepts(HTTP_PORT):
        sys.exit("footprint_bench: something else listens on 8801 or 8802")

    load_start = open("/proc/loadavg").read().split()[:3]
    runs = {kind: [] for kind in KINDS}
    x = XServer()
    try:
        for round_index in range(args.rounds):
            for kind in KINDS:
                log(f"round {round_index + 1}/{args.rounds}: {TITLES[kind]}")
                runs[kind].append(one_run(kind, programs[kind], x.display))
    finally:
        x.close()
    load_end = open("/proc/loadavg").read().split()[:3]
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"runs": runs, "load_start": load_start, "load_end": load_end}, f,
                      indent=1)
    log("harness checks:")
    for line in checks(runs, args.threads):
        log(line)
    print()
    print_table(runs)
    print(f"\nXvfb, TALVIQ_BLE_BACKEND=sim with {DEVICES} devices; idle {IDLE_S:.0f} s after "
          f"{START_S:.0f} s of start-up; touching: {DEVICES} devices at {TOUCHES_PER_S}/s each; "
          f"log burst: {LOG_LINES:,} lines at up to {LOG_RATE}/s, {BURST_S:.0f} s window; load "
          f"average {' '.join(load_start)} at start, {' '.join(load_end)} at end; "
          f"{os.cpu_count()} CPUs; {args.rounds} round(s), medians")


if __name__ == "__main__":
    main()
