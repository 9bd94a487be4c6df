#!/usr/bin/python3
"""Helpers of the wall API tests: wallhost in a temporary host folder with a
few stored screens, listeners standing in for display programs on the
screens' pipes, and raw HTTP exchanges."""
import base64
import hashlib
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import wallhost  # noqa: E402
# Re-exported for the scripts that take them from here.
from wallhost import PASSWORD, USER, WALLHOST, launch_wallhost, stop_wallhost, wallhost_env  # noqa: E402,F401

SCREENS = "".join(
    '<Screen id="%d" name="\\\\.\\DISPLAY%d" primary="false" status="0" enable="true" layoutproto="" '
    'sequence="%d" rect="0,0,1920,1080"><Windows/></Screen>' % (n, n, n) for n in (1, 2, 3))


class WallHost(wallhost.WallHost):
    """wallhost on a port the system picks; screens 1 to 3 stored, both
    authentication schemes on."""

    def __init__(self, max_post_body=None, screens=SCREENS, use_base64=1, use_digest=1):
        limit = "<MaxPostBody>%d</MaxPostBody>" % max_post_body if max_post_body else ""
        super().__init__(screens=screens, authentication=(use_base64, use_digest), extra=limit,
                         prefix="dorivan-api-")


def basic_header(user=USER, password=PASSWORD):
    return "Authorization: Basic %s\r\n" % base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def digest_header(port, method, uri, user=USER, password=PASSWORD):
    """An Authorization line for Digest (MD5, qop auth) with a nonce the server just issued."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        sock.sendall(b"GET /Media/Dorivan/getScreenList HTTP/1.1\r\nHost: x\r\n\r\n")
        head = read_answers(sock)[0][1]
    nonce = re.search(r'nonce="([^"]*)"', head).group(1)
    realm = re.search(r'realm="([^"]*)"', head).group(1)
    md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
    cnonce, nc = "0a4f113b", "00000001"
    ha1 = md5("%s:%s:%s" % (user, realm, password))
    ha2 = md5("%s:%s" % (method, uri))
    response = md5("%s:%s:%s:%s:auth:%s" % (ha1, nonce, nc, cnonce, ha2))
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, '
            'cnonce="%s", response="%s", algorithm=MD5\r\n' % (user, realm, nonce, uri, nc, cnonce, response))


def curl(*args, data=None):
    return subprocess.run(["curl", "-s", "--max-time", "20", *args], capture_output=True, check=False, input=data)


def curl_status(*args, data=None):
    """(status, body) of one curl exchange."""
    out = curl("-w", "\n%{http_code}", *args, data=data)
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code or 0), body


def exchange(port, request, chunks=(), pause=0.05, timeout=20):
    """Sends a raw request (then each chunk after a pause) and reads the answers until the server closes
    or stays silent for a moment; returns a list of (status, head, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(request)
        for chunk in chunks:
            time.sleep(pause)
            sock.sendall(chunk)
        return read_answers(sock, timeout)


def read_answers(sock, timeout=20, quiet=0.5):
    sock.settimeout(quiet)
    data = b""
    answers = []
    deadline = time.time() + timeout
    while time.time() < deadline:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            head = data[:end].decode("latin-1")
            m = re.search(r"(?im)^content-length: *(\d+)", head)
            length = int(m.group(1)) if m else 0
            if len(data) >= end + 4 + length:
                answers.append((int(head.split(" ")[1]), head, data[end + 4:end + 4 + length]))
                data = data[end + 4 + length:]
                continue
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            if answers:
                break
            continue
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return answers


class PipeListener:
    """A display program's pipe: a SEQPACKET socket that records every message."""

    def __init__(self, host, screen):
        self.path = os.path.join(host.pipes, "WallPipe%d" % screen)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.bind(self.path)
        self.sock.listen(16)
        self.messages = []
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                try:
                    message = conn.recv(70000)
                except OSError:
                    continue
            if message:
                with self.cond:
                    self.messages.append(message)
                    self.cond.notify_all()

    def wait(self, count, timeout=10):
        with self.cond:
            self.cond.wait_for(lambda: len(self.messages) >= count, timeout)
            return list(self.messages)

    def close(self):
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)


class Subscriber:
    """curl -N on /Media/Message, its output collected in the background."""

    def __init__(self, host, *curl_options, flags=0):
        self.process = subprocess.Popen(
            ["curl", "-s", "-N", *curl_options, "--digest", "-u", "%s:%s" % (USER, PASSWORD),
             host.url("/Media/Message")], stdout=subprocess.PIPE)
        self.flags = flags
        self.data = b""
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            chunk = self.process.stdout.read1(65536)
            if not chunk:
                return
            with self.cond:
                self.data += chunk
                self.cond.notify_all()

    def wait_for(self, pattern, timeout=10):
        with self.cond:
            self.cond.wait_for(lambda: re.search(pattern, self.data, self.flags), timeout)
            return re.search(pattern, self.data, self.flags)

    def close(self):
        self.process.kill()
        self.process.wait()
