#!/usr/bin/python3
# The wall end to end: wallhost under an X server of the test's own, a
# setWindowConfig posted with curl starts the real vantrel for that screen,
# and its page receives the "SET," text. A program whose pipe listener stops
# ends with an error, and the next command starts a working one.
#
#   wall_display_test.py <vantrel> <wallhost> <screenshot folder>
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import vantrel_test  # noqa: E402
import wallhost  # noqa: E402
import xserver  # noqa: E402
from vantrel_test import START_ALLOWANCE, TEST_LIBRARY, Recorder, wait_for  # noqa: E402

VANTREL = ""
WALLHOST = ""
SHOTS = ""
USER, PASSWORD = "admin", "a"  # the default account (stored "QbTzWrNs")


def window_config(screen, window, host):
    return ('<WindowConfig><Screens><Screen id="%d" layoutproto="1x1"><Windows><Window id="%d">'
            '<Connection type="cms:device"><HostName>%s</HostName><ChannelNumber>1</ChannelNumber>'
            '</Connection></Window></Windows></Screen></Screens></WindowConfig>' % (screen, window, host))


class WallToDisplay(unittest.TestCase):
    def setUp(self):
        vantrel_test.set_up_wall_host(self, "dorivan-wall-display-", TEST_LIBRARY, VANTREL)
        run = os.path.join(self.folder, "run")
        os.makedirs(run, mode=0o700)
        self.env = xserver.program_env(self.folder, run)
        self.xserver = xserver.xvfb(self.folder)
        self.addCleanup(self.xserver.stop)
        if self.xserver.display is None:
            self.fail("Xvfb did not start")
        self.env["DISPLAY"] = self.xserver.display  # inherited by the display programs through wallhost

        # The folders of the wall go into the same environment.
        self.addCleanup(self.stop_all)
        try:
            self.wall.start(base_env=self.env, allowance=START_ALLOWANCE)
        except RuntimeError as failure:
            self.fail("%s:\n%s" % (failure, self.log()))
        self.port = self.wall.port

    def stop_all(self):
        # The server never stops its display programs: the test does.
        for pid in self.started_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.wall.remove(require_clean_exit=False)

    def trace(self):
        return self.wall.trace()

    def log(self):
        return self.wall.log()

    def started_pids(self):
        return [int(pid) for pid in re.findall(r"started \S+ for screen \d+ \(pid (\d+)\)", self.trace())]

    def post_window_config(self, window, duration=None):
        query = "?duration=%d" % duration if duration else ""
        out = subprocess.run(["curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                              "--digest", "-u", "%s:%s" % (USER, PASSWORD), "-H", "Content-Type: text/xml",
                              "--data-binary", window_config(1, window, "10.9.8.%d" % window),
                              "http://127.0.0.1:%d/Media/Dorivan/setWindowConfig%s" % (self.port, query)],
                             capture_output=True, text=True, env=self.env)
        return int(out.stdout or 0)

    def pipe_path(self):
        return os.path.join(self.wall.pipes, "WallPipe1")

    def screenshot(self, name):
        if not SHOTS or shutil.which("ffmpeg") is None:
            return
        os.makedirs(SHOTS, exist_ok=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x1024",
                        "-i", "%s+0,0" % self.xserver.display, "-frames:v", "1", "-update", "1",
                        os.path.join(SHOTS, name)], env=self.env, capture_output=True, timeout=60)

    def test_set_window_config_starts_vantrel_and_reaches_its_page(self):
        # Nobody serves screen 1: vantrel is started, and the command that
        # started it reaches its page once its pipe is up.
        self.assertEqual(self.post_window_config(1), 204)
        # The start comes after the answer, on the server's launcher thread.
        self.assertTrue(wait_for(lambda: len(self.started_pids()) == 1, START_ALLOWANCE), self.trace())
        first = self.started_pids()[0]
        self.assertTrue(wait_for(lambda: os.path.exists(self.pipe_path()), START_ALLOWANCE),
                        "vantrel never served its pipe:\n" + self.log())
        self.assertTrue(self.recorder.wait_count(1), self.log())
        self.assertIn("<HostName>10.9.8.1</HostName>", self.recorder.texts()[0]["text"])

        # Now it listens: the next command reaches the page whole, after the first.
        self.assertEqual(self.post_window_config(2, duration=15), 204)
        self.assertTrue(self.recorder.wait_count(2), self.log())
        record = self.recorder.texts()[1]
        self.assertTrue(record["text"].startswith('SET,<Screen id="1"'), record["text"])
        self.assertIn("<HostName>10.9.8.2</HostName>", record["text"])
        self.assertTrue(record["text"].endswith("</Screen>,15"), record["text"])
        self.assertEqual(record["fields"]["SCREEN_ID"], "1")
        self.assertEqual(len(self.started_pids()), 1)
        time.sleep(0.5)  # let the page paint the text for the person looking at the picture
        self.screenshot("wall-display-screen1.png")

        # Its listener stops (the socket file is taken away): the program ends
        # with an error, the server reaps it, and the next command starts anew.
        os.unlink(self.pipe_path())
        self.assertTrue(wait_for(lambda: "display program %d of screen 1 ended (status 256)" % first
                                 in self.trace(), START_ALLOWANCE), self.log())
        self.assertTrue(wait_for(lambda: not os.path.exists("/proc/%d" % first)))
        # It ended soon after its start, so it is started again once its wait
        # (a second after a first such end) has passed; starts come after the
        # answers, on the server's launcher thread.
        def restarted():
            if len(self.started_pids()) == 2:
                return True
            self.assertEqual(self.post_window_config(3), 204)
            time.sleep(0.2)
            return False
        self.assertTrue(wait_for(restarted, START_ALLOWANCE), self.trace())
        self.assertTrue(wait_for(lambda: os.path.exists(self.pipe_path()), START_ALLOWANCE), self.log())
        self.assertEqual(self.post_window_config(4), 204)
        # (each page counts its own texts, so the records are looked through)
        self.assertTrue(wait_for(lambda: any("<HostName>10.9.8.4</HostName>" in r["text"]
                                             for r in self.recorder.texts())), self.log())


if __name__ == "__main__":
    VANTREL, WALLHOST, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3]
    vantrel_test.VANTREL, vantrel_test.SHOTS = VANTREL, SHOTS
    wallhost.WALLHOST = WALLHOST
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)
