#!/usr/bin/python3
"""X servers of a test's own, on display numbers they pick themselves: Xvfb
with one monitor, or Xorg's dummy video driver with a screen that can be split
into two RandR monitors side by side.

Python tests import it; C++ tests (tests/support/XServer.h) run it:

    xserver.py start <folder> xvfb [<width>x<height>x<depth>]
    xserver.py start <folder> dummy
    xserver.py start <folder> command <program> <arguments...>
        prints the display (":N") on a line once the server is up, keeps the
        server until standard input closes, then stops it; exit status 1
        when it did not start.
    xserver.py two-monitors <display>
        splits the dummy driver's screen in two; exit status 1 on failure.
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import time

# A generous allowance for a loaded 2-core machine: it bounds the wait, it does
# not judge speed.
START_ALLOWANCE = 25.0

DUMMY_XORG_CONFIG = """Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 256000
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0 - 1000.0
    VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 3840 1080
    EndSubSection
EndSection
Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoAddGPU" "false"
EndSection
"""

# The dummy screen made 3840x1080 and cut into two 1920x1080 monitors.
TWO_MONITOR_STEPS = [
    ["xrandr", "--fb", "3840x1080"],
    ["xrandr", "--setmonitor", "left", "1920/508x1080/286+0+0", "DUMMY0"],
    ["xrandr", "--setmonitor", "right", "1920/508x1080/286+1920+0", "none"],
]


class XServer:
    """An X server started with `command` (completed with -displayfd) in
    `folder`; `display` is ":N" once it is up, None when it did not start."""

    def __init__(self, folder, command, allowance=START_ALLOWANCE):
        self.folder = folder
        self.display = None
        read_end, write_end = os.pipe()
        with open(os.path.join(folder, "xserver.log"), "wb") as log:
            try:
                self.process = subprocess.Popen(command + ["-displayfd", str(write_end)], pass_fds=(write_end,),
                                                stdout=log, stderr=subprocess.STDOUT, cwd=folder)
            except OSError:
                self.process = None
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + allowance
        while self.process and not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                break
            part = os.read(read_end, 16)
            if not part:
                break
            number += part
        os.close(read_end)
        if number.strip():
            self.display = ":" + number.decode().strip()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def program_env(folder, runtime_dir, drop=()):
    """This process's environment for a GTK and WebKit program of a test: its
    home, data, cache and runtime folders in the test's own `folder`, X only,
    and nothing from the user's desktop session, proxies or debugging (nor the
    variables named in `drop`) that would change what the program does."""
    env = dict(os.environ)
    for name in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "DORIVAN_DEBUG", "GDK_SCALE", "http_proxy",
                 "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY") + tuple(drop):
        env.pop(name, None)
    env.update({
        "XDG_RUNTIME_DIR": runtime_dir,
        "XDG_DATA_HOME": os.path.join(folder, "data"),
        "XDG_CACHE_HOME": os.path.join(folder, "cache"),
        "HOME": folder,
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
        "no_proxy": "*",
    })
    return env


def xvfb(folder, geometry="1280x1024x24", shared_memory=True):
    """Xvfb with one screen (and so one monitor) of `geometry`; without the
    MIT-SHM extension when `shared_memory` is false, as remote and some
    virtual displays are."""
    command = ["Xvfb", "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"]
    if not shared_memory:
        command += ["-extension", "MIT-SHM"]
    return XServer(folder, command)


def dummy(folder):
    """Xorg with the dummy video driver, or None when Xorg is not installed."""
    if shutil.which("Xorg") is None:
        return None
    config = os.path.join(folder, "xorg.conf")
    with open(config, "w") as f:
        f.write(DUMMY_XORG_CONFIG)
    return XServer(folder, ["Xorg", "-config", config, "-logfile", os.path.join(folder, "xorg.log"), "-noreset",
                            "-nolisten", "tcp", "-novtswitch", "-sharevts"])


def two_monitors(display):
    """Runs TWO_MONITOR_STEPS on `display`; None, or the step that failed."""
    env = dict(os.environ, DISPLAY=display)
    for step in TWO_MONITOR_STEPS:
        result = subprocess.run(step, env=env, capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            return result
    return None


def _serve(folder, kind, rest):
    if kind == "xvfb":
        server = xvfb(folder, *rest[:1])
    elif kind == "dummy":
        server = dummy(folder)
    elif kind == "command" and rest:
        server = XServer(folder, rest)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    if server is None or server.display is None:
        if server is not None:
            server.stop()
        return 1
    # Stopped however this program ends: its caller's end of standard input
    # closing (the caller gone too), or a signal.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        print(server.display, flush=True)
        sys.stdin.buffer.read()
    finally:
        server.stop()
    return 0


def main(argv):
    if len(argv) >= 3 and argv[0] == "start":
        return _serve(argv[1], argv[2], argv[3:])
    if len(argv) == 2 and argv[0] == "two-monitors":
        failed = two_monitors(argv[1])
        if failed is not None:
            sys.stderr.write("%s: %s" % (" ".join(failed.args), failed.stderr))
            return 1
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
