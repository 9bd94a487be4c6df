#!/usr/bin/python3
# Each control's picture reaches the screen in its element's place and only
# there, under the controls of later elements: two cameras of one colour each
# (ffmpeg's MJPEG server) on the test library's page (controls_library.js),
# the second moved over the first, the first grown, then moved after the
# second in the page; the screen read back under Xvfb.
#
#   vantrel_picture_test.py <vantrel> <screenshot folder> [unittest names...]
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vantrel_controls_test as controls  # noqa: E402
import vantrel_test  # noqa: E402
from vantrel_test import START_ALLOWANCE, wait_for  # noqa: E402

FIRST = (0x20, 0xC0, 0x20)
SECOND = (0x20, 0x40, 0xE0)
COVER = (0xFF, 0xFF, 0xFF)  # page content the placement scenes lay over a camera
PLACEMENT_LIBRARY = os.path.join(HERE, "placement_library.js")


def colour_camera(test, colour):
    """ffmpeg's MJPEG server with a picture of one colour: one client, ends when it leaves."""
    source = "color=c=0x%02X%02X%02X:size=320x240:rate=10" % colour
    return controls.mjpeg_camera(test, source, ("-q:v", "2"))[1]


def near(pixel, colour):
    return all(abs(a - b) <= 24 for a, b in zip(pixel, colour))


def points(box, inset=12, step=8):
    x, y, w, h = box
    return [(px, py) for py in range(y + inset, y + h - inset, step) for px in range(x + inset, x + w - inset, step)]


class PicturePlaces(controls.ControlsFixture):
    """Each region of the screen belongs to one owner: a camera, whose
    control shows its picture there (with its title bar and letterbox bands,
    but nothing of the page or of the other camera), or the page."""

    def judge(self, shot, expected):
        verdicts = {}
        for name, box, owner in expected:
            inside = points(box)

            def share(colour):
                return sum(1 for p in inside if near(shot.pixel(*p), colour)) / len(inside)
            page, first, second, cover = share(controls.BACKGROUND), share(FIRST), share(SECOND), share(COVER)
            if owner == "page":
                verdicts[name] = (page >= 0.95, "page %.2f" % page)
            elif owner == "cover":
                verdicts[name] = (cover >= 0.95, "page content %.2f, cameras %.2f" % (cover, first + second))
            else:
                own, other = (first, second) if owner == "cam1" else (second, first)
                verdicts[name] = (own >= 0.3 and other <= 0.02 and page <= 0.02 and cover <= 0.02,
                                  "own %.2f, other camera %.2f, page %.2f, page content %.2f"
                                  % (own, other, page, cover))
        return verdicts

    def wait_regions(self, expected, what):
        verdicts = {}

        def right():
            shot = controls.Screen(self)
            if shot.data is None:
                return False
            verdicts.update(self.judge(shot, expected))
            return all(good for good, _ in verdicts.values())
        if not wait_for(right, START_ALLOWANCE, step=0.2):
            self.keep_screenshot("vantrel-picture-failed-%s.png" % what.replace(" ", "-"))
            self.fail("%s: %r" % (what, {name: seen for name, (good, seen) in verdicts.items() if not good}))

    def two_cameras_laid_out(self):
        """The program on screen 1 with the two single-colour cameras, laid out by the page; its process."""
        first = colour_camera(self, FIRST)
        second = colour_camera(self, SECOND)
        process = self.start(1)
        self.wait_pipe(process, "WallPipe1")
        self.send("WallPipe1", "SET," + controls.screen_config([(1, "mjpeg", first, "/cam.mjpg"),
                                                                 (2, "mjpeg", second, "/cam.mjpg")]))
        self.wait_record("laid out")
        return process

    def test_pictures_stay_in_their_places_under_later_elements(self):
        process = self.two_cameras_laid_out()

        # Side by side: each picture in its own box, the page around and between them.
        page = "page"
        self.wait_regions([("cam1", (40, 40, 320, 240), "cam1"), ("cam2", (440, 40, 320, 240), "cam2"),
                           ("between", (362, 40, 76, 240), page), ("below", (40, 290, 720, 200), page),
                           ("right", (770, 40, 500, 240), page)], "side by side")

        # The second element moved over the first: where they meet, the
        # later element's picture lies on top; the first keeps the rest of its
        # box, and nothing of either shows beyond the two boxes.
        self.command("MOVE,cam2,200,120,320,240")
        self.wait_regions([("cam1 alone", (40, 40, 320, 78), "cam1"), ("cam1 left", (40, 40, 158, 240), "cam1"),
                           ("overlap", (200, 120, 160, 160), "cam2"), ("cam2 alone", (362, 120, 158, 240), "cam2"),
                           ("cam2 below", (200, 282, 320, 78), "cam2"), ("old place", (530, 40, 230, 78), page),
                           ("right", (530, 120, 700, 240), page), ("below", (40, 370, 720, 200), page),
                           ("left below", (40, 290, 150, 70), page)], "overlapping")
        self.keep_screenshot("vantrel-picture-overlap.png")

        # Made larger, the first stays below the second and inside its new box.
        self.command("MOVE,cam1,20,20,400,300")
        self.wait_regions([("cam1", (20, 20, 400, 98), "cam1"), ("cam1 left", (20, 20, 178, 300), "cam1"),
                           ("overlap", (200, 120, 220, 200), "cam2"), ("cam2 alone", (422, 120, 98, 240), "cam2"),
                           ("right", (530, 20, 700, 90), page), ("below", (20, 370, 170, 200), page)], "grown")

        # Its element moved after the other's in the page: now it lies on top.
        self.command("LAST,cam1")
        self.wait_regions([("cam1", (20, 20, 400, 300), "cam1"), ("cam2 right", (422, 120, 98, 240), "cam2"),
                           ("cam2 below", (200, 322, 320, 38), "cam2"), ("right", (530, 20, 700, 90), page)],
                          "first on top")
        self.assertIsNone(process.poll(), self.log_of(process))


class PartsShown(PicturePlaces):
    """A camera's picture shows where the page shows its element and nowhere
    else: clipped by the boxes around it, moved and sized by their zoom,
    under what the page stacks above it (page content, a dialog, another
    control), cut by its clip-path, gone when the element is transparent."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.host, "webroot", "Vantrel", "library", "libraries.js"), "a") as f:
            with open(PLACEMENT_LIBRARY) as extra:
                f.write("\n" + extra.read())

    def scenes(self, table):
        process = self.two_cameras_laid_out()
        self.wait_regions([("cam1", (40, 40, 320, 240), "cam1"), ("cam2", (440, 40, 320, 240), "cam2")], "start")
        for scene, expected in table:
            with self.subTest(scene=scene):
                self.command("SCENE," + scene)
                self.wait_regions(expected, scene)
                self.keep_screenshot("vantrel-parts-%s.png" % scene)
        # Back in plain boxes, each picture is whole again.
        self.command("RESET")
        self.wait_regions([("cam1", (40, 40, 320, 240), "cam1"), ("cam2", (440, 40, 320, 240), "cam2"),
                           ("between", (362, 40, 76, 240), "page")], "reset")
        self.assertIsNone(process.poll(), self.log_of(process))

    def test_boxes_that_clip_scroll_and_zoom(self):
        cam2 = ("cam2", (440, 40, 320, 240), "cam2")
        self.scenes([
            ("overflow", [("shown part", (40, 160, 320, 120), "cam1"), ("below the box", (40, 280, 320, 120), "page"),
                          ("box top", (40, 40, 320, 120), "page"), cam2]),
            ("scrolled", [("above the box", (440, 180, 320, 120), "page"), ("in the box", (440, 300, 290, 120), "cam2"),
                          ("box below", (440, 420, 290, 120), "page"), ("cam1", (40, 40, 320, 240), "cam1")]),
            ("zoomed", [("zoomed box", (100, 100, 400, 300), "cam1"), ("left", (20, 40, 78, 400), "page"),
                        ("right", (502, 100, 200, 300), "page"), ("below", (100, 402, 400, 120), "page"),
                        ("cam2", (800, 600, 320, 240), "cam2")]),
            ("untold", [("moved", (40, 400, 320, 240), "cam1"), ("old place", (40, 40, 320, 240), "page"), cam2]),
        ])

    def test_what_the_page_stacks_above_a_control(self):
        cam2 = ("cam2", (440, 40, 320, 240), "cam2")
        self.scenes([
            ("zindex", [("cam1 alone", (40, 40, 158, 240), "cam1"), ("overlap", (200, 120, 160, 160), "cam1"),
                        ("cam2 right", (362, 120, 158, 240), "cam2"), ("cam2 below", (200, 282, 320, 78), "cam2")]),
            ("cover", [("div", (100, 100, 120, 80), "cover"), ("cam1 left", (40, 40, 58, 240), "cam1"),
                       ("cam1 right", (222, 40, 138, 240), "cam1"), ("cam1 below", (40, 182, 320, 98), "cam1"), cam2]),
            ("dialog", [("dialog", (150, 120, 200, 100), "cover"), ("cam1 left", (40, 40, 108, 240), "cam1"),
                        ("cam1 below", (40, 222, 320, 58), "cam1"), ("beside", (362, 40, 76, 240), "page"), cam2]),
            ("clippath", [("shown half", (40, 40, 160, 240), "cam1"), ("clipped half", (200, 40, 160, 240), "page"),
                          cam2]),
            ("transparent", [("cam1", (40, 40, 320, 240), "page"), cam2]),
            ("untoldcover", [("div", (100, 100, 120, 80), "cover"), ("cam1 left", (40, 40, 58, 240), "cam1"),
                             ("cam1 right", (222, 40, 138, 240), "cam1"), cam2]),
        ])

    def test_a_picture_follows_its_element_after_most_controls_go(self):
        # Many controls shown, then all but two taken from the page while the
        # first moves, in one change: its picture goes to its new box.
        first = colour_camera(self, FIRST)
        second = colour_camera(self, SECOND)
        nobody = controls.free_port()
        extra = [(n, "mjpeg", nobody, "/cam.mjpg") for n in range(3, 17)]
        process = self.start(1)
        self.wait_pipe(process, "WallPipe1")
        self.send("WallPipe1", "SET," + controls.screen_config([(1, "mjpeg", first, "/cam.mjpg"),
                                                                 (2, "mjpeg", second, "/cam.mjpg")] + extra))
        self.wait_record("laid out")
        self.command("CROWD")
        self.wait_regions([("cam1", (40, 40, 320, 240), "cam1"), ("cam2", (440, 40, 320, 240), "cam2")], "crowded")
        self.command("DROP")
        self.wait_regions([("cam1", (440, 400, 320, 240), "cam1"), ("old place", (40, 40, 320, 240), "page"),
                           ("cam2", (440, 40, 320, 240), "cam2")], "dropped")
        self.assertIsNone(process.poll(), self.log_of(process))


RED = (0xFF, 0x00, 0x00)  # what the painting scenes put over cam1
CAM = (100, 100, 480, 270)
FULL = (0, 0, controls.SCREEN[0], controls.SCREEN[1])


class Region:
    """A box of the screen as a grid of pixels, each kept as an RGB triple."""

    def __init__(self, shot, box):
        self.box = box
        x, y, w, h = box
        width = controls.SCREEN[0] * 3
        self.rows = [shot.data[(y + j) * width + x * 3:(y + j) * width + (x + w) * 3] for j in range(h)]

    def pixel(self, i, j):
        row = self.rows[j]
        return row[i * 3], row[i * 3 + 1], row[i * 3 + 2]


def red_mask(region):
    """The pixels of `region` the page paints red, as a set of (i, j)."""
    _, _, w, h = region.box
    return {(i, j) for j in range(h) for i in range(w) if near(region.pixel(i, j), RED)}


def grown_mask(mask, box, by):
    """`mask` and every pixel within `by` of it (a square around each)."""
    _, _, w, h = box
    rows = {}
    for i, j in mask:
        rows.setdefault(j, []).append(i)
    spans = {}
    for j, xs in rows.items():
        for near_j in range(max(0, j - by), min(h, j + by + 1)):
            spans.setdefault(near_j, []).extend((max(0, i - by), min(w, i + by + 1)) for i in xs)
    grown = set()
    for j, pieces in spans.items():
        for start, end in pieces:
            grown.update((i, j) for i in range(start, end))
    return grown


class WhatPaintsAbove(PartsShown):
    """Page content added over a live camera cuts its picture exactly where
    the page paints it: text by its lines, content smaller than the space
    between the points a coarse look tests, content outside its element's
    box (a ::before, overflowing text, an outline, a shadow); everywhere
    else in the box the camera shows as it does with nothing above."""

    MARGIN = 8  # pixels around what the page paints that the cut may take (a line of text is higher than its letters)

    def painted(self, scene, box=CAM, bare="bare"):
        process = self.two_cameras_laid_out()
        # The camera with nothing above: what it shows where nothing is cut.
        self.command("PAINTED," + bare)
        self.wait_regions([("cam1", box, "cam1")], "nothing above")
        reference = controls.Screen(self)
        self.assertIsNotNone(reference.data)
        reference = Region(reference, box)

        # What the page paints there, seen with the camera hidden.
        self.command("PAINTED," + scene)
        self.command("STYLE,cam1,visibility,hidden")
        seen = {}

        def page_alone():
            shot = controls.Screen(self)
            if shot.data is None:
                return False
            region = Region(shot, box)
            seen["red"] = red_mask(region)
            _, _, w, h = box
            return not any(near(region.pixel(i, j), FIRST) for j in range(0, h, 4) for i in range(0, w, 4))
        self.assertTrue(wait_for(page_alone, START_ALLOWANCE, step=0.2), "%s: the camera does not go" % scene)
        red = seen["red"]
        self.assertGreater(len(red), 40, "%s: the page paints no red over the camera" % scene)
        spared = grown_mask(red, box, self.MARGIN)
        _, _, w, h = box
        camera_points = [(i, j) for j in range(0, h, 2) for i in range(0, w, 2) if (i, j) not in spared]

        # Shown again: the page's content where it paints, the camera elsewhere.
        self.command("STYLE,cam1,visibility,visible")
        shown_at = time.monotonic()
        verdict = {}

        def right():
            shot = controls.Screen(self)
            if shot.data is None:
                return False
            region = Region(shot, box)
            content = sum(1 for i, j in red if near(region.pixel(i, j), RED)) / len(red)
            camera = sum(1 for i, j in camera_points
                         if all(abs(a - b) <= 40 for a, b in zip(region.pixel(i, j), reference.pixel(i, j))))
            camera /= len(camera_points)
            verdict.update(content=round(content, 3), camera=round(camera, 3))
            return content >= 0.9 and camera >= 0.97
        for after in (4.0, 12.0):
            with self.subTest(after=after):
                # Within a generous bound, then still so at this time after.
                reached = wait_for(right, START_ALLOWANCE, step=0.2)
                while reached and time.monotonic() < shown_at + after:
                    time.sleep(0.2)
                if not (reached and right()):
                    self.keep_screenshot("vantrel-painted-failed-%s.png" % scene)
                    self.fail("%s, %.0f s after: page content shown %.3f, camera elsewhere %.3f"
                              % (scene, after, verdict.get("content", 0), verdict.get("camera", 0)))
        self.keep_screenshot("vantrel-painted-%s.png" % scene)
        self.assertIsNone(process.poll(), self.log_of(process))

    def test_a_caption_cuts_by_its_lines_of_text(self):
        self.painted("caption")

    def test_a_small_box_between_the_first_looks_points(self):
        self.painted("smallbox")

    def test_a_label_between_the_first_looks_points(self):
        self.painted("label")

    def test_a_small_box_over_a_camera_on_the_whole_screen(self):
        self.painted("fullscreen", FULL, "barefull")

    def test_a_before_box_outside_its_elements_box(self):
        self.painted("before")

    def test_text_overflowing_its_box(self):
        self.painted("overflowing")

    def test_an_outline(self):
        self.painted("outline")

    def test_a_box_shadow(self):
        self.painted("shadow")

    def test_an_outline_under_the_camera_cuts_nothing(self):
        process = self.two_cameras_laid_out()
        self.command("PAINTED,outlinebelow")
        small = (125, 115, 30, 18)
        ring = (246, 176, 168, 88)
        seen = {}

        def judged():
            shot = controls.Screen(self)
            if shot.data is None:
                return False
            shown = red_mask(Region(shot, small))
            seen["ring"] = len(red_mask(Region(shot, ring)))
            return len(shown) >= 0.9 * small[2] * small[3]
        # Once the box above is cut out, the outline below was judged too.
        self.assertTrue(wait_for(judged, START_ALLOWANCE, step=0.2), "the small box above the camera is not shown")
        self.assertEqual(seen["ring"], 0, "the outline under the camera shows over it")
        self.keep_screenshot("vantrel-painted-outlinebelow.png")
        self.assertIsNone(process.poll(), self.log_of(process))


class ScaledScreen(PicturePlaces):
    """On a screen of two device pixels to the page's one (GDK_SCALE=2) the
    picture fills its element's box in the screen's own pixels."""

    def setUp(self):
        super().setUp()
        self.env["GDK_SCALE"] = "2"

    def test_the_picture_fills_its_box_at_twice_the_scale(self):
        process = self.two_cameras_laid_out()
        # cam1's box, 40,40 and 320x240 on the page, is 80,80 and 640x480 on the screen.
        x, y, w, h = 80, 80, 640, 480
        quarters = [("top left", (x, y, w // 2, h // 2)), ("top right", (x + w // 2, y, w // 2, h // 2)),
                    ("bottom left", (x, y + h // 2, w // 2, h // 2)),
                    ("bottom right", (x + w // 2, y + h // 2, w // 2, h // 2)),
                    # Just below the one title bar, drawn in the screen's
                    # pixels: a picture drawn at the page's size and scaled
                    # up has a title bar twice as high there.
                    ("below the title bar", (x + w // 2, y + 20, w // 2 - 40, 24))]
        shares = {}

        def filled():
            shot = controls.Screen(self)
            if shot.data is None:
                return False
            for name, box in quarters:
                inside = points(box, inset=4, step=4)
                shares[name] = round(sum(1 for p in inside if near(shot.pixel(*p), FIRST)) / len(inside), 3)
            # The title bar takes the top of the box; the rest is the picture.
            return all(share >= 0.8 for share in shares.values())
        if not wait_for(filled, START_ALLOWANCE, step=0.2):
            self.keep_screenshot("vantrel-picture-failed-scaled.png")
            self.fail("the picture does not fill its box at scale 2: camera share by quarter %r" % shares)
        self.keep_screenshot("vantrel-picture-scaled.png")
        self.assertIsNone(process.poll(), self.log_of(process))

if __name__ == "__main__":
    vantrel_test.VANTREL, vantrel_test.SHOTS = sys.argv[1], sys.argv[2]
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)
