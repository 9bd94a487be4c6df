#!/usr/bin/python3
# A killed display program comes back with its screen: wallhost under an X
# server of the test's own starts the real vantrel for screen 1 on a posted
# setWindowConfig; its page (the test's library) asks the server for the
# screen's stored windows once the program has filled in its fields, as a
# page does at its start, lays them out in the layout's grid and reports
# each cell's box. The program is killed; with no command the server starts
# it again, and the new page lays out the same stored windows in the same
# places, while the screen's status goes 0 and back to 1.
#
#   display_comes_back_test.py <vantrel> <wallhost>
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
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "display"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vantrel_test  # noqa: E402
import wallhost  # noqa: E402
import xserver  # noqa: E402
from vantrel_test import START_ALLOWANCE, Recorder, wait_for  # noqa: E402

VANTREL = ""
USER, PASSWORD = "admin", "a"  # the default account
SCREEN = (1280, 1024)          # Xvfb's, and so the page's

# The page's start as a deployment's library makes it: once the program has
# filled in the settings fields, the stored screen from the server; its
# windows laid out in the cells of its layout ("CxR"), window n in cell n;
# every cell's box reported to the recorder with this page's own mark.
LIBRARY = r"""
(function () {
    "use strict";
    var recorder = "http://127.0.0.1:%(port)d/record";
    var page = String(Date.now()) + "-" + String(Math.random()).substring(2);
    function field(id) {
        var element = document.getElementById(id);
        return element ? element.value : "";
    }
    function post(record) {
        record.page = page;
        fetch(recorder, {method: "POST", mode: "no-cors", body: JSON.stringify(record)});
    }
    function layOut(screen) {
        var grid = /^(\d+)x(\d+)$/.exec(screen.getAttribute("layoutproto") || "") || [0, 1, 1];
        var columns = Number(grid[1]), rows = Number(grid[2]);
        var wall = document.createElement("div");
        wall.style.cssText = "position:fixed; left:0; top:0; right:0; bottom:0; background:#000";
        document.body.appendChild(wall);
        var cells = [];
        var windows = screen.getElementsByTagName("Window");
        for (var i = 0; i < windows.length; ++i) {
            var n = Number(windows[i].getAttribute("id")) - 1;
            var host = windows[i].getElementsByTagName("HostName")[0];
            var cell = document.createElement("div");
            cell.style.cssText = "position:absolute; box-sizing:border-box; border:2px solid #fff; color:#fff;" +
                "left:" + (n %% columns) * 100 / columns + "%%; top:" + Math.floor(n / columns) * 100 / rows + "%%;" +
                "width:" + 100 / columns + "%%; height:" + 100 / rows + "%%";
            cell.textContent = host ? host.textContent : "";
            wall.appendChild(cell);
            var box = cell.getBoundingClientRect();
            cells.push({window: n + 1, host: cell.textContent,
                        box: [Math.round(box.left), Math.round(box.top), Math.round(box.width), Math.round(box.height)]});
        }
        post({kind: "layout", cells: cells});
    }
    function askStored() {
        var request = new XMLHttpRequest();
        request.open("GET", "http://" + field("SERVER_HOST") + ":" + field("SERVER_PORT") +
                     "/Media/Dorivan/getWindowConfig?screenid=" + encodeURIComponent(field("SCREEN_ID")) +
                     "&decode=1", true, field("SERVER_ACCOUNT"), field("SERVER_PASSWORD"));
        request.onload = function () {
            var screen = request.status === 200 ?
                new DOMParser().parseFromString(request.responseText, "text/xml").getElementsByTagName("Screen")[0] :
                null;
            if (screen) layOut(screen);
            else post({kind: "no screen", status: request.status});
        };
        request.onerror = function () { post({kind: "no screen", status: 0}); };
        request.send();
    }
    window.DorivanServer = {MainPage: {display: function (data) { post({kind: "command", text: data}); }}};
    document.addEventListener("DOMContentLoaded", function () {
        var tries = 0;
        (function askOnceFilled() {
            if (field("SERVER_PORT") !== "" && field("SCREEN_ID") !== "") return askStored();
            if (++tries < 600) setTimeout(askOnceFilled, 100);
        })();
    });
})();
"""

WINDOWS = ('<WindowConfig><Screens><Screen id="1" layoutproto="2x2"><Windows>%s</Windows></Screen></Screens>'
           '</WindowConfig>' % "".join(
               '<Window id="%d"><Connection type="cms:device"><HostName>10.9.8.%d</HostName>'
               '<ChannelNumber>1</ChannelNumber></Connection></Window>' % (n, n) for n in (1, 4)))
# Window 1 top left, window 4 bottom right, each a quarter of the screen.
EXPECTED = [{"window": 1, "host": "10.9.8.1", "box": [0, 0, SCREEN[0] // 2, SCREEN[1] // 2]},
            {"window": 4, "host": "10.9.8.4", "box": [SCREEN[0] // 2, SCREEN[1] // 2, SCREEN[0] // 2, SCREEN[1] // 2]}]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ComesBack(unittest.TestCase):
    def setUp(self):
        vantrel_test.set_up_wall_host(self, "dorivan-comes-back-", LIBRARY, VANTREL)
        # The program hands the page the port config.xml names: a fixed one.
        config = os.path.join(self.host, "config.xml")
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace("<TCPPort>0</TCPPort>", "<TCPPort>%d</TCPPort>" % free_port()))
        run = os.path.join(self.folder, "run")
        os.makedirs(run, mode=0o700)
        self.env = xserver.program_env(self.folder, run)
        self.xserver = xserver.xvfb(self.folder, "%dx%dx24" % SCREEN)
        self.addCleanup(self.xserver.stop)
        if self.xserver.display is None:
            self.fail("Xvfb did not start")
        self.env["DISPLAY"] = self.xserver.display  # inherited by vantrel through wallhost
        self.addCleanup(self.stop_all)
        try:
            self.wall.start(base_env=self.env, allowance=START_ALLOWANCE)
        except RuntimeError as failure:
            self.fail("%s:\n%s" % (failure, self.wall.log()))
        self.events = subprocess.Popen(
            ["curl", "-s", "-N", "--digest", "-u", "%s:%s" % (USER, PASSWORD), self.url("/Media/Message")],
            stdout=subprocess.PIPE, env=self.env)
        self.stream = b""
        self.stream_lock = threading.Lock()
        self.reader = threading.Thread(target=self.read_events, daemon=True)
        self.reader.start()

    def read_events(self):
        while True:
            chunk = self.events.stdout.read1(65536)
            if not chunk:
                return
            with self.stream_lock:
                self.stream += chunk

    def stop_all(self):
        self.events.kill()
        self.events.wait()
        self.reader.join()
        self.events.stdout.close()
        # Stopped first, so that nothing starts a program after the test
        # ended its own; the server never ends them: the test does.
        self.wall.stop(require_clean_exit=False)
        for pid in self.started_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.wall.remove(require_clean_exit=False)

    def url(self, route):
        return "http://127.0.0.1:%d%s" % (self.wall.port, route)

    def started_pids(self):
        return [int(pid) for pid in re.findall(r"started \S+ for screen \d+ \(pid (\d+)\)", self.wall.trace())]

    def layouts(self):
        """Each page's first layout, in the order the pages reported them."""
        with self.recorder.lock:
            records = list(self.recorder.records)
        firsts = {}
        for record in records:
            if record.get("kind") == "layout":
                firsts.setdefault(record["page"], record["cells"])
        return list(firsts.values())

    def commands(self):
        with self.recorder.lock:
            return [r["text"] for r in self.recorder.records if r.get("kind") == "command"]

    def statuses_since(self, offset):
        with self.stream_lock:
            data = self.stream[offset:]
        return [m.group(1).decode() for m in re.finditer(rb'<Screen id="1"[^>]*?status="(\d)"', data)]

    def status(self):
        out = subprocess.run(["curl", "-s", "--max-time", "20", "--digest", "-u", "%s:%s" % (USER, PASSWORD),
                              self.url("/Media/Dorivan/getScreenList")], capture_output=True, env=self.env)
        try:
            return ET.fromstring(out.stdout).find(".//Screen[@id='1']").get("status")
        except (ET.ParseError, AttributeError):
            return None

    def test_a_killed_program_lays_out_the_stored_windows_again_with_no_command(self):
        # The server's read of Xvfb's monitor gives screen 1 its status.
        self.assertTrue(wait_for(lambda: self.status() == "1", START_ALLOWANCE), self.wall.trace())
        out = subprocess.run(["curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "--digest",
                              "-u", "%s:%s" % (USER, PASSWORD), "-H", "Content-Type: text/xml", "--data-binary",
                              WINDOWS, self.url("/Media/Dorivan/setWindowConfig")],
                             capture_output=True, text=True, env=self.env)
        self.assertEqual(out.stdout, "204")
        self.assertTrue(wait_for(lambda: self.layouts(), START_ALLOWANCE),
                        "the first page laid out nothing:\n%s\n%s\n%s" % (self.recorder.records, self.wall.trace(),
                                                                      self.wall.log()))
        self.assertEqual(self.layouts()[0], EXPECTED)
        first = self.started_pids()
        self.assertEqual(len(first), 1, self.wall.trace())
        # The first page may lay out the stored windows from its own start-up
        # read before the command reaches it: it is killed once it has both.
        self.assertTrue(wait_for(lambda: self.commands(), START_ALLOWANCE),
                        "the first page was given no command:\n%s" % self.wall.trace())

        with self.stream_lock:
            offset = len(self.stream)
        killed = time.monotonic()
        os.kill(first[0], signal.SIGKILL)
        self.assertTrue(wait_for(lambda: len(self.layouts()) == 2, 3 * START_ALLOWANCE),
                        "no page came back:\n%s\n%s" % (self.wall.trace(), self.wall.log()))
        sys.stderr.write("the stored windows were laid out again %.1f s after the kill\n" % (time.monotonic() - killed))
        self.assertEqual(self.layouts()[1], EXPECTED)
        self.assertEqual([text[:4] for text in self.commands()], ["SET,"])  # the first page's, none since
        self.assertEqual(len(self.started_pids()), 2, self.wall.trace())
        self.assertNotIn(first[0], self.started_pids()[1:])
        # Its status said so meanwhile: 0 while no program ran, then 1.
        def zero_then_one():
            statuses = self.statuses_since(offset)
            return "0" in statuses and "1" in statuses[statuses.index("0"):]
        self.assertTrue(wait_for(zero_then_one), self.statuses_since(offset))
        self.assertEqual(self.status(), "1")


if __name__ == "__main__":
    VANTREL, wallhost.WALLHOST = sys.argv[1], sys.argv[2]
    vantrel_test.VANTREL = VANTREL
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)
