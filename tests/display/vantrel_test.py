#!/usr/bin/python3
# The display program in a real X server and a real WebKit view: a test
# library under the program's web root posts every text that reaches the
# page's `display`, and the settings fields, to a recorder on 127.0.0.1.
#
#   vantrel_test.py <vantrel> <screenshot folder> [unittest names...]
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xserver  # noqa: E402

VANTREL = ""
SHOTS = ""

# Generous allowances for a loaded 2-core machine and sanitizer builds; they
# bound waits, they do not judge speed.
START_ALLOWANCE = 60.0
WAIT_ALLOWANCE = 20.0

TEST_LIBRARY = r"""
// Test stand-in for the page's script library: reports to the recorder.
(function () {
    var recorder = "http://127.0.0.1:%(port)d/record";
    var seq = 0;
    var ids = ["CONFIG_ROOT", "HOST_ROOT", "SCREEN_ID", "SERVER_HOST", "SERVER_PORT",
               "SERVER_ACCOUNT", "SERVER_PASSWORD"];
    function fields() {
        var out = {};
        ids.forEach(function (id) {
            var element = document.getElementById(id);
            out[id] = element ? element.value : null;
        });
        return out;
    }
    function post(record) {
        fetch(recorder, {method: "POST", mode: "no-cors", body: JSON.stringify(record)});
    }
    window.DorivanServer = {MainPage: {display: function (data) {
        seq += 1;
        post({seq: seq, text: data, fields: fields()});
        var shown = document.getElementById("shown");
        if (!shown) {
            shown = document.createElement("div");
            shown.id = "shown";
            shown.style.cssText = "font: 48px sans-serif; color: #fff; padding: 40px; word-break: break-all";
            document.body.appendChild(shown);
            document.body.style.background = "#204080";
        }
        shown.textContent = "screen " + fields().SCREEN_ID + ": " + data.substring(0, 200);
        if (data == "CLICK,") {
            document.getElementById("HOST_ROOT").value = "";
            document.getElementById("CONFIG_ROOT").value = "";
            document.getElementById("HOST_ROOT").click();
            document.getElementById("CONFIG_ROOT").click();
        }
        if (data == "FETCH,") {
            // The wall server's HTTP interface sends no cross-origin headers.
            var request = new XMLHttpRequest();
            request.open("GET", "http://127.0.0.1:%(port)d/plain", false);
            request.send();
            post({seq: 0, text: "fetched " + request.status + " " + request.responseText});
        }
        if (data == "QUIT,") {
            var button = document.createElement("button");
            button.id = "ButtonOK";
            document.body.appendChild(button);
            button.click();
        }
    }}};
})();
"""

def wait_for(condition, allowance=WAIT_ALLOWANCE, step=0.05):
    deadline = time.monotonic() + allowance
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


class Recorder:
    """HTTP server on 127.0.0.1 that keeps every record the page posts."""

    def __init__(self):
        self.records = []
        self.lock = threading.Lock()
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(min(length, 1 << 20))
                with recorder.lock:
                    recorder.records.append(json.loads(body.decode("utf-8")))
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

            def do_GET(self):
                body = b"no cross-origin headers here"
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def texts(self):
        with self.lock:
            ordered = sorted(self.records, key=lambda r: r["seq"])
        return ordered

    def wait_count(self, count):
        """Waits while texts keep arriving: a loaded machine delivers a long
        burst slowly, and only a pause of WAIT_ALLOWANCE without a new text
        ends the wait short of `count`."""
        while True:
            had = len(self.texts())
            if had >= count:
                return True
            if not wait_for(lambda: len(self.texts()) > had):
                return len(self.texts()) >= count

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def make_host_folder(test, prefix, library):
    """A temporary folder (test.folder) holding a host folder (test.host) whose
    page library is `library`, reporting to a new Recorder (test.recorder)."""
    test.folder = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, test.folder, True)
    test.host = os.path.join(test.folder, "host")
    os.makedirs(os.path.join(test.host, "webroot", "Vantrel", "library"))
    test.recorder = Recorder()
    test.addCleanup(test.recorder.close)
    with open(os.path.join(test.host, "webroot", "Vantrel", "library", "libraries.js"), "w") as f:
        f.write(library % {"port": test.recorder.port})


class DisplayFixture(unittest.TestCase):
    """A temporary host folder with the test library, an X server, a recorder."""

    two_monitors = False
    # Xvfb's screen, and whether it offers MIT-SHM.
    screen_geometry = "1280x1024x24"
    shared_memory = True

    def setUp(self):
        make_host_folder(self, "dorivan-display-", TEST_LIBRARY)
        run = os.path.join(self.folder, "run")
        os.makedirs(run, mode=0o700)
        self.env = xserver.program_env(self.folder, run)
        self.env.update({
            "DORIVAN_ROOT": self.folder,
            "DORIVAN_PIPE_DIR": os.path.join(self.folder, "pipes"),
            "DORIVAN_REGISTRY": os.path.join(self.folder, "registry.xml"),
            "DORIVAN_HOST_DIR": self.host,
        })
        if self.two_monitors:
            self.xserver = xserver.dummy(self.folder)
            if self.xserver is None:
                self.skipTest("Xorg is not installed")
        else:
            self.xserver = xserver.xvfb(self.folder, self.screen_geometry, self.shared_memory)
        self.addCleanup(self.xserver.stop)
        if self.xserver.display is None:
            if self.two_monitors:
                self.skipTest("Xorg with the dummy driver did not start")
            self.fail("Xvfb did not start")
        self.env["DISPLAY"] = self.xserver.display
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    # --- helpers -----------------------------------------------------------
    def x(self, *command):
        return subprocess.run(list(command), env=self.env, capture_output=True, text=True, timeout=30)

    def start(self, screen, pipe=None, under=()):
        """The program on `screen`, run by the command `under` if one is given."""
        pipe = pipe if pipe is not None else "\\\\.\\Pipe\\WallPipe%s" % screen
        log = open(os.path.join(self.folder, "vantrel-%s-%d.log" % (screen, len(self.processes))), "wb")
        process = subprocess.Popen(list(under) + [VANTREL, str(screen), pipe], env=self.env, stdout=log,
                                   stderr=subprocess.STDOUT)
        log.close()
        self.processes.append(process)
        return process

    def log_of(self, process):
        index = self.processes.index(process)
        names = [n for n in os.listdir(self.folder) if n.startswith("vantrel-") and n.endswith("-%d.log" % index)]
        with open(os.path.join(self.folder, names[0]), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def pipe_path(self, name):
        return os.path.join(self.folder, "pipes", name)

    def wait_pipe(self, process, name):
        path = self.pipe_path(name)
        ready = wait_for(lambda: os.path.exists(path) or process.poll() is not None, START_ALLOWANCE)
        self.assertTrue(ready and os.path.exists(path),
                        "pipe %s never appeared; log:\n%s" % (name, self.log_of(process)))

    def send(self, name, message):
        data = message.encode("utf-8") if isinstance(message, str) else message
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
            s.connect(self.pipe_path(name))
            self.assertEqual(s.send(data), len(data))

    def window_id(self):
        out = wait_for(lambda: self.x("xdotool", "search", "--onlyvisible", "--name", "^Vantrel$").stdout.split(), START_ALLOWANCE)
        self.assertTrue(out, "no window named Vantrel")
        return out[0]

    def geometry(self, window):
        text = self.x("xwininfo", "-id", window).stdout
        values = {}
        for key, pattern in (("x", r"Absolute upper-left X:\s+(-?\d+)"), ("y", r"Absolute upper-left Y:\s+(-?\d+)"),
                             ("width", r"Width:\s+(\d+)"), ("height", r"Height:\s+(\d+)"),
                             ("state", r"Map State:\s+(\w+)")):
            match = re.search(pattern, text)
            values[key] = match.group(1) if match else None
        for key in ("x", "y", "width", "height"):
            values[key] = int(values[key]) if values[key] is not None else None
        return values

    def has_window(self):
        return "Vantrel" in self.x("xwininfo", "-root", "-tree").stdout

    def screenshot(self, name, x, y, width, height):
        if not SHOTS or shutil.which("ffmpeg") is None:
            return
        os.makedirs(SHOTS, exist_ok=True)
        target = os.path.join(SHOTS, name)
        self.x("ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "%dx%d" % (width, height),
               "-i", "%s+%d,%d" % (self.xserver.display, x, y), "-frames:v", "1", "-update", "1", target)

    def wait_exit(self, process):
        try:
            return process.wait(START_ALLOWANCE)
        except subprocess.TimeoutExpired:
            self.fail("vantrel did not end; log:\n" + self.log_of(process))


def set_up_wall_host(test, prefix, library, vantrel):
    """A temporary folder for `test` whose host folder holds the page library
    `library` (reporting to a new Recorder), the display program and a wall
    server's set-up for one 1280x1024 screen: sets test.folder, test.host,
    test.recorder and test.wall (not started)."""
    import wallhost  # only the wall's tests need it
    make_host_folder(test, prefix, library)
    # The server starts "<host folder>/vantrel"; the program finds its page
    # library and config.xml in the same host folder.
    os.symlink(vantrel, os.path.join(test.host, "vantrel"))
    test.wall = wallhost.WallHost(
        screens='<Screen id="1" name="\\\\.\\DISPLAY1" primary="true" status="1" enable="true" layoutproto="" '
                'sequence="1" rect="0,0,1280,1024"><Windows/></Screen>',
        authentication=(1, 1), folder=test.host)


def password_x(text, seed=0x5A):
    chain = [seed]
    for byte in text.encode("utf-8"):
        chain.append(chain[-1] ^ byte)
    return "0x" + "".join("%02x" % b for b in chain)


class OneMonitor(DisplayFixture):

    def test_fields_are_filled(self):
        # The registry names another host root; both data files are read there.
        root = os.path.join(self.folder, "server")
        os.makedirs(os.path.join(root, "DataSource"))
        with open(os.path.join(root, "config.xml"), "w") as f:
            f.write("<Configuration><DorivanServer><TCPPort>8090</TCPPort>"
                    "<IPAddress>0.0.0.0</IPAddress></DorivanServer></Configuration>")
        with open(os.path.join(root, "DataSource", "UserConfig.xml"), "w") as f:
            f.write("<UserConfig><UserGroups/><Users>"
                    "<User id=\"Admin\"><PasswordX>%s</PasswordX></User>"
                    "<User id=\"admin\"><Password>QbTzWrNs</Password><PasswordX>%s</PasswordX></User>"
                    "</Users></UserConfig>" % (password_x("wrong:x"), password_x("s\u00e9cret:42")))
        with open(self.env["DORIVAN_REGISTRY"], "w") as f:
            f.write("<Registry><Key name=\"HKLM\\SOFTWARE\\Dorivan\\Server\">"
                    "<Value name=\"PD Path\" type=\"REG_SZ\">%s/wallhost</Value></Key></Registry>" % root)
        registry_before = open(self.env["DORIVAN_REGISTRY"]).read()
        process = self.start(1)
        self.wait_pipe(process, "WallPipe1")
        self.send("WallPipe1", "SET,<Screen id=\"1\"/>,15")
        self.assertTrue(self.recorder.wait_count(1))
        record = self.recorder.texts()[0]
        self.assertEqual(record["text"], "SET,<Screen id=\"1\"/>,15")
        expected = {
            "CONFIG_ROOT": os.path.join(self.env["XDG_DATA_HOME"], "DorivanClient"),
            "HOST_ROOT": root,
            "SCREEN_ID": "1",
            "SERVER_HOST": "127.0.0.1",
            "SERVER_PORT": "8090",
            "SERVER_ACCOUNT": "admin",
            "SERVER_PASSWORD": "s\u00e9cret",
        }
        self.assertEqual(record["fields"], expected)

        # Clicking the two root fields writes them again.
        self.send("WallPipe1", "CLICK,")
        self.send("WallPipe1", "AFTER,")
        self.assertTrue(self.recorder.wait_count(3))
        self.assertEqual(self.recorder.texts()[2]["fields"], expected)
        # The registry file is only read.
        self.assertEqual(open(self.env["DORIVAN_REGISTRY"]).read(), registry_before)
        self.assertFalse(os.path.exists(os.path.join(self.env["XDG_DATA_HOME"], "DorivanClient")))

        # A page button ButtonOK ends the program, and its pipe with it.
        self.send("WallPipe1", "QUIT,")
        self.assertEqual(self.wait_exit(process), 0)
        self.assertFalse(os.path.exists(self.pipe_path("WallPipe1")))

    def test_fields_without_registry_come_from_program_folder(self):
        os.makedirs(os.path.join(self.host, "DataSource"))
        with open(os.path.join(self.host, "config.xml"), "w") as f:
            f.write("<Configuration><DorivanServer><IPAddress>10.1.2.3</IPAddress>"
                    "<TCPPort>80</TCPPort></DorivanServer></Configuration>")
        with open(os.path.join(self.host, "DataSource", "UserConfig.xml"), "w") as f:
            f.write("<UserConfig><Users><User id=\"admin\"><Password>QbTzWrNs</Password></User>"
                    "</Users></UserConfig>")
        process = self.start(1)
        self.wait_pipe(process, "WallPipe1")
        self.send("WallPipe1", "DELETEALL,")
        self.assertTrue(self.recorder.wait_count(1))
        fields = self.recorder.texts()[0]["fields"]
        self.assertEqual(fields["HOST_ROOT"], self.host)
        self.assertEqual(fields["SERVER_HOST"], "10.1.2.3")
        self.assertEqual(fields["SERVER_PORT"], "80")
        self.assertEqual(fields["SERVER_PASSWORD"], "a")  # the default administrator password's stored form

    def test_burst_arrives_complete_and_in_order(self):
        process = self.start(1)
        self.wait_pipe(process, "WallPipe1")
        sent = []
        for i in range(100):
            text = "UPDATE,<Screen id=\"1\"><Layout>%d</Layout></Screen>" % i
            if i == 50:
                text = "SET," + "x" * 65531  # the largest message the pipe carries
            sent.append(text)
            self.send("WallPipe1", text)
        self.assertTrue(self.recorder.wait_count(100), "only %d texts arrived" % len(self.recorder.texts()))
        records = self.recorder.texts()
        self.assertEqual([r["seq"] for r in records], list(range(1, 101)))
        self.assertEqual([r["text"] for r in records], sent)

    def test_non_ascii_text_arrives_intact(self):
        process = self.start(1)
        self.wait_pipe(process, "WallPipe1")
        text = "SET,<Screen id=\"1\" name=\"\u00dcberwachung \u76e3\u8996 \U0001f3a5 \u00e9\"/>,3"
        self.send("WallPipe1", text)
        # A text that holds a 0 byte ends there; stray bytes become U+FFFD.
        self.send("WallPipe1", b"UPDATE,a\xffb\x00tail")
        self.assertTrue(self.recorder.wait_count(2))
        self.assertEqual([r["text"] for r in self.recorder.texts()], [text, "UPDATE,a\ufffdb"])

    def test_page_reaches_an_http_server_without_cross_origin_headers(self):
        process = self.start(1)
        self.wait_pipe(process, "WallPipe1")
        self.send("WallPipe1", "FETCH,")
        self.assertTrue(self.recorder.wait_count(2))
        self.assertIn("fetched 200 no cross-origin headers here", [r["text"] for r in self.recorder.texts()])

    def test_unknown_screen_exits_without_window(self):
        process = self.start(7)
        self.assertNotEqual(self.wait_exit(process), 0)
        self.assertIn("DISPLAY7", self.log_of(process))
        self.assertFalse(self.has_window())
        self.assertFalse(os.path.exists(self.pipe_path("WallPipe7")))
        # Compared as text: "01" names DISPLAY01, which does not exist.
        process = self.start("01")
        self.assertNotEqual(self.wait_exit(process), 0)
        self.assertFalse(self.has_window())

    def test_too_few_arguments_end_silently(self):
        process = subprocess.Popen([VANTREL, "1"], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out, _ = process.communicate(timeout=START_ALLOWANCE)
        self.assertNotEqual(process.returncode, 0)
        self.assertEqual(out, b"")
        self.assertFalse(self.has_window())

    def test_pipe_failure_ends_the_program(self):
        # A name without the pipe prefix cannot be served.
        process = self.start(1, pipe="WallPipe1")
        self.assertEqual(self.wait_exit(process), 1)
        self.assertIn("PipeName fail !!", self.log_of(process))
        # A second program for a screen whose pipe is served ends; the first goes on.
        first = self.start(1)
        self.wait_pipe(first, "WallPipe1")
        second = self.start(1)
        self.assertEqual(self.wait_exit(second), 1)
        self.assertIn("PipeName fail !!", self.log_of(second))
        self.send("WallPipe1", "ENLARGEWINDOW,3")
        self.assertTrue(self.recorder.wait_count(1))
        self.assertEqual(self.recorder.texts()[0]["text"], "ENLARGEWINDOW,3")
        self.assertIsNone(first.poll())

    def test_window_covers_its_monitor(self):
        process = self.start(1)
        self.wait_pipe(process, "WallPipe1")
        self.send("WallPipe1", "SET,<Screen id=\"1\"/>")
        self.assertTrue(self.recorder.wait_count(1))
        window = self.window_id()
        geometry = wait_for(lambda: (lambda g: g if g["width"] == 1280 else None)(self.geometry(window)))
        self.assertEqual((geometry["x"], geometry["y"], geometry["width"], geometry["height"]),
                         (0, 0, 1280, 1024))
        self.assertEqual(geometry["state"], "IsViewable")
        # Borderless: the window is a child of the root itself, with no frame.
        self.assertIn("Border width: 0", self.x("xwininfo", "-id", window).stdout)
        time.sleep(0.5)  # let the page paint the text for the person looking at the picture
        self.screenshot("vantrel-screen1.png", 0, 0, 1280, 1024)


class TwoMonitors(DisplayFixture):
    two_monitors = True

    def setUp(self):
        super().setUp()
        for step in xserver.TWO_MONITOR_STEPS:
            result = self.x(*step)
            self.assertEqual(result.returncode, 0, result.stderr)

    def test_screen_two_lies_on_the_second_monitor(self):
        process = self.start(2)
        self.wait_pipe(process, "WallPipe2")
        self.send("WallPipe2", "SET,<Screen id=\"2\"/>")
        self.assertTrue(self.recorder.wait_count(1))
        window = self.window_id()
        geometry = wait_for(lambda: (lambda g: g if g["x"] == 1920 else None)(self.geometry(window)))
        self.assertEqual((geometry["x"], geometry["y"], geometry["width"], geometry["height"]),
                         (1920, 0, 1920, 1080))
        time.sleep(0.5)
        self.screenshot("vantrel-screen2.png", 1920, 0, 1920, 1080)

        # Moved so that it lies on the first monitor, the program ends.
        self.x("xdotool", "windowmove", window, "0", "0")
        self.assertEqual(self.wait_exit(process), 0)
        self.assertFalse(os.path.exists(self.pipe_path("WallPipe2")))


if __name__ == "__main__":
    VANTREL, SHOTS = sys.argv[1], sys.argv[2]
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2, exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    # A skipped case (no Xorg dummy driver) shows as skipped, not as passed.
    sys.exit(77 if result.skipped else 0)
