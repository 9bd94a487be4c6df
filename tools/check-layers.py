#!/usr/bin/python3
"""Checks that the tree stacks one way.

Each layer includes only itself and the layers below it; inside the wall
server and the engine, each folder includes only itself and the folders below
it; only platform/ includes the operating system's own headers; and each
outside library's headers are included only where that library is used. The
build enforces the first rule as well (each layer publishes only its own
headers); this script also covers the folders within a layer, the system
headers and the outside libraries' places (their headers sit mostly in the
system's own include folder, which no build setting hides), and names every
offending line at once.
"""
import fnmatch
import os
import re
import sys

LAYERS = {
    "base": {"base"},
    "platform": {"base", "platform"},
    "engine": {"base", "platform", "engine"},
    "pipeline": {"base", "platform", "engine", "pipeline"},
    "viewer": {"base", "platform", "engine", "pipeline", "viewer"},
    "utility": {"base", "platform", "engine", "pipeline", "utility"},
    "server": {"base", "platform", "server"},
    "display": {"base", "platform", "display"},
}

# Bottom to top; files directly in server/ (the exports and the host) stand above all.
SERVER_FOLDERS = ["Utility", "DataSource", "Session", "MediaSource", "Service", "DorivanServer"]

# Bottom to top. The engine groups its helpers by capability and keeps each
# adapter with its protocol, so an adapter (the *ADP files, the RTSP adapter
# base and the server message channel) outranks every helper folder wherever
# it lives; the adapter base sits in the root below the helpers, and the X API
# and its factory in the root stand above all.
ENGINE_FOLDERS = ["net", "(adapter base)", "bitstream", "http", "file", "QTCP10", "QTCP20", "relay", "rtsp",
                  "multicast", "camera", "(adapters)", "(api)"]
ENGINE_ADAPTER = re.compile(r"(ADP|AdapterBase|HTTPNVRMESSAGE)\.(h|cpp)$")
ENGINE_ROOT_BASE = {"BasADPObject.h", "BasADPObject.cpp"}

OS_HEADER = re.compile(
    r"#\s*include\s*<(sys/|linux/|X11/|unistd\.h|dlfcn\.h|fcntl\.h|signal\.h|csignal|pthread\.h|arpa/|"
    r"netinet/|netdb\.h|poll\.h|dirent\.h|spawn\.h|sched\.h|termios\.h)")
# Outside libraries and the files that may include their headers (patterns
# from the tree root, where * crosses folders); anywhere else is a fault.
OUTSIDE_HEADERS = [
    ("FFmpeg", re.compile(r"#\s*include\s*<lib(av[a-z]*|sw[a-z]*|postproc)/"), ["pipeline/*"]),
    ("SDL", re.compile(r"#\s*include\s*<SDL"), ["pipeline/*"]),
    ("Asio", re.compile(r"#\s*include\s*<asio[/.>]"), ["platform/*"]),
    # The shown windows: the platform's presenters, the display program and the viewer's host.
    ("GTK", re.compile(r"#\s*include\s*<(gtk|gdk)/"), ["platform/*Gtk.cpp", "display/Vantrel*", "viewer/viewhost/*"]),
    ("WebKit", re.compile(r"#\s*include\s*<(webkit2?|JavaScriptCore|jsc)/"), ["display/Vantrel*"]),
    # The utility control's backup, restore and image upload post over libcurl.
    ("curl", re.compile(r"#\s*include\s*<curl/"), ["engine/http/*", "engine/file/*", "utility/backup/BackupHttp.cpp"]),
]
OWN_HEADER = re.compile(r'#\s*include\s*"([^"]+)"')


def server_rank(relative):
    parts = relative.split("/")
    if len(parts) < 3:
        return len(SERVER_FOLDERS)
    return SERVER_FOLDERS.index(parts[1]) if parts[1] in SERVER_FOLDERS else len(SERVER_FOLDERS)


def engine_rank(relative):
    parts = relative.split("/")
    if ENGINE_ADAPTER.search(parts[-1]):
        return ENGINE_FOLDERS.index("(adapters)")
    if len(parts) == 2:
        return ENGINE_FOLDERS.index("(adapter base)" if parts[1] in ENGINE_ROOT_BASE else "(api)")
    return ENGINE_FOLDERS.index(parts[1]) if parts[1] in ENGINE_FOLDERS else None


def check(root):
    faults = []
    for layer, allowed in LAYERS.items():
        top = os.path.join(root, layer)
        if not os.path.isdir(top):
            continue
        for folder, _, names in os.walk(top):
            for name in names:
                if not name.endswith((".h", ".cpp", ".in")):
                    continue
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        where = "%s:%d" % (relative, number)
                        if layer != "platform" and OS_HEADER.search(line):
                            faults.append("%s: system header outside platform/: %s" % (where, line.strip()))
                        for library, pattern, places in OUTSIDE_HEADERS:
                            if pattern.search(line) and not any(fnmatch.fnmatchcase(relative, p) for p in places):
                                faults.append("%s: %s header outside %s: %s" %
                                              (where, library, ", ".join(places), line.strip()))
                        match = OWN_HEADER.search(line)
                        if not match:
                            continue
                        target = match.group(1)
                        first = target.split("/")[0]
                        if first not in LAYERS:
                            if "/" in target:
                                faults.append("%s: include not spelled from the tree root: %s" % (where, target))
                            continue
                        if first not in allowed:
                            faults.append("%s: %s includes the layer %s" % (where, layer, first))
                        elif layer == "server" and first == "server" and server_rank(target) > server_rank(relative):
                            faults.append("%s: %s includes the higher folder %s" % (where, relative, target))
                        elif layer == "engine" and first == "engine":
                            mine, theirs = engine_rank(relative), engine_rank(target)
                            if mine is None:
                                faults.append("%s: %s is in no folder of the engine's order" % (where, relative))
                            elif theirs is None:
                                faults.append("%s: %s is in no folder of the engine's order" % (where, target))
                            elif theirs > mine:
                                faults.append("%s: %s includes the higher %s" % (where, relative, target))
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    faults = check(root)
    for fault in faults:
        print(fault)
    print("%d layer faults" % len(faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
