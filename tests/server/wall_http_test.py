#!/usr/bin/python3
"""The wall server as its peers see it: wallhost with libpalisvar.so on a
port the system picks, asked by curl and by raw sockets."""
import os
import pwd
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from api_wallhost import curl  # noqa: E402
from wallhost import WALLHOST, WallHost, server_config, wallhost_env  # noqa: E402


def WallServer(browse_dir=0):
    """wallhost serving webroot with the default authentication, folder
    listings as `browse_dir` says."""
    return WallHost(extra="<BrowseDir>%d</BrowseDir>" % browse_dir)


def status_of(server, path):
    out = curl("-o", "/dev/null", "-w", "%{http_code} %{content_type}", "--path-as-is", server.url(path))
    code, _, ctype = out.stdout.decode().partition(" ")
    return int(code), ctype


def read_answers(sock, count, timeout=20):
    """Reads `count` answers with Content-Length bodies; returns (status, headers, body) each."""
    sock.settimeout(timeout)
    data = b""
    answers = []
    while len(answers) < count:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            head = data[:end].decode("latin-1")
            m = re.search(r"(?im)^content-length: (\d+)", head)
            length = int(m.group(1)) if m else 0
            if len(data) >= end + 4 + length:
                answers.append((int(head.split(" ")[1]), head, data[end + 4:end + 4 + length]))
                data = data[end + 4 + length:]
                continue
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return answers


class StaticFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WallServer()
        s = cls.server
        cls.files = {
            "empty.txt": b"",
            "one-k.bin": os.urandom(1024),
            "five-m.bin": os.urandom(5 * 1024 * 1024),
        }
        for name, data in cls.files.items():
            s.put(name, data)
        s.put("index.htm", b"<p>htm first</p>")
        s.put("index.html", b"<p>html second</p>")
        s.put("docs/index.html", b"<p>docs</p>")
        s.put("nodefault/readme.txt", b"x")
        s.put("a b.txt", b"space")
        s.put("a+b.txt", b"plus")
        s.put("pic.JPG", b"\xff\xd8\xff")
        s.put("style.css", b"body{}")
        s.put("readme", b"no extension")
        s.put("x.unknown", b"?")
        with open(os.path.join(s.webroot, "huge.bin"), "wb") as f:
            f.truncate(5 * 1024 * 1024 * 1024)  # sparse: sizes past 4 GiB
        outside = os.path.join(s.dir, "secret.txt")
        with open(outside, "w") as f:
            f.write("secret")
        os.symlink(outside, os.path.join(s.webroot, "leak.txt"))
        os.symlink("style.css", os.path.join(s.webroot, "alias.css"))
        os.symlink(os.path.join(s.webroot, "style.css"), os.path.join(s.webroot, "absolute.css"))
        os.symlink("../../secret.txt", os.path.join(s.webroot, "docs", "leak2.txt"))
        os.symlink("../style.css", os.path.join(s.webroot, "docs", "back.css"))
        os.symlink(s.dir, os.path.join(s.webroot, "up"))
        s.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.remove()

    def test_files_byte_for_byte(self):
        for name, data in self.files.items():
            out = curl(self.server.url("/" + name))
            self.assertEqual(out.returncode, 0, name)
            self.assertEqual(out.stdout, data, name)

    def test_content_types(self):
        table = [
            ("/style.css", 200, "text/css"),
            ("/pic.JPG", 200, "image/jpeg"),
            ("/one-k.bin", 200, "application/octet-stream"),
            ("/empty.txt", 200, "text/plain"),
            ("/readme", 404, "text/html"),
            ("/x.unknown", 404, "text/html"),
            ("/missing.html", 404, "text/html"),
        ]
        for path, code, ctype in table:
            self.assertEqual(status_of(self.server, path), (code, ctype), path)

    def test_default_documents_and_decoding(self):
        self.assertEqual(curl(self.server.url("/")).stdout, b"<p>htm first</p>")
        self.assertEqual(curl(self.server.url("/docs/")).stdout, b"<p>docs</p>")
        self.assertEqual(curl(self.server.url("/docs")).stdout, b"<p>docs</p>")
        self.assertEqual(status_of(self.server, "/nodefault/")[0], 404)
        self.assertEqual(curl(self.server.url("/a%20b.txt")).stdout, b"space")
        self.assertEqual(curl(self.server.url("/a+b.txt")).stdout, b"plus")
        self.assertEqual(curl(self.server.url("/style.css?v=3")).stdout, b"body{}")

    def test_paths_that_leave_the_root_are_refused(self):
        for path in ["/../config.xml", "/%2e%2e/config.xml", "/docs/%2E%2E/%2e%2e/config.xml",
                     "/a%00.txt", "/..%5cconfig.xml", "/docs%5c..%5cindex.htm", "/leak.txt",
                     "/up/config.xml", "/absolute.css", "/docs/leak2.txt", "/" + "a" * 300 + ".txt"]:
            self.assertEqual(status_of(self.server, path)[0], 404, path)
        self.assertEqual(curl(self.server.url("/alias.css")).stdout, b"body{}")
        self.assertEqual(curl(self.server.url("/docs/back.css")).stdout, b"body{}")

    def test_sizes_past_four_gigabytes(self):
        with socket.create_connection(("127.0.0.1", self.server.port)) as sock:
            sock.sendall(b"GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            sock.settimeout(20)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        self.assertIn(b"\r\nContent-Length: 5368709120\r\n", data)
        # The server is still answering after the peer left in the middle.
        self.assertEqual(curl(self.server.url("/style.css")).stdout, b"body{}")

    def test_request_split_at_every_byte(self):
        request = b"GET /style.css HTTP/1.1\r\nhost: x\r\n\r\n"
        for cut in range(1, len(request)):
            with socket.create_connection(("127.0.0.1", self.server.port)) as sock:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sock.sendall(request[:cut])
                time.sleep(0.005)
                sock.sendall(request[cut:])
                answers = read_answers(sock, 1)
                self.assertEqual(len(answers), 1, cut)
                self.assertEqual(answers[0][0], 200, cut)
                self.assertEqual(answers[0][2], b"body{}", cut)

    def test_pipelined_requests_are_answered_in_order(self):
        with socket.create_connection(("127.0.0.1", self.server.port)) as sock:
            sock.sendall(b"GET /one-k.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                         b"GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n"
                         b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
            answers = read_answers(sock, 3)
        self.assertEqual([a[0] for a in answers], [200, 200, 404])
        self.assertEqual(answers[0][2], self.files["one-k.bin"])
        self.assertEqual(answers[1][2], b"body{}")

    def test_lower_case_headers(self):
        with socket.create_connection(("127.0.0.1", self.server.port)) as sock:
            sock.sendall(b"GET /style.css HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")
            sock.settimeout(20)
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertTrue(data.endswith(b"\r\n\r\nbody{}"))
        self.assertIn(b"Connection: close\r\n", data)

    def test_keep_alive_serves_many_requests_on_one_connection(self):
        with socket.create_connection(("127.0.0.1", self.server.port)) as sock:
            for _ in range(20):
                sock.sendall(b"GET /one-k.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                answers = read_answers(sock, 1)
                self.assertEqual(answers[0][2], self.files["one-k.bin"])


class Listings(unittest.TestCase):
    def test_folder_with_browse_dir_is_listed(self):
        server = WallServer(browse_dir=1)
        server.put("index.html", b"x")
        server.start()
        try:
            self.assertEqual(status_of(server, "/"), (200, "text/html"))
            self.assertEqual(status_of(server, "/index.html")[0], 200)
        finally:
            server.remove()


class Host(unittest.TestCase):
    def test_start_failure_exits_non_zero(self):
        server = WallServer()
        with open(os.path.join(server.dir, "config.xml"), "w") as f:
            f.write("<Configuration><DorivanServer>")
        out = subprocess.run([WALLHOST], env=wallhost_env(server.dir), capture_output=True, timeout=30)
        server.remove()
        self.assertNotEqual(out.returncode, 0)
        self.assertIn(b"config.xml", out.stderr)
        self.assertIn(b"LoadSystemConfig FAILED!!", out.stderr)

    def start_on(self, address, port, as_nobody=False):
        """wallhost told to listen on address:port; its exit code and error output."""
        server = WallHost()
        self.addCleanup(server.remove)
        with open(os.path.join(server.dir, "config.xml"), "w") as f:
            f.write(server_config().replace("<IPAddress>127.0.0.1</IPAddress><TCPPort>0</TCPPort>",
                                            "<IPAddress>%s</IPAddress><TCPPort>%d</TCPPort>" % (address, port)))
        preexec = None
        if as_nobody:
            nobody = pwd.getpwnam("nobody")
            for folder, _, files in os.walk(server.dir):
                for name in [folder] + [os.path.join(folder, f) for f in files]:
                    os.chown(name, nobody.pw_uid, nobody.pw_gid)

            def preexec():
                os.setgid(nobody.pw_gid)
                os.setuid(nobody.pw_uid)
        out = subprocess.run([WALLHOST], env=wallhost_env(server.dir), capture_output=True, timeout=60,
                             preexec_fn=preexec)
        return out.returncode, out.stderr.decode(errors="replace")

    def test_a_port_that_cannot_be_listened_on_is_named_with_the_reason(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        code, errors = self.start_on("127.0.0.1", port)
        self.assertEqual(code, 1, errors)
        self.assertIn("cannot listen on 127.0.0.1:%d" % port, errors)
        self.assertIn("in use", errors)
        # An address this machine does not have (TEST-NET-1).
        code, errors = self.start_on("192.0.2.1", 8080)
        self.assertEqual(code, 1, errors)
        self.assertIn("cannot listen on 192.0.2.1:8080", errors)
        self.assertIn("not one of this machine's", errors)

    def test_a_privileged_port_without_the_privilege_is_named_with_the_reason(self):
        if os.geteuid() == 0:
            try:
                pwd.getpwnam("nobody")
            except KeyError:
                self.skipTest("no user nobody to run wallhost as")
        code, errors = self.start_on("127.0.0.1", 1, as_nobody=os.geteuid() == 0)
        self.assertEqual(code, 1, errors)
        self.assertIn("cannot listen on 127.0.0.1:1", errors)
        self.assertIn("not permitted", errors)


if __name__ == "__main__":
    unittest.main()
