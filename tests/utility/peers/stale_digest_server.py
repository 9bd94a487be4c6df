#!/usr/bin/python3
"""A server that never lets a request through: it takes the first 256 KiB of
a request's body and answers 401 with a Digest challenge, one marked
stale=true once the request carries credentials, as if every nonce had just
run out. Arguments: lifetime in seconds, log file. Prints "PORT <n>" once it
listens on 127.0.0.1. Logs one JSON line per request as it answers:
{"event": "request", "verb", "path", "credentials" (true or false), "taken"}
(body bytes taken). The rest of a body is never read; the connection is then
held until the client leaves it.
"""
import json
import os
import select
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import tcp_peer  # noqa: E402

LOG = None
TAKEN = 256 << 10
HOLD_SECONDS = 120


def read_head(conn):
    """The request's head as text lines, or None when the client leaves first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(1)  # byte by byte: nothing of the body is taken with it
        if not chunk:
            return None
        data += chunk
    return data.decode("latin-1").split("\r\n")


def handle(conn):
    counter = 0
    while True:
        lines = read_head(conn)
        if lines is None:
            return
        length = 0
        credentials = False
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            if name == "content-length":
                length = int(value.strip())
            elif name == "authorization":
                credentials = True
        taken = 0
        while taken < min(length, TAKEN):
            chunk = conn.recv(min(65536, TAKEN - taken))
            if not chunk:
                return
            taken += len(chunk)
        counter += 1
        nonce = "%x%08x" % (int(time.monotonic() * 1000), counter)
        challenge = 'Digest realm="nvr", qop="auth", algorithm=MD5, nonce="%s"' % nonce
        if credentials:
            challenge += ", stale=true"
        # Logged first: a client that has the answer finds its request logged.
        tcp_peer.log_line(LOG, json.dumps({"event": "request", "verb": lines[0].split(" ")[0],
                                           "path": lines[0].split(" ")[1],
                                           "credentials": credentials, "taken": taken}))
        conn.sendall(("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: %s\r\nContent-Type: text/plain\r\n"
                      "Content-Length: 0\r\n\r\n" % challenge).encode())
        if taken < length:
            # The body's rest is never read: the client sends no other
            # request here, and the connection stays until the client goes.
            poller = select.poll()
            poller.register(conn, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
            poller.poll(HOLD_SECONDS * 1000)
            return


def main():
    global LOG
    lifetime, LOG, _ = tcp_peer.peer_arguments("")
    tcp_peer.serve_for(lifetime, handle)


if __name__ == "__main__":
    main()
