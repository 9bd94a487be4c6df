#!/usr/bin/python3
"""POST bodies that nest far deeper than any configuration, sent to a running
wallhost: every change route answers 400 and stores nothing, the server
lives on, and its data files load again, whole, after a restart."""
import glob
import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_wallhost import PASSWORD, USER, WallHost, curl_status  # noqa: E402

AUTH = "%s:%s" % (USER, PASSWORD)

ROUTES = (
    ("updateLayoutConfig", "LayoutConfig"),
    ("setWindowConfig", "WindowConfig"),
    ("updateWindowConfig", "WindowConfig"),
    ("display", "WindowConfig"),
    ("Monitor/setWindowConfig", "WindowConfig"),
)

KEPT = ('<WindowConfig><Screens><Screen id="2"><Windows><Window id="7"><Connection type="cms:device">'
        '<HostName>kept</HostName></Connection></Window></Windows></Screen></Screens></WindowConfig>')


def deep_body(root, depth):
    """A change for screen 1 whose window holds `depth` nested elements."""
    return ('<%s><Screens><Screen id="1"><Windows><Window id="1">%s%s</Window></Windows></Screen></Screens></%s>'
            % (root, "<a>" * depth, "</a>" * depth, root)).encode()


class DeepPosts(unittest.TestCase):
    def setUp(self):
        self.host = WallHost()
        self.addCleanup(self.host.remove)
        # Without an X display no monitor changes the screens meanwhile.
        self.host.start(keep_display=False)

    def post(self, route, body):
        return curl_status("--digest", "-u", AUTH, "-H", "Content-Type: text/xml", "--data-binary", "@-",
                           self.host.url("/Media/Dorivan/" + route), data=body)[0]

    def windows(self):
        code, body = curl_status("--digest", "-u", AUTH, self.host.url("/Media/Dorivan/getWindowConfig"))
        self.assertEqual(code, 200)
        return [(s.get("id"), [w.get("id") for w in s.iter("Window")]) for s in ET.fromstring(body).iter("Screen")]

    def assertAlive(self, after):
        code = self.host.process.poll()
        if code is not None:
            self.fail("wallhost ended (%s) after %s" % (code, after))

    def test_deep_posts_are_refused_and_the_data_loads_again(self):
        self.assertEqual(self.post("setWindowConfig", KEPT.encode()), 204)
        with open(self.host.screen_file, "rb") as f:
            stored = f.read()
        windows = self.windows()
        self.assertEqual(windows, [("1", []), ("2", ["7"]), ("3", [])])

        for depth in (20000, 300000):
            for route, root in ROUTES:
                with self.subTest(route=route, depth=depth):
                    self.assertEqual(self.post(route, deep_body(root, depth)), 400)
                    self.assertAlive("%s nested %d deep" % (route, depth))
        self.assertEqual(self.windows(), windows)
        with open(self.host.screen_file, "rb") as f:
            self.assertEqual(f.read(), stored)

        # A restart reads back every data file as it was.
        self.host.stop()
        self.host.start(keep_display=False)
        self.assertEqual(self.windows(), windows)
        self.assertEqual(glob.glob(os.path.join(self.host.data, "*.bad*")), [])
        for name in ("ScreenConfig.xml", "UserConfig.xml"):
            path = os.path.join(self.host.data, name)
            self.assertEqual(subprocess.run(["xmllint", "--noout", path]).returncode, 0, name)
        # And it goes on taking changes of the usual depth.
        self.assertEqual(self.post("setWindowConfig", KEPT.replace('id="7"', 'id="8"').encode()), 204)
        self.assertEqual(self.windows(), [("1", []), ("2", ["8"]), ("3", [])])


if __name__ == "__main__":
    unittest.main()
