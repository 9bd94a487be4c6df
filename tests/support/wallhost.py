#!/usr/bin/python3
"""wallhost for the Python tests: a temporary host folder with its
config.xml (the server on 127.0.0.1 at a port the system picks, serving
webroot, keeping its data in DataSource) and, when asked, stored screens;
wallhost started there with the DORIVAN_* folders pointed into it, its port
read from its trace, and its stop.

The host folder's layout: config.xml, webroot/, DataSource/, pipes/ (the pipe
folder), root/ (the drive root, holding registry.xml and the trace in
root/c/WallLog)."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

BUILD = os.environ.get("DORIVAN_BINARY_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../build"))
WALLHOST = os.path.join(BUILD, "bin", "wallhost")
USER, PASSWORD = "admin", "a"  # the default account (stored "QbTzWrNs")

# A generous bound on the start of a loaded machine, not a judgement of speed.
START_ALLOWANCE = 20.0


def server_config(authentication=None, extra=""):
    """config.xml's text; `authentication` is (UseBase64, UseDigest) or None for
    the server's defaults, `extra` goes inside DorivanServer after the rest."""
    auth = ""
    if authentication is not None:
        auth = ("<Authentication><UseBase64>%d</UseBase64><UseDigest>%d</UseDigest></Authentication>"
                % tuple(authentication))
    return ("<Configuration><DorivanServer><Enable>1</Enable><IPAddress>127.0.0.1</IPAddress>"
            "<TCPPort>0</TCPPort><RootDir><DirPath>webroot</DirPath></RootDir>"
            "<DataSourceDir><DirPath>DataSource</DirPath></DataSourceDir>"
            "%s%s</DorivanServer></Configuration>" % (auth, extra))


def wallhost_env(folder, keep_display=True, base=None):
    """The environment of a wallhost whose host folder is `folder`, made from
    `base` (this process's environment when None)."""
    env = dict(os.environ if base is None else base)
    if not keep_display:
        env.pop("DISPLAY", None)
    env.update({
        "DORIVAN_HOST_DIR": folder,
        "DORIVAN_ROOT": os.path.join(folder, "root"),
        "DORIVAN_REGISTRY": os.path.join(folder, "root", "registry.xml"),
        "DORIVAN_PIPE_DIR": os.path.join(folder, "pipes"),
    })
    return env


def launch_wallhost(env, trace_dir, output, allowance=START_ALLOWANCE, preexec_fn=None):
    """Starts wallhost and waits for the port its trace in `trace_dir` reports;
    (process, port). Its output goes to the open file `output`; `preexec_fn`
    runs in the child before wallhost (e.g. to lower its limits)."""
    process = subprocess.Popen([WALLHOST], env=env, stdout=output, stderr=subprocess.STDOUT, preexec_fn=preexec_fn)
    deadline = time.time() + allowance
    while time.time() < deadline:
        for name in os.listdir(trace_dir):
            with open(os.path.join(trace_dir, name), errors="replace") as f:
                m = re.search(r"Listen 127\.0\.0\.1:(\d+)", f.read())
                if m:
                    return process, int(m.group(1))
        if process.poll() is not None:
            output.seek(0)
            raise RuntimeError("wallhost ended: %s" % output.read())
        time.sleep(0.02)
    process.kill()
    process.wait()
    raise RuntimeError("wallhost did not report its port")


def stop_wallhost(process, require_clean_exit=True):
    """SIGTERM; then a clean exit within 30 s is required, unless told not to
    (a wallhost that does not end is killed then)."""
    if not process or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        code = process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        if require_clean_exit:
            raise
        return
    if require_clean_exit and code != 0:
        raise RuntimeError("wallhost exited with %d" % code)


class WallHost:
    """wallhost in a host folder of its own (a fresh temporary one, or
    `folder`), on a port the system picks. `screens` is the text inside
    ScreenConfig.xml's Screens element, None for no stored screens."""

    def __init__(self, screens=None, authentication=None, extra="", folder=None, prefix="dorivan-wall-"):
        if folder is None:
            folder = tempfile.mkdtemp(prefix=prefix)
        self.dir = folder
        self.webroot = os.path.join(self.dir, "webroot")
        self.data = os.path.join(self.dir, "DataSource")
        self.pipes = os.path.join(self.dir, "pipes")
        self.trace_dir = os.path.join(self.dir, "root", "c", "WallLog")
        os.makedirs(self.webroot, exist_ok=True)
        os.makedirs(self.data, exist_ok=True)
        os.makedirs(self.pipes, mode=0o700, exist_ok=True)
        os.makedirs(self.trace_dir, exist_ok=True)
        with open(os.path.join(self.dir, "config.xml"), "w") as f:
            f.write(server_config(authentication, extra))
        if screens is not None:
            with open(self.screen_file, "w") as f:
                f.write("<ScreenConfig><Screens>%s</Screens></ScreenConfig>" % screens)
        self.process = None
        self.port = None
        self.output = None

    @property
    def screen_file(self):
        return os.path.join(self.data, "ScreenConfig.xml")

    def env(self, keep_display=True, base=None):
        return wallhost_env(self.dir, keep_display, base)

    def start(self, keep_display=True, base_env=None, allowance=START_ALLOWANCE, preexec_fn=None):
        """Starts (or starts again) wallhost; the trace of an earlier run goes."""
        for name in os.listdir(self.trace_dir):
            os.unlink(os.path.join(self.trace_dir, name))
        self.port = None
        if self.output:
            self.output.close()
        self.output = open(os.path.join(self.dir, "wallhost.log"), "a+b")
        self.process, self.port = launch_wallhost(self.env(keep_display, base_env), self.trace_dir, self.output,
                                                  allowance, preexec_fn)
        return self

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(timeout=30)

    def stop(self, require_clean_exit=True):
        stop_wallhost(self.process, require_clean_exit)

    def remove(self, require_clean_exit=True):
        """Stops wallhost and removes the host folder with everything in it."""
        try:
            self.stop(require_clean_exit)
        finally:
            if self.output:
                self.output.close()
            shutil.rmtree(self.dir, ignore_errors=True)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def put(self, relative, data):
        """Writes a file under webroot; its path."""
        path = os.path.join(self.webroot, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def trace(self):
        """Every trace file's text."""
        text = ""
        for name in os.listdir(self.trace_dir):
            with open(os.path.join(self.trace_dir, name), errors="replace") as f:
                text += f.read()
        return text

    def log(self):
        """What wallhost wrote to its standard output and error."""
        if self.output:
            self.output.flush()
        path = os.path.join(self.dir, "wallhost.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
