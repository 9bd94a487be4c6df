"""What the tests' TCP peers share: listeners on system-chosen loopback
ports, a thread per accepted connection, reading exactly n bytes, and a log
file that threads append whole lines to, and the command line and life of a
peer that serves for a while and logs what it did."""
import os
import socket
import sys
import threading
import time

_log_lock = threading.Lock()


def recv_exact(conn, n):
    """Exactly n bytes from conn, or None when the peer closes first."""
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def listen(backlog=8):
    """A socket listening on 127.0.0.1 at a port the system chooses."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(backlog)
    return s


def port(listener):
    return listener.getsockname()[1]


def _run(handler, conn, args, close):
    if not close:
        handler(conn, *args)
        return
    try:
        handler(conn, *args)
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def accept_loop(listener, handler, *args, close=False):
    """Hands each connection to handler(conn, *args) on a thread of its own
    until the listener is closed. With close, a socket error ends the handler
    quietly and the connection is closed once the handler returns."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=_run, args=(handler, conn, args, close), daemon=True).start()


def serve(listener, handler, *args, close=False):
    """accept_loop on a daemon thread of its own."""
    threading.Thread(target=accept_loop, args=(listener, handler) + args, kwargs={"close": close},
                     daemon=True).start()


def log_line(path, line):
    """Appends one line to the file at path; lines from threads never mix."""
    with _log_lock:
        with open(path, "a") as f:
            f.write(line + "\n")


def peer_arguments(default):
    """A logging peer's command line, <lifetime seconds> <log file> [<kind>]:
    (lifetime, log path, the kind of answer for paths that name none)."""
    return float(sys.argv[1]), sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else default


def serve_for(lifetime, handler):
    """Prints "PORT <n>", answers every connection with handler on a thread
    of its own (closing it after), and ends the process after lifetime
    seconds, whatever the threads are doing."""
    listener = listen(backlog=64)
    print("PORT", port(listener), flush=True)
    serve(listener, handler, close=True)
    time.sleep(lifetime)
    os._exit(0)
