"""A talk-back destination for the tests: takes the endless multipart POSTs
of the audio upload and writes, per request path, the part bodies to
<folder>/<name>.raw and each part's length as a line of <folder>/<name>.parts
(<name> is the path without its slashes). "GET /drop/<name>" closes every
upload to that path, as a device that goes away. Prints "PORT <n>" once
ready; ends itself after the lifetime (seconds).

usage: talk_sink.py FOLDER LIFETIME"""
import os
import socket
import sys
import threading

folder = sys.argv[1]
lifetime = float(sys.argv[2])
lock = threading.Lock()
uploads = {}  # name -> sockets


def name_of(path):
    return path.strip("/").replace("/", "_") or "root"


def read_head(reader):
    lines = []
    while True:
        line = reader.readline(8192)
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.decode("latin-1").strip())


def drop(name):
    with lock:
        gone = uploads.pop(name, [])
    for conn in gone:
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


def serve(conn):
    reader = conn.makefile("rb")
    try:
        head = read_head(reader)
        if not head:
            return
        method, path = head[0].split(" ")[:2]
        if method == "GET" and path.startswith("/drop/"):
            drop(path[len("/drop/"):])
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        name = name_of(path)
        with lock:
            uploads.setdefault(name, []).append(conn)
        with open(os.path.join(folder, name + ".raw"), "ab") as raw, \
                open(os.path.join(folder, name + ".parts"), "a") as parts:
            while True:
                line = reader.readline(8192)
                if not line:
                    return
                if line.strip() != b"--myboundary":
                    continue
                fields = read_head(reader)
                if fields is None:
                    return
                length = 0
                for field in fields:
                    key, _, value = field.partition(":")
                    if key.strip().lower() == "content-length":
                        length = int(value.strip())
                body = reader.read(length)
                if len(body) < length:
                    return
                raw.write(body)
                raw.flush()
                parts.write("%d\n" % length)
                parts.flush()
    except (OSError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("PORT", listener.getsockname()[1], flush=True)
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
