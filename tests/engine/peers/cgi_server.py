#!/usr/bin/python3
"""Answers like a camera's CGI interface, for the engine's tests.

Binds 127.0.0.1 on a system-chosen port, prints "PORTS <port> <pid>", and
writes "GET <path> auth=<scheme>" for every request into the log file.
"""
import argparse
import base64
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

VIDEO_ANSWER = ("VIDEO_BITRATE='2.5M'\nVIDEO_RESOLUTION='N1280x720'\nVIDEO_FPS_NUM='25'\n"
                "VIDEO_BRIGHTNESS='-3'\nVIDEO_CONTRAST='4'\nVIDEO_HUE='0'\nVIDEO_SATURATION='6'\n")
MOTION_ANSWER = ("MOTION_ENABLED='0x01'\nMOTION_STATUS=1,10,20,110,220,50\n"
                 "MOTION_STATUS=4,1,1,2,2,9\nMOTION_STATUS=3,5,6,15,26,70\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(n.lower() == "content-length" for n, _ in headers) and status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        auth = self.headers.get("Authorization", "")
        with open(self.server.logpath, "a") as f:
            f.write("GET %s auth=%s agent=%s\n" % (self.path, auth.split(" ")[0] if auth else "none",
                                                  self.headers.get("User-Agent", "")))
        path = self.path
        if path.startswith("/cgi-bin/mpeg4?"):
            query = path.split("?", 1)[1]
            if "&VIDEO_BITRATE&" in query:
                return self.answer(200, VIDEO_ANSWER.encode(), [("Content-Type", "text/plain")])
            if "&MOTION_STATUS" in query:
                return self.answer(200, MOTION_ANSWER.encode(), [("Content-Type", "text/plain")])
            return self.answer(200, b"OK\n", [("Content-Type", "text/plain")])
        if path.startswith("/cgi-bin/system?"):
            return self.answer(200, b"REBOOTING\n")
        if path == "/nocontent":
            return self.answer(204)
        if path == "/basic":
            expected = "Basic " + base64.b64encode(b"admin:s3cret").decode()
            if auth != expected:
                return self.answer(401, b"no", [("WWW-Authenticate", 'Basic realm="cam"')])
            return self.answer(200, b"welcome")
        if path == "/big":
            return self.answer(200, b"A" * 5000)
        if path == "/lower":
            # Header names in lower case, as some servers write them.
            return self.answer(200, b"lower-case", [("content-type", "image/jpeg"), ("content-length", "10")])
        if path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for _ in range(3):
                self.wfile.write(b"3e8\r\n" + b"B" * 1000 + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
            return
        if path == "/eof":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"E" * 3000)
            self.close_connection = True
            return
        if path == "/truncated":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"T" * 10)
            self.wfile.flush()
            self.close_connection = True
            return
        if path == "/slow":
            time.sleep(3)
            return self.answer(200, b"late")
        if path == "/status401":
            return self.answer(401, b"denied")
        if path == "/redirect":
            return self.answer(302, b"", [("Location", "/big")])
        return self.answer(500, b"error")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.logpath = args.log
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS %d %d" % (server.server_address[1], os.getpid()), flush=True)
    time.sleep(args.lifetime)


if __name__ == "__main__":
    main()
