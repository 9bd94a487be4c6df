#!/usr/bin/python3
"""An X display that accepts connections and never answers (a listener on
127.0.0.1:6000+N, DISPLAY=127.0.0.1:N): wallhost's live check reads the
monitors from it at start. Event subscriptions on /Media/Message are still
answered while that read hangs, the read gives up and the screen status
follows, and SIGTERM ends wallhost. Every wait of the test is bounded."""
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import api_wallhost  # noqa: E402
from wallhost import WallHost  # noqa: E402

# Generous bounds for a loaded machine; a hung read would exceed any of them.
WAIT = 20.0


class SilentDisplay:
    """Listens as X display N on 127.0.0.1, accepts, reads and never writes."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        for number in random.sample(range(200, 1000), 200):
            try:
                self.sock.bind(("127.0.0.1", 6000 + number))
                break
            except OSError:
                continue
        else:
            raise unittest.SkipTest("no free X display port")
        self.number = number
        self.sock.listen(16)
        self.accepted = []
        self.cond = threading.Condition()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.cond:
                self.accepted.append(conn)  # kept open, never answered
                self.cond.notify_all()

    def wait_for_client(self, timeout=WAIT):
        with self.cond:
            return self.cond.wait_for(lambda: self.accepted, timeout)

    def close(self):
        self.sock.close()
        with self.cond:
            for conn in self.accepted:
                conn.close()


class Subscriber(api_wallhost.Subscriber):
    """`curl -N -i` on /Media/Message, its output collected on a thread."""

    def __init__(self, host):
        super().__init__(host, "-i", "--max-time", "60", flags=re.S)

    def wait_for(self, pattern, timeout=WAIT):
        return super().wait_for(pattern, timeout)

    def stop(self):
        self.close()


class SilentDisplayTest(unittest.TestCase):
    def setUp(self):
        self.display = SilentDisplay()
        self.addCleanup(self.display.close)
        self.host = WallHost(screens='<Screen id="1" layoutproto="1x1"><Windows/></Screen>',
                             authentication=(1, 1), prefix="dorivan-silent-display-")
        self.addCleanup(self.host.remove, require_clean_exit=False)
        env = dict(os.environ)
        env["DISPLAY"] = "127.0.0.1:%d" % self.display.number
        env.pop("XAUTHORITY", None)
        self.host.start(base_env=env)

    def test_subscriptions_are_answered_and_sigterm_ends_the_host(self):
        # The live check at start is reading the monitors from the silent display.
        self.assertTrue(self.display.wait_for_client(), "wallhost never connected to the display")
        subscribers = [Subscriber(self.host) for _ in range(2)]
        try:
            for subscriber in subscribers:
                self.assertTrue(subscriber.wait_for(rb"HTTP/1.1 200 OK.*multipart/x-mixed-replace"),
                                subscriber.data[:500])
            # The read gives up; the screen status follows, without monitors.
            for subscriber in subscribers:
                self.assertTrue(subscriber.wait_for(rb'Dorivan:ScreenStatus.*<Screen id="1"[^>]*status="0"'),
                                subscriber.data[-2000:])
        finally:
            for subscriber in subscribers:
                subscriber.stop()

        # The stop waits for no read of the display.
        self.assert_ends_on_sigterm()

    def assert_ends_on_sigterm(self):
        process = self.host.process
        process.send_signal(signal.SIGTERM)
        try:
            code = process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            self.fail("wallhost did not end on SIGTERM")
        self.assertEqual(code, 0, self.host.log())

    def test_sigterm_during_the_read_ends_the_host(self):
        self.assertTrue(self.display.wait_for_client(), "wallhost never connected to the display")
        self.assert_ends_on_sigterm()


if __name__ == "__main__":
    unittest.main()
