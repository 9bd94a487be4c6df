#!/usr/bin/python3
"""A recording server's HTTP side, for the engine's, the player's and the
viewer's tests.

Serves on 127.0.0.1 at a system-chosen port and prints "PORT <port>" once
ready. What it sees (connections, request lines, authorizations, uploaded
parts) is written one JSON object a line to --log.

GET /stream?script=TOKENS&end=close|hold&pace=MS answers a multipart stream of
FrameHeader frames, one part per token (comma-separated):
  I        H.264 key frame (SPS, PPS, IDR)      P   H.264 predicted frame
  J        JPEG frame                            H   header-only video frame
  M        header-only frame with the no-picture flag
  gap      skip one sequence number (no part)
  Ekk:bb   event frame, kind kk (decimal), bits bb (hex)
  A        G.711 A-law frame (160 samples)       U   G.711 mu-law frame
  G3, G4   G.726 frame at 24 or 32 kbit/s        C   16-bit PCM frame
fixed=1 stamps every frame with the same second.
clip=PATH streams an H.264 Annex B file instead, one access unit a frame;
with codec=mpeg4 the file is an MPEG-4 Part 2 elementary stream, one VOP a
frame (the headers before a VOP go with it); with codec=mjpeg a series of
JPEG pictures, one a frame.
t0=MS stamps the frames of either form as a recording does instead: the
first video frame at MS (milliseconds since 1970, UTC), then one every
1000/fps ms, with these options:
  fps=N (25)  res=CODE (0)  zone=INDEX (20)  the header's rate, resolution
              code and zone index
  count=N     N video frames, the clip or script repeated as needed
  jump=N~MS   video frame N (from 1) stamped MS ms later, alone (repeatable);
              jump=N~MS~ts moves only its TS time (+28), not its Time (+12)
  shift=N~MS  from video frame N on, every frame MS ms later (a real gap)
  audio=TYPE  after each video frame, 1000/fps ms of audio of TYPE stamped
              with the frame's own time: 3 16-bit PCM whose every sample is
              the frame's number, 6 A-law, 7 mu-law
  audiofrom=N audio from video frame N on
end=close ends with the closing delimiter and closes; hold keeps the
connection open for 30 s (hold=SECONDS for another time); holdonce holds on the first request of a path and
closes on every later one.

GET /stream without script= or clip= answers the HTTP client's forms:
  kind=frameheader|h264|jpeg|xml|pcma   what the parts carry
  frames=N                              how many parts
  chunked=1                             Transfer-Encoding: chunked (in small pieces)
  form=bare|dash                        announce "myboundary" or "--myboundary"
  nolength=1                            parts without Content-Length
  lower=1                               "Content-type:" / "Content-length:"
  extra=1                               each part carries 3 bytes more than announced
  end=close|eof|hold                    closing delimiter, plain end, or keep open
  stall=MS                              pause MS milliseconds in the middle of part 2
  keyevery=N                            (frameheader, h264) a key frame every N frames
Either form may ask for credentials first:
  auth=none|basic|digest                ask for credentials first
  keep=1                                the 401 keeps the connection open
  sha=1                                 a SHA-256 Digest challenge comes before the MD5 one
  qop=auth-int                          the Digest challenge offers auth-int alone (RFC 7616:
                                        the response covers MD5 of the body, here empty)

GET /Media/... (playback and device commands) answers 200 with a short body,
or 404 when the query holds "refuse". GET /notfound answers 404 with a body;
GET /text a short text. POST /upload reads the multipart upload; auth=digest
asks for Digest first.
"""
import argparse
import base64
import hashlib
import json
import os
import socket
import struct
import threading
import time
import urllib.parse
import http.server

import http_peer

START = b"\x00\x00\x01\xb2"
# 320x240 baseline SPS, PPS, IDR slice header, P slice header.
SPS = b"\x00\x00\x00\x01\x67\x42\x00\x1e\xab\x40\x50\x1e\xc8"
PPS = b"\x00\x00\x00\x01\x68\xce\x3c\x80"
IDR = b"\x00\x00\x00\x01\x65\x88\x84\x00\x33"
PSLICE = b"\x00\x00\x00\x01\x41\x9a\x02\x03"
JPEG = (b"\xff\xd8\xff\xc0\x00\x11\x08\x00\xf0\x01\x40\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"
        + b"\xff\xd9")

ARGS = None
log_lock = threading.Lock()
seen_paths = {}
nonce_state = {}


def log(**entry):
    with log_lock:
        with open(ARGS.log, "a") as f:
            f.write(json.dumps(entry) + "\n")


def video(ftype, payload, seq, flags=0, second=None):
    head = bytearray(44)
    head[0:4] = START
    head[4] = ftype
    struct.pack_into("<I", head, 8, 32 + len(payload))
    struct.pack_into("<I", head, 12, 1700000000 + (seq if second is None else second))
    head[16] = 20
    struct.pack_into("<I", head, 20, seq)
    head[27] = 25
    struct.pack_into("<i", head, 28, 1700000000 + seq)
    struct.pack_into("<i", head, 32, 250000)
    head[43] = flags
    return bytes(head) + payload


def event(kind, bits):
    head = bytearray(44)
    head[0:4] = START
    head[4] = 0
    struct.pack_into("<I", head, 8, 32)
    struct.pack_into("<H", head, 34, kind)
    head[36] = bits
    return bytes(head)


def audio(ftype, payload):
    head = bytearray(28)
    head[0:4] = START
    head[4] = ftype
    struct.pack_into("<I", head, 8, 16 + len(payload))
    return bytes(head) + payload


def access_units(path):
    data = open(path, "rb").read()
    starts = []
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    units, current, has_slice = [], b"", False
    for n, start in enumerate(starts):
        end = starts[n + 1] - 3 if n + 1 < len(starts) else len(data)
        nal = data[start:end].rstrip(b"\x00")
        kind = nal[0] & 0x1F
        if current and (kind in (7, 9) or (kind in (1, 5) and has_slice)):
            units.append(current)
            current, has_slice = b"", False
        current += b"\x00\x00\x00\x01" + nal
        has_slice = has_slice or kind in (1, 5)
    if current:
        units.append(current)
    return units


def vops(path):
    data = open(path, "rb").read()
    units, start = [], 0
    i = data.find(b"\x00\x00\x01\xb6")
    while i >= 0:
        # A VOP ends at the next start code; headers that follow (VOL, GOV)
        # go with the next VOP.
        end = data.find(b"\x00\x00\x01", i + 4)
        end = len(data) if end < 0 else end
        units.append(data[start:end])
        start = end
        i = data.find(b"\x00\x00\x01\xb6", end)
    return units


def jpegs(path):
    data = open(path, "rb").read()
    starts = []
    i = data.find(b"\xff\xd8\xff")
    while i >= 0:
        starts.append(i)
        i = data.find(b"\xff\xd8\xff", i + 3)
    return [data[s:(starts[n + 1] if n + 1 < len(starts) else len(data))] for n, s in enumerate(starts)]


# A clip's frames, read and split once however many connections stream it
# (splitting a 30 MB clip takes most of a second of CPU, and sixteen streams
# of it at once kept a loaded peer silent for seconds): (path, codec) ->
# (the file's size and change time, its frames). A clip changed since is
# split again.
clip_lock = threading.Lock()
prepared_clips = {}
CLIP_FRAME_TYPES = {"mjpeg": 4, "mpeg4": 1}


def clip_units(path, codec):
    """The clip's (frame type, payload) list, shared: the caller must not
    change it. Connections that ask at once wait for the one split."""
    stat = os.stat(path)
    stamp = (stat.st_size, stat.st_mtime_ns)
    with clip_lock:
        kept = prepared_clips.get((path, codec))
        if kept is None or kept[0] != stamp:
            split = jpegs if codec == "mjpeg" else vops if codec == "mpeg4" else access_units
            ftype = CLIP_FRAME_TYPES.get(codec, 5)
            kept = prepared_clips[(path, codec)] = (stamp, [(ftype, unit) for unit in split(path)])
            log(event="clip-split", clip=path, codec=codec, frames=len(kept[1]))
        return kept[1]


def frames(script, fixed=False, clip=None, codec="h264"):
    if clip:
        for seq, (ftype, unit) in enumerate(clip_units(clip, codec), start=1):
            yield video(ftype, unit, seq)
        return
    seq = 1
    second = 0 if fixed else None
    for token in script.split(","):
        if token == "gap":
            seq += 1
            continue
        if token in ("I", "P", "J", "H", "M"):
            if token == "I":
                part = video(5, SPS + PPS + IDR, seq, second=second)
            elif token == "P":
                part = video(5, PSLICE, seq, second=second)
            elif token == "J":
                part = video(4, JPEG, seq)
            elif token == "H":
                part = video(5, b"", seq)
            else:
                part = video(5, b"", seq, flags=2)
            seq += 1
            yield part
        elif token.startswith("E"):
            kind, bits = token[1:].split(":")
            yield event(int(kind), int(bits, 16))
        elif token == "A":
            yield audio(6, bytes((0x80 + i) & 0xFF for i in range(160)))
        elif token == "U":
            yield audio(7, bytes(range(0x10, 0x10 + 160)))
        elif token == "G3":
            yield audio(8, bytes([0x5A, 0xC3, 0x3C] * 20))
        elif token == "G4":
            yield audio(9, bytes([0x5A, 0xC3] * 40))
        elif token == "C":
            yield audio(3, struct.pack("<160h", *range(-80, 80)))


def timed_video(ftype, payload, seq, time_us, ts_us, res, fps, zone):
    head = bytearray(44)
    head[0:4] = START
    head[4] = ftype
    struct.pack_into("<I", head, 8, 32 + len(payload))
    struct.pack_into("<I", head, 12, (time_us // 1000000) & 0xFFFFFFFF)
    head[16] = zone
    struct.pack_into("<I", head, 20, seq)
    head[24] = res
    head[27] = fps
    struct.pack_into("<I", head, 28, (ts_us // 1000000) & 0xFFFFFFFF)
    struct.pack_into("<i", head, 32, ts_us % 1000000)
    return bytes(head) + payload


def timed_audio(ftype, payload, time_us):
    head = bytearray(28)
    head[0:4] = START
    head[4] = ftype
    struct.pack_into("<I", head, 8, 16 + len(payload))
    struct.pack_into("<I", head, 12, (time_us // 1000000) & 0xFFFFFFFF)
    struct.pack_into("<i", head, 16, time_us % 1000000)
    return bytes(head) + payload


def timed_frames(q, lists):
    """Video frames stamped as a recording's, with jumps, gaps and sound;
    `lists` holds every value of a repeated option."""
    fps = int(q.get("fps", "25"))
    res = int(q.get("res", "0"))
    zone = int(q.get("zone", "20"))
    t0 = int(q["t0"]) * 1000
    if "clip" in q:
        units = clip_units(q["clip"], q.get("codec", "h264"))
    else:
        payloads = {"I": (5, SPS + PPS + IDR), "P": (5, PSLICE), "J": (4, JPEG)}
        units = [payloads[t] for t in q.get("script", "").split(",") if t in payloads]
    if not units:
        return
    count = int(q.get("count", str(len(units))))
    jumps = {}
    for value in lists.get("jump", []):
        parts = value.split("~")
        jumps[int(parts[0])] = (int(parts[1]) * 1000, len(parts) > 2 and parts[2] == "ts")
    shifts = []
    for value in lists.get("shift", []):
        at, ms = value.split("~")
        shifts.append((int(at), int(ms) * 1000))
    sound = int(q.get("audio", "0"))
    sound_from = int(q.get("audiofrom", "1"))
    sound_bytes = {3: 16000, 6: 8000, 7: 8000}.get(sound, 0) // fps
    for n in range(1, count + 1):
        ftype, payload = units[(n - 1) % len(units)]
        own = t0 + (n - 1) * 1000000 // fps + sum(ms for at, ms in shifts if n >= at)
        time_us = ts_us = own
        if n in jumps:
            moved, ts_only = jumps[n]
            ts_us = own + moved
            time_us = own if ts_only else ts_us
        yield timed_video(ftype, payload, n, time_us, ts_us, res, fps, zone)
        if sound_bytes and n >= sound_from:
            if sound == 3:
                samples = struct.pack("<%dh" % (sound_bytes // 2), *([n] * (sound_bytes // 2)))
            else:
                samples = bytes([0xD5 if sound == 6 else 0xFF]) * sound_bytes
            yield timed_audio(sound, samples, own)


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def parse_auth_params(value):
    params = {}
    i = 0
    while i < len(value):
        while i < len(value) and value[i] in " ,\t":
            i += 1
        eq = value.find("=", i)
        if eq < 0:
            break
        key = value[i:eq].strip().lower()
        i = eq + 1
        if i < len(value) and value[i] == '"':
            end = i + 1
            out = ""
            while end < len(value) and value[end] != '"':
                if value[end] == "\\":
                    end += 1
                out += value[end]
                end += 1
            params[key] = out
            i = end + 1
        else:
            end = i
            while end < len(value) and value[end] not in ", \t":
                end += 1
            params[key] = value[i:end]
            i = end
    return params


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        log(event="connect")

    # -- authorization -------------------------------------------------
    def check_auth(self, kind, method, keep, sha_first=False, qop="auth"):
        if kind == "none":
            return True
        header = self.headers.get("Authorization", "")
        if kind == "basic":
            good = "Basic " + base64.b64encode(f"{ARGS.user}:{ARGS.password}".encode()).decode()
            if header == good:
                log(event="auth-ok", scheme="basic")
                return True
            self.challenge(['Basic realm="rec"'], keep)
            return False
        if header.startswith("Digest "):
            p = parse_auth_params(header[7:])
            nonce = p.get("nonce", "")
            state = nonce_state.get(nonce)
            ok = state is not None
            reason = "" if ok else "unknown nonce"
            if ok:
                nc_text = p.get("nc", "")
                try:
                    nc = int(nc_text, 16)
                except ValueError:
                    nc = -1
                if len(nc_text) != 8 or nc <= state["nc"]:
                    ok, reason = False, "nc " + nc_text
                elif p.get("opaque") != state["opaque"]:
                    ok, reason = False, "opaque"
                elif p.get("algorithm") != "MD5":
                    ok, reason = False, "algorithm"
                elif p.get("qop") != qop or len(p.get("cnonce", "")) < 16:
                    ok, reason = False, "qop/cnonce"
                else:
                    ha1 = md5(f"{ARGS.user}:rec:{ARGS.password}")
                    a2 = f"{method}:{p.get('uri', '')}"
                    if qop == "auth-int":
                        a2 += ":" + md5("")  # GET: no entity body
                    ha2 = md5(a2)
                    want = md5(f"{ha1}:{nonce}:{nc_text}:{p['cnonce']}:{qop}:{ha2}")
                    if p.get("response") != want or p.get("username") != ARGS.user:
                        ok, reason = False, "response"
                    else:
                        state["nc"] = nc
            if ok:
                log(event="auth-ok", scheme="digest", nc=p.get("nc"), cnonce=p.get("cnonce"))
                return True
            log(event="auth-bad", reason=reason)
        nonce = os.urandom(12).hex()
        nonce_state[nonce] = {"nc": 0, "opaque": "op" + nonce[:6]}
        offered = "auth-int" if qop == "auth-int" else "auth,auth-int"
        md5_challenge = (f'Digest realm="rec", qop="{offered}", nonce="{nonce}", '
                         f'opaque="{nonce_state[nonce]["opaque"]}", algorithm=MD5')
        sha_challenge = f'Digest realm="rec", qop="auth", nonce="{nonce}", algorithm=SHA-256'
        self.challenge([sha_challenge, md5_challenge] if sha_first else [md5_challenge], keep)
        return False

    def challenge(self, values, keep):
        body = b"authorization required"
        if keep:
            self.protocol_version = "HTTP/1.1"
        self.send_response(401, "Unauthorized")
        for value in values:
            self.send_header("WWW-Authenticate", value)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        if not keep:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = not keep
        if not keep:
            self.close_connection = True
            # Let the client read the answer before the socket goes away.
            try:
                self.connection.shutdown(socket.SHUT_WR)
                self.connection.settimeout(3)
                while self.connection.recv(65536):
                    pass
            except OSError:
                pass

    # -- streams -------------------------------------------------------
    def do_GET(self):
        log(event="request", path=self.path, auth=self.headers.get("Authorization", ""))
        url = urllib.parse.urlparse(self.path)
        lists = urllib.parse.parse_qs(url.query)
        q = {k: v[-1] for k, v in lists.items()}
        if url.path.startswith("/Media/"):
            refused = "refuse" in url.query
            self.answer(404 if refused else 200, b"not found" if refused else b"OK")
            return
        if url.path == "/notfound":
            self.answer(404, b"no such stream")
            return
        if url.path == "/text":
            self.answer(200, b"VIDEO_HUE='7'")
            return
        if url.path != "/stream":
            self.send_error(404)
            return
        if not self.check_auth(q.get("auth", "none"), "GET", q.get("keep") == "1", q.get("sha") == "1",
                               q.get("qop", "auth")):
            return
        if "script" in q or "clip" in q:
            self.script_stream(q, lists)
        else:
            self.kind_stream(q)

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def script_stream(self, q, lists):
        self.send_response(200, "OK")
        self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=myboundary")
        self.end_headers()
        pace = int(q.get("pace", "5")) / 1000.0
        try:
            parts = timed_frames(q, lists) if "t0" in q else frames(q.get("script", ""), q.get("fixed") == "1",
                                                               q.get("clip"), q.get("codec", "h264"))
            for part in parts:
                self.wfile.write(b"--myboundary\r\nContent-Type: application/octet-stream\r\n"
                                 + f"Content-Length: {len(part)}\r\n\r\n".encode() + part + b"\r\n")
                self.wfile.flush()
                time.sleep(pace)
            with log_lock:
                count = seen_paths.get(self.path, 0)
                seen_paths[self.path] = count + 1
            end = q.get("end", "close")
            if end == "hold" or (end == "holdonce" and count == 0):
                time.sleep(float(q.get("hold", "30")))
            else:
                self.wfile.write(b"--myboundary--\r\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        log(event="stream-end", path=self.path)
        self.close_connection = True

    def kind_stream(self, q):
        kind = q.get("kind", "frameheader")
        frames = int(q.get("frames", "5"))
        chunked = q.get("chunked") == "1"
        announced = "--myboundary" if q.get("form") == "dash" else "myboundary"
        delimiter = b"--myboundary"
        type_name, length_name = ("Content-type", "Content-length") if q.get("lower") == "1" else (
            "Content-Type", "Content-Length")
        keyevery = int(q.get("keyevery", "3"))
        stall = int(q.get("stall", "0"))
        end = q.get("end", "close")
        if chunked:
            self.protocol_version = "HTTP/1.1"
        self.send_response(200, "OK")
        self.send_header("Content-Type", f"multipart/x-mixed-replace; boundary={announced}")
        self.send_header("x-sessioncookie", "0000002a")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

        def write(data):
            if not chunked:
                self.wfile.write(data)
                return
            # Small, uneven chunks so that chunk and part edges never line up.
            for i in range(0, len(data), 37):
                piece = data[i:i + 37]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")

        try:
            for n in range(1, frames + 1):
                ctype, payload = self.part(kind, n, keyevery)
                head = delimiter + b"\r\n" + f"{type_name}: {ctype}\r\n".encode()
                if q.get("nolength") != "1":
                    head += f"{length_name}: {len(payload)}\r\n".encode()
                head += b"\r\n"
                body = payload + (b"+++" if q.get("extra") == "1" else b"")
                if stall and n == 2:
                    write(head + body[:5])
                    self.wfile.flush()
                    time.sleep(stall / 1000.0)
                    write(body[5:] + b"\r\n")
                else:
                    write(head + body + b"\r\n")
                self.wfile.flush()
            if end == "close":
                write(delimiter + b"--\r\n")
            elif end == "hold":
                self.wfile.flush()
                time.sleep(30)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    @staticmethod
    def part(kind, n, keyevery):
        key = (n - 1) % keyevery == 0
        if kind == "frameheader":
            return "video/h264", video(5, (SPS + PPS + IDR) if key else PSLICE, n)
        if kind == "h264":
            return "video/h264", (SPS + PPS + IDR) if key else PSLICE
        if kind == "jpeg":
            return "image/jpeg", JPEG
        if kind == "xml":
            return "text/xml", f"<Event><Id>{n}</Id></Event>".encode()
        if kind == "pcma":
            return "audio/PCMA", bytes([0xd5]) * 160
        return "application/x-unknown", b"?"

    # -- upload --------------------------------------------------------
    def do_POST(self):
        url = urllib.parse.urlparse(self.path)
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()}
        if not self.check_auth(q.get("auth", "none"), "POST", False):
            return
        log(event="upload-open", ctype=self.headers.get("Content-Type", ""),
            cookie=self.headers.get("x-sessioncookie", ""))
        rfile = self.rfile
        while True:
            line = rfile.readline()
            if not line:
                break
            line = line.strip()
            if not line:
                continue
            if line != b"--myboundary":
                log(event="upload-bad", line=line.decode("latin-1"))
                break
            headers = {}
            while True:
                h = rfile.readline()
                if not h or h in (b"\r\n", b"\n"):
                    break
                name, _, value = h.decode("latin-1").partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            data = rfile.read(length)
            rfile.readline()
            log(event="part", ctype=headers.get("content-type", ""), length=len(data),
                md5=hashlib.md5(data).hexdigest())
        self.close_connection = True



def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--lifetime", type=float, default=120)
    ARGS = parser.parse_args()
    http_peer.serve(Handler, ARGS.lifetime)


if __name__ == "__main__":
    main()
