#!/usr/bin/python3
"""A server whose multipart stream mixes a text part into its frames.

GET /stream answers "multipart/x-mixed-replace; boundary=b" with:
  1. a text/plain part of 44 bytes that, read as a frame header, would be a
     motion event (type byte 0, kind 57 at +34, bits 0x81 at +36);
  2. a real motion event frame (start code 00 00 01 B2, kind 57, bits 0x03);
then holds the connection open. Prints "PORT <n>" once it listens on
127.0.0.1 (port chosen by the system).
"""
import http.server
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import http_peer  # noqa: E402


def text_part():
    body = bytearray(b"note: not a frame, only text".ljust(44, b"."))
    body[4] = 0
    struct.pack_into("<H", body, 34, 57)
    body[36] = 0x81
    return bytes(body)


def motion_event(bits):
    head = bytearray(44)
    head[0:4] = b"\x00\x00\x01\xb2"
    struct.pack_into("<I", head, 8, 32)
    struct.pack_into("<H", head, 34, 57)
    head[36] = bits
    return bytes(head)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200, "OK")
        self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=b")
        self.end_headers()
        try:
            for kind, part in (("text/plain", text_part()), ("application/octet-stream", motion_event(3))):
                self.wfile.write(f"--b\r\nContent-Type: {kind}\r\nContent-Length: {len(part)}\r\n\r\n".encode()
                                 + part + b"\r\n")
                self.wfile.flush()
            time.sleep(30)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True


def main():
    http_peer.serve(Handler, 60)


if __name__ == "__main__":
    main()
