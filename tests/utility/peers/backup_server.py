#!/usr/bin/python3
"""A recording server's configuration backup, restore and map image upload,
as the utility control uses them. Arguments: lifetime in seconds, log file,
and optionally the pace of a slow reader: bytes and seconds. Prints
"PORT <n>" once it listens on 127.0.0.1. Posts are read with Python's own
MIME parser; one JSON line per request is logged:
{"verb", "path", "user", "type", "body_hex"} and for an upload also
{"image_name", "disposition" (as written), "image_type", "image_hex"}.

Backup (GET):
  /backup/plain      <SystemBackup>...</SystemBackup>
  /backup/declared   the same after an XML declaration and a comment
  /backup/multipart  one text/xml part and the closing delimiter, then
                     silence until the client leaves
  /backup/cut        announces 1000 bytes, sends 100 and closes
  /backup/refused    403
Posts without Basic credentials get a challenge (and are not logged).
Restore (POST /Media/System/restore), by the Basic user name:
  ok -> 200; deny -> 401 with an empty body; text -> 500 "restore refused: busy"
Upload (POST /Media/Map/uploadimage): 200, or 507 for the user "full".
With a pace, every post's body (a challenged one's too) is read so many
bytes after each pause of so many seconds, and the log line also tells the
seconds the body took ("seconds").
"""
import base64
import email.parser
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import http_peer  # noqa: E402

LOG = None
LOG_LOCK = threading.Lock()
PACE = None
BACKUP = b'<SystemBackup><Screen id="1" name="Lobby"/><User name="op"/></SystemBackup>'


class Handler(http_peer.QuietHandler):
    def user(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Basic "):
            return ""
        return base64.b64decode(auth[6:]).decode().partition(":")[0]

    def note(self, **more):
        entry = {"verb": self.command, "path": self.path, "user": self.user(),
                 "type": self.headers.get("Content-Type", "")}
        entry.update(more)
        with LOG_LOCK, open(LOG, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def do_GET(self):
        self.note()
        try:
            if self.path == "/backup/plain":
                self.answer(200, BACKUP, content_type="text/xml")
            elif self.path == "/backup/declared":
                self.answer(200, b'<?xml version="1.0"?>\r\n<!-- saved -->\r\n' + BACKUP, content_type="text/xml")
            elif self.path == "/backup/multipart":
                self.send_response(200)
                self.send_header("Content-Type", "multipart/mixed; boundary=xyz")
                self.end_headers()
                self.wfile.write(b"--xyz\r\nContent-Type: text/xml\r\n\r\n" + BACKUP + b"\r\n--xyz--\r\n")
                self.wfile.flush()
                time.sleep(120)
            elif self.path == "/backup/cut":
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", "1000")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(BACKUP[:100])
                self.wfile.flush()
                self.close_connection = True
            elif self.path == "/backup/refused":
                self.answer(403, b"forbidden")
            else:
                self.answer(404)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def read_body(self, length):
        if not PACE:
            return self.rfile.read(length), {}
        started = time.monotonic()
        body = b""
        while len(body) < length:
            time.sleep(PACE[1])
            piece = self.rfile.read(min(PACE[0], length - len(body)))
            if not piece:
                break
            body += piece
        return body, {"seconds": round(time.monotonic() - started, 1)}

    def do_POST(self):
        body, timing = self.read_body(int(self.headers.get("Content-Length", "0")))
        user = self.user()
        if not user:
            # Posts are taken only with credentials, as the server's are.
            self.answer(401, b"", headers=[("WWW-Authenticate", 'Basic realm="server"')])
            return
        if self.path == "/Media/System/restore":
            self.note(body_hex=body.hex())
            if user == "deny":
                self.answer(401, b"")
            elif user == "text":
                self.answer(500, b"restore refused: busy")
            else:
                self.answer(200, b"")
        elif self.path == "/Media/Map/uploadimage":
            head = b"Content-Type: " + self.headers.get("Content-Type", "").encode() + b"\r\n\r\n"
            message = email.parser.BytesParser().parsebytes(head + body)
            fields = {}
            for part in message.get_payload() if message.is_multipart() else []:
                name = part.get_param("name", header="content-disposition")
                fields[name] = part
            image = fields.get("IMAGE_FILE")
            name = fields.get("IMAGE_NAME")
            self.note(**timing, image_name=name.get_payload(decode=True).decode() if name else None,
                      disposition=image["Content-Disposition"] if image else None,
                      image_type=image.get_content_type() if image else None,
                      image_hex=image.get_payload(decode=True).hex() if image else None)
            self.answer(507 if user == "full" else 200, b"")
        else:
            self.note()
            self.answer(404)


def main():
    global LOG, PACE
    LOG = sys.argv[2]
    if len(sys.argv) > 4:
        PACE = (int(sys.argv[3]), float(sys.argv[4]))
    http_peer.serve(Handler, int(sys.argv[1]))


if __name__ == "__main__":
    main()
