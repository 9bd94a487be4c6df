#!/usr/bin/python3
"""Static files that wallhost keeps open and files it sends straight from
the file, seen with curl: a small file asked for again is served from one
descriptor kept open (no open per request), yet every change of it, of its
folders or of its name is served at once, never the old bytes; large files
arrive whole, many at once; a file that shrinks while it is sent ends its
connection short of what its head promised."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wallhost import WallHost  # noqa: E402

ALLOWANCE = 20.0  # for an answer on a loaded machine, not a judgement of speed


def curl(url, *extra):
    """(HTTP status, body bytes) of one curl GET."""
    out = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", str(ALLOWANCE), *extra, url],
                         capture_output=True, check=False)
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code or 0), body


def open_files(pid, path):
    """How many of the process's descriptors are open on `path`."""
    folder = "/proc/%d/fd" % pid
    count = 0
    for name in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, name)) == path:
                count += 1
        except OSError:
            pass
    return count


class Fixture(unittest.TestCase):
    def setUp(self):
        self.host = WallHost(prefix="dorivan-filecache-")
        self.addCleanup(self.host.remove)
        self.host.start(keep_display=False)
        self.root = os.path.realpath(self.host.webroot)

    def get(self, relative):
        return curl(self.host.url("/" + relative))


class KeptOpen(Fixture):
    def test_hot_small_file_stays_open_once(self):
        path = os.path.realpath(self.host.put("hot/page.htm", b"<p>one</p>"))
        for _ in range(5):
            self.assertEqual(self.get("hot/page.htm"), (200, b"<p>one</p>"))
        # Kept open once, shared by every request, not opened per request.
        self.assertEqual(open_files(self.host.process.pid, path), 1)
        os.unlink(path)
        self.assertEqual(self.get("hot/page.htm")[0], 404)
        self.assertEqual(open_files(self.host.process.pid, path + " (deleted)"), 0)

    def test_every_change_is_served_at_once(self):
        """Each row changes a kept file (or what leads to it) and names what
        the next request must get; any stale answer fails."""
        outside = tempfile.mkdtemp(prefix="dorivan-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        with open(os.path.join(outside, "secret.txt"), "wb") as f:
            f.write(b"outside")

        def write(relative, data):
            with open(os.path.join(self.root, relative), "r+b") as f:
                f.write(data)

        def replace(relative, data):
            staged = os.path.join(self.root, "staged.tmp")
            with open(staged, "wb") as f:
                f.write(data)
            os.rename(staged, os.path.join(self.root, relative))

        def truncate(relative, size):
            os.truncate(os.path.join(self.root, relative), size)

        def append(relative, data):
            with open(os.path.join(self.root, relative), "ab") as f:
                f.write(data)

        def rename_folder(folder, data):
            os.rename(os.path.join(self.root, folder), os.path.join(self.root, folder + ".old"))
            os.makedirs(os.path.join(self.root, folder))
            with open(os.path.join(self.root, folder, "f.txt"), "wb") as f:
                f.write(data)

        def link_outside(relative):
            os.unlink(os.path.join(self.root, relative))
            os.symlink(os.path.join(outside, "secret.txt"), os.path.join(self.root, relative))

        rows = [
            # (file, first bytes, change, expected status, expected bytes)
            ("a.txt", b"AAAA", lambda: write("a.txt", b"BBBB"), 200, b"BBBB"),
            ("b.txt", b"AAAA", lambda: replace("b.txt", b"new bytes"), 200, b"new bytes"),
            ("c.txt", b"AAAA", lambda: truncate("c.txt", 2), 200, b"AA"),
            ("d.txt", b"AAAA", lambda: append("d.txt", b"CC"), 200, b"AAAACC"),
            ("e.txt", b"AAAA", lambda: os.unlink(os.path.join(self.root, "e.txt")), 404, None),
            ("sub/f.txt", b"AAAA", lambda: rename_folder("sub", b"fresh"), 200, b"fresh"),
            ("deep/er/g.txt", b"AAAA", lambda: shutil.rmtree(os.path.join(self.root, "deep")), 404, None),
            ("h.txt", b"AAAA", lambda: link_outside("h.txt"), 404, None),
            ("i.txt", b"AAAA", lambda: os.rename(os.path.join(self.root, "i.txt"),
                                                 os.path.join(self.root, "i2.txt")), 404, None),
        ]
        for relative, first, change, status, expected in rows:
            with self.subTest(file=relative):
                self.host.put(relative, first)
                for _ in range(3):  # kept by now
                    self.assertEqual(self.get(relative), (200, first))
                change()
                got_status, got = self.get(relative)
                self.assertEqual(got_status, status)
                if expected is not None:
                    self.assertEqual(got, expected)
                # And again: the answer after a change is not a one-off.
                self.assertEqual(self.get(relative)[0], status)

    def test_many_files_beyond_what_is_kept(self):
        names = ["many/%03d.txt" % i for i in range(100)]
        for name in names:
            self.host.put(name, name.encode())
        for _ in range(2):
            for name in names:
                self.assertEqual(self.get(name), (200, name.encode()))


class SentFromTheFile(Fixture):
    def test_large_files_arrive_whole_many_at_once(self):
        sizes = [32768 + 1, 1 << 20, (3 << 20) + 12345]
        blobs = {}
        for n, size in enumerate(sizes):
            blob = os.urandom(size)
            blobs["big%d.bin" % n] = blob
            self.host.put("big%d.bin" % n, blob)
        procs = []
        for name in blobs:
            for _ in range(4):
                procs.append((name, subprocess.Popen(
                    ["curl", "-s", "--max-time", str(ALLOWANCE), self.host.url("/" + name)], stdout=subprocess.PIPE)))
        for name, proc in procs:
            out, _ = proc.communicate()
            self.assertEqual(proc.returncode, 0, name)
            self.assertEqual(out, blobs[name], name)
        # Kept-alive connections take answers one after another.
        status, body = curl(self.host.url("/big1.bin"), "-o", "/dev/null", "--next", "-s", self.host.url("/big0.bin"))
        self.assertEqual(status, 200)

    def test_file_that_shrinks_while_sent_ends_short(self):
        size = 64 << 20  # far more than the socket buffers hold
        path = self.host.put("shrinks.bin", b"s" * size)
        with socket.create_connection(("127.0.0.1", self.host.port)) as sock:
            sock.settimeout(ALLOWANCE)
            sock.sendall(b"GET /shrinks.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data:
                data += sock.recv(65536)
            head, _, received = data.partition(b"\r\n\r\n")
            self.assertIn(b"Content-Length: %d" % size, head)
            os.truncate(path, 1 << 20)
            deadline = time.monotonic() + ALLOWANCE
            while time.monotonic() < deadline:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                received += chunk
            else:
                self.fail("the connection stayed open")
        # Short of what the head promised, so the peer knows it is cut. (What
        # the bytes in flight hold once their file shrank is the system's.)
        self.assertLess(len(received), size)
        # The server goes on.
        self.assertEqual(self.get("shrinks.bin")[0], 200)


if __name__ == "__main__":
    unittest.main()
