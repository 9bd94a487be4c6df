#!/usr/bin/python3
"""The recording-server peer's clip streams: a clip is read and split into its
frames once, however many connections stream it at once (the display
benchmark's sixteen controls had each waited for a split of its own, seconds
on a loaded core), and every connection still gets the whole clip, frame by
frame, in order; a clip changed since is split again."""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from recording_server import IDR, JPEG, PPS, PSLICE, SPS  # noqa: E402

PEER = os.path.join(HERE, "recording_server.py")
# A bound for a loaded machine, not a judgement of speed.
BOUND = 60


def h264_clip(pictures):
    """An Annex B clip of `pictures` access units, a key picture every 4; its
    units as the peer hands them out."""
    units = []
    for n in range(pictures):
        units.append(SPS + PPS + IDR if n % 4 == 0 else PSLICE[:-1] + bytes([n & 0x7F]))
    return b"".join(units), units


def read_stream(port, query):
    """Every part of a stream that ends: (frame type, payload) each."""
    with socket.create_connection(("127.0.0.1", port), timeout=BOUND) as s:
        s.sendall(("GET /stream?%s HTTP/1.0\r\n\r\n" % urllib.parse.urlencode(query)).encode())
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200"), head
    parts = []
    while body.startswith(b"--myboundary\r\n"):
        part_head, _, rest = body.partition(b"\r\n\r\n")
        length = int(part_head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
        frame = rest[:length]
        (size,) = struct.unpack_from("<I", frame, 8)
        parts.append((frame[4], frame[44:44 + size - 32]))
        body = rest[length + 2:]
    assert body == b"--myboundary--\r\n", body[:64]
    return parts


class ClipStreams(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.folder.name, "peer.log")
        self.peer = subprocess.Popen(["/usr/bin/python3", PEER, "--log", self.log, "--lifetime", "120"],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.peer.stdout.readline().split()[1])

    def tearDown(self):
        self.peer.kill()
        self.peer.wait()
        self.peer.stdout.close()
        self.folder.cleanup()

    def splits(self):
        with open(self.log) as f:
            return [e for e in map(json.loads, f) if e["event"] == "clip-split"]

    def streams_at_once(self, count, query):
        results = [None] * count

        def one(k):
            results[k] = read_stream(self.port, query)

        threads = [threading.Thread(target=one, args=(k,)) for k in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(BOUND)
        return results

    def test_a_clip_is_split_once_for_every_stream_of_it_and_again_once_changed(self):
        path = os.path.join(self.folder.name, "clip.h264")
        data, units = h264_clip(40)
        with open(path, "wb") as f:
            f.write(data)
        query = {"clip": path, "pace": "0", "end": "close"}
        for parts in self.streams_at_once(8, query):
            self.assertEqual(parts, [(5, u) for u in units])
        # A stream stamped as a recording's takes the same frames.
        timed = read_stream(self.port, dict(query, t0="1700000000000", fps="25"))
        self.assertEqual([p for _, p in timed], units)
        self.assertEqual(len(self.splits()), 1, self.splits())

        # The clip changed in place: its new frames, split once more.
        time.sleep(0.01)  # a change time of its own, where the file system counts coarsely
        data, units = h264_clip(13)
        with open(path, "wb") as f:
            f.write(data)
        self.assertEqual(read_stream(self.port, query), [(5, u) for u in units])
        self.assertEqual(len(self.splits()), 2, self.splits())

    def test_each_coding_of_a_clip_keeps_its_frames_and_type(self):
        path = os.path.join(self.folder.name, "clip.mjpeg")
        with open(path, "wb") as f:
            f.write(JPEG * 5)
        query = {"clip": path, "pace": "0", "end": "close", "codec": "mjpeg"}
        for parts in self.streams_at_once(3, query):
            self.assertEqual(parts, [(4, JPEG)] * 5)
        self.assertEqual(len(self.splits()), 1, self.splits())


if __name__ == "__main__":
    unittest.main()
