#!/usr/bin/python3
# tools/run-wall.sh as a user runs it, and how it ends: the script itself
# (with `cmake` standing in, so that it runs this build's wallhost and vantrel
# from a build folder of the test's own), an X server of the test's own, a
# command that makes the server start screen 1's display program, and then
# either Ctrl-C (SIGINT to the terminal's process group) or a TERM sent to the
# script alone. Either way every process the script started (the server, the
# display program and its web processes) must end with it.
#
#   run_wall_test.py <wallhost> <vantrel> [cases...]
#
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import xserver  # noqa: E402

WALLHOST = VANTREL = ""
SCRIPT = os.path.join(SOURCE, "tools", "run-wall.sh")
USER, PASSWORD = "admin", "a"  # the sample's default account
# Bounds for a loaded two-core machine under the sanitizers, not judgements of speed.
ALLOWANCE = 120.0

LAYOUT = ('<LayoutConfig><Screens><Screen id="1" layoutproto="2x2"/></Screens></LayoutConfig>')


def wait_for(condition, allowance=ALLOWANCE, step=0.1):
    deadline = time.monotonic() + allowance
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def processes():
    """pid -> (parent pid, command name) of every process now."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        # The name is in parentheses and may hold blanks; the parent follows the state.
        close = stat.rfind(")")
        fields = stat[close + 2:].split()
        if fields[0] == "Z":
            continue
        table[int(name)] = (int(fields[1]), stat[stat.find("(") + 1:close])
    return table


def descendants(root):
    """{pid: name} of every process below `root`."""
    table = processes()
    found, frontier = {}, [root]
    while frontier:
        parent = frontier.pop()
        for pid, (ppid, name) in table.items():
            if ppid == parent and pid not in found:
                found[pid] = name
                frontier.append(pid)
    return found


def alive(pids):
    table = processes()
    return [pid for pid in pids if pid in table]


class RunWall(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="dorivan-run-wall-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        # A build folder of the test's own holding this build's programs; the
        # script's configure and build steps find nothing to do.
        self.build = os.path.join(self.folder, "build")
        os.makedirs(os.path.join(self.build, "bin"))
        os.symlink(WALLHOST, os.path.join(self.build, "bin", "wallhost"))
        os.symlink(VANTREL, os.path.join(self.build, "bin", "vantrel"))
        shim = os.path.join(self.folder, "shim")
        os.makedirs(shim)
        with open(os.path.join(shim, "cmake"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(shim, "cmake"), 0o755)
        # The run folder's own config.xml (newer than the sample's, so the
        # script keeps it): the sample's, on a port the system picks.
        run = os.path.join(self.build, "wall-run")
        os.makedirs(run)
        with open(os.path.join(SOURCE, "tools", "sample-wall", "config.xml")) as f:
            config, count = re.subn(r"<TCPPort>\s*\d+\s*</TCPPort>", "<TCPPort>0</TCPPort>", f.read())
        self.assertEqual(count, 1, "the sample's config.xml has no TCPPort")
        with open(os.path.join(run, "config.xml"), "w") as f:
            f.write(config)
        self.xserver = xserver.xvfb(self.folder)
        self.addCleanup(self.xserver.stop)
        if self.xserver.display is None:
            self.fail("Xvfb did not start")
        xdg = os.path.join(self.folder, "xdg")
        os.makedirs(xdg, mode=0o700)
        # Nothing of another wall's folders either: the script finds its own.
        self.env = xserver.program_env(self.folder, xdg, drop=("BUILD_DIR", "DORIVAN_HOST_DIR", "DORIVAN_ROOT",
                                                               "DORIVAN_REGISTRY", "DORIVAN_PIPE_DIR"))
        self.env.update({
            "PATH": shim + os.pathsep + self.env.get("PATH", ""),
            "BUILD_DIR": self.build,
            "DISPLAY": self.xserver.display,
        })
        self.started = {}
        self.addCleanup(self.kill_leftovers)

    def kill_leftovers(self):
        for pid in alive(self.started):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def start_script(self):
        """The script in a process group of its own, as a terminal starts it;
        (process, the address it prints)."""
        self.output = open(os.path.join(self.folder, "run-wall.log"), "w+")
        self.addCleanup(self.output.close)
        script = subprocess.Popen(["bash", SCRIPT], env=self.env, stdin=subprocess.DEVNULL, stdout=self.output,
                                  stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.end_script, script)

        def address():
            self.output.seek(0)
            m = re.search(r"wall server: (http://127\.0\.0\.1:\d+)/", self.output.read())
            return m.group(1) if m else None

        url = wait_for(lambda: address() or script.poll() is not None)
        self.assertIsInstance(url, str, "the script printed no address:\n" + self.log())
        return script, url

    @staticmethod
    def end_script(script):
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()

    def log(self):
        self.output.seek(0)
        return self.output.read()

    def curl(self, *args):
        out = subprocess.run(["curl", "-s", "--max-time", "60", "--digest", "-u", "%s:%s" % (USER, PASSWORD)] +
                             list(args), env=self.env, capture_output=True, text=True, timeout=ALLOWANCE)
        return out.stdout

    def start_display_program(self, script, url):
        """Makes the server start screen 1's display program; the processes
        below the script once the display program runs its page."""
        # The screens are the X display's monitors, known from the server's first live check.
        self.assertTrue(wait_for(lambda: '<Screen id="1"' in self.curl(url + "/Media/Dorivan/getScreenList")),
                        "the server knows no screen 1:\n" + self.log())
        self.curl("-o", "/dev/null", "--data-binary", LAYOUT, url + "/Media/Dorivan/updateLayoutConfig")

        def with_web_process():
            below = descendants(script.pid)
            names = below.values()
            return below if "vantrel" in names and any(n.startswith("WebKitWeb") for n in names) else None

        below = wait_for(with_web_process)
        self.assertTrue(below, "no display program with its web process came up: %s\n%s" %
                        (descendants(script.pid), self.log()))
        return below

    def test_a_term_or_ctrl_c_ends_the_server_and_the_display_programs_it_started(self):
        endings = [
            ("TERM to the script", lambda script: os.kill(script.pid, signal.SIGTERM)),
            ("Ctrl-C in its terminal", lambda script: os.killpg(script.pid, signal.SIGINT)),
        ]
        for name, end in endings:
            with self.subTest(name):
                script, url = self.start_script()
                below = self.start_display_program(script, url)
                self.started.update(below)
                end(script)
                try:
                    script.wait(ALLOWANCE)
                except subprocess.TimeoutExpired:
                    self.fail("the script did not end:\n" + self.log())
                try:
                    self.assertTrue(wait_for(lambda: not alive(below)), "still running after the script ended: %s" %
                                    {pid: below[pid] for pid in alive(below)})
                finally:
                    # What is left would take the next round's commands.
                    self.kill_leftovers()


if __name__ == "__main__":
    WALLHOST, VANTREL = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
