#!/usr/bin/python3
"""A recording server's export side, for the video export's tests.

Serves on 127.0.0.1 at a system-chosen port and prints "PORT <port>" once
ready; every request line is appended to --log.

GET /<any>?deviceid=D&starttime=MS&endtime=MS&... answers a multipart stream
of frame records (FrameHeader or AudioFrameHeader in front of each payload),
one part a frame, stamped from starttime on:
  seg=PATH~CODEC~RES~FPS   (repeatable) frames cut from an ffmpeg clip:
                           CODEC h264 (Annex B, one access unit a frame),
                           mjpeg (one picture a frame), mpeg4 (one VOP a
                           frame); RES the resolution code, FPS the rate
  audio=TYPE~PATH          one audio frame of TYPE (2, 3, 6, 7, 8, 9) per
                           video frame, cut from the raw file at PATH
  gapat=N&gapms=M          from video frame N on, times are M ms later
  oversize=N               before video frame N, one 7 MiB video frame
  frames=N                 at most N video frames (0: none at all)
  pace=MS                  pause between frames
  end=close|hold|stop      closing delimiter; keep the stream open for 30 s;
                           or drop the connection without a delimiter
"""
import argparse
import os
import socket
import struct
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import http_peer  # noqa: E402
import recording_server  # noqa: E402

LOG = None
START = b"\x00\x00\x01\xb2"
CODECS = {"h264": 5, "mjpeg": 4, "mpeg4": 1}
# Bytes of audio per second by frame type.
AUDIO_RATE = {2: 16000, 3: 16000, 6: 8000, 7: 8000, 8: 3000, 9: 4000}


def jpegs(path):
    data = open(path, "rb").read()
    starts = []
    i = data.find(b"\xff\xd8\xff")
    while i >= 0:
        starts.append(i)
        i = data.find(b"\xff\xd8\xff", i + 3)
    return [data[s:(starts[n + 1] if n + 1 < len(starts) else len(data))] for n, s in enumerate(starts)]


def split_headers_ahead_of_predicted_vops(records):
    """Headers (VOS, VO, VOL) that stand ahead of a predicted VOP go as a
    record of their own, as a camera sends a VOL again between pictures; an
    encoder repeats them only ahead of an intra VOP, where they stay."""
    out = []
    for record in records:
        vop = record.find(b"\x00\x00\x01\xb6")
        predicted = vop > 0 and vop + 4 < len(record) and (record[vop + 4] >> 6) != 0
        if predicted and record.find(b"\x00\x00\x01\xb3", 0, vop) < 0:
            out += [record[:vop], record[vop:]]
        else:
            out.append(record)
    return out


def units(path, codec):
    if codec == "h264":
        return recording_server.access_units(path)
    if codec == "mpeg4":
        return split_headers_ahead_of_predicted_vops(recording_server.vops(path))
    return jpegs(path)


def video(ftype, payload, seq, ms, res, fps):
    head = bytearray(44)
    head[0:4] = START
    head[4] = ftype
    struct.pack_into("<I", head, 8, 32 + len(payload))
    struct.pack_into("<I", head, 12, ms // 1000)
    head[16] = 255
    struct.pack_into("<I", head, 20, seq)
    head[24] = res
    head[27] = fps
    struct.pack_into("<i", head, 28, ms // 1000)
    struct.pack_into("<i", head, 32, (ms % 1000) * 1000)
    return bytes(head) + payload


def audio(ftype, payload, ms):
    head = bytearray(28)
    head[0:4] = START
    head[4] = ftype
    struct.pack_into("<I", head, 8, 16 + len(payload))
    struct.pack_into("<I", head, 12, ms // 1000)
    struct.pack_into("<i", head, 16, (ms % 1000) * 1000)
    return bytes(head) + payload


def records(q):
    start = int(q.get("starttime", ["0"])[0])
    limit = int(q["frames"][0]) if "frames" in q else None
    gap_at = int(q.get("gapat", ["-1"])[0])
    gap_ms = int(q.get("gapms", ["0"])[0])
    oversize = int(q.get("oversize", ["-1"])[0])
    sound = None
    if "audio" in q:
        kind, path = q["audio"][0].split("~", 1)
        sound = (int(kind), open(path, "rb").read())
    sound_at = 0
    n, seq, ms = 0, 1, float(start)
    for seg in q.get("seg", []):
        path, codec, res, fps = seg.split("~")
        fps = int(fps)
        for unit in units(path, codec):
            if limit is not None and n >= limit:
                return
            if n == gap_at:
                ms += gap_ms
            if n == oversize:
                big = b"\x00\x00\x00\x01\x41" + bytes(7 * 1024 * 1024)
                yield video(CODECS[codec], big, seq, int(ms), int(res), fps)
                seq += 1
            yield video(CODECS[codec], unit, seq, int(ms), int(res), fps)
            if sound:
                kind, data = sound
                size = AUDIO_RATE[kind] // fps
                chunk = data[sound_at:sound_at + size]
                sound_at = sound_at + size if sound_at + 2 * size <= len(data) else 0
                yield audio(kind, chunk, int(ms))
            seq += 1
            n += 1
            ms += 1000.0 / fps


class Handler(http_peer.QuietHandler):
    def setup(self):
        super().setup()
        # One part a write: no waiting for the reader's acknowledgements.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self):
        with open(LOG, "a") as log:
            log.write("GET %s auth=%s\n" % (self.path, self.headers.get("Authorization", "none")))
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        end = q.get("end", ["close"])[0]
        pace = int(q.get("pace", ["0"])[0]) / 1000.0
        self.send_response(200)
        self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=myboundary")
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            for part in records(q):
                self.wfile.write(b"--myboundary\r\nContent-Type: application/octet-stream\r\n"
                                 + f"Content-Length: {len(part)}\r\n\r\n".encode() + part + b"\r\n")
                self.wfile.flush()
                if pace:
                    time.sleep(pace)
            if end == "close":
                self.wfile.write(b"--myboundary--\r\n")
                self.wfile.flush()
            elif end == "hold":
                time.sleep(30)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True


def main():
    global LOG
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    LOG = args.log
    http_peer.serve(Handler, args.lifetime)


if __name__ == "__main__":
    main()
