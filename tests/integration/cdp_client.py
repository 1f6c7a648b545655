"""A small client of Chromium's DevTools protocol: a headless browser of its own, one page."""

import asyncio
import base64
import itertools
import json
import os
import shutil
import subprocess
import tempfile
import time

import websockets

CHROMIUM_NAMES = ("chromium", "chromium-browser")


def find_chromium():
    for name in CHROMIUM_NAMES:
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    """Headless Chromium with a fresh profile; its DevTools port is the one it picked."""

    def __init__(self, binary, width=1280, height=900):
        # Chromium's helpers may still write into the profile as it goes.
        self.profile = tempfile.TemporaryDirectory(prefix="talviq-chromium-",
                                                   ignore_cleanup_errors=True)
        self.proc = subprocess.Popen(
            [binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-extensions", "--disable-dev-shm-usage",
             f"--user-data-dir={self.profile.name}", "--remote-debugging-port=0",
             f"--window-size={width},{height}", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.endpoint = self._wait_for_endpoint()

    def _wait_for_endpoint(self, timeout=30):
        path = os.path.join(self.profile.name, "DevToolsActivePort")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("chromium ended at start: " +
                                   self.proc.stderr.read().decode(errors="replace")[-2000:])
            try:
                with open(path, encoding="utf-8") as f:
                    port, browser_path = f.read().split("\n")[:2]
                return f"ws://127.0.0.1:{port.strip()}{browser_path.strip()}"
            except (FileNotFoundError, ValueError):
                time.sleep(0.05)
        raise RuntimeError("chromium did not say its DevTools port")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()
        self.profile.cleanup()


class Page:
    """One tab, attached in flat mode; its events are kept in order of arrival."""

    def __init__(self, connection, session):
        self._connection = connection
        self._session = session
        self.events = []

    @classmethod
    async def open(cls, browser):
        connection = await websockets.connect(browser.endpoint, max_size=None)
        page = cls(connection, None)
        page._ids = itertools.count(1)
        page._waiting = {}
        page._reader = asyncio.create_task(page._read())
        target = await page.send("Target.createTarget", url="about:blank")
        attached = await page.send("Target.attachToTarget", targetId=target["targetId"],
                                   flatten=True)
        page._session = attached["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            await page.send(f"{domain}.enable")
        return page

    async def _read(self):
        async for text in self._connection:
            message = json.loads(text)
            if "id" in message and message["id"] in self._waiting:
                self._waiting.pop(message["id"]).set_result(message)
            elif "method" in message and message.get("sessionId") == self._session:
                self.events.append(message)

    async def send(self, method, **params):
        message_id = next(self._ids)
        reply = asyncio.get_running_loop().create_future()
        self._waiting[message_id] = reply
        message = {"id": message_id, "method": method, "params": params}
        if self._session:
            message["sessionId"] = self._session
        await self._connection.send(json.dumps(message))
        result = await asyncio.wait_for(reply, 30)
        if "error" in result:
            raise RuntimeError(f"{method}: {result['error']}")
        return result["result"]

    async def evaluate(self, expression):
        """The value of a JavaScript expression (a promise is awaited)."""
        result = await self.send("Runtime.evaluate", expression=expression, awaitPromise=True,
                                 returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    async def wait_for(self, expression, timeout=10.0, what=None):
        """Waits until the expression is truthy in the page and gives its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = await self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what or expression}")
            await asyncio.sleep(0.02)

    async def navigate(self, url):
        await self.send("Page.navigate", url=url)
        await self.wait_for("document.readyState === 'complete'", what="the page to load")

    async def screenshot(self, path):
        shot = await self.send("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def problems(self):
        """Console errors, uncaught exceptions and log entries at error level, as texts."""
        found = []
        for event in self.events:
            method, params = event["method"], event["params"]
            if method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
                found.append("console: " + " ".join(str(a.get("value", a.get("description")))
                                                   for a in params["args"]))
            elif method == "Runtime.exceptionThrown":
                found.append("exception: " + json.dumps(params["exceptionDetails"])[:500])
            elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
                entry = params["entry"]
                found.append(f"log ({entry['source']}): {entry['text']}")
        return found

    async def close(self):
        self._reader.cancel()
        await self._connection.close()
