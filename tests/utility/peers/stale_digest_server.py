#!/usr/bin/python3
"""A server that refuses requests with Digest challenges. By default it never
lets a request through: it takes the first 256 KiB of a request's body and
answers 401 with a Digest challenge, one marked stale=true once the request
carries credentials, as if every nonce had just run out.

Arguments: lifetime in seconds, log file, then any of
  --delay S           every answer (refusal or not) goes S seconds after its
                      request (head and body taken) arrived;
  --let-through U:P   a request whose Digest credentials are right for user
                      U with password P is answered 200 with the body given
                      by --body (others as above);
  --stale-times N     the first N requests with credentials are called
                      stale whatever they carry (default: all of them, and
                      none with --let-through);
  --body TEXT         the body of a 200 (default "<SystemBackup/>");
  --refusal-body TEXT the body of every 401 (default none).
Prints "PORT <n>" once it listens on 127.0.0.1. Logs one JSON line per
request as it answers: {"event": "request", "verb", "path", "credentials"
(true or false), "taken" (body bytes taken), "status"}. The rest of a body is
never read; the connection is then held until the client leaves it.
"""
import hashlib
import json
import os
import re
import select
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import tcp_peer  # noqa: E402

LOG = None
TAKEN = 256 << 10
HOLD_SECONDS = 120
REALM = "nvr"
DELAY = 0.0
ACCOUNT = None  # (user, password) let through, or None
BODY = b"<SystemBackup/>"
REFUSAL_BODY = b""
NONCES = set()  # every nonce given, on any connection
STALE_TIMES = None  # requests with credentials called stale whatever they carry; None: all
STALE_LOCK = threading.Lock()


def read_head(conn):
    """The request's head as text lines, or None when the client leaves first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(1)  # byte by byte: nothing of the body is taken with it
        if not chunk:
            return None
        data += chunk
    return data.decode("latin-1").split("\r\n")


def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def credentials_right(value, verb):
    """True for Digest credentials of the let-through account, under a nonce
    this server gave, whose response is right."""
    if ACCOUNT is None or not value.startswith("Digest "):
        return False
    fields = dict((k.lower(), v1 if v1 else v2)
                  for k, v1, v2 in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', value[7:]))
    if fields.get("username") != ACCOUNT[0] or fields.get("nonce") not in NONCES:
        return False
    ha1 = md5("%s:%s:%s" % (ACCOUNT[0], REALM, ACCOUNT[1]))
    ha2 = md5("%s:%s" % (verb, fields.get("uri", "")))
    if fields.get("qop"):
        want = md5(":".join([ha1, fields["nonce"], fields.get("nc", ""), fields.get("cnonce", ""),
                             fields["qop"], ha2]))
    else:
        want = md5("%s:%s:%s" % (ha1, fields["nonce"], ha2))
    return fields.get("response") == want


def stale_once_more():
    """Whether a request with credentials is called stale, counted."""
    global STALE_TIMES
    with STALE_LOCK:
        if STALE_TIMES is None:
            return True
        if STALE_TIMES == 0:
            return False
        STALE_TIMES -= 1
        return True


def handle(conn):
    counter = 0
    while True:
        lines = read_head(conn)
        if lines is None:
            return
        arrived = time.monotonic()
        verb, path = lines[0].split(" ")[0], lines[0].split(" ")[1]
        length = 0
        authorization = None
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            if name == "content-length":
                length = int(value.strip())
            elif name == "authorization":
                authorization = value.strip()
        taken = 0
        while taken < min(length, TAKEN):
            chunk = conn.recv(min(65536, TAKEN - taken))
            if not chunk:
                return
            taken += len(chunk)
            arrived = time.monotonic()
        called_stale = authorization is not None and stale_once_more()
        if not called_stale and authorization is not None and taken == length and \
                credentials_right(authorization, verb):
            status = 200
            answer = ("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                      % len(BODY)).encode() + BODY
        else:
            status = 401
            counter += 1
            nonce = "%x%08x" % (int(time.monotonic() * 1000), counter)
            NONCES.add(nonce)
            challenge = 'Digest realm="%s", qop="auth", algorithm=MD5, nonce="%s"' % (REALM, nonce)
            if called_stale:
                challenge += ", stale=true"
            answer = ("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: %s\r\nContent-Type: text/plain\r\n"
                      "Content-Length: %d\r\n\r\n" % (challenge, len(REFUSAL_BODY))).encode() + REFUSAL_BODY
        wait = arrived + DELAY - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        # Logged first: a client that has the answer finds its request logged.
        tcp_peer.log_line(LOG, json.dumps({"event": "request", "verb": verb, "path": path,
                                           "credentials": authorization is not None, "taken": taken,
                                           "status": status}))
        conn.sendall(answer)
        if taken < length:
            # The body's rest is never read: the client sends no other
            # request here, and the connection stays until the client goes.
            poller = select.poll()
            poller.register(conn, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
            poller.poll(HOLD_SECONDS * 1000)
            return


def main():
    global LOG, DELAY, ACCOUNT, BODY, REFUSAL_BODY, STALE_TIMES
    lifetime, LOG = float(sys.argv[1]), sys.argv[2]
    options = sys.argv[3:]
    while options:
        name, value, options = options[0], options[1], options[2:]
        if name == "--delay":
            DELAY = float(value)
        elif name == "--let-through":
            ACCOUNT = tuple(value.split(":", 1))
        elif name == "--body":
            BODY = value.encode("latin-1")
        elif name == "--stale-times":
            STALE_TIMES = int(value)
        elif name == "--refusal-body":
            REFUSAL_BODY = value.encode("latin-1")
        else:
            sys.exit("unknown option " + name)
    if ACCOUNT is not None and STALE_TIMES is None and "--stale-times" not in sys.argv:
        STALE_TIMES = 0
    tcp_peer.serve_for(lifetime, handle)


if __name__ == "__main__":
    main()
