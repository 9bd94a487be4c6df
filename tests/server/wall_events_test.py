#!/usr/bin/python3
"""Events pushed to /Media/Message subscribers, read by `curl -N` from a
running wallhost: the screen status after a change, the live check, and a
second subscriber served after the first has left."""
import os
import re
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wallhost import WallHost  # noqa: E402

WINDOWS = ('<WindowConfig><Screens><Screen id="1"><Windows><Window id="1"><Connection>'
           '<HostName>10.0.0.1</HostName><Password>pw</Password></Connection></Window></Windows>'
           '</Screen></Screens></WindowConfig>')


class Subscriber:
    """`curl -N` on /Media/Message; its output is collected on a thread."""

    def __init__(self, server, auth):
        self.data = b""
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            ["curl", "-N", "-s", "-i", "-u", "admin:a", *auth, server.url("/Media/Message")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = self.process.stdout.read1(65536)
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            return self.data

    def wait_for(self, pattern, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if re.search(pattern, self.text(), re.S):
                return True
            time.sleep(0.02)
        return False

    def stream(self):
        """The 200 answer's boundary and every pushed part, each checked whole."""
        data = self.text()
        head = data.rfind(b"HTTP/1.1 200 OK")
        assert head >= 0, data
        end = data.index(b"\r\n\r\n", head)
        boundary = re.search(rb"boundary=(\S+)", data[head:end]).group(1)
        rest = data[end + 4:]
        delimiter = b"--" + boundary + b"\r\n"
        assert rest.startswith(delimiter), rest[:80]
        rest = rest[len(delimiter):]
        parts = []
        while rest:
            m = re.match(rb"Content-Type: text/xml\r\nContent-Length: (\d+)\r\n\r\n", rest)
            if not m:
                break
            length = int(m.group(1))
            body = rest[m.end():m.end() + length]
            tail = rest[m.end() + length:m.end() + length + 2 + len(delimiter)]
            if len(body) < length or len(tail) < 2 + len(delimiter):
                break  # still arriving
            assert tail == b"\r\n" + delimiter, tail
            parts.append(ET.fromstring(body))
            rest = rest[m.end() + length + 2 + len(delimiter):]
        return parts

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)
        self.reader.join(timeout=10)
        self.process.stdout.close()


def event_ids(parts):
    return [p.find("Event").get("id") for p in parts]


class Events(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WallHost(screens='<Screen id="1" layoutproto="1x1"><Windows/></Screen>', authentication=(1, 1),
                              prefix="dorivan-events-")
        cls.server.start(keep_display=False)  # no X display: no monitor
        # Basic when the server takes it, else Digest: the events are the subject here.
        probe = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--basic", "-u", "admin:a",
                                cls.server.url("/Media/Dorivan/getScreenList")], capture_output=True)
        cls.auth = ["--basic"] if probe.stdout == b"200" else ["--digest"]

    @classmethod
    def tearDownClass(cls):
        cls.server.remove()

    def post_change(self):
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", "admin:a", *self.auth,
                              "-H", "Content-Type: text/xml", "--data", WINDOWS,
                              self.server.url("/Media/Dorivan/Monitor/setWindowConfig")],
                             capture_output=True, timeout=30)
        self.assertEqual(out.stdout, b"204")

    def test_status_live_check_and_a_later_subscriber(self):
        first = Subscriber(self.server, self.auth)
        try:
            self.assertTrue(first.wait_for(rb"multipart/x-mixed-replace; boundary=\S+\r\n"), first.text())
            self.post_change()
            self.assertTrue(first.wait_for(rb"Dorivan:ScreenStatus"), first.text())
            # The live check comes every 10 s, each followed by a screen status.
            self.assertTrue(first.wait_for(rb'id="LiveCheck"', timeout=25), first.text())
            self.assertTrue(first.wait_for(rb'id="LiveCheck".*Dorivan:ScreenStatus', timeout=10), first.text())
            parts = first.stream()
            ids = event_ids(parts)
            self.assertIn("Dorivan:ScreenStatus", ids)
            self.assertIn("LiveCheck", ids)
            for part in parts:
                self.assertEqual(part.tag, "Message")
                self.assertEqual(part.get("type"), "Event")
                self.assertRegex(part.get("Time"), r"^\d+\.\d{1,3}$")
                int(part.get("Bias"))
                int(part.get("DaylightBias"))
            status = parts[ids.index("Dorivan:ScreenStatus")].find("Event")
            self.assertEqual(status.get("type"), "Status")
            screens = status.find("Screens").findall("Screen")
            self.assertEqual([s.get("id") for s in screens], ["1"])
            self.assertIsNone(screens[0].find("Windows"))
        finally:
            first.stop()
        # The last subscriber has gone; the channel still serves the next one.
        time.sleep(0.2)
        second = Subscriber(self.server, self.auth)
        try:
            self.assertTrue(second.wait_for(rb"multipart/x-mixed-replace; boundary=\S+\r\n"), second.text())
            self.post_change()
            self.assertTrue(second.wait_for(rb"Dorivan:ScreenStatus"), second.text())
            self.assertIn("Dorivan:ScreenStatus", event_ids(second.stream()))
        finally:
            second.stop()


if __name__ == "__main__":
    unittest.main()
