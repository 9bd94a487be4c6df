#!/usr/bin/python3
"""Display programs as the running wall server starts them: a fake program
installed as `vantrel` in the host folder records its arguments and serves
its pipe; the wall API drives it. Also the inbound pipe WallServerPipe."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import api_wallhost  # noqa: E402
from api_wallhost import PASSWORD, USER, WallHost, curl_status  # noqa: E402

AUTH = "%s:%s" % (USER, PASSWORD)

# The fake display program: records its pid and arguments, waits a moment
# (as a real one loads its page), then serves the pipe named on its command
# line in the pipe folder of the inherited environment, recording every
# message. It runs until it is killed.
FAKE_PROGRAM = r'''#!/usr/bin/python3
import json, os, socket, sys, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "starts.log"), "a") as f:
    f.write(json.dumps({"pid": os.getpid(), "args": sys.argv[1:]}) + "\n")
time.sleep(float(os.environ.get("FAKE_VANTREL_DELAY", "0")))
name = sys.argv[2].split("\\")[-1]
path = os.path.join(os.environ["DORIVAN_PIPE_DIR"], name)
server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
server.bind(path + ".new")
server.listen(16)
os.rename(path + ".new", path)  # served from the moment the name appears
log = os.path.join(here, "messages-%s.log" % sys.argv[1])
while True:
    conn, _ = server.accept()
    with conn:
        message = conn.recv(70000)
    if message:
        with open(log, "a") as f:
            f.write(json.dumps(message.decode("utf-8", "replace")) + "\n")
'''


def wait_for(condition, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    return condition()


class Subscriber(api_wallhost.Subscriber):
    """The helper's subscriber, waiting up to 20 s by default."""

    def wait_for(self, pattern, timeout=20):
        return super().wait_for(pattern, timeout)

    def close(self):
        super().close()
        self.thread.join()
        self.process.stdout.close()


def window_config(screen, window=1, host="10.0.0.5"):
    return ('<WindowConfig><Screens><Screen id="%d" layoutproto="1x1"><Windows><Window id="%d">'
            '<Connection type="cms:device"><HostName>%s</HostName><ChannelNumber>1</ChannelNumber>'
            '</Connection></Window></Windows></Screen></Screens></WindowConfig>' % (screen, window, host))


class DisplayPrograms(unittest.TestCase):
    def setUp(self):
        self.host = WallHost()
        program = os.path.join(self.host.dir, "vantrel")
        with open(program, "w") as f:
            f.write(FAKE_PROGRAM)
        os.chmod(program, 0o755)
        os.environ["FAKE_VANTREL_DELAY"] = "1"  # inherited through wallhost
        self.host.start()

    def tearDown(self):
        for start in self.starts():
            try:
                os.kill(start["pid"], signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.host.remove()

    def url(self, path):
        return self.host.url(path)

    def post(self, route, body, query=""):
        return curl_status("--digest", "-u", AUTH, "-H", "Content-Type: text/xml", "--data-binary", body,
                           self.url("/Media/Dorivan/%s%s" % (route, query)))

    def get(self, route, query=""):
        return curl_status("--digest", "-u", AUTH, self.url("/Media/Dorivan/%s%s" % (route, query)))

    def starts(self, screen=None):
        path = os.path.join(self.host.dir, "starts.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            found = [json.loads(line) for line in f if line.strip()]
        return [s for s in found if screen is None or s["args"][0] == str(screen)]

    def messages(self, screen):
        path = os.path.join(self.host.dir, "messages-%d.log" % screen)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def trace(self):
        return self.host.trace()

    def started_in_trace(self, screen):
        return re.findall(r"started \S+ for screen %d \(pid (\d+)\)" % screen, self.trace())

    def serving(self, screen):
        return os.path.exists(os.path.join(self.host.pipes, "WallPipe%d" % screen))

    def test_first_command_starts_the_program_once_and_later_ones_reach_it(self):
        self.assertEqual(self.post("setWindowConfig", window_config(3))[0], 204)
        self.assertTrue(wait_for(lambda: self.starts(3)))
        first = self.starts(3)[0]
        self.assertEqual(first["args"], ["3", "\\\\.\\Pipe\\WallPipe3"])

        # While it comes up, more commands start nothing more.
        self.assertEqual(self.post("setWindowConfig", window_config(3, window=2))[0], 204)
        self.assertEqual(self.get("enlargeWindow", "?screenid=3&windowid=2")[0], 204)
        self.assertTrue(wait_for(lambda: self.serving(3)))
        self.assertEqual(self.post("setWindowConfig", window_config(3, window=4), "?duration=15")[0], 204)
        self.assertEqual(self.get("enlargeWindow", "?screenid=3&windowid=4")[0], 204)
        got = wait_for(lambda: (lambda m: m if "ENLARGEWINDOW,4" in m else None)(self.messages(3)))
        self.assertTrue(got)
        self.assertEqual(got[-1], "ENLARGEWINDOW,4")
        self.assertTrue(got[-2].startswith('SET,<Screen id="3"'), got[-2])
        self.assertIn('<Window id="4">', got[-2])
        self.assertTrue(got[-2].endswith("</Screen>,15"), got[-2])
        self.assertEqual(len(self.starts(3)), 1)
        self.assertEqual(len(self.started_in_trace(3)), 1)

    def test_one_post_shows_the_screen_whose_program_it_starts(self):
        # The program comes up a second later; the command that started it
        # reaches it then, once, with nothing else.
        self.assertEqual(self.post("setWindowConfig", window_config(2, window=5), "?duration=20")[0], 204)
        got = wait_for(lambda: self.messages(2), 60)
        self.assertTrue(got, self.trace())
        self.assertTrue(got[0].startswith('SET,<Screen id="2"'), got[0])
        self.assertIn('<Window id="5">', got[0])
        self.assertTrue(got[0].endswith("</Screen>,20"), got[0])
        self.assertEqual(len(self.starts(2)), 1)
        self.assertTrue(wait_for(lambda: re.search(r"command for screen 2 delivered after \d+ ms", self.trace())))
        # Later commands follow it in order, each once.
        self.assertEqual(self.get("enlargeWindow", "?screenid=2&windowid=5")[0], 204)
        self.assertTrue(wait_for(lambda: len(self.messages(2)) >= 2))
        self.assertEqual(self.messages(2)[1:], ["ENLARGEWINDOW,5"])

    def test_delete_to_a_silent_screen_starts_nothing(self):
        self.assertEqual(self.get("deleteWindowConfig", "?screenid=2&windowid=1")[0], 204)
        self.assertEqual(self.get("deleteWindowConfig", "?screenid=2")[0], 204)
        self.assertEqual(self.get("deleteWindowConfig")[0], 204)
        # A command that does start one, as the reference point: starts run
        # in order after the answers, so once this one is logged, any
        # earlier one would be too.
        self.assertEqual(self.get("enlargeWindow", "?screenid=2&windowid=1")[0], 204)
        self.assertTrue(wait_for(lambda: len(self.started_in_trace(2)) == 1))
        self.assertEqual(self.started_in_trace(1) + self.started_in_trace(3), [])
        self.assertTrue(wait_for(lambda: self.starts(2)))
        self.assertEqual([s["args"][0] for s in self.starts()], ["2"])

    def test_parallel_commands_to_a_silent_screen_start_one_program(self):
        results = []
        threads = [threading.Thread(target=lambda i=i: results.append(
            self.post("setWindowConfig", window_config(1, window=i))[0])) for i in range(1, 7)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, [204] * 6)
        self.assertTrue(wait_for(lambda: self.started_in_trace(1)))
        self.assertEqual(len(self.started_in_trace(1)), 1)
        self.assertTrue(wait_for(lambda: self.starts(1)))
        self.assertEqual(len(self.starts(1)), 1)

    def test_a_command_posted_on_an_updates_answer_reaches_the_screen_after_it(self):
        self.assertEqual(self.get("enlargeWindow", "?screenid=1&windowid=1")[0], 204)
        self.assertTrue(wait_for(lambda: "ENLARGEWINDOW,1" in self.messages(1), 60), self.trace())
        # Each next command is posted on a new connection once the one before
        # is answered: the screen must get them in that order.
        pairs = 20
        for i in range(pairs):
            self.assertEqual(self.post("updateWindowConfig", window_config(1, window=100 + i), "?duration=5")[0], 204)
            self.assertEqual(self.get("enlargeWindow", "?screenid=1&windowid=%d" % (100 + i))[0], 204)
        self.assertTrue(wait_for(lambda: len(self.messages(1)) >= 1 + 2 * pairs), self.messages(1))
        kinds = [m.split(",")[0] + ("" if m.startswith("UPDATE,") else m[m.index(","):]) for m in self.messages(1)[1:]]
        expected = []
        for i in range(pairs):
            expected += ["UPDATE", "ENLARGEWINDOW,%d" % (100 + i)]
        self.assertEqual(kinds, expected)

    def test_an_ended_program_is_reaped_and_replaced(self):
        self.assertEqual(self.get("enlargeWindow", "?screenid=1&windowid=1")[0], 204)
        self.assertTrue(wait_for(lambda: self.serving(1)))
        pid = self.starts(1)[0]["pid"]
        os.kill(pid, signal.SIGKILL)
        # Reaped by the server: no zombie stays in the process table.
        self.assertTrue(wait_for(lambda: not os.path.exists("/proc/%d" % pid)))
        self.assertTrue(wait_for(lambda: "display program %d of screen 1 ended" % pid in self.trace()))
        # Its socket file is left behind, but nobody listens. Ended this soon
        # after its start, it is started again once its wait (a second after
        # a first such end) has passed: commands keep failing until then.
        def restarted():
            if len(self.starts(1)) == 2:
                return True
            self.assertEqual(self.get("enlargeWindow", "?screenid=1&windowid=2")[0], 204)
            time.sleep(0.2)
            return False
        self.assertTrue(wait_for(restarted))

        def reached():
            if "ENLARGEWINDOW,3" in self.messages(1):
                return True
            self.get("enlargeWindow", "?screenid=1&windowid=3")
            time.sleep(0.2)
            return False
        self.assertTrue(wait_for(reached))
        self.assertEqual(len(self.starts(1)), 2)


class InboundPipe(unittest.TestCase):
    def setUp(self):
        self.host = WallHost().start()

    def tearDown(self):
        self.host.remove()

    def test_update_is_stored_and_announced(self):
        path = os.path.join(self.host.pipes, "WallServerPipe")
        self.assertTrue(wait_for(lambda: os.path.exists(path)))
        subscriber = Subscriber(self.host)
        try:
            self.assertTrue(subscriber.wait_for(rb"Dorivan:ScreenStatus"))
            message = ('UPDATE,<ScreenInfo><Screens><Screen id="7" name="inbound seven" primary="yes" '
                       'sequence="4" rect="0,0,800,600"/></Screens></ScreenInfo>')
            for text in ("SET," + message[7:], message):
                with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as sock:
                    sock.connect(path)
                    sock.send(text.encode())
            self.assertTrue(subscriber.wait_for(rb'<Screen id="7" name="inbound seven" primary="true"'))
        finally:
            subscriber.close()
        code, body = curl_status("--digest", "-u", AUTH, self.host.url("/Media/Dorivan/getScreenList"))
        self.assertEqual(code, 200)
        self.assertIn(b'name="inbound seven"', body)
        with open(self.host.screen_file) as f:
            self.assertIn('name="inbound seven"', f.read())


if __name__ == "__main__":
    unittest.main()
