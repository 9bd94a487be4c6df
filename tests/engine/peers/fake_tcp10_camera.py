#!/usr/bin/python3
"""A camera speaking the vendor TCP 1.0 protocol, for the engine's tests.

Listens on 127.0.0.1 on four system-chosen ports (login, control, video,
HTTP) and prints "PORTS <login> <control> <video> <http> <pid>" once ready.
Everything it receives is logged, one line per event, to the log file.
The video link sends the VOPs of an MPEG-4 elementary stream (--m4v), a key
frame with its group-of-VOP header, each behind the 16-byte sub-header.
Options:
  --user/--password  credentials it accepts (checked by their MD5 digests)
  --key N            session key it hands out (0: refuse)
  --login ok|refuse  answer to the login record
  --keepalive ok|deaf  whether keep-alives are answered
  --notices HEX,...  control notices sent once video starts: CODE:BYTE
  --tick             an unknown packet every 100 ms on the control link
  --extra short,novop  odd packets sent before the frames
  --model CODE       production id the CGI system info reports
"""
import argparse
import hashlib
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import tcp_peer  # noqa: E402
from tcp_peer import recv_exact  # noqa: E402

MAGIC = b"VEXo"
args = None
started = threading.Event()
prepared = threading.Event()


def log(line):
    tcp_peer.log_line(args.log, line)


def packet(code, payload=b""):
    return MAGIC + struct.pack("<II", code, len(payload)) + payload


def read_packet(conn):
    head = recv_exact(conn, 12)
    if head is None or head[:4] != MAGIC:
        return None, None
    code, n = struct.unpack("<II", head[4:12])
    body = recv_exact(conn, n) if n else b""
    return code, body


def md5hex(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def serve_login(conn):
    while True:
        code, body = read_packet(conn)
        if code is None:
            return
        log("LOGIN %d %s" % (code, body.hex()))
        if code == 0:
            conn.sendall(packet(0x10000, struct.pack("<I", args.key)))
        elif code == 1:
            user = body[0:40].split(b"\0")[0].decode()
            pwd = body[40:96].split(b"\0")[0].decode()
            key = struct.unpack("<I", body[104:108])[0]
            ok = (args.login == "ok" and user == md5hex(args.user) and pwd == md5hex(args.password)
                  and key == args.key)
            conn.sendall(packet(0x10001, struct.pack("<II", 1 if ok else 0, 7)))


def video_info():
    info = bytearray(48)
    struct.pack_into("<IIIIIIII", info, 0, args.standard, 0, args.resolution, args.bitrate, 55, 56, 57, 58)
    struct.pack_into("<HH", info, 40, args.fps, args.fixed)
    return bytes(info)


def notices_loop(conn):
    started.wait()
    for item in filter(None, args.notices.split(",")):
        code, byte = item.split(":")
        conn.sendall(packet(int(code, 16), bytes([int(byte, 16)])))
        time.sleep(0.05)
    while args.tick:
        try:
            conn.sendall(packet(0x10099, b"tick"))
        except OSError:
            return
        time.sleep(0.1)


def serve_control(conn):
    threading.Thread(target=notices_loop, args=(conn,), daemon=True).start()
    while True:
        code, body = read_packet(conn)
        if code is None:
            log("CONTROL closed")
            return
        log("CONTROL %d %s" % (code, body.hex()))
        if code == 2:
            key = struct.unpack("<I", body[:4])[0]
            conn.sendall(packet(0x10002, struct.pack("<II", 1 if key == args.key else 0, 0)))
        elif code == 32:
            conn.sendall(packet(0x10020, video_info()))
        elif code == 21:
            motion = struct.pack("<ii", 1, 1) + struct.pack("<4i", 1, 2, 30, 40) + bytes(32) + struct.pack("<3i", 9, 0, 0)
            conn.sendall(packet(0x10015, motion))
        elif code == 3 and args.keepalive == "ok":
            conn.sendall(packet(0x10003))
        elif code == 33:
            prepared.set()
        elif code in (34, 35):
            started.set()


def split_vops(data):
    """Frames of a raw MPEG-4 stream: GOV + VOP for key frames, VOP alone else."""
    frames = []
    i = 0
    starts = []
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0 or i + 3 >= len(data):
            break
        starts.append((i, data[i + 3]))
        i += 3
    cut = None
    for n, (pos, code) in enumerate(starts):
        if code == 0xB3 and cut is None:
            cut = pos
        if code == 0xB6:
            begin = cut if cut is not None else pos
            end = len(data)
            for pos2, code2 in starts[n + 1:]:
                if code2 in (0xB0, 0xB3, 0xB6, 0x00, 0x20):
                    end = pos2
                    break
            frames.append(data[begin:end])
            cut = None
    return frames


def sub_header(t, zone):
    sub = bytearray(16)
    for i, at in enumerate((5, 7, 9, 11)):
        sub[at] = (t >> (8 * i)) & 0xFF
    sub[13] = zone
    return bytes(sub)


def serve_video(conn):
    code, body = read_packet(conn)
    if code is None:
        return
    log("VIDEO %d %s" % (code, body.hex()))
    ok = code == 2 and struct.unpack("<I", body[:4])[0] == args.key
    reply = bytearray(packet(0x10002, bytes(8)))
    reply[12] = 1 if ok else 0
    conn.sendall(bytes(reply))
    if not ok:
        return
    prepared.wait()
    conn.sendall(packet(0x10021, bytes(21)))
    started.wait()
    frames = split_vops(open(args.m4v, "rb").read()) if args.m4v else []
    t = 1700000000
    for extra in filter(None, args.extra.split(",")):
        if extra == "short":
            conn.sendall(packet(0x10022, b"tiny"))
        elif extra == "novop":
            conn.sendall(packet(0x10022, sub_header(t, 13) + bytes(300)))
    for n, vop in enumerate(frames):
        conn.sendall(packet(0x10022, sub_header(t + n, 13) + vop))
    log("VIDEO sent %d" % len(frames))
    time.sleep(args.lifetime)


def serve_http(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return
        data += chunk
    line = data.split(b"\r\n")[0].decode("latin-1")
    log("HTTP " + line)
    body = b"OK\n"
    if "SYSTEM_INFO" in line:
        body = ("Firmware = 1\nProduction ID = %s\n" % args.model).encode()
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    conn.close()


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("log")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="secret")
    p.add_argument("--key", type=int, default=0x1234)
    p.add_argument("--login", default="ok")
    p.add_argument("--keepalive", default="ok")
    p.add_argument("--notices", default="")
    p.add_argument("--tick", action="store_true")
    p.add_argument("--extra", default="")
    p.add_argument("--m4v", default="")
    p.add_argument("--model", default="XYZ0000")
    p.add_argument("--standard", type=int, default=1)
    p.add_argument("--resolution", type=int, default=4)
    p.add_argument("--bitrate", type=int, default=7)
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--fixed", type=int, default=0)
    p.add_argument("--lifetime", type=float, default=30)
    args = p.parse_args()
    servers = []
    for handler in (serve_login, serve_control, serve_video, serve_http):
        s = tcp_peer.listen()
        servers.append(s)
        tcp_peer.serve(s, handler)
    print("PORTS %s %d" % (" ".join(str(tcp_peer.port(s)) for s in servers), os.getpid()), flush=True)
    time.sleep(args.lifetime)


if __name__ == "__main__":
    main()
