#!/usr/bin/python3
"""viewhost under a real X server: the control's title bar reaches the screen,
and the events it fires come out on standard output.

    viewhost_test.py <viewhost> <screenshot folder>
"""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xserver  # noqa: E402

VIEWHOST = sys.argv[1] if len(sys.argv) > 1 else "build/bin/viewhost"
SHOTS = sys.argv[2] if len(sys.argv) > 2 else ""
RECORDING_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pipeline", "peers",
                                "recording_server.py")
ALLOWANCE = 30.0  # bounds a wait on a loaded machine; judges no speed

INACTIVE_ROWS = [0x747474, 0x505050, 0x6D6D6D, 0x686868, 0x626262, 0x5C5C5C, 0x555555, 0x515151,
                 0x4C4C4C, 0x474747, 0x424242, 0x3D3D3D, 0x383838, 0x333333, 0x2E2E2E, 0x0C0C0C]


class ViewhostOnScreen(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="viewhost-")
        self.server = xserver.xvfb(self.folder, "800x600x24")
        if self.server.display is None:
            self.skipTest("Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=self.server.display, NO_AT_BRIDGE="1", DORIVAN_ROOT=self.folder,
                        DORIVAN_REGISTRY=os.path.join(self.folder, "registry.xml"))
        self.process = None

    def tearDown(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.server.stop()
        subprocess.run(["rm", "-rf", self.folder])

    def window_origin(self, width=400, height=316):
        """Where viewhost's shown window lies (GTK also makes a small unmapped
        leader window of the same name)."""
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

    def test_title_bar_reaches_the_screen(self):
        self.process = subprocess.Popen([VIEWHOST, "--size=400x316", "TitleBarText=Lobby%20North", "ID=3",
                                         "MediaType=1", "MediaSource=127.0.0.1"],
                                        env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        x, y = self.window_origin()
        deadline = time.monotonic() + ALLOWANCE
        while True:
            rows = self.grab(x, y, 400, 316)
            if [rows[r][250] for r in range(16)] == INACTIVE_ROWS or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual([rows[r][250] for r in range(16)], INACTIVE_ROWS)
        self.assertEqual(rows[200][200], 0x000000, "the idle video area is black")
        light = sum(1 for r in range(16) for c in range(5, 120) if (rows[r][c] & 0xFF) > 0xC0)
        self.assertGreater(light, 10, "the title text is drawn in white")
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "400x316",
                            "-i", "%s+%d,%d" % (self.server.display, x, y), "-frames:v", "1", "-update", "1",
                            os.path.join(SHOTS, "viewhost-idle.png")], env=self.env, check=True)

    def test_a_live_stream_shows_under_the_title_bar(self):
        """ffmpeg makes a clip, the recording-server peer streams it, viewhost
        shows it with its overlays and prints the connect event."""
        clip = os.path.join(self.folder, "clip.h264")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=704x480:rate=25",
                        "-t", "4", "-c:v", "libx264", "-bf", "0", "-g", "10", "-x264-params", "repeat-headers=1",
                        "-pix_fmt", "yuv420p", clip], check=True)
        peer = subprocess.Popen(["/usr/bin/python3", RECORDING_SERVER, "--log", os.path.join(self.folder, "peer.log"),
                                 "--lifetime", "60"], stdout=subprocess.PIPE, text=True)
        try:
            port = int(peer.stdout.readline().split()[1])
            env = dict(self.env, SDL_AUDIODRIVER="dummy")
            self.process = subprocess.Popen(
                [VIEWHOST, "--size=400x316", "ID=5", "MediaType=8", "MediaSource=127.0.0.1", "HttpPort=%d" % port,
                 "URI=/stream?clip=%s&pace=40&end=hold" % clip, "TitleBarText=Lobby%20North"],
                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertEqual(self.process.stdout.readline().strip(), "OnConnect 5, 1")
            x, y = self.window_origin()
            deadline = time.monotonic() + ALLOWANCE
            while True:
                rows = self.grab(x, y, 400, 316)
                if rows[160][200] != 0 or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertNotEqual(rows[160][200], 0x000000, "the picture")
            self.assertEqual(rows[20][200], 0x000000, "the letterbox band above it")
            self.assertEqual([rows[r][250] for r in range(16)], INACTIVE_ROWS, "the title bar over it")
            if SHOTS:
                os.makedirs(SHOTS, exist_ok=True)
                subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "400x316",
                                "-i", "%s+%d,%d" % (self.server.display, x, y), "-frames:v", "1", "-update", "1",
                                os.path.join(SHOTS, "viewhost-live.png")], env=self.env, check=True)
        finally:
            peer.terminate()
            peer.wait(10)

    def test_a_refused_property_ends_the_host_with_a_message(self):
        self.process = subprocess.Popen([VIEWHOST, "MediaSource=a%0d%0ab", "NoSuchProperty=1"],
                                        env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The text is passed as it stands: only CR/LF themselves are refused.
        self.process.wait(ALLOWANCE)
        self.assertEqual(self.process.returncode, 1)
        self.assertIn("unknown property NoSuchProperty", self.process.stderr.read())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
