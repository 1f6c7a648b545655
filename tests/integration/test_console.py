"""The browser console at http://127.0.0.1:8802/: its endpoints, then the page in real
headless Chromium against the daemon on virtual devices."""

import asyncio
import json
import os
import socket
import statistics
import unittest

from cdp_client import Browser, Page, find_chromium
from daemon_harness import Daemon, connect, http_exchange, run

SIM_ENV = {"TALVIQ_BLE_BACKEND": "sim", "TALVIQ_SIM_DEVICES": "3"}
OWN_HOST = b"Host: 127.0.0.1:8802\r\n"
CONSOLE_PATHS = (b"/", b"/console.js", b"/console.css", b"/favicon.svg", b"/api/status",
                 b"/api/log")
SCREENSHOT_DIR = os.environ.get("TALVIQ_SCREENSHOT_DIR", "../../build/screenshots")


def get(path, headers=b""):
    return http_exchange(b"GET " + path + b" HTTP/1.1\r\n" + headers + b"\r\n")


def head_of(response):
    return response.split(b"\r\n\r\n", 1)[0]


def read_events(sock, until, limit=2 << 20):
    """What the log stream sends, until `until` has arrived."""
    received = b""
    while until not in received and len(received) < limit:
        chunk = sock.recv(65536)
        if not chunk:
            break
        received += chunk
    return received.decode("utf-8")


class ConsoleEndpoints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        config = json.dumps({"switchbot": {"token": "tok-9f8e7d", "secret": "sec-1a2b3c",
                                           "device_id": "D1", "enabled": False}})
        cls.daemon = Daemon(config=config, env=SIM_ENV)
        cls.daemon.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.daemon.close()

    def test_only_its_own_host_gets_an_answer_and_none_is_readable_cross_origin(self):
        refused = {
            b"": b"421",                                        # no Host at all
            b"Host: rebound.example:8802\r\n": b"421",          # DNS rebinding
            b"Host: 127.0.0.1:8801\r\n": b"421",
            OWN_HOST + b"Origin: https://evil.example\r\n": b"403",
            OWN_HOST + b"Sec-Fetch-Site: cross-site\r\n": b"403",
        }
        for path in CONSOLE_PATHS:
            for headers, status in refused.items():
                if path == b"/" and b"Sec-Fetch-Site" in headers:
                    continue  # a link from another site may open the page itself
                response = get(path, headers)
                self.assertTrue(response.startswith(b"HTTP/1.1 " + status), (path, headers))
                self.assertNotIn(b"Access-Control-Allow-Origin", head_of(response))
        for path in CONSOLE_PATHS[:-1]:
            for host in (OWN_HOST, b"Host: localhost:8802\r\n"):
                head = head_of(get(path, host))
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), (path, head))
                self.assertNotIn(b"Access-Control-Allow-Origin", head)
                self.assertIn(b"\r\nContent-Security-Policy: default-src 'self'; connect-src 'self' "
                              b"ws://127.0.0.1:8801 ws://localhost:8801;", head)
        # The motion state stays readable from any page, whatever its Host.
        self.assertIn(b"\r\nAccess-Control-Allow-Origin: *\r\n", get(b"/motion"))

    def test_status_document(self):
        status = json.loads(get(b"/api/status", OWN_HOST).split(b"\r\n\r\n", 1)[1])
        self.assertEqual(list(status)[:5], ["version", "uptime_sec", "active", "clients",
                                            "adapters"])
        self.assertEqual(status["adapters"], [])
        self.assertEqual(status["motion"]["device_id"], "D1")
        self.assertIn("touches", status["counters"])
        self.assertNotIn("tok-9f8e7d", json.dumps(status))

    def test_the_log_stream_starts_with_the_last_200_lines_and_hides_credentials(self):
        # Each refused origin is a warning of its own; one carries the token.
        async def refused_origins():
            for i in range(230):
                try:
                    async with connect(origin=f"https://page{i}.example"):
                        pass
                except Exception:
                    pass
            try:
                async with connect(origin="https://tok-9f8e7d.example"):
                    pass
            except Exception:
                pass
        run(refused_origins())
        self.daemon.wait_for_log("WS origin refused: https://tok-9f8e7d.example")

        with socket.create_connection(("127.0.0.1", 8802), timeout=10) as s:
            s.sendall(b"GET /api/log HTTP/1.1\r\n" + OWN_HOST + b"\r\n")
            text = read_events(s, b"[hidden].example\n\n")
        head, body = text.split("\r\n\r\n", 1)
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream"))
        self.assertNotIn("Access-Control-Allow-Origin", head)
        events = [e for e in body.split("\n\n") if e.startswith("id: ")]
        self.assertEqual(len(events), 200)
        ids = [int(e.split("\n")[0][4:]) for e in events]
        self.assertEqual(ids, list(range(ids[0], ids[0] + 200)))
        self.assertIn("[WARNING] WS origin refused: https://[hidden].example", events[-1])
        self.assertNotIn("tok-9f8e7d", body)


@unittest.skipUnless(find_chromium(), "chromium is not installed (scripts/install-deps installs it)")
class ConsoleInChromium(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(env=SIM_ENV)
        self.addCleanup(self.daemon.close)
        self.daemon.wait_ready()
        self.browser = Browser(find_chromium())
        self.addCleanup(self.browser.close)

    def test_live_devices_touches_log_and_a_confirmed_power_off(self):
        run(self.walk_through(), timeout=120)

    async def walk_through(self):
        page = await Page.open(self.browser)
        try:
            await self.watch(page)
            # Under its other name, the page and its bridge connection work alike.
            await page.navigate("http://localhost:8802/")
            await page.wait_for("document.getElementById('bridge').textContent"
                                ".startsWith('connected (ws://localhost:8801)')")
            await page.navigate("http://127.0.0.1:8802/")
            await page.wait_for("document.getElementById('bridge').className === 'good'",
                                what="the bridge connection")
            await page.wait_for("document.getElementById('version').textContent !== '–'",
                                what="the status document")

            await page.evaluate("document.querySelector('[data-action=connect_known]').click()")
            await page.wait_for("document.querySelectorAll('#devices tbody tr').length === 3",
                                timeout=15, what="three device rows")
            await page.wait_for("[...document.querySelectorAll('#devices td.link')]"
                                ".every((td) => td.textContent === '✓ linked')")

            await self.check_instant_touch(page)
            await page.wait_for("[...document.querySelectorAll('#log div')].some("
                                "(d) => d.textContent.includes('✓ Connected $vyra-1 (#1)'))",
                                what="the connect lines in the log")

            await page.evaluate("document.querySelector('tr[data-number=\"2\"] "
                                "button.power-off').click()")
            await page.wait_for("document.getElementById('confirm').open")
            await page.evaluate("document.getElementById('confirm-ok').click()")
            ack = await page.wait_for(
                "[...document.querySelectorAll('#action-log li')].map((li) => li.textContent)"
                ".find((t) => t.includes('power off #2:') && !t.endsWith('…'))",
                what="the power-off acknowledgement")
            self.assertIn("power off #2: ✓ acknowledged (ok: true)", ack)
            await page.wait_for("!document.querySelector('tr[data-number=\"2\"]')",
                                what="device 2 to leave the table")
            self.daemon.wait_for_log("Power-off sent")

            await page.evaluate("document.querySelector('[data-action=battery_request]').click()")
            await page.wait_for("[...document.querySelectorAll('#action-log li')]"
                                ".some((li) => li.textContent.includes('battery levels: ✓'))",
                                what="the battery request's acknowledgement")
            await page.wait_for("document.querySelector('tr[data-number=\"1\"] td.battery')"
                                ".textContent.includes('%')", what="device 1's battery level")

            await page.evaluate("document.getElementById('log').scrollTop = 1e9")
            os.makedirs(SCREENSHOT_DIR, exist_ok=True)
            shot = os.path.join(SCREENSHOT_DIR, "console.png")
            await page.screenshot(shot)
            print(f"\nscreenshot: {os.path.abspath(shot)}")
            self.assertGreater(os.path.getsize(shot), 10_000)

            self.assertEqual(page.problems(), [])
            self.assertEqual(await page.evaluate("window.__probe.violations"), [])
        finally:
            await page.close()

    async def watch(self, page):
        """Notes every touch message's arrival and every flash of a row, in the page's time,
        and every refusal of the page's security policy."""
        await page.send("Page.addScriptToEvaluateOnNewDocument", source="""
            window.__probe = { arrivals: [], flashes: [], violations: [], sockets: [] };
            document.addEventListener('securitypolicyviolation',
                (e) => window.__probe.violations.push(e.violatedDirective + ' ' + e.blockedURI));
            const NativeWebSocket = WebSocket;
            window.WebSocket = class extends NativeWebSocket {
              constructor(...args) {
                super(...args);
                window.__probe.sockets.push(this);
                this.addEventListener('message', (m) => {
                  if (m.data.includes('"device_touch"')) {
                    window.__probe.arrivals.push([performance.now(), JSON.parse(m.data)]);
                  }
                });
              }
            };
            new MutationObserver((records) => {
              for (const r of records) {
                if (r.target.className.includes('flash')) {
                  const time = r.target.querySelector('td.last-touch');
                  window.__probe.flashes.push([performance.now(), r.target.dataset.number,
                                               time && time.textContent]);
                }
              }
            }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'] });
        """)

    async def check_instant_touch(self, page):
        """The write of [238, 35, 0] makes device 1 report a touch at once: its row flashes and
        its time changes within a second. Ten rounds, timed in the page."""
        to_flash, to_arrival = [], []
        for _ in range(10):
            before = await page.evaluate(
                "document.querySelector('tr[data-number=\"1\"] td.last-touch').textContent")
            sent = await page.evaluate("""(() => {
                const ws = window.__probe.sockets.at(-1);
                const t = performance.now();
                ws.send(JSON.stringify({cmd: 'write', number: 1, bytes: [238, 35, 0]}));
                return t; })()""")
            found = await page.wait_for(f"""(() => {{
                const p = window.__probe;
                const a = p.arrivals.find(([t, e]) => t > {sent} && e.number === 1
                                          && e.raw.join() === '1,0,35,0');
                if (!a) return null;
                const f = p.flashes.find(([t, n]) => t >= a[0] && n === '1');
                return f ? [a[0], f[0], f[2]] : null; }})()""", timeout=5.0,
                                       what="the flash of row 1")
            arrived, flashed, shown = found
            self.assertLess(flashed - sent, 1000)
            # The time the row showed as it flashed: this touch's (another may follow it).
            self.assertNotEqual(shown, before)
            self.assertTrue(shown.endswith("(0.35 s)"), shown)
            to_arrival.append(flashed - arrived)
            to_flash.append(flashed - sent)
            await asyncio.sleep(0.9)  # the flash of 0.8 s is over
        print(f"\ntouch to flash, ms (10 rounds): message arrival → flash class "
              f"median {statistics.median(to_arrival):.2f}, max {max(to_arrival):.2f}; "
              f"write sent → flash median {statistics.median(to_flash):.2f}, "
              f"max {max(to_flash):.2f}")


if __name__ == "__main__":
    unittest.main()
