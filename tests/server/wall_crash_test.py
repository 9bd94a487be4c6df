#!/usr/bin/python3
"""Crash safety of the screen data: changes are posted in a loop while the
server is killed with SIGKILL at random moments; after every kill the data
file parses and holds a state the server acknowledged (or the one it was
storing when it died), a restarted server serves exactly that state, and
no temporary file of a save cut short survives the restart."""
import glob
import os
import random
import re
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_wallhost import PASSWORD, USER, WallHost

import requests
from requests.auth import HTTPDigestAuth

BUDGET_SECONDS = 15

# A kill between a save's temporary file and its rename leaves such a file;
# one of each is planted too, so that every restart has some to clear.
PLANTED = ("ScreenConfig.xml.tmpK1ll3d", "UserConfig.xml.tmpQ9zX0a")
# Names the server has no claim on.
FOREIGN = ("ScreenConfig.xml.tmp-notes", "ScreenConfig.xml.old")


def plant(folder, names, text):
    for name in names:
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)


def temporary_files(folder):
    """Names in `folder` of the atomic writer's temporary files of the data files."""
    return sorted(name for name in os.listdir(folder)
                  if re.fullmatch(r"(ScreenConfig|UserConfig)\.xml\.tmp[A-Za-z0-9]{6}", name))


def change(marker):
    screens = "".join(
        '<Screen id="%d"><Windows><Window id="1"><Connection type="cms:device"><HostName>%s</HostName>'
        '</Connection></Window><Window id="2"><Connection><HostName>%s</HostName></Connection></Window></Windows>'
        '</Screen>' % (n, marker, marker) for n in (1, 2))
    return "<WindowConfig><Screens>%s</Screens></WindowConfig>" % screens


def markers(document_text):
    """The HostName texts of screens 1 and 2, in order."""
    root = ET.fromstring(document_text)
    found = []
    for screen in root.iter("Screen"):
        if screen.get("id") in ("1", "2"):
            found.extend(h.text for h in screen.iter("HostName"))
    return found


class Poster(threading.Thread):
    """Posts setWindowConfig with increasing markers until the server goes away."""

    def __init__(self, host, first):
        super().__init__(daemon=True)
        self.host = host
        self.next = first
        self.acked = []
        self.attempted = []
        self.session = requests.Session()
        self.session.auth = HTTPDigestAuth(USER, PASSWORD)

    def run(self):
        while True:
            marker = "m%d" % self.next
            self.next += 1
            self.attempted.append(marker)
            try:
                r = self.session.post(self.host.url("/Media/Dorivan/setWindowConfig"), data=change(marker),
                                      headers={"Content-Type": "text/xml"}, timeout=10)
            except requests.RequestException:
                return
            if r.status_code == 204:
                self.acked.append(marker)
            elif r.status_code != 401:
                raise AssertionError("unexpected answer %d" % r.status_code)


class CrashSafety(unittest.TestCase):
    def test_killed_at_random_moments(self):
        host = WallHost()
        rng = random.Random(os.getpid())
        acked = set()
        # The last change of each round was sent but may have died unanswered
        # after it was stored; a later round may stop before storing its own.
        in_doubt = set()
        rounds = 0
        try:
            plant(host.data, FOREIGN, "keep")
            plant(host.data, PLANTED, "<Screen")
            host.start()
            self.assertEqual(temporary_files(host.data), [])
            deadline = time.time() + BUDGET_SECONDS
            counter = 0
            while time.time() < deadline:
                poster = Poster(host, counter)
                poster.start()
                time.sleep(rng.uniform(0.0, 0.4))
                host.kill()
                poster.join(timeout=20)
                self.assertFalse(poster.is_alive())
                counter = poster.next
                acked.update(poster.acked)
                in_doubt.update(poster.attempted[-1:])
                rounds += 1

                # The file parses and holds an acknowledged state (or the
                # one being stored when the server died); both screens agree.
                self.assertEqual(subprocess.run(["xmllint", "--noout", host.screen_file]).returncode, 0)
                with open(host.screen_file, "rb") as f:
                    on_disk = markers(f.read())
                if on_disk:
                    self.assertEqual(len(set(on_disk)), 1, on_disk)
                    self.assertEqual(len(on_disk), 4)
                    state = on_disk[0]
                    possible = acked | in_doubt
                    self.assertIn(state, possible)
                    # Nothing acknowledged after the state on disk was lost.
                    if poster.acked:
                        self.assertGreaterEqual(int(state[1:]), int(poster.acked[-1][1:]))
                else:
                    self.assertFalse(acked, "acknowledged windows vanished")
                self.assertEqual(glob.glob(host.screen_file + ".*.bad*"), [], "a data file was set aside")

                # A restarted server (killed, too, now and then, while it
                # rewrites the file at start) serves what is on disk, and
                # has cleared what saves cut short left beside it.
                plant(host.data, PLANTED, "<Screen")
                host.start()
                if rng.random() < 0.2:
                    host.kill()
                    host.start()
                self.assertEqual(temporary_files(host.data), [])
                r = requests.get(host.url("/Media/Dorivan/getWindowConfig"), auth=HTTPDigestAuth(USER, PASSWORD),
                                 timeout=10)
                self.assertEqual(r.status_code, 200)
                self.assertEqual(markers(r.content), on_disk)
            self.assertGreaterEqual(rounds, 3)
            for name in FOREIGN:
                with open(os.path.join(host.data, name)) as f:
                    self.assertEqual(f.read(), "keep", name)
            self.assertTrue(acked, "no change was ever acknowledged")
        finally:
            host.remove()


if __name__ == "__main__":
    unittest.main()
