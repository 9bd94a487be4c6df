#!/usr/bin/python3
"""enlargeWindow on a running wallhost stores the enlargement before the
screen is told: when the store cannot be written, the client gets 500 and
the screen's pipe receives nothing; once it can, the command follows."""
import os
import socket
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_wallhost import PASSWORD, USER, PipeListener, WallHost, curl_status  # noqa: E402

AUTH = "%s:%s" % (USER, PASSWORD)


class EnlargeWindow(unittest.TestCase):
    def setUp(self):
        self.host = WallHost().start()
        self.pipe = PipeListener(self.host, 1)

    def tearDown(self):
        self.pipe.close()
        self.host.remove()

    def enlarge(self, query):
        return curl_status("--digest", "-u", AUTH, self.host.url("/Media/Dorivan/enlargeWindow" + query))[0]

    def messages_before_marker(self, marker):
        """What the pipe received before a message of our own: the listener
        takes its writers one at a time, in order."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as sock:
            sock.connect(self.pipe.path)
            sock.send(marker)
        got = self.pipe.wait(len(self.pipe.messages) + 1)
        self.assertIn(marker, got)
        return got[:got.index(marker)]

    def test_a_failed_save_is_500_and_tells_the_screen_nothing(self):
        os.rename(self.host.data, self.host.data + ".gone")  # the rewrite has nowhere to go
        try:
            self.assertEqual(self.enlarge("?screenid=1&windowid=3"), 500)
            self.assertEqual(self.messages_before_marker(b"marker"), [])
        finally:
            os.rename(self.host.data + ".gone", self.host.data)
        code, body = curl_status("--digest", "-u", AUTH, self.host.url("/Media/Dorivan/getLayoutConfig?screenid=1"))
        self.assertEqual(code, 200)
        self.assertIsNone(ET.fromstring(body).find(".//Screen").get("enlargewindow"))

        self.assertEqual(self.enlarge("?screenid=1&windowid=3"), 204)
        self.assertEqual(self.messages_before_marker(b"marker 2"), [b"marker", b"ENLARGEWINDOW,3"])
        screen = ET.parse(self.host.screen_file).getroot().find(".//Screen[@id='1']")
        self.assertEqual(screen.get("enlargewindow"), "1:3")


if __name__ == "__main__":
    unittest.main()
