"""A camera/server fake for the utility control's HTTP helpers: answers of
known and unknown length, redirects, refusals with bodies, Basic
authentication and a multipart reply. Prints "PID <n>", then "PORT <n>" once ready, and logs
"<verb> <path> agent=<agent> auth=<scheme>" per request to --log."""
import argparse
import base64
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import http_peer  # noqa: E402

LOG = None


class Handler(http_peer.QuietHandler):
    def note(self):
        auth = self.headers.get("Authorization", "none").split(" ")[0]
        with open(LOG, "a") as log:
            log.write("%s %s agent=%s auth=%s\n" % (self.command, self.path, self.headers.get("User-Agent"), auth))

    def close_delimited(self, body, content_type="text/plain"):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True

    def do_GET(self):
        self.note()
        path = self.path.split("?")[0]
        if path == "/big":
            self.answer(200, b"A" * 500, content_type="image/jpeg")
        elif path == "/small":
            self.answer(200, b"hello", content_type="text/xml")
        elif path == "/nolength":
            self.close_delimited(b"B" * 300)
        elif path == "/redirect":
            self.answer(302, headers=[("Location", "/small")])
        elif path == "/notfound":
            self.answer(404, b"no such thing")
        elif path == "/refused":
            self.answer(400, b"bad request: channel 9 does not exist")
        elif path == "/basic":
            expected = "Basic " + base64.b64encode(b"admin:s3cret").decode()
            if self.headers.get("Authorization") == expected:
                self.answer(200, b"welcome")
            else:
                self.answer(401, b"", headers=[("WWW-Authenticate", 'Basic realm="cams"')])
        elif path == "/multipart":
            self.close_delimited(b"--myboundary\r\nContent-Type: text/plain\r\n\r\n2024-01-02 03:04:05\r\n",
                                 'multipart/x-mixed-replace; boundary=myboundary')
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b"2024-01-02", b" 03:04:05", b"\r\nend"):
                self.wfile.write(b"%x;note=1\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                time.sleep(0.05)
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/slow":
            time.sleep(4)
            self.answer(200, b"late")
        else:
            self.answer(404)

    def do_POST(self):
        self.note()
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.answer(200, b"posted")


def main():
    global LOG
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    LOG = args.log
    print("PID", os.getpid(), flush=True)
    http_peer.serve(Handler, args.lifetime)


if __name__ == "__main__":
    main()
