#!/usr/bin/python3
"""Hostile local clients against the real daemon: memory, descriptors, cloud work, loop latency.

    flock -o /tmp/talviq-ports.lock bench/hostile_load.py build-release/bin/talviq-daemon
    flock -o /tmp/talviq-ports.lock bench/hostile_load.py --rows 1 OLD_DAEMON NEW_DAEMON

Each row starts a fresh daemon (simulated Bluetooth, a private settings folder) on the fixed
ports 8801/8802, so run it under the port lock. Given several daemons, it runs every row on
each and prints one column per daemon.

  1  memory: 120 clients, one after another, each start a `scan_pair` of 10 s
     (--scan-seconds) and send one big `ping` while it runs, padded with a list: about
     1 MiB of [0,0,...], about 1 MiB of [{},{},...], about 60 KiB of [{},...]. A daemon
     that reads such a message whole gets the next client's once it has read this one. The
     daemon's peak RSS (VmHWM) and its RSS 5 s after the clients left, once every scan ended.
  4  descriptors: the daemon under `ulimit -n 1024`; 1,100 connections to 8801 that never
     send their upgrade request, held open; then one honest client (handshake, ping, pong) and
     one GET /motion at the same time: their outcome and time, and the log lines meanwhile.
  6  cloud work: (a) 200 clients send `switchbot_discover` and leave at once, one after
     another or in two bursts of 100: requests that reach the fake cloud. (b) the cloud
     answers each poll after 1.5 s, polls every 2 s; 60 `switchbot_save_config` in a row
     (each restarts the poller), then the time from the last restart to the first poll
     answer of the current poller (its "poll#1" log line).
  7  latency: 16 clients save settings (polling disabled) back to back for 10 s while another
     client pings every 10 ms; ping round trip p50/p99/max (and for 3 s before, with no
     savers), the load average and how busy the CPUs were meanwhile. The settings folder is
     made under $TMPDIR (/tmp by default): on a tmpfs a save costs far less than on a disk.

The cloud is tests/fixtures/fake_switchbot_api.py with certificates made for the run. Clients
are plain sockets speaking just enough WebSocket, so the figures are the daemon's, not a
client library's; the pinger runs in a process of its own (`--pinger SECONDS`).
"""

import argparse
import json
import os
import resource
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures")
TOKEN, SECRET, DEVICE = "t", "s", "S1"


def say(text):
    print(text, file=sys.stderr, flush=True)


class Daemon:
    """One daemon process, its log lines stamped with the monotonic time they arrived."""

    def __init__(self, path, env=None, nofile=None, config=None):
        self.home = tempfile.mkdtemp(prefix="talviq-hostile-")
        if config is not None:
            os.mkdir(os.path.join(self.home, "talviq"), 0o700)
            with open(os.path.join(self.home, "talviq", "config.json"), "w") as f:
                json.dump(config, f)
        full_env = dict(os.environ, XDG_CONFIG_HOME=self.home, TALVIQ_BLE_BACKEND="sim")
        full_env.pop("TALVIQ_ALLOWED_ORIGINS", None)
        full_env.update(env or {})
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) \
            if nofile else None
        # The log goes to a file, not a pipe: a reader that falls behind must not hold up the
        # daemon's writes, and with them its loop.
        self.log = os.path.join(self.home, "daemon.log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen([path], env=full_env, stdout=subprocess.DEVNULL,
                                         stderr=log, preexec_fn=limit)
        self.lines = []  # (monotonic time, text)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_for("Daemon idle.", 20)

    def _read(self):
        with open(self.log, "rb") as log:
            while True:
                exited = self.proc.poll() is not None  # then all it wrote is in the file
                raw = log.readline()
                if raw.endswith(b"\n"):
                    self.lines.append((time.monotonic(), raw.decode("utf-8", "replace")[:-1]))
                    continue
                log.seek(-len(raw), os.SEEK_CUR)  # a line still being written
                if exited:
                    return
                time.sleep(0.01)

    def wait_for(self, text, timeout, after=0.0):
        """When a line holding `text` arrived after `after`; None if none came in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for stamp, line in list(self.lines):
                if stamp > after and text in line:
                    return stamp
            if self.proc.poll() is not None:
                raise RuntimeError(f"daemon exited with {self.proc.returncode}")
            time.sleep(0.02)
        return None

    def kib(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(next(line for line in f if line.startswith(field + ":")).split()[1])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        shutil.rmtree(self.home, ignore_errors=True)


class FakeCloud:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="talviq-hostile-cloud-")
        subprocess.run(["sh", os.path.join(FIXTURES, "make_test_certs.sh"), self.dir],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FIXTURES, "fake_switchbot_api.py"),
             "--cert", os.path.join(self.dir, "server.pem"),
             "--key", os.path.join(self.dir, "server.key"), "--token", TOKEN, "--secret", SECRET],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.base = f"https://127.0.0.1:{int(self.proc.stdout.readline())}"
        self.tls = ssl.create_default_context(cafile=os.path.join(self.dir, "ca.pem"))
        self.env = {"TALVIQ_SWITCHBOT_API_BASE": self.base + "/v1.1",
                    "TALVIQ_SWITCHBOT_CA_FILE": os.path.join(self.dir, "ca.pem")}

    def control(self, **command):
        request = urllib.request.Request(self.base + "/_control", method="POST",
                                         data=json.dumps(command).encode())
        urllib.request.urlopen(request, context=self.tls, timeout=10).close()

    def requests(self):
        with urllib.request.urlopen(self.base + "/_requests", context=self.tls, timeout=10) as r:
            return json.load(r)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """A WebSocket client on a plain socket. Frames go out with a zero mask, which is valid
    and leaves the payload as it is."""

    def __init__(self, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", 8801), timeout=timeout)
        self.buf = b""
        self.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8801\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          b"Sec-WebSocket-Version: 13\r\n\r\n")
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(head.split(b"\r\n")[0].decode())

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed without a close frame")
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, text):
        data = text.encode() if isinstance(text, str) else text
        n = len(data)
        size = bytes([0x80 | n]) if n < 126 else (
            bytes([0x80 | 126]) + n.to_bytes(2, "big") if n < 65536
            else bytes([0x80 | 127]) + n.to_bytes(8, "big"))
        self.sock.sendall(b"\x81" + size + b"\0\0\0\0" + data)

    def frame(self):
        """The next frame as (opcode, payload)."""
        b0, b1 = self._take(2)
        n = b1 & 0x7F
        if n >= 126:
            n = int.from_bytes(self._take(2 if n == 126 else 8), "big")
        return b0 & 0x0F, self._take(n)

    def event(self, name):
        """The next text message whose event is `name`; others are passed over."""
        while True:
            opcode, payload = self.frame()
            if opcode == 8:
                raise ConnectionError(f"closed {int.from_bytes(payload[:2], 'big')}")
            if opcode == 1 and json.loads(payload).get("event") == name:
                return payload

    def close(self):
        self.sock.close()


def rss_mb(kib):
    return f"{kib / 1024:.1f} MB"


def in_flight(port):
    """Bytes a client on `port` has sent that the daemon has not read yet."""
    total = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, remote, _, queues = line.split()[1:5]
            tx, rx = (int(q, 16) for q in queues.split(":"))
            if local == "0100007F:2261" and int(remote.split(":")[1], 16) == port:
                total += rx  # in the daemon's socket
            elif remote == "0100007F:2261" and int(local.split(":")[1], 16) == port:
                total += tx  # still in the client's
    return total


def row1(path, kind, size, scan):
    """120 clients each park one big message behind a running scan."""
    item = "0" if kind == "ints" else "{}"
    # A command, so that the daemon keeps it for its turn rather than refusing it at once.
    big = ('{"cmd": "ping", "pad": [' + ",".join([item] * (size // (len(item) + 1))) +
           "]}").encode()
    label = f"{len(big) / 1024:.0f} KiB, [{item},...]"
    with Daemon(path) as d:
        base = d.kib("VmRSS")
        clients = [Client() for _ in range(120)]
        began, paced = time.monotonic(), True
        for i, c in enumerate(clients):
            try:
                c.send(json.dumps({"cmd": "scan_pair", "duration": scan}))
                c.send(big)
            except OSError:
                continue  # cut off already
            # A daemon that reads each message whole gets the next once it has read this
            # one: a few arriving at once would be refused for the 4 MiB all clients may have
            # in flight, and the attack would hold less than it could. One that leaves the
            # first message in the socket while the scan runs is sent the rest at once.
            port, deadline = c.sock.getsockname()[1], time.monotonic() + 2
            while paced and in_flight(port) and time.monotonic() < deadline:
                time.sleep(0.003)
            paced = paced and (i > 0 or not in_flight(port))
        sent = time.monotonic() - began
        time.sleep(scan + 1)  # the last scan ends, and its message is taken up
        closes = []
        for c in clients:
            c.sock.settimeout(0.05)
            try:
                while (frame := c.frame())[0] != 8:
                    pass
                closes.append(f"{int.from_bytes(frame[1][:2], 'big')}")
            except socket.timeout:
                pass
            except (OSError, ConnectionError):
                closes.append("reset")
            c.close()
        time.sleep(5)
        peak, after = d.kib("VmHWM"), d.kib("VmRSS")
    cut = sum("cut off" in text for _, text in d.lines)
    counts = ", ".join(f"{code} x{closes.count(code)}" for code in sorted(set(closes))) or "none"
    say(f"  row 1 {label}: rss {base} KiB -> peak {peak} -> {after} KiB 5 s after; "
        f"sent in {sent:.1f} s; closes {counts}; {cut} log lines on cut-off clients")
    return [(f"1 {label}: peak RSS", rss_mb(peak)),
            (f"1 {label}: RSS 5 s after", rss_mb(after)),
            (f"1 {label}: sent in; closed", f"{sent:.1f} s; {counts}")]


def timed(what, results):
    started = time.monotonic()
    try:
        what()
        results.append(f"ok in {(time.monotonic() - started) * 1000:.0f} ms")
    except (OSError, ConnectionError) as e:
        results.append(f"failed after {time.monotonic() - started:.1f} s ({e or type(e).__name__})")


def honest_client():
    c = Client(timeout=10)
    c.send('{"cmd": "ping"}')
    c.event("pong")
    c.close()


def get_motion():
    with socket.create_connection(("127.0.0.1", 8802), timeout=10) as s:
        s.sendall(b"GET /motion HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    if not reply.startswith(b"HTTP/1.1 200"):
        raise ConnectionError(reply[:40].decode(errors="replace") or "no reply")


def row4(path):
    """1,100 connections that never send their upgrade request, under ulimit -n 1024."""
    with Daemon(path, nofile=1024) as d:
        began = time.monotonic()
        held = []
        for _ in range(1100):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", 8801))
            held.append(s)
        time.sleep(1)
        ws, motion = [], []
        tries = [threading.Thread(target=timed, args=(honest_client, ws)),
                 threading.Thread(target=timed, args=(get_motion, motion))]
        for t in tries:
            t.start()
        for t in tries:
            t.join()
        fds = len(os.listdir(f"/proc/{d.proc.pid}/fd"))
        for s in held:
            s.close()
    lines = [text for stamp, text in d.lines if stamp > began and "[INFO]" not in text]
    say(f"  row 4: client {ws[0]}; /motion {motion[0]}; daemon fds {fds}; log:")
    for text in lines[:5]:
        say("    " + text)
    return [("4 honest client: handshake+ping", ws[0]), ("4 GET /motion", motion[0]),
            ("4 daemon fds open meanwhile", str(fds)),
            ("4 log lines (warning/error)", str(len(lines)))]


def settled_count(cloud, path, quiet=3.0, most=60.0):
    """Requests for `path`, once none has come for `quiet` seconds."""
    deadline, last, since = time.monotonic() + most, -1, time.monotonic()
    while time.monotonic() < deadline:
        count = sum(r["path"] == path for r in cloud.requests())
        if count != last:
            last, since = count, time.monotonic()
        elif time.monotonic() - since > quiet:
            break
        time.sleep(0.25)
    return last


def row6(path):
    out = []
    with FakeCloud() as cloud:
        discover = json.dumps({"cmd": "switchbot_discover", "token": TOKEN, "secret": SECRET})
        for how, wave in (("one after another", 1), ("in 2 bursts of 100", 100)):
            cloud.control(action="reset")
            with Daemon(path, env=cloud.env):
                for _ in range(200 // wave):
                    clients = [Client() for _ in range(wave)]
                    for c in clients:
                        c.send(discover)
                    for c in clients:
                        c.close()  # at once, without a close frame
                sent = settled_count(cloud, "/v1.1/devices")
            say(f"  row 6a: {sent} of 200 discover requests reached the cloud ({how})")
            out.append((f"6a discover-and-leave x200, {how}: requests at the cloud", str(sent)))

        cloud.control(action="reset")
        status = f"/v1.1/devices/{DEVICE}/status"
        cloud.control(action="set", path=status, delay=1.5,
                      json={"statusCode": 100, "message": "success",
                            "body": {"deviceId": DEVICE, "moveDetected": False}})
        config = {"switchbot": {"token": TOKEN, "secret": SECRET, "device_id": DEVICE,
                                "enabled": False, "poll_interval_sec": 2.0}}
        with Daemon(path, env=cloud.env, config=config) as d:
            c = Client(timeout=200)
            save = json.dumps({"cmd": "switchbot_save_config", "token": TOKEN, "secret": SECRET,
                               "device_id": DEVICE, "enabled": True})
            began = time.monotonic()
            for _ in range(60):
                c.send(save)
            for _ in range(60):
                c.event("switchbot_config_saved")
            last_restart = time.monotonic()
            answered = d.wait_for("[switchbot] poll#1 ", 150, after=last_restart)
            c.close()
            polls = sum(r["path"] == status for r in cloud.requests())
        took = f"{answered - last_restart:.1f} s" if answered else "none within 150 s"
        say(f"  row 6b: 60 restarts in {last_restart - began:.1f} s; first poll answer {took} "
            f"after the last; {polls} status requests reached the cloud")
        out += [("6b 60 restarts took", f"{last_restart - began:.1f} s"),
                ("6b last restart -> first poll answer", took),
                ("6b status requests at the cloud", str(polls))]
    return out


def pinger(seconds):
    """Pings every 10 ms for `seconds`; prints the round trips in ms as JSON."""
    c = Client()
    rtts = []
    end = time.monotonic() + seconds
    while (now := time.monotonic()) < end:
        c.send('{"cmd": "ping"}')
        c.event("pong")
        rtts.append((time.monotonic() - now) * 1000)
        time.sleep(max(0.0, now + 0.01 - time.monotonic()))
    c.close()
    print(json.dumps(rtts))


def ping_figures(seconds):
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--pinger", str(seconds)],
                          check=True, capture_output=True, text=True)
    rtts = sorted(json.loads(done.stdout))
    p99 = rtts[min(len(rtts) - 1, int(len(rtts) * 0.99))]
    return f"{statistics.median(rtts):.2f}/{p99:.2f}/{rtts[-1]:.2f} ms (n={len(rtts)})"


def busy_jiffies():
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    return sum(values) - values[3] - values[4], sum(values)  # all but idle and iowait


def row7(path):
    config = {"switchbot": {"token": TOKEN, "secret": SECRET, "device_id": DEVICE,
                            "enabled": False, "poll_interval_sec": 2.0}}
    with Daemon(path, config=config):
        quiet = ping_figures(3)
        stop = threading.Event()
        saves = []
        save = json.dumps({"cmd": "switchbot_save_config", "token": TOKEN, "secret": SECRET,
                           "device_id": DEVICE, "enabled": False})

        def saver():
            c = Client(timeout=30)
            count = 0
            while not stop.is_set():
                c.send(save)
                c.event("switchbot_config_saved")
                count += 1
            c.close()
            saves.append(count)
        savers = [threading.Thread(target=saver) for _ in range(16)]
        busy0, total0 = busy_jiffies()
        for t in savers:
            t.start()
        time.sleep(0.5)
        loaded = ping_figures(10)
        stop.set()
        for t in savers:
            t.join()
        busy1, total1 = busy_jiffies()
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
    cpu = 100 * (busy1 - busy0) / max(1, total1 - total0)
    say(f"  row 7: ping alone {quiet}; with 16 savers {loaded}; {sum(saves)} saves; "
        f"load {load}, CPUs {cpu:.0f}% busy")
    return [("7 ping p50/p99/max, alone (3 s)", quiet),
            ("7 ping p50/p99/max, 16 savers (10 s)", loaded),
            ("7 saves done in the 10 s", str(sum(saves))),
            ("7 load average 1/5/15 min; CPU busy", f"{load}; {cpu:.0f}%")]


def run_rows(path, rows, scan):
    out = []
    if 1 in rows:
        for kind, size in (("ints", 1_040_000), ("objects", 1_040_000), ("objects", 60 * 1024)):
            out += row1(path, kind, size, scan)
    if 4 in rows:
        out += row4(path)
    if 6 in rows:
        out += row6(path)
    if 7 in rows:
        out += row7(path)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("daemons", nargs="*", help="talviq-daemon binaries, one column each")
    parser.add_argument("--rows", default="1,4,6,7", help="which rows, e.g. 1,7")
    parser.add_argument("--scan-seconds", type=float, default=10,
                        help="row 1: how long each client's scan runs (10)")
    parser.add_argument("--pinger", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.pinger:
        return pinger(args.pinger)
    if not args.daemons:
        parser.error("name at least one daemon")
    rows = {int(r) for r in args.rows.split(",")}
    columns = []
    for path in args.daemons:
        say(f"{path}:")
        columns.append(run_rows(path, rows, args.scan_seconds))
    names = [chr(ord("A") + i) for i in range(len(args.daemons))]
    for name, path in zip(names, args.daemons):
        print(f"{name}: {path}")
    width = max(len(label) for label, _ in columns[0])
    cell = max(len(value) for column in columns for _, value in column)
    print(f"{'':{width}}  " + "  ".join(f"{name:{cell}}" for name in names))
    for i, (label, _) in enumerate(columns[0]):
        print(f"{label:{width}}  " + "  ".join(f"{column[i][1]:{cell}}" for column in columns))


if __name__ == "__main__":
    sys.exit(main())
