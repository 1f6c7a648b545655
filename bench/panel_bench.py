"""The touch path with the control panel running, against the headless daemon (run_bench.py
--panel).

Both programs, one after the other, on the same private bus and fake BlueZ as the rest of the
bench, linked to the 12 devices and measured at 500/s and 1000/s, each rate twice:
  - with the log quiet, and
  - while 10,000 log lines arrive within the measured window. The lines come from the daemon
    core itself: a separate client opens WebSocket handshakes with an origin the bridge does
    not allow, at a steady pace, and each refusal logs one WARNING. A refused client never
    joins the broadcast, so the 4 measured clients stay the only ones that get events.
The panel (talviq-gui) runs on a virtual X server (Xvfb, on the harness's CPU), with its Logs
tab shown, so that each drain tick also lays out and paints what it appended. Every thread of
the panel is pinned to CPU 0 with the daemon thread, the worst case on a 2-core machine: a
drain tick then holds the CPU that the next touch needs (--ui-cpu 1 lets the UI thread run on
CPU 1 instead).

Figures per condition: latency p50/p90/p99/max, events lost, CPU per event of the daemon loop
(the thread "ble-daemon" in the panel, the main thread in the daemon) and of the whole process,
and for the panel the UI thread's run time per wake-up, sampled from its schedstat every
millisecond: with the log busy, nearly every wake-up is one drain tick and the paint after it.
"""

import contextlib
import json
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

WINDOW_TITLE = "TALVIQ BLE Daemon"
# Where the Logs tab's label is, from the window's top left corner, at the window's first size.
LOGS_TAB_AT = (333, 56)
LOG_VIEW_AT = (440, 300)
LOG_VIEW_RGB = (0x0b, 0x12, 0x28)  # the log view's background colour
LOG_LINES = 10_000
# The panel drains at most 200 lines every 250 ms: what a window leaves queued is shown in
# the seconds after it, and must be gone before the next window starts.
DRAIN_LINES_PER_S = 200 / 0.25
RATES = [("500/s", 500, 3000, 20000), ("1000/s", 1000, 5000, 30000)]
CONDITIONS = ("quiet", "log load")


def log(text):
    print(text, flush=True)


# ---- the virtual display -----------------------------------------------------------------------

class XServer:
    """Xvfb on a display number of its own choosing, on the harness's CPU."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        text = b""
        deadline = time.monotonic() + 15
        while not text.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if ready:
                chunk = os.read(read_end, 64)
                if not chunk:
                    break
                text += chunk
        os.close(read_end)
        if not text.strip():
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + text.decode().strip()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def find_window(screen, title):
    pending = [screen.root]
    while pending:
        window = pending.pop()
        try:
            if window.get_wm_name() == title and \
                    window.get_attributes().map_state == 2:  # viewable
                return window
            pending.extend(window.query_tree().children)
        except Exception:  # a window that went away meanwhile
            continue
    return None


def show_logs_tab(display_name, timeout=15):
    """Clicks the Logs tab, as a user would, and says whether the log view is what shows."""
    from Xlib import X, display
    from Xlib.ext import xtest

    dpy = display.Display(display_name)
    try:
        screen = dpy.screen()
        deadline = time.monotonic() + timeout
        while (window := find_window(screen, WINDOW_TITLE)) is None:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)
        origin = window.translate_coords(screen.root, 0, 0)
        left, top = -origin.x, -origin.y
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            xtest.fake_input(dpy, X.MotionNotify, x=left + LOGS_TAB_AT[0],
                             y=top + LOGS_TAB_AT[1])
            xtest.fake_input(dpy, X.ButtonPress, 1)
            xtest.fake_input(dpy, X.ButtonRelease, 1)
            dpy.sync()
            time.sleep(0.5)
            pixel = screen.root.get_image(left + LOG_VIEW_AT[0], top + LOG_VIEW_AT[1], 1, 1,
                                          X.ZPixmap, 0xffffffff).data
            if tuple(pixel[2::-1]) == LOG_VIEW_RGB:  # BGRX
                return True
        return False
    finally:
        dpy.close()


# ---- the log lines ----------------------------------------------------------------------------

# Each handshake names another origin: the log folds a run of one warning into a single line.
HANDSHAKE = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:8801\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\nOrigin: http://bench-{}.invalid\r\n\r\n")


def refused_handshakes(count, rate, port):
    """The log load's own process: waits for a line on stdin, then opens `count` handshakes the
    bridge refuses, at `rate` a second, one at a time; prints what it got as JSON."""
    print("ready", flush=True)
    sys.stdin.readline()
    refused = failed = 0
    started = time.monotonic()
    for i in range(count):
        wait = started + i / rate - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(HANDSHAKE.format(i).encode())
                reply = b""
                while chunk := s.recv(4096):
                    reply += chunk
            if reply.startswith(b"HTTP/1.1 403"):
                refused += 1
            else:
                failed += 1
        except OSError:
            failed += 1
    print(json.dumps({"refused": refused, "failed": failed,
                      "seconds": time.monotonic() - started}), flush=True)


class LogLoad:
    def __init__(self, count, rate, port):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--refused", str(count), str(rate),
             str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if self.proc.stdout.readline().strip() != b"ready":
            raise RuntimeError("the log load did not start")

    def go(self):
        self.proc.stdin.write(b"go\n")
        self.proc.stdin.flush()

    def result(self):
        out = json.loads(self.proc.stdout.readline())
        self.proc.wait(10)
        return out


# ---- the drain tick, timed by the kernel -----------------------------------------------------

DRAIN_SYMBOL = "_ZN6talviq3App11_drain_logsEv"  # talviq::App::_drain_logs()


class DrainProbes:
    """Uprobes at the entry and the return of the panel's drain function, for as long as the
    run lasts: perf then times every drain tick of one window (the tick's own work: taking the
    lines and appending them to the view; the paint that follows is in the UI wake-ups)."""

    def __init__(self, gui):
        self.group = f"talviq_bench_{os.getpid()}"
        self.ok = False
        if not shutil.which("perf"):
            return
        added = [subprocess.run(["perf", "probe", "-q", "-x", gui, "--no-demangle", "--add",
                                 f"{self.group}:{name}={DRAIN_SYMBOL}{suffix}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
                 for name, suffix in (("drain", ""), ("drained", "%return"))]
        self.ok = added == [0, 0]
        if not self.ok:
            self.close()
            log("panel_bench: no uprobes on the drain function (perf probe needs root and "
                "uprobes); the drain tick is timed from the UI thread's run time only")

    def record(self, pid):
        return DrainRecording(self, pid) if self.ok else None

    def close(self):
        subprocess.run(["perf", "probe", "-q", "--del", f"{self.group}:*"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class DrainRecording:
    def __init__(self, probes, pid):
        self.out = tempfile.NamedTemporaryFile(prefix="talviq-drain-", suffix=".data",
                                               delete=False)
        self.out.close()
        self.proc = subprocess.Popen(
            ["perf", "record", "-q", "-o", self.out.name, "-e", f"{probes.group}:drain",
             "-e", f"{probes.group}:drained__return", "-p", str(pid)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # attaching takes a moment

    def stop(self):
        """The duration of every complete drain tick, in ms."""
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(10)
        script = subprocess.run(["perf", "script", "-i", self.out.name, "-F", "time,event"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        os.unlink(self.out.name)
        ticks, entered = [], None
        for line in script.stdout.splitlines():
            fields = line.split()
            if len(fields) < 2:
                continue
            at = float(fields[0].rstrip(":"))
            if fields[1].endswith(":drain:"):
                entered = at
            elif entered is not None:
                ticks.append((at - entered) * 1e3)
                entered = None
        return ticks


# ---- threads of the process under test --------------------------------------------------------

def thread_ns(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            return int(f.read().split()[0])
    except (FileNotFoundError, ProcessLookupError):
        return 0


def find_thread(pid, name, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with contextlib.suppress(FileNotFoundError):
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    if f.read().strip() == name:
                        return int(tid)
        time.sleep(0.05)
    raise RuntimeError(f"no thread named {name} in {pid}")


class WakeUps:
    """Samples one thread's run time every millisecond; a wake-up is a run of samples in which
    it grew, and its length the run time it gained (not the wall time, which also holds any
    wait for the CPU)."""

    def __init__(self, pid, tid, period=0.001):
        self.pid, self.tid, self.period = pid, tid, period
        self.samples = []
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        path = f"/proc/{self.pid}/task/{self.tid}/schedstat"
        with open(path) as f:
            while not self.stopping:
                f.seek(0)
                self.samples.append(int(f.read().split()[0]))
                time.sleep(self.period)

    def stop(self):
        self.stopping = True
        self.thread.join()
        bursts, current = [], 0
        for before, after in zip(self.samples, self.samples[1:]):
            if after > before:
                current += after - before
            elif current:
                bursts.append(current / 1e6)
                current = 0
        if current:
            bursts.append(current / 1e6)
        return bursts


# ---- one program -------------------------------------------------------------------------------

def measure(rb, bin_dir, program, bluez, loop_tid, ui_tid, rate, count, first, log_lines,
            probes=None):
    measurer = subprocess.Popen(
        [os.path.join(bin_dir, "talviq-bench-measurer"), "--count", str(count), "--first",
         str(first), "--clients", str(rb.CLIENTS), "--timeout", str(count / rate + 10),
         *rb.realtime_args()],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ, **bluez.env()))
    load = LogLoad(log_lines, log_lines * rate / count, rb.WS_PORT) if log_lines else None
    try:
        line = measurer.stdout.readline().decode().strip()
        if line != "ready":
            raise RuntimeError(f"the measurer said {line!r}")
        wake_ups = WakeUps(program.pid, ui_tid) if ui_tid else None
        drains = probes.record(program.pid) if probes and ui_tid else None
        whole, loop = rb.thread_run_ns(program.pid), thread_ns(program.pid, loop_tid)
        ui = thread_ns(program.pid, ui_tid) if ui_tid else 0
        started = time.monotonic()
        if load:
            load.go()
        bluez.control.notify_burst(rb.ADDRESSES, count, rate, first)
        result = json.loads(measurer.stdout.readline())
        elapsed = time.monotonic() - started
        result["cpu_us_per_event"] = (rb.thread_run_ns(program.pid) - whole) / 1e3 / count
        result["loop_us_per_event"] = (thread_ns(program.pid, loop_tid) - loop) / 1e3 / count
        if ui_tid:
            result["ui_ms_per_s"] = (thread_ns(program.pid, ui_tid) - ui) / 1e6 / elapsed
            result["ui_wake_ups_ms"] = wake_ups.stop()
        if drains:
            result["drain_ticks_ms"] = drains.stop()
        if load:
            result["log_load"] = load.result()
            result["log_load"]["window_s"] = elapsed
    finally:
        measurer.stdin.close()
        measurer.wait(10)
    sent, not_sent, _ = bluez.control.burst_state()
    result["not_sent"] = not_sent
    result["lost_total"] = result["lost"] + result["bus_missing"] * rb.CLIENTS
    return result


def one_run(rb, kind, path, args, bluez, display, probes):
    extra = {"DISPLAY": display, "QT_QPA_PLATFORM": "xcb"} if kind == "panel" else {}
    program = rb.Program(kind, path, bluez, extra_env=extra, start_timeout=30)
    figures = {}
    try:
        loop_tid = find_thread(program.pid, "ble-daemon") if kind == "panel" else program.pid
        ui_tid = program.pid if kind == "panel" else None
        if kind == "panel":
            if not show_logs_tab(display):
                log("panel_bench: the Logs tab did not come up; the log view is not painted")
                figures["logs_tab_shown"] = False
            if args.ui_cpu is not None:
                os.sched_setaffinity(ui_tid, {args.ui_cpu})
        program.link(bluez)
        time.sleep(0.5)
        measure(rb, args.bin_dir, program, bluez, loop_tid, ui_tid, *rb.WARM_UP, 0)
        for condition in CONDITIONS:
            for label, rate, count, first in RATES:
                lines = LOG_LINES if condition == "log load" else 0
                log(f"  {kind}, {label}, {condition}")
                figures[f"{label}, {condition}"] = measure(
                    rb, args.bin_dir, program, bluez, loop_tid, ui_tid, rate, count, first, lines,
                    probes)
                if lines and kind == "panel":
                    # What the view has still to show would otherwise weigh on the next window.
                    time.sleep(max(0.0, lines / DRAIN_LINES_PER_S - count / rate) + 1)
        if kind == "daemon":
            figures["log_lines_written"] = program.log_text().count("WS origin refused")
        if program.poll() is not None:
            raise RuntimeError(f"{kind} ended during the run:\n{program.log()}")
    finally:
        program.stop()
        rb.drop_links(bluez)
    return figures


# ---- the table ---------------------------------------------------------------------------------

def pct(values, p):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def print_table(rb, runs, cpu_note):
    columns = [("daemon", "quiet"), ("daemon", "log load"), ("panel", "quiet"),
               ("panel", "log load")]

    def value(kind, condition, label, get):
        values = []
        for figures in runs.get(kind, []):
            with contextlib.suppress(KeyError, TypeError):
                values.append(get(figures[f"{label}, {condition}"]))
        values = [v for v in values if v is not None]
        return statistics.median(values) if values else None

    rows = []

    def row(name, label, get, digits=1):
        cells = [value(k, c, label, get) for k, c in columns]
        ratio = cells[3] / cells[1] if cells[1] and cells[3] is not None else None
        rows.append([name] + [rb.fmt(c, digits) for c in cells]
                    + [rb.fmt(ratio, 2) + ("×" if ratio is not None else "")])

    for label, *_ in RATES:
        for p in ("p50", "p90", "p99", "max"):
            row(f"latency {p}, µs, {label}", label, lambda r, k=f"{p}_us": r[k])
        row(f"events lost, {label} (4 clients)", label, lambda r: r["lost_total"], 0)
        row(f"CPU µs per event, daemon loop thread, {label}", label,
            lambda r: r["loop_us_per_event"])
        row(f"CPU µs per event, whole process, {label}", label, lambda r: r["cpu_us_per_event"])
        row(f"log lines in the window, {label}", label,
            lambda r: r["log_load"]["refused"] if "log_load" in r else 0, 0)
        row(f"UI thread ms per s, {label}", label, lambda r: r.get("ui_ms_per_s"))
        row(f"UI wake-up p50, ms, {label}", label, lambda r: pct(r.get("ui_wake_ups_ms"), 50), 2)
        row(f"UI wake-up max, ms, {label}", label, lambda r: pct(r.get("ui_wake_ups_ms"), 100),
            2)
        row(f"drain tick p50, ms, {label}", label, lambda r: pct(r.get("drain_ticks_ms"), 50), 2)
        row(f"drain tick max, ms, {label}", label, lambda r: pct(r.get("drain_ticks_ms"), 100),
            2)
    header = ["figure", "daemon quiet", "daemon + log", "panel quiet", "panel + log",
              "panel+log / daemon+log"]
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]

    def line(cells):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    print(cpu_note)


def checks(runs):
    lines = []
    for kind, rounds in runs.items():
        for index, figures in enumerate(rounds):
            for key, r in figures.items():
                if not isinstance(r, dict):
                    continue
                note = f"  {kind:6} round {index + 1} {key:18} emitted {r['rate']:7.1f}/s"
                if "log_load" in r:
                    ll = r["log_load"]
                    note += (f"; log load: {ll['refused']} lines in {ll['seconds']:.1f} s "
                             f"(window {ll['window_s']:.1f} s), {ll['failed']} failed")
                if r["not_sent"] or r["unexpected"]:
                    note += f"  <- {r['not_sent']} not sent, {r['unexpected']} unexpected"
                lines.append(note)
            if "log_lines_written" in figures:
                lines.append(f"  {kind:6} round {index + 1} log lines \"WS origin refused\" "
                             f"written in all: {figures['log_lines_written']}")
            if figures.get("logs_tab_shown") is False:
                lines.append(f"  {kind:6} the Logs tab was not shown: its paint is not counted")
    return lines


def run(rb, args, bluez):
    """Both programs, alternating over the rounds; the table is the last output."""
    programs = {"daemon": args.daemon, "panel": args.gui}
    for kind, path in programs.items():
        if not os.access(path, os.X_OK):
            sys.exit(f"run_bench: no {kind} at {path}")
    load_start = open("/proc/loadavg").read().split()[:3]
    runs = {"daemon": [], "panel": []}
    x = XServer()
    probes = DrainProbes(args.gui)
    try:
        for round_index in range(args.rounds):
            order = ["daemon", "panel"] if round_index % 2 == 0 else ["panel", "daemon"]
            for kind in order:
                log(f"round {round_index + 1}/{args.rounds}: {kind}")
                runs[kind].append(one_run(rb, kind, programs[kind], args, bluez, x.display,
                                          probes))
    finally:
        probes.close()
        x.close()
    load_end = open("/proc/loadavg").read().split()[:3]
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"runs": runs, "load_start": load_start, "load_end": load_end}, f,
                      indent=1)
    log("harness checks:")
    for line in checks(runs):
        log(line)
    print()
    ui = ("the panel's UI thread on CPU 1 with the harness" if args.ui_cpu == 1 else
          "every thread of the panel on CPU 0 (UI and daemon loop share one CPU: the worst "
          "case on a 2-core machine)")
    print_table(rb, runs,
                f"\n{LOG_LINES:,} log lines per loaded window (refused WebSocket handshakes, one "
                f"WARNING each); {ui}; Xvfb, dbus-daemon, the fake and the measurer on CPU "
                f"{rb.HARNESS_CPU}; load average {' '.join(load_start)} at start, "
                f"{' '.join(load_end)} at end; {os.cpu_count()} CPUs; {args.rounds} round(s), "
                "medians" + rb.conditions())


if __name__ == "__main__" and len(sys.argv) == 5 and sys.argv[1] == "--refused":
    refused_handshakes(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]))
