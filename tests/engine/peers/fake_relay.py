#!/usr/bin/python3
"""A relay server for the engine's tests, written from the relay protocol.

Listens on 127.0.0.1 on two system-chosen ports (control, stream) and prints
"PORTS <control> <stream> <pid>" once ready. Every message it receives is
logged as "<LINK> <type in hex> <payload in hex>" to the log file.
Options:
  --login ok|refuse|silent    answer to logins on both links
  --stream-open ok|refuse     answer to the stream link's source message
  --frames PATH               frames to forward: a file of FrameHeader frames
  --big                       a 300,000-byte frame after the others
  --end                       the end-of-stream message after the frames
  --control-big               a control message over the size limit after open
"""
import argparse
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import tcp_peer  # noqa: E402
from tcp_peer import recv_exact  # noqa: E402

args = None


def log(line):
    tcp_peer.log_line(args.log, line)


def message(link, mtype, payload=b""):
    return struct.pack("<III", len(payload), link, mtype) + payload


def read_message(conn):
    head = recv_exact(conn, 12)
    if head is None:
        return None, None, None
    n, link, mtype = struct.unpack("<III", head)
    body = recv_exact(conn, n) if n else b""
    return link, mtype, body


def reply(conn, ok):
    conn.sendall(message(3, 0x20000001, b"") + bytes([0 if ok else 1]))


def frames_of(path):
    data = open(path, "rb").read()
    out = []
    i = 0
    while i + 12 <= len(data):
        n = struct.unpack("<I", data[i + 8:i + 12])[0]
        out.append(data[i:i + 12 + n])
        i += 12 + n
    return out


def serve(conn, name, link_value):
    opened = False
    while True:
        link, mtype, body = read_message(conn)
        if link is None:
            log("%s closed" % name)
            return
        shown = body if len(body) <= 1024 else body[:1024]
        log("%s %08x %s" % (name, mtype, shown.hex()))
        if mtype == 0x10000001:
            if args.login == "silent":
                continue
            reply(conn, args.login == "ok")
        elif mtype in (0x10000002, 0x10001002, 0x10001014, 0x10001015):
            ok = not (name == "STREAM" and args.stream_open == "refuse")
            reply(conn, ok)
            if ok and name == "STREAM":
                threading.Thread(target=stream_out, args=(conn,), daemon=True).start()
            if ok and name == "CONTROL":
                conn.sendall(message(1, 0x20000020, b"\x01\x00\x00\x00hello"))
                if args.control_big:
                    conn.sendall(message(1, 0x20000021, bytes(30000)))
        elif mtype == 0x10000003 and name == "CONTROL":
            code = struct.unpack("<I", body[:4])[0]
            if code == 0x11111111:
                data_len = struct.unpack("<I", body[4:8])[0]
                data = body[8:8 + data_len]
                answer = b"ANSWER"
                conn.sendall(message(1, 0x20000003, struct.pack("<II", code, len(data)) + data +
                                     struct.pack("<I", len(answer)) + answer))
        elif mtype == 0x10000004:
            vc = struct.pack("<8i", 1, 4, 9, 11, 12, 13, 14, 25)
            conn.sendall(message(link_value, 0x20000004, vc))
        elif mtype == 0x10000006:
            conn.sendall(message(2, 0x20000006, struct.pack("<i", 1700000000)))
        elif mtype == 0x10000007:
            conn.sendall(message(2, 0x20000007, struct.pack("<i", 1700000600)))


def stream_out(conn):
    try:
        conn.sendall(message(2, 0x20000009, b"ignored"))
        conn.sendall(message(1, 0x20000010, b"control only: skipped"))
        info = struct.pack("<8i", 0, 4, 7, 50, 50, 50, 50, 30) + struct.pack("<ii", 1700000000, 1700000600)
        info += struct.pack("<qqiiiii", 1700000000, 1700000600, 60, 0, 60, 0, 42) + bytes(4) + struct.pack("<q", 123456)
        conn.sendall(message(3, 0x20000013, info))
        if args.frames:
            for f in frames_of(args.frames):
                conn.sendall(message(2, 0x20000010, f))
        if args.big:
            payload = bytes(300000 - 44)
            head = b"\x00\x00\x01\xb2" + bytes([5, 0, 0, 0]) + struct.pack("<I", 32 + len(payload)) + bytes(32)
            conn.sendall(message(2, 0x20000010, head + payload))
        if args.end:
            conn.sendall(message(2, 0x30000012))
        log("STREAM sent")
    except OSError:
        pass


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("log")
    p.add_argument("--login", default="ok")
    p.add_argument("--stream-open", default="ok")
    p.add_argument("--frames", default="")
    p.add_argument("--big", action="store_true")
    p.add_argument("--end", action="store_true")
    p.add_argument("--control-big", action="store_true")
    p.add_argument("--lifetime", type=float, default=60)
    args = p.parse_args()
    servers = []
    for name, link_value in (("CONTROL", 1), ("STREAM", 2)):
        s = tcp_peer.listen()
        servers.append(s)
        tcp_peer.serve(s, serve, name, link_value)
    print("PORTS %s %d" % (" ".join(str(tcp_peer.port(s)) for s in servers), os.getpid()), flush=True)
    time.sleep(args.lifetime)


if __name__ == "__main__":
    main()
