"""What the tests' TCP peers share: listeners on system-chosen loopback
ports, a thread per accepted connection, reading exactly n bytes, and a log
file that threads append whole lines to."""
import socket
import threading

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
