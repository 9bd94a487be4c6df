#!/usr/bin/python3
"""wallhost at its limit on open descriptors: a file being sent holds one
descriptor beside its connection's. Downloads that are never read fill the
server up; at that point a new client is refused at once (never left to
time out), an existing file is answered 503 (never 404), and a change is
still saved (never 500, which it got when its data file could not be
opened). Once the downloads go, files are served again."""
import os
import resource
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wallhost import WallHost  # noqa: E402

DESCRIPTOR_LIMIT = 256          # soft and hard, in wallhost only
BIG_FILE_BYTES = 16 << 20       # far more than the socket buffers hold
MAX_DOWNLOADS = DESCRIPTOR_LIMIT  # more than can ever stand at once
ANSWER_ALLOWANCE = 10.0         # for an answer or a close that must come at once
LONG_TIMEOUT = 120

LIMITS = ("<HeaderTimeout>{t}</HeaderTimeout><BodyTimeout>{t}</BodyTimeout><SendTimeout>{t}</SendTimeout>"
          "<IdleTimeout>{t}</IdleTimeout><MaxConnectionsPerAddress>100000</MaxConnectionsPerAddress>"
          .format(t=LONG_TIMEOUT))
GET_BIG = b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
CHANGE_BODY = b'<LayoutConfig><Screens><Screen id="3" layoutproto="1x1"/></Screens></LayoutConfig>'
CHANGE = (b"POST /Media/Dorivan/updateLayoutConfig HTTP/1.1\r\nHost: x\r\n"
          b"Authorization: Basic YWRtaW46YQ==\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n%s"
          % (len(CHANGE_BODY), CHANGE_BODY))


def lower_descriptor_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))


def connect(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the download stalls at once
    sock.settimeout(ANSWER_ALLOWANCE)
    sock.connect(("127.0.0.1", port))
    return sock


def answer_status(sock):
    """The status of the next answer's head; None when the server closed the
    connection without one; 'timeout' when nothing came in time."""
    data = b""
    deadline = time.monotonic() + ANSWER_ALLOWANCE
    while b"\r\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            return "timeout"
        sock.settimeout(left)
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            return "timeout"
        except ConnectionResetError:
            return None
        if not chunk:
            return None
        data += chunk
    return int(data.split(b" ", 2)[1])


def read_answer(sock):
    """(status, body) of one answer with a Content-Length."""
    data = b""
    deadline = time.monotonic() + ANSWER_ALLOWANCE
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            head = data[:head_end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            if len(data) >= head_end + 4 + length:
                return int(head.split(" ", 2)[1]), data[head_end + 4:head_end + 4 + length]
        left = deadline - time.monotonic()
        if left <= 0:
            return "timeout", b""
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return "timeout", b""
        if not chunk:
            return None, b""
        data += chunk


class DescriptorLimit(unittest.TestCase):
    def test_downloads_at_the_limit_get_503_and_changes_are_saved(self):
        host = WallHost(screens='<Screen id="3" layoutproto="2x2"><Windows/></Screen>', authentication=(1, 0),
                        extra=LIMITS, prefix="dorivan-descriptors-")
        self.addCleanup(host.remove)
        host.put("big.bin", b"d" * BIG_FILE_BYTES)
        host.start(keep_display=False, preexec_fn=lower_descriptor_limit)

        keeper = connect(host.port)  # admitted before the server fills up
        self.addCleanup(keeper.close)
        downloads = []
        self.addCleanup(lambda: [s.close() for s in downloads])
        outcomes = {}
        for _ in range(MAX_DOWNLOADS):
            sock = connect(host.port)
            sock.sendall(GET_BIG)
            status = answer_status(sock)
            outcomes[status] = outcomes.get(status, 0) + 1
            self.assertIn(status, (200, 503, None), "a download at the limit: %s (so far %s)" % (status, outcomes))
            if status is None:
                sock.close()
                break
            downloads.append(sock)  # never read: its file stays open
            if status == 503:
                break
        self.assertIn(200, outcomes, outcomes)
        self.assertTrue(503 in outcomes or None in outcomes,
                        "%d downloads stood and the server still took more: %s" % (len(downloads), outcomes))
        print("\nat the limit of %d descriptors: %s" % (DESCRIPTOR_LIMIT, outcomes), file=sys.stderr)

        # An admitted client: the file is there, only a descriptor is not.
        keeper.sendall(GET_BIG)
        self.assertEqual(read_answer(keeper)[0], 503)
        # A change is saved all the same.
        keeper.sendall(CHANGE)
        self.assertEqual(read_answer(keeper)[0], 204)
        with open(host.screen_file) as f:
            self.assertIn('layoutproto="1x1"', f.read())
        # A new client is told at once.
        with connect(host.port) as late:
            late.sendall(GET_BIG)
            self.assertIn(answer_status(late), (503, None))
        self.assertIsNone(host.process.poll(), "wallhost ended: " + host.log()[-2000:])

        # The downloads go: their connections and files are given back.
        for sock in downloads:
            sock.close()
        downloads.clear()
        deadline = time.monotonic() + ANSWER_ALLOWANCE
        while True:
            with connect(host.port) as again:
                again.sendall(GET_BIG)
                status = answer_status(again)
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(status, 200, "no download after the others went")


if __name__ == "__main__":
    unittest.main()
