#!/usr/bin/python3
"""The wall API against real clients: curl (Basic, Digest, Digest with a
body), Python requests with HTTPDigestAuth and raw sockets, on a running
wallhost; changes are checked in the data file, on the screens' pipes and on
an event subscriber's stream."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_wallhost import (PASSWORD, USER, PipeListener, Subscriber, WallHost, curl, curl_status, digest_header,
                          exchange)

import requests
from requests.auth import HTTPDigestAuth

AUTH = "%s:%s" % (USER, PASSWORD)
READS = ["getScreenConfig", "getScreenList", "getLayoutConfig", "getWindowConfig"]
GET_ROUTES = READS + ["deleteWindowConfig?screenid=3&windowid=9", "enlargeWindow?screenid=3", "nothingHere"]
POST_ROUTES = ["updateLayoutConfig", "setWindowConfig", "updateWindowConfig", "display", "Monitor/setWindowConfig"]


def screen_windows(path, screen):
    root = ET.parse(path).getroot()
    for s in root.iter("Screen"):
        if s.get("id") == str(screen):
            return s.find("Windows")
    return None


def xmllint_ok(path):
    return subprocess.run(["xmllint", "--noout", path], capture_output=True).returncode == 0


class WallApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = WallHost().start()
        cls.pipes = {n: PipeListener(cls.host, n) for n in (1, 2)}

    @classmethod
    def tearDownClass(cls):
        for p in cls.pipes.values():
            p.close()
        cls.host.remove()

    def url(self, path):
        return self.host.url(path)

    def post(self, route, body, query=""):
        return curl_status("--digest", "-u", AUTH, "-H", "Content-Type: text/xml", "--data-binary", "@-",
                           self.url("/Media/Dorivan/%s%s" % (route, query)), data=body.encode())

    # ---- authentication ------------------------------------------------------

    def test_every_route_without_credentials_is_401(self):
        for route in GET_ROUTES:
            code, _ = curl_status(self.url("/Media/Dorivan/" + route))
            self.assertEqual(code, 401, route)
        code, _ = curl_status(self.url("/Media/Message"))
        self.assertEqual(code, 401)
        for route in POST_ROUTES:
            code, _ = curl_status("-H", "Content-Type: text/xml", "-d", "<WindowConfig/>",
                                  self.url("/Media/Dorivan/" + route))
            self.assertEqual(code, 401, route)
        # Wrong passwords too, with either scheme.
        self.assertEqual(curl_status("--basic", "-u", "admin:b", self.url("/Media/Dorivan/getScreenList"))[0], 401)
        self.assertEqual(curl_status("--digest", "-u", "admin:b", self.url("/Media/Dorivan/getScreenList"))[0], 401)

    def test_default_login_with_curl_basic_and_digest(self):
        for scheme in ("--basic", "--digest"):
            code, body = curl_status(scheme, "-u", AUTH, self.url("/Media/Dorivan/getScreenList"))
            self.assertEqual(code, 200, scheme)
            ids = [s.get("id") for s in ET.fromstring(body).iter("Screen")]
            self.assertEqual(ids, ["1", "2", "3"])

    def test_curl_digest_with_body(self):
        # curl's first request carries no body; the challenge must come first.
        body = '<LayoutConfig><Screens><Screen id="3" layoutproto="1x1"/></Screens></LayoutConfig>'
        code, _ = curl_status("--digest", "-u", AUTH, "-H", "Content-Type: text/xml", "-d", body,
                              self.url("/Media/Dorivan/updateLayoutConfig"))
        self.assertEqual(code, 204)
        layout = ET.parse(self.host.screen_file).getroot().find(".//Screen[@id='3']").get("layoutproto")
        self.assertEqual(layout, "1x1")

    def test_python_requests_digest(self):
        auth = HTTPDigestAuth(USER, PASSWORD)
        r = requests.get(self.url("/Media/Dorivan/getScreenConfig?screenid=2"), auth=auth, timeout=20)
        self.assertEqual(r.status_code, 200)
        self.assertEqual([s.get("id") for s in ET.fromstring(r.content).iter("Screen")], ["2"])
        body = '<LayoutConfig><Screens><Screen id="3" layoutproto="2x2"/></Screens></LayoutConfig>'
        r = requests.post(self.url("/Media/Dorivan/updateLayoutConfig"), data=body, auth=auth,
                          headers={"Content-Type": "text/xml"}, timeout=20)
        self.assertEqual(r.status_code, 204)

    # ---- reads ---------------------------------------------------------------

    def test_reads_in_xml_and_json(self):
        roots = {"getScreenConfig": "ScreenConfig", "getScreenList": "ScreenList",
                 "getLayoutConfig": "LayoutConfig", "getWindowConfig": "WindowConfig"}
        for route in READS:
            for query in ("", "?screenid=1"):
                code, body = curl_status("--digest", "-u", AUTH, self.url("/Media/Dorivan/%s%s" % (route, query)))
                self.assertEqual(code, 200, route)
                self.assertEqual(ET.fromstring(body).tag, roots[route])
                sep = "&" if query else "?"
                code, body = curl_status("--digest", "-u", AUTH,
                                         self.url("/Media/Dorivan/%s%s%sresponse_format=JSON" % (route, query, sep)))
                self.assertEqual(code, 200, route)
                self.assertIn(roots[route], json.loads(body))

    def test_read_errors(self):
        self.assertEqual(curl_status("--digest", "-u", AUTH, self.url("/Media/Dorivan/getScreenConfig?screenid=7"))[0], 500)
        self.assertEqual(curl_status("--digest", "-u", AUTH, self.url("/Media/Dorivan/getScreenConfig?screenid=300"))[0], 500)
        self.assertEqual(curl_status("--digest", "-u", AUTH, self.url("/Media/Dorivan/getNothing"))[0], 404)
        self.assertEqual(curl_status("--digest", "-u", AUTH, self.url("/Media/Other"))[0], 404)

    def test_product_info_needs_no_credentials_and_stays_xml(self):
        code, body = curl_status(self.url("/media/product/GETPRODUCTINFO?response_format=json"))
        self.assertEqual(code, 200)
        self.assertEqual(body, b"<ProductInfo><Product>DORIVAN</Product></ProductInfo>")

    # ---- changes -------------------------------------------------------------

    def stored_password(self, clear):
        """The stored form the server makes of a clear password (through Monitor/setWindowConfig)."""
        body = ('<WindowConfig><Screens><Screen id="2"><Windows><Window id="5"><Connection type="cms:device">'
                '<HostName>h</HostName><Password>%s</Password></Connection></Window></Windows></Screen></Screens>'
                '</WindowConfig>' % clear.replace("&", "&amp;").replace("<", "&lt;"))
        self.assertEqual(self.post("Monitor/setWindowConfig", body)[0], 204)
        password = screen_windows(self.host.screen_file, 2).find(".//Password")
        self.assertEqual(password.get("encode"), "des-v1")
        return password.text

    def test_set_window_config_stored_sent_and_announced(self):
        stored = self.stored_password("p&w<1")
        subscriber = Subscriber(self.host)
        try:
            self.assertTrue(subscriber.wait_for(rb"multipart|--", 10), "subscription not confirmed")
            before1, before2 = len(self.pipes[1].messages), len(self.pipes[2].messages)
            screen1 = ('<Screen id="1" layoutproto="set-test"><Windows><Window id="1"><Connection type="cms:device">'
                       '<UserID>u</UserID><Password encode="des-v1">%s</Password></Connection></Window></Windows>'
                       '</Screen>' % stored)
            screen2 = ('<Screen id="2"><Windows><Window id="4"><Connection type="cms:device"><HostName></HostName>'
                       '</Connection></Window></Windows></Screen>')
            body = "<WindowConfig><Screens>%s%s</Screens></WindowConfig>" % (screen1, screen2)
            code, _ = self.post("setWindowConfig", body, "?duration=30")
            self.assertEqual(code, 204)

            # Stored: the file parses; the missing HostName is the requester's
            # address, the empty one stays empty.
            self.assertTrue(xmllint_ok(self.host.screen_file))
            w1 = screen_windows(self.host.screen_file, 1)
            self.assertEqual(w1.find(".//HostName").text, "127.0.0.1")
            self.assertEqual(w1.find(".//Password").text, stored)
            self.assertIsNone(screen_windows(self.host.screen_file, 2).find(".//HostName").text)

            # Sent byte for byte: the posted screen, HostName added last,
            # the password in clear written once escaped, and the duration.
            expected1 = ('SET,<Screen id="1" layoutproto="set-test"><Windows><Window id="1">'
                         '<Connection type="cms:device"><UserID>u</UserID><Password>p&amp;w&lt;1</Password>'
                         '<HostName>127.0.0.1</HostName></Connection></Window></Windows></Screen>,30').encode()
            self.assertEqual(self.pipes[1].wait(before1 + 1)[before1:], [expected1])
            expected2 = ("SET,%s,30" % screen2.replace("<HostName></HostName>", "<HostName />")).encode()
            got2 = self.pipes[2].wait(before2 + 1)[before2:]
            self.assertEqual(len(got2), 1)
            self.assertEqual(ET.fromstring(got2[0][4:-3]).find(".//HostName").text, None)
            self.assertTrue(got2[0].startswith(b"SET,<Screen id=\"2\">") and got2[0].endswith(b",30"), got2)

            # Announced to the subscriber.
            self.assertTrue(subscriber.wait_for(rb'Dorivan:ScreenStatus.*?layoutproto="set-test"', 10))
        finally:
            subscriber.close()

    def test_password_in_clear_on_request_only_for_one_screen(self):
        stored = self.stored_password('x"y&z')
        code, body = curl_status("--digest", "-u", AUTH, self.url("/Media/Dorivan/getWindowConfig?screenid=2&decode=TRUE"))
        self.assertEqual(code, 200)
        self.assertEqual(ET.fromstring(body).find(".//Password").text, 'x"y&z')
        code, body = curl_status("--digest", "-u", AUTH, self.url("/Media/Dorivan/getWindowConfig?decode=yes"))
        passwords = [p.text for p in ET.fromstring(body).iter("Password")]
        self.assertIn(stored, passwords)

    def test_enlarge_and_delete_commands(self):
        p2 = self.pipes[2]
        n = len(p2.messages)
        self.assertEqual(curl_status("--digest", "-u", AUTH, self.url("/Media/Dorivan/enlargeWindow?screenid=2"))[0], 204)
        self.assertEqual(p2.wait(n + 1)[n:], [b"ENLARGEWINDOW,0"])
        self.assertEqual(curl_status("--digest", "-u", AUTH, self.url("/Media/Dorivan/deleteWindowConfig?screenid=2&windowid=0"))[0], 204)
        self.assertEqual(p2.wait(n + 2)[n + 1:], [b"DELETEALL,"])
        self.assertEqual(curl_status("--digest", "-u", AUTH, self.url("/Media/Dorivan/deleteWindowConfig?screenid=2&windowid=6"))[0], 204)
        self.assertEqual(p2.wait(n + 3)[n + 2:], [b'DELETE,<Screen id="2"><Windows><Window id="6"/></Windows></Screen>'])
        self.assertEqual(curl_status("--digest", "-u", AUTH, self.url("/Media/Dorivan/enlargeWindow"))[0], 400)
        self.assertEqual(curl_status("--digest", "-u", AUTH, self.url("/Media/Dorivan/enlargeWindow?screenid=9"))[0], 404)

    def test_post_errors(self):
        self.assertEqual(self.post("noSuchChange", "<WindowConfig/>")[0], 404)
        self.assertEqual(self.post("setWindowConfig", "<WindowConfig><Screens>")[0], 400)
        # Unknown paths outside /Media/ need no credentials.
        self.assertEqual(curl_status("-H", "Content-Type: text/xml", "-d", "x", self.url("/other/thing"))[0], 404)

    def test_bodies_with_lf_line_ends_are_taken_on_every_route(self):
        # As an editor saves them: one element a line, LF ends, an XML
        # declaration and a last line end; posted from the file as it is.
        bodies = {
            "updateLayoutConfig": '<LayoutConfig>\n  <Screens>\n    <Screen id="2" layoutproto="lf"/>\n'
                                  '  </Screens>\n</LayoutConfig>\n',
        }
        windows = ('<WindowConfig>\n  <Screens>\n    <Screen id="2">\n      <Windows>\n        <Window id="7">\n'
                   '          <Connection><HostName>10.1.1.%d</HostName></Connection>\n        </Window>\n'
                   '      </Windows>\n    </Screen>\n  </Screens>\n</WindowConfig>\n')
        for n, route in enumerate(["setWindowConfig", "updateWindowConfig", "display", "Monitor/setWindowConfig"]):
            bodies[route] = windows % (n + 1)
        folder = tempfile.mkdtemp(prefix="dorivan-lf-")
        self.addCleanup(shutil.rmtree, folder, True)
        for route, body in bodies.items():
            with self.subTest(route=route):
                path = os.path.join(folder, route.replace("/", "-") + ".xml")
                with open(path, "w", newline="\n") as f:
                    f.write('<?xml version="1.0" encoding="UTF-8"?>\n' + body)
                for auth in (["--digest", "-u", AUTH], ["--basic", "-u", AUTH]):
                    code, answer = curl_status(*auth, "-H", "Content-Type: text/xml", "--data-binary", "@" + path,
                                               self.url("/Media/Dorivan/" + route))
                    self.assertEqual(code, 204, answer)
        stored = ET.parse(self.host.screen_file).getroot()
        screen = [s for s in stored.iter("Screen") if s.get("id") == "2"][0]
        self.assertEqual(screen.get("layoutproto"), "lf")
        self.assertEqual(screen.find("Windows/Window/Connection/HostName").text, "10.1.1.4")

    def test_a_refused_body_says_why(self):
        rows = [
            # route, curl arguments, status, words of the answer
            ("setWindowConfig", ["-H", "Content-Type: text/xml", "--data-binary", "<WindowConfig><Screens>"], 400,
             "not an XML document"),
            ("setWindowConfig", ["-H", "Content-Type: text/xml", "--data-binary", "<LayoutConfig/>"], 400,
             "WindowConfig"),
            ("updateLayoutConfig", ["-H", "Content-Type: text/xml", "--data-binary", "<WindowConfig/>"], 400,
             "LayoutConfig"),
            ("setWindowConfig", ["-H", "Content-Type:", "--data-binary", "<WindowConfig/>"], 400, "Content-Type"),
            ("setWindowConfig", ["-H", "Content-Type: text/xml", "-H", "Transfer-Encoding: chunked",
                                 "--data-binary", "<WindowConfig/>"], 400, "Content-Length"),
            ("noSuchChange", ["-H", "Content-Type: text/xml", "--data-binary", "<WindowConfig/>"], 404,
             "nothing is posted"),
        ]
        for route, args, status, words in rows:
            with self.subTest(route=route, args=args):
                code, answer = curl_status("--digest", "-u", AUTH, *args, self.url("/Media/Dorivan/" + route))
                self.assertEqual(code, status, answer)
                self.assertIn(words.encode(), answer)
        # Over the limit: refused from the header block, saying the limit.
        answers = self.raw(self.post_head("setWindowConfig", 4 * 1024 * 1024 + 1))
        self.assertEqual(answers[0][0], 413)
        self.assertIn("4194304", answers[0][2].decode())
        # A header block with a bare LF is refused before any route, also saying why.
        answers = self.raw("GET /Media/Dorivan/getScreenList HTTP/1.1\nHost: x\n\n")
        self.assertEqual(answers[0][0], 400)
        self.assertIn("CR LF", answers[0][2].decode())

    # ---- raw sockets: the request's edges --------------------------------------

    def raw(self, text, chunks=(), pause=0.05):
        return exchange(self.host.port, text.encode() if isinstance(text, str) else text,
                        [c.encode() if isinstance(c, str) else c for c in chunks], pause)

    def test_other_methods_are_405(self):
        for method in ("HEAD", "PUT", "OPTIONS", "DELETE"):
            uri = "/Media/Dorivan/getScreenList"
            answers = self.raw("%s %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (method, uri, self.auth(method, uri)))
            self.assertEqual(answers[0][0], 405, method)
            self.assertIn("Method not allowed", answers[0][1])

    def test_get_with_content_length_is_400(self):
        uri = "/Media/Dorivan/getScreenList"
        answers = self.raw("GET %s HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n%s\r\n" % (uri, self.auth("GET", uri)))
        self.assertEqual(answers[0][0], 400)

    def auth(self, method, uri):
        return digest_header(self.host.port, method, uri)

    def post_head(self, route, length, content_type="text/xml", auth=True):
        uri = "/Media/Dorivan/" + route
        return ("POST %s HTTP/1.1\r\nHost: x\r\n%s%sContent-Length: %d\r\n\r\n"
                % (uri, self.auth("POST", uri) if auth else "",
                   "Content-Type: %s\r\n" % content_type if content_type else "", length))

    def test_body_in_three_packets_dispatched_once(self):
        p1 = self.pipes[1]
        n = len(p1.messages)
        body = '<LayoutConfig><Screens><Screen id="1" layoutproto="three"/></Screens></LayoutConfig>'
        parts = [body[:20], body[20:50], body[50:]]
        answers = self.raw(self.post_head("updateLayoutConfig", len(body)), parts, pause=0.2)
        self.assertEqual([a[0] for a in answers], [204])
        time.sleep(0.3)
        self.assertEqual(len(p1.wait(n + 1)), n + 1)
        self.assertTrue(p1.messages[n].startswith(b'UPDATE,<Screen id="1" layoutproto="three"'))

    def test_longer_body_than_announced_is_400_and_next_post_works(self):
        answers = self.raw(self.post_head("updateLayoutConfig", 10) + "<a>123456/")  # 11 bytes
        self.assertEqual([a[0] for a in answers], [400])
        body = '<LayoutConfig/>'
        answers = self.raw(self.post_head("updateLayoutConfig", len(body)) + body)
        self.assertEqual([a[0] for a in answers], [204])

    def test_body_over_the_limit_is_413_before_it_is_sent(self):
        answers = self.raw(self.post_head("setWindowConfig", 4 * 1024 * 1024 + 1))
        self.assertEqual([a[0] for a in answers], [413])
        # Exactly the limit is collected (and refused as XML only then).
        body = b"<WindowConfig>" + b" " * (4 * 1024 * 1024 - 29) + b"</WindowConfig>"
        self.assertEqual(len(body), 4 * 1024 * 1024)
        answers = self.raw(self.post_head("updateWindowConfig", len(body)).encode() + body)
        self.assertEqual([a[0] for a in answers], [204])

    def test_post_without_content_type_is_400(self):
        answers = self.raw(self.post_head("updateLayoutConfig", 15, content_type=None) + "<LayoutConfig/>")
        self.assertEqual([a[0] for a in answers], [400])

    def test_post_without_credentials_is_refused_before_the_body(self):
        answers = self.raw(self.post_head("setWindowConfig", 1000, auth=False))
        self.assertEqual(answers[0][0], 401)
        self.assertRegex(answers[0][1], r"(?im)^WWW-Authenticate: Digest ")

    def test_multipart_stream_framing(self):
        head = ("POST /Media/Message HTTP/1.1\r\nHost: x\r\n%sContent-Type: multipart/x-mixed-replace; "
                "boundary=zz;charset=x\r\n\r\n" % self.auth("POST", "/Media/Message"))
        part = "--zz\r\nContent-Type: text/xml\r\nContent-Length: 3\r\n\r\n<a>\r\n"
        # Well-formed parts are consumed silently; a stranger is refused.
        answers = self.raw(head + part, [part, "garbage\r\n"], pause=0.1)
        self.assertEqual([a[0] for a in answers], [400])


class FailedSave(unittest.TestCase):
    def test_failed_save_is_500_and_nothing_is_sent(self):
        host = WallHost().start()
        pipe = PipeListener(host, 1)
        try:
            os.rename(host.data, host.data + ".gone")  # the rewrite has nowhere to go
            body = ('<WindowConfig><Screens><Screen id="1"><Windows><Window id="1"><Connection><HostName>h</HostName>'
                    '</Connection></Window></Windows></Screen></Screens></WindowConfig>')
            code, _ = curl_status("--digest", "-u", AUTH, "-H", "Content-Type: text/xml", "-d", body,
                                  host.url("/Media/Dorivan/setWindowConfig"))
            self.assertEqual(code, 500)
            time.sleep(0.3)
            self.assertEqual(pipe.messages, [])
            # Memory did not run ahead of the file.
            code, out = curl_status("--digest", "-u", AUTH, host.url("/Media/Dorivan/getWindowConfig?screenid=1"))
            self.assertEqual(code, 200)
            self.assertIsNone(ET.fromstring(out).find(".//Window"))
        finally:
            pipe.close()
            host.remove()


if __name__ == "__main__":
    unittest.main()
