#!/usr/bin/python3
"""Which answers of a running wallhost end their connection, over raw
sockets: a POST whose body arrived as announced keeps it for the requests
that follow; a body left unread or over-long, a request that asks, HTTP/1.0
and a refused part of a multipart stream end it after one answer."""
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_wallhost import WallHost, basic_header, read_answers  # noqa: E402

LAYOUT = '<LayoutConfig><Screens><Screen id="1" layoutproto="%s"/></Screens></LayoutConfig>'


def post(path, body, version="1.1", extra=""):
    return ("POST %s HTTP/%s\r\nHost: x\r\n%s%sContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n%s"
            % (path, version, basic_header(), extra, len(body), body)).encode()


def get(path):
    return ("GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (path, basic_header())).encode()


class KeepAlive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = WallHost().start()

    @classmethod
    def tearDownClass(cls):
        cls.host.remove()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.host.port), timeout=20)

    def closed_by_server(self, sock):
        """True when the server ends the connection (after what it sent)."""
        sock.settimeout(20)
        try:
            while True:
                if not sock.recv(65536):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def test_requests_after_a_post_share_its_connection(self):
        with self.connect() as sock:
            sock.sendall(post("/Media/Dorivan/updateLayoutConfig", LAYOUT % "kept"))
            answers = read_answers(sock)
            self.assertEqual([a[0] for a in answers], [204])
            self.assertIn("\r\nConnection: keep-alive\r\n", answers[0][1] + "\r\n")
            sock.sendall(get("/Media/Dorivan/getLayoutConfig?screenid=1"))
            answers = read_answers(sock)
            self.assertEqual([a[0] for a in answers], [200])
            self.assertIn(b'layoutproto="kept"', answers[0][2])
            # A body in two packets, then one more request.
            request = post("/Media/Dorivan/updateLayoutConfig", LAYOUT % "again")
            sock.sendall(request[:-10])
            sock.sendall(request[-10:])
            self.assertEqual([a[0] for a in read_answers(sock)], [204])
            sock.sendall(get("/Media/Dorivan/getScreenList"))
            self.assertEqual([a[0] for a in read_answers(sock)], [200])
            # A POST and the next request in one packet: the bytes behind the
            # announced body are that next request.
            sock.sendall(post("/Media/Dorivan/updateLayoutConfig", LAYOUT % "piped") +
                         get("/Media/Dorivan/getLayoutConfig?screenid=1"))
            answers = read_answers(sock)
            self.assertEqual([a[0] for a in answers], [204, 200])
            self.assertIn(b'layoutproto="piped"', answers[1][2])

    def test_answers_that_end_the_connection(self):
        body = LAYOUT % "closing"
        cases = [
            ("asked to close", post("/Media/Dorivan/updateLayoutConfig", body, extra="Connection: close\r\n"), 204),
            ("HTTP/1.0", post("/Media/Dorivan/updateLayoutConfig", body, version="1.0"), 204),
            ("unread body", post("/Media/Dorivan/setWindowConfig", body)
             .replace(b"Content-Type: text/xml\r\n", b""), 400),
        ]
        for name, request, status in cases:
            with self.subTest(name), self.connect() as sock:
                sock.sendall(request)
                answers = read_answers(sock)
                self.assertEqual([a[0] for a in answers], [status])
                self.assertIn("\r\nConnection: close\r\n", answers[0][1] + "\r\n")
                self.assertTrue(self.closed_by_server(sock))

    def test_a_refused_part_is_answered_once_and_ends_the_connection(self):
        head = ("POST /Media/Message HTTP/1.1\r\nHost: x\r\n%sContent-Type: multipart/x-mixed-replace; "
                "boundary=zz\r\n\r\n" % basic_header()).encode()
        good = b"--zz\r\nContent-Type: text/xml\r\nContent-Length: 3\r\n\r\n<a>\r\n"
        # No Content-Length in the part: what follows it is part of the
        # stream, not a request of its own.
        bad = b"--zz\r\nContent-Type: text/xml\r\n\r\nGET /Media/Other HTTP/1.1\r\nHost: x\r\n\r\n"
        with self.connect() as sock:
            sock.sendall(head + good + bad)
            answers = read_answers(sock)
            self.assertEqual([a[0] for a in answers], [400])
            self.assertIn("\r\nConnection: close\r\n", answers[0][1] + "\r\n")
            self.assertTrue(self.closed_by_server(sock))


if __name__ == "__main__":
    unittest.main()
