#!/usr/bin/python3
"""A display program that cannot stay up, on a running wallhost: the fake
`vantrel` in the host folder records its start and ends at once. Rounds of
concurrent updateLayoutConfig posts, each naming screens 1 to 3 two hundred
times over, keep its commands failing; the program is still started only a
bounded number of times per screen, because each start after such an end
waits twice as long as the one before. The posts are loopback only and
bounded in count and in time."""
import math
import os
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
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


if __name__ == "__main__":
    unittest.main()
