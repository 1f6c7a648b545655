#!/usr/bin/python3
"""The touch path through BlueZ, measured from outside: the daemon side by side with the floor.

    bench/run_bench.py [--daemon PATH] [--only daemon|floor] [--rounds N] [--quick]
                       [--let-cpu-idle]
    bench/run_bench.py --panel [--gui PATH]      (the control panel against the daemon: below)

A private bus with the fake BlueZ service and 12 "$vyra-N" devices; then, alternately, the
daemon and the floor (bench/floor.cpp: the least a program must do for the same job), each
started, linked to the 12 devices through {"cmd": "connect_known"}, and measured:
  - added latency, bus to client: the measurer (bench/measurer.cpp) sees each notification on
    the bus and each device_touch frame at its 4 WebSocket clients, one event at a time
    (20/s) and at 500/s and 1000/s, the fake sending round-robin over the 12 devices;
  - CPU per event: the run time the kernel counts for every thread of the process
    (/proc/PID/task/TID/schedstat) over the 500/s and 1000/s windows, per event;
  - syscalls per event, from perf's syscall tracepoints, in a separate pass at 500/s whose
    latency is not used (tracing slows each syscall a little);
  - events lost, resident memory idle and with 12 links, start to listening (spawn to the
    first accepted TCP connection on 8801), and /motion requests per second with 16
    connections (bench/motion_load.cpp).
The program under test runs alone on CPU 0; dbus-daemon, the fake, the measurer, the load
tool and this script on CPU 1. CPU 0 is kept out of idle by a spinner at the lowest priority
(bench/hold_cpu.cpp says why; --let-cpu-idle leaves it out). Each figure is the median over
the rounds. The table is the last thing printed, followed by the load averages and the machine.

With --panel it measures the control panel (talviq-gui, on a virtual X server) against the
headless daemon instead, with the log quiet and with 10,000 log lines arriving: see
bench/panel_bench.py.

The ports 8801 and 8802 are shared with other work on the machine: the script holds
/tmp/talviq-ports.lock (flock; TALVIQ_PORTS_LOCK names another, for a run in a private network
namespace, whose loopback has ports of its own) while it runs.
"""

import argparse
import contextlib
import fcntl
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
sys.path.insert(0, HERE)

from fake_bluez_harness import FakeBluez  # noqa: E402

WS_PORT, HTTP_PORT = 8801, 8802
LOCK_PATH = os.environ.get("TALVIQ_PORTS_LOCK", "/tmp/talviq-ports.lock")
DEVICES = [(f"AA:BB:CC:DD:EE:{n:02X}", f"$vyra-{n}") for n in range(1, 13)]
ADDRESSES = [address for address, _ in DEVICES]
CLIENTS = 4
SUT_CPU, HARNESS_CPU = 0, 1
# Real-time priority (SCHED_FIFO) for the program under test and the measuring tools, so that
# other work on the machine (builds) neither delays their wake-ups nor takes a time slice in
# the middle of one. dbus-daemon, the fake and this script stay at normal priority: the
# kernel's clean-up of an ended task can busy-wait for a task of lower priority on the same
# CPU, which then never runs. Whatever runs at real-time priority drops it before it ends.
REALTIME = True
SUT_PRIORITY, BUS_PRIORITY, TOOL_PRIORITY = 50, 40, 60
HOLD_CPU = True

# (label, events per second, events, first sequence number). Both programs get the same
# numbers, so the texts they send can be compared.
PHASES = [("one at a time (20/s)", 20, 60, 10000),
          ("500/s", 500, 3000, 20000),
          ("1000/s", 1000, 5000, 30000)]
QUICK_PHASES = [("one at a time (20/s)", 20, 30, 10000),
                ("500/s", 500, 1000, 20000),
                ("1000/s", 1000, 2000, 30000)]
WARM_UP = (500, 200, 0)
SYSCALL_PASS = (500, 1000, 40000)
SYSCALLS = ["sendmsg", "sendto", "writev", "write", "recvmsg", "recvfrom", "read",
            "epoll_wait", "epoll_pwait", "epoll_ctl", "timerfd_settime", "futex",
            "io_uring_enter"]
MOTION_SECONDS = 3
MOTION_CONNECTIONS = 16


def log(text):
    print(text, flush=True)


# ---- the process under test -----------------------------------------------------------------

def thread_run_ns(pid):
    """Sum of the run time of every thread of the process, in ns (schedstat's first field)."""
    total = 0
    task_dir = f"/proc/{pid}/task"
    for tid in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile; its time is gone from the sum either way
    return total


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def realtime_args():
    return ["--realtime", str(TOOL_PRIORITY)] if REALTIME else []


def set_normal_priority(pid):
    """Every thread of the process back to SCHED_OTHER (see below, at Program.stop)."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setscheduler(int(tid), os.SCHED_OTHER, os.sched_param(0))
        except OSError:
            pass  # ended meanwhile


@contextlib.contextmanager
def raised_priority():
    """This thread at real-time priority for a moment; nothing in it may reap a child."""
    if REALTIME:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(BUS_PRIORITY))
    try:
        yield
    finally:
        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))


@contextlib.contextmanager
def cpu_held_awake(bin_dir):
    """CPU 0 out of idle while the programs are measured, for both alike."""
    if not HOLD_CPU:
        yield
        return
    os.sched_setaffinity(0, {SUT_CPU})  # inherited, as in Program
    try:
        holder = subprocess.Popen([os.path.join(bin_dir, "talviq-bench-hold-cpu")],
                                  stdin=subprocess.DEVNULL)
    finally:
        os.sched_setaffinity(0, {HARNESS_CPU})
    try:
        yield
    finally:
        holder.kill()
        holder.wait()


def conditions():
    """How the run was made, for the line under a table."""
    return (", SCHED_FIFO" if REALTIME else ", normal priority") + \
        (f", CPU {SUT_CPU} held out of idle" if HOLD_CPU else f", CPU {SUT_CPU} left to idle")


def zombie(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(") ", 1)[1].startswith("Z")


def port_accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class WsControl:
    """A WebSocket client of the program under test, for its commands (not for measuring)."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", WS_PORT), timeout=5)
        self.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8801\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          b"Sec-WebSocket-Version: 13\r\n\r\n")
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the WebSocket handshake was refused")
            reply += chunk
        if not reply.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"the WebSocket handshake failed: {reply[:80]!r}")

    def send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + masked)

    def close(self):
        try:
            self.sock.sendall(bytes([0x88, 0x80]) + os.urandom(4))
            self.sock.settimeout(1)
            while self.sock.recv(4096):
                pass
        except OSError:
            pass
        self.sock.close()


class Program:
    """The daemon or the floor, on CPU 0, with a private configuration folder.

    Started with posix_spawn, which does not copy this process the way fork does: on a small
    virtual machine a fork of the Python interpreter alone costs more than the start being
    measured."""

    def __init__(self, kind, path, bluez, extra_env=None, start_timeout=10):
        self.kind = kind
        self.home = tempfile.TemporaryDirectory(prefix=f"talviq-bench-{kind}-")
        self.log_path = os.path.join(self.home.name, "stderr.log")
        env = dict(os.environ, XDG_CONFIG_HOME=self.home.name, TALVIQ_BLE_BACKEND="bluez",
                   **bluez.env(), **(extra_env or {}))
        env.pop("TALVIQ_ALLOWED_ORIGINS", None)
        files = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                 (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
                 (os.POSIX_SPAWN_OPEN, 2, self.log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND,
                  0o644)]
        scheduler = {"scheduler": (os.SCHED_FIFO, os.sched_param(SUT_PRIORITY))} if REALTIME \
            else {}
        # The child inherits the CPU set of its parent: this thread visits CPU 0 for the spawn.
        os.sched_setaffinity(0, {SUT_CPU})
        try:
            started = time.monotonic()
            self.pid = os.posix_spawn(path, [path], env, file_actions=files,
                                      **scheduler)
        finally:
            os.sched_setaffinity(0, {HARNESS_CPU})
        self.status = None
        with raised_priority():  # so that the probe sees the port open when it opens
            while not port_accepts(WS_PORT) and not zombie(self.pid) and \
                    time.monotonic() - started < start_timeout:
                time.sleep(0.0002)
        self.start_ms = (time.monotonic() - started) * 1e3
        if self.poll() is not None:
            raise RuntimeError(f"{kind} exited at start:\n{self.log()}")
        if not port_accepts(WS_PORT):
            self.stop()
            raise RuntimeError(f"{kind} did not listen on {WS_PORT} within {start_timeout} s")

    def poll(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
        return self.status

    def log(self):
        return self.log_text()[-3000:]

    def log_text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def link(self, bluez, timeout=30):
        control = WsControl()
        try:
            control.send('{"cmd": "connect_known"}')
            deadline = time.monotonic() + timeout
            while True:
                states = [bluez.control.device_state(a) for a in ADDRESSES]
                if all(s["notifying"] for s in states):
                    break
                if time.monotonic() > deadline:
                    linked = sum(s["notifying"] for s in states)
                    raise RuntimeError(f"{self.kind}: only {linked} of {len(ADDRESSES)} devices "
                                       f"linked with notifications after {timeout} s\n{self.log()}")
                time.sleep(0.05)
        finally:
            control.close()

    def stop(self):
        if self.poll() is None:
            set_normal_priority(self.pid)
            os.kill(self.pid, signal.SIGTERM)
            deadline = time.monotonic() + 15
            while self.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            if self.poll() is None:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
        self.home.cleanup()


def start_ms(kind, path, bluez):
    """One more start, to listening and no further."""
    program = Program(kind, path, bluez)
    program.stop()
    while port_accepts(WS_PORT) or port_accepts(HTTP_PORT):
        time.sleep(0.01)
    return program.start_ms


# ---- measuring --------------------------------------------------------------------------------

class Perf:
    """perf stat counting syscalls of one process until stopped."""

    def __init__(self, pid):
        self.out = tempfile.NamedTemporaryFile(prefix="talviq-perf-", suffix=".csv", delete=False)
        self.out.close()
        events = ["raw_syscalls:sys_enter"] + [f"syscalls:sys_enter_{n}" for n in SYSCALLS]
        self.proc = subprocess.Popen(
            ["perf", "stat", "-x,", "-o", self.out.name, "-e", ",".join(events), "-p", str(pid)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # attaching takes a moment; the burst must not start before

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(10)
        counts = {}
        with open(self.out.name) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[0].isdigit():
                    name = fields[2].split(":")[1].replace("sys_enter_", "")
                    counts["total" if name == "sys_enter" else name] = int(fields[0])
        os.unlink(self.out.name)
        if "total" not in counts:
            log("run_bench: perf counted nothing (tracepoints need root or "
                "kernel.perf_event_paranoid = -1); no syscall figures")
        return counts


def measure(bin_dir, program, bluez, rate, count, first, syscalls=False):
    """One burst: latency from the measurer, CPU from the kernel, and the harness's checks."""
    measurer = subprocess.Popen(
        [os.path.join(bin_dir, "talviq-bench-measurer"), "--count", str(count), "--first",
         str(first), "--clients", str(CLIENTS), "--timeout", str(count / rate + 10),
         *realtime_args()],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ, **bluez.env()))
    harness = [bluez.bus_process.pid, bluez.process.pid, measurer.pid]
    try:
        line = measurer.stdout.readline().decode().strip()
        if line != "ready":
            raise RuntimeError(f"the measurer said {line!r}")
        perf = Perf(program.pid) if syscalls else None
        run_before = thread_run_ns(program.pid)
        harness_before = sum(thread_run_ns(pid) for pid in harness)
        started = time.monotonic()
        bluez.control.notify_burst(ADDRESSES, count, rate, first)
        result = json.loads(measurer.stdout.readline())
        run_after = thread_run_ns(program.pid)
        harness_after = sum(thread_run_ns(pid) for pid in harness)
        elapsed = time.monotonic() - started
        if perf is not None:
            result["syscalls"] = perf.stop()
    finally:
        measurer.stdin.close()
        measurer.wait(10)
    sent, not_sent, seconds = bluez.control.burst_state()
    result["sent"], result["not_sent"] = sent, not_sent
    result["asked_rate"] = rate
    result["cpu_us_per_event"] = (run_after - run_before) / 1e3 / count
    # dbus-daemon, the fake and the measurer share one CPU: near all of it, and they would be
    # what limits the pace.
    result["harness_cpu_busy"] = (harness_after - harness_before) / 1e9 / elapsed
    result["measurer_cpu"] = result["cpu_s"] / max(result["window_s"], 1e-6)
    return result


def motion_reply():
    with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=5) as s:
        s.sendall(b"GET /motion HTTP/1.1\r\nHost: 127.0.0.1:8802\r\n\r\n")
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return reply.decode("utf-8", "replace")


def motion_load(bin_dir):
    out = subprocess.run(
        [os.path.join(bin_dir, "talviq-bench-motion-load"), "--connections",
         str(MOTION_CONNECTIONS), "--seconds", str(MOTION_SECONDS), "--port", str(HTTP_PORT),
         *realtime_args()],
        stdout=subprocess.PIPE, check=False, timeout=MOTION_SECONDS + 30)
    return json.loads(out.stdout)


def drop_links(bluez):
    """Each program starts from the same air: no links, every device advertising."""
    for address in ADDRESSES:
        bluez.control.drop_link(address)
    deadline = time.monotonic() + 5
    while any(bluez.control.device_state(a)["connected"] for a in ADDRESSES):
        if time.monotonic() > deadline:
            raise RuntimeError("the fake kept links after DropLink")
        time.sleep(0.02)


def one_run(kind, path, args, bluez, phases, with_syscalls):
    figures = {}
    clock = time.monotonic()

    def step(name):
        nonlocal clock
        if args.verbose:
            log(f"  {name}: {time.monotonic() - clock:.1f} s")
        clock = time.monotonic()
    starts = [start_ms(kind, path, bluez) for _ in range(2)]
    program = Program(kind, path, bluez)
    step("starts")
    try:
        figures["start_ms"] = median(starts + [program.start_ms])
        time.sleep(0.5)
        figures["rss_idle_kb"] = rss_kb(program.pid)
        program.link(bluez)
        step("link")
        time.sleep(0.5)  # whatever a new link sets off (battery requests, say) is done
        figures["rss_linked_kb"] = rss_kb(program.pid)
        measure(args.bin_dir, program, bluez, *WARM_UP)
        step("warm-up")
        for label, rate, count, first in phases:
            figures[label] = measure(args.bin_dir, program, bluez, rate, count, first)
            step(label)
        if with_syscalls and shutil.which("perf"):
            figures["syscall pass"] = measure(args.bin_dir, program, bluez, *SYSCALL_PASS,
                                              syscalls=True)
            step("syscall pass")
        if not args.no_motion:
            figures["motion_reply"] = motion_reply()
            before, started = thread_run_ns(program.pid), time.monotonic()
            figures["motion"] = motion_load(args.bin_dir)
            used_s = (thread_run_ns(program.pid) - before) / 1e9
            figures["motion"]["server_cpu"] = used_s / (time.monotonic() - started)
            figures["motion"]["server_us_per_request"] = \
                used_s * 1e6 / max(1, figures["motion"]["answered"])
        step("/motion")
        if program.poll() is not None:
            raise RuntimeError(f"{kind} ended during the run:\n{program.log()}")
    finally:
        program.stop()
        drop_links(bluez)
        step("stop")
    return figures


# ---- the table --------------------------------------------------------------------------------

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, digits=1):
    if value is None:
        return "–"
    if isinstance(value, str):
        return value
    if abs(value) >= 10000:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


class Table:
    def __init__(self, runs):
        self.runs = runs  # kind -> [figures per round]
        self.rows = []

    def values(self, kind, get):
        out = []
        for figures in self.runs.get(kind, []):
            try:
                out.append(get(figures))
            except (KeyError, TypeError):
                pass
        return median(out)

    def row(self, name, get, target=None, digits=1, ratio=True):
        floor, daemon = self.values("floor", get), self.values("daemon", get)
        r = daemon / floor if ratio and floor and daemon is not None else None
        verdict = ""
        if target is not None and daemon is not None:
            met = target(daemon, floor, r)
            verdict = "" if met is None else ("yes" if met else "NO")
        self.rows.append([name, fmt(floor, digits), fmt(daemon, digits),
                          fmt(r, 2) + ("×" if r is not None else ""),
                          getattr(target, "text", "") if target else "", verdict])

    def print(self):
        header = ["figure", "floor", "daemon", "daemon/floor", "target", "met"]
        widths = [max(len(str(r[i])) for r in self.rows + [header]) for i in range(len(header))]
        def line(cells):
            return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
        print(line(header))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(line(r))


def target(text, check):
    check.text = text
    return check


def ratio_at_most(limit):
    return target(f"≤ {limit}× floor", lambda d, f, r: None if r is None else r <= limit)


def build_table(runs, phases):
    table = Table(runs)
    for label, *_ in phases:
        for p, limit in (("p50", 1.25), ("p90", 1.25), ("p99", 1.5), ("max", None)):
            table.row(f"latency {p}, µs, {label}", lambda f, k=f"{p}_us", l=label: f[l][k],
                      ratio_at_most(limit) if limit else None)
    for index, (label, *_) in enumerate(phases):
        # One at a time, the program's idle work (timers, keepalives) weighs on each event.
        table.row(f"CPU µs per event, {label}", lambda f, l=label: f[l]["cpu_us_per_event"],
                  ratio_at_most(1.25) if index else None)
    syscall = lambda name: lambda f: f["syscall pass"]["syscalls"].get(name, 0) / \
        f["syscall pass"]["count"]
    table.row("syscalls per event (500/s)", syscall("total"),
              target("≤ floor + 1", lambda d, f, r: None if f is None else d <= f + 1), 2,
              ratio=False)
    for name in SYSCALLS:
        if table.values("floor", syscall(name)) or table.values("daemon", syscall(name)):
            table.row(f"  {name} per event", syscall(name), None, 2, ratio=False)

    def others(f):
        counts = f["syscall pass"]["syscalls"]
        return (counts["total"] - sum(counts.get(n, 0) for n in SYSCALLS)) / \
            f["syscall pass"]["count"]
    table.row("  other syscalls per event", others, None, 2, ratio=False)
    table.row("events lost (all phases, 4 clients)",
              lambda f: sum(f[l]["lost"] + f[l]["bus_missing"] * CLIENTS for l, *_ in phases),
              target("0", lambda d, f, r: d == 0), 0, ratio=False)
    table.row("RSS idle, MB", lambda f: f["rss_idle_kb"] / 1024,
              target("≤ 6 MB", lambda d, f, r: d <= 6), 1)
    table.row("RSS with 12 devices, MB", lambda f: f["rss_linked_kb"] / 1024,
              target("≤ 8 MB", lambda d, f, r: d <= 8), 1)
    table.row("start to listening, ms", lambda f: f["start_ms"],
              target("≤ 15 ms", lambda d, f, r: d <= 15), 1)
    table.row(f"/motion requests/s, {MOTION_CONNECTIONS} connections",
              lambda f: f["motion"]["per_second"],
              target("≥ 20,000", lambda d, f, r: d >= 20000), 0)
    # What the server spends on one request: when the load tool is the limit (see the checks),
    # this tells what the server would do with a CPU to itself.
    table.row("/motion server CPU µs per request", lambda f: f["motion"]["server_us_per_request"],
              target("≤ 50 (20,000/s a CPU)", lambda d, f, r: d <= 50), 1)
    return table


def harness_checks(runs, phases):
    """Lines that tell whether the harness itself held the pace it asked for."""
    lines = []
    for kind, rounds in runs.items():
        for label, rate, count, _ in phases:
            results = [f[label] for f in rounds if label in f]
            if not results:
                continue
            achieved = median([r["rate"] for r in results])
            measurer = max(r["measurer_cpu"] for r in results)
            busy = max(r["harness_cpu_busy"] for r in results)
            bunched = median([r["bunched"] / max(1, r["bus_received"]) for r in results])
            not_sent = sum(r["not_sent"] for r in results)
            unexpected = sum(r["unexpected"] for r in results)
            warn = []
            if achieved < 0.9 * rate:
                warn.append("the emitter fell behind")
            if busy > 0.9:
                warn.append("the harness took most of its CPU: it may be the bottleneck")
            if not_sent or unexpected:
                warn.append(f"{not_sent} not sent, {unexpected} unexpected")
            lines.append(f"  {kind:6} {label:22} emitted {achieved:7.1f}/s of {rate}/s, "
                         f"{bunched:4.0%} within 0.1 ms of the previous; "
                         f"measurer CPU ≤ {measurer:5.1%}; bus+fake+measurer ≤ {busy:5.1%} "
                         f"of CPU {HARNESS_CPU}"
                         + ("  <- " + "; ".join(warn) if warn else ""))
        for label, *_ in phases[1:]:
            per_round = ", ".join(f"{f[label]['cpu_us_per_event']:.0f}" for f in rounds
                                  if label in f)
            lines.append(f"  {kind:6} CPU µs per event at {label}, round by round: {per_round}")
            per_round = ", ".join(f"{f[label]['p50_us']:.0f}" for f in rounds if label in f)
            lines.append(f"  {kind:6} latency p50 µs at {label}, round by round: {per_round}")
        motion = [f["motion"] for f in rounds if "motion" in f]
        if motion:
            load_cpu = max(m["cpu_s"] / m["seconds"] for m in motion)
            server_cpu = median([m["server_cpu"] for m in motion])
            failed = sum(m["failed"] for m in motion)
            note = ""
            if load_cpu > 0.9 and server_cpu < 0.9:
                note = "  <- the load tool, not the server, set the pace"
            lines.append(f"  {kind:6} /motion: load tool CPU ≤ {load_cpu:5.1%}, server CPU "
                         f"{server_cpu:5.1%} (of its threads together), failed requests {failed}"
                         + note)
    return lines


def same_texts(runs, phases):
    """Whether the floor sent what the daemon sent, event for event (client 0's frames)."""
    lines = []
    for label, *_ in phases:
        sums = {kind: {f[label]["checksum"] for f in rounds if label in f}
                for kind, rounds in runs.items()}
        if len(sums) == 2 and sums["floor"] != sums["daemon"]:
            samples = {kind: rounds[0][label]["sample"] for kind, rounds in runs.items()}
            lines.append(f"  the floor's frames differ from the daemon's at {label}: {samples}")
    replies = {kind: rounds[0].get("motion_reply") for kind, rounds in runs.items()}
    if len(replies) == 2 and replies["floor"] != replies["daemon"]:
        lines.append(f"  the floor's /motion reply differs from the daemon's: {replies}")
    if len(runs) == 2 and not lines:
        lines.append("  the floor's frames (client 0, every event) and /motion reply are the "
                     "daemon's, byte for byte")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--daemon", default=os.path.join(ROOT, "build-release/bin/talviq-daemon"))
    parser.add_argument("--bin-dir", default=os.path.join(ROOT, "build-release/bin"),
                        help="where the floor, the measurer and the load tool are")
    parser.add_argument("--only", choices=("daemon", "floor"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="fewer events per phase")
    parser.add_argument("--no-motion", action="store_true", help="skip the /motion load")
    parser.add_argument("--verbose", action="store_true", help="say how long each step took")
    parser.add_argument("--json", metavar="FILE", help="write every figure of every round here")
    parser.add_argument("--no-realtime", action="store_true",
                        help="run everything at normal priority (SCHED_OTHER)")
    parser.add_argument("--let-cpu-idle", action="store_true",
                        help="no spinner on the CPU under test: it halts when idle")
    parser.add_argument("--panel", action="store_true",
                        help="the control panel against the daemon, with and without log load")
    parser.add_argument("--gui", default=os.path.join(ROOT, "build-release/bin/talviq-gui"))
    parser.add_argument("--ui-cpu", type=int, choices=(0, 1),
                        help="with --panel: the CPU of the panel's UI thread (default: all on 0)")
    args = parser.parse_args()
    if args.panel and "--rounds" not in sys.argv:
        args.rounds = 2  # one round each way round, about 2.5 minutes
    global REALTIME, HOLD_CPU
    HOLD_CPU = not args.let_cpu_idle
    # Not for the panel: its UI thread and daemon loop would share one SCHED_FIFO priority on one
    # CPU, where neither can preempt the other and every drain tick holds back the touches due
    # meanwhile, which no desktop does.
    REALTIME = not args.no_realtime and not args.panel and os.geteuid() == 0
    programs = {"floor": os.path.join(args.bin_dir, "talviq-bench-floor"), "daemon": args.daemon}
    kinds = [args.only] if args.only else ["floor", "daemon"]
    for kind in [] if args.panel else kinds:
        if not os.access(programs[kind], os.X_OK):
            sys.exit(f"run_bench: no {kind} at {programs[kind]}")
    phases = QUICK_PHASES if args.quick else PHASES

    if os.cpu_count() < 2:
        sys.exit("run_bench: needs two CPUs (one for the program under test)")
    lock = open(LOCK_PATH, "a")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        log(f"run_bench: waiting for {LOCK_PATH} (other work uses ports 8801/8802)")
        fcntl.flock(lock, fcntl.LOCK_EX)
    if port_accepts(WS_PORT) or port_accepts(HTTP_PORT):
        sys.exit("run_bench: something else listens on 8801 or 8802")

    os.sched_setaffinity(0, {HARNESS_CPU})  # inherited by dbus-daemon, the fake, the tools
    if args.panel:
        import panel_bench
        with FakeBluez() as bluez, cpu_held_awake(args.bin_dir):
            for address, name in DEVICES:
                bluez.control.add_device(address, name, rssi=-50, known=True)
            panel_bench.run(sys.modules[__name__], args, bluez)
        return
    load_start = open("/proc/loadavg").read().split()[:3]
    runs = {kind: [] for kind in kinds}
    with FakeBluez() as bluez, cpu_held_awake(args.bin_dir):
        for address, name in DEVICES:
            bluez.control.add_device(address, name, rssi=-50, known=True)
        for round_index in range(args.rounds):
            # Alternate which goes first, so that neither always meets a warmer machine.
            order = kinds if round_index % 2 == 0 else list(reversed(kinds))
            for kind in order:
                log(f"round {round_index + 1}/{args.rounds}: {kind}")
                runs[kind].append(one_run(kind, programs[kind], args, bluez, phases,
                                          with_syscalls=round_index == 0))
    load_end = open("/proc/loadavg").read().split()[:3]

    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"runs": runs, "load_start": load_start, "load_end": load_end}, f,
                      indent=1)
    log("harness checks (per program and phase, over the rounds):")
    for line in harness_checks(runs, phases) + same_texts(runs, phases):
        log(line)
    print()
    build_table(runs, phases).print()
    print(f"\nload average {' '.join(load_start)} at start, {' '.join(load_end)} at end; "
          f"{os.cpu_count()} CPUs, kernel {os.uname().release}; {args.rounds} round(s), "
          f"medians; program under test on CPU {SUT_CPU}, harness on CPU {HARNESS_CPU}"
          + conditions())


if __name__ == "__main__":
    main()
