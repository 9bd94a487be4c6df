#!/usr/bin/python3
"""viewhost under a real X server: the control's title bar reaches the screen,
the events it fires come out on standard output, real mouse and keyboard input
(xdotool) reaches the control, methods called from the command line and from
standard input take effect, and a camera's MJPEG stream (ffmpeg's server)
shows with the letterbox bands of 704 x 480 in 400 x 316.

    viewhost_test.py <viewhost> <screenshot folder>
"""
import json
import os
import queue
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xserver  # noqa: E402

VIEWHOST = sys.argv[1] if len(sys.argv) > 1 else "build/bin/viewhost"
SHOTS = sys.argv[2] if len(sys.argv) > 2 else ""
RECORDING_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "recording_server.py")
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
        self.reader = None

    def tearDown(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            if self.reader:
                self.reader.join(ALLOWANCE)  # ends with the output
            for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
                if stream:
                    stream.close()
        self.server.stop()
        subprocess.run(["rm", "-rf", self.folder])

    def window_pattern(self, title, width, height):
        return re.compile(r'"%s": \("viewhost" "Viewhost"\)\s+%dx%d\+(-?\d+)\+(-?\d+)' % (title, width, height))

    def window_origin(self, width=400, height=316, title="viewhost"):
        """Where viewhost's shown window lies (GTK also makes a small unmapped
        leader window of the same name)."""
        pattern = self.window_pattern(title, width, height)
        deadline = time.monotonic() + ALLOWANCE
        while time.monotonic() < deadline:
            found = pattern.search(self.window_tree())
            if found:
                return int(found.group(1)), int(found.group(2))
            if self.process.poll() is not None:
                self.fail("viewhost ended: " + self.process.stderr.read())
            time.sleep(0.1)
        self.fail("no %s window of %dx%d; windows: %s" % (title, width, height, self.window_tree()))

    def window_tree(self):
        return subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, capture_output=True, text=True).stdout

    def wait_until_gone(self, title):
        deadline = time.monotonic() + ALLOWANCE
        while ('"%s"' % title) in self.window_tree():
            if time.monotonic() > deadline:
                self.fail("the %s window stays" % title)
            time.sleep(0.1)

    def stream_peer(self, seconds=4):
        """A clip made by ffmpeg and the recording-server peer streaming it
        (its last picture held at the end): viewhost's arguments that connect
        to it."""
        clip = os.path.join(self.folder, "clip.h264")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=704x480:rate=25",
                        "-t", str(seconds), "-c:v", "libx264", "-bf", "0", "-g", "10", "-x264-params",
                        "repeat-headers=1", "-pix_fmt", "yuv420p", clip], check=True)
        self.peer_log = os.path.join(self.folder, "peer.log")
        peer = subprocess.Popen(["/usr/bin/python3", RECORDING_SERVER, "--log", self.peer_log, "--lifetime", "60"],
                                stdout=subprocess.PIPE, text=True)

        def stop():
            peer.terminate()
            peer.wait(10)
            peer.stdout.close()
        self.addCleanup(stop)
        port = int(peer.stdout.readline().split()[1])
        return ["MediaType=8", "MediaSource=127.0.0.1", "HttpPort=%d" % port,
                "URI=/stream?clip=%s&pace=40&end=hold" % clip]

    def grab(self, x, y, width, height):
        """The screen's pixels as 0xRRGGBB rows."""
        raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
                              "-video_size", "%dx%d" % (width, height),
                              "-i", "%s+%d,%d" % (self.server.display, x, y), "-frames:v", "1", "-f", "rawvideo",
                              "-pix_fmt", "rgb24", "-"], env=self.env, capture_output=True, check=True).stdout
        return [[(raw[(r * width + c) * 3] << 16) | (raw[(r * width + c) * 3 + 1] << 8) | raw[(r * width + c) * 3 + 2]
                 for c in range(width)] for r in range(height)]

    def start(self, arguments, env=None, gtk_settings=None):
        """viewhost with a pipe on standard input and its standard output read
        line by line in the background (self.lines); gtk_settings become the
        host's GTK settings.ini."""
        env = dict(env or self.env)
        if gtk_settings:
            config = os.path.join(self.folder, "config", "gtk-3.0")
            os.makedirs(config, exist_ok=True)
            with open(os.path.join(config, "settings.ini"), "w") as f:
                f.write("[Settings]\n" + "".join("%s=%s\n" % pair for pair in gtk_settings.items()))
            env["XDG_CONFIG_HOME"] = os.path.join(self.folder, "config")
        self.process = subprocess.Popen([VIEWHOST] + arguments, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []

        def read(stream, lines):
            for line in stream:
                lines.put(line.rstrip("\n"))
            lines.put(None)
        self.reader = threading.Thread(target=read, args=(self.process.stdout, self.lines), daemon=True)
        self.reader.start()

    def next_line(self, pattern):
        """The next line of viewhost's output that matches `pattern` (a regular
        expression matched from its start); lines before it are passed over."""
        deadline = time.monotonic() + ALLOWANCE
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                self.fail("no line like %r; saw %r" % (pattern, self.seen[-20:]))
            if line is None:
                self.fail("viewhost ended before a line like %r; saw %r; %s"
                          % (pattern, self.seen[-20:], self.process.stderr.read()))
            self.seen.append(line)
            if re.match(pattern, line):
                return line

    def say(self, *lines):
        """Lines a person types at viewhost."""
        self.process.stdin.write("".join(line + "\n" for line in lines))
        self.process.stdin.flush()

    def xdotool(self, *steps):
        subprocess.run(["xdotool"] + [str(step) for step in steps], env=self.env, check=True, timeout=ALLOWANCE)

    def title_rows(self, x, y, column=250):
        rows = self.grab(x, y, 400, 316)
        return [rows[r][column] for r in range(20)]

    def wait_for_rows(self, x, y, predicate):
        deadline = time.monotonic() + ALLOWANCE
        while True:
            rows = self.title_rows(x, y)
            if predicate(rows) or time.monotonic() > deadline:
                return rows
            time.sleep(0.2)

    def wait_for_picture(self, x, y, width, height, point):
        """The screen's pixels once the point shows something other than black."""
        deadline = time.monotonic() + ALLOWANCE
        while True:
            rows = self.grab(x, y, width, height)
            if rows[point[1]][point[0]] != 0 or time.monotonic() > deadline:
                return rows
            time.sleep(0.2)

    def keep_screenshot(self, x, y, name, size="400x316"):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", size,
                            "-i", "%s+%d,%d" % (self.server.display, x, y), "-frames:v", "1", "-update", "1",
                            os.path.join(SHOTS, name)], env=self.env, check=True)

    def test_title_bar_reaches_the_screen(self):
        self.process = subprocess.Popen([VIEWHOST, "--size=400x316", "TitleBarText=Lobby%20North", "ID=3",
                                         "MediaType=1", "MediaSource=127.0.0.1"], env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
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
        self.keep_screenshot(x, y, "viewhost-idle.png")

    def test_a_live_stream_shows_under_the_title_bar(self):
        """ffmpeg makes a clip, the recording-server peer streams it, viewhost
        shows it with its overlays and prints the connect event."""
        stream = self.stream_peer()
        # A method called before the host connects: time codes are reported from the first frame on.
        self.start(["--size=400x316", "ID=5"] + stream + [
                    "TitleBarText=Lobby%20North", "--call=EnableTimeCodeEvent(1)",
                    '--call=SetTextOutToRegion(0, 1, "Lobby \\"A\\"", 1, 0, 0, "DejaVu Sans", 14, 255, 255, 0, '
                    '2, 0, 0, 255)'], env=dict(self.env, SDL_AUDIODRIVER="dummy"))
        self.assertEqual(self.next_line(""), "EnableTimeCodeEvent ->")
        self.assertEqual(self.next_line(""), "SetTextOutToRegion ->")
        self.assertEqual(self.next_line(""), "OnConnect 5, 1")
        self.next_line(r"OnTimeCode 5, [1-9]\d*, \d{4}-\d\d-\d\d \d\d:\d\d:\d\d, \d+$")
        x, y = self.window_origin()
        rows = self.wait_for_picture(x, y, 400, 316, (200, 160))
        self.assertNotEqual(rows[160][200], 0x000000, "the picture")
        self.assertEqual(rows[20][200], 0x000000, "the letterbox band above it")
        self.assertEqual([rows[r][250] for r in range(16)], INACTIVE_ROWS, "the title bar over it")
        # The text of the call, quotes and all, yellow on its blue box at the top left.
        corner = [rows[r][c] for r in range(16, 32) for c in range(0, 90)]
        self.assertGreater(corner.count(0x0000FF), 200, "the text's box")
        self.assertGreater(sum(1 for p in corner if p >> 16 > 0xC0 and (p >> 8) & 0xFF > 0xC0 and p & 0xFF < 0x60),
                           20, "the text")
        self.keep_screenshot(x, y, "viewhost-live.png")

    def mjpeg_camera(self):
        """ffmpeg's MJPEG server as a camera, run as a user would type it:
        viewhost's arguments that connect to it."""
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        camera = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=704x480:rate=10",
             "-t", "60", "-c:v", "mjpeg", "-f", "mpjpeg", "-listen", "1", "http://127.0.0.1:%d/cam.mjpg" % port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            camera.terminate()
            camera.wait(10)
        self.addCleanup(stop)
        # ffmpeg serves one client: a probing connect would be that client.
        wanted = "0100007F:%04X" % port
        deadline = time.monotonic() + ALLOWANCE
        while True:
            with open("/proc/net/tcp") as table:
                if any(f[1] == wanted and f[3] == "0A" for f in (line.split() for line in list(table)[1:])):
                    break
            self.assertLess(time.monotonic(), deadline, "ffmpeg does not listen")
            time.sleep(0.05)
        return ["MediaType=8", "MediaSource=127.0.0.1", "HttpPort=%d" % port, "URI=/cam.mjpg"]

    def test_a_camera_mjpeg_stream_shows_under_the_title_bar(self):
        self.start(["--size=400x316", "ID=4"] + self.mjpeg_camera() + ["TitleBarText=Gate%20East"],
                   env=dict(self.env, SDL_AUDIODRIVER="dummy"))
        self.assertEqual(self.next_line(""), "OnConnect 4, 1")
        x, y = self.window_origin()
        rows = self.wait_for_picture(x, y, 400, 316, (225, 100))
        red, green, blue = rows[100][225] >> 16, (rows[100][225] >> 8) & 0xFF, rows[100][225] & 0xFF
        self.assertTrue(red > 200 and green > 200 and blue < 60, "the test pattern's yellow bar: %06x" % rows[100][225])
        for band_row in (20, 310):
            self.assertEqual(rows[band_row][200], 0x000000, "letterbox band at row %d" % band_row)
        self.assertEqual([rows[r][250] for r in range(16)], INACTIVE_ROWS, "the title bar over it")
        self.keep_screenshot(x, y, "viewhost-mjpeg.png")

    def test_the_full_screen_window_shows_the_picture_and_closes_on_escape_or_a_double_click(self):
        # A clip long enough to be still playing when the full-screen window opens.
        self.start(["--size=400x316", "--trace-input", "ID=5"] + self.stream_peer(seconds=40),
                   env=dict(self.env, SDL_AUDIODRIVER="dummy"), gtk_settings={"gtk-double-click-time": 5000})
        self.next_line("OnConnect 5, 1")
        x, y = self.window_origin()
        self.wait_for_picture(x, y, 400, 316, (200, 160))
        self.say("EnableFullScreen(0)")
        self.assertEqual(self.next_line("EnableFullScreen"), "EnableFullScreen ->")
        # Over the whole screen (no window manager: the host's own size and place).
        self.assertEqual(self.window_origin(800, 600, "viewhost full screen"), (0, 0))
        rows = self.wait_for_picture(0, 0, 800, 600, (400, 300))
        self.keep_screenshot(0, 0, "viewhost-full-screen.png", "800x600")
        self.assertNotEqual(rows[300][400], 0x000000, "the picture")
        self.assertEqual(rows[10][400], 0x000000, "no title bar: the letterbox band")
        self.assertGreater(len({rows[300][c] for c in range(0, 800, 10)}), 5, "the test picture's colour bars")

        self.xdotool("mousemove", 400, 300, "key", "Escape")
        self.assertEqual(self.next_line("Input FullScreen"), "Input FullScreen KeyDown 27")
        self.wait_until_gone("viewhost full screen")
        self.say("GetFullScreenStatus()")
        self.assertEqual(self.next_line("GetFullScreenStatus"), "GetFullScreenStatus -> 0")
        x, y = self.window_origin()
        rows = self.wait_for_picture(x, y, 400, 316, (200, 160))
        self.assertNotEqual(rows[160][200], 0x000000, "the picture is back in the control's window")

        self.say("EnableFullScreen(0)")
        self.window_origin(800, 600, "viewhost full screen")
        self.xdotool("mousemove", 300, 200, "click", "--repeat", 2, "--delay", 100, 1)
        self.assertEqual([self.next_line("Input FullScreen") for _ in range(3)],
                         ["Input FullScreen Down 1, 300, 200", "Input FullScreen Up 1, 300, 200",
                          "Input FullScreen DoubleClick 1, 300, 200"])
        self.wait_until_gone("viewhost full screen")
        self.say("GetFullScreenStatus()")
        self.assertEqual(self.next_line("GetFullScreenStatus"), "GetFullScreenStatus -> 0")

    def wait_for(self, predicate, why):
        deadline = time.monotonic() + ALLOWANCE
        while not predicate():
            if time.monotonic() > deadline:
                self.fail(why())
            time.sleep(0.1)

    def ptz_actions(self):
        """The PTZ actions the peer has been asked for, in order."""
        if not os.path.exists(self.peer_log):
            return []
        with open(self.peer_log) as f:
            paths = [json.loads(line).get("path", "") for line in f if line.strip()]
        return [re.search(r"[?&]Action=([A-Z]+)", path).group(1) for path in paths
                if path.startswith("/Media/Device/PTZ") and re.search(r"[?&]Action=([A-Z]+)", path)]

    def test_with_ptz_on_the_pointer_shows_the_way_and_keypad_keys_steer(self):
        """With mouse PTZ on a live stream the pointer shows the way the
        camera would turn, and the keypad's keys with Num Lock off (as Xvfb
        starts) send the camera its moves as the main keys do."""
        self.start(["--size=400x316", "--trace-input", "ID=5"] + self.stream_peer() +
                   ["--call=SetPTZActive(1)", "--call=EnableMousePTZ()"], env=dict(self.env, SDL_AUDIODRIVER="dummy"))
        self.next_line("OnConnect 5, 1")
        x, y = self.window_origin()
        self.wait_for_picture(x, y, 400, 316, (200, 160))
        # The control takes the pointer from its second move on; the first shows the arrow.
        self.xdotool("mousemove", x + 300, y + 250)
        self.assertEqual(self.next_line("Input Cursor"), "Input Cursor 36")
        cases = [  # (point in the window, the slots of directions near the one expected)
            ((390, 166), {35, 0, 1}),
            ((200, 40), {8, 9, 10}),
            ((10, 166), {17, 18, 19}),
            ((200, 300), {26, 27, 28}),
        ]
        for (cx, cy), slots in cases:
            with self.subTest(point=(cx, cy)):
                self.xdotool("mousemove", x + cx, y + cy)
                # Each point's direction differs from the one before, so the cursor changes.
                self.next_line(r"Input Move %d, %d$" % (cx, cy))
                slot = int(self.next_line(r"Input Cursor ").split()[-1])
                self.assertIn(slot, slots, self.seen[-5:])

        expected = []
        for key, action in [("KP_Left", "PANLEFT"), ("KP_Up", "TILTUP"), ("KP_Right", "PANRIGHT"),
                            ("KP_Down", "TILTDOWN"), ("KP_Prior", "ZOOMIN"), ("KP_Next", "ZOOMOUT")]:
            with self.subTest(key=key):
                self.xdotool("key", key)
                expected.append(action)
                # The key's release stops the move.
                self.wait_for(lambda: [a for a in self.ptz_actions() if not a.endswith("STOP")] == expected and
                              self.ptz_actions()[-1].endswith("STOP"),
                              lambda: "the camera was asked for %r" % self.ptz_actions())

    def host_window(self, *steps):
        """xdotool steps on viewhost's shown window."""
        self.xdotool("search", "--sync", "--onlyvisible", "--name", "^viewhost$", *steps)

    def test_a_resize_from_outside_reaches_the_control_and_the_host_goes_on(self):
        """A window manager's resize (xdotool's here): the host still answers,
        the control lays itself out in the new size and takes clicks there."""
        self.start(["--size=400x316", "ID=3", "TitleBarText=Gate"])
        self.window_origin()
        self.next_line("OnConnect ")
        self.host_window("windowsize", 520, 380)
        x, y = self.window_origin(520, 380)
        self.say("GetFullScreenStatus()")
        self.assertEqual(self.next_line("GetFullScreenStatus"), "GetFullScreenStatus -> 0")
        deadline = time.monotonic() + ALLOWANCE
        while True:
            rows = self.grab(x, y, 520, 380)
            if [rows[r][500] for r in range(16)] == INACTIVE_ROWS or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.keep_screenshot(x, y, "viewhost-resized.png", "520x380")
        self.assertEqual([rows[r][500] for r in range(16)], INACTIVE_ROWS, "the title bar spans the new width")
        self.xdotool("mousemove", x + 500, y + 360, "click", 1)
        self.assertEqual(self.next_line("OnMouseKeyDown"), "OnMouseKeyDown 3, 1, 500, 360")

    def band(self):
        """The rubber band's window as X has it: (mapped, x, y, width, height),
        None while there is none."""
        info = subprocess.run(["xwininfo", "-name", "viewhost band"], env=self.env, capture_output=True,
                              text=True).stdout
        fields = dict(re.findall(r"^\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height|Map State):\s*(\S+)",
                                 info, re.M))
        if len(fields) < 5:
            return None
        return (fields["Map State"] == "IsViewable", int(fields["Absolute upper-left X"]),
                int(fields["Absolute upper-left Y"]), int(fields["Width"]), int(fields["Height"]))

    def wait_for_band(self, expected):
        self.wait_for(lambda: self.band() == expected, lambda: "the band is %r, not %r" % (self.band(), expected))

    def test_the_digital_zoom_band_shows_over_the_picture_while_dragged(self):
        """With mouse digital PTZ a drag over the picture shows the rubber band
        over the host window, snapped to 16:9, where the control has it; it
        stays over the same place when the window moves and goes at the
        button's release."""
        self.start(["--size=400x316", "--trace-input", "ID=5"] + self.stream_peer(seconds=40) +
                   ["--call=SetPTZActive(1)", "--call=EnableMouseDigitalPTZ()"], env=dict(self.env, SDL_AUDIODRIVER="dummy"))
        self.next_line("OnConnect 5, 1")
        x, y = self.window_origin()
        self.wait_for_picture(x, y, 400, 316, (200, 160))
        self.xdotool("mousemove", x + 100, y + 100)  # the control takes the pointer from its second move on
        self.next_line(r"Input Move 100, 100$")
        self.xdotool("mousemove", x + 110, y + 110, "mousedown", 1)
        self.next_line(r"Input Down 1, 110, 110$")
        self.xdotool("mousemove", x + 200, y + 160)
        self.next_line(r"Input Move 200, 160$")
        # 90 across and 50 down: 16:9, from the press's corner.
        self.wait_for_band((True, x + 110, y + 110, 90, 50))
        rows = self.grab(x, y, 400, 316)
        self.keep_screenshot(x, y, "viewhost-digital-zoom-band.png")
        self.assertEqual(rows[110][110], 0x000000, "the band's border")
        self.assertEqual(rows[135][150], 0xFFFFFF, "the band (opaque: no compositor runs)")

        # The band is dragged on, then the window moves under it.
        self.xdotool("mousemove", x + 250, y + 200)
        self.next_line(r"Input Move 250, 200$")
        self.wait_for_band((True, x + 110, y + 110, 140, 78))
        self.host_window("windowmove", 200, 150)
        self.wait_for(lambda: self.window_origin() == (200, 150), lambda: "the window stays at %r" % (
            self.window_origin(),))
        self.wait_for_band((True, 200 + 110, 150 + 110, 140, 78))

        self.xdotool("mouseup", 1)
        self.next_line(r"Input Up 1, ")
        self.wait_for(lambda: self.band() is not None and not self.band()[0],
                      lambda: "the band stays: %r" % (self.band(),))

    def test_a_refused_property_ends_the_host_with_a_message(self):
        self.process = subprocess.Popen([VIEWHOST, "MediaSource=a%0d%0ab", "NoSuchProperty=1"], env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        # The text is passed as it stands: only CR/LF themselves are refused.
        self.process.wait(ALLOWANCE)
        self.assertEqual(self.process.returncode, 1)
        self.assertIn("unknown property NoSuchProperty", self.process.stderr.read())


    def test_clicks_reach_the_control_with_their_button_and_place(self):
        """Each button of a real click, and the left button with Ctrl held (the
        key goes to the control too), comes back as the control's events in
        client coordinates."""
        self.start(["--size=400x316", "ID=3"])
        x, y = self.window_origin()
        self.next_line("OnConnect ")  # the host has handed its calls over and serves the control
        cases = [  # (xdotool steps, point, button reported down, button reported up)
            (["click", 1], (120, 200), 1, 1),
            (["click", 2], (30, 40), 2, 2),
            (["click", 3], (399, 315), 3, 3),
            (["keydown", "ctrl", "click", 1, "keyup", "ctrl"], (200, 100), 4, 1),
        ]
        for steps, (cx, cy), down, up in cases:
            with self.subTest(steps=steps, point=(cx, cy)):
                self.xdotool("mousemove", x + cx, y + cy, *steps)
                self.assertEqual(self.next_line("OnMouseKey"), "OnMouseKeyDown 3, %d, %d, %d" % (down, cx, cy))
                self.assertEqual(self.next_line("OnMouseKey"), "OnMouseKeyUp 3, %d, %d, %d" % (up, cx, cy))

    def test_a_double_click_reaches_the_control(self):
        # A long double-click time, so a loaded machine cannot split the two clicks.
        self.start(["--size=400x316", "ID=7"], gtk_settings={"gtk-double-click-time": 5000})
        x, y = self.window_origin()
        self.next_line("OnConnect ")
        self.xdotool("mousemove", x + 150, y + 90, "click", "--repeat", 2, "--delay", 100, 1)
        self.assertEqual([self.next_line("OnMouseKey") for _ in range(4)],
                         ["OnMouseKeyDown 7, 1, 150, 90", "OnMouseKeyUp 7, 1, 150, 90",
                          "OnMouseKeyDoubleClick 7, 1, 150, 90", "OnMouseKeyUp 7, 1, 150, 90"])

    def test_moves_wheel_keys_and_leaving_reach_the_control(self):
        """What the host hands the control, as --trace-input prints it: moves in
        client coordinates, one notch of 120 per wheel step, the keys' codes
        down and up, the pointer leaving."""
        self.start(["--size=400x316", "--trace-input"])
        x, y = self.window_origin()
        self.next_line("OnConnect ")
        self.xdotool("mousemove", x + 50, y + 60)
        self.next_line(r"Input Move 50, 60$")
        self.xdotool("click", 4)
        self.assertEqual(self.next_line("Input Wheel"), "Input Wheel 120, 50, 60")
        self.xdotool("click", 5)
        self.assertEqual(self.next_line("Input Wheel"), "Input Wheel -120, 50, 60")
        for name, code in [("Left", 37), ("Next", 0x22), ("a", 65), ("7", 55), ("Escape", 27),
                           # The keypad with Num Lock off steers as the main keys do.
                           ("KP_Left", 37), ("KP_Up", 38), ("KP_Right", 39), ("KP_Down", 40), ("KP_Prior", 0x21),
                           ("KP_Next", 0x22), ("KP_Home", 0x24), ("KP_End", 0x23), ("KP_Delete", 0x2E),
                           ("KP_Enter", 13)]:
            with self.subTest(key=name):
                self.xdotool("key", name)
                self.assertEqual(self.next_line("Input Key"), "Input KeyDown %d" % code)
                self.assertEqual(self.next_line("Input Key"), "Input KeyUp %d" % code)
        self.xdotool("mousemove", x + 600, y + 500)
        self.next_line("Input Leave$")

    def test_a_key_held_when_the_window_loses_the_focus_is_released(self):
        """Its release goes to another window, so the control would see it
        down for ever (PTZ on the move)."""
        self.start(["--size=400x316", "--trace-input"])
        x, y = self.window_origin()
        self.next_line("OnConnect ")
        self.xdotool("mousemove", x + 50, y + 60, "keydown", "KP_Up")
        self.assertEqual(self.next_line("Input Key"), "Input KeyDown 38")
        # No window manager: the focus follows the pointer out of the window.
        self.xdotool("mousemove", x + 600, y + 500)
        self.assertEqual(self.next_line("Input Key"), "Input KeyUp 38")
        self.xdotool("keyup", "KP_Up")

    def test_methods_from_the_command_line_and_from_standard_input(self):
        """Calls on the command line run after the properties and before the
        host connects; lines typed later are called while it runs."""
        self.start(["--size=400x316", "ID=4", "EnableBorder=1", "--call=DisplayTitleBar(0)",
                    "--call=GetFullScreenStatus()", "--call=NetworkStatus()",
                    # A double, an unsigned long above long's range and a hex number as arguments.
                    "--call=SetPlayMode(-1, 1.5)", "--call=SetCurrentTime(4000000000, 0x1F)"])
        self.assertEqual([self.next_line("") for _ in range(5)],
                         ["DisplayTitleBar ->", "GetFullScreenStatus -> 0", "NetworkStatus -> 0", "SetPlayMode ->",
                          "SetCurrentTime ->"])
        x, y = self.window_origin()
        # Without its title bar the control's border runs along the window's top.
        rows = self.wait_for_rows(x, y, lambda rows: rows[0] != 0 and rows[16:20] == [0] * 4)
        border = rows[0]
        self.assertNotEqual(border, INACTIVE_ROWS[0])
        self.assertEqual(rows[16:20], [0] * 4, "the border is at the top, not under a title bar")
        self.keep_screenshot(x, y, "viewhost-no-title-bar.png")

        self.say("DisplayTitleBar(1)", "# a comment", "", "ID=9", "ID()")
        self.assertEqual(self.next_line("DisplayTitleBar"), "DisplayTitleBar ->")
        self.assertEqual(self.next_line("ID"), "ID -> 9")
        rows = self.wait_for_rows(x, y, lambda rows: rows[:16] == INACTIVE_ROWS)
        self.assertEqual(rows[:16], INACTIVE_ROWS, "the title bar is back")
        self.assertEqual(rows[16], border, "the border lies under it")

        self.say("EnableFullScreen(0)", "GetFullScreenStatus()", 'SetTextOutToRegion(0, 1, "Lobby \\"A\\"", 1, 0, 0, '
                 '"DejaVu Sans", 14, 255, 255, 0, 1, 0, 0, 0)')
        self.assertEqual(self.next_line("GetFullScreenStatus"), "GetFullScreenStatus -> 1")
        self.assertEqual(self.next_line("SetTextOutToRegion"), "SetTextOutToRegion ->")

    def test_calls_after_connect_when_the_user_places_it(self):
        # Connect(0) connects on the host's thread, so the call after it sees the outcome.
        self.start(["--size=400x316", "ID=2", "MediaType=1", "MediaSource=127.0.0.1", "HttpPort=9",
                    "--call=NetworkStatus()", "--call=connect(0)", "--call=NetworkStatus()"])
        self.assertEqual(self.next_line(""), "NetworkStatus -> 0")
        self.assertEqual(self.next_line(""), "connect -> 0")  # port 9 refuses
        self.assertEqual(self.next_line(""), "NetworkStatus -> 1", "connect failed")
        self.next_line("OnConnect 2, 0$")  # port 9 refuses: the one attempt fails
        self.say("GetFullScreenStatus()")
        self.next_line("GetFullScreenStatus -> 0")
        self.assertEqual([line for line in self.seen if line.startswith("OnConnect")], ["OnConnect 2, 0"],
                         "the host did not connect a second time")

    def test_bad_calls_end_the_host_with_a_message(self):
        cases = [  # (call, what standard error says)
            ("NoSuchMethod()", "unknown member NoSuchMethod"),
            ("DisplayTitleBar(1", "bad call 'DisplayTitleBar(1': the call is not closed with ')'"),
            ("DisplayTitleBar 1", "bad call 'DisplayTitleBar 1': expected '(' after DisplayTitleBar"),
            ('SetROIXML("<a/>)', "text not closed"),
            ("DisplayTitleBar(yes)", "not a number: yes (texts go in double quotes)"),
            ("DisplayTitleBar(4294967296)", "number out of range: 4294967296"),
            ("DisplayTitleBar(1,)", "missing argument"),
            ("DisplayTitleBar(1) x", "unexpected text after ')'"),
            ("(1)", "a member name must come first"),
            ("DisplayTitleBar(1, 2)", "DisplayTitleBar: wrong number of arguments (0x8002000E)"),
            ('DisplayTitleBar("one")', "DisplayTitleBar: an argument has the wrong type (0x80020005)"),
        ]
        for call, message in cases:
            with self.subTest(call=call):
                process = subprocess.run([VIEWHOST, "ID=1", "--call=" + call], env=self.env, stdin=subprocess.DEVNULL,
                                         capture_output=True, text=True, timeout=ALLOWANCE)
                self.assertEqual(process.returncode, 1)
                self.assertIn(message, process.stderr)
                self.assertNotIn("OnConnect", process.stdout, "nothing connects after a bad call")

    def test_a_bad_line_on_standard_input_is_reported_and_the_host_goes_on(self):
        self.start(["--size=400x316", "ID=6"])
        self.next_line("OnConnect ")
        self.say("NoSuch(1)", "DisplayTitleBar(", "Volume=abc", "GetFullScreenStatus()")
        self.assertEqual(self.next_line(""), "GetFullScreenStatus -> 0")
        self.assertIsNone(self.process.poll())
        self.process.stdin.close()  # the end of the input does not end the host
        x, y = self.window_origin()
        self.xdotool("mousemove", x + 10, y + 20, "click", 1)
        self.assertEqual(self.next_line("OnMouseKeyDown"), "OnMouseKeyDown 6, 1, 10, 20")
        self.process.terminate()
        self.process.wait(ALLOWANCE)
        errors = self.process.stderr.read()
        self.assertIn("viewhost: unknown member NoSuch", errors)
        self.assertIn("viewhost: bad call 'DisplayTitleBar(': the call is not closed with ')'", errors)
        self.assertIn("viewhost: Volume refused: an argument has the wrong type", errors)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
