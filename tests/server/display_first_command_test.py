#!/usr/bin/python3
# One post shows a screen nobody showed: wallhost under an X server of the
# test's own, a single setWindowConfig posted with curl starts the real
# vantrel for that screen, and the very command that started it reaches its
# page once the page can take it, once.
#
#   display_first_command_test.py <vantrel> <wallhost>
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "display"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vantrel_test  # noqa: E402
import wallhost  # noqa: E402
import xserver  # noqa: E402
from vantrel_test import START_ALLOWANCE, TEST_LIBRARY, Recorder, wait_for  # noqa: E402

VANTREL = ""
USER, PASSWORD = "admin", "a"  # the default account


def window_config(screen, window, host):
    return ('<WindowConfig><Screens><Screen id="%d" layoutproto="1x1"><Windows><Window id="%d">'
            '<Connection type="cms:device"><HostName>%s</HostName><ChannelNumber>1</ChannelNumber>'
            '</Connection></Window></Windows></Screen></Screens></WindowConfig>' % (screen, window, host))


class FirstCommand(unittest.TestCase):
    def setUp(self):
        vantrel_test.set_up_wall_host(self, "dorivan-first-command-", TEST_LIBRARY, VANTREL)
        run = os.path.join(self.folder, "run")
        os.makedirs(run, mode=0o700)
        self.env = xserver.program_env(self.folder, run)
        self.xserver = xserver.xvfb(self.folder)
        self.addCleanup(self.xserver.stop)
        if self.xserver.display is None:
            self.fail("Xvfb did not start")
        self.env["DISPLAY"] = self.xserver.display  # inherited by vantrel through wallhost
        self.addCleanup(self.stop_all)
        try:
            self.wall.start(base_env=self.env, allowance=START_ALLOWANCE)
        except RuntimeError as failure:
            self.fail("%s:\n%s" % (failure, self.wall.log()))

    def stop_all(self):
        # The server never ends its display programs: the test does.
        for pid in self.started_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.wall.remove(require_clean_exit=False)

    def started_pids(self):
        return [int(pid) for pid in re.findall(r"started \S+ for screen \d+ \(pid (\d+)\)", self.wall.trace())]

    def post_window_config(self, window, duration=None):
        query = "?duration=%d" % duration if duration else ""
        out = subprocess.run(["curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                              "--digest", "-u", "%s:%s" % (USER, PASSWORD), "-H", "Content-Type: text/xml",
                              "--data-binary", window_config(1, window, "10.9.8.%d" % window),
                              "http://127.0.0.1:%d/Media/Dorivan/setWindowConfig%s" % (self.wall.port, query)],
                             capture_output=True, text=True, env=self.env)
        return int(out.stdout or 0)

    def test_one_post_reaches_the_page_of_the_program_it_starts(self):
        self.assertEqual(self.post_window_config(1, duration=15), 204)
        self.assertTrue(wait_for(lambda: len(self.started_pids()) == 1, START_ALLOWANCE), self.wall.trace())
        # The page gets the command that started its program: no second post.
        self.assertTrue(wait_for(lambda: self.recorder.texts(), START_ALLOWANCE),
                        "the first command never reached the page:\n%s\n%s" % (self.wall.trace(), self.wall.log()))
        record = self.recorder.texts()[0]
        self.assertTrue(record["text"].startswith('SET,<Screen id="1"'), record["text"])
        self.assertIn("<HostName>10.9.8.1</HostName>", record["text"])
        self.assertTrue(record["text"].endswith("</Screen>,15"), record["text"])
        self.assertEqual(record["fields"]["SCREEN_ID"], "1")

        # A later command follows it; the first arrived once.
        self.assertEqual(self.post_window_config(2), 204)
        self.assertTrue(self.recorder.wait_count(2), self.wall.log())
        texts = [r["text"] for r in self.recorder.texts()]
        self.assertEqual(len(texts), 2, texts)
        self.assertIn("<HostName>10.9.8.2</HostName>", texts[1])
        self.assertEqual(len(self.started_pids()), 1)


if __name__ == "__main__":
    VANTREL, wallhost.WALLHOST = sys.argv[1], sys.argv[2]
    vantrel_test.VANTREL = VANTREL
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)
