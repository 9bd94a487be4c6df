#!/usr/bin/python3
"""The GStreamer RTSP peer's shared stream, as the RTSP benchmark uses it:
viewers joining it do not restart it for the viewers already playing. (A
restart flushed every viewer's stream, and a PLAY handled before the encoder
had passed on a picture again aborted the whole server.) The viewers are raw
RTSP sessions over UDP, so that the RTP timestamps can be read."""
import os
import re
import socket
import struct
import subprocess
import sys
import time
import unittest

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rtsp_gst_server.py")
# Bounds for a loaded machine, not judgements of speed.
START_SECONDS = 60
PACKETS_SECONDS = 60


class Viewer:
    """One RTSP session over UDP: OPTIONS, DESCRIBE, SETUP, PLAY."""

    def __init__(self, port):
        self.url = "rtsp://127.0.0.1:%d/cam" % port
        self.control = socket.create_connection(("127.0.0.1", port), timeout=START_SECONDS)
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtp.bind(("127.0.0.1", 0))
        self.rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtcp.bind(("127.0.0.1", 0))
        self.pending = b""
        self.cseq = 0
        self.packets = []  # (sequence, timestamp) as received

    def close(self):
        for s in (self.control, self.rtp, self.rtcp):
            s.close()

    def ask(self, method, target, headers=""):
        self.cseq += 1
        self.control.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, target, self.cseq, headers)).encode())
        while b"\r\n\r\n" not in self.pending:
            self.pending += self.receive()
        head, _, rest = self.pending.partition(b"\r\n\r\n")
        found = re.search(rb"Content-Length:\s*(\d+)", head, re.I)
        length = int(found.group(1)) if found else 0
        while len(rest) < length:
            rest += self.receive()
        self.pending = rest[length:]
        return head.decode(), rest[:length].decode()

    def receive(self):
        data = self.control.recv(65536)
        if not data:
            raise ConnectionError("the server closed the session")
        return data

    def play(self):
        self.ask("OPTIONS", self.url)
        _, sdp = self.ask("DESCRIBE", self.url, "Accept: application/sdp\r\n")
        control = re.search(r"a=control:(\S+)", sdp.split("m=video", 1)[1]).group(1)
        target = control if control.startswith("rtsp://") else self.url + "/" + control
        head, _ = self.ask("SETUP", target, "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n" %
                           (self.rtp.getsockname()[1], self.rtcp.getsockname()[1]))
        session = re.search(r"Session:\s*([^;\r\n]+)", head).group(1)
        # As the engine and ffmpeg ask.
        head, _ = self.ask("PLAY", self.url, "Session: %s\r\nRange: npt=0.000-\r\n" % session)
        return head.split("\r\n", 1)[0]

    def take(self, count):
        """Waits for `count` more RTP packets; False when they do not come."""
        wanted = len(self.packets) + count
        deadline = time.monotonic() + PACKETS_SECONDS
        self.rtp.settimeout(0.5)
        while len(self.packets) < wanted and time.monotonic() < deadline:
            try:
                data = self.rtp.recv(65536)
            except socket.timeout:
                continue
            if len(data) >= 12:
                self.packets.append(struct.unpack("!HI", data[2:8]))
        return len(self.packets) >= wanted


class SharedStream(unittest.TestCase):
    def start_peer(self, *options):
        peer = subprocess.Popen(["/usr/bin/python3", PEER, "--size", "320x240", "--fps", "25"] + list(options),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(peer.wait)
        self.addCleanup(peer.terminate)
        line = peer.stdout.readline()
        self.assertTrue(line.startswith("PORT "), "the peer did not start: %r" % line)
        return peer, int(line.split()[1])

    def viewer(self, port):
        viewer = Viewer(port)
        self.addCleanup(viewer.close)
        return viewer

    def test_viewers_join_the_running_stream_without_restarting_it(self):
        peer, port = self.start_peer("--shared")
        first = self.viewer(port)
        self.assertIn(" 200 ", first.play())
        self.assertTrue(first.take(50), "the first viewer got no stream")
        for joiner in range(3):
            before = len(first.packets)
            later = self.viewer(port)
            self.assertIn(" 200 ", later.play(), "viewer %d" % joiner)
            self.assertTrue(later.take(10), "viewer %d got no stream" % joiner)
            self.assertTrue(first.take(50), "the first viewer's stream stopped at viewer %d" % joiner)
            # A restarted pipeline starts its RTP clock over: the timestamps
            # of the stream already playing go back.
            packets = first.packets[before - 1:]
            backwards = [(a, b) for a, b in zip(packets, packets[1:]) if (b[1] - a[1]) & 0xFFFFFFFF >= 0x80000000]
            self.assertEqual(backwards, [], "the stream restarted when viewer %d joined" % joiner)
        self.assertIsNone(peer.poll(), "the peer ended")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
