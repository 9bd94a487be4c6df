#!/usr/bin/python3
# Faults that must cost only what they touch, with the real program under
# Xvfb and four live controls: the X server ending the connection the
# controls' pictures travel on (KillClient, as found through X-Resource),
# another X client destroying one control's window, the reader of the
# program's log going away, and a fatal signal, which leaves its line.
#
#   vantrel_faults_test.py <vantrel> <viewhost> <screenshot folder> [unittest names...]
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vantrel_test  # noqa: E402
import vantrel_xserver_test as xserver_test  # noqa: E402
import xclients  # noqa: E402
from vantrel_test import START_ALLOWANCE, wait_for  # noqa: E402

VIEWHOST = ""
# Four boxes of a 2x2 grid on the fixture's 1280x1024 screen (the grid
# leaves two pixels between boxes).
BOX = (638, 510)
PAINTED = xserver_test.PAINTED


def painted_counts(log):
    """Each control's pictures painted so far, by handle."""
    most = {}
    for handle, count in PAINTED.findall(log):
        most[int(handle)] = max(most.get(int(handle), 0), int(count))
    return most


class Faults(xserver_test.GridFixture):

    def start_grid(self, start=None):
        process = (start or self.start)(1)
        self.wait_pipe(process, "WallPipe1")
        self.grid("WallPipe1", 2)
        self.assertTrue(self.laid_out(4), "no layout: %r" % self.recorder.texts())
        self.wait_every_control_paints(process, 4)
        return process

    def wait_painting_on(self, process, handles, more=3):
        """Each control of `handles` paints `more` pictures beyond what it had."""
        before = painted_counts(self.log_of(process))

        def painted():
            if process.poll() is not None:
                return True
            now = painted_counts(self.log_of(process))
            return all(now.get(h, 0) >= before.get(h, 0) + more for h in handles)
        wait_for(painted, START_ALLOWANCE, step=0.2)
        log = self.log_of(process)
        self.assertIsNone(process.poll(), "the program ended (%r); last lines:\n%s" % (process.poll(), log[-3000:]))
        now = painted_counts(log)
        stalled = [h for h in handles if now.get(h, 0) < before.get(h, 0) + more]
        self.assertEqual(stalled, [], "controls that painted no more (before %r, now %r); last lines:\n%s"
                         % (before, now, log[-3000:]))

    def control_windows(self):
        """The X windows of the controls' pictures: children of the program's
        window of a box's size, by their place on the screen."""
        tree = self.x("xwininfo", "-root", "-tree").stdout
        found = {}
        for match in re.finditer(r"(0x[0-9a-f]+) \(has no name\): \(\)\s+%dx%d\+(-?\d+)\+(-?\d+)" % BOX, tree):
            found[(int(match.group(2)), int(match.group(3)))] = match.group(1)
        return found

    def test_controls_paint_again_after_the_server_ends_their_connection(self):
        process = self.start_grid()
        ended = xclients.kill_windowless(self.xserver.display, process.pid)
        self.assertGreaterEqual(ended, 1, "no picture connection of the program found")
        # Every control, on a new connection; the page's own (GDK's) was not touched.
        self.wait_painting_on(process, [1, 2, 3, 4])
        # And the page still takes commands: a second grid, over the first, paints too.
        self.grid("WallPipe1", 2)
        self.assertTrue(self.laid_out(8), "no second layout: %r" % self.recorder.texts())
        self.wait_painting_on(process, [5, 6, 7, 8], more=2)

    def test_a_control_window_another_client_destroys_costs_that_control_alone(self):
        process = self.start_grid()
        windows = wait_for(lambda: len(self.control_windows()) == 4 and self.control_windows(), START_ALLOWANCE)
        self.assertTrue(windows, "the controls' windows: %r" % self.control_windows())
        destroyed = self.x("xdotool", "windowclose", windows[(0, 0)])
        self.assertEqual(destroyed.returncode, 0, destroyed.stderr)
        self.assertTrue(wait_for(lambda: (0, 0) not in self.control_windows(), START_ALLOWANCE))
        # The others go on, the program and its page too.
        self.wait_painting_on(process, [2, 3, 4])
        log = self.log_of(process)
        self.assertIn("control 1: another X client destroyed its window", log)
        self.grid("WallPipe1", 2)
        self.assertTrue(self.laid_out(8), "no second layout: %r" % self.recorder.texts())
        # (The new grid covers the first: only its own controls are shown.)
        self.wait_painting_on(process, [5, 6, 7, 8], more=2)

    def test_a_program_whose_log_reader_went_goes_on(self):
        # The program's output goes to a pipe whose reader goes once every
        # control paints: each later picture's line is a write to it.
        reader, writer = os.pipe()
        lines = []
        done = threading.Event()

        def read():
            with os.fdopen(reader, "rb", buffering=0) as f:
                while not done.is_set():
                    chunk = f.read(65536)
                    if not chunk:
                        break
                    lines.append(chunk.decode("utf-8", "replace"))

        def start(screen):
            process = subprocess.Popen([vantrel_test.VANTREL, str(screen), "\\\\.\\Pipe\\WallPipe%s" % screen],
                                       env=self.env, stdout=writer, stderr=subprocess.STDOUT)
            os.close(writer)
            self.processes.append(process)
            return process
        thread = threading.Thread(target=read, daemon=True)
        thread.start()
        self.log_of = lambda process: "".join(lines)
        process = self.start_grid(start)
        # The reader goes: the end is closed before the next line comes.
        done.set()
        thread.join(START_ALLOWANCE)
        self.assertFalse(thread.is_alive(), "the reader did not go")
        # Two pictures shown after that: the line after the first was written.
        colours = []

        def changed_twice():
            pixel = self.box_colour()
            if pixel and (not colours or colours[-1] != pixel):
                colours.append(pixel)
            return process.poll() is not None or len(colours) >= 3
        wait_for(changed_twice, START_ALLOWANCE, step=0.1)
        self.assertIsNone(process.poll(), "the program ended: %r" % process.poll())
        self.assertGreaterEqual(len(colours), 3, "the pictures did not change: %r" % colours)
        # The page still takes commands.
        self.grid("WallPipe1", 2)
        self.assertTrue(self.laid_out(8), "no second layout: %r" % self.recorder.texts())
        self.assertIsNone(process.poll(), "the program ended: %r" % process.poll())

    def box_colour(self):
        """'green' or 'blue': the picture in the first control's box now."""
        out = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "4x4", "-i",
                              "%s+300,250" % self.xserver.display, "-frames:v", "1", "-f", "rawvideo",
                              "-pix_fmt", "rgb24", "-"], env=self.env, capture_output=True, timeout=60)
        if len(out.stdout) != 48:
            return None
        r, g, b = out.stdout[0], out.stdout[1], out.stdout[2]
        if g > 150 and b < 100:
            return "green"
        if b > 150 and g < 120:
            return "blue"
        return None


class Signals(vantrel_test.DisplayFixture):

    def test_programs_whose_output_reader_went_end_as_they_would_have(self):
        # Before the toolkit starts (a command line too long for the
        # program), and in a control's host printing what it is asked: the
        # write to the closed pipe fails, and the program's own status stays.
        reader, writer = os.pipe()
        os.close(reader)
        try:
            cases = [([vantrel_test.VANTREL, "1", "\\\\.\\Pipe\\WallPipe1", "x" * 300], 1),
                     ([VIEWHOST, "--headless", "--call=NetworkStatus()", "--exit-after=2000"], 0)]
            for command, status in cases:
                with self.subTest(program=os.path.basename(command[0])):
                    ended = subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, stdout=writer,
                                           stderr=writer, timeout=START_ALLOWANCE)
                    self.assertEqual(ended.returncode, status)
        finally:
            os.close(writer)

    def test_a_fatal_signal_is_told_and_ends_the_program_by_it(self):
        # The sanitizers leave these two to the default action.
        for number in (signal.SIGABRT, signal.SIGILL):
            with self.subTest(program="vantrel", signal=number.name):
                process = self.start(1, "\\\\.\\Pipe\\WallPipe%d" % number)
                self.wait_pipe(process, "WallPipe%d" % number)
                process.send_signal(number)
                self.assertEqual(self.wait_exit(process), -number, self.log_of(process))
                self.assertIn("vantrel: ended by %s\n" % number.name, self.log_of(process))
            with self.subTest(program="viewhost", signal=number.name):
                host = subprocess.Popen([VIEWHOST, "--headless", "--call=NetworkStatus()"], env=self.env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.processes.append(host)
                answered = host.stdout.readline()
                self.assertIn(b"NetworkStatus", answered)
                host.send_signal(number)
                _, errors = host.communicate(timeout=START_ALLOWANCE)
                self.assertEqual(host.returncode, -number, errors)
                self.assertIn(b"viewhost: ended by %s\n" % number.name.encode(), errors)


if __name__ == "__main__":
    vantrel_test.VANTREL, VIEWHOST, vantrel_test.SHOTS = sys.argv[1], sys.argv[2], sys.argv[3]
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)
