#!/usr/bin/python3
"""Checks that the tree stacks one way.

Each layer includes only itself and the layers below it; inside the wall
server, each folder includes only itself and the folders below it; and only
platform/ includes the operating system's own headers. The build enforces
the first rule as well (each layer publishes only its own headers); this
script also covers the folders within a layer and the system headers, and
names every offending line at once.
"""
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

OS_HEADER = re.compile(
    r"#\s*include\s*<(sys/|linux/|X11/|unistd\.h|dlfcn\.h|fcntl\.h|signal\.h|csignal|pthread\.h|arpa/|"
    r"netinet/|netdb\.h|poll\.h|dirent\.h|spawn\.h|sched\.h|termios\.h)")
OWN_HEADER = re.compile(r'#\s*include\s*"([^"]+)"')


def server_rank(relative):
    parts = relative.split("/")
    if len(parts) < 3:
        return len(SERVER_FOLDERS)
    return SERVER_FOLDERS.index(parts[1]) if parts[1] in SERVER_FOLDERS else len(SERVER_FOLDERS)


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
