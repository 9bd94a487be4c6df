#!/usr/bin/python3
"""Display programs that end on a running wallhost.

DisplayRestarts: a program that cannot stay up: the fake `vantrel` in the
host folder records its start and ends at once (status 0). Rounds of
concurrent updateLayoutConfig posts, each naming screens 1 to 3 two hundred
times over, keep its commands failing; the program is still started only a
bounded number of times per screen, because each start after such an end
waits twice as long as the one before. The posts are loopback only and
bounded in count and in time.

ComingBack: a stand-in `vantrel` that serves its pipe and, as the page does
when it starts, asks the server for its screen's stored windows; an Xvfb of
the test's own gives screen 1 its monitor. Killed, it is started again with
no command and gets the stored windows, and the screen's status goes to 0
and back to 1. One that dies at once each time (status 3) is started again
at growing gaps, with no command, until the server closes; the closing
server starts nothing more and leaves no program of its running."""
import json
import math
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import api_wallhost  # noqa: E402
import xserver  # noqa: E402
from api_wallhost import PASSWORD, USER, WallHost, curl_status  # noqa: E402

AUTH = "%s:%s" % (USER, PASSWORD)

# Records its arguments, one line per start, and ends at once.
FAKE_PROGRAM = """#!/bin/sh
printf '%s\\n' "$*" >> "$(dirname "$0")/starts.log"
"""

CONCURRENT_POSTS = 20
ENTRIES = 600           # per body, for screens 1, 2, 3 in turn
ROUND_PAUSE = 0.25
LOAD_SECONDS = 4.0      # rounds are sent for this long at most
MAX_ROUNDS = 24
FIRST_WAIT = 1.0        # seconds before the second start; each later wait doubles


def layout_body(round_number):
    screens = "".join('<Screen id="%d" layoutproto="r%d-%d"/>' % (i % 3 + 1, round_number, i)
                      for i in range(ENTRIES))
    return ("<LayoutConfig><Screens>%s</Screens></LayoutConfig>" % screens).encode()


class DisplayRestarts(unittest.TestCase):
    def setUp(self):
        self.host = WallHost()
        self.addCleanup(self.host.remove)
        program = os.path.join(self.host.dir, "vantrel")
        with open(program, "w") as f:
            f.write(FAKE_PROGRAM)
        os.chmod(program, 0o755)
        self.host.start(keep_display=False)

    def post(self, body):
        return curl_status("--digest", "-u", AUTH, "-H", "Content-Type: text/xml", "--data-binary", "@-",
                           self.host.url("/Media/Dorivan/updateLayoutConfig"), data=body)[0]

    def starts(self):
        path = os.path.join(self.host.dir, "starts.log")
        if not os.path.exists(path):
            return {}
        counts = {}
        with open(path) as f:
            for line in f:
                if line.strip():
                    screen = line.split()[0]
                    counts[screen] = counts.get(screen, 0) + 1
        return counts

    def test_a_program_that_ends_at_once_is_started_a_bounded_number_of_times(self):
        began = time.monotonic()
        statuses = []
        rounds = 0
        while rounds < MAX_ROUNDS and time.monotonic() - began < LOAD_SECONDS:
            body = layout_body(rounds)
            threads = [threading.Thread(target=lambda: statuses.append(self.post(body)))
                       for _ in range(CONCURRENT_POSTS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            rounds += 1
            time.sleep(ROUND_PAUSE)
        self.assertEqual(statuses, [204] * (CONCURRENT_POSTS * rounds))
        # Starts come off the requests' threads: give the last ones a moment.
        time.sleep(2 * FIRST_WAIT)
        counts = self.starts()
        elapsed = time.monotonic() - began

        # Start k+1 comes at least 2^(k-1) waits after start k, so n starts
        # take at least 2^(n-1) - 1 of them: within `elapsed`, at most this many.
        bound = 1 + int(math.log2(elapsed / FIRST_WAIT + 1))
        self.assertEqual(sorted(counts), ["1", "2", "3"])
        for screen, count in sorted(counts.items()):
            self.assertLessEqual(count, bound, "screen %s started %d times in %.1f s" % (screen, count, elapsed))

        # Each screen took its last entry of the last round.
        with open(self.host.screen_file) as f:
            stored = ET.fromstring(f.read())
        for n in (1, 2, 3):
            screen = stored.find(".//Screen[@id='%d']" % n)
            self.assertEqual(screen.get("layoutproto"), "r%d-%d" % (rounds - 1, ENTRIES - 4 + n))


# Records each start; then, unless the file "mode" says "die" (end at once
# with status 3), serves the pipe named on its command line, asks the server
# for the screen's stored windows (the port is in the file "port"), and
# records the answer and every message. Runs until it is killed.
STAND_IN = r'''#!/usr/bin/python3
import base64, json, os, socket, sys, time, urllib.request
here = os.path.dirname(os.path.abspath(__file__))
screen = sys.argv[1]


def record(name, item):
    item.update({"pid": os.getpid(), "at": time.monotonic()})
    with open(os.path.join(here, name), "a") as f:
        f.write(json.dumps(item) + "\n")


record("starts.log", {"args": sys.argv[1:]})
try:
    with open(os.path.join(here, "mode")) as f:
        mode = f.read().strip()
except OSError:
    mode = "serve"
if mode == "die":
    sys.exit(3)
path = os.path.join(os.environ["DORIVAN_PIPE_DIR"], sys.argv[2].split("\\")[-1])
server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
server.bind("%s.%d" % (path, os.getpid()))
server.listen(16)
os.rename("%s.%d" % (path, os.getpid()), path)
with open(os.path.join(here, "port")) as f:
    port = f.read().strip()
request = urllib.request.Request(
    "http://127.0.0.1:%s/Media/Dorivan/getWindowConfig?screenid=%s&decode=1" % (port, screen),
    headers={"Authorization": "Basic " + base64.b64encode(b"admin:a").decode()})
try:
    answer = urllib.request.urlopen(request, timeout=20).read().decode("utf-8", "replace")
except OSError as failure:
    answer = "failed: %s" % failure
record("asked.log", {"answer": answer})
while True:
    conn, _ = server.accept()
    with conn:
        message = conn.recv(70000)
    if message:
        record("messages.log", {"text": message.decode("utf-8", "replace")})
'''

# Generous bounds for a loaded two-core machine under the sanitizers.
WAIT = 60.0


def wait_for(condition, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


def window_config(host_name):
    return ('<WindowConfig><Screens><Screen id="1" layoutproto="1x1"><Windows><Window id="1">'
            '<Connection type="cms:device"><HostName>%s</HostName><ChannelNumber>1</ChannelNumber>'
            '</Connection></Window></Windows></Screen></Screens></WindowConfig>' % host_name)


class ComingBack(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="dorivan-coming-back-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.xserver = xserver.xvfb(self.folder)
        self.addCleanup(self.xserver.stop)
        if self.xserver.display is None:
            self.fail("Xvfb did not start")
        self.host = WallHost()
        self.addCleanup(self.end_all)
        program = os.path.join(self.host.dir, "vantrel")
        with open(program, "w") as f:
            f.write(STAND_IN)
        os.chmod(program, 0o755)
        env = dict(os.environ)
        env["DISPLAY"] = self.xserver.display
        env.pop("XAUTHORITY", None)
        self.host.start(base_env=env)
        with open(os.path.join(self.host.dir, "port"), "w") as f:
            f.write(str(self.host.port))
        self.events = api_wallhost.Subscriber(self.host)
        self.addCleanup(self.end_events)
        # The server's first read of the monitors gives screen 1 Xvfb's.
        self.assertTrue(wait_for(lambda: self.status() == "1"), self.host.trace())

    def end_events(self):
        self.events.close()
        self.events.thread.join()
        self.events.process.stdout.close()

    def end_all(self):
        # The server leaves the programs it started running when it stops: the test ends them.
        try:
            self.host.stop(require_clean_exit=False)
        finally:
            for start in self.records("starts.log"):
                try:
                    with open("/proc/%d/cmdline" % start["pid"], "rb") as f:
                        ours = self.host.dir.encode() in f.read()
                    if ours:
                        os.kill(start["pid"], signal.SIGKILL)
                except (OSError, ProcessLookupError):
                    pass
            self.host.remove(require_clean_exit=False)

    def records(self, name):
        path = os.path.join(self.host.dir, name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def status(self, screen=1):
        code, body = curl_status("--digest", "-u", AUTH, self.host.url("/Media/Dorivan/getScreenList"))
        if code != 200:
            return None
        found = ET.fromstring(body).find(".//Screen[@id='%d']" % screen)
        return None if found is None else found.get("status")

    def statuses_since(self, offset, screen=1):
        """Screen 1's status in each screen-status event since `offset` of the stream."""
        with self.events.cond:
            data = self.events.data[offset:]
        return [m.group(1).decode() for m in re.finditer(rb'<Screen id="%d"[^>]*?status="(\d)"' % screen, data)]

    def post_windows(self, host_name):
        code, _ = curl_status("--digest", "-u", AUTH, "-H", "Content-Type: text/xml", "--data-binary",
                              window_config(host_name), self.host.url("/Media/Dorivan/setWindowConfig"))
        return code

    def test_a_killed_program_shows_the_stored_windows_again_with_no_command(self):
        self.assertEqual(self.post_windows("10.0.0.7"), 204)
        self.assertTrue(wait_for(lambda: self.records("asked.log")), self.host.trace())
        first = self.records("starts.log")[0]["pid"]
        self.assertIn("<HostName>10.0.0.7</HostName>", self.records("asked.log")[0]["answer"])
        with self.events.cond:
            offset = len(self.events.data)
        killed = time.monotonic()
        os.kill(first, signal.SIGKILL)

        # Another program comes, with no command, and gets the stored windows.
        def came_back():
            return [a for a in self.records("asked.log") if a["pid"] != first]
        self.assertTrue(wait_for(came_back), self.host.trace())
        again = came_back()[0]
        self.assertIn("<HostName>10.0.0.7</HostName>", again["answer"])
        sys.stderr.write("the stored windows were asked for again %.1f s after the kill\n" % (again["at"] - killed))
        self.assertEqual([s["pid"] for s in self.records("starts.log")], [first, again["pid"]])
        self.assertEqual(self.records("messages.log")[1:], [])  # no command came since
        self.assertFalse(os.path.exists("/proc/%d" % first))  # reaped

        # The screen's status said so meanwhile: 0, then 1 again.
        def zero_then_one():
            statuses = self.statuses_since(offset)
            return "0" in statuses and "1" in statuses[statuses.index("0"):]
        self.assertTrue(wait_for(zero_then_one), self.statuses_since(offset))
        self.assertEqual(self.status(), "1")

    def test_one_that_dies_at_once_comes_at_growing_gaps_until_the_server_closes(self):
        with open(os.path.join(self.host.dir, "mode"), "w") as f:
            f.write("die")
        with self.events.cond:
            offset = len(self.events.data)
        self.assertEqual(self.post_windows("10.0.0.8"), 204)
        # One command; every later start is the server's own.
        self.assertTrue(wait_for(lambda: len(self.records("starts.log")) >= 4), self.host.trace())
        self.assertTrue(wait_for(lambda: self.status() == "0"))
        self.assertIn("0", self.statuses_since(offset))
        starts = self.records("starts.log")
        seen = time.monotonic()
        # Each start waits at least twice as long after the end of the one
        # before as the start before it did: n starts take 2^(n-1) - 1 waits.
        times = [s["at"] for s in starts]
        for n, (before, after) in enumerate(zip(times, times[1:])):
            self.assertGreaterEqual(after - before, FIRST_WAIT * 2 ** n, times)
        bound = 1 + int(math.log2((seen - times[0]) / FIRST_WAIT + 1))
        self.assertLessEqual(len(starts), bound, times)

        # Closed while the next start waits: it never comes.
        self.host.stop()
        trace = self.host.trace()
        closing = trace.find("closing")
        self.assertGreaterEqual(closing, 0, trace)
        self.assertNotRegex(trace[closing:], r"started \S+ for screen")
        for start in self.records("starts.log"):
            self.assertFalse(os.path.exists("/proc/%d" % start["pid"]), start)


if __name__ == "__main__":
    unittest.main()
