#!/usr/bin/python3
"""An HTTP server that stalls the utility control's searches, logs, near-time
queries and uploads half-way through an exchange. Arguments: lifetime in
seconds, log file, and the behaviour for paths that name none (default
"silent"). Prints "PORT <n>" once it listens on 127.0.0.1. Logs one JSON line
when a request's head is in, {"event": "request", "path"}, and one when its
client has gone, {"event": "gone", "path", "sent", "taken", "seconds"}
(bytes the server got out after the request, body bytes it took, seconds it
held the connection). A drip
also logs {"event": "dripping", "path"} once its second byte has gone out.

Only the request's head is read, never a body. A drip lasts the seconds of
?for=N (default: until the client goes), then the server closes.

Behaviours, by the path's first element:
  /silent           answers nothing
  /dripxml          200 text/xml without a length, one byte a second
  /dripparts        a multipart/x-mixed-replace stream whose first part
                    announces 100000 bytes, then one byte a second
  /driplog          a multipart/mixed log (boundary xyz) whose first part
                    opens, then one byte a second
  /endlessxml       200 text/xml without a length, "<a/>" without end
  /endlessparts     a multipart/x-mixed-replace stream of "<Events/>" parts
                    without end
  /endlesslog       a multipart/mixed log of bytes that hold no entry, without end
  /statusline       the status line "HTTP/1.1 <code of ?code=C, 200> X" and
                    nothing more
  /headonly         a whole head (status of ?code=C, 200) announcing 10
                    bytes (?length=none: no length), then nothing; with
                    ?body=B, B (its length announced) after ?after=S
                    seconds (1)
  /driphead         the status line and then header lines, one byte a second
  /pausing          takes the request's body in bursts of 4 MiB, each after
                    a pause of 4 seconds, then answers nothing; its "gone"
                    line tells the body bytes it took ("taken")
"""
import json
import os
import select
import socket
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import tcp_peer  # noqa: E402

LOG = None
DEFAULT = "silent"
KINDS = ("silent", "dripxml", "dripparts", "driplog", "endlessxml", "endlessparts", "endlesslog", "statusline",
         "headonly", "driphead", "pausing")
PAUSE = 4.0
BURST = 4 << 20
POLL_GONE = select.POLLRDHUP | select.POLLHUP | select.POLLERR


def note(**entry):
    tcp_peer.log_line(LOG, json.dumps(entry))


def read_head(conn):
    """The request's target and its body's announced length once its head is
    in (a body is left unread); None when the client leaves first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(1)  # byte by byte: nothing of a body is taken
        if not chunk:
            return None
        data += chunk
    lines = data.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    return lines[0].split(" ")[1], length


def gone_within(conn, seconds):
    """True when the client closed or reset the connection within `seconds`,
    whatever it still has on its way to us (which is never read)."""
    poller = select.poll()
    poller.register(conn, POLL_GONE)
    return bool(poller.poll(seconds * 1000))


class Gone(Exception):
    pass


class Stall:
    def __init__(self, conn, target, seconds):
        self.conn = conn
        self.target = target
        self.sent = 0
        self.taken = 0
        self.until = time.monotonic() + seconds if seconds else None

    def send(self, data):
        self.conn.sendall(data)
        self.sent += len(data)

    def over(self):
        return self.until is not None and time.monotonic() >= self.until

    def drip(self, text, first=b""):
        """`first`, then `text` again and again, a byte a second, until the
        client goes or the drip's time is over."""
        i = 0
        while not self.over():
            if i < len(first):
                byte = first[i:i + 1]
            else:
                at = (i - len(first)) % len(text)
                byte = text[at:at + 1]
            self.send(byte)
            i += 1
            if i == 2:
                note(event="dripping", path=self.target)
            if gone_within(self.conn, 1.0):
                raise Gone()

    def hold(self):
        while not gone_within(self.conn, 1.0):
            if self.over():
                return
        raise Gone()

    def take_in_bursts(self, length):
        """The request's body of `length` bytes, a burst after each pause."""
        while self.taken < length:
            time.sleep(PAUSE)
            burst = 0
            while burst < BURST and self.taken < length:
                chunk = self.conn.recv(min(1 << 20, BURST - burst, length - self.taken))
                if not chunk:
                    raise Gone()
                burst += len(chunk)
                self.taken += len(chunk)

    def pour(self, piece):
        while not self.over():
            self.send(piece)


def handle(conn):
    head = read_head(conn)
    if head is None:
        return
    target, length = head
    started = time.monotonic()
    note(event="request", path=target)
    url = urllib.parse.urlsplit(target)
    query = dict(urllib.parse.parse_qsl(url.query))
    kind = url.path.strip("/").split("/")[0] or DEFAULT
    if kind not in KINDS:
        kind = DEFAULT
    stall = Stall(conn, target, float(query.get("for", "0")))
    xml_head = b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n"
    parts_head = b"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\nConnection: close\r\n\r\n"
    log_head = b"HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=xyz\r\nConnection: close\r\n\r\n"
    try:
        if kind == "silent":
            stall.hold()
        elif kind == "dripxml":
            stall.send(xml_head)
            stall.drip(b"<Events>")
        elif kind == "dripparts":
            stall.send(parts_head + b"--b\r\nContent-Type: text/xml\r\nContent-Length: 100000\r\n\r\n")
            stall.drip(b"<Events>")
        elif kind == "driplog":
            stall.send(log_head + b"--xyz\r\nContent-Type: text/xml\r\n\r\n")
            stall.drip(b"<SystemLog")
        elif kind == "endlessxml":
            stall.send(xml_head)
            stall.pour(b"<a/>" * 4096)
        elif kind == "endlessparts":
            stall.send(parts_head)
            part = b"--b\r\nContent-Type: text/xml\r\nContent-Length: 9\r\n\r\n<Events/>\r\n"
            stall.pour(part * 256)
        elif kind == "endlesslog":
            stall.send(log_head + b"--xyz\r\nContent-Type: text/xml\r\n\r\n")
            stall.pour(b"<Other/>" * 4096)
        elif kind == "statusline":
            stall.send(f"HTTP/1.1 {int(query.get('code', '200'))} X\r\n".encode())
            stall.hold()
        elif kind == "headonly":
            body = query.get("body", "").encode()
            length = query.get("length", "10")
            head = f"HTTP/1.1 {int(query.get('code', '200'))} X\r\nContent-Type: text/plain\r\n"
            if body:
                head += f"Content-Length: {len(body)}\r\n"
            elif length != "none":
                head += f"Content-Length: {int(length)}\r\n"
            stall.send(head.encode() + b"\r\n")
            if body:
                if gone_within(conn, float(query.get("after", "1"))):
                    raise Gone()
                stall.send(body)
            stall.hold()
        elif kind == "driphead":
            stall.drip(b"X-Drip: 1\r\n", b"HTTP/1.1 200 OK\r\n")
        elif kind == "pausing":
            stall.take_in_bursts(length)
            stall.hold()
    except (Gone, OSError):
        pass
    note(event="gone", path=target, sent=stall.sent, taken=stall.taken,
         seconds=round(time.monotonic() - started, 1))


def main():
    global LOG, DEFAULT
    lifetime, LOG, DEFAULT = tcp_peer.peer_arguments(DEFAULT)
    tcp_peer.serve_for(lifetime, handle)


if __name__ == "__main__":
    main()
