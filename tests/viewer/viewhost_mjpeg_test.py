#!/usr/bin/python3
"""viewhost under Xvfb against a camera's live MJPEG stream (ffmpeg's HTTP
server, run as a user would type it): the connect event comes out on
standard output and the screen shows the picture under the title bar, with
the letterbox bands of 704 x 480 in 400 x 316.

    viewhost_mjpeg_test.py <viewhost> <screenshot folder>
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xserver  # noqa: E402

VIEWHOST = sys.argv[1] if len(sys.argv) > 1 else "build/bin/viewhost"
SHOTS = sys.argv[2] if len(sys.argv) > 2 else ""
ALLOWANCE = 30.0  # bounds a wait on a loaded machine; judges no speed

INACTIVE_ROWS = [0x747474, 0x505050, 0x6D6D6D, 0x686868, 0x626262, 0x5C5C5C, 0x555555, 0x515151,
                 0x4C4C4C, 0x474747, 0x424242, 0x3D3D3D, 0x383838, 0x333333, 0x2E2E2E, 0x0C0C0C]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """ffmpeg serves one client: a probing connect would be that client."""
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        return any(f[1] == wanted and f[3] == "0A" for f in (line.split() for line in list(table)[1:]))


class ViewhostCamera(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="viewhost-mjpeg-")
        self.server = xserver.xvfb(self.folder, "800x600x24")
        if self.server.display is None:
            self.skipTest("Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=self.server.display, NO_AT_BRIDGE="1", DORIVAN_ROOT=self.folder,
                        DORIVAN_REGISTRY=os.path.join(self.folder, "registry.xml"), SDL_AUDIODRIVER="dummy")
        self.port = free_port()
        self.camera = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=704x480:rate=10",
             "-t", "60", "-c:v", "mjpeg", "-f", "mpjpeg", "-listen", "1",
             "http://127.0.0.1:%d/cam.mjpg" % self.port], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + ALLOWANCE
        while not listening(self.port):
            self.assertLess(time.monotonic(), deadline, "ffmpeg does not listen")
            time.sleep(0.05)
        self.process = None

    def tearDown(self):
        for child in (self.process, getattr(self, "camera", None)):
            if child and child.poll() is None:
                child.terminate()
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        if self.process:
            self.process.stdout.close()
            self.process.stderr.close()
        self.server.stop()
        subprocess.run(["rm", "-rf", self.folder])

    def window_origin(self, width=400, height=316):
        pattern = re.compile(r'"viewhost": \("viewhost" "Viewhost"\)\s+%dx%d\+(-?\d+)\+(-?\d+)' % (width, height))
        deadline = time.monotonic() + ALLOWANCE
        while time.monotonic() < deadline:
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, capture_output=True, text=True).stdout
            found = pattern.search(tree)
            if found:
                return int(found.group(1)), int(found.group(2))
            if self.process.poll() is not None:
                self.fail("viewhost ended: " + self.process.stderr.read())
            time.sleep(0.1)
        self.fail("no viewhost window")

    def grab(self, x, y, width, height):
        """The screen's pixels as 0xRRGGBB rows."""
        raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "%dx%d" % (width, height),
                              "-i", "%s+%d,%d" % (self.server.display, x, y), "-frames:v", "1", "-f", "rawvideo",
                              "-pix_fmt", "rgb24", "-"], env=self.env, capture_output=True, check=True).stdout
        return [[(raw[(r * width + c) * 3] << 16) | (raw[(r * width + c) * 3 + 1] << 8) | raw[(r * width + c) * 3 + 2]
                 for c in range(width)] for r in range(height)]

    def test_the_camera_picture_shows_under_the_title_bar(self):
        self.process = subprocess.Popen(
            [VIEWHOST, "--size=400x316", "ID=4", "MediaType=8", "MediaSource=127.0.0.1", "HttpPort=%d" % self.port,
             "URI=/cam.mjpg", "TitleBarText=Gate%20East"],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(self.process.stdout.readline().strip(), "OnConnect 4, 1")
        x, y = self.window_origin()
        deadline = time.monotonic() + ALLOWANCE
        while True:
            rows = self.grab(x, y, 400, 316)
            if rows[100][225] != 0 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        red, green, blue = rows[100][225] >> 16, (rows[100][225] >> 8) & 0xFF, rows[100][225] & 0xFF
        self.assertTrue(red > 200 and green > 200 and blue < 60, "the test pattern's yellow bar: %06x" % rows[100][225])
        for band_row in (20, 310):
            self.assertEqual(rows[band_row][200], 0x000000, "letterbox band at row %d" % band_row)
        self.assertEqual([rows[r][250] for r in range(16)], INACTIVE_ROWS, "the title bar over it")
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "400x316",
                            "-i", "%s+%d,%d" % (self.server.display, x, y), "-frames:v", "1", "-update", "1",
                            os.path.join(SHOTS, "viewhost-mjpeg.png")], env=self.env, check=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
