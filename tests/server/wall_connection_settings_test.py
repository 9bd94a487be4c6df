#!/usr/bin/python3
"""The connection settings of config.xml on a running wallhost: a deadline of
one second closes a connection that sits idle, one stuck in its header block
and one stuck in its body, while the other deadlines are an hour; and the
caps on connections in all and per address close the one past them at once
while those admitted are served."""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import wallhost  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_wallhost import basic_header, read_answers  # noqa: E402

# Far beyond a deadline of one second, well below the default of 30.
CLOSE_ALLOWANCE = 15.0

TIMEOUTS = ("HeaderTimeout", "BodyTimeout", "SendTimeout", "IdleTimeout")


def settings(**values):
    return "".join("<%s>%s</%s>" % (name, value, name) for name, value in values.items())


def closed_within(sock, allowance):
    """True when the peer closes the connection (or resets it) within `allowance` seconds."""
    deadline = time.monotonic() + allowance
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            if sock.recv(65536) == b"":
                return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
    return False


class ConnectionSettings(unittest.TestCase):
    def serve(self, **values):
        self.host = wallhost.WallHost(authentication=(1, 0), extra=settings(**values), prefix="dorivan-conn-")
        self.addCleanup(self.host.remove)
        self.host.start(keep_display=False)

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.host.port), timeout=10)
        self.addCleanup(sock.close)
        return sock

    def get(self, sock):
        sock.sendall(b"GET /Media/Dorivan/getScreenList HTTP/1.1\r\nHost: x\r\n" + basic_header().encode() + b"\r\n")
        return [status for status, _, _ in read_answers(sock, timeout=10, quiet=0.3)]

    def test_a_deadline_of_one_second_closes_its_connection(self):
        post = ("POST /Media/Dorivan/setWindowConfig HTTP/1.1\r\nHost: x\r\n%sContent-Type: text/xml\r\n"
                "Content-Length: 100\r\n\r\n<WindowConfig>" % basic_header()).encode()
        rows = (
            ("IdleTimeout", b""),                              # connected, never a byte
            ("HeaderTimeout", b"GET / HTTP/1.1\r\nHost: x\r\n"),  # a header block never ended
            ("BodyTimeout", post),                             # a body never finished
        )
        for element, sent in rows:
            with self.subTest(element):
                values = {name: 3600 for name in TIMEOUTS}
                values[element] = 1
                self.serve(**values)
                sock = self.connect()
                if sent:
                    sock.sendall(sent)
                self.assertTrue(closed_within(sock, CLOSE_ALLOWANCE), "%s of 1 s left it open" % element)
                # Served before it sits idle, it goes all the same.
                if element == "IdleTimeout":
                    sock = self.connect()
                    self.assertEqual(self.get(sock), [200])
                    self.assertTrue(closed_within(sock, CLOSE_ALLOWANCE), "idle after an answer, left open")
                self.host.remove()

    def test_a_connection_past_a_cap_is_closed_at_once(self):
        for element in ("MaxConnectionsPerAddress", "MaxConnections"):
            with self.subTest(element):
                self.serve(**{element: 2})
                admitted = [self.connect() for _ in range(2)]
                for sock in admitted:
                    self.assertEqual(self.get(sock), [200])
                extra = self.connect()
                self.assertTrue(closed_within(extra, CLOSE_ALLOWANCE), "a third connection was kept")
                for sock in admitted:
                    self.assertEqual(self.get(sock), [200])
                # Once one of them goes, a new one is served.
                admitted[0].close()
                served = False
                deadline = time.monotonic() + CLOSE_ALLOWANCE
                while not served and time.monotonic() < deadline:
                    sock = self.connect()
                    try:
                        served = self.get(sock) == [200]
                    except OSError:
                        pass
                    if not served:
                        sock.close()
                        time.sleep(0.1)
                self.assertTrue(served)
                self.host.remove()


if __name__ == "__main__":
    unittest.main()
