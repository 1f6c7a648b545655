"""Runs the fake SwitchBot Cloud API (tests/fixtures/fake_switchbot_api.py) for end-to-end tests,
with certificates made for the run."""

import json
import os
import ssl
import subprocess
import tempfile
import urllib.request

FIXTURES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                         "fixtures"))


class FakeCloud:
    def __init__(self, token="tok", secret="sec"):
        self.dir = tempfile.TemporaryDirectory(prefix="talviq-cloud-")
        subprocess.run(["sh", os.path.join(FIXTURES, "make_test_certs.sh"), self.dir.name],
                       check=True)
        self.ca = os.path.join(self.dir.name, "ca.pem")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FIXTURES, "fake_switchbot_api.py"),
             "--cert", os.path.join(self.dir.name, "server.pem"),
             "--key", os.path.join(self.dir.name, "server.key"),
             "--token", token, "--secret", secret],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline())
        self.base = f"https://127.0.0.1:{self.port}"
        self._tls = ssl.create_default_context(cafile=self.ca)

    def env(self):
        return {"TALVIQ_SWITCHBOT_API_BASE": self.base + "/v1.1",
                "TALVIQ_SWITCHBOT_CA_FILE": self.ca}

    def control(self, **command):
        request = urllib.request.Request(self.base + "/_control",
                                         data=json.dumps(command).encode(), method="POST")
        with urllib.request.urlopen(request, context=self._tls, timeout=10) as reply:
            return json.load(reply)

    def status_reply(self, device_id, body, **reply):
        """Every status request for the device is answered with this body from now on."""
        self.control(action="set", path=f"/v1.1/devices/{device_id}/status",
                     json={"statusCode": 100, "body": body, "message": "success"}, **reply)

    def requests(self):
        with urllib.request.urlopen(self.base + "/_requests", context=self._tls,
                                    timeout=10) as reply:
            return json.load(reply)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.dir.cleanup()
