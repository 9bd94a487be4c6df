#!/usr/bin/python3
"""An HTTP server whose answers come steadily but slowly, a piece every
0.25 s, for the rule that a read waits the receive time-out at most while an
answer that keeps coming goes on. Arguments: lifetime in seconds, log file.
Prints "PORT <n>" once it listens on 127.0.0.1. Logs one JSON line when a
request's head is in, {"event": "request", "path"}, and one when the
answer is over or its client has gone, {"event": "gone", "path", "sent"}
(body bytes the server got out).

Paths, /<behaviour>/<body>?size=N&rate=R (R bytes a second, N the body's
length):
  /steady/<body>    200 announcing N bytes, all of them at the rate
  /stall/<body>     200 announcing N bytes, the first ?after=K at the rate,
                    then silence until the client goes
  /endless/<body>   200 announcing 10^9 bytes, at the rate until the client goes
Bodies (the same bytes as tests/utility/http/SteadyPeer.h makes):
  picture   "\\xff\\xd8", bytes (i * 7) & 0xFF, "\\xff\\xd9" (image/jpeg)
  backup    "<SystemBackup><Pad>", digits '0' + i % 10, "</Pad></SystemBackup>" (text/xml)
  text      digits 'a' + i % 26 (text/plain)
"""
import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import hostile_http  # noqa: E402
import tcp_peer  # noqa: E402

LOG = None
PIECE_SECONDS = 0.25
ENDLESS = 10 ** 9


def body_byte(kind, size):
    """The function giving byte i of a body of `size` bytes of `kind`, and its type."""
    if kind == "picture":
        def byte(i):
            if i < 2:
                return b"\xff\xd8"[i]
            if i >= size - 2:
                return b"\xff\xd9"[i - (size - 2)]
            return ((i - 2) * 7) & 0xFF
        return byte, "image/jpeg"
    if kind == "backup":
        head, tail = b"<SystemBackup><Pad>", b"</Pad></SystemBackup>"

        def byte(i):
            if i < len(head):
                return head[i]
            if i >= size - len(tail):
                return tail[i - (size - len(tail))]
            return ord("0") + (i - len(head)) % 10
        return byte, "text/xml"

    def byte(i):
        return ord("a") + i % 26
    return byte, "text/plain"


def handle(conn):
    path = hostile_http.read_request(conn)
    if path is None:
        return
    tcp_peer.log_line(LOG, json.dumps({"event": "request", "path": path}))
    url = urllib.parse.urlsplit(path)
    parts = url.path.strip("/").split("/")
    query = dict(urllib.parse.parse_qsl(url.query))
    behaviour = parts[0]
    byte, content_type = body_byte(parts[1] if len(parts) > 1 else "text", int(query.get("size", "1000")))
    size = ENDLESS if behaviour == "endless" else int(query.get("size", "1000"))
    until = int(query.get("after", "0")) if behaviour == "stall" else size
    rate = float(query.get("rate", "1000"))
    sent = 0
    try:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
                     % (content_type.encode(), size))
        start = time.monotonic()
        piece = 0
        while sent < until:
            # On a schedule from the start: a late piece does not delay the next.
            piece += 1
            due = min(until, int(piece * PIECE_SECONDS * rate))
            if due > sent:
                conn.sendall(bytes(byte(i) for i in range(sent, due)))
                sent = due
            if hostile_http.gone_within(conn, max(0.0, start + piece * PIECE_SECONDS - time.monotonic())):
                break
        else:
            if behaviour == "stall":
                while not hostile_http.gone_within(conn, 3600):
                    pass
            else:
                hostile_http.gone_within(conn, 60)  # the client reads the rest and goes
    except OSError:
        pass
    tcp_peer.log_line(LOG, json.dumps({"event": "gone", "path": path, "sent": sent}))


def main():
    global LOG
    lifetime, LOG, _ = tcp_peer.peer_arguments("")
    tcp_peer.serve_for(lifetime, handle)


if __name__ == "__main__":
    main()
