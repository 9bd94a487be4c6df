#!/usr/bin/python3
# A page whose process is not given a core has not failed to answer: the
# real program under Xvfb, its page's process pinned to one core beside a
# busy loop of the highest priority (and itself of the idle class), is not
# ended for half a minute of it, and the wall's commands reach the page once
# it runs again; a page that never yields, sharing its core with a busy loop
# of its own priority, is still ended. Needs the right to raise a process's
# priority (root): without it the tests are skipped (77).
#
#   vantrel_starved_page_test.py <vantrel> <screenshot folder> [unittest names...]
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vantrel_test  # noqa: E402
from vantrel_hostile_frames_test import BUSY_ALLOWANCE, BUSY_FRAME, commands_pass_a_busy_frame, displayed  # noqa: E402
from vantrel_page_safety_test import PageFixture  # noqa: E402
from vantrel_test import START_ALLOWANCE, wait_for  # noqa: E402

# Three times the program's bound on a page's silence.
STARVED_SECONDS = 30
ENDED = "the page does not answer"
SPIN = "import os\nos.write(1, b'spinning\\n')\nwhile True:\n    pass\n"


def threads(pid):
    try:
        return [int(tid) for tid in os.listdir("/proc/%d/task" % pid)]
    except OSError:
        return []


def waits(pids):
    """What the kernel counted of each thread of the processes waiting for a core, in seconds."""
    found = {}
    for pid in pids:
        for tid in threads(pid):
            try:
                with open("/proc/%d/task/%d/schedstat" % (pid, tid)) as f:
                    found[tid] = int(f.read().split()[1]) / 1e9
            except (OSError, IndexError, ValueError):
                pass
    return found


class StarvedPage(PageFixture):

    def setUp(self):
        super().setUp()
        if not os.path.exists("/proc/self/schedstat"):
            self.skipTest("the kernel keeps no scheduler accounting per thread")
        cores = sorted(os.sched_getaffinity(0))
        if len(cores) < 2:
            self.skipTest("one core only: pinning the page beside a busy loop would stop the test too")
        self.core = cores[-1]
        self.site.pages["/busy.html"] = BUSY_FRAME
        self.site.release("loaded")
        self.wait_record("program", "library loaded")
        self.pages = self.web_processes()
        self.assertTrue(self.pages, "no page process found")

    def busy_loop(self, nice):
        """A busy loop on the test's core, at `nice`; skips where that priority cannot be had."""
        core = self.core

        def pinned():
            os.sched_setaffinity(0, {core})
            os.setpriority(os.PRIO_PROCESS, 0, nice)
        try:
            loop = subprocess.Popen([sys.executable, "-c", SPIN], preexec_fn=pinned, stdout=subprocess.PIPE)
        except (subprocess.SubprocessError, PermissionError, OSError) as e:
            self.skipTest("a busy loop at nice %d cannot be had here: %s" % (nice, e))

        def stop():
            loop.kill()
            loop.wait(10)
            loop.stdout.close()
        self.addCleanup(stop)
        self.assertEqual(loop.stdout.readline(), b"spinning\n")
        return stop

    def pin_pages(self, idle):
        """Every thread of the page's processes on the test's core, of the idle class when `idle`."""
        for pid in self.pages:
            for tid in threads(pid):
                try:
                    os.sched_setaffinity(tid, {self.core})
                    if idle:
                        os.sched_setscheduler(tid, os.SCHED_IDLE, os.sched_param(0))
                except OSError:
                    pass  # a thread that ended meanwhile

    def free_pages(self):
        everywhere = os.sched_getaffinity(0)
        for pid in self.pages:
            for tid in threads(pid):
                try:
                    os.sched_setscheduler(tid, os.SCHED_OTHER, os.sched_param(0))
                    os.sched_setaffinity(tid, everywhere)
                except OSError:
                    pass

    def test_a_page_kept_waiting_for_a_core_is_not_ended(self):
        # Two loops keep the idle class from the core all along: the kernel
        # then counts no wait of the page's threads until they run again.
        stops = [self.busy_loop(-20), self.busy_loop(-20)]
        self.addCleanup(self.free_pages)
        before = waits(self.pages)
        self.pin_pages(idle=True)
        # A command arrives meanwhile: it waits for the page.
        self.command("PING,while starved")
        start = time.monotonic()
        ended = wait_for(lambda: self.log_count(ENDED) > 0 or self.process.poll() is not None, STARVED_SECONDS, 0.2)
        starved = time.monotonic() - start
        self.assertFalse(ended, "the page was ended after %.1f s without a core; log:\n%s"
                         % (starved, self.log_of(self.process)[-4000:]))
        for stop in stops:
            stop()
        self.free_pages()
        self.reaches_the_programs_page("PING,after the starving")
        # The page was kept from running most of that time, or this proved
        # nothing: the kernel has counted the waits once the threads ran.
        waited = sum(after - before.get(tid, 0.0) for tid, after in waits(self.pages).items())
        print("the page's threads waited %.1f s for a core in %.1f s" % (waited, starved),
              file=sys.stderr)
        self.assertGreater(waited, STARVED_SECONDS / 2)
        self.assertEqual(displayed(self, "PING,"), ["PING,while starved", "PING,after the starving"])
        self.assertEqual(self.log_count(ENDED), 0, self.log_of(self.process)[-4000:])
        self.assertEqual(self.library_loads(), 1)

    def test_a_frame_that_never_yields_is_ended_though_it_shares_its_core(self):
        # The page's process gets about half its core: the frame's loop holds
        # it for longer, but for a bounded time.
        self.busy_loop(0)
        self.addCleanup(self.free_pages)
        self.pin_pages(idle=False)
        commands_pass_a_busy_frame(self, "spin", 2 * BUSY_ALLOWANCE)
        self.assertEqual(self.log_count(ENDED), 1, self.log_of(self.process)[-4000:])
        self.assertEqual(self.library_loads(), 2)


if __name__ == "__main__":
    vantrel_test.VANTREL, vantrel_test.SHOTS = sys.argv[1], sys.argv[2]
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2, exit=False)
    result = program.result
    if result.wasSuccessful() and result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
