#!/usr/bin/python3
"""A scripted RTSP server for what real servers will not do: wrong CSeq or
Session, repeated 401s, garbage and media frames before answers, answers
between interleaved frames, oversized and empty frames, a session that
expires without keep-alive, stray UDP datagrams, a multicast group sent from a port of its own, an
OPTIONS answer dripped a byte at a time, a PLAY followed by no media at all. Serves
one JPEG track (payload type 26) over interleaved TCP, UDP or multicast. Binds 127.0.0.1 on a port
the system chooses, prints "PORT <n>", then one line per request received:
"REQ <method> <cseq> <authorization scheme or ->"."""
import argparse
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import tcp_peer  # noqa: E402


def rtp(seq, ssrc=0x5EED, marker=True, payload=None, ts=0):
    if payload is None:
        payload = b"\x00\x00\x00\x00\x01\x32\x28\x1e" + bytes(range(200))
    return struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | 26, seq & 0xFFFF, ts, ssrc) + payload


def frame(channel, data):
    return b"$" + bytes([channel]) + struct.pack("!H", len(data)) + data


GROUP = "239.255.42.7"
GROUP_PORT = 5004
multicast_started = threading.Lock()


def multicast_sender():
    # One sender for every viewer of the group, from a port of its own.
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    seq = 100
    while True:
        sock.sendto(rtp(seq, ts=seq * 3600), (GROUP, GROUP_PORT))
        seq += 1
        time.sleep(0.04)


class Connection:
    def __init__(self, sock, args):
        self.sock = sock
        self.args = args
        self.lock = threading.Lock()
        self.playing = False
        self.last_request = time.monotonic()
        self.seq = 100
        self.challenges = 0
        self.udp_target = None

    def send(self, data):
        with self.lock:
            self.sock.sendall(data)

    def answer(self, cseq, status="200 OK", headers="", body=b"", prefix=b""):
        text = "RTSP/1.0 {}\r\nCSeq: {}\r\n{}".format(status, cseq, headers)
        if body:
            text += "Content-Length: {}\r\n".format(len(body))
        self.send(prefix + (text + "\r\n").encode() + body)

    def media(self):
        scenario = self.args.scenario
        sent = 0
        while self.playing:
            if scenario == "expiring" and time.monotonic() - self.last_request > self.args.timeout:
                self.playing = False
                self.sock.close()
                return
            packet = rtp(self.seq, ts=sent * 3600)
            self.seq += 1
            try:
                if self.udp_target:
                    self.udp.sendto(packet, self.udp_target)
                    if sent == 3:
                        self.udp.sendto(b"\x80\x1a\x00", self.udp_target)  # a runt
                        self.udp.sendto(rtp(self.seq + 50, ssrc=0xBAD), self.udp_target)  # another sender
                        stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        stray.sendto(rtp(self.seq, ssrc=0x5EED), self.udp_target)  # from a foreign port
                        stray.close()
                else:
                    data = frame(0, packet)
                    if scenario == "mixed" and sent == 2:
                        data += b"RTSP/1.0 200 OK\r\nCSeq: 77\r\nContent-Length: 5\r\n\r\nhello"
                        data += frame(1, b"\x81\xc8\x00\x01" + b"\x00" * 4)
                    if scenario == "mixed" and sent == 4:
                        big = rtp(self.seq, payload=b"\x00\x00\x00\x00\x01\x32\x28\x1e" + bytes(40000 - 20))
                        self.seq += 1
                        data += frame(0, big)
                    if scenario == "mixed" and sent == 8:
                        data = frame(0, b"")
                    self.send(data)
            except OSError:
                return
            sent += 1
            time.sleep(0.04)

    def handle(self, method, cseq, headers, url):
        a = self.args
        auth = headers.get("authorization", "-").split(" ")[0]
        print("REQ {} {} {}".format(method, cseq, auth), flush=True)
        self.last_request = time.monotonic()
        scenario = a.scenario
        if scenario == "three-401" or (scenario == "two-401" and self.challenges < 2):
            self.challenges += 1
            self.answer(cseq, "401 Unauthorized", 'WWW-Authenticate: Basic realm="cam"\r\n')
            return
        prefix = b""
        if scenario == "garbage":
            prefix = b"noise before the answer\r\n" + frame(0, rtp(1))
        if method == "OPTIONS":
            public = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY"
            if a.get_parameter:
                public += ", GET_PARAMETER"
            if scenario == "drip":
                # A valid answer, but at a byte every 150 ms: never a silence
                # as long as a receive time-out, and whole only after 10 s.
                text = "RTSP/1.0 200 OK\r\nCSeq: {}\r\nPublic: {}\r\n\r\n".format(cseq, public).encode()
                try:
                    for i in range(len(text)):
                        self.send(text[i:i + 1])
                        time.sleep(0.15)
                except OSError:
                    pass
                return
            self.answer(cseq, headers="Public: {}\r\n".format(public), prefix=prefix)
        elif method == "GET_PARAMETER":
            self.answer(cseq, headers="Session: 1234\r\n")
        elif method == "DESCRIBE":
            address, port = "0.0.0.0", 0
            if scenario == "multicast":
                address, port = GROUP + "/1", GROUP_PORT
            elif scenario == "multicast-late":
                address = GROUP + "/1"  # the port comes with the SETUP answer
            sdp = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=s\r\nc=IN IP4 {}\r\nt=0 0\r\n"
                   "m=video {} RTP/AVP 26\r\na=control:track1\r\na=x-dimensions:320,240\r\n").format(
                       address, port).encode()
            wrong = scenario == "cseq" and 1 or 0
            self.answer(cseq + wrong, headers="Content-Type: application/sdp\r\n", body=sdp, prefix=prefix)
        elif method == "SETUP":
            transport = headers.get("transport", "")
            if "multicast" in transport:
                reply = "RTP/AVP;multicast;destination={};ttl=1;port={}-{}".format(GROUP, GROUP_PORT, GROUP_PORT + 1)
            elif "client_port=" in transport:
                low = int(transport.split("client_port=")[1].split("-")[0])
                self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.udp.bind(("127.0.0.1", 0))
                self.udp_target = ("127.0.0.1", low)
                reply = "RTP/AVP/UDP;unicast;client_port={}-{};server_port={}-{}".format(
                    low, low + 1, self.udp.getsockname()[1], self.udp.getsockname()[1] + 1)
            else:
                reply = "RTP/AVP/TCP;unicast;interleaved=0-1"
            self.answer(cseq, headers="Transport: {}\r\nSession: 1234;timeout={}\r\n".format(reply, a.timeout),
                        prefix=prefix)
        elif method == "PLAY":
            session = "9999" if scenario == "session" else "1234"
            info = "RTP-Info: url={}/track1;seq={};rtptime=0\r\n".format(url, self.seq)
            if scenario.startswith("multicast"):
                info = ""  # the group's sender runs on its own count
            self.answer(cseq, headers="Session: {}\r\n{}".format(session, info), prefix=prefix)
            if scenario.startswith("multicast"):
                if multicast_started.acquire(blocking=False):
                    threading.Thread(target=multicast_sender, daemon=True).start()
                return
            if scenario == "silent":
                return
            self.playing = True
            threading.Thread(target=self.media, daemon=True).start()
        elif method == "TEARDOWN":
            self.playing = False
            time.sleep(0.1)
            lead = b""
            if scenario == "mixed" or scenario == "garbage":
                lead = frame(0, rtp(self.seq)) + frame(0, rtp(self.seq + 1))
            self.answer(cseq, headers="Session: 1234\r\n", prefix=lead)
        else:
            self.answer(cseq, "405 Method Not Allowed")

    def run(self):
        buffer = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                self.playing = False
                return
            buffer += data
            while b"\r\n\r\n" in buffer:
                head, buffer = buffer.split(b"\r\n\r\n", 1)
                lines = head.decode(errors="replace").split("\r\n")
                method, url = lines[0].split(" ")[0], lines[0].split(" ")[1]
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        name, value = line.split(":", 1)
                        headers[name.strip().lower()] = value.strip()
                self.handle(method, int(headers.get("cseq", "-1")), headers, url)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", default="plain")
    parser.add_argument("--timeout", type=int, default=60)
    parser.add_argument("--get-parameter", action="store_true")
    args = parser.parse_args()
    listener = tcp_peer.listen(4)
    print("PORT {}".format(tcp_peer.port(listener)), flush=True)
    tcp_peer.accept_loop(listener, lambda sock: Connection(sock, args).run())


if __name__ == "__main__":
    sys.exit(main())
