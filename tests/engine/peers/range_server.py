#!/usr/bin/python3
"""Answers every GET of a finite multipart stream as a range (206), the way a
static file server answers "Range: bytes=0-". The path chooses the answer:
  /from0        Content-Range "bytes 0-<last>/<size>": the whole body
  /from5        Content-Range "bytes 5-<last>/<size>" and the body from byte 5
  /none         no Content-Range
  /byteranges   a "multipart/byteranges" answer
  /plain        a 200 with the whole body
Each request's Range header is printed as "RANGE <value>" (or "RANGE -").
Prints "PORT <n>" once it listens on 127.0.0.1; ends itself after the
lifetime given as its argument."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import http_peer  # noqa: E402

BODY = (b"--b\r\nContent-Type: text/xml\r\nContent-Length: 5\r\n\r\n<a/>\n\r\n"
        b"--b\r\nContent-Type: text/xml\r\nContent-Length: 5\r\n\r\n<b/>\n\r\n--b--\r\n")
STREAM = "multipart/x-mixed-replace; boundary=b"


class Handler(http_peer.QuietHandler):
    def do_GET(self):
        print("RANGE", self.headers.get("Range", "-"), flush=True)
        last = len(BODY) - 1
        if self.path == "/from0":
            self.answer(206, BODY, [("Content-Range", f"bytes 0-{last}/{len(BODY)}")], STREAM)
        elif self.path == "/from5":
            self.answer(206, BODY[5:], [("Content-Range", f"bytes 5-{last}/{len(BODY)}")], STREAM)
        elif self.path == "/none":
            self.answer(206, BODY, [], STREAM)
        elif self.path == "/byteranges":
            self.answer(206, BODY, [("Content-Range", f"bytes 0-{last}/{len(BODY)}")],
                        "multipart/byteranges; boundary=b")
        elif self.path == "/plain":
            self.answer(200, BODY, [], STREAM)
        else:
            self.answer(404, b"no such stream")


http_peer.serve(Handler, int(sys.argv[1]) if len(sys.argv) > 1 else 60)
