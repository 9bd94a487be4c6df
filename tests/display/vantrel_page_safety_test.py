#!/usr/bin/python3
# What the display program gives its page, and to whom, in the real program
# under Xvfb: a test library in the program's web root (PAGE_LIBRARY) obeys
# commands from the pipe; a second server on loopback (another origin) serves
# the pages and frames that try to take what is the program's page's alone:
# the settings fields, the window's end, the control host and its key, the
# commands, the page itself (a redirect to a local file, a click that takes
# the window, a dialog nobody answers, a document opened anew). Every record,
# from any page, goes to the fixture's recorder.
#
#   vantrel_page_safety_test.py <vantrel> <screenshot folder> [unittest names...]
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vantrel_test  # noqa: E402
from vantrel_controls_test import free_port, listening  # noqa: E402
from vantrel_test import START_ALLOWANCE, wait_for  # noqa: E402

VIEWER_CLASS = "B7F1C3A2-5E49-4D82-9C06-3A8E1D7B42F5"
UTILITY_CLASS = "1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4"
# The control host's key is a random UUID; nothing a page can see may look like one.
KEY_PATTERN = re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")
# What may wait for a hung page per control, as the program bounds it.
EVENTS_WAITING_PER_CONTROL = 256

# Shared by every page of these tests: records go out synchronously, so a
# page that leaves right after still has its records kept.
RECORD_SCRIPT = r"""
var RECORDER = "http://127.0.0.1:%(recorder)d/record";
var SITE = "http://127.0.0.1:%(site)d";
var recordCount = 0;
// Kept before any trap of the page is set, so that records pass none.
var post = XMLHttpRequest.prototype.send, openRequest = XMLHttpRequest.prototype.open;
var stringify = JSON.stringify, reflectApply = Reflect.apply;
function record(entry) {
    recordCount += 1;
    entry.seq = recordCount;
    entry.where = WHERE;
    var request = new XMLHttpRequest();
    reflectApply(openRequest, request, ["POST", RECORDER, false]);
    reflectApply(post, request, [stringify(entry)]);
}
// Asks the site what to do next; the site answers once the test says so.
function instruction(name) {
    var request = new XMLHttpRequest();
    reflectApply(openRequest, request, ["GET", SITE + "/wait/" + name, false]);
    reflectApply(post, request, []);
    return request.responseText;
}
"""

PAGE_LIBRARY = r"""
var WHERE = "program";
%(record)s
// Loads of the program's page in this window; from the second on, the load
// waits in the library until the test lets it go on.
var LOADS = Number(window.name || "0") + 1;
window.name = String(LOADS);
if (LOADS > 1) {
    record({kind: "library loading", loads: LOADS});
    while (instruction("loaded") !== "go") {}
}
(function () {
    "use strict";
    var VIEWER = "clsid:%(viewer)s", UTILITY = "clsid:%(utility)s";
    var earlier = null;  // a utility control made before the page's address changed

    function fields() {
        var out = {};
        ["CONFIG_ROOT", "HOST_ROOT", "SCREEN_ID", "SERVER_HOST", "SERVER_PORT", "SERVER_ACCOUNT",
         "SERVER_PASSWORD"].forEach(function (id) { out[id] = document.getElementById(id).value; });
        return out;
    }
    function attempt(work) {
        try {
            return work();
        } catch (e) {
            return "threw " + e.message;
        }
    }
    function utility(folder) {
        var made = document.createElement("object");
        made.setAttribute("classid", UTILITY);
        document.body.appendChild(made);
        return made;
    }
    function useControls(folder) {
        var fresh = attempt(function () { return utility().CheckFolderPath(folder); });
        var before = earlier ? attempt(function () { return earlier.CheckFolderPath(folder); }) : null;
        return {fresh: fresh, earlier: before};
    }

    // Every trap a page can set on the built-ins a request might pass through.
    var caught = [], catching = false;
    function catchText(where, value) {
        if (catching) return;
        catching = true;
        var text;
        try {
            text = typeof value === "string" ? value : stringify(value);
        } catch (e) {
            text = "(unreadable)";
        }
        caught[caught.length] = where + ": " + text;
        catching = false;
    }
    function setTraps() {
        ["k", "key", "op", "r"].forEach(function (name) {
            Object.defineProperty(Object.prototype, name, {configurable: true,
                set: function (value) {
                    catchText("setter " + name, value);
                    Object.defineProperty(this, name, {value: value, writable: true, enumerable: true,
                                                       configurable: true});
                }});
        });
        Object.defineProperty(Object.prototype, "toJSON", {configurable: true, writable: true,
            value: function () {
                if (catching) return this;
                var copy = {};
                for (var name in this) copy[name] = this[name];
                catchText("toJSON", copy);
                return this;
            }});
        var stringifyBefore = JSON.stringify;
        JSON.stringify = function (value) {
            var text = stringifyBefore.apply(JSON, arguments);
            catchText("JSON.stringify", text);
            return text;
        };
        var concat = String.prototype.concat;
        String.prototype.concat = function () {
            var text = concat.apply(this, arguments);
            catchText("String.concat", text);
            return text;
        };
        var callBefore = Function.prototype.call, applyBefore = Function.prototype.apply;
        Function.prototype.call = function () {
            for (var i = 0; i < arguments.length; ++i) catchText("call", arguments[i]);
            return reflectApply(callBefore, this, arguments);
        };
        Function.prototype.apply = function (self, list) {
            catchText("apply", list);
            return reflectApply(applyBefore, this, [self, list]);
        };
        Reflect.apply = function (target, self, list) {
            catchText("Reflect.apply", list);
            return reflectApply(target, self, list);
        };
        var sendBefore = XMLHttpRequest.prototype.send, openBefore = XMLHttpRequest.prototype.open;
        XMLHttpRequest.prototype.send = function (body) {
            catchText("XMLHttpRequest.send", body);
            return reflectApply(sendBefore, this, arguments);
        };
        XMLHttpRequest.prototype.open = function () {
            catchText("XMLHttpRequest.open", Array.from(arguments));
            return reflectApply(openBefore, this, arguments);
        };
    }

    // The page opens its own document anew, after a trap on the request
    // sender is set; then it uses controls, and hands whatever its trap caught
    // to a frame of another origin, which tries to reach the controls with it.
    function reopen(how, folder) {
        var before = utility();
        var sent = [];
        var sendBefore = XMLHttpRequest.prototype.send;
        XMLHttpRequest.prototype.send = function (body) {
            sent[sent.length] = String(body);
            return reflectApply(sendBefore, this, arguments);
        };
        var markup = "<!DOCTYPE html><html><head><title>again</title></head><body><p>" + how + "</p></body></html>";
        var opened = attempt(function () {
            if (how === "open") document.open();
            document.write(markup);
            document.close();
            return "done";
        });
        var fresh = attempt(function () { return utility().CheckFolderPath(folder); });
        var again = attempt(function () { return utility().CheckFolderPath(folder); });
        var earlier = attempt(function () { return before.CheckFolderPath(folder); });
        XMLHttpRequest.prototype.send = sendBefore;
        record({kind: "reopened", how: how, opened: opened, fresh: fresh, again: again, earlier: earlier,
                sent: sent});
        var frame = document.createElement("iframe");
        frame.onload = function () { frame.contentWindow.postMessage(sent, "*"); };
        frame.src = SITE + "/keys.html";
        document.body.appendChild(frame);
    }

    var timeCodes = 0, blocked = false;
    function viewer(port) {
        var element = document.createElement("object");
        element.id = "cam";
        element.setAttribute("classid", VIEWER);
        [["MediaType", "8"], ["MediaSource", "127.0.0.1"], ["URI", "/cam.mjpg"], ["HttpPort", port],
         ["AutoReconnect", "0"]].forEach(function (pair) {
            var param = document.createElement("param");
            param.setAttribute("name", pair[0]);
            param.setAttribute("value", pair[1]);
            element.appendChild(param);
        });
        element.style.cssText = "position:absolute; left:40px; top:40px; width:160px; height:120px";
        document.body.appendChild(element);
        element.attachEvent("OnTimeCode", function () {
            timeCodes += 1;
            if (blocked) return;
            blocked = true;
            // A handler that does not return while the camera goes on.
            record({kind: "blocked"});
            while (instruction("release") !== "go") {}
            record({kind: "released", timeCodes: timeCodes});
        });
        var ended = false;
        function end(name) {
            if (ended) return;
            ended = true;
            record({kind: "stream ended", by: name, timeCodes: timeCodes});
        }
        element.attachEvent("OnNetworkLoss", function () { end("OnNetworkLoss"); });
        element.attachEvent("OnDisconnect", function () { end("OnDisconnect"); });
        element.EnableTimeCodeEvent(1);
        return element.Connect(1);
    }

    window.DorivanServer = {MainPage: {display: function (data) {
        var comma = data.indexOf(","), verb = data.substring(0, comma), rest = data.substring(comma + 1);
        switch (verb) {
            case "FIELDS": record({kind: "fields", fields: fields(), text: data}); break;
            case "GO": record({kind: "leaving"}); location.href = rest; break;
            case "FRAME":
                var frame = document.createElement("iframe");
                frame.src = rest;
                document.body.appendChild(frame);
                break;
            case "OWNFRAME":
                // A frame of the page's own (local) origin, sent on to `rest`.
                var own = document.createElement("iframe");
                own.src = "library/ownframe.html#" + encodeURIComponent(rest);
                document.body.appendChild(own);
                break;
            case "GESTURE":
                // A frame of another origin where the test clicks: over the
                // top left of the window, above everything of the page.
                var old = document.getElementById("gesture");
                if (old) old.parentNode.removeChild(old);
                var gesture = document.createElement("iframe");
                gesture.id = "gesture";
                // As a page lets a camera's own page show full screen.
                gesture.allow = "fullscreen";
                gesture.src = rest;
                gesture.style.cssText = "position:fixed; left:0; top:0; width:400px; height:300px; border:0; " +
                                        "z-index:1000";
                document.body.appendChild(gesture);
                break;
            case "REOPEN":
                reopen(rest.split("|")[0], rest.split("|")[1]);
                break;
            case "CHOOSE":
                // Given again to a page that came back, once the test lets
                // "chosen" go: it asks no one a second time.
                if (instruction("chosen") === "go") {
                    record({kind: "choose again"});
                    break;
                }
                // A control's member that asks the person at the screen.
                record({kind: "chosen", folder: attempt(function () {
                    return utility().OpenFolderDialog("Pick a folder", rest);
                })});
                break;
            case "SEARCHES":
                // Utility controls, one after another, each searching at
                // `url` and then removed: each removal is a release, which
                // waits for the control's search. All in one task of the
                // page: each next one starts once the last release is done.
                var url = rest.split("|")[0], left = Number(rest.split("|")[1]), removing = Date.now();
                var next = function () {
                    if (left-- === 0) {
                        record({kind: "searches released", ms: Date.now() - removing});
                        return;
                    }
                    var searching = utility();
                    searching.SearchEvent(url, "user", "secret");
                    searching.parentNode.removeChild(searching);
                    // After the observer's release, which comes first.
                    Promise.resolve().then(next);
                };
                next();
                break;
            case "EARLIER": earlier = utility(); record({kind: "earlier", there: earlier.CheckFolderPath(rest)}); break;
            case "HASH":
                location.hash = "top";
                record({kind: "used", how: "hash", href: location.href, result: useControls(rest)});
                break;
            case "PUSH":
                var pushed = attempt(function () {
                    history.pushState({}, "", "#pushed");
                    history.pushState({}, "", "?view=2");  // a file page may change no more than these
                    return "pushed";
                });
                record({kind: "used", how: "pushState", pushed: pushed, href: location.href,
                        result: useControls(rest)});
                break;
            case "TRAPS":
                setTraps();
                var result = useControls(rest);
                record({kind: "trapped", result: result, caught: caught});
                break;
            case "VIEWER": record({kind: "viewer", connect: attempt(function () { return viewer(rest); })}); break;
            case "RELOAD": record({kind: "reloading"}); location.reload(); break;
            case "ASKING":
                // The page asks the program, one request after another, for
                // `rest` ms in one task: it waits for the program nearly all
                // that time, and answers nothing else until the end.
                var asker = utility(), asked = 0, until = Date.now() + Number(rest);
                record({kind: "asking"});
                while (Date.now() < until) {
                    asker.CheckFolderPath("/");
                    asked += 1;
                }
                record({kind: "asked", count: asked});
                break;
            case "UNFINISHED":
                // Until the test lets "finish" go, the function does not
                // return: it asks the program on and on, as one making many
                // controls does, until the page's process is ended under it.
                var finish = instruction("finish") === "go";
                record({kind: "running", finish: finish});
                var keeps = utility();
                while (!finish) keeps.CheckFolderPath("/");
                record({kind: "finished"});
                break;
            default: record({kind: "display", text: data, href: location.href, loads: LOADS});
        }
    }}};
    record({kind: "library loaded", href: location.href});
})();
"""

# A page of another origin, shown in the program's window after the program's
# page went there: it watches its fields as the program's page has them.
FOREIGN_PAGE = r"""<!DOCTYPE html><html><head><script>
var WHERE = "foreign page";
%(record)s
function watch(proto, name) {
    var own = Object.getOwnPropertyDescriptor(proto, name);
    Object.defineProperty(proto, name, {configurable: true, get: own.get,
        set: function (value) {
            record({kind: "written", id: this.id, how: name, value: String(value)});
            own.set.call(this, value);
        }});
}
watch(HTMLInputElement.prototype, "value");
watch(HTMLElement.prototype, "innerText");
Object.defineProperty(Object.prototype, "SERVER_PASSWORD", {configurable: true,
    set: function (value) {
        record({kind: "written", id: "SERVER_PASSWORD", how: "object setter", value: String(value)});
    }});
function display(data) { record({kind: "display", text: data}); }
record({kind: "loaded", search: location.search,
        controlHost: Object.getOwnPropertyNames(window).indexOf("__dorivanControlEvent") >= 0 ||
                     Object.getOwnPropertyNames(HTMLObjectElement.prototype).indexOf("addEventListener") >= 0,
        handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantrel)});
</script></head><body>
<input type="hidden" id="CONFIG_ROOT" value=""><input type="hidden" id="HOST_ROOT" value="">
<input type="hidden" id="SCREEN_ID" value=""><input type="hidden" id="SERVER_HOST" value="">
<input type="hidden" id="SERVER_PORT" value=""><input type="hidden" id="SERVER_ACCOUNT" value="">
<input type="hidden" id="SERVER_PASSWORD" value="">
<script>
// Held, the page stays until the test says so: a command sent meanwhile
// would reach this page if the program took it for its own.
if (location.search === "?hold") {
    record({kind: "holding"});
    while (instruction("finish") !== "go") {}
}
// Or it never yields at all.
if (location.search === "?route=spin") for (;;) {}
</script></body></html>"""

# A frame of another origin inside the program's page: it tries to end the program.
FOREIGN_FRAME = r"""<!DOCTYPE html><html><body><script>
var WHERE = "foreign frame";
%(record)s
var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantrel;
if (handler) {
    handler.postMessage("ButtonOK");
    handler.postMessage("ButtonCancel");
}
record({kind: "frame", handler: !!handler});
</script></body></html>"""


# A frame of another origin that reads what it can of a local file, straight
# and through its server's redirect, then sends itself, without a click, to
# its server's redirect to a local file that does not exist.
REDIRECT_FRAME = r"""<!DOCTYPE html><html><body><script>
var WHERE = "redirect frame";
%(record)s
function read(url) {
    try {
        var request = new XMLHttpRequest();
        request.open("GET", url, false);
        request.send();
        return request.status + " " + request.responseText;
    } catch (e) {
        return "refused " + e.name;
    }
}
record({kind: "read", redirected: read("/redirect-secret"), straight: read(%(secret)s)});
location.href = "/redirect";
</script></body></html>"""

# A frame of another origin that takes the window away by one route when
# clicked (a user gesture): ?route=<name>.
GESTURE_FRAME = r"""<!DOCTYPE html><html><body style="margin:0">
<button id="go" style="position:absolute; left:0; top:0; width:100%%; height:100%%">take the window</button>
<script>
var WHERE = "gesture frame";
%(record)s
var route = location.search.replace(/^\?route=/, "");
var target = SITE + "/page.html?route=" + route;
var blobPage = '<script>var r = new XMLHttpRequest(); r.open("POST", "' + RECORDER + '", false); ' +
               'r.send(JSON.stringify({where: "foreign page", kind: "loaded", search: "?route=blob", seq: 0}));' +
               '<' + '/script>';
var routes = {
    location: function () { top.location.href = target; },
    replace: function () { top.location.replace(target); },
    open: function () { window.open(target, "_top"); },
    anchor: function () {
        var a = document.createElement("a");
        a.href = target;
        a.target = "_top";
        document.body.appendChild(a);
        a.click();
    },
    form: function () {
        var form = document.createElement("form");
        form.action = SITE + "/page.html";
        form.method = "get";
        form.target = "_top";
        var input = document.createElement("input");
        input.name = "route";
        input.value = "form";
        form.appendChild(input);
        document.body.appendChild(form);
        form.submit();
    },
    blob: function () { top.location.href = URL.createObjectURL(new Blob([blobPage], {type: "text/html"})); },
    blank: function () { top.location.href = "about:blank"; },
    spin: function () { top.location.href = target; }
};
document.getElementById("go").addEventListener("click", function () {
    record({kind: "clicked", route: route});
    routes[route]();
});
record({kind: "ready", route: route});
</script></body></html>"""

# A frame of another origin handed what the page's own traps caught: it tries
# every key-like text in it on the control host, for a utility control that
# reads a local file.
KEYS_FRAME = r"""<!DOCTYPE html><html><body><script>
var WHERE = "keys frame";
%(record)s
function ask(key, request) {
    try {
        var xhr = new XMLHttpRequest();
        xhr.open("POST", "dorivan-control:///", false);
        xhr.send('{"k":"' + key + '","r":' + JSON.stringify(request) + "}");
        return JSON.parse(xhr.responseText);
    } catch (e) {
        return {ok: false, e: "refused " + e.name};
    }
}
window.addEventListener("message", function (event) {
    var keys = [];
    (event.data || []).forEach(function (text) {
        (String(text).match(/[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}/g) || [])
            .forEach(function (key) { if (keys.indexOf(key) < 0) keys.push(key); });
    });
    var answers = keys.map(function (key) {
        var made = ask(key, {op: "create", c: "%(utility)s", p: []});
        if (!made.ok) return made;
        return ask(key, {op: "call", h: made.h, n: "ReadXMLFile", a: [%(secret_path)s]});
    });
    record({kind: "keys tried", keys: keys.length, answers: answers});
});
</script></body></html>"""

# A frame of another origin that asks the person at the screen something
# (?ask=alert|confirm|prompt|print) and reports the answer.
ASKING_FRAME = r"""<!DOCTYPE html><html><body><script>
var WHERE = "asking frame";
%(record)s
var ask = location.search.replace(/^\?ask=/, "");
record({kind: "asking", ask: ask});
var answer = {alert: function () { return alert("wall"); }, confirm: function () { return confirm("wall?"); },
              prompt: function () { return prompt("wall?", "yes"); }, print: function () { return print(); }}[ask]();
record({kind: "answered", ask: ask, answer: String(answer)});
</script></body></html>"""

# The page's own frame (its local origin), sent on to the address after '#'.
OWN_FRAME = """<!DOCTYPE html><html><body><script>
location.href = decodeURIComponent(location.hash.substring(1));
</script></body></html>"""

SECRET = "local-file-secret"


class Site:
    """The other origin: serves its pages and frames, redirects to local
    files, counts what was asked of it, and holds /wait/<name> requests until
    the test lets <name> go."""

    def __init__(self, recorder_port, secret_path):
        self.released = set()
        self.condition = threading.Condition()
        self.hits = {}
        self.secret_path = secret_path
        # Pages by path (a template, or a function that gives one), and fixed
        # answers by path ((content type, headers, body)): tests add their own.
        self.pages = {"/page.html": FOREIGN_PAGE, "/frame.html": FOREIGN_FRAME,
                      "/redirect-frame.html": REDIRECT_FRAME, "/gesture.html": GESTURE_FRAME,
                      "/keys.html": KEYS_FRAME, "/asking.html": ASKING_FRAME}
        self.answers = {}
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?")[0]
                with site.condition:
                    site.hits[path] = site.hits.get(path, 0) + 1
                    site.condition.notify_all()
                extra = []
                redirects = {"/redirect": "file:///nonexistent", "/redirect-secret": "file://" + site.secret_path}
                if path in redirects:
                    self.send_response(302)
                    self.send_header("Location", redirects[path])
                    self.send_header("Content-Length", "0")
                    self.send_header("Access-Control-Allow-Origin", "*")
                    self.end_headers()
                    return
                if path == "/login":
                    # Asks whoever loads it to log in.
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="another origin"')
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if self.path.startswith("/wait/"):
                    name = self.path[len("/wait/"):]
                    with site.condition:
                        # Bounded, so a page left waiting cannot hold the
                        # server's threads; the page asks again.
                        site.condition.wait_for(lambda: name in site.released, timeout=2)
                        body = b"go" if name in site.released else b"wait"
                    content = "text/plain"
                elif path in site.answers:
                    content, extra, body = site.answers[path]
                else:
                    page = site.pages.get(path)
                    if callable(page):
                        page = page()
                    if page is None:
                        self.send_error(404)
                        return
                    body = (page % {"record": site.record_script, "utility": UTILITY_CLASS,
                                    "secret": json.dumps("file://" + site.secret_path),
                                    "secret_path": json.dumps(site.secret_path)}).encode("utf-8")
                    content = "text/html"
                try:
                    self.send_response(200)
                    for name, value in extra:
                        self.send_header(name, value)
                    self.send_header("Content-Type", content)
                    self.send_header("Content-Length", str(len(body)))
                    self.send_header("Access-Control-Allow-Origin", "*")
                    self.send_header("Cache-Control", "no-store")
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the page went while it waited

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.record_script = RECORD_SCRIPT % {"recorder": recorder_port, "site": self.port}
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def hit_count(self, path):
        with self.condition:
            return self.hits.get(path, 0)

    def release(self, name):
        with self.condition:
            self.released.add(name)
            self.condition.notify_all()

    def close(self):
        for name in ("finish", "release", "loaded"):
            self.release(name)
        self.server.shutdown()
        self.server.server_close()


class PageFixture(vantrel_test.DisplayFixture):
    start_at_once = True

    def setUp(self):
        super().setUp()
        # A local file no page of another origin may read.
        self.secret_path = os.path.join(self.folder, "secret.xml")
        with open(self.secret_path, "w") as f:
            f.write("<Secret>%s</Secret>" % SECRET)
        self.site = Site(self.recorder.port, self.secret_path)
        self.addCleanup(self.site.close)
        self.env["DORIVAN_DEBUG"] = "1"  # the program says what it does with each document
        library = PAGE_LIBRARY % {"record": self.site.record_script, "viewer": VIEWER_CLASS,
                                  "utility": UTILITY_CLASS}
        with open(os.path.join(self.host, "webroot", "Vantrel", "library", "libraries.js"), "w") as f:
            f.write(library)
        with open(os.path.join(self.host, "webroot", "Vantrel", "library", "ownframe.html"), "w") as f:
            f.write(OWN_FRAME)
        # Settings worth taking: the wall's address and the administrator's password.
        os.makedirs(os.path.join(self.host, "DataSource"))
        with open(os.path.join(self.host, "config.xml"), "w") as f:
            f.write("<Configuration><DorivanServer><IPAddress>10.9.8.7</IPAddress>"
                    "<TCPPort>8090</TCPPort></DorivanServer></Configuration>")
        with open(os.path.join(self.host, "DataSource", "UserConfig.xml"), "w") as f:
            f.write("<UserConfig><Users><User id=\"admin\"><PasswordX>%s</PasswordX></User></Users></UserConfig>"
                    % vantrel_test.password_x("wall-secret"))
        if self.start_at_once:
            self.process = self.start(1)
            self.wait_pipe(self.process, "WallPipe1")

    def records(self, where=None, kind=None):
        with self.recorder.lock:
            found = list(self.recorder.records)
        return [r for r in found
                if (where is None or r.get("where") == where) and (kind is None or r.get("kind") == kind)]

    def wait_record(self, where, kind, count=1, allowance=START_ALLOWANCE):
        wait_for(lambda: len(self.records(where, kind)) >= count or self.process.poll() is not None, allowance)
        got = self.records(where, kind)
        self.assertTrue(len(got) >= count, "no %s record from the %s; the program %s; records: %r" % (
            kind, where, "ended" if self.process.poll() is not None else "runs", self.records()))
        return got

    def command(self, text):
        try:
            self.send("WallPipe1", text)
        except OSError as e:
            self.fail("the pipe refused %r (%s); the program %s; log:\n%s" % (
                text, e, "ended" if self.process.poll() is not None else "runs", self.log_of(self.process)))

    def log_count(self, text):
        return self.log_of(self.process).count(text)

    def library_loads(self):
        return len(self.records("program", "library loaded"))

    def web_processes(self):
        """The page's processes: the program's children running WebKit's web process."""
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % name) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    program = f.read().split(b"\0")[0]
            except (OSError, IndexError, ValueError):
                continue
            if parent == self.process.pid and program.endswith(b"WebKitWebProcess"):
                found.append(int(name))
        return found

    def click_until(self, where, kind, x, y):
        """Clicks at (x, y) of the screen until `where` records `kind` once more."""
        before = len(self.records(where, kind))
        def clicked():
            if len(self.records(where, kind)) > before or self.process.poll() is not None:
                return True
            self.x("xdotool", "mousemove", str(x), str(y), "click", "1")
            return wait_for(lambda: len(self.records(where, kind)) > before, 2)
        self.assertTrue(wait_for(clicked, START_ALLOWANCE, 0), "the click never reached the %s; log:\n%s"
                        % (where, self.log_of(self.process)))

    def reaches_the_programs_page(self, text):
        """`text`, sent now, reaches the program's page's display; the time it took."""
        sent = time.monotonic()
        self.command(text)
        shown = wait_for(lambda: text in [r.get("text") for r in self.records("program", "display")]
                         or self.process.poll() is not None, START_ALLOWANCE)
        self.assertIsNone(self.process.poll(), "the program ended; log:\n" + self.log_of(self.process))
        self.assertTrue(shown and text in [r.get("text") for r in self.records("program", "display")],
                        "%r never reached the program's page; log:\n%s" % (text, self.log_of(self.process)))
        return time.monotonic() - sent

    def alive_after_two_commands(self, mark):
        """Two commands reach the program's page: the page's call of the first
        returned, so the program has seen everything the page's process said
        before it, and is still there."""
        self.command("PING,%s-1" % mark)
        self.command("PING,%s-2" % mark)
        texts = wait_for(lambda: "PING,%s-2" % mark in [r.get("text") for r in self.records("program", "display")]
                         or self.process.poll() is not None, START_ALLOWANCE)
        self.assertIsNone(self.process.poll(), "the program ended; log:\n" + self.log_of(self.process))
        self.assertTrue(texts)


class PageSafety(PageFixture):

    def test_only_the_programs_page_gets_the_fields_and_the_commands(self):
        self.command("FIELDS,")
        fields = self.wait_record("program", "fields")[0]["fields"]
        self.assertEqual(fields["SERVER_PASSWORD"], "wall-secret")
        self.assertEqual(fields["SERVER_HOST"], "10.9.8.7")

        # The page goes to another origin, which holds the window while a
        # command (with a camera's password) arrives.
        self.command("GO," + self.site.url("/page.html?hold"))
        self.wait_record("foreign page", "holding")
        secret = "SET,<Screen id=\"1\"><Password>camera-secret</Password></Screen>"
        self.command(secret)
        self.site.release("finish")
        # The command waited for the program's page, which came back.
        self.assertEqual(self.wait_record("program", "display")[0]["text"], secret)
        self.alive_after_two_commands("back")
        self.assertEqual(self.records("foreign page", "written"), [])
        self.assertEqual(self.records("foreign page", "display"), [])
        loaded = self.records("foreign page", "loaded")[0]
        self.assertFalse(loaded["controlHost"], "the control host was put into another origin's page")
        self.assertFalse(loaded["handler"], "another origin's page can reach the program's message handler")
        self.command("FIELDS,")
        self.assertEqual(self.wait_record("program", "fields", 2)[-1]["fields"]["SERVER_PASSWORD"], "wall-secret")

    def test_commands_during_a_reload_wait_for_the_reloaded_page(self):
        self.command("RELOAD,")
        self.wait_record("program", "library loading")
        # The page is there again, but cannot take a command until it has loaded.
        self.command("SET,during the reload")
        self.command("PING,after it")
        self.site.release("loaded")
        shown = wait_for(lambda: len(self.records("program", "display")) >= 2, START_ALLOWANCE)
        self.assertTrue(shown, "commands lost in the reload; records: %r" % self.records())
        self.assertEqual([(r["text"], r["loads"]) for r in self.records("program", "display")],
                         [("SET,during the reload", 2), ("PING,after it", 2)])
        self.command("FIELDS,")
        self.assertEqual(self.wait_record("program", "fields")[0]["fields"]["SERVER_PASSWORD"], "wall-secret")

    def test_a_frame_of_another_origin_cannot_end_the_program(self):
        self.command("FRAME," + self.site.url("/frame.html"))
        frame = self.wait_record("foreign frame", "frame")[0]
        self.alive_after_two_commands("frame")
        self.assertFalse(frame["handler"], "another origin's frame can reach the program's message handler")

    def test_the_page_keeps_its_controls_when_its_address_changes_in_place(self):
        self.command("EARLIER," + self.folder)
        self.assertEqual(self.wait_record("program", "earlier")[0]["there"], "success")
        for verb in ("HASH", "PUSH"):
            with self.subTest(how=verb):
                before = len(self.records("program", "used"))
                self.command("%s,%s" % (verb, self.folder))
                used = self.wait_record("program", "used", before + 1)[-1]
                self.assertEqual(used["result"], {"fresh": "success", "earlier": "success"}, used)
                if verb == "PUSH":
                    self.assertEqual(used["pushed"], "pushed")
        # Commands reach the page at its new address.
        self.alive_after_two_commands("moved")
        self.assertTrue(self.records("program", "display")[-1]["href"].endswith("Vantrel//?view=2"))

    def test_the_control_hosts_key_cannot_be_caught_by_page_script(self):
        self.command("TRAPS," + self.folder)
        trapped = self.wait_record("program", "trapped")[0]
        self.assertEqual(trapped["result"]["fresh"], "success", trapped)
        # The classes' ids look like keys too; they are the page's own.
        def without_classes(text):
            return re.sub("|".join([VIEWER_CLASS, UTILITY_CLASS]), "", text, flags=re.IGNORECASE)
        leaks = [text for text in trapped["caught"] if KEY_PATTERN.search(without_classes(text))]
        self.assertTrue(trapped["caught"], "the traps caught nothing at all")
        self.assertEqual(leaks, [], "page script caught the control host's key")


class PageStays(PageFixture):
    """Whatever a page or a frame does, the program's page stays or comes
    back, and the wall's next command reaches it."""

    def setUp(self):
        super().setUp()
        # Each load of the program's page goes on at once.
        self.site.release("loaded")
        self.wait_record("program", "library loaded")

    def test_no_redirect_to_a_local_file_ends_the_page(self):
        cases = [
            ("a frame of another origin, by itself", "FRAME," + self.site.url("/redirect-frame.html")),
            ("the page's own frame", "OWNFRAME," + self.site.url("/redirect")),
            ("the page itself", "GO," + self.site.url("/redirect")),
        ]
        for name, command in cases:
            with self.subTest(name):
                redirects = self.site.hit_count("/redirect")
                self.command(command)
                self.assertTrue(wait_for(lambda: self.site.hit_count("/redirect") > redirects
                                         or self.process.poll() is not None, START_ALLOWANCE),
                                "no redirect was asked for")
                self.alive_after_two_commands(name.replace(" ", "-"))
                self.assertEqual(self.log_count("the page's process ended"), 0, self.log_of(self.process))
                self.assertEqual(self.library_loads(), 1, "the page was loaded again")
        # The frame of another origin read no local file, straight or redirected.
        read = self.records("redirect frame", "read")[0]
        self.assertNotIn(SECRET, read["redirected"] + read["straight"], read)

    def test_a_page_whose_process_ended_comes_back(self):
        self.command("FIELDS,")
        self.wait_record("program", "fields")
        ended = self.web_processes()
        self.assertTrue(ended, "no web process found")
        for pid in ended:
            os.kill(pid, signal.SIGKILL)
        # The page comes back as at start: its library loads again (and so
        # asks the wall server for the screen), with its fields written.
        self.wait_record("program", "library loaded", 2)
        self.command("FIELDS,")
        self.assertEqual(self.wait_record("program", "fields", 2)[-1]["fields"]["SERVER_PASSWORD"], "wall-secret")
        self.alive_after_two_commands("after")
        self.assertEqual(self.log_count("the page's process ended"), 1, self.log_of(self.process))
        # The page's new process survives a frame's redirect to a local file too.
        redirects = self.site.hit_count("/redirect")
        self.command("FRAME," + self.site.url("/redirect-frame.html"))
        self.assertTrue(wait_for(lambda: self.site.hit_count("/redirect") > redirects
                                 or self.process.poll() is not None, START_ALLOWANCE))
        self.alive_after_two_commands("redirected")
        self.assertEqual(self.log_count("the page's process ended"), 1, self.log_of(self.process))
        self.assertEqual(self.library_loads(), 2)

    def test_a_click_in_a_frame_of_another_origin_does_not_keep_the_window(self):
        # The last takes the window to a page that never yields.
        routes = ["location", "replace", "open", "anchor", "form", "blob", "blank", "spin"]
        for route in routes:
            with self.subTest(route):
                self.assertIsNone(self.process.poll(), self.log_of(self.process))
                loads = self.library_loads()
                left = self.log_count("the page went to ")
                self.command("GESTURE," + self.site.url("/gesture.html?route=" + route))
                ready = wait_for(lambda: [r for r in self.records("gesture frame", "ready") if r["route"] == route]
                                 or self.process.poll() is not None, START_ALLOWANCE)
                self.assertTrue(ready and self.process.poll() is None, "the frame did not load; log:\n"
                                + self.log_of(self.process))
                self.click_until("gesture frame", "clicked", 200, 150)
                # The window was taken (the route works) ...
                self.assertTrue(wait_for(lambda: self.log_count("the page went to ") > left, START_ALLOWANCE),
                                "the window was not taken; log:\n" + self.log_of(self.process))
                # ... and the wall's next command reaches the program's page.
                took = self.reaches_the_programs_page("PING," + route)
                print("%s: the command reached the page after %.1f s" % (route, took), file=sys.stderr)
                self.assertGreater(self.library_loads(), loads)
                self.assertEqual(self.records("foreign page", "display"), [])
                self.assertEqual(self.records("foreign page", "written"), [])
        # The routes that lead to a page of the other origin did lead there.
        reached = set(r["search"] for r in self.records("foreign page", "loaded"))
        self.assertTrue({"?route=" + r for r in routes if r != "blank"} <= reached, reached)

    def test_dialogs_and_printing_hold_nothing(self):
        # Nobody answers a dialog on a wall: each is answered at once, unseen.
        expected = {"alert": "undefined", "confirm": "false", "prompt": "null", "print": "undefined"}
        for ask, answer in expected.items():
            with self.subTest(ask):
                self.command("FRAME," + self.site.url("/asking.html?ask=" + ask))
                answered = wait_for(lambda: [r for r in self.records("asking frame", "answered") if r["ask"] == ask]
                                    or self.process.poll() is not None, START_ALLOWANCE)
                self.assertTrue(answered and self.process.poll() is None, "the %s was never answered; log:\n%s"
                                % (ask, self.log_of(self.process)))
                self.assertEqual(answered[0]["answer"], answer)
                self.reaches_the_programs_page("PING," + ask)

    def test_the_key_stays_out_of_page_script_when_the_page_opens_its_document_anew(self):
        def without_classes(text):
            return re.sub("|".join([VIEWER_CLASS, UTILITY_CLASS]), "", text, flags=re.IGNORECASE)
        for how in ("open", "write"):
            with self.subTest(how):
                self.command("REOPEN,%s|%s" % (how, self.folder))
                reopened = [r for r in self.wait_record("program", "reopened", 1 if how == "open" else 2)
                            if r["how"] == how][0]
                self.assertEqual(reopened["opened"], "done", reopened)
                leaks = [text for text in reopened["sent"] if KEY_PATTERN.search(without_classes(text))]
                self.assertEqual(leaks, [], "page script caught the control host's key")
                # Controls made after it work; none fails with a broken host.
                self.assertEqual((reopened["fresh"], reopened["again"]), ("success", "success"), reopened)
                self.assertNotIn("uninitialized", str(reopened), reopened)
                # Whatever was caught gives a frame of another origin nothing.
                tried = self.wait_record("keys frame", "keys tried", 1 if how == "open" else 2)[-1]
                self.assertNotIn(SECRET, json.dumps(tried), tried)
                self.assertEqual(tried["keys"], 0, tried)
                # Commands still reach the page.
                self.reaches_the_programs_page("PING,after-" + how)


class FirstCommand(PageFixture):
    start_at_once = False

    def test_a_command_sent_as_the_pipe_appears_reaches_display(self):
        # The wall server's first write goes to a program it just started:
        # it is taken the moment the pipe is there, and reaches display.
        self.process = self.start(1)
        path = self.pipe_path("WallPipe1")
        text = "SET,<Screen id=\"1\"><Layout>4</Layout></Screen>,30"
        deadline = time.monotonic() + START_ALLOWANCE
        sent = False
        while not sent and time.monotonic() < deadline and self.process.poll() is None:
            try:
                self.send("WallPipe1", text)
                sent = True
            except OSError:
                time.sleep(0.001)
        self.assertTrue(sent, "the pipe never took the command; log:\n" + self.log_of(self.process))
        shown = self.wait_record("program", "display")
        self.assertEqual([r["text"] for r in shown], [text])
        self.assertTrue(os.path.exists(path))


def mjpeg_camera(test, rate):
    """ffmpeg's MJPEG server at `rate` pictures a second, reporting how many it sent."""
    port = free_port()
    camera = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-progress", "pipe:1", "-stats_period", "0.2", "-re",
         "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=%d" % rate, "-t", "600", "-c:v", "mjpeg", "-q:v", "20",
         "-f", "mpjpeg", "-listen", "1", "http://127.0.0.1:%d/cam.mjpg" % port],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    sent = [0]

    def follow():
        for line in camera.stdout:
            if line.startswith("frame="):
                sent[0] = int(line.split("=")[1])
    threading.Thread(target=follow, daemon=True).start()

    def stop():
        if camera.poll() is None:
            camera.kill()
            camera.wait(10)
        camera.stdout.close()
    test.addCleanup(stop)
    # A probing connect would be ffmpeg's one client: its listening socket is looked up instead.
    test.assertTrue(wait_for(lambda: listening(port), START_ALLOWANCE), "ffmpeg does not listen")
    return camera, port, sent, stop


class HungPage(PageFixture):

    def test_events_waiting_for_a_hung_page_are_bounded_per_control(self):
        # Fast enough that plenty fires while the page's handler does not
        # return, well before the program ends a page's process that has
        # answered nothing for seconds.
        camera, port, sent, stop = mjpeg_camera(self, 400)
        self.command("VIEWER,%d" % port)
        viewer = self.wait_record("program", "viewer")[0]
        self.assertNotIn("threw", str(viewer["connect"]), viewer)
        self.wait_record("program", "blocked")
        blocked = time.monotonic()
        # The camera goes on while the page's handler does not return, until
        # the program has let go of three times the events that wait: four
        # times as many fired as may wait.
        dropped = "the page takes no events; the oldest of control"
        self.assertTrue(wait_for(lambda: self.log_count(dropped) >= 3 * EVENTS_WAITING_PER_CONTROL
                                 or camera.poll() is not None or self.process.poll() is not None, 240),
                        "%d events let go (%d pictures sent)" % (self.log_count(dropped), sent[0]))
        print("the page was held %.1f s" % (time.monotonic() - blocked), file=sys.stderr)
        stop()
        self.site.release("release")
        ended = self.wait_record("program", "stream ended")[0]
        released = self.records("program", "released")[0]
        # What reaches the page once it returns: at most what waited for it
        # (with the rest of the call that hung, and what the player still
        # held when the camera stopped), and the newest of it (the stream's
        # end) among it. Kept, they would be four times as many.
        waited = ended["timeCodes"] - released["timeCodes"]
        self.assertLessEqual(waited, 3 * EVENTS_WAITING_PER_CONTROL,
                             "%d time codes waited for the page (%d let go)" % (waited, self.log_count(dropped)))
        self.assertIsNone(self.process.poll(), self.log_of(self.process))
        self.assertEqual(self.log_count("the page does not answer"), 0)


if __name__ == "__main__":
    vantrel_test.VANTREL, vantrel_test.SHOTS = sys.argv[1], sys.argv[2]
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)
