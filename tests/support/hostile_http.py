#!/usr/bin/python3
"""An HTTP server that misbehaves, for the utility control's time-outs, byte
bounds and stop flags. Arguments: lifetime in seconds, log file, and the
behaviour for paths that name none (default "silent"). Prints "PORT <n>"
once it listens on 127.0.0.1. Logs one JSON line when a request's head is in,
{"event": "request", "path"}, and one when its client has gone,
{"event": "gone", "path", "sent"} (body bytes the server got out).

Behaviours, by the path's first element:
  /silent         reads the request, answers nothing
  /drip           200 announcing 1000000 bytes, one byte a second
  /endless500     500 with a body without end, as fast as it goes
  /endless200     200 without a length, a body without end, as fast as it goes
  /endless401     401 with a Digest challenge and a chunked body without end
  /cut            200 announcing 100 bytes, 40 bytes "0123456789..." and closed
  /late           waits the seconds of ?after=N (default 7), then 200 "near=late"
  /slowread       takes the request's body at 4 MiB/s at most, then 200
"""
import json
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tcp_peer  # noqa: E402

LOG = None
DEFAULT = "silent"
SLOW_RATE = 4 << 20  # bytes a second a /slowread peer takes


def note(**entry):
    tcp_peer.log_line(LOG, json.dumps(entry))


def read_request(conn):
    """The request's path, after its head and any body announced; None when
    the client leaves first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    path = lines[0].split(" ")[1]
    slow = (path.split("?")[0].strip("/").split("/")[0] or DEFAULT) == "slowread" or DEFAULT == "slowread"
    # The pace is a rate, not a pause a read: how much one read gets depends
    # on the window the kernel grants a slow reader, and a loaded machine
    # shrinks it; behind the rate, the peer reads at once.
    got = len(rest)
    start = time.monotonic()
    while got < length:
        if slow:
            ahead = got / SLOW_RATE - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
        chunk = conn.recv(min(1 << 20, length - got))
        if not chunk:
            return None
        got += len(chunk)
    return path


def gone_within(conn, seconds):
    """True when the client closed (or reset) the connection within `seconds`."""
    readable, _, _ = select.select([conn], [], [], seconds)
    if not readable:
        return False
    try:
        return conn.recv(65536) == b""
    except OSError:
        return True


def pour(conn, head, piece):
    """Sends the head, then `piece` again and again until the client goes;
    the body bytes sent."""
    conn.sendall(head)
    sent = 0
    try:
        while True:
            conn.sendall(piece)
            sent += len(piece)
    except OSError:
        return sent


def handle(conn):
    path = read_request(conn)
    if path is None:
        return
    note(event="request", path=path)
    kind = path.split("?")[0].strip("/").split("/")[0] or DEFAULT
    if kind not in ("silent", "drip", "endless500", "endless200", "endless401", "cut", "late", "slowread"):
        kind = DEFAULT
    sent = 0
    try:
        if kind == "silent":
            while not gone_within(conn, 3600):
                pass
        elif kind == "drip":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 1000000\r\n\r\n")
            while True:
                conn.sendall(b"x")
                sent += 1
                if gone_within(conn, 1.0):
                    break
        elif kind == "endless500":
            sent = pour(conn, b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
                              b"Connection: close\r\n\r\n", b"E" * 65536)
        elif kind == "endless200":
            sent = pour(conn, b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\n\r\n",
                        b"P" * 65536)
        elif kind == "endless401":
            chunk = b"4000\r\n" + b"D" * 0x4000 + b"\r\n"
            sent = pour(conn, b"HTTP/1.1 401 Unauthorized\r\n"
                              b'WWW-Authenticate: Digest realm="cams", nonce="abc123", qop="auth"\r\n'
                              b"Transfer-Encoding: chunked\r\n\r\n", chunk)
        elif kind == "cut":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n"
                         b"Connection: close\r\n\r\n" + b"0123456789" * 4)
            sent = 40
            conn.shutdown(socket.SHUT_WR)
            gone_within(conn, 60)
        elif kind == "slowread":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            gone_within(conn, 60)
        elif kind == "late":
            after = 7.0
            if "after=" in path:
                after = float(path.split("after=")[1].split("&")[0])
            if gone_within(conn, after):
                raise OSError("gone before the answer")
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
                         b"Connection: close\r\n\r\nnear=late")
            sent = 9
            gone_within(conn, 60)
    except OSError:
        pass
    note(event="gone", path=path, sent=sent)


def main():
    global LOG, DEFAULT
    lifetime, LOG, DEFAULT = tcp_peer.peer_arguments(DEFAULT)
    tcp_peer.serve_for(lifetime, handle)


if __name__ == "__main__":
    main()
