#!/usr/bin/python3
"""Stored screen documents that nest far deeper than a thread's stack, read
and changed through the wall API of a running wallhost: every answer comes
whole (the JSON one read back by a real parser) and the server lives on.
Such a file is not something the API writes; an administrator's editor or an
older release can leave one."""
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_wallhost import PASSWORD, USER, WallHost, curl_status  # noqa: E402

DEPTH = 300000
CHAIN = "<a>" * DEPTH + "</a>" * DEPTH
# The same as the server writes it back.
WRITTEN_CHAIN = "<a>" * (DEPTH - 1) + "<a/>" + "</a>" * (DEPTH - 1)


def screen(windows):
    return ('<Screen id="1" name="\\\\.\\DISPLAY1" primary="false" status="0" enable="true" layoutproto="" '
            'sequence="1" rect="0,0,1920,1080"><Windows>%s</Windows></Screen>' % windows)


DEEP_WINDOW = ('<Window id="1"><Connection type="cms:device"><HostName>h</HostName></Connection>'
               '<Extra>%s</Extra></Window><Window id="2"/>' % CHAIN)
DEEP_PASSWORD = ('<Window id="1"><Connection type="cms:device"><HostName>h</HostName>'
                 '<Password encode="des-v1">%s</Password></Connection></Window>' % CHAIN)


def parse_deep_json(text):
    """json.loads with room for the nesting: the parser recurses in C, so it
    runs on a thread with a large stack and a raised recursion limit. The
    value, or the exception it raised."""
    outcome = {}

    def run():
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(DEPTH * 3 + 1000)
        try:
            outcome["value"] = json.loads(text)
        except (ValueError, RecursionError) as error:
            outcome["error"] = error
        finally:
            sys.setrecursionlimit(limit)

    size = threading.stack_size(512 << 20)
    try:
        worker = threading.Thread(target=run)
        worker.start()
    finally:
        threading.stack_size(size)
    worker.join()
    return outcome.get("value", outcome.get("error"))


class DeepDocuments(unittest.TestCase):
    def serve(self, windows):
        self.host = WallHost(screens=screen(windows))
        self.addCleanup(self.host.remove, False)
        self.host.start()

    def get(self, path):
        return curl_status("--digest", "-u", "%s:%s" % (USER, PASSWORD), self.host.url(path))

    def assertAlive(self, after):
        code = self.host.process.poll()
        if code is not None:
            self.fail("wallhost ended (%s) after %s" % ("signal %d" % -code if code < 0 else "exit %d" % code, after))

    def assertStoredDeep(self):
        status, body = self.get("/Media/Dorivan/getWindowConfig?screenid=1")
        self.assertAlive("getWindowConfig")
        self.assertEqual(status, 200)
        levels = body.count(b"<a>") + body.count(b"<a/>")
        if levels != DEPTH:
            self.skipTest("the server does not keep a document this deep (%d levels read back)" % levels)

    def test_window_config_as_json(self):
        self.serve(DEEP_WINDOW)
        status, body = self.get("/Media/Dorivan/getWindowConfig?screenid=1&response_format=json")
        self.assertAlive("getWindowConfig as JSON")
        self.assertEqual(status, 200)
        chain = '"Extra":' + '{"a":' * DEPTH + '""' + '}' * DEPTH
        self.assertIn(chain.encode(), body)
        value = parse_deep_json(body.decode("utf-8"))
        if isinstance(value, Exception):
            self.fail("not JSON: %s" % value)
        window = value["WindowConfig"]["Screens"]["Screen"]["Windows"]["Window"][0]
        level, node = 0, window["Extra"]
        while isinstance(node, dict):
            node = node["a"]
            level += 1
        self.assertEqual((level, node), (DEPTH, ""))
        self.assertEqual(window["Connection"]["HostName"], "h")

    def test_window_config_as_xml(self):
        self.serve(DEEP_WINDOW)
        self.assertStoredDeep()
        status, body = self.get("/Media/Dorivan/getWindowConfig")
        self.assertAlive("getWindowConfig of every screen")
        self.assertEqual(status, 200)
        self.assertIn(("<Extra>" + WRITTEN_CHAIN + "</Extra>").encode(), body)

    def test_views_without_windows(self):
        self.serve(DEEP_WINDOW)
        self.assertStoredDeep()
        for path in ("/Media/Dorivan/getScreenList", "/Media/Dorivan/getLayoutConfig?screenid=1"):
            with self.subTest(path):
                status, body = self.get(path)
                self.assertAlive(path)
                self.assertEqual(status, 200)
                self.assertNotIn(b"<a>", body)

    def test_deleting_the_deep_window(self):
        self.serve(DEEP_WINDOW)
        self.assertStoredDeep()
        status, _ = self.get("/Media/Dorivan/deleteWindowConfig?screenid=1&windowid=1")
        self.assertAlive("deleteWindowConfig of the deep window")
        self.assertEqual(status, 204)
        status, body = self.get("/Media/Dorivan/getWindowConfig?screenid=1")
        self.assertEqual(status, 200)
        self.assertNotIn(b"<a>", body)
        self.assertIn(b'<Window id="2"', body)

    def test_passwords_in_clear(self):
        self.serve(DEEP_PASSWORD)
        self.assertStoredDeep()
        status, body = self.get("/Media/Dorivan/getWindowConfig?screenid=1&decode=1")
        self.assertAlive("getWindowConfig with passwords in clear")
        self.assertEqual(status, 200)
        self.assertIn(b"<HostName>h</HostName>", body)


if __name__ == "__main__":
    unittest.main()
