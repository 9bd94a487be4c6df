"""What the tests' HTTP peers share: a quiet handler with a plain answer,
a threading server, and serving on a system-chosen loopback port ("PORT <n>"
printed once ready) for a bounded lifetime."""
import http.server
import os
import threading


class QuietHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=(), content_type="text/plain"):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(handler, lifetime):
    """Serves until the process ends itself after `lifetime` seconds."""
    server = Server(("127.0.0.1", 0), handler)
    print("PORT", server.server_address[1], flush=True)
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    server.serve_forever()
