#!/usr/bin/python3
# The display page's controls in the real display program, under Xvfb: a test
# script library (controls_library.js) placed where a deployment puts its
# library lays out viewer controls against ffmpeg's MJPEG server and
# GStreamer's RTSP server, scripts them by name and records their events; the
# screen is read back to find each live picture over its element's box.
#
#   vantrel_controls_test.py <vantrel> <screenshot folder> [unittest names...]
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vantrel_test  # noqa: E402
import xdamage  # noqa: E402
from vantrel_test import START_ALLOWANCE, WAIT_ALLOWANCE, wait_for  # noqa: E402

RTSP_PEER = os.path.join(HERE, "..", "engine", "peers", "rtsp_gst_server.py")
LIBRARY = os.path.join(HERE, "controls_library.js")
SCREEN = (1280, 1024)
BACKGROUND = (0x7F, 0x3F, 0x1F)  # the test library's page colour
TYPE_MISMATCH = -2147352571       # 0x80020005 as the page receives it
VIEWER_CLASS = "B7F1C3A2-5E49-4D82-9C06-3A8E1D7B42F5"

FRAME_PAGE = """<html><body style="margin:0; background:#7f3f1f">
<object id="intruder" classid="clsid:%(viewer)s" style="width:200px;height:150px">
<param name="MediaType" value="8"></object>
<script>
var element = document.getElementById("intruder");
var result = {kind: "frame", seq: 100000, connect: typeof element.Connect, title: typeof element.TitleBarText};
try {
    var request = new XMLHttpRequest();
    request.open("POST", "dorivan-control:///", false);
    request.send(JSON.stringify({op: "create", c: "%(viewer)s", p: []}));
    result.direct = "answered " + request.responseText;
} catch (e) {
    result.direct = "refused " + e.name;
}
fetch("%(recorder)s", {method: "POST", mode: "no-cors", body: JSON.stringify(result)});
</script></body></html>"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        return any(f[1] == wanted and f[3] == "0A" for f in (line.split() for line in list(table)[1:]))


def mjpeg_camera(test, source="testsrc2=size=320x240:rate=10", coding=()):
    """ffmpeg's MJPEG server of a lavfi `source`: one client, ends when that client leaves."""
    port = free_port()
    camera = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i", source,
         "-t", "120", "-c:v", "mjpeg", *coding, "-f", "mpjpeg", "-listen", "1", "http://127.0.0.1:%d/cam.mjpg" % port],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop():
        if camera.poll() is None:
            camera.terminate()
            camera.wait(10)
    test.addCleanup(stop)
    # A probing connect would be ffmpeg's one client: its listening socket is looked up instead.
    test.assertTrue(wait_for(lambda: listening(port), START_ALLOWANCE), "ffmpeg does not listen")
    return camera, port


def rtsp_camera(test):
    """GStreamer's RTSP server with a moving ball."""
    server = subprocess.Popen(["/usr/bin/python3", RTSP_PEER, "--size", "320x240", "--fps", "10"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def stop():
        server.terminate()
        server.wait(10)
    test.addCleanup(stop)
    line = server.stdout.readline().strip()
    test.assertTrue(line.startswith("PORT "), "the RTSP server did not start: %r" % line)
    return server, int(line.split()[1])


def screen_config(windows):
    """A screen command's XML with one window per (id, kind, port, path)."""
    parts = []
    for window_id, kind, port, path in windows:
        port_element = "RTSPPort" if kind == "rtsp" else "HTTPPort"
        parts.append('<Window id="%d"><Connection type="cms:%s"><HostName>127.0.0.1</HostName>'
                     '<%s>%d</%s><URI>%s</URI></Connection></Window>' % (window_id, kind, port_element, port,
                                                                           port_element, path))
    return '<Screen id="1" layoutproto="2x2"><Windows>%s</Windows></Screen>' % "".join(parts)


def library_text(recorder_port):
    with open(LIBRARY) as f:
        return 'var TEST_RECORDER = "http://127.0.0.1:%d/record";\n' % recorder_port + f.read()


class Screen:
    """The X screen read back as RGB bytes."""

    def __init__(self, test):
        out = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "%dx%d" % SCREEN,
                              "-i", "%s+0,0" % test.xserver.display, "-frames:v", "1", "-f", "rawvideo",
                              "-pix_fmt", "rgb24", "-"], env=test.env, capture_output=True, timeout=60)
        self.data = out.stdout if len(out.stdout) == SCREEN[0] * SCREEN[1] * 3 else None

    def pixel(self, x, y):
        at = (y * SCREEN[0] + x) * 3
        return tuple(self.data[at:at + 3])


def is_background(pixel):
    return all(abs(a - b) <= 24 for a, b in zip(pixel, BACKGROUND))


def inside_points(box, step=8):
    x, y, w, h = box
    return [(px, py) for py in range(y + 2, y + h - 2, step) for px in range(x + 2, x + w - 2, step)]


def ring_points(box, gap=4, step=8):
    x, y, w, h = box
    points = [(px, y - gap) for px in range(x, x + w, step)] + [(px, y + h + gap) for px in range(x, x + w, step)]
    points += [(x - gap, py) for py in range(y, y + h, step)] + [(x + w + gap, py) for py in range(y, y + h, step)]
    return [(px, py) for px, py in points if 0 <= px < SCREEN[0] and 0 <= py < SCREEN[1]]


def picture_state(test, box):
    """(covered, live, ring clear) of a box over two readings a second apart:
    nothing of the page's colour inside, the inside changing, the page's
    colour just around it."""
    first = Screen(test)
    time.sleep(1.0)
    second = Screen(test)
    if first.data is None or second.data is None:
        return False, False, False
    inside = inside_points(box)
    covered = sum(1 for p in inside if is_background(second.pixel(*p))) <= len(inside) // 50
    live = any(first.pixel(*p) != second.pixel(*p) for p in inside)
    ring = ring_points(box)
    clear = sum(1 for p in ring if is_background(second.pixel(*p))) >= len(ring) * 95 // 100
    return covered, live, clear


def page_only(test, box):
    """The page's own colour fills the box: no surface lies there."""
    shot = Screen(test)
    inside = inside_points(box)
    return shot.data is not None and sum(1 for p in inside if is_background(shot.pixel(*p))) >= len(inside) * 95 // 100


class ControlsFixture(vantrel_test.DisplayFixture):

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.host, "webroot", "Vantrel", "library", "libraries.js"), "w") as f:
            f.write(library_text(self.recorder.port))

    def records(self, kind, **match):
        return [r for r in self.recorder.texts() if r.get("kind") == kind
                and all(r.get(k) == v for k, v in match.items())]

    def wait_record(self, kind, count=1, **match):
        found = wait_for(lambda: len(self.records(kind, **match)) >= count, START_ALLOWANCE)
        self.assertTrue(found, "no %s record %r; records: %r" % (kind, match, self.recorder.texts()))
        return self.records(kind, **match)

    def command(self, text):
        before = len(self.records("done"))
        self.send("WallPipe1", text)
        self.wait_record("done", before + 1)

    def wait_picture(self, box, what):
        state = wait_for(lambda: picture_state(self, box) == (True, True, True), START_ALLOWANCE, step=0.2)
        if not state:
            self.keep_screenshot("vantrel-controls-failed-%s.png" % what.replace(" ", "-"))
        self.assertTrue(state, "%s: no live picture exactly over %r (covered, live, ring clear: %r)"
                        % (what, box, picture_state(self, box)))

    def keep_screenshot(self, name):
        self.screenshot(name, 0, 0, SCREEN[0], SCREEN[1])


class ControlsOnThePage(ControlsFixture):

    def test_two_cameras_show_in_their_boxes_follow_them_and_end_with_them(self):
        mjpeg, mjpeg_port = mjpeg_camera(self)
        _, rtsp_port = rtsp_camera(self)
        process = self.start(1)
        self.wait_pipe(process, "WallPipe1")
        self.send("WallPipe1", "SET," + screen_config([(1, "mjpeg", mjpeg_port, "/cam.mjpg"),
                                                        (2, "rtsp", rtsp_port, "/cam")]))

        # Members by name in any case, read back as written; a failing call throws.
        props = {r["cam"]: r for r in self.wait_record("props", 2)}
        for cam, window_id, media_type, uri in (("cam1", 1, 8, "/cam.mjpg"), ("cam2", 2, 7, "/cam")):
            with self.subTest(cam=cam):
                self.assertEqual(props[cam]["domId"], cam)
                self.assertEqual(props[cam]["ID"], window_id)
                self.assertEqual(props[cam]["title"], "Camera %d" % window_id)
                self.assertEqual(props[cam]["mediaType"], media_type)
                self.assertEqual(props[cam]["uri"], uri)
                self.assertEqual(props[cam]["number"], TYPE_MISMATCH, props[cam]["threw"])

        # OnConnect reaches every handler, each way it was attached, in that order.
        for cam, ways in (("cam1", ["for", "attachEvent", "addEventListener"]),
                          ("cam2", ["attachEvent", "addEventListener"])):
            events = self.wait_record("event", len(ways), cam=cam)
            self.assertEqual([e["via"] for e in events], ways)
            window_id = int(cam[3:])
            for e in events:
                self.assertEqual(e["args"], [window_id, 1])

        boxes = {"cam1": (40, 40, 320, 240), "cam2": (440, 40, 320, 240)}
        for cam, box in boxes.items():
            self.wait_picture(box, cam)
        self.keep_screenshot("vantrel-controls-two.png")

        # The library moves and resizes one element: its picture follows.
        self.command("MOVE,cam2,120,400,480,360")
        self.wait_picture((120, 400, 480, 360), "cam2 moved")
        self.assertTrue(wait_for(lambda: page_only(self, (440, 40, 320, 240)), WAIT_ALLOWANCE),
                        "cam2's old place still shows a surface")
        self.keep_screenshot("vantrel-controls-moved.png")

        # Hidden elements hide their pictures; shown again, the picture comes back.
        for property_name, hidden, shown in (("visibility", "hidden", "visible"), ("display", "none", "inline-block")):
            with self.subTest(style=property_name):
                self.command("STYLE,cam1,%s,%s" % (property_name, hidden))
                self.assertTrue(wait_for(lambda: page_only(self, boxes["cam1"]), WAIT_ALLOWANCE))
                self.command("STYLE,cam1,%s,%s" % (property_name, shown))
                self.wait_picture(boxes["cam1"], "cam1 shown again")

        # Removing the element releases its control, which ends its connection:
        # ffmpeg, which serves one client, ends with it.
        self.command("REMOVE,cam1")
        self.assertTrue(wait_for(lambda: mjpeg.poll() is not None, START_ALLOWANCE),
                        "the MJPEG connection outlived its element")
        self.assertTrue(wait_for(lambda: page_only(self, boxes["cam1"]), WAIT_ALLOWANCE))
        self.wait_picture((120, 400, 480, 360), "cam2 after cam1 went")
        self.assertIsNone(process.poll(), self.log_of(process))


class OnlyTheProgramsPage(ControlsFixture):

    def test_a_frame_from_elsewhere_gets_no_control_and_the_utility_control_answers(self):
        recorder_url = "http://127.0.0.1:%d/record" % self.recorder.port
        page = (FRAME_PAGE % {"viewer": VIEWER_CLASS, "recorder": recorder_url}).encode("utf-8")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)

        process = self.start(1)
        self.wait_pipe(process, "WallPipe1")
        self.command("FRAME,http://127.0.0.1:%d/frame.html" % server.server_address[1])
        frame = self.wait_record("frame")[0]
        self.assertEqual(frame["connect"], "undefined")
        self.assertEqual(frame["title"], "undefined")
        self.assertFalse(frame["direct"].startswith('answered {"ok":true'), frame["direct"])
        # The frame paints its page in its own time; a surface over its element would stay.
        self.assertTrue(wait_for(lambda: page_only(self, (40, 400, 200, 150)), WAIT_ALLOWANCE),
                        "a surface over the frame's element")
        time.sleep(1)
        self.assertTrue(page_only(self, (40, 400, 200, 150)), "a surface came over the frame's element")

        # The program's own page makes the utility control and calls it by name.
        self.command("UTILITY," + self.folder)
        utility = self.records("utility")[0]
        self.assertEqual(utility["there"], "success")
        self.assertEqual(utility["missing"], "fail")
        self.assertEqual(utility["remembered"], "function")
        self.assertIsNone(process.poll(), self.log_of(process))


class PagePaints(ControlsFixture):

    def test_controls_made_out_of_sight_make_the_page_paint_nothing(self):
        process = self.start(1)
        self.wait_pipe(process, "WallPipe1")
        self.command("HIDDEN,0")  # the page is there
        window = int(self.window_id(), 0)
        drawn = xdamage.Drawn(self.xserver.display, window)
        self.addCleanup(drawn.close)
        self.assertTrue(wait_for(lambda: drawn.quiet_for(1.0), START_ALLOWANCE), "the page never stopped painting")
        drawn.take()
        # Each control's window is made (and cut to what the page shows of
        # it, nothing) as its control is: the page is not painted again for
        # it, which would cost the X server a copy of the whole window each.
        self.command("HIDDEN,16")
        self.assertTrue(wait_for(lambda: drawn.quiet_for(1.0), START_ALLOWANCE), "the page never stopped painting")
        area = SCREEN[0] * SCREEN[1]
        painted = drawn.take()
        self.assertLess(painted, area, "the page painted %.1f screens for 16 controls out of sight"
                        % (painted / area))
        self.assertIsNone(process.poll(), self.log_of(process))


# Sixteen controls made and set up the way a wall's library does it: each
# property written (one twice, one refused), then two methods called.
SETUP_LIBRARY = """var TEST_RECORDER = "http://127.0.0.1:%(recorder)d/record";
var seq = 0;
function record(entry) {
    entry.seq = ++seq;
    fetch(TEST_RECORDER, {method: "POST", mode: "no-cors", body: JSON.stringify(entry)});
}
window.addEventListener("error", function (e) { record({kind: "error", message: String(e.message)}); });
document.addEventListener("DOMContentLoaded", function () {
    var made = [];
    for (var i = 0; i < 16; ++i) {
        var element = document.createElement("object");
        element.setAttribute("classid", "clsid:%(viewer)s");
        element.style.cssText = "position:absolute; width:300px; height:240px; left:" + (i %% 4) * 310 +
                                "px; top:" + Math.floor(i / 4) * 250 + "px";
        document.body.appendChild(element);
        element.MediaType = 8;
        element.MediaSource = "127.0.0.1";
        element.HttpPort = %(port)d;
        element.URI = "/cam" + i;
        element.AutoReconnect = 0;
        element.TitleBarText = "first";
        element.TitleBarText = "Camera " + i;
        if (i === 5) element.HttpPort = "not a number";
        element.EnableTimeCodeEvent(1);
        element.Connect(1);
        made.push(element);
    }
    // One more, made and taken away again before the page's task ends.
    var gone = document.createElement("object");
    gone.setAttribute("classid", "clsid:%(viewer)s");
    document.body.appendChild(gone);
    gone.MediaType = 8;
    document.body.removeChild(gone);
    setTimeout(function () {
        record({kind: "read", read: made.map(function (e) { return [e.TitleBarText, e.HttpPort, e.URI]; })});
    }, 0);
});
"""
EXCHANGE = re.compile(r"vantrel: one exchange with the page: (.*)")


class FewExchanges(ControlsFixture):

    def setUp(self):
        super().setUp()
        self.port = free_port()  # nobody listens: each control's connection is refused
        with open(os.path.join(self.host, "webroot", "Vantrel", "library", "libraries.js"), "w") as f:
            f.write(SETUP_LIBRARY % {"recorder": self.recorder.port, "viewer": VIEWER_CLASS, "port": self.port})
        self.env["DORIVAN_DEBUG"] = "1"  # the program says what each exchange with the page carried

    def exchanges(self, process):
        """What each exchange with the page carried, from the program's trace."""
        return [m.group(1).split() for m in EXCHANGE.finditer(self.log_of(process))]

    def test_controls_made_and_set_up_cost_an_exchange_each_once_their_class_is_known(self):
        process = self.start(1)
        read = self.wait_record("read")[0]["read"]
        self.assertEqual(read, [["Camera %d" % i, self.port, "/cam%d" % i] for i in range(16)])
        # The refused value is the page's error; its control and the others went on.
        errors = self.records("error")
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("HttpPort", errors[0]["message"])

        exchanges = self.exchanges(process)
        setting_up = [ops for ops in exchanges if {"create", "put", "call"} & set(ops)]
        # The first control of the class learns what its members are, one
        # exchange for each; every other is made, set up and connected in one:
        # the call whose answer the page takes (Connect) carries what was held
        # (the control made, its properties, the call that gives nothing back);
        # the one taken away again costs one more, at the end of the task.
        self.assertLessEqual(len(setting_up), 16 + 10, setting_up)
        made_with_setup = [ops for ops in setting_up
                           if "create" in ops and ops.count("put") >= 7 and ops.count("call") == 2]
        self.assertEqual(len(made_with_setup), 15, setting_up)
        # The control whose element went before its exchange is let go of
        # once it is made (the placement finds its element gone).
        self.assertTrue(wait_for(lambda: sum(ops.count("release") for ops in self.exchanges(process)) == 1),
                        self.exchanges(process))
        self.assertIsNone(process.poll(), self.log_of(process))


if __name__ == "__main__":
    vantrel_test.VANTREL, vantrel_test.SHOTS = sys.argv[1], sys.argv[2]
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)
