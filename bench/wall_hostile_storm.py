#!/usr/bin/python3
"""Holds a storm of hostile connections against the wall server for the
hostile benchmark: idle connections, slowloris header trickles and readers
that ask for a large file and never read. They come from loopback addresses
of their own (127.0.0.2 and up), a bounded number per address, so that the
per-address cap falls on them and not on the benchmark's client at
127.0.0.1. A connection the server closes is opened again, as an attacker
would. Prints "ready" once every connection stands, and stops by itself
after --seconds."""
import argparse
import errno
import select
import socket
import sys
import time

TRICKLE_SECONDS = 5.0
GONE = select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--idle", type=int, default=5000)
    parser.add_argument("--slowloris", type=int, default=1000)
    parser.add_argument("--slow-readers", type=int, default=500)
    parser.add_argument("--file", default="/big.bin")
    parser.add_argument("--per-address", type=int, default=250)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()

    sources = []
    for kind, count in (("idle", args.idle), ("slowloris", args.slowloris), ("reader", args.slow_readers)):
        sources += [kind] * count
    slots = [{"kind": kind, "source": "127.0.0.%d" % (2 + i // args.per_address), "sock": None}
             for i, kind in enumerate(sources)]
    if slots and 2 + (len(slots) - 1) // args.per_address > 254:
        sys.exit("too many connections for the loopback addresses at %d per address" % args.per_address)

    poller = select.epoll()
    by_fd = {}
    trickle = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 4096
    request = b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % args.file.encode()

    def open_slot(slot):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if slot["kind"] == "reader":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the server's sends stall at once
        try:
            sock.bind((slot["source"], 0))
            sock.settimeout(5)
            sock.connect(("127.0.0.1", args.port))
            if slot["kind"] == "reader":
                sock.sendall(request)
        except OSError as error:
            sock.close()
            if error.errno in (errno.EADDRNOTAVAIL, errno.EMFILE, errno.ENFILE, errno.ECONNRESET,
                               errno.ECONNREFUSED, errno.EPIPE, None):
                return
            raise
        sock.setblocking(False)
        slot["sock"] = sock
        slot["sent"] = 0
        slot["next"] = time.monotonic()
        by_fd[sock.fileno()] = slot
        # Readers never read: only the end of the connection is watched.
        poller.register(sock, GONE if slot["kind"] == "reader" else select.EPOLLIN | GONE)

    def drop(slot):
        sock = slot["sock"]
        if sock is None:
            return
        by_fd.pop(sock.fileno(), None)
        try:
            poller.unregister(sock)
        except OSError:
            pass
        sock.close()
        slot["sock"] = None

    end = time.monotonic() + args.seconds
    announced = False
    while time.monotonic() < end:
        now = time.monotonic()
        for slot in slots:
            if slot["sock"] is None:
                open_slot(slot)
            elif slot["kind"] == "slowloris" and now >= slot["next"]:
                try:
                    slot["sock"].send(trickle[slot["sent"]:slot["sent"] + 1])
                    slot["sent"] += 1
                except OSError:
                    drop(slot)
                slot["next"] = now + TRICKLE_SECONDS
        if not announced and all(s["sock"] is not None for s in slots):
            print("ready", flush=True)
            announced = True
        for fd, _ in poller.poll(0.5):
            slot = by_fd.get(fd)
            if slot is not None:
                drop(slot)  # anything from the server here is its close: opened again above
    for slot in slots:
        drop(slot)


if __name__ == "__main__":
    main()
