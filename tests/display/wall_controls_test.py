#!/usr/bin/python3
# The wall end to end with live pictures: a window configuration with two
# camera windows posted with curl to the wall server reaches the screen's
# display program as the server's command, the test library lays the windows
# out as viewer controls, and both live pictures show on the screen.
#
#   wall_controls_test.py <vantrel> <wallhost> <screenshot folder>
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vantrel_controls_test as controls  # noqa: E402
import vantrel_test  # noqa: E402
import wall_display_test  # noqa: E402
import wallhost  # noqa: E402
from vantrel_test import START_ALLOWANCE, wait_for  # noqa: E402


class WallShowsCameras(wall_display_test.WallToDisplay):

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.host, "webroot", "Vantrel", "library", "libraries.js"), "w") as f:
            f.write(controls.library_text(self.recorder.port))

    def post(self, windows):
        body = ("<WindowConfig><Screens>%s</Screens></WindowConfig>" % controls.screen_config(windows))
        out = subprocess.run(["curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                              "--digest", "-u", "%s:%s" % (wall_display_test.USER, wall_display_test.PASSWORD),
                              "-H", "Content-Type: text/xml", "--data-binary", body,
                              "http://127.0.0.1:%d/Media/Dorivan/setWindowConfig" % self.port],
                             capture_output=True, text=True, env=self.env)
        return int(out.stdout or 0)

    def test_a_posted_window_configuration_shows_two_live_pictures(self):
        _, mjpeg_port = controls.mjpeg_camera(self)
        _, rtsp_port = controls.rtsp_camera(self)
        windows = [(1, "mjpeg", mjpeg_port, "/cam.mjpg"), (2, "rtsp", rtsp_port, "/cam")]
        # Nobody serves screen 1 yet: that command starts the display program
        # and reaches its page once the program listens (one post: the MJPEG
        # camera serves one viewer, so a second layout would lose it).
        self.assertEqual(self.post(windows), 204)
        records = lambda kind: [r for r in self.recorder.texts() if r.get("kind") == kind]  # noqa: E731
        self.assertTrue(wait_for(lambda: records("laid out"), START_ALLOWANCE), self.log())
        self.assertEqual(records("laid out")[0]["count"], 2)
        for box in ((40, 40, 320, 240), (440, 40, 320, 240)):
            state = wait_for(lambda: controls.picture_state(self, box) == (True, True, True), START_ALLOWANCE,
                             step=0.2)
            self.assertTrue(state, "no live picture over %r:\n%s" % (box, self.log()))
        self.screenshot("wall-controls-screen1.png")


if __name__ == "__main__":
    VANTREL, WALLHOST, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3]
    vantrel_test.VANTREL, vantrel_test.SHOTS = VANTREL, SHOTS
    wall_display_test.VANTREL, wall_display_test.WALLHOST, wall_display_test.SHOTS = VANTREL, WALLHOST, SHOTS
    wallhost.WALLHOST = WALLHOST
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)
