#!/usr/bin/python3
"""Checks that the tree stacks one way.

Each layer includes only itself and the layers below it; inside each layer,
each folder includes only itself and the folders below it (in the listed order,
or, for a layer without a list, so that no folders include each other in a
circle); only platform/ includes the operating system's own headers; and each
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

# The folders inside a layer, bottom to top, as paths within the layer ("" is
# the layer's own folder, the files directly in it). A folder includes only
# itself and the folders listed before it; a folder of such a layer that is not
# listed is a fault, so a new folder takes its place in the order knowingly.
FOLDER_ORDER = {
    # Helpers and protocols below, then the adapter base and each source
    # family's adapters (the vendor TCP adapters over the camera adapters and
    # the vendor base they share); the X API and its factory stand on top.
    "engine": ["kinds", "net", "bitstream", "http", "file", "QTCP10", "QTCP20", "relay", "rtsp", "multicast",
               "camera", "adapters/base", "adapters/file", "adapters/http", "adapters/relay", "adapters/rtsp",
               "adapters/camera", "adapters/QTCP10", "adapters/QTCP20", "adapters/multicast", ""],
    # What every feature reaches the page through, then the features; the
    # control and its exports on top.
    "utility": ["core", "base64", "time", "http", "files", "search", "devices", "events", "export", "joystick",
                "neartime", "backup", "sound", "system", "talk", ""],
    "pipeline": ["codec", "render", "audio", "input", "fisheye", "recorder", "player", ""],
    # The control's parts, the control, and the GTK host that shows it.
    "viewer": ["interaction", "", "viewhost"],
    # The exports and the host stand above all.
    "server": ["Utility", "DataSource", "Session", "MediaSource", "Service", "DorivanServer", ""],
}
# Any other layer needs no list: its folders only must not include each other
# in a circle (every include line on such a circle is named).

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
    ("curl", re.compile(r"#\s*include\s*<curl/"), ["engine/http/*", "engine/adapters/file/*", "utility/backup/BackupHttp.cpp"]),
]
OWN_HEADER = re.compile(r'#\s*include\s*"([^"]+)"')


def folder_of(relative):
    """The folder of a file or header path within its layer ("" for the layer's own)."""
    return "/".join(relative.split("/")[1:-1])


def folder_cycles(layer, edges):
    """Faults for every include line between two folders of one circle.

    edges: (from folder, to folder) -> [(where, relative, target)]."""
    graph = {}
    for source, target in edges:
        graph.setdefault(source, set()).add(target)
        graph.setdefault(target, set())
    # Tarjan's strongly connected components, without recursion.
    index, low, component, stack, on_stack, counter = {}, {}, {}, [], set(), [0]
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component[member] = node
                    if member == node:
                        break

    def path_back(source, target):
        """Folders from target back to source inside their circle."""
        before = {target: None}
        queue = [target]
        while queue:
            node = queue.pop(0)
            if node == source:
                break
            for child in sorted(graph[node]):
                if child not in before and component[child] == component[source]:
                    before[child] = node
                    queue.append(child)
        path, node = [], source
        while node is not None:
            path.append(node)
            node = before[node]
        return list(reversed(path))

    faults = []
    for (source, target), lines in sorted(edges.items()):
        if component[source] != component[target]:
            continue
        circle = " -> ".join("/".join(filter(None, (layer, folder))) for folder in [source] + path_back(source, target))
        for where, relative, included in lines:
            faults.append("%s: %s includes %s, and the folders include each other: %s" %
                          (where, relative, included, circle))
    return faults


def check(root):
    faults = []
    for layer, allowed in LAYERS.items():
        top = os.path.join(root, layer)
        if not os.path.isdir(top):
            continue
        edges = {}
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
                        elif first == layer:
                            mine, theirs = folder_of(relative), folder_of(target)
                            order = FOLDER_ORDER.get(layer)
                            if mine == theirs:
                                continue
                            if order is None:
                                edges.setdefault((mine, theirs), []).append((where, relative, target))
                            elif mine not in order:
                                faults.append("%s: %s is in no folder of the %s's order" % (where, relative, layer))
                            elif theirs not in order:
                                faults.append("%s: %s is in no folder of the %s's order" % (where, target, layer))
                            elif order.index(theirs) > order.index(mine):
                                faults.append("%s: %s includes the higher folder %s" % (where, relative, target))
        faults.extend(folder_cycles(layer, edges))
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
