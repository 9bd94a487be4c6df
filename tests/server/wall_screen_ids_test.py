#!/usr/bin/python3
"""Screens of any id on a running wallhost: a data file with screens 0, 5, 300
and 100000 survives the start and later changes whole, the API reads them,
the inbound pipe stores a screen 300, and display programs (a fake one that
records its arguments) are started for screens 1 to 256 only."""
import os
import signal
import socket
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_wallhost import PASSWORD, USER, WallHost, curl_status  # noqa: E402

AUTH = "%s:%s" % (USER, PASSWORD)

SCREENS = "".join(
    '<Screen id="%s" name="screen %s" primary="false" status="0" enable="true" layoutproto="%s" sequence="1" '
    'rect="0,0,10,10"><Windows>%s</Windows></Screen>' % (n, n, layout, windows)
    for n, layout, windows in (
        ("0", "zero", '<Window id="1"><Connection type="cms:device"><HostName>h0</HostName></Connection></Window>'),
        ("5", "five", ""),
        ("300", "far", '<Window id="2"><Connection><HostName>h300</HostName></Connection></Window>'),
        ("100000", "farther", "")))

# Records its arguments, one line per start, and stays up without listening.
FAKE_PROGRAM = """#!/bin/sh
printf '%s\n' "$*" >> "$(dirname "$0")/starts.log"
exec sleep 60 </dev/null >/dev/null 2>&1
"""


def canonical(text):
    """The content of an XML text, its layout aside."""
    return ET.canonicalize(xml_data=text, strip_text=True)


def wait_for(condition, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    return condition()


class ScreenIds(unittest.TestCase):
    def setUp(self):
        self.host = WallHost(screens=SCREENS)
        program = os.path.join(self.host.dir, "vantrel")
        with open(program, "w") as f:
            f.write(FAKE_PROGRAM)
        os.chmod(program, 0o755)
        # Without an X display no monitor adds or changes a screen.
        self.host.start(keep_display=False)

    def tearDown(self):
        try:
            self.host.stop()
        finally:
            subprocess_kill_fakes(self.host.dir)
            self.host.remove()

    def get(self, target):
        return curl_status("--digest", "-u", AUTH, self.host.url("/Media/Dorivan/" + target))

    def post(self, route, body):
        return curl_status("--digest", "-u", AUTH, "-H", "Content-Type: text/xml", "--data-binary", body,
                           self.host.url("/Media/Dorivan/" + route))

    def stored(self):
        with open(self.host.screen_file) as f:
            return f.read()

    def starts(self):
        path = os.path.join(self.host.dir, "starts.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.split() for line in f if line.strip()]

    def ids(self, text):
        return [s.get("id") for s in ET.fromstring(text).iter("Screen")]

    def test_the_file_survives_the_start_and_a_change_whole(self):
        original = "<ScreenConfig><Screens>%s</Screens></ScreenConfig>" % SCREENS
        self.assertEqual(canonical(self.stored()), canonical(original))
        body = ('<LayoutConfig><Screens><Screen id="5" layoutproto="5x5"/></Screens></LayoutConfig>')
        self.assertEqual(self.post("updateLayoutConfig", body)[0], 204)
        stored = self.stored()
        self.assertEqual(self.ids(stored), ["0", "5", "300", "100000"])
        self.assertEqual(canonical(stored), canonical(original.replace(
            'layoutproto="five"', 'layoutproto="5x5" enlargewindow="0:0"')))

    def test_reads(self):
        code, body = self.get("getScreenList?screenid=300")
        self.assertEqual(code, 200)
        self.assertEqual(self.ids(body), ["0", "5", "300", "100000"])
        code, body = self.get("getScreenConfig?screenid=300")
        self.assertEqual(code, 200)
        self.assertEqual(self.ids(body), ["300"])
        self.assertIn(b"h300", body)
        self.assertEqual(self.get("getScreenConfig?screenid=301")[0], 500)
        code, body = self.get("getWindowConfig?screenid=100000")
        self.assertEqual((code, self.ids(body)), (200, ["100000"]))
        # Screen 0 shows in the whole-table views only.
        code, body = self.get("getWindowConfig?screenid=0")
        self.assertEqual((code, self.ids(body)), (200, ["0", "5", "300", "100000"]))

    def test_a_change_for_screen_300_is_stored_and_starts_no_program(self):
        self.assertEqual(self.get("enlargeWindow?screenid=300&windowid=2")[0], 204)
        body = ('<WindowConfig><Screens>'
                '<Screen id="300"><Windows><Window id="7"><Connection><HostName>h</HostName></Connection></Window>'
                '</Windows></Screen>'
                '<Screen id="5"><Windows/></Screen>'
                '</Screens></WindowConfig>')
        self.assertEqual(self.post("setWindowConfig", body)[0], 204)
        windows = ET.fromstring(self.stored()).find(".//Screen[@id='300']/Windows")
        self.assertEqual([w.get("id") for w in windows], ["7"])
        # Starts run in the order they were asked for: once screen 5's
        # program is up, one for screen 300, asked for before it, would be too.
        self.assertTrue(wait_for(lambda: self.starts()))
        self.assertEqual(self.starts(), [["5", "\\\\.\\Pipe\\WallPipe5"]])

    def test_the_inbound_pipe_stores_screen_300(self):
        path = os.path.join(self.host.pipes, "WallServerPipe")
        self.assertTrue(wait_for(lambda: os.path.exists(path)))
        message = ('UPDATE,<ScreenInfo><Screens><Screen id="300" name="inbound" primary="yes" sequence="2" '
                   'rect="0,0,800,600"/><Screen id="7" name="seven"/></Screens></ScreenInfo>')
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as sock:
            sock.connect(path)
            sock.send(message.encode())
        self.assertTrue(wait_for(lambda: 'name="seven"' in self.stored()))
        stored = ET.fromstring(self.stored())
        self.assertEqual(self.ids(self.stored()), ["0", "5", "7", "300", "100000"])
        far = stored.find(".//Screen[@id='300']")
        self.assertEqual((far.get("name"), far.get("primary"), far.get("status")), ("inbound", "true", "1"))
        self.assertEqual([w.get("id") for w in far.find("Windows")], ["2"])
        code, body = self.get("getScreenConfig?screenid=300")
        self.assertEqual(code, 200)
        self.assertIn(b'name="inbound"', body)
        self.assertEqual(self.starts(), [])


def subprocess_kill_fakes(folder):
    """Ends the fake programs still sleeping (their parent, wallhost, is gone)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
            with open("/proc/%s/environ" % pid, "rb") as f:
                environ = f.read()
        except OSError:
            continue
        if args[:2] == [b"sleep", b"60"] and ("DORIVAN_HOST_DIR=%s" % folder).encode() in environ:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass


if __name__ == "__main__":
    unittest.main()
