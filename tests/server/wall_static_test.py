#!/usr/bin/python3
"""Static files and folder listings of a running wallhost, seen from outside:
raw requests that try to leave the web root never get a file from outside
it, and listings of awkward names parse back, with every link leading to
its file."""
import html.parser
import os
import shutil
import socket
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wall_http_test import WallServer, curl  # noqa: E402
from wallhost import WallHost  # noqa: E402


def raw_get(port, target):
    """One GET sent exactly as written; (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        sock.settimeout(20)
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), head.decode("latin-1"), body


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []  # (href, text)
        self._href = None
        self.title = ""
        self._in_title = False

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self._href = dict(attrs).get("href")
        elif tag == "title":
            self._in_title = True

    def handle_data(self, data):
        if self._href is not None:
            self.links.append((self._href, data))
            self._href = None
        elif self._in_title:
            self.title += data

    def handle_endtag(self, tag):
        if tag == "title":
            self._in_title = False


class Traversal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WallServer()
        cls.server.put("docs/page.html", b"<p>inside</p>")
        cls.server.put("index.html", b"<p>home</p>")
        with open(os.path.join(cls.server.dir, "secret.txt"), "w") as f:
            f.write("TOP-SECRET")
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.remove()

    def test_attempts_never_serve_outside_files(self):
        # The data file exists once the server has started.
        self.assertTrue(os.path.exists(os.path.join(self.server.dir, "DataSource", "UserConfig.xml")))
        attempts = [
            b"/../DataSource/UserConfig.xml",
            b"/%2e%2e/DataSource/UserConfig.xml",
            b"/%2E%2E/DataSource/UserConfig.xml",
            b"/..%2fDataSource%2fUserConfig.xml",
            b"/..%2FDataSource/UserConfig.xml",
            b"/..%5cDataSource%5cUserConfig.xml",
            b"/..%5CDataSource/UserConfig.xml",
            b"/.%2e/secret.txt",
            b"/%2e./config.xml",
            b"/docs/../../secret.txt",
            b"/docs/%2e%2e/%2e%2e/secret.txt",
            b"/docs/..%2f..%2fsecret.txt",
            b"//../secret.txt",
            b"/%2f%2e%2e%2fsecret.txt",
            b"/../../../../../../etc/passwd",
            b"/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd",
            b"/docs/page.html%00.txt",
            b"/docs%5cpage.html",
            b"/" + b"%2e%2e/" * 200 + b"secret.txt",
        ]
        for target in attempts:
            status, _, body = raw_get(self.server.port, target)
            self.assertEqual(status, 404, target)
            for leak in (b"UserConfig", b"TOP-SECRET", b"Configuration", b"root:"):
                self.assertNotIn(leak, body, target)

    def test_same_folder_still_served(self):
        self.assertEqual(raw_get(self.server.port, b"/docs/page.html")[2], b"<p>inside</p>")
        self.assertEqual(raw_get(self.server.port, b"/docs/./page.html")[2], b"<p>inside</p>")
        self.assertEqual(raw_get(self.server.port, b"/%64ocs/page%2ehtml")[2], b"<p>inside</p>")


class Listing(unittest.TestCase):
    NAMES = ["a&b<c>.txt", 'q"uote\'s.txt', "sp ace.txt", "per%cent.txt", "h#sh?.txt", "\u00e9t\u00e9.txt",
             "plain.txt"]

    @classmethod
    def setUpClass(cls):
        cls.server = WallServer(browse_dir=1)
        s = cls.server
        for i, name in enumerate(cls.NAMES):
            s.put(os.path.join("files", name), ("file %d" % i).encode())
        os.makedirs(os.path.join(s.webroot, "files", "sub<dir>"))
        s.put(os.path.join("files", "sub<dir>", "inner.txt"), b"inner")
        with open(os.path.join(s.dir, "secret.txt"), "w") as f:
            f.write("TOP-SECRET")
        os.symlink(os.path.join(s.dir, "secret.txt"), os.path.join(s.webroot, "files", "away.txt"))
        os.symlink(s.dir, os.path.join(s.webroot, "files", "upward"))
        s.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.remove()

    def listing(self, target):
        status, head, body = raw_get(self.server.port, target)
        self.assertEqual(status, 200, head)
        self.assertIn("Content-Type: text/html", head)
        text = body.decode("utf-8")
        parser = Links()
        parser.feed(text)
        return text, parser

    def test_names_escaped_and_links_lead_to_their_files(self):
        text, parser = self.listing(b"/files/")
        self.assertEqual(parser.title, "/files")
        links = dict((name, href) for href, name in parser.links)
        self.assertEqual(parser.links[0], ("/", "[To Parent Directory]"))
        self.assertNotIn("[To Parent Directory]", [text for _, text in parser.links[1:]])
        for i, name in enumerate(self.NAMES):
            self.assertIn(name, links, text)
            href = links[name]
            # Only unreserved characters, "/" and escapes: no markup, no blanks.
            self.assertTrue(all(c.isalnum() or c in "-._~/%" for c in href), href)
            self.assertEqual(urllib.parse.unquote(href), "/files/" + name)
            status, _, body = raw_get(self.server.port, href.encode("ascii"))
            self.assertEqual((status, body), (200, ("file %d" % i).encode()), name)
        self.assertIn("sub<dir>", links)
        self.assertIn("&lt;dir&gt;", text)
        self.assertNotIn("<dir>", text.replace("&lt;dir&gt;", ""))
        # Entries that lead out of the root are not listed.
        self.assertNotIn("away.txt", links)
        self.assertNotIn("upward", links)

    def test_folder_link_lists_its_folder(self):
        _, parser = self.listing(b"/files/")
        href = dict((name, href) for href, name in parser.links)["sub<dir>"]
        text, inner = self.listing(href.encode("ascii"))
        self.assertEqual(inner.title, "/files/sub<dir>")
        self.assertIn(("/files/sub%3Cdir%3E/inner.txt", "inner.txt"), inner.links)
        self.assertEqual(curl(self.server.url("/files/sub%3Cdir%3E/inner.txt")).stdout, b"inner")
        # Its parent link leads one folder up, to the listing it came from.
        self.assertEqual(inner.links[0], ("/files", "[To Parent Directory]"))
        self.assertEqual(self.listing(b"/files")[0], self.listing(b"/files/")[0])


class ListingAsSeen(unittest.TestCase):
    """The listing curl prints: text from its first byte, the folder named in
    its title, no way up from the root, and each entry's modification time
    (not when it was last read)."""

    def test_root_and_folder_listings_through_curl(self):
        server = WallServer(browse_dir=1)
        self.addCleanup(server.remove)
        server.put("old.txt", b"x" * 2048)
        server.put("docs/new.txt", b"y")
        os.makedirs(os.path.join(server.webroot, "empty"))
        # Modified 2001-02-03 04:05 UTC, read 2030-01-01 00:00 UTC.
        os.utime(os.path.join(server.webroot, "old.txt"), (1893456000, 981173100))
        os.utime(os.path.join(server.webroot, "docs", "new.txt"), (1893456000, 1262401384))
        os.utime(os.path.join(server.webroot, "empty"), (1893456000, 1704067200))
        server.start()
        root = curl(server.url("/")).stdout
        self.assertTrue(root.startswith(b"<head><title>/</title></head><body><H1>/</H1><hr><pre>"), root)
        self.assertNotIn(b"Parent Directory", root)
        self.assertIn(b"    2001/02/03 04:05  2KB  <A HREF=\"/old.txt\">old.txt</A><br>", root)
        self.assertIn(b"    2024/01/01 00:00 &lt;dir&gt;  <A HREF=\"/empty\">empty</A><br>", root)
        self.assertNotIn(b"2030/", root)
        docs = curl(server.url("/docs/")).stdout
        self.assertTrue(docs.startswith(b"<head><title>/docs</title></head><body><H1>/docs</H1><hr><pre>"
                                        b"<A HREF=\"/\">[To Parent Directory]</A><br><br>"), docs)
        self.assertIn(b"    2010/01/02 03:03  1  <A HREF=\"/docs/new.txt\">new.txt</A><br>", docs)
        self.assertTrue(docs.endswith(b"</pre><hr></body>"), docs)


class SampleIndex(unittest.TestCase):
    """The sample wall's web root as tools/run-wall.sh serves it: its index
    page names the server, and every link on it leads somewhere real, with
    the sample's account where the route asks for one."""

    SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "sample-wall", "webroot")

    def test_every_link_of_the_index_answers(self):
        # The sample's settings: Basic and Digest, folder listings on.
        server = WallHost(authentication=(1, 1), extra="<BrowseDir>1</BrowseDir>")
        self.addCleanup(server.remove)
        shutil.copytree(self.SAMPLE, server.webroot, dirs_exist_ok=True)
        server.start()
        page = curl(server.url("/index.html")).stdout.decode("utf-8")
        self.assertIn("<title>Dorivan wall server</title>", page)
        parser = Links()
        parser.feed(page)
        hrefs = [href for href, _ in parser.links]
        for wanted in ("/Media/Dorivan/getScreenList", "/Media/Message"):
            self.assertIn(wanted, hrefs)
        for href in hrefs:
            path = urllib.parse.urlsplit(href).path
            if path == "/Media/Message":
                # The event stream stays open: its head is enough.
                with socket.create_connection(("127.0.0.1", server.port)) as sock:
                    sock.settimeout(60)
                    sock.sendall(b"GET /Media/Message HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46YQ==\r\n\r\n")
                    head = b""
                    while b"\r\n\r\n" not in head:
                        chunk = sock.recv(4096)
                        if not chunk:
                            break
                        head += chunk
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
                continue
            out = curl("-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u", "admin:a", server.url(href))
            self.assertEqual(out.stdout, b"200", href)


if __name__ == "__main__":
    unittest.main()
