#!/usr/bin/python3
"""Event fan-out of a running wall server: N subscribers of /Media/Message
(raw sockets, spread over a few processes) and one poster sending wall
changes at a fixed rate; prints the delay from each post to each
subscriber's receipt of the screen-status event it raised (p50/p99).

Usage: wall_events.py PORT [--subscribers 500] [--rate 50] [--seconds 10]
The server must know the login admin / a and hold screen 1."""
import argparse
import base64
import bisect
import hashlib
import multiprocessing
import os
import re
import selectors
import socket
import sys
import time

import requests

USER, PASSWORD = "admin", "a"
CHANGE = ('<WindowConfig><Screens><Screen id="1"><Windows><Window id="1"><Connection>'
          '<HostName>10.0.0.1</HostName><Password>pw</Password></Connection></Window></Windows>'
          '</Screen></Screens></WindowConfig>')
STATUS = re.compile(rb'<Message type="Event" Time="(\d+)\.(\d+)"[^>]*><Event type="Status" id="([^"]+)"')


def digest_header(challenge, method, uri, count):
    fields = dict(re.findall(r'(\w+)="?([^",]*)"?', challenge))
    realm, nonce, qop = fields.get("realm", ""), fields["nonce"], fields.get("qop", "auth").split(",")[0]
    cnonce = os.urandom(8).hex()
    md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
    ha1 = md5("%s:%s:%s" % (USER, realm, PASSWORD))
    if fields.get("algorithm", "MD5").lower() == "md5-sess":
        ha1 = md5("%s:%s:%s" % (ha1, nonce, cnonce))
    nc = "%08x" % count
    response = md5("%s:%s:%s:%s:%s:%s" % (ha1, nonce, nc, cnonce, qop, md5("%s:%s" % (method, uri))))
    return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=%s, nc=%s, cnonce="%s", '
            'response="%s", algorithm=%s' % (USER, realm, nonce, uri, qop, nc, cnonce, response,
                                              fields.get("algorithm", "MD5")))


def authorization(port, scheme):
    """A header that opens /Media/Message for one new connection."""
    if scheme == "basic":
        return "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /Media/Message HTTP/1.1\r\nHost: x\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(4096)
    challenge = re.search(rb"WWW-Authenticate: (Digest [^\r\n]*)", head).group(1).decode()
    return digest_header(challenge, "GET", "/Media/Message", 1)


def subscribers(port, scheme, count, seconds, ready, out):
    """One process: `count` subscribers; sends back (event time, receipt time) per screen status."""
    sel = selectors.DefaultSelector()
    buffers = {}
    lastLive = {}  # a live check's own screen status carries the live check's time
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(("GET /Media/Message HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n\r\n"
                   % authorization(port, scheme)).encode())
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        buffers[s] = b""
        lastLive[s] = None
    ready.put(count)
    receipts = []
    streaming = 0
    end = time.time() + seconds
    while time.time() < end:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                chunk = s.recv(262144)
            except BlockingIOError:
                continue
            now = time.time()
            if not chunk:
                sel.unregister(s)
                continue
            data = buffers[s] + chunk
            if data.startswith(b"HTTP/1.1 200") and b"\r\n\r\n" in data:
                streaming += 1
                data = data[data.index(b"\r\n\r\n") + 4:]
            last = 0
            live = lastLive[s]
            for m in STATUS.finditer(data):
                stamp = int(m.group(1)) + int(m.group(2)) / 1000.0
                if m.group(3) == b"LiveCheck":
                    live = stamp
                elif m.group(3) == b"Dorivan:ScreenStatus" and stamp != live:
                    receipts.append((stamp, now))
                last = m.end()
            lastLive[s] = live
            buffers[s] = data[last:][-65536:]
    out.put((streaming, receipts))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--subscribers", type=int, default=500)
    parser.add_argument("--rate", type=float, default=50)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--procs", type=int, default=max(2, min(8, os.cpu_count() or 2)))
    args = parser.parse_args()
    base = "http://127.0.0.1:%d" % args.port

    session = requests.Session()
    probe = session.get(base + "/Media/Dorivan/getScreenList", auth=requests.auth.HTTPBasicAuth(USER, PASSWORD))
    scheme = "basic" if probe.status_code == 200 else "digest"
    session.auth = (requests.auth.HTTPBasicAuth(USER, PASSWORD) if scheme == "basic"
                    else requests.auth.HTTPDigestAuth(USER, PASSWORD))

    ready, out = multiprocessing.Queue(), multiprocessing.Queue()
    share = [args.subscribers // args.procs + (1 if i < args.subscribers % args.procs else 0)
             for i in range(args.procs)]
    listen = args.seconds + 8
    procs = [multiprocessing.Process(target=subscribers, args=(args.port, scheme, n, listen, ready, out))
             for n in share if n]
    for p in procs:
        p.start()
    for _ in procs:
        ready.get(timeout=60)
    time.sleep(2)  # every subscription answered and streaming

    sent = []
    interval = 1.0 / args.rate
    start = time.time()
    n = 0
    while time.time() - start < args.seconds:
        due = start + n * interval
        pause = due - time.time()
        if pause > 0:
            time.sleep(pause)
        t = time.time()
        r = session.post(base + "/Media/Dorivan/Monitor/setWindowConfig", data=CHANGE,
                         headers={"Content-Type": "text/xml"})
        if r.status_code != 204:
            sys.exit("post answered %d" % r.status_code)
        sent.append(t)
        n += 1
    achieved = n / (time.time() - start)

    streaming, delays, raised = 0, [], []
    for _ in procs:
        count, receipts = out.get(timeout=listen + 60)
        streaming += count
        for stamp, received in receipts:
            # The event was built after its post arrived: the latest post sent
            # no later than the event's time (ms resolution) raised it.
            raised.append(received - stamp)
            i = bisect.bisect_right(sent, stamp + 0.001) - 1
            if i >= 0:
                delays.append(received - sent[i])
    for p in procs:
        p.join()
    if not delays:
        sys.exit("no screen-status event was received")
    delays.sort()
    pick = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))] * 1000
    expected = streaming * len(sent)
    print("subscribers %d (streaming %d), posts %d at %.1f/s, scheme %s" %
          (args.subscribers, streaming, len(sent), achieved, scheme))
    print("deliveries %d of %d expected" % (len(delays), expected))
    print("post-to-receipt latency: p50 %.1f ms  p99 %.1f ms  max %.1f ms" % (pick(0.50), pick(0.99), delays[-1] * 1000))
    raised.sort()
    print("event-time-to-receipt (ms clock of the event): p50 %.1f ms  p99 %.1f ms" %
          (raised[len(raised) // 2] * 1000, raised[min(len(raised) - 1, int(0.99 * len(raised)))] * 1000))


if __name__ == "__main__":
    main()
