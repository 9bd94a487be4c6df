#!/usr/bin/python3
"""A recording server's event search and system log, as the utility control
reads them. Prints "PORT <n>" once it listens on 127.0.0.1 (port chosen by
the system); ends itself after the lifetime given as its argument.

Event search (multipart/x-mixed-replace; boundary=b, one text/xml part per
answer):
  /search/three?tag=T     three answers of one event each, then closes
  /search/pair            one answer holding two events, then closes
  /search/split           one answer whose part arrives in three writes
  /search/chunked         the same answers in a chunked body
  /search/hold?tag=T&ms=M one answer whose event "deviceid" is the number of
                          searches open at that moment, then M ms of
                          silence, then closes
  /search/quiet           headers, then silence until the client leaves
  /search/echo?...        one answer whose event "name" is the request target
  /search/status?code=C   answers status C with a small body
System log (multipart/mixed; boundary=xyz):
  /log/entries?n=N        N entries and the end marker in one write
  /log/split              three entries cut across four writes, end marker
  /log/chunked            two entries and the end marker in a chunked body
  /log/noend              two entries, then closes without the end marker
  /log/cms                CMS entries, end marker
  /log/odd                entries with quotes, commas, line breaks, end marker
  /log/quiet              headers, then silence
  /log/status?code=C      answers status C
"""
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import http_peer  # noqa: E402

OPEN = 0
OPEN_LOCK = threading.Lock()

T = 1700000000  # 2023/11/14 22:13:20 UTC


def event_answer(event_id, name="Motion", device="3", time_value=T):
    return (f'<Events><Event id="{event_id}" deviceid="{device}" Time="{time_value}" Bias="-480" '
            f'DaylightBias="0" name="{name}"/></Events>').encode()


def log_entry(i, log_type=1, data="Login"):
    return (f'<SystemLog type="{log_type}" userid="user{i}" deviceid="{i}" DateTime="{T + i}">'
            f'<Data>{data} {i}</Data></SystemLog>').encode()


class Handler(http_peer.QuietHandler):
    def part(self, body, boundary="b", kind="text/xml"):
        return f"--{boundary}\r\nContent-Type: {kind}\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body + b"\r\n"

    def start_stream(self, kind, chunked=False):
        self.send_response(200, "OK")
        self.send_header("Content-Type", kind)
        self.send_header("Connection", "close")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True

    def write(self, data, chunked=False, pause=0.0):
        if chunked:
            data = f"{len(data):x}\r\n".encode() + data + b"\r\n"
        self.wfile.write(data)
        self.wfile.flush()
        if pause:
            time.sleep(pause)

    def do_GET(self):
        global OPEN
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        path = url.path
        try:
            if path.endswith("/status"):
                self.answer(int(query.get("code", "404")), b"no", [("Location", "/elsewhere")])
                return
            if path.startswith("/search/"):
                self.search(path[len("/search/"):], query)
            elif path.startswith("/log/"):
                self.log(path[len("/log/"):], query)
            else:
                self.answer(404, b"unknown")
        except (BrokenPipeError, ConnectionResetError):
            pass

    def search(self, kind, query):
        global OPEN
        chunked = kind == "chunked"
        self.start_stream("multipart/x-mixed-replace; boundary=b", chunked)
        if kind in ("three", "chunked"):
            tag = query.get("tag", "")
            for i in range(3):
                self.write(self.part(event_answer(f"{tag}{i + 1}")), chunked, 0.05)
        elif kind == "pair":
            body = (b'<Events><Event id="1" deviceid="1" Time="0" name="A"/>'
                    b'<Event id="2" deviceid="2" Time="3600" Bias="60" name="B"/></Events>')
            self.write(self.part(body))
        elif kind == "split":
            whole = self.part(event_answer("s1"))
            for piece in (whole[:20], whole[20:70], whole[70:]):
                self.write(piece, pause=0.2)
        elif kind == "hold":
            with OPEN_LOCK:
                OPEN += 1
                now = OPEN
            try:
                self.write(self.part(event_answer(query.get("tag", ""), device=str(now))))
                time.sleep(int(query.get("ms", "500")) / 1000)
            finally:
                with OPEN_LOCK:
                    OPEN -= 1
        elif kind == "quiet":
            while True:
                time.sleep(0.2)
                self.write(b"")
        elif kind == "echo":
            name = self.path.replace("&", "&amp;").replace("\"", "&quot;").replace("<", "&lt;")
            self.write(self.part(event_answer("e", name=name)))
        if chunked:
            self.write(b"0\r\n\r\n")

    def log(self, kind, query):
        chunked = kind == "chunked"
        self.start_stream("multipart/mixed; boundary=xyz", chunked)
        head = b"--xyz\r\nContent-Type: text/xml\r\n\r\n"
        end = b"\r\n--xyz--\r\n"
        if kind == "entries":
            n = int(query.get("n", "1"))
            self.write(head + b"".join(log_entry(i) for i in range(n)) + end)
        elif kind == "split":
            whole = head + log_entry(1) + log_entry(2) + log_entry(3)
            cuts = [len(head) + 30, len(head) + len(log_entry(1)) + 5, len(whole) - 7]
            pieces = [whole[:cuts[0]], whole[cuts[0]:cuts[1]], whole[cuts[1]:cuts[2]], whole[cuts[2]:] + end]
            for piece in pieces:
                self.write(piece, pause=0.3)
        elif kind == "chunked":
            self.write(head + log_entry(1), True, 0.2)
            self.write(log_entry(2) + end, True)
            self.write(b"0\r\n\r\n")
        elif kind == "noend":
            self.write(head + log_entry(1) + log_entry(2))
        elif kind == "cms":
            body = (b'<SystemLog type="3" userid="u1" sourceid="5" sourcedeviceid="6" DateTime="1700000000">'
                    b'<Data>changed</Data></SystemLog>'
                    b'<SystemLog type="7" userid="ignored" DateTime="1700000001"><Data>status</Data></SystemLog>')
            self.write(head + body + end)
        elif kind == "odd":
            body = (b'<SystemLog type="8" userid="a,b" deviceid="2" DateTime="1700000000">'
                    b'<Data note="x">say &quot;hi&quot;, then\nleave \\\\ (null)</Data></SystemLog>'
                    b'<SystemLog type="2" userid="q&quot;uote" deviceid="0" DateTime="1700000000">'
                    b'<Data>tab\there</Data></SystemLog>')
            self.write(head + body + end)
        elif kind == "quiet":
            self.write(head)
            time.sleep(30)


def main():
    lifetime = float(sys.argv[1]) if len(sys.argv) > 1 else 120
    http_peer.serve(Handler, lifetime)


if __name__ == "__main__":
    main()
