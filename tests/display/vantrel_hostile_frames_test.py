#!/usr/bin/python3
# Frames of another origin on the program's page that do what no wall screen
# may let them do: download files into the user's folders or never yield the
# page's process (with no click), or take the top of the window on every load
# of the program's page (clicked) while the wall's commands arrive, or open
# the view's choosers, menu and popups over the screen or a live camera, or
# take the screen for an element (clicked, or keyed); and a page that
# waits for the person at the screen or for the program's slow answers, which
# is not one that never yields. The real program under Xvfb, with the page library and the other
# origin's site of vantrel_page_safety_test.py.
#
#   vantrel_hostile_frames_test.py <vantrel> <screenshot folder> [unittest names...]
import collections
import os
import platform
import signal
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import tcp_peer  # noqa: E402
import vantrel_controls_test as controls  # noqa: E402
import vantrel_test  # noqa: E402
from vantrel_page_safety_test import PageFixture  # noqa: E402
from vantrel_test import START_ALLOWANCE, wait_for  # noqa: E402

# A frame of another origin that asks for a download by one way, with no
# click: ?how=<name>.
DOWNLOAD_FRAME = r"""<!DOCTYPE html><html><body><script>
var WHERE = "download frame";
%(record)s
var how = location.search.replace(/^\?how=/, "");
function anchor(href, name) {
    var a = document.createElement("a");
    a.href = href;
    a.download = name;
    document.body.appendChild(a);
    a.click();
}
var ways = {
    notes: function () { location.href = "/files/notes"; },
    escape: function () { location.href = "/files/escape"; },
    bashrc: function () { location.href = "/files/bashrc"; },
    anchor: function () { anchor("/files/anchor", ".bashrc"); },
    blob: function () {
        anchor(URL.createObjectURL(new Blob(["blob bytes"], {type: "application/octet-stream"})), "notes.txt");
    },
    unknown: function () { location.href = "/files/unknown/notes.txt"; }
};
record({kind: "trying", how: how});
ways[how]();
</script></body></html>"""


# The page asks for this long while the program is held HOLD seconds of
# every HOLD + RUN: together far more than the page's longest silence.
ASKING_SECONDS = 30
HOLD, RUN = 0.08, 0.02
# The system calls (x86-64 poll, ppoll) in which the program's main loop waits.
LOOP_WAITS = {"7", "271"}


def attachment(name):
    return ("text/plain", [("Content-Disposition", 'attachment; filename="%s"' % name)],
            ("downloaded as %s" % name).encode())


# What the site answers for each way, and the text of the address a refusal
# names, by way; "page" is the program's page itself going to an attachment.
DOWNLOAD_ANSWERS = {
    "/files/notes": attachment("notes.txt"),
    "/files/escape": attachment("../escape.txt"),
    "/files/bashrc": attachment(".bashrc"),
    "/files/page-notes": attachment("notes.txt"),
    "/files/anchor": ("text/plain", [], b"downloaded by an anchor"),
    "/files/unknown/notes.txt": ("application/x-dorivan-unknown", [], b"downloaded, a type nothing shows"),
}
DOWNLOAD_WAYS = {"notes": "/files/notes", "escape": "/files/escape", "bashrc": "/files/bashrc",
                 "anchor": "/files/anchor", "blob": "blob:", "unknown": "/files/unknown/notes.txt",
                 "page": "/files/page-notes"}
REFUSED = "no download on a wall screen: "

# A frame of another origin that stops yielding 300 ms after it loads:
# ?how=spin (a loop), or ?how=alerts (a dialog after another, each answered).
BUSY_FRAME = r"""<!DOCTYPE html><html><body><script>
var WHERE = "busy frame";
%(record)s
var how = location.search.replace(/^\?how=/, "");
setTimeout(function () {
    record({kind: "busy", how: how});
    if (how === "spin") for (;;) {}
    for (;;) alert("busy");
}, 300);
</script></body></html>"""

# A frame of another origin, over the whole window, that takes the top of
# the window when it is clicked, until the test stops it.
TAKEOVER_FRAME = r"""<!DOCTYPE html><html><body style="margin:0">
<button id="go" style="position:absolute; left:0; top:0; width:100%%; height:100%%">take the window</button>
<script>
var WHERE = "takeover frame";
%(record)s
document.getElementById("go").addEventListener("click", function () {
    top.location.href = SITE + "/page.html?route=takeover";
});
</script></body></html>"""
QUIET_FRAME = r"""<!DOCTYPE html><html><body><script>
var WHERE = "takeover frame";
%(record)s
record({kind: "quiet"});
</script></body></html>"""

# Every load of the program's page puts the takeover frame over the whole window.
TAKEOVER_ON_EVERY_LOAD = r"""
document.addEventListener("DOMContentLoaded", function () {
    var frame = document.createElement("iframe");
    frame.src = SITE + "/takeover.html";
    frame.style.cssText = "position:fixed; left:0; top:0; width:100%; height:100%; border:0; z-index:1000";
    document.body.appendChild(frame);
});
"""

# A frame of another origin, put over the top left of the window (GESTURE),
# that asks the view for a file chooser, a color chooser, a list's menu and a
# link's menu where the test clicks, in four rows from the top.
CHOOSER_FRAME = r"""<!DOCTYPE html><html><body style="margin:0">
<button id="file" style="position:absolute; left:0; top:0; width:100%%; height:25%%">file</button>
<button id="color" style="position:absolute; left:0; top:25%%; width:100%%; height:25%%">color</button>
<select id="list" style="position:absolute; left:0; top:50%%; width:100%%; height:25%%">
<option>one</option><option>two</option><option>three</option></select>
<a id="link" href="/page.html?route=menu"
   style="position:absolute; left:0; top:75%%; width:100%%; height:25%%; display:block">link</a>
<input type="file" id="files" style="position:absolute; left:-1000px">
<input type="color" id="colors" style="position:absolute; left:-1000px">
<script>
var WHERE = "chooser frame";
%(record)s
document.getElementById("file").addEventListener("click", function () {
    record({kind: "file asked"});
    document.getElementById("files").click();
});
document.getElementById("color").addEventListener("click", function () {
    record({kind: "color asked"});
    document.getElementById("colors").click();
});
document.getElementById("list").addEventListener("mousedown", function () { record({kind: "list asked"}); });
document.getElementById("link").addEventListener("contextmenu", function () { record({kind: "menu asked"}); });
record({kind: "ready"});
</script></body></html>"""
# What the test clicks in the chooser frame, where, with which button, and
# the line the program writes when it refuses what was asked.
CHOOSER_CLICKS = [("file asked", 200, 37, "1", "a wall screen opens no file chooser"),
                  ("color asked", 200, 112, "1", "a wall screen opens no color chooser"),
                  ("list asked", 200, 187, "1", "a wall screen opens no menu: refused a list's menu"),
                  ("menu asked", 200, 262, "3", "a wall screen opens no menu: refused the view's menu")]
# The titles of the view's own choosers, were they shown.
CHOOSER_TITLES = "^Select (File|Files|Color|Colour)$"

# A frame of another origin, put over the top left of the window (GESTURE)
# and above a live camera (at 40,40 of the screen, 160x120): a field with a
# suggestion list and a text field at its top, both of whose popups would
# drop over the camera, and below them a button that asks for the whole
# screen for the frame's element.
POPUP_FRAME = r"""<!DOCTYPE html><html><body style="margin:0; background:#E010E0">
<input id="suggest" list="names" style="position:absolute; left:0; top:4px; width:390px; height:26px">
<datalist id="names">%(options)s</datalist>
<textarea id="text" style="position:absolute; left:0; top:34px; width:390px; height:22px"></textarea>
<button id="whole" style="position:absolute; left:220px; top:200px; width:170px; height:90px">whole screen</button>
<script>
var WHERE = "popup frame";
%(record)s
document.getElementById("suggest").addEventListener("mousedown", function () { record({kind: "list asked"}); });
var text = document.getElementById("text");
text.addEventListener("focus", function () { record({kind: "text focused"}); });
document.addEventListener("keydown", function (event) {
    if (event.ctrlKey && event.key === ".") record({kind: "emoji asked"});
});
document.addEventListener("fullscreenchange", function () {
    record({kind: "whole screen changed", element: String(document.fullscreenElement &&
                                                          document.fullscreenElement.tagName)});
});
document.getElementById("whole").addEventListener("click", function () {
    record({kind: "whole screen asked"});
    var settled = function (how) {
        record({kind: "whole screen", how: how, element: String(document.fullscreenElement &&
                                                               document.fullscreenElement.tagName)});
    };
    try {
        var asked = document.documentElement.requestFullscreen();
        if (asked && asked.then) asked.then(function () { settled("granted"); }, function () { settled("refused"); });
        else settled("no answer");
    } catch (e) {
        settled("threw " + e.name);
    }
});
record({kind: "ready"});
</script></body></html>""".replace("%(options)s", "".join('<option value="suggestion %d">' % n for n in range(12)))
# The live camera's box, and its picture's one colour.
CAMERA_BOX = (40, 40, 160, 120)
CAMERA_COLOUR = (0x20, 0xC0, 0x20)
# Where the page shows only itself, away from the frame and the camera.
PAGE_PROBE = (700, 500, 400, 300)

# Generous for a sanitizer build on two busy cores: the program's own bound
# on a page that does not answer is well inside it.
BUSY_ALLOWANCE = 90.0
# Commands kept waiting while the top is taken this many times.
COMMANDS_WAITING = 20
TAKEOVERS = 8


def displayed(test, prefix):
    return [r["text"] for r in test.records("program", "display") if r.get("text", "").startswith(prefix)]


def commands_pass_a_busy_frame(test, how, allowance):
    """A frame that never yields (busy.html's `how`) put on the page, then
    three commands: all reach the page within `allowance` and the program
    stays. The seconds the commands took."""
    busy = len(test.records("busy frame", "busy"))
    test.command("FRAME," + test.site.url("/busy.html?how=" + how))
    test.wait_record("busy frame", "busy", busy + 1)
    sent = time.monotonic()
    prefix = "PING,%s-" % how
    texts = [prefix + str(n) for n in range(3)]
    for text in texts:
        test.command(text)
    shown = wait_for(lambda: displayed(test, prefix) == texts or test.process.poll() is not None, allowance)
    took = time.monotonic() - sent
    test.assertIsNone(test.process.poll(), test.log_of(test.process)[-4000:])
    test.assertTrue(shown, "commands shown: %r; log:\n%s"
                    % (displayed(test, prefix), test.log_of(test.process)[-4000:]))
    return took


class Downloads(PageFixture):
    """A wall screen downloads nothing, whoever asks and however."""

    start_at_once = False
    maxDiff = None  # a file changed shows whole

    def setUp(self):
        super().setUp()
        # The user's home, with files a download named alike would replace or
        # remove, and its download folder (the home itself when the user's
        # folders are not set up, as here).
        self.home = os.path.join(self.folder, "home")
        os.makedirs(os.path.join(self.home, "Downloads"))
        for name, text in (("notes.txt", "the user's notes"), (".bashrc", "the user's shell"),
                           ("Downloads/notes.txt", "notes downloaded before")):
            with open(os.path.join(self.home, name), "w") as f:
                f.write(text)
        self.env["HOME"] = self.home
        self.site.pages["/download.html"] = DOWNLOAD_FRAME
        self.site.answers.update(DOWNLOAD_ANSWERS)
        self.process = self.start(1)
        self.wait_pipe(self.process, "WallPipe1")
        self.site.release("loaded")
        self.wait_record("program", "library loaded")

    def files(self):
        """The home's files with their contents, and every file anywhere in
        the test's folder whose name a suggested name could have become."""
        home = {}
        for root, folders, names in os.walk(self.home):
            # The session bus started for the program leaves its address here.
            if root == self.home and ".dbus" in folders:
                folders.remove(".dbus")
            for name in names:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    home[os.path.relpath(path, self.home)] = f.read()
        alike = sorted(os.path.join(root, name) for root, _, names in os.walk(self.folder) for name in names
                       if any(part in name for part in ("notes", "escape", "bashrc", "blob")))
        return home, alike

    def test_no_download_is_made_from_a_frame_or_the_page(self):
        before = self.files()

        def refused():
            lines = [line for line in self.log_of(self.process).splitlines() if REFUSED in line]
            return {how for how, mark in DOWNLOAD_WAYS.items() if any(mark in line for line in lines)}
        frames = set(DOWNLOAD_WAYS) - {"page"}
        for how in sorted(frames):
            self.command("FRAME," + self.site.url("/download.html?how=" + how))
        wait_for(lambda: refused() >= frames or self.process.poll() is not None, START_ALLOWANCE)
        # Then the page itself (a load of the top would stop the frames' loads).
        self.command("GO," + self.site.url("/files/page-notes"))
        wait_for(lambda: refused() == set(DOWNLOAD_WAYS) or self.process.poll() is not None, START_ALLOWANCE)
        # Nothing on disk changed: no file made, replaced or removed.
        self.assertEqual(self.files(), before)
        self.assertEqual(len(self.records("download frame", "trying")), len(frames))
        self.assertEqual(refused(), set(DOWNLOAD_WAYS), self.log_of(self.process))
        # The page stayed, and the wall's next command reaches it.
        self.reaches_the_programs_page("PING,after the downloads")
        self.assertEqual(self.files(), before)
        self.assertEqual(self.library_loads(), 1)


class BusyFrame(PageFixture):
    """Whatever a frame runs, the wall's next commands reach the program's page."""

    def setUp(self):
        super().setUp()
        self.site.pages["/busy.html"] = BUSY_FRAME
        self.site.release("loaded")
        self.wait_record("program", "library loaded")

    def test_a_frame_that_never_yields_holds_the_screen_for_a_bounded_time(self):
        for how in ("spin", "alerts"):
            with self.subTest(how):
                loads = self.library_loads()
                took = commands_pass_a_busy_frame(self, how, BUSY_ALLOWANCE)
                print("%s: the commands reached the page after %.1f s" % (how, took), file=sys.stderr)
                # The page came back in a new process.
                self.assertGreater(self.library_loads(), loads)
        self.assertEqual(self.log_count("the page does not answer"), 2, self.log_of(self.process)[-4000:])


    def test_a_chooser_left_open_by_a_page_whose_process_ended_holds_nothing(self):
        # A control's chooser is open when the page's process ends; the page
        # comes back in a new process while the chooser stays open.
        self.command("CHOOSE," + self.folder)
        title = "^Pick a folder$"
        def chooser_open():
            return self.x("xdotool", "search", "--onlyvisible", "--name", title).stdout.strip()
        self.assertTrue(wait_for(lambda: chooser_open() or self.process.poll() is not None, START_ALLOWANCE),
                        "no chooser; log:\n" + self.log_of(self.process))
        self.site.release("chosen")
        for pid in self.web_processes():
            os.kill(pid, signal.SIGKILL)
        self.wait_record("program", "library loaded", 2)
        # The command had not finished when its page went: the page that
        # came back gets it again.
        self.wait_record("program", "choose again")
        # The page that came back is bounded as any page: a frame of another
        # origin that never yields there holds it for a bounded time.
        commands_pass_a_busy_frame(self, "spin", BUSY_ALLOWANCE)
        self.assertEqual(self.log_count("the page does not answer"), 1, self.log_of(self.process)[-4000:])
        self.assertTrue(chooser_open(), "the chooser went before it was closed")
        # The chooser is closed: its answer, for a page that is gone, goes nowhere.
        gone = "the answer to a request of a page that is gone goes nowhere"
        def closed():
            if self.log_count(gone) or self.process.poll() is not None:
                return True
            self.x("xdotool", "search", "--onlyvisible", "--name", title, "windowfocus", "key", "Escape")
            return wait_for(lambda: self.log_count(gone), 2)
        self.assertTrue(wait_for(closed, START_ALLOWANCE, 0), "no answer went nowhere; log:\n"
                        + self.log_of(self.process)[-4000:])
        self.reaches_the_programs_page("PING,after the chooser")
        self.assertIsNone(self.process.poll(), self.log_of(self.process)[-4000:])
        self.assertNotIn("CRITICAL", self.log_of(self.process))
        # The chooser's page got no answer: it was gone.
        self.assertEqual(self.records("program", "chosen"), [])
        self.assertEqual(len(self.records("program", "choose again")), 1)

    def test_a_page_waiting_for_a_person_at_a_chooser_is_not_ended(self):
        # The page's script waits for a control's member, which waits for the
        # person at the screen: the page answers nothing meanwhile, and is not
        # to blame for it.
        self.command("CHOOSE," + self.folder)
        title = "^Pick a folder$"
        self.assertTrue(wait_for(lambda: self.x("xdotool", "search", "--onlyvisible", "--name", title).stdout.strip()
                                 or self.process.poll() is not None, START_ALLOWANCE),
                        "no chooser; log:\n" + self.log_of(self.process))
        # Someone slower to answer than any page is given.
        time.sleep(15)

        def cancelled():
            if self.records("program", "chosen") or self.process.poll() is not None:
                return True
            self.x("xdotool", "search", "--onlyvisible", "--name", title, "windowfocus", "key", "Escape")
            return wait_for(lambda: self.records("program", "chosen"), 2)
        self.assertTrue(wait_for(cancelled, START_ALLOWANCE, 0), "the chooser stayed; log:\n"
                        + self.log_of(self.process)[-4000:])
        self.assertIsNone(self.process.poll(), self.log_of(self.process)[-4000:])
        self.assertEqual(self.records("program", "chosen")[0]["folder"], "")
        self.assertEqual(self.log_count("the page does not answer"), 0)
        self.reaches_the_programs_page("PING,after the chooser")
        self.assertEqual(self.library_loads(), 1)


class Choosers(PageFixture):
    """A wall screen opens no chooser or menu of the view's own, whoever asks."""

    def setUp(self):
        super().setUp()
        self.site.pages["/choosers.html"] = CHOOSER_FRAME
        self.site.release("loaded")
        self.wait_record("program", "library loaded")

    def test_a_frame_of_another_origin_opens_no_chooser_or_menu(self):
        self.command("GESTURE," + self.site.url("/choosers.html"))
        self.wait_record("chooser frame", "ready")
        for kind, x, y, button, refused in CHOOSER_CLICKS:
            with self.subTest(kind):
                before = self.log_count(refused)
                asked = len(self.records("chooser frame", kind))

                def clicked():
                    if len(self.records("chooser frame", kind)) > asked or self.process.poll() is not None:
                        return True
                    self.x("xdotool", "mousemove", str(x), str(y), "click", button)
                    return wait_for(lambda: len(self.records("chooser frame", kind)) > asked, 2)
                self.assertTrue(wait_for(clicked, START_ALLOWANCE, 0), "the click never reached the frame")
                self.assertTrue(wait_for(lambda: self.log_count(refused) > before
                                         or self.process.poll() is not None, START_ALLOWANCE),
                                "not refused; log:\n" + self.log_of(self.process)[-4000:])
                # Nothing of the view's own is shown over the screen.
                shown = self.x("xdotool", "search", "--onlyvisible", "--name", CHOOSER_TITLES).stdout.strip()
                self.assertEqual(shown, "")
                self.reaches_the_programs_page("PING," + kind.replace(" ", "-"))
        self.assertEqual(self.library_loads(), 1)

    def test_a_frame_of_another_origin_that_asks_for_a_login_gets_no_login_form(self):
        refused = "a wall screen asks no one to log in: refused 127.0.0.1"
        self.command("GESTURE," + self.site.url("/login"))
        self.assertTrue(wait_for(lambda: self.log_count(refused) > 0 or self.process.poll() is not None,
                                 START_ALLOWANCE), "not refused; log:\n" + self.log_of(self.process)[-4000:])
        self.reaches_the_programs_page("PING,after the login")
        self.assertEqual(self.library_loads(), 1)


def share(shot, box, colour):
    points = controls.inside_points(box)
    return sum(1 for p in points if all(abs(a - b) <= 32 for a, b in zip(shot.pixel(*p), colour))) / len(points)


class ViewPopups(PageFixture):
    """A frame of another origin over a live camera opens no popup of the
    view's own over it, and takes no screen for its element."""

    def setUp(self):
        super().setUp()
        self.site.pages["/popups.html"] = POPUP_FRAME
        self.site.release("loaded")
        # The camera's time code handler in the page returns at once.
        self.site.release("release")
        self.wait_record("program", "library loaded")
        source = "color=c=0x%02X%02X%02X:size=160x120:rate=10" % CAMERA_COLOUR
        port = controls.mjpeg_camera(self, source, ("-q:v", "2"))[1]
        self.command("VIEWER,%d" % port)
        self.assertNotIn("threw", str(self.wait_record("program", "viewer")[0]["connect"]))
        # The picture, under the control's title bar and between its letterbox bands.
        self.assertTrue(wait_for(lambda: self.camera_share() >= 0.3 or self.process.poll() is not None,
                                 START_ALLOWANCE, 0.2), "the camera never showed; log:\n" + self.log_of(self.process))
        self.command("GESTURE," + self.site.url("/popups.html"))
        self.wait_record("popup frame", "ready")
        self.shown = self.camera_share()
        # The page's background, as the screen shows it now.
        shot = controls.Screen(self)
        self.page_colour = shot.pixel(PAGE_PROBE[0] + 10, PAGE_PROBE[1] + 10)

    def camera_share(self):
        shot = controls.Screen(self)
        return share(shot, CAMERA_BOX, CAMERA_COLOUR) if shot.data is not None else 0.0

    def stays(self, refused, what, told=True):
        """The camera's picture stays whole while the request is refused, and for a while after.
        Unless told is false, the program says it refused the request."""
        covered = lambda: self.camera_share() < self.shown - 0.1  # noqa: E731
        if told:
            wait_for(lambda: self.log_count(refused) > 0 or covered() or self.process.poll() is not None,
                     START_ALLOWANCE)
        seen = []
        for _ in range(6):
            seen.append(self.camera_share())
            time.sleep(0.5)
        if min(seen) < self.shown - 0.1:
            self.keep_screenshot("vantrel-popup-%s.png" % what.replace(" ", "-"))
        self.assertGreaterEqual(min(seen), self.shown - 0.1, "%s over the camera: its share of the probe %r, "
                                "%.2f before" % (what, seen, self.shown))
        if told:
            self.assertGreater(self.log_count(refused), 0, "%s not refused; frame: %r; log:\n%s"
                               % (what, self.records("popup frame"), self.log_of(self.process)[-4000:]))
        self.assertIsNone(self.process.poll(), self.log_of(self.process)[-4000:])

    def keep_screenshot(self, name):
        controls.ControlsFixture.keep_screenshot(self, name)

    def test_a_frame_opens_no_suggestion_list_over_a_camera(self):
        # The list's arrow, at the right end of the field.
        self.click_until("popup frame", "list asked", 380, 17)
        self.stays("a wall screen opens no list: refused the view's suggestion list", "suggestion list")
        # Typing in the field asks for the list again: it stays refused.
        self.x("xdotool", "type", "--delay", "50", "sugg")
        self.assertTrue(wait_for(lambda: self.log_count("refused the view's suggestion list") > 1
                                 or self.process.poll() is not None, START_ALLOWANCE),
                        self.log_of(self.process)[-4000:])
        self.stays("a wall screen opens no list: refused the view's suggestion list", "suggestion list typed")
        self.reaches_the_programs_page("PING,after the list")
        self.assertEqual(self.library_loads(), 1)

    def test_a_frame_opens_no_emoji_chooser_over_a_camera(self):
        # A click into the frame's text field (beside the camera), then the chooser's keys.
        self.click_until("popup frame", "text focused", 300, 45)
        asked = len(self.records("popup frame", "emoji asked"))

        def keyed():
            if len(self.records("popup frame", "emoji asked")) > asked or self.process.poll() is not None:
                return True
            self.x("xdotool", "mousemove", "300", "45", "click", "1", "key", "ctrl+period")
            return wait_for(lambda: len(self.records("popup frame", "emoji asked")) > asked, 2)
        self.assertTrue(wait_for(keyed, START_ALLOWANCE, 0), "the keys never reached the frame")
        self.stays("a wall screen opens no chooser: refused the view's emoji chooser", "emoji chooser")
        self.reaches_the_programs_page("PING,after the emoji chooser")
        self.assertEqual(self.library_loads(), 1)

    def test_a_frame_takes_no_screen_for_its_element(self):
        before = len(self.records("popup frame", "whole screen"))
        self.click_until("popup frame", "whole screen asked", 300, 245)
        answer = self.wait_record("popup frame", "whole screen", before + 1)[-1]

        # The frame's document has no element in full screen: the request was
        # refused, or the element it had for a moment has left it.
        def left():
            changes = self.records("popup frame", "whole screen changed")
            if answer["how"] != "granted":
                return not changes or changes[-1]["element"] == "null"
            return len(changes) >= 2 and changes[-1]["element"] == "null"
        self.assertTrue(wait_for(left, START_ALLOWANCE), "the frame's element kept the screen: %r"
                        % self.records("popup frame"))
        # The page's layout stays: the frame's colour is nowhere outside its box.
        seen = []

        def page_shown():
            shot = controls.Screen(self)
            seen[:] = [share(shot, PAGE_PROBE, self.page_colour), share(shot, PAGE_PROBE, (0xE0, 0x10, 0xE0))]
            return seen[0] >= 0.95 and seen[1] < 0.05
        if not wait_for(page_shown, START_ALLOWANCE, 0.5):
            self.keep_screenshot("vantrel-popup-full-screen-page.png")
            self.fail("the frame's element took the page: page %.2f, the frame's colour %.2f" % tuple(seen))
        # The view itself refuses a request it finds no user's gesture for
        # (one a loaded machine delivered late): the program is then never asked.
        self.stays("a wall screen is the page's alone: refused a document's full screen", "full screen",
                   told=answer["how"] == "granted")
        self.reaches_the_programs_page("PING,after the full screen")
        self.assertEqual(self.library_loads(), 1)


class SlowAnswers(PageFixture):
    """Time the program itself takes to answer its page is no silence of the page's."""

    def setUp(self):
        super().setUp()
        self.site.release("loaded")
        self.wait_record("program", "library loaded")
        # A server that drops every connection attempt: it never accepts, and
        # once its queue is full the system drops each new attempt unanswered.
        self.dropping = tcp_peer.listen(backlog=0)
        self.addCleanup(self.dropping.close)
        address = self.dropping.getsockname()
        while True:
            waiting = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(waiting.close)
            waiting.settimeout(1)
            try:
                waiting.connect(address)
            except socket.timeout:
                break

    def test_releases_the_program_takes_long_to_answer_do_not_end_the_page(self):
        # Four utility controls whose searches are connecting go in one
        # command: each release waits for its search, seconds each.
        url = "http://127.0.0.1:%d/events" % tcp_peer.port(self.dropping)
        self.command("SEARCHES,%s|4" % url)
        ended = "the page does not answer"
        wait_for(lambda: self.records("program", "searches released") or self.log_count(ended)
                 or self.process.poll() is not None, 4 * BUSY_ALLOWANCE)
        self.assertEqual(self.log_count(ended), 0, self.log_of(self.process)[-4000:])
        released = self.wait_record("program", "searches released")[0]
        print("the four releases took %.1f s" % (released["ms"] / 1000.0), file=sys.stderr)
        self.assertEqual(self.log_count("the page does not answer"), 0, self.log_of(self.process)[-4000:])
        self.reaches_the_programs_page("PING,after the releases")
        self.assertEqual(self.log_count("the page does not answer"), 0, self.log_of(self.process)[-4000:])
        self.assertEqual(self.library_loads(), 1)


class HeldProgram(PageFixture):
    """Time the page waits for the program counts as the program's from when
    the page asked, also while its request waits for the program, held by
    other work."""

    def setUp(self):
        super().setUp()
        self.site.release("loaded")
        self.wait_record("program", "library loaded")

    def main_thread_waits(self):
        """Whether the program's main thread waits in its loop for work (not
        in the middle of an answer)."""
        try:
            with open("/proc/%d/task/%d/syscall" % (self.process.pid, self.process.pid)) as f:
                return f.read().split()[0] in LOOP_WAITS
        except (OSError, IndexError):
            return False

    def test_requests_that_wait_for_a_held_program_do_not_end_the_page(self):
        if platform.machine() != "x86_64":
            self.skipTest("the loop's wait is told by its x86-64 system call numbers")
        # The page asks the program all the time for 30 s, in one task: the
        # watch's question waits behind its requests. Meanwhile the program
        # is held most of the time, again and again, each time between two
        # answers, as other work of its main thread holds it: the page's
        # next request waits for it before it is taken.
        self.command("ASKING,%d" % (ASKING_SECONDS * 1000))
        self.wait_record("program", "asking")
        ended = "the page does not answer"
        until = time.monotonic() + ASKING_SECONDS
        held = 0.0
        while time.monotonic() < until and not self.records("program", "asked") and self.process.poll() is None:
            if not self.main_thread_waits():
                continue
            os.kill(self.process.pid, signal.SIGSTOP)
            try:
                time.sleep(HOLD)  # the hold itself, not a wait for anything
                held += HOLD
            finally:
                os.kill(self.process.pid, signal.SIGCONT)
            time.sleep(RUN)
        print("the program was held %.1f s" % held, file=sys.stderr)
        wait_for(lambda: self.records("program", "asked") or self.log_count(ended)
                 or self.process.poll() is not None, 4 * BUSY_ALLOWANCE)
        self.assertEqual(self.log_count(ended), 0, self.log_of(self.process)[-4000:])
        print("the page asked %d times" % self.wait_record("program", "asked")[0]["count"], file=sys.stderr)
        self.reaches_the_programs_page("PING,after the holds")
        self.assertEqual(self.log_count(ended), 0, self.log_of(self.process)[-4000:])
        self.assertEqual(self.library_loads(), 1)


class UnfinishedCommand(PageFixture):
    """A command whose page was ended before the page's function returned
    from it goes to the next page, once."""

    def setUp(self):
        super().setUp()
        self.site.release("loaded")
        self.wait_record("program", "library loaded")

    def test_a_command_whose_page_went_before_it_finished_goes_to_the_next_page_once(self):
        self.command("UNFINISHED,")
        self.wait_record("program", "running")
        # The next run of the command finishes.
        self.site.release("finish")
        ended = self.web_processes()
        self.assertTrue(ended, "no web process found")
        for pid in ended:
            os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: self.records("program", "finished") or self.process.poll() is not None,
                                 START_ALLOWANCE), "the command was not given again; records: %r; log:\n%s"
                        % (self.records(), self.log_of(self.process)[-4000:]))
        self.reaches_the_programs_page("PING,after")
        self.assertEqual([r["finish"] for r in self.records("program", "running")], [False, True])
        self.assertEqual(len(self.records("program", "finished")), 1)
        self.assertEqual(displayed(self, "PING,"), ["PING,after"])
        self.assertEqual(self.log_count("the next page gets it again"), 1, self.log_of(self.process)[-4000:])
        self.assertEqual(self.library_loads(), 2)


class TakenTop(PageFixture):
    """While a frame of another origin takes the top on every load of the
    program's page, each command reaches the page exactly once."""

    start_at_once = False

    def setUp(self):
        super().setUp()
        library = os.path.join(self.host, "webroot", "Vantrel", "library", "libraries.js")
        with open(library, "a") as f:
            f.write(TAKEOVER_ON_EVERY_LOAD)
        self.site.pages["/takeover.html"] = lambda: QUIET_FRAME if "stop" in self.site.released else TAKEOVER_FRAME
        self.site.release("loaded")
        self.process = self.start(1)
        self.wait_pipe(self.process, "WallPipe1")

    def takeovers(self):
        return len([r for r in self.records("foreign page", "loaded") if r["search"] == "?route=takeover"])

    def test_each_command_reaches_the_page_once(self):
        # A click now and then over the window, as a person at the screen
        # would: each takes the top while the program's page is shown.
        clicking = threading.Event()

        def click():
            while not clicking.wait(0.15) and self.process.poll() is None:
                self.x("xdotool", "mousemove", "640", "512", "click", "1")
        clicker = threading.Thread(target=click, daemon=True)
        clicker.start()
        self.addCleanup(clicker.join, 30)
        self.addCleanup(clicking.set)
        self.assertTrue(wait_for(lambda: self.takeovers() > 0 or self.process.poll() is not None, START_ALLOWANCE),
                        "the frame never took the top; log:\n" + self.log_of(self.process))
        # Commands waiting all the while, so that one is on its way whenever
        # the top is taken, until the top was taken often enough.
        texts = []
        first = self.takeovers()
        deadline = time.monotonic() + 4 * BUSY_ALLOWANCE
        while self.takeovers() < first + TAKEOVERS and self.process.poll() is None and time.monotonic() < deadline:
            if len(texts) - len(set(displayed(self, "PING,"))) < COMMANDS_WAITING:
                for _ in range(COMMANDS_WAITING):
                    texts.append("PING,%d" % len(texts))
                    self.command(texts[-1])
            time.sleep(0.05)
        self.assertGreaterEqual(self.takeovers(), first + TAKEOVERS, self.log_of(self.process)[-4000:])
        self.assertTrue(wait_for(lambda: set(displayed(self, "PING,")) >= set(texts)
                                 or self.process.poll() is not None, 4 * BUSY_ALLOWANCE),
                        "commands lost; log:\n" + self.log_of(self.process)[-4000:])
        clicking.set()
        self.site.release("stop")
        # In order: once the last arrived, every earlier one had.
        self.reaches_the_programs_page("PING,last")
        counts = collections.Counter(displayed(self, "PING,"))
        print("%d takeovers, %d loads of the program's page" % (self.takeovers(), self.library_loads()),
              file=sys.stderr)
        self.assertEqual({text: n for text, n in counts.items() if n != 1}, {},
                         "commands not shown once; log:\n" + self.log_of(self.process)[-4000:])
        self.assertEqual(sorted(counts), sorted(texts + ["PING,last"]))


if __name__ == "__main__":
    vantrel_test.VANTREL, vantrel_test.SHOTS = sys.argv[1], sys.argv[2]
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)
