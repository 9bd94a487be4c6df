#!/usr/bin/python3
"""Authentication of a running wallhost against real clients: curl (--basic,
--digest, --digest with a body), Python requests' HTTPDigestAuth (one
request and a session reusing its nonce), and raw requests for the
challenge's form, forged or foreign nonces, a uri for another target, and
the two configuration switches."""
import hashlib
import os
import re
import socket
import sys
import unittest
import xml.etree.ElementTree as ET

import requests
from requests.auth import HTTPDigestAuth

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_wallhost import PASSWORD, USER, WallHost, curl  # noqa: E402

AUTH = "%s:%s" % (USER, PASSWORD)
GET_ROUTES = ["getScreenConfig", "getScreenList", "getLayoutConfig", "getWindowConfig", "deleteWindowConfig",
              "enlargeWindow?screenid=1", "noSuchRoute"]
POST_ROUTES = ["updateLayoutConfig", "setWindowConfig", "updateWindowConfig", "display", "Monitor/setWindowConfig",
               "noSuchRoute"]


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def exchange(port, text):
    """Sends one request; the answer's (status, header text) once its head is in."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        sock.sendall(text.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    head = data.split(b"\r\n\r\n")[0].decode("latin-1")
    return int(head.split(" ")[1]), head


def challenge(head):
    return [value.rstrip("\r") for value in re.findall(r"(?im)^WWW-Authenticate: (.*)$", head)]


def digest_line(nonce, method, uri, password=PASSWORD, nc="00000001", cnonce="5ca1ab1e", realm="/123"):
    ha1 = md5("%s:%s:%s" % (md5("%s:%s:%s" % (USER, realm, password)), nonce, cnonce))
    ha2 = md5("%s:%s" % (method, uri))
    response = md5("%s:%s:%s:%s:auth:%s" % (ha1, nonce, nc, cnonce, ha2))
    return ('Authorization: Digest username="%s",realm="%s",nonce="%s",uri="%s",cnonce="%s",nc=%s,qop=auth,'
            'response="%s",algorithm=MD5-sess\r\n' % (USER, realm, nonce, uri, cnonce, nc, response))


class Authentication(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = WallHost().start()

    @classmethod
    def tearDownClass(cls):
        cls.host.remove()

    def url(self, path):
        return self.host.url(path)

    def nonce(self):
        status, head = exchange(self.host.port, "GET /Media/Dorivan/getScreenList HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(status, 401)
        return re.search(r'nonce="([0-9a-f]{32})"', head).group(1)

    def test_every_route_without_credentials_is_401(self):
        before = open(self.host.screen_file, "rb").read()
        for route in GET_ROUTES:
            status, head = exchange(self.host.port, "GET /Media/Dorivan/%s HTTP/1.1\r\nHost: x\r\n\r\n" % route)
            self.assertEqual(status, 401, route)
            self.assertEqual(len(challenge(head)), 1, head)
            self.assertRegex(challenge(head)[0], r'^Digest qop="auth",algorithm="MD5-sess",realm="/123",'
                                                 r'nonce="[0-9a-f]{32}"$')
            self.assertNotIn("Connection: close", head, route)
        status, head = exchange(self.host.port, "GET /Media/Message HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(status, 401)
        for route in POST_ROUTES:
            status, head = exchange(self.host.port, "POST /Media/Dorivan/%s HTTP/1.1\r\nHost: x\r\n"
                                    "Content-Type: text/xml\r\nContent-Length: 14\r\n\r\n<WindowConfig/>"
                                    % route)
            self.assertEqual(status, 401, route)
            self.assertIn("Connection: close", head, route)
        # Nothing was changed on the way (deleteWindowConfig without a query deletes everything).
        self.assertEqual(open(self.host.screen_file, "rb").read(), before)

    def test_wrong_credentials_are_401(self):
        for scheme in ("--basic", "--digest"):
            out = curl(scheme, "-u", "admin:b", "-o", "/dev/null", "-w", "%{http_code}",
                       self.url("/Media/Dorivan/getScreenList"))
            self.assertEqual(out.stdout, b"401", scheme)
        out = curl("--basic", "-u", "Admin:a", "-o", "/dev/null", "-w", "%{http_code}",
                   self.url("/Media/Dorivan/getScreenList"))
        self.assertEqual(out.stdout, b"401")

    def test_curl_basic_and_digest_with_default_login(self):
        for scheme in ("--basic", "--digest"):
            out = curl(scheme, "-u", AUTH, "-w", "\n%{http_code}", self.url("/Media/Dorivan/getScreenList"))
            body, _, code = out.stdout.rpartition(b"\n")
            self.assertEqual(code, b"200", scheme)
            self.assertEqual(ET.fromstring(body).tag, "ScreenList")

    def test_curl_digest_post_whose_first_request_has_no_body(self):
        body = '<LayoutConfig><Screens><Screen id="2" layoutproto="2x2"/></Screens></LayoutConfig>'
        out = curl("--digest", "-u", AUTH, "-H", "Content-Type: text/xml", "-d", body, "-o", "/dev/null", "-w",
                   "%{http_code}", self.url("/Media/Dorivan/updateLayoutConfig"))
        self.assertEqual(out.stdout, b"204")

    def test_python_requests_digest_and_a_session_reusing_its_nonce(self):
        auth = HTTPDigestAuth(USER, PASSWORD)
        r = requests.get(self.url("/Media/Dorivan/getScreenList?response_format=json"), auth=auth, timeout=20)
        self.assertEqual(r.status_code, 200)
        self.assertIn("ScreenList", r.json())
        with requests.Session() as session:
            session.auth = HTTPDigestAuth(USER, PASSWORD)
            for i in range(4):  # later requests carry the same nonce with a rising nc
                r = session.get(self.url("/Media/Dorivan/getLayoutConfig?screenid=1&n=%d" % i), timeout=20)
                self.assertEqual(r.status_code, 200, i)
            body = '<LayoutConfig><Screens><Screen id="1" layoutproto="1x1"/></Screens></LayoutConfig>'
            r = session.post(self.url("/Media/Dorivan/updateLayoutConfig"), data=body,
                             headers={"Content-Type": "text/xml"}, timeout=20)
            self.assertEqual(r.status_code, 204)
        self.assertEqual(session.auth._thread_local.nonce_count, 5)

    def test_nonce_must_be_one_we_issued(self):
        uri = "/Media/Dorivan/getScreenList"
        nonce = self.nonce()
        ok, _ = exchange(self.host.port, "GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (uri, digest_line(nonce, "GET", uri)))
        self.assertEqual(ok, 200)
        # The nonce works on another connection too (as after a closing 401).
        ok, _ = exchange(self.host.port, "GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n"
                         % (uri, digest_line(nonce, "GET", uri, nc="00000002")))
        self.assertEqual(ok, 200)
        for forged in ("dcd98b7102dd2f0e8b11d0f600bfb0c0", nonce[:31] + ("0" if nonce[31] != "0" else "1"),
                       nonce.upper(), nonce[:16], ""):
            status, head = exchange(self.host.port, "GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n"
                                    % (uri, digest_line(forged, "GET", uri)))
            self.assertEqual(status, 401, forged)
            self.assertNotIn("stale", head)

    def test_uri_must_be_the_request_target(self):
        nonce = self.nonce()
        line = digest_line(nonce, "GET", "/Media/Dorivan/getScreenList")
        status, _ = exchange(self.host.port, "GET /Media/Dorivan/getWindowConfig?decode=yes HTTP/1.1\r\nHost: x\r\n"
                             "%s\r\n" % line)
        self.assertEqual(status, 401)
        line = digest_line(nonce, "GET", "/Media/Dorivan/getScreenList")
        status, _ = exchange(self.host.port, "GET /Media/Dorivan/getScreenList?x=1 HTTP/1.1\r\nHost: x\r\n%s\r\n" % line)
        self.assertEqual(status, 401)

    def test_cnonce_before_nonce(self):
        uri = "/Media/Dorivan/getScreenList"
        nonce = self.nonce()
        line = digest_line(nonce, "GET", uri)
        # cnonce first, names in other cases, blanks after commas.
        params = line[len("Authorization: Digest "):-2].split(",")
        params.sort(key=lambda p: not p.startswith("cnonce="))
        params = [p.replace("nonce=", "NONCE=", 1) if p.startswith("nonce=") else p for p in params]
        status, _ = exchange(self.host.port, "GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: Digest %s\r\n\r\n"
                             % (uri, ", ".join(params)))
        self.assertEqual(status, 200)


class Switches(unittest.TestCase):
    def status_and_head(self, host, *args):
        """The final status, and the header text of every answer curl saw."""
        out = curl("-D", "-", "-o", "/dev/null", "-w", "%{http_code}", *args,
                   host.url("/Media/Dorivan/getScreenList"))
        text = out.stdout.decode("latin-1")
        return int(text[-3:]), text[:-3]

    def test_basic_off_offers_digest_only(self):
        host = WallHost(use_base64=0, use_digest=1).start()
        try:
            self.assertEqual(self.status_and_head(host, "--basic", "-u", AUTH)[0], 401)
            self.assertEqual(self.status_and_head(host, "--digest", "-u", AUTH)[0], 200)
        finally:
            host.remove()

    def test_digest_off_offers_basic_but_checks_digest(self):
        host = WallHost(use_base64=1, use_digest=0).start()
        try:
            status, head = self.status_and_head(host)
            self.assertEqual(status, 401)
            self.assertEqual(challenge(head), ['Basic realm="/123"'])
            self.assertEqual(self.status_and_head(host, "--basic", "-u", AUTH)[0], 200)
        finally:
            host.remove()

    def test_neither_scheme_offers_nothing(self):
        host = WallHost(use_base64=0, use_digest=0).start()
        try:
            status, head = self.status_and_head(host, "--basic", "-u", AUTH)
            self.assertEqual(status, 401)
            self.assertEqual(challenge(head), [])
        finally:
            host.remove()


if __name__ == "__main__":
    unittest.main()
