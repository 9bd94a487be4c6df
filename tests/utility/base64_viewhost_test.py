#!/usr/bin/python3
"""EncodeBase64 and DecodeBase64 of the utility control, in viewhost, against
the project's wall server sharing one registry file with a key setting of
its own: the server signs the administrator in with a stored password the
control made, and the stored forms the server writes for window passwords
are the control's forms of the same passwords, which the control reads back."""
import json
import os
import queue
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
from api_wallhost import PipeListener, WallHost, curl_status  # noqa: E402

BUILD = os.environ.get("DORIVAN_BINARY_DIR", os.path.join(HERE, "../../build"))
VIEWHOST = os.path.join(BUILD, "bin", "viewhost")
KORVANE = os.path.join(BUILD, "lib", "libkorvane.so")
CLSID = "{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}"
KEY = "Zq8!mW3#pL0$tR6x"
ADMIN_PASSWORD = "Adm1n&<pw>"
PASSWORDS = ["a", "7", "p&w<1", 'x"y\\z', "P\u00e4sswort \u00fcber", "long-" + "0123456789" * 30]
WAIT = 40.0  # a bound for a loaded machine


def registry_text(values):
    rows = "".join('<Value name="%s" type="REG_SZ">%s</Value>' % (name, value.replace("&", "&amp;").replace("<", "&lt;"))
                   for name, value in values.items())
    return '<Registry><Key name="HKLM\\SOFTWARE\\Dorivan\\Settings">%s</Key></Registry>' % rows


def call_text(name, *texts):
    return "%s(%s)" % (name, ", ".join('"%s"' % t.replace("\\", "\\\\").replace('"', '\\"') for t in texts))


class Control:
    """The utility control in viewhost; calls are lines on its input, results JSON lines on its output."""

    def __init__(self, env):
        args = [VIEWHOST, "--headless", "--json", "--exit-after=300000", "--library=" + KORVANE, "--class=" + CLSID]
        self.process = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, encoding="utf-8")
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def call(self, name, *texts):
        self.process.stdin.write(call_text(name, *texts) + "\n")
        self.process.stdin.flush()
        deadline = time.time() + WAIT
        while time.time() < deadline:
            item = self.lines.get(timeout=max(0.05, deadline - time.time()))
            if item is None:
                raise AssertionError("viewhost ended: %s" % self.process.stderr.read())
            if item.get("call") == name:
                return item["result"]
        raise AssertionError("no answer to %s" % name)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        self.reader.join(timeout=30)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


class StoredFormsAgainstTheWallServer(unittest.TestCase):
    def setUp(self):
        self.host = WallHost()
        self.registry = os.path.join(self.host.dir, "root", "registry.xml")
        os.makedirs(os.path.dirname(self.registry), exist_ok=True)
        with open(self.registry, "w") as f:
            f.write(registry_text({"PasswordKey": KEY}))
        self.control = Control(self.host.env(keep_display=False))
        self.pipes = []

    def tearDown(self):
        self.control.stop()
        for p in self.pipes:
            p.close()
        self.host.remove()

    def test_both_read_each_others_forms(self):
        # The control's form of the administrator's password becomes the
        # server's setting; the server then signs the administrator in.
        admin_stored = self.control.call("EncodeBase64", ADMIN_PASSWORD)
        self.assertEqual(self.control.call("DecodeBase64", admin_stored), ADMIN_PASSWORD)
        with open(self.registry, "w") as f:
            f.write(registry_text({"PasswordKey": KEY, "AdminPassword": admin_stored}))
        self.host.start(keep_display=False)
        self.pipes = [PipeListener(self.host, n) for n in (1, 2, 3)]
        auth = "admin:" + ADMIN_PASSWORD
        code, _ = curl_status("--digest", "-u", auth, self.host.url("/Media/Dorivan/getScreenList"))
        self.assertEqual(code, 200)
        code, _ = curl_status("--digest", "-u", "admin:a", self.host.url("/Media/Dorivan/getScreenList"))
        self.assertEqual(code, 401)

        # Window passwords posted in clear are stored by the server in the
        # form the control makes, and the control reads the server's forms.
        windows = "".join(
            '<Window id="%d"><Connection type="cms:device"><HostName>h</HostName><Password>%s</Password>'
            '</Connection></Window>' % (i + 1, p.replace("&", "&amp;").replace("<", "&lt;"))
            for i, p in enumerate(PASSWORDS))
        body = ('<WindowConfig><Screens><Screen id="2"><Windows>%s</Windows></Screen></Screens></WindowConfig>'
                % windows).encode("utf-8")
        code, _ = curl_status("--digest", "-u", auth, "-H", "Content-Type: text/xml", "--data-binary", "@-",
                              self.host.url("/Media/Dorivan/Monitor/setWindowConfig"), data=body)
        self.assertEqual(code, 204)
        stored = {}
        for screen in ET.parse(self.host.screen_file).getroot().iter("Screen"):
            if screen.get("id") == "2":
                for window in screen.iter("Window"):
                    password = window.find(".//Password")
                    self.assertEqual(password.get("encode"), "des-v1")
                    stored[int(window.get("id"))] = password.text
        self.assertEqual(len(stored), len(PASSWORDS))
        for i, clear in enumerate(PASSWORDS):
            with self.subTest(password=clear):
                self.assertEqual(self.control.call("EncodeBase64", clear), stored[i + 1])
                self.assertEqual(self.control.call("DecodeBase64", stored[i + 1]), clear)


if __name__ == "__main__":
    unittest.main()
