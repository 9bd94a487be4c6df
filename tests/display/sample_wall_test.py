#!/usr/bin/python3
# The sample wall as a newcomer runs it: a run folder made from
# tools/sample-wall the way tools/run-wall.sh makes it (config.xml, the web
# root with the sample page library, the data folder, vantrel beside it),
# wallhost under an X server of the test's own, two cameras (ffmpeg's MJPEG
# server, GStreamer's RTSP server asking for a user and password), and one
# multi-line window configuration file for screen 1 posted with curl. Screen
# 1 must then show both live pictures in its top quadrants, each under its
# title bar, and nothing in the others; and it must follow a layout change,
# a window update, an enlargement, a deletion and a window shown for a while.
# A display program that a command starts later (the server run again, the
# screen's program gone) shows the stored windows with that command applied.
# On a wall of two screens, a screen left without stored windows shows none
# after its next command. Under commands of every route, timed and not, the
# screen shows what the server stores and, over it, the windows it shows
# unstored; a window enlarged beyond its layout's cells fills the screen.
#
#   sample_wall_test.py <vantrel> <wallhost> <viewhost> <libkorvane.so> <screenshot folder> [cases...]
#
import itertools
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vantrel_controls_test as controls  # noqa: E402
import wallhost  # noqa: E402
import xserver  # noqa: E402
from vantrel_test import wait_for  # noqa: E402

VANTREL = WALLHOST = VIEWHOST = KORVANE = SHOTS = ""
SAMPLE = os.path.join(SOURCE, "tools", "sample-wall")
RTSP_PEER = os.path.join(SOURCE, "tests", "engine", "peers", "rtsp_gst_server.py")
UTILITY_CLASS = "{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}"
USER, PASSWORD = "admin", "a"                       # the sample's default account
CAMERA_USER, CAMERA_PASSWORD = "viewer", "s3cret"   # the RTSP camera's
# Bounds for a loaded two-core machine under the sanitizers, not judgements of speed.
ALLOWANCE = 120.0
SCREEN = controls.SCREEN                            # the X screen: 1280x1024
QUADRANTS = {n: ((n - 1) % 2 * SCREEN[0] // 2, (n - 1) // 2 * SCREEN[1] // 2, SCREEN[0] // 2, SCREEN[1] // 2)
             for n in (1, 2, 3, 4)}
TITLE_BAR = 16                                      # the viewer control's title bar, in pixels

WINDOWS_FILE = """<?xml version="1.0" encoding="UTF-8"?>
<WindowConfig>
  <Screens>
    <Screen id="1" layoutproto="2x2">
      <Windows>
        <Window id="1">
          <Title>Gate</Title>
          <Connection type="cms:mjpeg">
            <HostName>127.0.0.1</HostName>
            <HTTPPort>%(mjpeg_port)d</HTTPPort>
            <URI>/cam.mjpg</URI>
          </Connection>
        </Window>
        <Window id="2">
          <Title>Lobby North</Title>
          <Connection type="cms:rtsp">
            <HostName>127.0.0.1</HostName>
            <RTSPPort>%(rtsp_port)d</RTSPPort>
            <URI>/cam</URI>
            <UserID>%(user)s</UserID>
            <Password>%(password)s</Password>
          </Connection>
        </Window>
      </Windows>
    </Screen>
  </Screens>
</WindowConfig>
"""


# Windows of screen 1 from the RTSP camera (it serves every viewer; the MJPEG
# camera serves one and ends when its program goes).
STORED_WINDOWS = """<?xml version="1.0" encoding="UTF-8"?>
<WindowConfig>
  <Screens>
    <Screen id="1" layoutproto="%(layout)s">
      <Windows>
%(windows)s
      </Windows>
    </Screen>
  </Screens>
</WindowConfig>
"""
STORED_WINDOW = """        <Window id="%(id)d">
          <Title>%(title)s</Title>
          <Connection type="cms:rtsp">
            <HostName>127.0.0.1</HostName>
            <RTSPPort>%(rtsp_port)d</RTSPPort>
            <URI>/cam</URI>
            <UserID>%(user)s</UserID>
            <Password>%(password)s</Password>
          </Connection>
        </Window>"""
SIXTHS = {n: ((n - 1) % 2 * SCREEN[0] // 2, (n - 1) // 2 * SCREEN[1] // 3, SCREEN[0] // 2, SCREEN[1] // 3)
          for n in range(1, 7)}
WHOLE = (0, 0, SCREEN[0], SCREEN[1])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def camera_links(port):
    """The local ports of the connections made to 127.0.0.1:`port`: a viewer
    that connects anew shows as another port."""
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in list(table)[1:]]
    return sorted(int(f[1].split(":")[1], 16) for f in rows if f[2] == wanted and f[3] == "01")


def dark(pixel):
    return max(pixel) <= 24


def whitish(pixel):
    return min(pixel) >= 200


class Shot:
    """The X screen, of `size`, read back as RGB bytes, without the X
    pointer (which rests in the screen's middle)."""

    def __init__(self, test, size):
        out = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
                              "-video_size", "%dx%d" % size,
                              "-i", "%s+0,0" % test.xserver.display, "-frames:v", "1", "-f", "rawvideo",
                              "-pix_fmt", "rgb24", "-"], env=test.env, capture_output=True, timeout=ALLOWANCE)
        self.width = size[0]
        self.data = out.stdout if len(out.stdout) == size[0] * size[1] * 3 else None

    def pixel(self, x, y):
        at = (y * self.width + x) * 3
        return tuple(self.data[at:at + 3])


def quadrants(size):
    return {n: ((n - 1) % 2 * size[0] // 2, (n - 1) // 2 * size[1] // 2, size[0] // 2, size[1] // 2)
            for n in (1, 2, 3, 4)}


class SampleWallFixture(unittest.TestCase):
    """The run folder, the X server, wallhost, the cameras, and what the
    screen shows."""

    screen = SCREEN  # the X screen's size

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="dorivan-sample-wall-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.run_dir = os.path.join(self.folder, "wall-run")
        self.make_run_folder()
        xdg = os.path.join(self.folder, "xdg")
        os.makedirs(xdg, mode=0o700)
        self.env = xserver.program_env(self.folder, xdg)
        self.env = wallhost.wallhost_env(self.run_dir, base=self.env)
        self.xserver = self.start_xserver()
        self.addCleanup(self.xserver.stop)
        if self.xserver.display is None:
            self.fail("the X server did not start")
        # wallhost finds the screens on this display and hands it to the display programs.
        self.env["DISPLAY"] = self.xserver.display
        self.prepare_monitors()
        self.output = open(os.path.join(self.folder, "wallhost.log"), "a+b")
        self.addCleanup(self.output.close)
        self.addCleanup(self.stop_display_programs)
        try:
            self.server, self.port = wallhost.launch_wallhost(self.env, self.trace_dir, self.output, ALLOWANCE)
        except RuntimeError as failure:
            self.fail("%s\n%s" % (failure, self.trace()))
        self.addCleanup(wallhost.stop_wallhost, self.server, False)
        self.assertEqual(self.port, self.configured_port, "wallhost does not listen where config.xml says")

    def start_xserver(self):
        return xserver.xvfb(self.folder, "%dx%dx24" % self.screen)

    def prepare_monitors(self):
        """Runs before wallhost starts, which reads the monitors at once."""

    # --- the run folder, as tools/run-wall.sh makes it ------------------------
    def make_run_folder(self):
        os.makedirs(self.run_dir)
        with open(os.path.join(SAMPLE, "config.xml")) as f:
            config = f.read()
        # The page asks the server at the configured port: a free one, not 8080.
        self.configured_port = free_port()
        config, count = re.subn(r"<TCPPort>\s*\d+\s*</TCPPort>", "<TCPPort>%d</TCPPort>" % self.configured_port,
                                config)
        self.assertEqual(count, 1, "the sample's config.xml has no TCPPort")
        with open(os.path.join(self.run_dir, "config.xml"), "w") as f:
            f.write(config)
        shutil.copytree(os.path.join(SAMPLE, "webroot"), os.path.join(self.run_dir, "webroot"))
        shutil.copytree(os.path.join(SAMPLE, "DataSource"), os.path.join(self.run_dir, "DataSource"),
                        ignore=shutil.ignore_patterns(".gitkeep"))
        self.trace_dir = os.path.join(self.run_dir, "root", "c", "WallLog")
        os.makedirs(self.trace_dir)
        os.makedirs(os.path.join(self.run_dir, "pipes"), mode=0o700)
        os.symlink(VANTREL, os.path.join(self.run_dir, "vantrel"))

    def trace(self):
        # The traces of earlier server runs first (restart_server keeps them).
        text = getattr(self, "earlier_traces", "")
        for name in sorted(os.listdir(self.trace_dir)):
            with open(os.path.join(self.trace_dir, name), errors="replace") as f:
                text += f.read()
        self.output.flush()
        self.output.seek(0)
        return text + self.output.read().decode("utf-8", "replace")

    def display_programs(self):
        return [int(pid) for pid in re.findall(r"started \S+ for screen \d+ \(pid (\d+)\)", self.trace())]

    def restart_server(self, meanwhile=None):
        """wallhost ended and started again in the same run folder; the
        display programs it started stay, as they do when it stops.
        `meanwhile` runs while no server runs."""
        wallhost.stop_wallhost(self.server, False)
        if meanwhile:
            meanwhile()
        # The new server's port is read from its own trace: the old ones go aside.
        text = ""
        for name in sorted(os.listdir(self.trace_dir)):
            path = os.path.join(self.trace_dir, name)
            with open(path, errors="replace") as f:
                text += f.read()
            os.unlink(path)
        self.earlier_traces = getattr(self, "earlier_traces", "") + text
        try:
            self.server, self.port = wallhost.launch_wallhost(self.env, self.trace_dir, self.output, ALLOWANCE)
        except RuntimeError as failure:
            self.fail("%s\n%s" % (failure, self.trace()))
        self.addCleanup(wallhost.stop_wallhost, self.server, False)

    def stop_display_programs(self):
        # The server leaves its display programs running: the test ends them.
        for pid in self.display_programs():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def end_display_program(self):
        """Screen 1's display program killed, and gone: nobody serves its pipe."""
        pids = self.display_programs()
        self.assertTrue(pids, self.trace())
        os.kill(pids[-1], signal.SIGKILL)
        # Its sockets close when its last thread has ended, which for a large
        # process on a loaded machine can be seconds after the first: until
        # then its pipe still takes a command, which then goes nowhere.
        pipe = os.path.join(self.run_dir, "pipes", "WallPipe1")

        def gone():
            if os.path.exists("/proc/%d/exe" % pids[-1]):
                return False
            with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as probe:
                try:
                    probe.connect(pipe)
                except (ConnectionRefusedError, FileNotFoundError):
                    return True
            return False
        self.assertTrue(wait_for(gone, ALLOWANCE), "display program %d did not end" % pids[-1])

    # --- the cameras ---------------------------------------------------------
    def mjpeg_camera(self):
        """README.md's camera: ffmpeg serving MJPEG over HTTP to one viewer."""
        port = free_port()
        command = ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi",
                   "-i", "testsrc=size=704x480:rate=10", "-c:v", "mjpeg", "-f", "mpjpeg", "-listen", "1",
                   "http://127.0.0.1:%d/cam.mjpg" % port]
        self.commands.append(command)
        camera = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.end, camera)
        # A probing connect would take ffmpeg's one viewer: its listening socket is looked up instead.
        self.assertTrue(wait_for(lambda: controls.listening(port), ALLOWANCE), "ffmpeg does not listen")
        return camera, port

    def rtsp_camera(self, fps=10):
        """GStreamer's RTSP server, asking for a user and password (Digest)."""
        command = ["/usr/bin/python3", RTSP_PEER, "--auth", "digest", "--user", CAMERA_USER,
                   "--password", CAMERA_PASSWORD, "--size", "320x240", "--fps", str(fps), "--pattern", "snow"]
        self.commands.append(command)
        camera = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.end, camera)
        line = camera.stdout.readline().strip()
        self.assertTrue(line.startswith("PORT "), "the RTSP server did not start: %r" % line)
        return int(line.split()[1])

    @staticmethod
    def end(process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process.stdout:
            process.stdout.close()

    def stored_form(self, text):
        """A window password as the wall stores it, made by the utility control in viewhost."""
        call = 'EncodeBase64("%s")' % text
        command = [VIEWHOST, "--headless", "--json", "--exit-after=100", "--library=" + KORVANE,
                   "--class=" + UTILITY_CLASS, "--call=" + call]
        self.commands.append(command)
        out = subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=ALLOWANCE)
        for line in out.stdout.splitlines():
            answer = json.loads(line)
            if answer.get("call") == "EncodeBase64":
                return answer["result"]
        self.fail("viewhost made no stored form: %s %s" % (out.stdout, out.stderr))

    # --- the wall ------------------------------------------------------------
    def curl(self, *args):
        command = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60"] + list(args)
        out = subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=ALLOWANCE)
        return int(out.stdout or 0)

    def url(self, route):
        return "http://127.0.0.1:%d/Media/Dorivan/%s" % (self.port, route)

    def screen_known(self):
        # Screens come from the monitors of the server's display at its first live check.
        out = subprocess.run(["curl", "-s", "--max-time", "60", "--digest", "-u", "%s:%s" % (USER, PASSWORD),
                              self.url("getScreenList")], env=self.env, capture_output=True, text=True,
                             timeout=ALLOWANCE)
        return re.search(r'<Screen id="1"', out.stdout) is not None

    def write(self, name, text):
        """A multi-line file as a user writes it (LF line ends); its path.
        With the workarounds, a CRLF copy's path."""
        path = os.path.join(self.folder, name + ".xml")
        with open(path, "w", newline="\n") as f:
            f.write(text)
        return path

    def post(self, path, route="setWindowConfig"):
        command = ["curl", "--digest", "-u", "%s:%s" % (USER, PASSWORD), "--data-binary", "@" + path,
                   self.url(route)]
        self.commands.append(command)
        return self.curl(*command[1:])

    def get(self, route):
        return self.curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), self.url(route))

    def answer(self, route):
        out = subprocess.run(["curl", "-s", "--max-time", "60", "--digest", "-u", "%s:%s" % (USER, PASSWORD),
                              self.url(route)], env=self.env, capture_output=True, text=True, timeout=ALLOWANCE)
        return out.stdout

    @staticmethod
    def title_width(shot, region):
        """The width of the first run of light text in the title bar at the
        top of `region` (a window's title, three blanks, then the time); 0
        without one."""
        x, y, w, _ = region
        columns = [px for px in range(x + 2, x + w - 40)  # the bar's icons lie at its right end
                   if any(whitish(shot.pixel(px, py)) for py in range(y + 2, y + TITLE_BAR - 1))]
        if not columns:
            return 0
        end = columns[0]
        for px in columns[1:]:
            if px - end >= 8:  # wider than a blank: the title ends here
                break
            end = px
        return end - columns[0] + 1

    @staticmethod
    def picture(before, now, region):
        """Whether the middle of a window's video area (below its title bar;
        the picture keeps its shape, so its sides may stay black) is mostly
        lit in `now` and changed since `before`."""
        x, y, w, h = region
        video = controls.inside_points((x + w * 3 // 10, y + TITLE_BAR + 2, w * 4 // 10, h - TITLE_BAR - 2))
        lit = sum(1 for p in video if not dark(now.pixel(*p)))
        changed = sum(1 for p in video if before.pixel(*p) != now.pixel(*p))
        return lit >= len(video) * 6 // 10 and changed >= len(video) // 50

    def watch(self, condition, what, corner=None, step=0.2):
        """Waits until `condition(before, now)` holds for two successive
        readings of the screen (of its top left corner of the size `corner`
        only, when given); keeps a screenshot and fails when it never does.
        `self.seen` may describe the last reading for the message."""
        self.seen = None
        readings = [None]

        def poll():
            now = Shot(self, corner or self.screen)
            before, readings[0] = readings[0], now
            return before is not None and before.data is not None and now.data is not None and condition(before, now)
        if not wait_for(poll, ALLOWANCE, step=step):
            self.keep_screenshot("sample-wall-failed.png")
            self.fail("%s (%r)\n%s" % (what, self.seen, self.trace()))

    def empty(self, region):
        shot = Shot(self, self.screen)
        points = controls.inside_points(region)
        return shot.data is not None and all(dark(shot.pixel(*p)) for p in points)

    def keep_screenshot(self, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "%dx%d" % self.screen,
                            "-i", "%s+0,0" % self.xserver.display, "-frames:v", "1", "-update", "1",
                            os.path.join(SHOTS, name)], env=self.env, capture_output=True, timeout=ALLOWANCE)

    def show_two_cameras(self):
        """The two cameras, the file posted, both pictures live under their
        titles in the top quadrants: "Lobby North" is drawn wider than "Gate"
        (with no titles both bars would begin with the same time text).
        Returns the MJPEG camera's process and the file's text."""
        self.commands = []
        mjpeg, mjpeg_port = self.mjpeg_camera()
        rtsp_port = self.rtsp_camera()
        stored = self.stored_form(CAMERA_PASSWORD)
        self.assertNotEqual(stored, CAMERA_PASSWORD)
        text = WINDOWS_FILE % {"mjpeg_port": mjpeg_port, "rtsp_port": rtsp_port, "user": CAMERA_USER,
                               "password": stored}
        path = self.write("windows", text)
        self.assertTrue(wait_for(self.screen_known, ALLOWANCE, step=0.5), "no screen 1:\n" + self.trace())
        self.assertEqual(self.post(path), 204, self.trace())

        def two_live(before, now):
            widths = {n: self.title_width(now, QUADRANTS[n]) for n in (1, 2)}
            self.seen = {n: (self.picture(before, now, QUADRANTS[n]), widths[n]) for n in (1, 2)}
            return (all(self.picture(before, now, QUADRANTS[n]) for n in (1, 2))
                    and 0 < widths[1] and widths[1] + 25 <= widths[2])
        self.watch(two_live, "no two live pictures under their titles ((picture, title width) per window)")
        return mjpeg, text

    def shown_in(self, before, now, region, title):
        """A live picture under the given title (its drawn width) in `region`."""
        return self.picture(before, now, region) and self.title_width(now, region) == title

    def post_windows(self, name, rtsp_port, titles, layout):
        """Windows (id -> title) of screen 1, each from the RTSP camera, posted
        with setWindowConfig once the server knows the screen."""
        stored = self.stored_form(CAMERA_PASSWORD)
        windows = "\n".join(STORED_WINDOW % {"id": n, "title": title, "rtsp_port": rtsp_port, "user": CAMERA_USER,
                                             "password": stored} for n, title in sorted(titles.items()))
        self.assertTrue(wait_for(self.screen_known, ALLOWANCE, step=0.5), "no screen 1:\n" + self.trace())
        text = STORED_WINDOWS % {"layout": layout, "windows": windows}
        self.assertEqual(self.post(self.write(name, text)), 204, self.trace())


class SampleWall(SampleWallFixture):

    def test_a_display_program_started_by_any_command_shows_the_stored_windows(self):
        # Windows 2 and 5 stored and shown; then, for each command, the
        # screen's display program is gone and the server is started again,
        # so that the command finds nobody on the pipe and starts a program.
        # That program's page asks the server for the stored windows, while the
        # command that started it reaches it too: the screen must show the
        # stored windows with the command applied, never only the command.
        self.commands = []
        # Two columns of three rows: window 2 top right, window 5 bottom left.
        self.post_windows("stored", self.rtsp_camera(), {2: "Lobby North", 5: "Gate"}, "2x3")

        def both_shown(before, now):
            widths = {n: self.title_width(now, SIXTHS[n]) for n in (2, 5)}
            self.seen = widths
            return (all(self.picture(before, now, SIXTHS[n]) for n in (2, 5)) and 0 < widths[5]
                    and widths[5] + 25 <= widths[2])
        self.watch(both_shown, "windows 2 and 5 are not shown")
        titles = dict(self.seen)

        def stored_layout(before, now):
            return (self.shown_in(before, now, SIXTHS[2], titles[2])
                    and self.shown_in(before, now, SIXTHS[5], titles[5]) and self.empty(SIXTHS[1]))

        def window_5_enlarged(before, now):
            # Its title bar at the screen's top left, window 2's gone.
            return self.shown_in(before, now, WHOLE, titles[5]) and self.title_width(now, SIXTHS[2]) == 0

        layout = self.write("layout", '<LayoutConfig>\n  <Screens>\n    <Screen id="1" layoutproto="2x3"/>\n'
                                      '  </Screens>\n</LayoutConfig>\n')
        starts = [  # the command that starts the program, what the screen then shows
            ("enlargeWindow?screenid=1&windowid=0", stored_layout, "the stored windows in their places"),
            ("enlargeWindow?screenid=1&windowid=5", window_5_enlarged, "window 5 over the whole screen"),
            ("updateLayoutConfig", stored_layout, "the stored windows in their places"),
        ]
        for route, shows, what in starts:
            # The program goes while no server runs: a running one would
            # start it again.
            self.restart_server(meanwhile=self.end_display_program)
            started = len(self.display_programs())
            if route == "updateLayoutConfig":
                self.assertEqual(self.post(layout, route), 204, self.trace())
            else:
                self.assertEqual(self.get(route), 204, self.trace())
            self.assertTrue(wait_for(lambda: len(self.display_programs()) > started, ALLOWANCE), self.trace())
            self.watch(shows, "a display program started by %s does not show %s" % (route, what))

    def test_one_posted_file_shows_two_live_cameras_on_screen_1(self):
        self.show_two_cameras()
        for quadrant in (3, 4):
            self.assertTrue(self.empty(QUADRANTS[quadrant]), "quadrant %d is not empty" % quadrant)
        self.assertEqual(len(self.display_programs()), 1, self.trace())
        self.keep_screenshot("sample-wall-screen1.png")
        # The lines a README example would show.
        sys.stderr.write("\n".join(" ".join(c) for c in self.commands) + "\n")

    def test_the_screen_follows_layout_window_and_enlargement_changes_and_deletions(self):
        mjpeg, text = self.show_two_cameras()
        top, bottom, whole = (0, 0, SCREEN[0], SCREEN[1] // 2), (0, SCREEN[1] // 2, SCREEN[0], SCREEN[1] // 2), \
            (0, 0, SCREEN[0], SCREEN[1])

        # One column of two rows: window 1 above window 2, each as wide as
        # the screen. The MJPEG camera serves one viewer and ends when it
        # leaves: its window kept its control and its stream.
        layout = self.write("layout", '<LayoutConfig>\n  <Screens>\n    <Screen id="1" layoutproto="1x2"/>\n'
                                      '  </Screens>\n</LayoutConfig>\n')
        self.assertEqual(self.post(layout, "updateLayoutConfig"), 204, self.trace())
        self.watch(lambda before, now: self.picture(before, now, top) and self.picture(before, now, bottom)
                   and self.title_width(now, bottom) > 0, "window 1 is not above window 2")
        self.assertIsNone(mjpeg.poll(), "window 1 connected anew")

        # A window updated with the same connection and another title: the
        # title changes, the stream goes on.
        before_width = self.title_width(controls.Screen(self), top)
        renamed = text.replace("<Title>Gate</Title>", "<Title>Gate West Entrance</Title>").replace(
            ' layoutproto="2x2"', "")
        window_1 = renamed[renamed.index("<WindowConfig>"):]
        window_1 = window_1[:window_1.index('        <Window id="2">')] + "      </Windows>\n    </Screen>\n" \
            "  </Screens>\n</WindowConfig>\n"
        self.assertEqual(self.post(self.write("rename", window_1), "updateWindowConfig"), 204, self.trace())
        self.watch(lambda before, now: self.title_width(now, top) >= before_width + 40
                   and self.picture(before, now, bottom), "window 1's title did not change")
        self.assertIsNone(mjpeg.poll(), "window 1 connected anew")

        # Window 2 enlarged over the whole screen, then back in its place:
        # both windows show again, each with the control and the stream it
        # had (the MJPEG camera's one viewer stays, and so does the RTSP
        # camera's connection).
        shot = controls.Screen(self)
        gate, lobby = self.title_width(shot, top), self.title_width(shot, bottom)
        rtsp_port = int(re.search(r"<RTSPPort>(\d+)</RTSPPort>", text).group(1))
        rtsp_links = camera_links(rtsp_port)
        self.assertTrue(rtsp_links, "window 2 has no connection to its camera")
        self.assertEqual(self.get("enlargeWindow?screenid=1&windowid=2"), 204, self.trace())
        self.watch(lambda before, now: self.picture(before, now, whole) and self.title_width(now, whole) == lobby,
                   "window 2 is not enlarged")
        self.assertEqual(self.get("enlargeWindow?screenid=1&windowid=0"), 204, self.trace())
        self.watch(lambda before, now: self.picture(before, now, top) and self.picture(before, now, bottom)
                   and self.title_width(now, top) == gate and self.title_width(now, bottom) == lobby,
                   "windows 1 and 2 are not both back")
        self.assertIsNone(mjpeg.poll(), "window 1 connected anew")
        self.assertEqual(camera_links(rtsp_port), rtsp_links, "window 2 connected anew")

        # Window 1 deleted: its half goes dark and its camera's one viewer leaves.
        self.assertEqual(self.get("deleteWindowConfig?screenid=1&windowid=1"), 204, self.trace())
        self.assertTrue(wait_for(lambda: self.empty(top), ALLOWANCE), "window 1 is still shown")
        self.assertTrue(wait_for(lambda: mjpeg.poll() is not None, ALLOWANCE), "window 1's stream outlived it")
        self.watch(lambda before, now: self.picture(before, now, bottom), "window 2 went with window 1")

        # A window shown for a while only (the server does not store it):
        # once the duration is over the page shows the stored screen again,
        # which it asks the server for with the page's settings. An
        # enlargement ended meanwhile does not end the duration.
        rtsp = re.search(r'<Connection type="cms:rtsp">.*?</Connection>', text, re.S).group(0)
        visitor = ('<WindowConfig>\n  <Screens>\n    <Screen id="1">\n      <Windows>\n        <Window id="1">\n'
                   '          <Title>Visitor</Title>\n          %s\n        </Window>\n      </Windows>\n'
                   '    </Screen>\n  </Screens>\n</WindowConfig>\n' % rtsp)
        self.assertEqual(self.post(self.write("visitor", visitor), "updateWindowConfig?duration=20"), 204)
        self.assertTrue(wait_for(lambda: self.title_width(controls.Screen(self), top) > 0, ALLOWANCE),
                        "the visitor's window did not come")
        self.assertEqual(self.get("enlargeWindow?screenid=1&windowid=0"), 204, self.trace())
        self.assertTrue(wait_for(lambda: self.empty(top), ALLOWANCE), "the visitor's window stayed")
        self.watch(lambda before, now: self.picture(before, now, bottom) and self.title_width(now, bottom) == lobby,
                   "window 2 is not shown as stored")


# Titles that the screen tells apart by their drawn width; the last one marks
# the end of the durations.
PALETTE = ["M" * n for n in range(1, 13)]
MARK = PALETTE[-1]
# How long the marking window shows at least: on a loaded machine a window's
# control made anew takes seconds to draw its title.
MARK_SECONDS = 5
LAYOUTS = ["1x1", "2x2", "3x3", "2x3", "3x2", "4x2"]
STORM_SEEDS = (2, 3, 5, 12, 20)
LARGEST_GRID = 16


def grid_of(layout, windows):
    """The sample library's grid: the layout's columns and rows, or the
    smallest square that holds the highest window number."""
    m = re.match(r"^\s*(\d+)\s*[xX]\s*(\d+)\s*$", layout or "")
    if m and 1 <= int(m.group(1)) <= LARGEST_GRID and 1 <= int(m.group(2)) <= LARGEST_GRID:
        return int(m.group(1)), int(m.group(2))
    highest, side = max(windows, default=1), 1
    while side * side < highest and side < LARGEST_GRID:
        side += 1
    return side, side


def storm(seed, bursts=2, size=5):
    """Bursts of random commands (StoredScreen's methods and their
    arguments), the first one after a setWindowConfig; short durations."""
    rng = random.Random(seed)
    found = []
    for number in range(bursts):
        timed = 0
        burst = [] if number else [("set_windows", {n: rng.choice(PALETTE[:-1])
                                                    for n in rng.sample(range(1, 10), 4)}, rng.choice(LAYOUTS))]
        for _ in range(size):
            kind = rng.choices(["set", "update", "layout", "enlarge", "delete"], [2, 3, 1.5, 1.5, 1.5])[0]
            windows = {n: rng.choice(PALETTE[:-1])
                       for n in rng.sample(range(1, 10), rng.randint(1, 5 if kind == "set" else 3))}
            if kind == "set":
                burst.append(("set_windows", windows, rng.choice(LAYOUTS + [None]), rng.choice([0, 0, 1, 2])))
            elif kind == "update":
                # At most three timed ones at a time: each may be over or not.
                duration = rng.choice([0, 1, 2, 2]) if timed < 3 else 0
                timed += duration > 0
                burst.append(("update_windows", windows, rng.choice(LAYOUTS) if rng.random() < 0.25 else None,
                              duration))
            elif kind == "layout":
                burst.append(("update_layout", rng.choice(LAYOUTS)))
            elif kind == "enlarge":
                burst.append(("enlarge", rng.randint(0, 9)))
            else:
                burst.append(("delete", rng.randint(1, 9) if rng.random() < 0.8 else None))
        found.append(burst)
    return found


class StoredScreen(SampleWallFixture):
    """Screen 1 against what the server stores for it, under the commands of
    every route that changes it. Each window has a camera that is not there:
    its control shows its title bar over black, and the titles' widths tell
    the windows apart.

    The rule: the screen shows what getWindowConfig answers, and over it the
    windows that updateWindowConfig (or display) showed without storing them
    since the screen's last setWindowConfig or deleteWindowConfig of the
    screen, each timed one until its duration is over. Such a command's
    layout shows while it lasts, up to a later updateLayoutConfig, and it
    ends an enlargement up to a later enlargeWindow; deleteWindowConfig of a
    window takes that window from them too."""

    def setUp(self):
        super().setUp()
        self.commands = []
        self.camera = free_port()  # nobody listens there
        self.posted = 0
        self.shown = []            # the windows shown and not stored, in order: dicts
        self.widths = {}
        self.last_end = 0.0        # when the last duration posted may end, at the earliest

    # --- the commands, and what they leave shown unstored ---------------------
    def window_text(self, windows):
        return "\n".join('        <Window id="%d">\n          <Title>%s</Title>\n          <Connection type="cms:rtsp">'
                         '<HostName>127.0.0.1</HostName><RTSPPort>%d</RTSPPort><URI>/cam</URI></Connection>\n'
                         '        </Window>' % (n, title, self.camera) for n, title in sorted(windows.items()))

    def send(self, route, text):
        self.posted += 1
        self.assertEqual(self.post(self.write("command-%d" % self.posted, text), route), 204, self.trace())

    def set_windows(self, windows, layout=None, duration=0):
        self.last_end = max(self.last_end, time.monotonic() + duration)
        layout_attribute = ' layoutproto="%s"' % layout if layout else ""
        self.send("setWindowConfig" + ("?duration=%d" % duration if duration else ""),
                  STORED_WINDOWS.replace(' layoutproto="%(layout)s"', layout_attribute)
                  % {"windows": self.window_text(windows)})
        self.shown = []

    def update_windows(self, windows, layout=None, duration=0):
        start = time.monotonic()
        self.last_end = max(self.last_end, start + duration)
        layout_attribute = ' layoutproto="%s"' % layout if layout else ""
        self.send("updateWindowConfig" + ("?duration=%d" % duration if duration else ""),
                  STORED_WINDOWS.replace(' layoutproto="%(layout)s"', layout_attribute)
                  % {"windows": self.window_text(windows)})
        self.shown.append({"windows": dict(windows), "layout": layout or "", "unenlarge": True,
                           "ends": start + duration if duration else None})
        # The server answers this route before it writes the command: a next
        # command posted at once could reach the pipe first.
        time.sleep(0.1)

    def update_layout(self, layout):
        self.send("updateLayoutConfig", '<LayoutConfig>\n  <Screens>\n    <Screen id="1" layoutproto="%s"/>\n'
                                        '  </Screens>\n</LayoutConfig>\n' % layout)
        for entry in self.shown:
            entry["layout"], entry["unenlarge"] = "", False

    def enlarge(self, window):
        self.assertEqual(self.get("enlargeWindow?screenid=1&windowid=%d" % window), 204, self.trace())
        for entry in self.shown:
            entry["unenlarge"] = False

    def delete(self, window=None):
        route = "deleteWindowConfig?screenid=1" + ("&windowid=%d" % window if window else "")
        self.assertEqual(self.get(route), 204, self.trace())
        if window is None:
            self.shown = []
        for entry in self.shown:
            entry["windows"].pop(window, None)

    def run_command(self, command):
        getattr(self, command[0])(*command[1:])

    # --- what the screen should show ------------------------------------------
    def stored(self):
        """Screen 1 as getWindowConfig answers it."""
        screen = ET.fromstring(self.answer("getWindowConfig?screenid=1")).find("Screens/Screen")
        self.assertIsNotNone(screen, self.trace())
        windows = {int(w.get("id")): w.findtext("Title") for w in screen.findall("Windows/Window")}
        enlarged = re.match(r"^\s*1\s*:\s*(\d+)\s*$", screen.get("enlargewindow") or "")
        return {"layout": screen.get("layoutproto") or "", "enlarged": int(enlarged.group(1)) if enlarged else 0,
                "windows": windows}

    @staticmethod
    def view(stored, entries):
        """What a screen shows: ("grid", (columns, rows), {cell: title}) or
        ("enlarged", (columns, rows), title)."""
        layout, enlarged, windows = stored["layout"], stored["enlarged"], dict(stored["windows"])
        for entry in entries:
            windows.update(entry["windows"])
            layout = entry["layout"] or layout
            enlarged = 0 if entry["unenlarge"] else enlarged
        grid = grid_of(layout, windows)
        if enlarged in windows:
            return ("enlarged", grid, windows[enlarged])
        return ("grid", grid, {n: t for n, t in windows.items() if n <= grid[0] * grid[1]})

    def views(self, stored):
        """Every view the screen may show now: a timed window whose duration
        may be over may be gone or still there."""
        now = time.monotonic()
        maybe_over = [i for i, e in enumerate(self.shown) if e["ends"] is not None and now >= e["ends"]]
        found = []
        for gone in itertools.chain.from_iterable(itertools.combinations(maybe_over, k)
                                                  for k in range(len(maybe_over) + 1)):
            view = self.view(stored, [e for i, e in enumerate(self.shown) if i not in gone])
            if view not in found:
                found.append(view)
        return found

    def cells(self, grid):
        columns, rows = grid
        width, height = self.screen
        return {n: ((n - 1) % columns * width // columns, (n - 1) // columns * height // rows, width // columns,
                    height // rows) for n in range(1, columns * rows + 1)}

    def reading(self, shot, grid):
        """Per cell of `grid`: the width of the title at its top, and whether a
        title bar lies there."""
        return {n: (self.title_width(shot, box), not dark(shot.pixel(box[0] + box[2] // 2, box[1] + 5)))
                for n, box in self.cells(grid).items()}

    def expected(self, view):
        kind, grid, what = view
        columns = grid[0]
        if kind == "enlarged":
            # One title bar along the whole top of the screen, its title at the left.
            return {n: (self.widths[what] if n == 1 else 0, n <= columns) for n in self.cells(grid)}
        return {n: (self.widths[what[n]], True) if n in what else (0, False) for n in self.cells(grid)}

    def settle(self, what, views=None):
        """Waits until the screen shows one of `views` (by default those of
        what the server stores and the windows shown unstored) in two
        successive readings."""
        last = {"match": None, "seen": None, "views": None}

        def matches():
            shot = Shot(self, self.screen)
            if shot.data is None:
                return False
            wanted = views if views is not None else self.views(self.stored())
            last["views"] = wanted
            match = None
            readings = {}
            for view in wanted:
                grid = view[1]
                readings.setdefault(grid, self.reading(shot, grid))
                if readings[grid] == self.expected(view):
                    match = view
                    break
            last["seen"] = readings
            before, last["match"] = last["match"], match
            return match is not None and match == before
        if not wait_for(matches, ALLOWANCE, step=0.2):
            self.keep_screenshot("sample-wall-stored-failed.png")
            self.fail("%s: the screen shows none of %r\nper grid, per cell (title width, title bar): %r\n"
                      "expected: %r\nstored: %s" % (what, last["views"], last["seen"],
                                                   [self.expected(v) for v in last["views"] or []],
                                                   self.answer("getWindowConfig?screenid=1")))

    def durations_over(self, what):
        """A window shown for longer than every duration before it, then gone:
        every duration is over in the page too. The screen must then show
        exactly what is stored and the lasting unstored windows."""
        self.update_windows({1: MARK}, None, int(max(0.0, self.last_end - time.monotonic())) + MARK_SECONDS)
        corner = (0, 0, self.screen[0] // 4, self.screen[1] // 4)
        for shows, did in ((True, "come"), (False, "go")):
            if not wait_for(lambda: (self.title_width(Shot(self, self.screen), corner) == self.widths[MARK]) == shows,
                            ALLOWANCE, step=0.2):
                self.keep_screenshot("sample-wall-mark-failed.png")
                self.fail("%s: the marking window did not %s\nstored: %s\n%s"
                          % (what, did, self.answer("getWindowConfig?screenid=1"), self.trace()))
        self.shown = [e for e in self.shown if e["ends"] is None]
        self.settle(what + ", every duration over", [self.view(self.stored(), self.shown)])

    def calibrate(self):
        """Every title of the palette shown once (4x3), its width kept. This
        first command also starts the screen's display program."""
        self.assertTrue(wait_for(self.screen_known, ALLOWANCE, step=0.5), "no screen 1:\n" + self.trace())
        self.set_windows({n + 1: title for n, title in enumerate(PALETTE)}, "4x3")
        cells = self.cells((4, 3))
        last = [None]

        def measured():
            shot = Shot(self, self.screen)
            if shot.data is None:
                return False
            widths = [self.title_width(shot, cells[n + 1]) for n in range(len(PALETTE))]
            before, last[0] = last[0], widths
            # Before the page draws, the window is white from side to side.
            return all(widths) and len(set(widths)) == len(widths) and widths == before
        self.assertTrue(wait_for(measured, ALLOWANCE, step=0.2),
                        "the titles are not shown, each of its own width: %r" % last[0])
        self.widths = dict(zip(PALETTE, last[0]))
        self.settle("the palette", [("grid", (4, 3), {n + 1: t for n, t in enumerate(PALETTE)})])

    # --- the cases --------------------------------------------------------------
    def test_a_timed_set_after_a_timed_update_and_a_layout_leaves_the_layout_stored(self):
        self.calibrate()
        four = {1: PALETTE[0], 2: PALETTE[1], 3: PALETTE[2], 4: PALETTE[3]}
        steps = [
            ("set_windows", four, "2x2"),
            ("update_windows", {2: PALETTE[6]}, None, 2),
            ("update_layout", "3x3"),
            ("set_windows", four, "2x2", 2),
        ]
        for step in steps:
            self.run_command(step)
            self.settle("after %r" % (step,))
        self.durations_over("the steps")
        self.assertEqual(grid_of(self.stored()["layout"], []), (2, 2), self.trace())

    def test_a_storm_of_mixed_commands_leaves_the_screen_as_stored(self):
        # Bursts of commands of every route that changes the screen, timed
        # and not; after each burst the screen shows what is stored and the
        # windows shown unstored (each timed one whose duration may be over
        # shown or not), and once every duration of the storm is over exactly
        # what is stored and the lasting windows shown unstored.
        self.calibrate()
        for seed in STORM_SEEDS:
            bursts = storm(seed)
            for number, burst in enumerate(bursts):
                for command in burst:
                    self.run_command(command)
                self.settle("seed %d, burst %d: %r" % (seed, number, burst))
            self.durations_over("seed %d: %r" % (seed, bursts))

    def test_a_window_enlarged_beyond_the_layout_fills_the_screen(self):
        self.calibrate()
        self.set_windows({n: PALETTE[n - 1] for n in range(1, 7)}, "2x2")
        self.settle("windows 1-6 in 2x2")
        self.enlarge(6)
        self.assertIn('enlargewindow="1:6"', self.answer("getWindowConfig?screenid=1"))
        self.settle("window 6 enlarged", [("enlarged", (2, 2), PALETTE[5])])
        self.enlarge(0)
        self.settle("the enlargement ended", [("grid", (2, 2), {n: PALETTE[n - 1] for n in range(1, 5)})])


class LargeScreenWall(SampleWallFixture):
    """A screen of 3840x2160: a window enlarged over it at 50 pictures a
    second keeps the display program copying and drawing pictures without a
    pause, as a smaller screen does on a loaded machine."""

    screen = (3840, 2160)

    def test_the_command_that_ends_an_enlargement_reaches_a_busy_screen(self):
        # However busy the program is with the enlarged picture, the command
        # that ends the enlargement reaches the page: both windows show again,
        # with the connections they had.
        self.commands = []
        rtsp_port = self.rtsp_camera(fps=50)
        self.post_windows("windows", rtsp_port, {1: "Gate", 2: "Lobby North"}, "2x2")
        quarter = quadrants(self.screen)
        whole = (0, 0) + self.screen

        def both_shown(before, now):
            self.seen = {n: self.title_width(now, quarter[n]) for n in (1, 2)}
            return (all(self.picture(before, now, quarter[n]) for n in (1, 2)) and 0 < self.seen[1]
                    and self.seen[1] + 25 <= self.seen[2])
        self.watch(both_shown, "windows 1 and 2 are not shown")
        titles = dict(self.seen)
        links = camera_links(rtsp_port)
        self.assertEqual(len(links), 2, "the two windows do not have a connection each\n" + self.trace())

        self.assertEqual(self.get("enlargeWindow?screenid=1&windowid=2"), 204, self.trace())
        self.watch(lambda before, now: self.shown_in(before, now, whole, titles[2])
                   and self.title_width(now, quarter[2]) == 0, "window 2 is not enlarged")
        self.assertEqual(self.get("enlargeWindow?screenid=1&windowid=0"), 204, self.trace())
        # Reading the whole screen often would slow the program enough to
        # leave it idle now and then: window 1's corner is read, seldom.
        corner = (1280, 1024)
        self.watch(lambda before, now: self.shown_in(before, now, (0, 0) + corner, titles[1]),
                   "window 1 is not back", corner=corner, step=1.0)
        self.watch(lambda before, now: self.shown_in(before, now, quarter[1], titles[1])
                   and self.shown_in(before, now, quarter[2], titles[2]), "windows 1 and 2 are not both back")
        self.assertEqual(camera_links(rtsp_port), links, "a window connected anew\n" + self.trace())


class TwoScreenWall(SampleWallFixture):
    """Two monitors side by side (Xorg's dummy driver cut in two with
    RandR), so two screens and a display program for each."""

    screen = (3840, 1080)

    def start_xserver(self):
        server = xserver.dummy(self.folder)
        if server is None:
            self.skipTest("Xorg is not installed")
        if server.display is None:
            server.stop()
            self.skipTest("Xorg with the dummy driver did not start")
        return server

    def prepare_monitors(self):
        failed = xserver.two_monitors(self.xserver.display)
        self.assertIsNone(failed, failed and failed.stderr)

    def screen_boxes(self):
        """Screen id -> its monitor's box (x, y, width, height), from the
        server's screen list."""
        boxes = {}
        for screen_id, rect in re.findall(r'<Screen id="(\d+)"[^>]*? rect="([-\d,]+)"', self.answer("getScreenList")):
            left, top, right, bottom = (int(v) for v in rect.split(","))
            boxes[int(screen_id)] = (left, top, right - left, bottom - top)
        return boxes

    def test_a_screen_shows_what_is_stored_for_it_after_a_command_that_names_no_windows(self):
        # setWindowConfig stores the windows of the screens it names only, and
        # tells only those: screen 1, left out, keeps its picture although
        # the server stores no window for it any more. Its next command that
        # changes what is stored without carrying the windows (an enlargement
        # ended, a layout, a deletion) must leave it showing what is stored:
        # nothing.
        self.commands = []
        rtsp_port = self.rtsp_camera()
        stored = self.stored_form(CAMERA_PASSWORD)
        self.assertTrue(wait_for(lambda: sorted(self.screen_boxes()) == [1, 2], ALLOWANCE, step=0.5),
                        "the server does not list screens 1 and 2:\n" + self.trace())
        boxes = self.screen_boxes()
        self.assertEqual(boxes[2][0], boxes[1][0] + boxes[1][2], "screen 2 does not lie right of screen 1")

        def screen(n, title):
            window = STORED_WINDOW % {"id": 1, "title": title, "rtsp_port": rtsp_port, "user": CAMERA_USER,
                                      "password": stored}
            return ('    <Screen id="%d" layoutproto="1x1">\n      <Windows>\n%s\n      </Windows>\n'
                    '    </Screen>\n' % (n, window))
        both = self.write("both", "<WindowConfig>\n  <Screens>\n%s%s  </Screens>\n</WindowConfig>\n"
                          % (screen(1, "Gate"), screen(2, "Lobby")))
        only_2 = self.write("only-2", "<WindowConfig>\n  <Screens>\n%s  </Screens>\n</WindowConfig>\n"
                            % screen(2, "Lobby North"))
        layout = self.write("layout", '<LayoutConfig>\n  <Screens>\n    <Screen id="1" layoutproto="1x1"/>\n'
                                      '  </Screens>\n</LayoutConfig>\n')

        def live(*screens):
            return lambda before, now: all(self.picture(before, now, boxes[n]) for n in screens)

        commands = [  # screen 1's next command
            lambda: self.get("enlargeWindow?screenid=1&windowid=0"),
            lambda: self.post(layout, "updateLayoutConfig"),
            lambda: self.get("deleteWindowConfig?screenid=1&windowid=2"),
        ]
        for number, command in enumerate(commands):
            self.assertEqual(self.post(both), 204, self.trace())
            self.watch(live(1, 2), "screens 1 and 2 do not both show their window (command %d)" % number)
            self.assertEqual(self.post(only_2), 204, self.trace())
            self.assertNotIn("<Window ", self.answer("getWindowConfig?screenid=1"))
            # Not told: screen 1 goes on as it was.
            self.watch(live(1, 2), "screen 1 lost its window without a command (command %d)" % number)
            self.assertEqual(command(), 204, self.trace())
            if not wait_for(lambda: self.empty(boxes[1]), ALLOWANCE):
                self.keep_screenshot("sample-wall-two-screens-failed.png")
                self.fail("screen 1 still shows a window the server does not store for it after command %d\n%s"
                          % (number, self.trace()))
            self.assertNotIn("<Window ", self.answer("getWindowConfig?screenid=1"))
            self.watch(live(2), "screen 2 lost its window (command %d)" % number)
        self.assertEqual(len(self.display_programs()), 2, self.trace())


if __name__ == "__main__":
    VANTREL, WALLHOST, VIEWHOST, KORVANE, SHOTS = (os.path.abspath(a) for a in sys.argv[1:6])
    wallhost.WALLHOST = WALLHOST
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[6:], verbosity=2, exit=False)
    if not program.result.wasSuccessful():
        sys.exit(1)
    # A skipped case (no Xorg dummy driver) shows as skipped, not as passed.
    sys.exit(77 if program.result.skipped else 0)
