"""Starts the real talviq-daemon with a private configuration folder and talks to it."""

import asyncio
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time

import websockets

DAEMON = os.environ.get("TALVIQ_DAEMON", "../../build/bin/talviq-daemon")
WS_URL = "ws://127.0.0.1:8801"
HTTP_PORT = 8802


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise AssertionError(f"timed out waiting for {what}")


class Daemon:
    """One daemon process; its standard error is collected line by line."""

    def __init__(self, config=None, env=None, args=()):
        self.home = tempfile.TemporaryDirectory(prefix="talviq-it-")
        self.config_dir = os.path.join(self.home.name, "talviq")
        if config is not None:
            os.makedirs(self.config_dir)
            with open(os.path.join(self.config_dir, "config.json"), "w", encoding="utf-8") as f:
                f.write(config)
        full_env = dict(os.environ, XDG_CONFIG_HOME=self.home.name)
        full_env.pop("TALVIQ_ALLOWED_ORIGINS", None)
        full_env.update(env or {})
        self.proc = subprocess.Popen([DAEMON, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env)
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self._lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def log(self):
        with self._lock:
            return list(self.lines)

    def messages(self):
        """The log lines without their time stamps: '[INFO] text'."""
        return [line[20:] for line in self.log() if line[:2] == "20"]

    def wait_for_log(self, text, timeout=10.0):
        wait_until(lambda: any(text in line for line in self.log()), timeout, repr(text))

    def wait_ready(self):
        self.wait_for_log("Daemon idle.")

    def stop(self, sig=signal.SIGTERM, timeout=15.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.finish(timeout)

    def finish(self, timeout=15.0):
        self.proc.wait(timeout)
        self._reader.join(timeout)
        self.stdout = self.proc.stdout.read().decode("utf-8")
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.home.cleanup()


def http_exchange(request, port=HTTP_PORT):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(request)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def run(coro, timeout=30):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def connect(**kwargs):
    """Use as `async with connect() as ws` or `ws = await connect()`."""
    return websockets.connect(WS_URL, **kwargs)


def blocking_listener(port):
    """A socket that holds the port, as another program would."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen()
    return s


async def next_event(ws, name, timeout=20):
    """The next message whose event is `name`, as text; other events are passed over."""
    async def wait():
        while True:
            text = await ws.recv()
            if json.loads(text)["event"] == name:
                return text
    return await asyncio.wait_for(wait(), timeout)


async def no_message(ws, seconds=0.3):
    try:
        message = await asyncio.wait_for(ws.recv(), seconds)
    except asyncio.TimeoutError:
        return True
    raise AssertionError(f"unexpected message {message!r}")
