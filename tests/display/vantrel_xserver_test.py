#!/usr/bin/python3
# The display program's pictures on the X servers a wall meets, under Xvfb
# with the real program: a server without MIT-SHM still shows a live camera;
# a 16x16 screen, and two programs of 12x12 on one display, paint every
# control and leave the server room for another client; a program killed
# while its controls change size leaves no shared memory behind; and each
# segment the program makes is marked for removal as soon as it is attached.
#
#   vantrel_xserver_test.py <vantrel> <screenshot folder> [unittest names...]
#
# DORIVAN_KILLS sets how many programs the kill test kills (default 5).
import http.server
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vantrel_controls_test as controls  # noqa: E402
import vantrel_test  # noqa: E402
from vantrel_test import wait_for  # noqa: E402

# Many controls on a sanitizer build on two busy cores start slowly: the
# bound only ends a wait that would never end.
MANY_ALLOWANCE = 400.0
# Busy loops beside the programs in the loaded case, on the same cores: 12
# on eight cores, as many per core on fewer.
BUSY_LOOPS = max(3, 12 * len(os.sched_getaffinity(0)) // 8)

# The test's library: a grid of n x n viewer controls filling the window,
# each on the picture server's stream /cam.mjpg?c=<i>; with "1", every box
# changes size every 100 ms.
GRID_LIBRARY = r"""
(function () {
    "use strict";
    var VIEWER = "clsid:B7F1C3A2-5E49-4D82-9C06-3A8E1D7B42F5";
    var seq = 0;
    function record(entry) {
        seq += 1;
        entry.seq = seq;
        fetch(TEST_RECORDER, {method: "POST", mode: "no-cors", body: JSON.stringify(entry)});
    }
    document.addEventListener("DOMContentLoaded", function () {
        document.body.style.cssText = "margin:0; background:#7f3f1f; overflow:hidden";
    });
    function grid(n, port, resize) {
        var w = Math.floor(window.innerWidth / n), h = Math.floor(window.innerHeight / n);
        var elements = [];
        for (var i = 0; i < n * n; ++i) {
            var element = document.createElement("object");
            element.id = "cam" + i;
            element.setAttribute("classid", VIEWER);
            [["MediaType", "8"], ["MediaSource", "127.0.0.1"], ["URI", "/cam.mjpg?c=" + i],
             ["HttpPort", String(port)], ["AutoReconnect", "0"]].forEach(function (p) {
                var param = document.createElement("param");
                param.setAttribute("name", p[0]);
                param.setAttribute("value", p[1]);
                element.appendChild(param);
            });
            element.style.cssText = "position:absolute; left:" + (i % n) * w + "px; top:" +
                Math.floor(i / n) * h + "px; width:" + (w - 2) + "px; height:" + (h - 2) + "px";
            document.body.appendChild(element);
            elements.push(element);
        }
        elements.forEach(function (element) { element.Connect(1); });
        record({kind: "laid out", count: elements.length});
        if (resize) {
            var flip = false;
            setInterval(function () {
                flip = !flip;
                elements.forEach(function (element) {
                    element.style.width = (flip ? w - 12 : w - 2) + "px";
                    element.style.height = (flip ? h - 10 : h - 2) + "px";
                });
                // Tells the test the moment the boxes changed.
                fetch("http://127.0.0.1:" + port + "/tick", {mode: "no-cors"});
            }, 100);
        }
    }
    window.DorivanServer = {MainPage: {display: function (data) {
        var parts = data.split(",");
        if (parts[0] === "GRID") grid(+parts[1], +parts[2], parts[3] === "1");
    }}};
})();
"""

PAINTED = re.compile(r"vantrel: control (\d+) painted picture (\d+)")


class PictureServer:
    """Motion JPEG over HTTP, as ffmpeg's mpjpeg server sends it, to any
    number of clients at once: tiny pictures of two colours in turn, `rate`
    a second, the cheapest live camera there is."""

    def __init__(self, folder, rate):
        self.pictures = []
        for colour in ("0x20C020", "0x2040E0"):
            target = os.path.join(folder, "picture-%s.jpg" % colour)
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "color=c=%s:size=64x48" % colour, "-frames:v", "1", "-c:v", "mjpeg", target],
                           check=True, timeout=60)
            with open(target, "rb") as f:
                self.pictures.append(f.read())
        self.stopping = threading.Event()
        self.ticked = threading.Event()  # the page changed its boxes
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/tick":
                    owner.ticked.set()
                    self.send_response(204)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "multipart/x-mixed-replace;boundary=ffmpeg")
                self.send_header("Cache-Control", "no-cache")
                self.end_headers()
                n = 0
                try:
                    while not owner.stopping.is_set():
                        picture = owner.pictures[n % 2]
                        n += 1
                        self.wfile.write(b"--ffmpeg\r\nContent-type: image/jpeg\r\nContent-length: %d\r\n\r\n"
                                         % len(picture) + picture + b"\r\n")
                        self.wfile.flush()
                        owner.stopping.wait(1.0 / rate)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 1024

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()


def painted_controls(log, at_least):
    """The controls whose presenter has painted `at_least` pictures."""
    most = {}
    for handle, count in PAINTED.findall(log):
        most[handle] = max(most.get(handle, 0), int(count))
    return {handle for handle, count in most.items() if count >= at_least}


def descendants(pid):
    """`pid` and every process below it."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(name))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = set(), [pid]
    while todo:
        p = todo.pop()
        if p not in found:
            found.add(p)
            todo.extend(children.get(p, []))
    return found


def segments_of(pids):
    """The System V segments whose creator or last user is one of `pids`."""
    left = []
    with open("/proc/sysvipc/shm") as table:
        heads = table.readline().split()
        cpid, lpid = heads.index("cpid"), heads.index("lpid")
        for line in table:
            fields = line.split()
            if int(fields[cpid]) in pids or int(fields[lpid]) in pids:
                left.append(line.strip())
    return left


class PlainScreen:
    """The X screen read back as RGB bytes without MIT-SHM: ffmpeg's x11grab
    hangs on such a server and GStreamer's ximagesrc reads black unless told
    the server is remote (plain GetImage requests)."""

    def __init__(self, test):
        out = subprocess.run(["gst-launch-1.0", "-q", "ximagesrc", "display-name=" + test.xserver.display,
                              "num-buffers=1", "use-damage=false", "remote=true", "show-pointer=false", "!", "videoconvert", "!",
                              "video/x-raw,format=RGB", "!", "fdsink", "fd=1"],
                             env=test.env, capture_output=True, timeout=60)
        self.data = out.stdout if len(out.stdout) == controls.SCREEN[0] * controls.SCREEN[1] * 3 else None

    def pixel(self, x, y):
        at = (y * controls.SCREEN[0] + x) * 3
        return tuple(self.data[at:at + 3])


def unremoved_segments(pids):
    """Whether one of `pids` made a segment not yet marked for removal."""
    with open("/proc/sysvipc/shm") as table:
        heads = table.readline().split()
        perms, cpid = heads.index("perms"), heads.index("cpid")
        return any(int(f[cpid]) in pids and not int(f[perms], 8) & 0o1000
                   for f in (line.split() for line in table))


class NoSharedMemory(controls.ControlsFixture):
    """An X server without MIT-SHM, as remote and some virtual displays are."""

    shared_memory = False

    def setUp(self):
        super().setUp()
        # The screen is read back in a way such a server serves.
        real = controls.Screen
        controls.Screen = PlainScreen
        self.addCleanup(setattr, controls, "Screen", real)

    def keep_screenshot(self, name):
        if vantrel_test.SHOTS:
            os.makedirs(vantrel_test.SHOTS, exist_ok=True)
            self.x("gst-launch-1.0", "-q", "ximagesrc", "display-name=" + self.xserver.display, "num-buffers=1",
                   "use-damage=false", "remote=true", "!", "videoconvert", "!", "pngenc", "!", "filesink",
                   "location=" + os.path.join(vantrel_test.SHOTS, name))

    def test_a_live_camera_changes_on_screen(self):
        extensions = self.x("xdpyinfo", "-queryExtensions").stdout
        self.assertIn("number of extensions", extensions)
        self.assertNotIn("MIT-SHM", extensions)
        camera = controls.mjpeg_camera(self)[1]
        process = self.start(1)
        self.wait_pipe(process, "WallPipe1")
        self.send("WallPipe1", "SET," + controls.screen_config([(1, "mjpeg", camera, "/cam.mjpg")]))
        self.wait_record("laid out")
        self.wait_picture((40, 40, 320, 240), "no MIT-SHM")
        self.assertIsNone(process.poll(), self.log_of(process))


class GridFixture(vantrel_test.DisplayFixture):
    """The grid library, the picture server, and the program's debug lines."""

    rate = 2

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.host, "webroot", "Vantrel", "library", "libraries.js"), "w") as f:
            f.write('var TEST_RECORDER = "http://127.0.0.1:%d/record";\n' % self.recorder.port + GRID_LIBRARY)
        self.pictures = PictureServer(self.folder, self.rate)
        self.addCleanup(self.pictures.close)
        self.env["DORIVAN_DEBUG"] = "1"

    def laid_out(self, count):
        # Making 144 controls in one command waits for cores beside the
        # other tests: bounded as generously as their painting.
        return wait_for(lambda: sum(r.get("count", 0) for r in self.recorder.texts()
                                    if r.get("kind") == "laid out") >= count, MANY_ALLOWANCE)

    def grid(self, pipe, n, resize=False):
        self.send(pipe, "GRID,%d,%d,%d" % (n, self.pictures.port, 1 if resize else 0))

    def another_client_connects(self):
        result = self.x("xdpyinfo")
        return result.returncode == 0, result.stderr.strip()

    def wait_every_control_paints(self, process, count):
        """Every one of `count` controls has painted two pictures (a live one)."""
        def painted():
            log = self.log_of(process)
            # A control without its X window never paints: no use waiting.
            if process.poll() is not None or "no X window to show its pictures in" in log:
                return True
            return len(painted_controls(log, 2)) >= count
        started = time.monotonic()
        wait_for(painted, MANY_ALLOWANCE, step=1.0)
        log = self.log_of(process)
        done = painted_controls(log, 2)
        no_window = log.count("no X window to show its pictures in")
        self.assertIsNone(process.poll(), "the program ended: " + log[-3000:])
        self.assertEqual(len(done), count, "%d of %d controls painted; %d without an X window; last lines:\n%s"
                         % (len(done), count, no_window, log[-3000:]))
        return time.monotonic() - started


class ManyControls(GridFixture):

    def test_a_16x16_screen_paints_every_control_and_leaves_room_for_another_client(self):
        process = self.start(1)
        self.wait_pipe(process, "WallPipe1")
        self.grid("WallPipe1", 16)
        self.assertTrue(self.laid_out(256), "no layout: %r" % self.recorder.texts())
        took = self.wait_every_control_paints(process, 256)
        sys.stderr.write("256 controls painted within %.1f s\n" % took)
        connected, why = self.another_client_connects()
        self.assertTrue(connected, "xdpyinfo: " + why)

    def test_two_programs_of_12x12_on_one_display_paint_every_control(self):
        first = self.start(1)
        second = self.start(1, "\\\\.\\Pipe\\WallPipe2")
        self.wait_pipe(first, "WallPipe1")
        self.wait_pipe(second, "WallPipe2")
        self.grid("WallPipe1", 12)
        self.grid("WallPipe2", 12)
        self.assertTrue(self.laid_out(288), "no layout: %r" % self.recorder.texts())
        self.wait_every_control_paints(first, 144)
        self.wait_every_control_paints(second, 144)
        connected, why = self.another_client_connects()
        self.assertTrue(connected, "xdpyinfo: " + why)


class LoadedDisplay(GridFixture):
    """Two programs of 12x12 on one display without MIT-SHM (every picture
    goes over the X connection), beside busy loops on the same cores: the
    programs' main threads and the pages wait for cores and for each other
    for long, and no live page is ended for it."""

    shared_memory = False

    def busy_loops(self, count):
        loops = [subprocess.Popen([sys.executable, "-c", "while True:\n    pass\n"]) for _ in range(count)]

        def stop():
            for loop in loops:
                loop.kill()
                loop.wait(10)
        self.addCleanup(stop)

    def test_two_programs_of_12x12_beside_busy_loops_paint_every_control_and_end_no_page(self):
        first = self.start(1)
        second = self.start(1, "\\\\.\\Pipe\\WallPipe2")
        self.wait_pipe(first, "WallPipe1")
        self.wait_pipe(second, "WallPipe2")
        # The loops take the cores as the pages make their controls.
        self.busy_loops(BUSY_LOOPS)
        self.grid("WallPipe1", 12)
        self.grid("WallPipe2", 12)
        ended = "the page does not answer"
        self.assertTrue(self.laid_out(288), "no layout: %r; logs:\n%s\n%s" % (
            self.recorder.texts(), self.log_of(first)[-3000:], self.log_of(second)[-3000:]))
        self.wait_every_control_paints(first, 144)
        self.wait_every_control_paints(second, 144)
        for process in (first, second):
            self.assertEqual(self.log_of(process).count(ended), 0, self.log_of(process)[-4000:])


class Kills(GridFixture):
    """Sixteen live controls whose boxes change size every 100 ms (a new
    piece of shared memory each time), killed 2-6 s after they connected,
    each time just after the boxes changed: while the controls' presenters
    make their new memory, the moment a kill leaves most behind."""

    rate = 10

    def test_a_killed_program_leaves_no_shared_memory(self):
        kills = int(os.environ.get("DORIVAN_KILLS", "5"))
        left = []
        for kill in range(kills):
            pipe = "WallPipe%d" % (kill + 1)
            process = self.start(1, "\\\\.\\Pipe\\" + pipe)
            self.wait_pipe(process, pipe)
            self.grid(pipe, 4, resize=True)
            self.assertTrue(self.laid_out(16 * (kill + 1)), "no layout: %r" % self.recorder.texts())
            self.wait_every_control_paints(process, 16)
            time.sleep(random.uniform(2.0, 6.0))
            pids = descendants(process.pid)
            self.pictures.ticked.clear()
            self.assertTrue(self.pictures.ticked.wait(10.0), "the page changes no boxes")
            # The page's next frame places the boxes, and the presenters make
            # their memory, a few milliseconds on: the kill lands the moment
            # the program holds a segment not yet marked for removal, if it
            # ever does, or at the end of the burst.
            deadline = time.monotonic() + 0.1
            while time.monotonic() < deadline and not unremoved_segments(pids):
                pass
            process.send_signal(signal.SIGKILL)
            process.wait(60)
            # The X server lets go of what it had attached once it sees the
            # connection close: a segment marked for removal goes then.
            wait_for(lambda: not segments_of(pids), 30.0, step=0.2)
            left += ["kill %d: %s" % (kill + 1, line) for line in segments_of(pids)]
        self.assertEqual(left, [], "segments left behind:\n" + "\n".join(left))


def late_removals(trace):
    """The segments the traced thread attached and then made another system
    call before marking them for removal (reading the segment's state and the
    process's id aside): each call at the X server in such a gap is a moment
    when a kill leaves the segment for good. Also the number of segments
    attached."""
    with open(trace, errors="replace") as f:
        calls = [line.strip() for line in f if re.match(r"[a-z_0-9]+\(", line)]
    late, attached = [], 0
    for i, call in enumerate(calls):
        shmat = re.match(r"shmat\((\d+),.*\)\s+=\s+0x[0-9a-f]+$", call)
        if not shmat:
            continue
        attached += 1
        own = "shmctl(%s, " % shmat.group(1)
        after = next((c for c in calls[i + 1:]
                      if not c.startswith((own, "getpid(")) or c.startswith(own + "IPC_RMID")), "the end")
        if not after.startswith(own):
            late.append("%s, then %s" % (call, after))
    return late, attached


class Attached(GridFixture):
    """The program draws its windows with cairo, which makes System V
    segments for MIT-SHM and marks them for removal only after a round trip to
    the X server: each segment the program makes is marked the moment the
    program has attached it, and what it has drawn is drawn."""

    def test_each_segment_is_marked_for_removal_once_attached(self):
        trace = os.path.join(self.folder, "main-thread.trace")
        # Its main thread, where GTK and cairo draw, every call it makes; the
        # leak check does not run under a tracer.
        self.env["ASAN_OPTIONS"] = self.env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        process = self.start(1, under=["strace", "-qq", "-e", "signal=none", "-o", trace])
        self.wait_pipe(process, "WallPipe1")
        self.grid("WallPipe1", 2)
        self.assertTrue(self.laid_out(4), "no layout: %r" % self.recorder.texts())
        self.wait_every_control_paints(process, 4)
        pids = descendants(process.pid) - {process.pid}
        self.assertFalse(unremoved_segments(pids), "\n".join(segments_of(pids)))
        late, attached = late_removals(trace)
        self.assertGreater(attached, 0, "cairo drew without shared memory")
        self.assertEqual(late, [], "segments attached and not marked for removal at once:\n" + "\n".join(late))


if __name__ == "__main__":
    vantrel_test.VANTREL, vantrel_test.SHOTS = sys.argv[1], sys.argv[2]
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)
