#!/usr/bin/python3
"""A camera and recording server for the utility control's background
requests. Arguments: lifetime in seconds, log file. Prints "PORT <n>" once it
listens on 127.0.0.1; logs one JSON line per request:
{"verb", "path", "user"} (user: the Basic user name, "" without one).

URL commands:
  /cmd/ten        200, "0123456789" with its Content-Length
  /cmd/missing    404
  /cmd/nolength   200, "answer without a length", closed to end it
  /cmd/big        200, 5000 "C" with its Content-Length
Device search (multipart/x-mixed-replace; boundary=b, one text/xml part per
message):
  /search/once?tag=T    one message <Device id="T<n>"/>, n counting this
                        tag's channels from 1, then closes
  /search/stream?tag=T  a message every 50 ms until the client leaves
Snapshots:
  /snap/good      a JPEG-like picture of 3000 bytes with its length
  /snap/empty     200 with Content-Length 0
  /snap/cut       announces 2000 bytes, sends 500 and closes
  /snap/big?n=N   N bytes with their length
  /snap/auth      the good picture for Basic cam:secret, else 401
Near time:
  /near/time?at=X 200, "near=X" closed to end it
  /near/missing   404
  /near/refused   400 with a body
"""
import base64
import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import http_peer  # noqa: E402

LOG = None
LOG_LOCK = threading.Lock()
CHANNELS = {}


def picture(n=3000):
    body = bytes((i * 7) & 0xFF for i in range(n - 4))
    return b"\xff\xd8" + body + b"\xff\xd9"


class Handler(http_peer.QuietHandler):
    def user(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Basic "):
            return "", ""
        user, _, password = base64.b64decode(auth[6:]).decode().partition(":")
        return user, password

    def note(self):
        with LOG_LOCK, open(LOG, "a") as log:
            log.write(json.dumps({"verb": self.command, "path": self.path, "user": self.user()[0]}) + "\n")

    def closed_body(self, body, kind="text/plain"):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True

    def stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=b")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def part(self, body):
        self.wfile.write(b"--b\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % len(body) + body + b"\r\n")
        self.wfile.flush()

    def do_GET(self):
        self.note()
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        path = url.path
        try:
            if path == "/cmd/ten":
                self.answer(200, b"0123456789")
            elif path == "/cmd/nolength":
                self.closed_body(b"answer without a length")
            elif path == "/cmd/big":
                self.answer(200, b"C" * 5000)
            elif path == "/search/once":
                tag = query.get("tag", "")
                with LOG_LOCK:
                    CHANNELS[tag] = CHANNELS.get(tag, 0) + 1
                    n = CHANNELS[tag]
                self.stream()
                self.part(b'<Device id="%s%d" name="cam &amp; co"/>' % (tag.encode(), n))
            elif path == "/search/stream":
                self.stream()
                n = 0
                while True:
                    n += 1
                    self.part(b'<Device id="%s" n="%d"/>' % (query.get("tag", "").encode(), n))
                    time.sleep(0.05)
            elif path == "/snap/good":
                self.answer(200, picture(), content_type="image/jpeg")
            elif path == "/snap/empty":
                self.answer(200, b"", content_type="image/jpeg")
            elif path == "/snap/cut":
                self.send_response(200)
                self.send_header("Content-Type", "image/jpeg")
                self.send_header("Content-Length", "2000")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(picture()[:500])
                self.wfile.flush()
                self.close_connection = True
            elif path == "/snap/big":
                self.answer(200, picture(int(query.get("n", "3000"))), content_type="image/jpeg")
            elif path == "/snap/auth":
                if self.user() == ("cam", "secret"):
                    self.answer(200, picture(), content_type="image/jpeg")
                else:
                    self.answer(401, b"", headers=[("WWW-Authenticate", 'Basic realm="cam"')])
            elif path == "/near/time":
                self.closed_body(b"near=" + query.get("at", "").encode())
            elif path == "/near/refused":
                self.answer(400, b"no such source")
            else:
                self.answer(404, b"not here")
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    global LOG
    LOG = sys.argv[2]
    http_peer.serve(Handler, int(sys.argv[1]))


if __name__ == "__main__":
    main()
