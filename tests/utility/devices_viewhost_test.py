#!/usr/bin/python3
"""The utility control in viewhost, headless, releasing itself while its URL
commands, snapshot and near-time query wait on servers that never finish
(tests/support/hostile_http.py: silent, dripping, an endless refusal):
the host ends within seconds of its --exit-after, well before the requests'
own 60-second time-outs, and the servers see their clients go."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("DORIVAN_BINARY_DIR", os.path.join(HERE, "..", "..", "build"))
VIEWHOST = os.path.join(BUILD, "bin", "viewhost")
KORVANE = os.path.join(BUILD, "lib", "libkorvane.so")
CLSID = "{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}"
PEER = os.path.join(HERE, "..", "support", "hostile_http.py")
# Generous bounds for a sanitizer build on a loaded machine; the released
# requests would otherwise hold the host for a minute or more.
EXIT_AFTER_MS = 4000
RELEASE_BOUND = 30.0


def read_log(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def wait_for(test, seconds=60.0):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if test():
            return True
        time.sleep(0.05)
    return False


class ReleaseInViewhost(unittest.TestCase):
    def setUp(self):
        if not all(os.path.exists(p) for p in (VIEWHOST, KORVANE)):
            self.skipTest("viewhost or libkorvane.so not built")
        self.dir = tempfile.TemporaryDirectory(prefix="dorivan-korvane-release-")
        self.log = os.path.join(self.dir.name, "requests.log")
        open(self.log, "w").close()
        self.peer = subprocess.Popen(["/usr/bin/python3", PEER, "150", self.log], stdout=subprocess.PIPE, text=True)
        line = self.peer.stdout.readline()
        self.assertTrue(line.startswith("PORT "), line)
        self.port = int(line.split()[1])
        self.env = dict(os.environ)
        for name in ("DORIVAN_ROOT", "DORIVAN_PIPE_DIR", "DORIVAN_HOST_DIR"):
            self.env[name] = self.dir.name
        self.env["DORIVAN_REGISTRY"] = os.path.join(self.dir.name, "registry.xml")
        self.env.pop("DISPLAY", None)

    def tearDown(self):
        self.peer.kill()
        self.peer.wait()
        self.peer.stdout.close()
        self.dir.cleanup()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def test_release_ends_every_request_at_once(self):
        commands = ["/silent", "/drip", "/endless500"]
        calls = ['AsyncSendURLCommand("%s", "op", "pw")' % self.url(p) for p in commands]
        calls.append('SnapshotBuffer("%s", "", "", 0)' % self.url("/silent?s"))
        calls.append('GetNearTime(1, "%s", "", "")' % self.url("/silent?n"))
        args = [VIEWHOST, "--headless", "--json", "--exit-after=%d" % EXIT_AFTER_MS, "--library=" + KORVANE,
                "--class=" + CLSID] + ["--call=" + c for c in calls]
        started = time.time()
        host = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            out, err = host.communicate(timeout=EXIT_AFTER_MS / 1000.0 + 120)
        except subprocess.TimeoutExpired:
            host.kill()
            out, err = host.communicate()
            self.fail("viewhost did not end: %s" % err)
        took = time.time() - started
        self.assertEqual(host.returncode, 0, err)
        lines = [json.loads(l) for l in out.splitlines() if l.strip()]
        # Every request was made (each call gave a task index) and none answered.
        results = [l for l in lines if "call" in l]
        self.assertEqual(len(results), len(calls), lines)
        self.assertFalse([l for l in lines if "event" in l], lines)
        self.assertLess(took, EXIT_AFTER_MS / 1000.0 + RELEASE_BOUND, "viewhost took %.1f s to end" % took)
        paths = commands + ["/silent?s", "/silent?n"]
        seen = lambda kind: {e["path"] for e in read_log(self.log) if e["event"] == kind}
        self.assertTrue(set(paths) <= seen("request"), read_log(self.log))
        self.assertTrue(wait_for(lambda: set(paths) <= seen("gone")), read_log(self.log))


if __name__ == "__main__":
    unittest.main()
