#!/usr/bin/python3
"""A camera speaking the vendor TCP 2.0 protocol, for the engine's tests.

Listens on 127.0.0.1 on two system-chosen ports (control, stream) and prints
"PORTS <control> <stream> <pid> <black hole>" once ready; the last port
never accepts and answers no connect. What it receives is written,
one line per event, to the log file given. Scenarios:
  --stream  ok | refuse | session0 | slow | badstart | huge | frames
  --frames  PATH: the FrameHeader frames the "frames" stream sends
  --control ok | refuse | close | big | deaf
The process ends by itself after --lifetime seconds.
"""
import argparse
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import tcp_peer  # noqa: E402
from tcp_peer import log_line as log, recv_exact  # noqa: E402

START = b"\x00\x00\x01\xb2"
MAGIC = b"VEXo"
FRAMES_PATH = ""


def text(field):
    return field.split(b"\0", 1)[0].decode("latin-1")


def frame(ftype, payload, length=None):
    """A stream packet: 12-byte prefix, the rest of a 44-byte header, payload."""
    rest = bytearray(32)
    struct.pack_into("<I", rest, 0, 1700000000)  # Time
    body = bytes(rest) + payload
    if length is None:
        length = len(body)
    return START + bytes([ftype, 0xA, 0xB, 0xC]) + struct.pack("<I", length) + body


def control_packet(command, payload=b""):
    return MAGIC + struct.pack("<II", command, len(payload)) + payload


def serve_stream(conn, mode, logpath):
    login = recv_exact(conn, 128)
    if login is None:
        return
    channel = login[56]
    stream, param = struct.unpack_from("<HH", login, 60)
    log(logpath, "STREAM_LOGIN user=%s channel=%d stream=%d param=%d password=%s zero32=%d"
        % (text(login[0:32]), channel, stream, param, text(login[64:128]), int(any(login[32:56]))))
    reply = bytearray(128)
    if mode == "refuse":
        reply[0] = 1
        struct.pack_into("<I", reply, 4, 7)
    elif mode != "session0":
        struct.pack_into("<I", reply, 4, 0x1234)
    conn.sendall(bytes(reply))
    if mode in ("refuse", "session0"):
        time.sleep(0.5)
        return
    if mode == "slow":
        packet = frame(5, b"S" * 1000)
        conn.sendall(packet[:6])
        time.sleep(0.8)
        conn.sendall(packet[6:500])
        time.sleep(0.8)
        conn.sendall(packet[500:])
    elif mode == "badstart":
        conn.sendall(b"XXXX" + bytes([5, 0, 0, 0]) + struct.pack("<I", 0))
        conn.sendall(frame(5, b"after"))
    elif mode == "frames":
        data = open(FRAMES_PATH, "rb").read()
        at = 0
        while at + 12 <= len(data):
            n = struct.unpack_from("<I", data, at + 8)[0]
            conn.sendall(data[at:at + 12 + n])
            at += 12 + n
    elif mode == "huge":
        conn.sendall(START + bytes([5, 0, 0, 0]) + struct.pack("<I", 0xFFFFFFF0))
    else:
        conn.sendall(frame(5, b"\x00\x00\x00\x01\x67" + b"H" * 95))
        echoed = frame(0x21, b"server-packet")
        conn.sendall(echoed)
        echo = recv_exact(conn, len(echoed))
        expected = echoed[:4] + b"\x00" + echoed[5:]
        log(logpath, "ECHO %s" % ("match" if echo == expected else "mismatch"))
        conn.sendall(frame(1, b"B" * (300000 - 44)))
        conn.sendall(frame(1, b"C" * (100000 - 44)))
        conn.sendall(START + bytes([4, 0, 0, 0]) + struct.pack("<I", 0))
    # Log what the viewer sends afterwards (control packets on the stream link).
    conn.settimeout(20 if mode == "frames" else 5)
    try:
        while True:
            header = recv_exact(conn, 12)
            if header is None:
                break
            command, length = struct.unpack_from("<II", header, 4)
            payload = recv_exact(conn, length) if length else b""
            log(logpath, "STREAM_CMD magic=%s cmd=0x%x payload=%s" % (header[:4].decode("latin-1"), command, payload.decode("latin-1")))
    except (socket.timeout, OSError):
        pass
    log(logpath, "STREAM_CLOSED")


def serve_control(conn, mode, logpath):
    login = recv_exact(conn, 128)
    if login is None:
        return
    kind, = struct.unpack_from("<I", login, 32)
    value60, = struct.unpack_from("<H", login, 60)
    log(logpath, "CONTROL_LOGIN user=%s kind=%d value60=%d password=%s"
        % (text(login[0:32]), kind, value60, text(login[64:128])))
    reply = bytearray(128)
    if mode == "refuse":
        reply[0] = 2
    conn.sendall(bytes(reply))
    if mode == "refuse":
        time.sleep(0.5)
        return
    if mode == "close":
        conn.sendall(control_packet(0x99, b"bye"))
        time.sleep(0.3)
        conn.close()
        log(logpath, "CONTROL_CLOSED_BY_CAMERA")
        return
    if mode == "deaf":
        # Stops reading: the viewer's sends fill the socket and must time out.
        time.sleep(60)
        return
    if mode == "big":
        conn.sendall(control_packet(0x77, b"x" * (4096 - 12)))
        conn.sendall(control_packet(0x78, b"y" * (4097 - 12)))
    else:
        conn.sendall(control_packet(0x99, b"hello"))
    conn.settimeout(20)
    try:
        while True:
            header = recv_exact(conn, 12)
            if header is None:
                break
            command, length = struct.unpack_from("<II", header, 4)
            payload = recv_exact(conn, length) if length else b""
            log(logpath, "CONTROL_CMD magic=%s cmd=%d len=%d payload=%s"
                % (header[:4].decode("latin-1"), command, length, payload.hex()))
            if command == 49:
                break
    except (socket.timeout, OSError):
        pass
    log(logpath, "CONTROL_CLOSED")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--stream", default="ok")
    parser.add_argument("--control", default="ok")
    parser.add_argument("--lifetime", type=float, default=60)
    parser.add_argument("--frames", default="")
    args = parser.parse_args()
    global FRAMES_PATH
    FRAMES_PATH = args.frames
    listeners = [tcp_peer.listen(), tcp_peer.listen()]
    tcp_peer.serve(listeners[0], serve_control, args.control, args.log, close=True)
    tcp_peer.serve(listeners[1], serve_stream, args.stream, args.log, close=True)
    # A listener that never accepts, its queue filled: a further connect gets
    # no answer at all (a black hole for timed-connect tests).
    hole = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    hole.bind(("127.0.0.1", 0))
    hole.listen(0)
    fillers = []
    for _ in range(3):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        try:
            c.connect(hole.getsockname())
        except (BlockingIOError, OSError):
            pass
        fillers.append(c)
    time.sleep(0.2)
    print("PORTS %d %d %d %d" % (listeners[0].getsockname()[1], listeners[1].getsockname()[1], os.getpid(),
                                 hole.getsockname()[1]), flush=True)
    time.sleep(args.lifetime)


if __name__ == "__main__":
    main()
