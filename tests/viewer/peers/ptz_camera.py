#!/usr/bin/python3
"""A camera behind a recording server, as its PTZ command endpoint.

Serves on 127.0.0.1 at a system-chosen port and prints "PORT <port>" once
ready. GET /Media/Device/PTZ?deviceid=D&Action=A&Param1=P (or the relative
move's lower-case param1..param3) is a command: it needs Basic credentials
(--user, --password; a request without them gets the 401 challenge), is
logged to --log as one JSON object a line (deviceid, action, params,
answer), and is answered 200, or 500 when its Action is one of --refuse
(comma-separated). With --hold ACTION the answer to that Action waits
until the file --release exists. Anything else is 404 and not logged.
"""
import argparse
import base64
import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import http_peer  # noqa: E402

ARGS = None
log_lock = threading.Lock()


def log(entry):
    with log_lock, open(ARGS.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(http_peer.QuietHandler):
    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path != "/Media/Device/PTZ":
            self.answer(404, b"not found")
            return
        expected = "Basic " + base64.b64encode(f"{ARGS.user}:{ARGS.password}".encode()).decode()
        if self.headers.get("Authorization", "") != expected:
            self.answer(401, b"who are you", [("WWW-Authenticate", 'Basic realm="camera"')])
            return
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()}
        action = q.get("Action", "")
        refused = action in ARGS.refuse
        entry = {"deviceid": q.get("deviceid", ""), "action": action, "answer": 500 if refused else 200}
        for name in ("Param1", "param1", "param2", "param3"):
            if name in q:
                entry[name] = q[name]
        log(entry)
        if action == ARGS.hold:
            while not os.path.exists(ARGS.release):
                time.sleep(0.01)
        self.answer(500 if refused else 200, b"refused" if refused else b"OK")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--user", default="operator")
    parser.add_argument("--password", default="ptz")
    parser.add_argument("--refuse", default="")
    parser.add_argument("--hold", default="")
    parser.add_argument("--release", default="")
    parser.add_argument("--lifetime", type=float, default=120)
    ARGS = parser.parse_args()
    ARGS.refuse = set(a for a in ARGS.refuse.split(",") if a)
    open(ARGS.log, "a").close()
    http_peer.serve(Handler, ARGS.lifetime)


if __name__ == "__main__":
    main()
