#!/usr/bin/python3
"""A proxy in front of a real HTTP server that is slow to answer: each
request is passed on at once, and its answer goes back to the client a set
time after the request (head and body) arrived. Requests and answers are
framed by their Content-Length (the server's answers must carry one); each
client connection has one server connection of its own at a time.

Arguments: lifetime in seconds, log file, the server's loopback port, the
delay in seconds. Prints "PORT <n>" once it listens on 127.0.0.1. Logs one
JSON line per answer passed back: {"event": "answer", "status"}.
"""
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import tcp_peer  # noqa: E402

LOG = None
UPSTREAM = 0
DELAY = 0.0
MOST_BODY = 16 << 20


class Reader:
    """Whole HTTP messages from a socket, framed by Content-Length."""

    def __init__(self, conn):
        self.conn = conn
        self.data = b""

    def message(self):
        while b"\r\n\r\n" not in self.data:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.data += chunk
        end = self.data.index(b"\r\n\r\n") + 4
        head = self.data[:end]
        length = 0
        for line in head.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = min(int(value.strip()), MOST_BODY)
        while len(self.data) < end + length:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.data += chunk
        message, self.data = self.data[:end + length], self.data[end + length:]
        return message


def handle(client):
    server = None
    try:
        requests = Reader(client)
        while True:
            request = requests.message()
            if request is None:
                return
            arrived = time.monotonic()
            answer = None
            # A server that closed its connection after the last answer gets
            # the request on a new one.
            for _ in range(2):
                if server is None:
                    server = socket.create_connection(("127.0.0.1", UPSTREAM))
                    answers = Reader(server)
                try:
                    server.sendall(request)
                    answer = answers.message()
                except OSError:
                    answer = None
                if answer is not None:
                    break
                server.close()
                server = None
            if answer is None:
                return
            wait = arrived + DELAY - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            tcp_peer.log_line(LOG, json.dumps({"event": "answer", "status": int(answer.split(b" ")[1])}))
            client.sendall(answer)
    finally:
        if server is not None:
            server.close()


def main():
    global LOG, UPSTREAM, DELAY
    lifetime, LOG = float(sys.argv[1]), sys.argv[2]
    UPSTREAM, DELAY = int(sys.argv[3]), float(sys.argv[4])
    tcp_peer.serve_for(lifetime, handle)


if __name__ == "__main__":
    main()
