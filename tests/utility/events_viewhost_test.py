#!/usr/bin/python3
"""The utility control in viewhost, headless, printing JSON lines, receiving
the events of the project's own wall server on /Media/Message: its
ServerConnect, a screen status after a change posted with curl, the server's
live checks, ServerLoss when the server is killed and ServerRecovery when it
comes back on the same port; a screen status longer than the receive buffer
(40 screens); a start with the right password while retrying a wrong one.
Every line is read with the json module."""
import json
import os
import queue
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import wallhost  # noqa: E402

BUILD = wallhost.BUILD
VIEWHOST = os.path.join(BUILD, "bin", "viewhost")
KORVANE = os.path.join(BUILD, "lib", "libkorvane.so")
CLSID = "{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}"
SCREEN_FORM = ('<Screen id="%d" name="\\\\.\\DISPLAY%d" primary="false" status="0" enable="true" layoutproto="" '
               'sequence="%d" rect="0,0,1920,1080"><Windows/></Screen>')
SCREEN = SCREEN_FORM % (1, 1, 1)
# Generous bounds for a loaded machine; the server's live check comes every 10 s.
WAIT = 40.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Host:
    """viewhost with the utility control; its output lines as parsed objects."""

    def __init__(self, env, *calls):
        args = [VIEWHOST, "--headless", "--json", "--exit-after=300000", "--library=" + KORVANE, "--class=" + CLSID]
        args += ["--call=" + c for c in calls]
        self.process = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def next_where(self, test, timeout=WAIT):
        """The next object for which test holds; earlier ones stay in `seen`."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                item = self.lines.get(timeout=max(0.05, deadline - time.time()))
            except queue.Empty:
                break
            if item is None:
                raise AssertionError("viewhost ended: %s" % self.process.stderr.read())
            self.seen.append(item)
            if test(item):
                return item
        raise AssertionError("not seen in time; got %r" % self.seen)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        for stream in (self.process.stdin, self.process.stderr):
            stream.close()


def receive_batches(item):
    """The messages of an OnEventReceive object, parsed; [] for other events."""
    if item.get("event") != "OnEventReceive":
        return []
    batch = json.loads(item["args"][0])
    assert batch["pageCount"] == "1" and batch["recordCount"] == "1", batch
    return batch["log"]


def event_ids(item):
    return [event.get("EVENTID") for message in receive_batches(item) for event in message["data"]]


def event_objects(item, event_id):
    """The event objects with this EVENTID in an OnEventReceive object."""
    return [event for message in receive_batches(item) for event in message["data"] if event.get("EVENTID") == event_id]


def post_screen_change(wall):
    """A change of screen 1 posted with curl, which makes the server send its screen status."""
    body = '<WindowConfig><Screens><Screen id="1" layoutproto="korvane-test"><Windows/></Screen></Screens></WindowConfig>'
    posted = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                             "-u", "%s:%s" % (wallhost.USER, wallhost.PASSWORD), "-H", "Content-Type: text/xml",
                             "--data-binary", body, wall.url("/Media/Dorivan/setWindowConfig")],
                            capture_output=True, text=True)
    return posted.stdout


class WallCase(unittest.TestCase):
    """A wall server with SCREENS stored, on a port known before it starts."""
    SCREENS = SCREEN

    def setUp(self):
        if not all(os.path.exists(p) for p in (VIEWHOST, KORVANE, wallhost.WALLHOST)):
            self.skipTest("viewhost, libkorvane.so or wallhost not built")
        self.port = free_port()
        self.wall = wallhost.WallHost(screens=self.SCREENS, authentication=(1, 1), prefix="dorivan-korvane-")
        with open(os.path.join(self.wall.dir, "config.xml"), "w") as f:
            f.write(wallhost.server_config((1, 1)).replace("<TCPPort>0</TCPPort>", "<TCPPort>%d</TCPPort>" % self.port))
        self.wall.start(keep_display=False)
        self.host = None

    def tearDown(self):
        if self.host:
            self.host.stop()
        self.wall.remove(require_clean_exit=False)

    def call(self, text):
        self.host.process.stdin.write(text + "\n")
        self.host.process.stdin.flush()


class EventReceivingInViewhost(WallCase):
    def test_connect_status_live_check_loss_and_recovery_in_order(self):
        env = self.wall.env(keep_display=False)
        self.host = Host(env, 'StartEventReceive("127.0.0.1", %d, "admin", "a")' % self.port)
        # The trailing output parameter is the call's result: the empty text.
        self.assertEqual(self.host.next_where(lambda o: "call" in o), {"call": "StartEventReceive", "result": ""})
        self.host.next_where(lambda o: "ServerConnect" in event_ids(o))

        # A change posted with curl comes back as the screen status.
        self.assertEqual(post_screen_change(self.wall), "204")
        status = self.host.next_where(lambda o: "Dorivan:ScreenStatus" in event_ids(o))
        message = receive_batches(status)[-1]
        self.assertEqual(message["MSGTYPE"], "Event")
        self.host.next_where(lambda o: "LiveCheck" in event_ids(o))

        # Killed: the link is gone at once; the control says so and retries.
        self.wall.kill()
        self.host.next_where(lambda o: "ServerLoss" in event_ids(o))
        self.wall.start(keep_display=False)
        self.host.next_where(lambda o: "ServerRecovery" in event_ids(o))
        self.host.next_where(lambda o: "LiveCheck" in event_ids(o))

        # In order: connect before any loss, the loss before the recovery.
        ids = [i for o in self.host.seen for i in event_ids(o) if i.startswith("Server")]
        self.assertEqual(ids[0], "ServerConnect", ids)
        self.assertLess(ids.index("ServerLoss"), ids.index("ServerRecovery"), ids)
        self.assertEqual(ids[-1], "ServerRecovery", ids)

    def test_stop_ends_delivery(self):
        env = self.wall.env(keep_display=False)
        self.host = Host(env, 'StartEventReceive2("127.0.0.1", %d, "admin", "a", "2", 500)' % self.port)
        self.host.next_where(lambda o: "ServerConnect" in event_ids(o))
        self.host.process.stdin.write("StopEventReceive()\n")
        self.host.process.stdin.flush()
        self.host.next_where(lambda o: o.get("call") == "StopEventReceive")
        # After the stop, a killed server brings no ServerLoss.
        self.wall.kill()
        time.sleep(2)
        self.host.stop()
        while not self.host.lines.empty():
            item = self.host.lines.get()
            if item:
                self.host.seen.append(item)
        after = self.host.seen[[i for i, o in enumerate(self.host.seen) if o.get("call") == "StopEventReceive"][0]:]
        self.assertFalse(any("ServerLoss" in event_ids(o) for o in after), after)


    def test_the_right_password_given_while_retrying_recovers_without_a_stop(self):
        env = self.wall.env(keep_display=False)
        self.host = Host(env, 'StartEventReceive("127.0.0.1", %d, "admin", "wrong")' % self.port)
        # Refused at the first run and at a retry: the reconnect thread is at work.
        self.host.next_where(lambda o: "ServerLoss" in event_ids(o))
        self.host.next_where(lambda o: "ServerLoss" in event_ids(o))
        self.call('StartEventReceive("127.0.0.1", %d, "admin", "a")' % self.port)
        self.host.next_where(lambda o: "ServerRecovery" in event_ids(o))
        self.host.next_where(lambda o: "LiveCheck" in event_ids(o))
        self.assertFalse(any("ServerConnect" in event_ids(o) for o in self.host.seen), self.host.seen)


class LongStatusInViewhost(WallCase):
    """40 screens: the server's screen status is longer than the receive buffer."""
    SCREENS = "".join(SCREEN_FORM % (i, i, i) for i in range(1, 41))

    def test_a_status_longer_than_the_buffer_arrives_cut_and_the_link_stays(self):
        env = self.wall.env(keep_display=False)
        self.host = Host(env, 'StartEventReceive("127.0.0.1", %d, "admin", "a")' % self.port)
        self.host.next_where(lambda o: "ServerConnect" in event_ids(o))
        self.assertEqual(post_screen_change(self.wall), "204")
        status = self.host.next_where(lambda o: event_objects(o, "Dorivan:ScreenStatus"))
        listed = event_objects(status, "Dorivan:ScreenStatus")[-1]["Screens"]
        # Cut to the buffer: the first screens, each whole.
        self.assertTrue(20 < len(listed) < 40, listed)
        self.assertEqual([s["id"] for s in listed], [str(i) for i in range(1, len(listed) + 1)])
        self.assertTrue(all(s["rect"] == "0,0,1920,1080" for s in listed), listed)
        # The link stays: the next live check comes on it.
        self.host.next_where(lambda o: "LiveCheck" in event_ids(o))
        self.assertFalse(any("ServerLoss" in event_ids(o) for o in self.host.seen), self.host.seen)


class HostArguments(unittest.TestCase):
    """What the host refuses before it makes anything, and a control without Connect."""

    def run_host(self, *args):
        return subprocess.run([VIEWHOST, "--headless", "--json", "--exit-after=300", "--library=" + KORVANE, *args],
                              capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)

    def setUp(self):
        if not all(os.path.exists(p) for p in (VIEWHOST, KORVANE)):
            self.skipTest("viewhost or libkorvane.so not built")

    def test_refusals_and_results(self):
        cases = [
            (["--class={00000000-0000-0000-0000-000000000000}"], 1, "no class object"),
            (["--class=Korvanex.Brimsel"], 1, "bad class identifier"),
            (["--class=" + CLSID, "--exit-after=soon"], 1, "bad time"),
            (["--class=" + CLSID, "--call=NoSuchMember()"], 1, "unknown member NoSuchMember"),
            # A call the control refuses: the host says why.
            (["--class=" + CLSID, "--call=DecodeBase64()"], 1, "DecodeBase64: wrong number of arguments (0x8002000E)"),
        ]
        for args, code, error in cases:
            done = self.run_host(*args)
            self.assertEqual(done.returncode, code, (args, done.stderr))
            self.assertIn(error, done.stderr, args)
        # No Connect member: none is called, nothing is said about it, the calls' results print as JSON.
        done = self.run_host("--class=" + CLSID, "--call=ShowLocalTIme(1)", "--call=StopEventReceive()")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertEqual([json.loads(line) for line in done.stdout.splitlines()],
                         [{"call": "ShowLocalTIme", "result": None}, {"call": "StopEventReceive", "result": None}])


if __name__ == "__main__":
    unittest.main()
