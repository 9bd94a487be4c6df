#!/usr/bin/python3
"""A recording server's HTTP side for the player's tests.

Serves on 127.0.0.1 at a system-chosen port and prints "PORT <port>" once
ready. Every request line is logged, one JSON object a line, to --log.

GET /stream?script=TOKENS&end=close|hold&pace=MS answers a multipart stream of
FrameHeader frames, one part per token (comma-separated):
  I        H.264 key frame (SPS, PPS, IDR)      P   H.264 predicted frame
  J        JPEG frame                            H   header-only video frame
  M        header-only frame with the no-picture flag
  gap      skip one sequence number (no part)
  Ekk:bb   event frame, kind kk (decimal), bits bb (hex)
  A        G.711 A-law frame (160 samples)       U   G.711 mu-law frame
  G3, G4   G.726 frame at 24 or 32 kbit/s        C   16-bit PCM frame
fixed=1 stamps every frame with the same second.
clip=PATH streams an H.264 Annex B file instead, one access unit a frame;
with codec=mpeg4 the file is an MPEG-4 Part 2 elementary stream, one VOP a
frame (the headers before a VOP go with it).
end=close ends with the closing delimiter and closes; hold keeps the
connection open for 30 s (hold=SECONDS for another time); holdonce holds on the first request of a path and
closes on every later one.

GET /Media/... (playback and device commands) answers 200 with a short body,
or 404 when the query holds "refuse".
"""
import argparse
import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
import http.server

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import http_peer  # noqa: E402

START = b"\x00\x00\x01\xb2"
# 320x240 baseline SPS, PPS, IDR slice header, P slice header.
SPS = b"\x00\x00\x00\x01\x67\x42\x00\x1e\xab\x40\x50\x1e\xc8"
PPS = b"\x00\x00\x00\x01\x68\xce\x3c\x80"
IDR = b"\x00\x00\x00\x01\x65\x88\x84\x00\x33"
PSLICE = b"\x00\x00\x00\x01\x41\x9a\x02\x03"
JPEG = (b"\xff\xd8\xff\xc0\x00\x11\x08\x00\xf0\x01\x40\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"
        + b"\xff\xd9")

ARGS = None
log_lock = threading.Lock()
seen_paths = {}


def log(**entry):
    with log_lock:
        with open(ARGS.log, "a") as f:
            f.write(json.dumps(entry) + "\n")


def video(ftype, payload, seq, flags=0, second=None):
    head = bytearray(44)
    head[0:4] = START
    head[4] = ftype
    struct.pack_into("<I", head, 8, 32 + len(payload))
    struct.pack_into("<I", head, 12, 1700000000 + (seq if second is None else second))
    head[16] = 20
    struct.pack_into("<I", head, 20, seq)
    head[27] = 25
    struct.pack_into("<i", head, 28, 1700000000 + seq)
    struct.pack_into("<i", head, 32, 250000)
    head[43] = flags
    return bytes(head) + payload


def event(kind, bits):
    head = bytearray(44)
    head[0:4] = START
    head[4] = 0
    struct.pack_into("<I", head, 8, 32)
    struct.pack_into("<H", head, 34, kind)
    head[36] = bits
    return bytes(head)


def audio(ftype, payload):
    head = bytearray(28)
    head[0:4] = START
    head[4] = ftype
    struct.pack_into("<I", head, 8, 16 + len(payload))
    return bytes(head) + payload


def access_units(path):
    data = open(path, "rb").read()
    starts = []
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    units, current, has_slice = [], b"", False
    for n, start in enumerate(starts):
        end = starts[n + 1] - 3 if n + 1 < len(starts) else len(data)
        nal = data[start:end].rstrip(b"\x00")
        kind = nal[0] & 0x1F
        if current and (kind in (7, 9) or (kind in (1, 5) and has_slice)):
            units.append(current)
            current, has_slice = b"", False
        current += b"\x00\x00\x00\x01" + nal
        has_slice = has_slice or kind in (1, 5)
    if current:
        units.append(current)
    return units


def vops(path):
    data = open(path, "rb").read()
    units, start = [], 0
    i = data.find(b"\x00\x00\x01\xb6")
    while i >= 0:
        # A VOP ends at the next start code; headers that follow (VOL, GOV)
        # go with the next VOP.
        end = data.find(b"\x00\x00\x01", i + 4)
        end = len(data) if end < 0 else end
        units.append(data[start:end])
        start = end
        i = data.find(b"\x00\x00\x01\xb6", end)
    return units


def frames(script, fixed=False, clip=None, codec="h264"):
    if clip:
        if codec == "mpeg4":
            for seq, unit in enumerate(vops(clip), start=1):
                yield video(1, unit, seq)
            return
        for seq, unit in enumerate(access_units(clip), start=1):
            yield video(5, unit, seq)
        return
    seq = 1
    second = 0 if fixed else None
    for token in script.split(","):
        if token == "gap":
            seq += 1
            continue
        if token in ("I", "P", "J", "H", "M"):
            if token == "I":
                part = video(5, SPS + PPS + IDR, seq, second=second)
            elif token == "P":
                part = video(5, PSLICE, seq, second=second)
            elif token == "J":
                part = video(4, JPEG, seq)
            elif token == "H":
                part = video(5, b"", seq)
            else:
                part = video(5, b"", seq, flags=2)
            seq += 1
            yield part
        elif token.startswith("E"):
            kind, bits = token[1:].split(":")
            yield event(int(kind), int(bits, 16))
        elif token == "A":
            yield audio(6, bytes((0x80 + i) & 0xFF for i in range(160)))
        elif token == "U":
            yield audio(7, bytes(range(0x10, 0x10 + 160)))
        elif token == "G3":
            yield audio(8, bytes([0x5A, 0xC3, 0x3C] * 20))
        elif token == "G4":
            yield audio(9, bytes([0x5A, 0xC3] * 40))
        elif token == "C":
            yield audio(3, struct.pack("<160h", *range(-80, 80)))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        log(event="request", path=self.path, auth=self.headers.get("Authorization", ""))
        url = urllib.parse.urlparse(self.path)
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()}
        if url.path.startswith("/Media/"):
            refused = "refuse" in url.query
            body = b"not found" if refused else b"OK"
            self.send_response(404 if refused else 200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if url.path != "/stream":
            self.send_error(404)
            return
        self.send_response(200, "OK")
        self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=myboundary")
        self.end_headers()
        pace = int(q.get("pace", "5")) / 1000.0
        try:
            for part in frames(q.get("script", ""), q.get("fixed") == "1", q.get("clip"), q.get("codec", "h264")):
                self.wfile.write(b"--myboundary\r\nContent-Type: application/octet-stream\r\n"
                                 + f"Content-Length: {len(part)}\r\n\r\n".encode() + part + b"\r\n")
                self.wfile.flush()
                time.sleep(pace)
            with log_lock:
                count = seen_paths.get(self.path, 0)
                seen_paths[self.path] = count + 1
            end = q.get("end", "close")
            if end == "hold" or (end == "holdonce" and count == 0):
                time.sleep(float(q.get("hold", "30")))
            else:
                self.wfile.write(b"--myboundary--\r\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        log(event="stream-end", path=self.path)
        self.close_connection = True


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=120)
    ARGS = parser.parse_args()
    http_peer.serve(Handler, ARGS.lifetime)


if __name__ == "__main__":
    main()
