#!/usr/bin/python3
"""The wall server against hostile and careless clients: a storm of idle,
slowloris, slow-POST and slow-reader connections while a legitimate client
keeps being served; deadlines that close idle connections; POST bodies that
no route wants, refused from the header block; and the cap on connections
from one address.

Hostile connections come from 127.0.0.2 and up, so that a cap per address
falls on them and not on the legitimate client at 127.0.0.1. Every load is
bounded in count and in time and stops by itself; the counts below can be
raised by hand."""
import os
import re
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wallhost import PASSWORD, USER, WallHost  # noqa: E402

# ---- the load -----------------------------------------------------------------------------

IDLE_CONNECTIONS = 2000        # connect, send nothing
SLOWLORIS_CONNECTIONS = 500    # one header byte every SLOWLORIS_INTERVAL
SLOW_POST_CONNECTIONS = 200    # a 4 MiB body announced, a trickle sent
SLOW_READER_CONNECTIONS = 200  # a big static file asked for, never read
ADDRESSES_PER_KIND = 1         # hostile source addresses per kind of connection

SLOWLORIS_INTERVAL = 5.0
TRICKLE_BYTES = 64
TRICKLE_INTERVAL = 1.0
SLOW_POST_LENGTH = 4194304
BIG_FILE_BYTES = 20 << 20

STORM_HOLD = 15.0           # seconds the storm is held once it stands
STORM_BUILD_ALLOWANCE = 30.0  # seconds to open every connection at most
RECONNECT_DELAY = 2.0       # a slot the server closed comes back after this
MAX_CONNECTS = 20000        # connection attempts of one storm, all slots together
LEGIT_REQUESTS_UNDER_LOAD = 3

RSS_GROWTH_ALLOWED_KB = 50 * 1024  # after the storm, against the start
RSS_SETTLE = 10.0                  # seconds the server gets to give memory back

# ---- the server's settings in these tests --------------------------------------------------

SHORT_TIMEOUT = 2           # HeaderTimeout, BodyTimeout, SendTimeout, IdleTimeout
LONG_TIMEOUT = 60           # where a test must hold connections itself
MAX_CONNECTIONS = 1024
STORM_PER_ADDRESS = 64
CAP_PER_ADDRESS = 8

CLOSE_ALLOWANCE = 10.0      # beyond a deadline, before a connection counts as left open
ANSWER_ALLOWANCE = 10.0     # for an answer that must come from the header block
REFUSE_ALLOWANCE = 5.0      # for a connection past the cap to be closed
CURL_MAX_TIME = 15

LEGIT = "127.0.0.1"


def hostile_address(n):
    """The n-th hostile source address, from 127.0.0.2 up."""
    return "127.0.%d.%d" % ((n + 2) // 256, (n + 2) % 256)


def limits_config(timeout, per_address, max_connections=MAX_CONNECTIONS):
    return ("<HeaderTimeout>{t}</HeaderTimeout><BodyTimeout>{t}</BodyTimeout><SendTimeout>{t}</SendTimeout>"
            "<IdleTimeout>{t}</IdleTimeout><MaxConnections>{m}</MaxConnections>"
            "<MaxConnectionsPerAddress>{p}</MaxConnectionsPerAddress>"
            .format(t=timeout, m=max_connections, p=per_address))


def raise_descriptor_limit(needed):
    """Raises the soft limit on open files towards the hard one (wallhost,
    started from here, inherits it); False when the hard limit is too low."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        return False
    if soft == resource.RLIM_INFINITY or soft >= needed:
        return True
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else needed, hard))
    return True


def rss_kb(pid):
    """VmRSS of a process in kB, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            m = re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M)
    except OSError:
        return None
    return int(m.group(1)) if m else None


def legit_request(host):
    """(ok, what) of one curl --digest getScreenList from 127.0.0.1."""
    out = subprocess.run(
        ["curl", "-s", "--max-time", str(CURL_MAX_TIME), "--digest", "-u", "%s:%s" % (USER, PASSWORD),
         "-w", "\n%{http_code}", host.url("/Media/Dorivan/getScreenList")],
        capture_output=True, check=False)
    body, _, code = out.stdout.rpartition(b"\n")
    if out.returncode != 0:
        return False, "curl exit %d (%s)" % (out.returncode,
                                              {7: "refused", 28: "timed out", 52: "empty reply",
                                               56: "connection reset"}.get(out.returncode, "failed"))
    if code != b"200" or b"<ScreenList" not in body:
        return False, "status %s, body %r" % (code.decode(), body[:80])
    return True, "200"


def hostile_socket(address, receive_buffer=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.bind((address, 0))
    return sock


def connect_from(address, port, timeout=10):
    sock = hostile_socket(address)
    sock.settimeout(timeout)
    sock.connect((LEGIT, port))
    return sock


def closed_within(sock, seconds):
    """Seconds until the server ended the connection (whatever it sent
    before), or None when it was still open after `seconds`."""
    start = time.monotonic()
    deadline = start + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            if not sock.recv(65536):
                return time.monotonic() - start
        except (ConnectionResetError, BrokenPipeError):
            return time.monotonic() - start
        except socket.timeout:
            return None


def read_until_closed(sock, seconds):
    """(what the server sent, whether it ended the connection) within `seconds`."""
    deadline = time.monotonic() + seconds
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return data, False
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            return data, True
        except socket.timeout:
            return data, False
        if not chunk:
            return data, True
        data += chunk


def still_open(sock):
    """True when the server has not ended the connection (nothing pending)."""
    sock.setblocking(False)
    try:
        data = sock.recv(1, socket.MSG_PEEK)
        return bool(data)
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


def read_head(sock, seconds):
    """The status line and headers the server sent within `seconds`, as
    text; '' when nothing came; None when the server closed silently."""
    deadline = time.monotonic() + seconds
    data = b""
    while b"\r\n\r\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            return data.decode("latin-1")
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return data.decode("latin-1")
        except ConnectionResetError:
            return data.decode("latin-1") if data else None
        if not chunk:
            return data.decode("latin-1") if data else None
        data += chunk
    return data.decode("latin-1")


def status_of(head):
    m = re.match(r"HTTP/\d\.\d (\d{3})", head or "")
    return int(m.group(1)) if m else None


# ---- the storm -------------------------------------------------------------------------------

class Slot:
    """One hostile connection of the storm; `kind` says how it behaves."""

    def __init__(self, kind, address):
        self.kind = kind
        self.address = address
        self.sock = None
        self.connected = False
        self.sent = 0          # bytes of the request sent so far
        self.due = 0.0         # when the next timed action is due
        self.closed_by_server = 0
        self.answers = []      # status lines the server sent


def slowloris_bytes():
    """An endless header block: a request line, then one header after another."""
    yield from b"GET /Media/Dorivan/getScreenList HTTP/1.1\r\nHost: x\r\n"
    n = 0
    while True:
        yield from b"X-Wait-%d: v\r\n" % n
        n += 1


SLOW_POST_HEAD = (b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                  % SLOW_POST_LENGTH)
SLOW_READER_REQUEST = b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"


class Storm(threading.Thread):
    """Opens every slot and holds it as its kind says until `stop` or the
    storm's own deadline, reconnecting slots the server closed (after a
    pause, within MAX_CONNECTS attempts). One thread, non-blocking sockets."""

    def __init__(self, port, counts, hold):
        super().__init__(daemon=True)
        self.port = port
        self.slots = []
        address = 0
        for kind, count in counts:
            addresses = [hostile_address(address + i) for i in range(ADDRESSES_PER_KIND)]
            address += ADDRESSES_PER_KIND
            self.slots += [Slot(kind, addresses[i % len(addresses)]) for i in range(count)]
        self.deadline = time.monotonic() + STORM_BUILD_ALLOWANCE + hold
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.standing = threading.Event()
        self.lock = threading.Lock()
        self.attempts = 0
        self.connect_failures = 0
        self.loris = {}

    # -- counts, read from the test's thread --
    def open_count(self):
        with self.lock:
            return sum(1 for s in self.slots if s.connected)

    def summary(self):
        with self.lock:
            by_kind = {}
            for s in self.slots:
                k = by_kind.setdefault(s.kind, {"slots": 0, "open": 0, "closed by server": 0, "answers": {}})
                k["slots"] += 1
                k["open"] += 1 if s.connected else 0
                k["closed by server"] += s.closed_by_server
                for a in s.answers:
                    k["answers"][a] = k["answers"].get(a, 0) + 1
            return {"attempts": self.attempts, "connect failures": self.connect_failures, "kinds": by_kind}

    def stop(self):
        self.stopping.set()
        self.join(60)

    # -- the loop --
    def run(self):
        try:
            self._run()
        finally:
            for slot in self.slots:
                self._drop(slot)
            self.selector.close()

    def _run(self):
        waiting = list(self.slots)  # slots with no connection
        connecting = set()
        while not self.stopping.is_set() and time.monotonic() < self.deadline:
            now = time.monotonic()
            # Connections are opened a batch at a time, so that the listener's
            # queue is not what decides the outcome.
            still_waiting = []
            for slot in waiting:
                if (len(connecting) < 256 and self.attempts < MAX_CONNECTS and slot.due <= now
                        and self._connect(slot)):
                    connecting.add(slot)
                else:
                    still_waiting.append(slot)
            waiting = still_waiting
            if (not connecting and not self.standing.is_set()
                    and (self.attempts >= MAX_CONNECTS or all(s.due > now for s in waiting))):
                self.standing.set()
            for key, _ in self.selector.select(timeout=0.05):
                slot = key.data
                if slot in connecting:
                    connecting.discard(slot)
                    self._connected(slot)
                else:
                    self._readable(slot)
                if slot.sock is None:
                    waiting.append(slot)
            now = time.monotonic()
            for slot in self.slots:
                if slot.connected and slot.due and slot.due <= now:
                    self._act(slot, now)
                    if slot.sock is None:
                        waiting.append(slot)
        self.standing.set()

    def _connect(self, slot):
        """Starts a connection; False (and a pause) when it cannot be."""
        self.attempts += 1
        try:
            slot.sock = hostile_socket(slot.address, 4096 if slot.kind == "slow reader" else None)
            slot.sock.setblocking(False)
            slot.sock.connect_ex((LEGIT, self.port))
            self.selector.register(slot.sock, selectors.EVENT_WRITE, slot)
            return True
        except OSError:
            self.connect_failures += 1
            self._drop(slot)
            slot.due = time.monotonic() + RECONNECT_DELAY
            return False

    def _connected(self, slot):
        error = slot.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if error:
            self.connect_failures += 1
            self._drop(slot)
            slot.due = time.monotonic() + RECONNECT_DELAY
            return
        with self.lock:
            slot.connected = True
        slot.sent = 0
        now = time.monotonic()
        if slot.kind == "slowloris":
            self.loris[id(slot)] = slowloris_bytes()
            slot.due = now
        elif slot.kind == "slow post":
            self._send(slot, SLOW_POST_HEAD)
            slot.due = now + TRICKLE_INTERVAL
        elif slot.kind == "slow reader":
            self._send(slot, SLOW_READER_REQUEST)
            slot.due = 0.0
        else:
            slot.due = 0.0
        if slot.sock is None:
            return
        if slot.kind == "slow reader":
            # Never read: the server's sends must stall. Its closing goes
            # unseen until the storm ends.
            self.selector.unregister(slot.sock)
        else:
            self.selector.modify(slot.sock, selectors.EVENT_READ, slot)
        if slot.kind == "slowloris":
            self._act(slot, now)

    def _act(self, slot, now):
        if slot.kind == "slowloris":
            self._send(slot, bytes([next(self.loris[id(slot)])]))
            slot.due = now + SLOWLORIS_INTERVAL
        elif slot.kind == "slow post":
            if slot.sent < len(SLOW_POST_HEAD) + SLOW_POST_LENGTH:
                self._send(slot, b"x" * TRICKLE_BYTES)
            slot.due = now + TRICKLE_INTERVAL

    def _send(self, slot, data):
        try:
            slot.sent += slot.sock.send(data)
        except BlockingIOError:
            pass
        except OSError:
            self._closed(slot)

    def _readable(self, slot):
        try:
            data = slot.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self._closed(slot)
            return
        for m in re.finditer(rb"HTTP/1\.[01] (\d{3})", data):
            slot.answers.append(int(m.group(1)))

    def _closed(self, slot):
        slot.closed_by_server += 1
        self._drop(slot)
        slot.due = time.monotonic() + RECONNECT_DELAY

    def _drop(self, slot):
        if slot.sock is not None:
            try:
                self.selector.unregister(slot.sock)
            except (KeyError, ValueError):
                pass
            slot.sock.close()
            slot.sock = None
        with self.lock:
            slot.connected = False
        self.loris.pop(id(slot), None)


# ---- the tests -------------------------------------------------------------------------------

class HostileClients(unittest.TestCase):
    def start(self, extra):
        self.host = WallHost(authentication=(1, 1), extra=extra, prefix="dorivan-hostile-")
        self.addCleanup(self.host.remove)
        return self.host

    def start_host(self, extra):
        host = self.start(extra)
        host.start()
        return host

    def assertAlive(self, what):
        code = self.host.process.poll()
        if code is not None:
            self.fail("wallhost ended (%s) %s; its output: %s" % (
                "signal %d" % -code if code < 0 else "exit %d" % code, what, self.host.log()[-2000:]))

    def test_legitimate_client_is_served_through_a_storm(self):
        total = IDLE_CONNECTIONS + SLOWLORIS_CONNECTIONS + SLOW_POST_CONNECTIONS + SLOW_READER_CONNECTIONS
        if not raise_descriptor_limit(total + 512):
            self.skipTest("the hard limit on open files (%s) is below the %d this storm needs"
                          % (resource.getrlimit(resource.RLIMIT_NOFILE)[1], total + 512))
        host = self.start(limits_config(SHORT_TIMEOUT, STORM_PER_ADDRESS))
        host.put("big.bin", bytes(range(256)) * (BIG_FILE_BYTES // 256))
        host.start()
        pid = host.process.pid
        ok, what = legit_request(host)
        self.assertTrue(ok, "before the storm: " + what)
        rss_start = rss_kb(pid)

        storm = Storm(host.port, [("idle", IDLE_CONNECTIONS), ("slowloris", SLOWLORIS_CONNECTIONS),
                                  ("slow post", SLOW_POST_CONNECTIONS), ("slow reader", SLOW_READER_CONNECTIONS)],
                      STORM_HOLD)
        storm.start()
        failures = []
        rss_peak = rss_start
        try:
            storm.standing.wait(STORM_BUILD_ALLOWANCE)
            stood = time.monotonic()
            opened = storm.open_count()
            for n in range(LEGIT_REQUESTS_UNDER_LOAD):
                # Spread over the hold, so that slowloris bytes and trickles go on between.
                wake = stood + STORM_HOLD * n / LEGIT_REQUESTS_UNDER_LOAD
                while time.monotonic() < wake:
                    rss_peak = max(rss_peak, rss_kb(pid) or 0)
                    time.sleep(0.25)
                ok, what = legit_request(host)
                rss_peak = max(rss_peak, rss_kb(pid) or 0)
                if not ok:
                    failures.append("under load #%d: %s" % (n + 1, what))
                if host.process.poll() is not None:
                    break
            while time.monotonic() < stood + STORM_HOLD and host.process.poll() is None:
                rss_peak = max(rss_peak, rss_kb(pid) or 0)
                time.sleep(0.25)
            rss_under = rss_kb(pid)
            summary = storm.summary()
        finally:
            storm.stop()
        self.assertAlive("under the storm")

        # The storm is gone: the server gets a moment to let go of it.
        rss_after = rss_kb(pid)
        settle = time.monotonic() + RSS_SETTLE
        while time.monotonic() < settle and rss_after > rss_start + RSS_GROWTH_ALLOWED_KB:
            time.sleep(0.5)
            rss_after = min(rss_after, rss_kb(pid) or rss_after)
        ok, what = legit_request(host)
        if not ok:
            failures.append("after the storm: " + what)
        print("\nstorm: %d of %d connections stood at once; at the end of the hold: %s"
              % (opened, total, summary), file=sys.stderr)
        print("wallhost VmRSS: start %d kB, under load %s kB (peak %d kB), after %d kB"
              % (rss_start, rss_under, rss_peak, rss_after), file=sys.stderr)
        self.assertAlive("after the storm")
        self.assertEqual(failures, [], "the legitimate client was not served")
        self.assertLessEqual(rss_after, rss_start + RSS_GROWTH_ALLOWED_KB,
                             "wallhost kept %d kB after the storm (start %d kB, peak %d kB)"
                             % (rss_after, rss_start, rss_peak))

    def test_idle_connections_are_closed_by_deadline(self):
        raise_descriptor_limit(256)
        host = self.start_host(limits_config(SHORT_TIMEOUT, CAP_PER_ADDRESS))
        from_address = hostile_address(0)
        cases = []
        # Never a byte.
        cases.append(("silent from the start", connect_from(from_address, host.port)))
        # Half a header block.
        sock = connect_from(from_address, host.port)
        sock.sendall(b"GET /Media/Dorivan/getScreenList HTTP/1.1\r\nHost: x\r\n")
        cases.append(("header block left unfinished", sock))
        # A body announced and half sent to a route that takes bodies.
        sock = connect_from(from_address, host.port)
        body = b"<LayoutConfig><Screens/></LayoutConfig>"
        sock.sendall(b"POST /Media/Dorivan/updateLayoutConfig HTTP/1.1\r\nHost: x\r\n"
                     b"Authorization: Basic YWRtaW46YQ==\r\nContent-Type: text/xml\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(body), body[:10]))
        cases.append(("body left unfinished", sock))
        # One request answered, then nothing more on a kept connection.
        sock = connect_from(from_address, host.port)
        sock.sendall(b"GET /Media/Product/getProductInfo HTTP/1.1\r\nHost: x\r\n\r\n")
        head = read_head(sock, ANSWER_ALLOWANCE)
        self.assertEqual(status_of(head), 200, "getProductInfo: %r" % head)
        cases.append(("idle after an answer", sock))

        allowance = SHORT_TIMEOUT + CLOSE_ALLOWANCE
        results = {}
        lock = threading.Lock()

        def watch(name, s):
            seconds = closed_within(s, allowance)
            with lock:
                results[name] = seconds

        watchers = [threading.Thread(target=watch, args=case) for case in cases]
        for w in watchers:
            w.start()
        for w in watchers:
            w.join(allowance + 5)
        for _, s in cases:
            s.close()
        self.assertAlive("while connections idled")
        print("\nclosed after (s): %s" % {k: (round(v, 2) if v is not None else None) for k, v in results.items()},
              file=sys.stderr)
        for name, _ in cases:
            with self.subTest(name):
                self.assertIsNotNone(results.get(name), "%s: still open %.0f s after a %d s deadline"
                                     % (name, allowance, SHORT_TIMEOUT))
        ok, what = legit_request(host)
        self.assertTrue(ok, what)

    def test_unwanted_bodies_are_refused_from_the_header_block(self):
        host = self.start_host(limits_config(LONG_TIMEOUT, CAP_PER_ADDRESS))
        with self.subTest("4 MiB announced to a path no route takes"):
            with connect_from(hostile_address(0), host.port) as sock:
                sock.sendall(SLOW_POST_HEAD)
                head = read_head(sock, ANSWER_ALLOWANCE)
                self.assertIsNotNone(head, "closed without an answer")
                status = status_of(head)
                self.assertIsNotNone(status, "no answer %.0f s after the header block: the server waits for "
                                     "the body (%r)" % (ANSWER_ALLOWANCE, head))
                self.assertGreaterEqual(status, 400, head)
                self.assertIsNotNone(closed_within(sock, CLOSE_ALLOWANCE),
                                     "answered %d but the connection stays open for the body" % status)
        for kind in ("multipart/x-mixed-replace", "multipart/form-data"):
            with self.subTest(kind + " without credentials"), connect_from(hostile_address(1), host.port) as sock:
                sock.sendall(b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Type: %s; boundary=bb\r\n\r\n"
                             % kind.encode())
                part = b"--bb\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n" + b"p" * 1000 + b"\r\n"
                accepted = 0
                early = ""
                for _ in range(20):
                    try:
                        sock.sendall(part)
                    except OSError:
                        break
                    accepted += 1
                    early = read_head(sock, 0.1)
                    if early != "":
                        break  # answered or closed: enough parts
                if early is None:
                    data, closed = b"", True
                else:
                    data, closed = read_until_closed(sock, CLOSE_ALLOWANCE)
                    data = early.encode("latin-1") + data
                status = status_of(data.decode("latin-1"))
                self.assertNotEqual(status, 200, "a stream without credentials was accepted: %r" % data[:200])
                self.assertTrue(closed, "the server took %d parts of 1000 bytes without credentials and keeps "
                                "the stream open (it sent %r)" % (accepted, data[:200]))
        self.assertAlive("after the refused bodies")

    def test_connections_past_the_cap_per_address_are_refused(self):
        raise_descriptor_limit(256)
        host = self.start_host(limits_config(LONG_TIMEOUT, CAP_PER_ADDRESS))
        from_address = hostile_address(0)
        held = []
        try:
            for _ in range(CAP_PER_ADDRESS):
                held.append(connect_from(from_address, host.port))
            # The cap is counted on accepted connections: give the server a
            # moment to take the ones held.
            time.sleep(0.5)
            extra = [connect_from(from_address, host.port) for _ in range(3)]
            deadline = time.monotonic() + REFUSE_ALLOWANCE
            refused = []
            for sock in extra:
                refused.append(closed_within(sock, max(0.1, deadline - time.monotonic())))
                sock.close()
            self.assertAlive("with the cap reached")
            self.assertTrue(all(s is not None for s in refused),
                            "connections past %d from %s were kept open (closed after: %s)"
                            % (CAP_PER_ADDRESS, from_address, refused))
            self.assertTrue(all(still_open(s) for s in held),
                            "the connections within the cap did not stay open")
            # The legitimate client from its own address is served meanwhile,
            # and so is another address.
            ok, what = legit_request(host)
            self.assertTrue(ok, "legitimate client while %s is at its cap: %s" % (from_address, what))
            with connect_from(hostile_address(1), host.port) as other:
                other.sendall(b"GET /Media/Product/getProductInfo HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(status_of(read_head(other, ANSWER_ALLOWANCE)), 200, "another address")
            # A held connection still gets answers.
            held[0].sendall(b"GET /Media/Product/getProductInfo HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(status_of(read_head(held[0], ANSWER_ALLOWANCE)), 200, "a connection within the cap")
        finally:
            for s in held:
                s.close()
        # Once they are gone the address is let in again.
        deadline = time.monotonic() + CLOSE_ALLOWANCE
        while True:
            with connect_from(from_address, host.port) as sock:
                sock.sendall(b"GET /Media/Product/getProductInfo HTTP/1.1\r\nHost: x\r\n\r\n")
                status = status_of(read_head(sock, ANSWER_ALLOWANCE))
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(status, 200, "%s is still refused after its connections closed" % from_address)


if __name__ == "__main__":
    unittest.main()
