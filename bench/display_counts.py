#!/usr/bin/python3
"""The display benchmark's counts (bench/display_sixteen.sh), read where
nothing is dropped, and what it says of a round's first pictures.

    display_counts.py sample LOG
        The display program's debug log (DORIVAN_DEBUG) now: "moment ended
        handle:painted:taken ...": the times the page's process ended (the
        program loads the page again), and every control that painted a
        picture, from its last line "vantrel: control N painted picture M of
        T taken in" (T: every picture the control presented, whether or not
        the presenter put it).
    display_counts.py window BEFORE AFTER [CONTROLS]
        The last page's controls between two samples: "drawn r1 ... rN" and
        "taken r1 ... rN" (pictures a second each), or "problem <why>".
    display_counts.py first FILE BOUND
        The screen watcher's output (bench/display_first_pictures.py):
        "<seconds> after <seconds> s (tiles <low>-<high>)" once every tile
        showed a picture, "- <which tiles> showed no picture within BOUND s",
        or "? <why>" when the watcher said nothing.

The program numbers its controls on from 1 and never again from the start,
so a page loaded again makes controls of higher handles, one after another:
the last page's are the CONTROLS (16) highest handles seen, and they follow
each other. A handle above them at the end, or the page's process ended
between the samples, means the page was made again during the window.
"""
import re
import sys
import time

PAINTED = re.compile(r"vantrel: control (\d+) painted picture (\d+) of (\d+) taken in")
# Said the moment the page's process is gone, whatever ended it; the page is
# loaded again.
PAGE_ENDED = "vantrel: the page's process ended"


def read_log(text):
    """{handle: (painted, taken)}, each control's last line."""
    last = {}
    for m in PAINTED.finditer(text):
        last[int(m.group(1))] = (int(m.group(2)), int(m.group(3)))
    return last


def format_sample(moment, text):
    """The sample of a log's text read at `moment`."""
    return "%.3f %d" % (moment, text.count(PAGE_ENDED)) + "".join(
        " %d:%d:%d" % (h, p, t) for h, (p, t) in sorted(read_log(text).items()))


def parse_sample(text):
    fields = text.split()
    counts = {}
    for field in fields[2:]:
        h, p, t = (int(v) for v in field.split(":"))
        counts[h] = (p, t)
    return float(fields[0]), int(fields[1]), counts


def window(before, after, controls=16):
    """(drawn rates, taken rates) of the last page's controls, or a problem."""
    start, ended_before, first = parse_sample(before)
    end, ended_after, last = parse_sample(after)
    if not first:
        return "the display program said no picture it painted (DORIVAN_DEBUG lines) by the start"
    handles = sorted(first)[-controls:]
    if len(handles) < controls:
        return "%d of %d controls painted a picture by the start" % (len(handles), controls)
    if handles[-1] - handles[0] != controls - 1:
        # The last page's controls follow each other: one missing among them
        # had painted nothing yet, and an older page's filled its place.
        quiet = [h for h in range(handles[-1] - controls + 1, handles[-1] + 1) if h not in first]
        return "control%s %s of the last page painted no picture by the start" % (
            "s" if len(quiet) > 1 else "", ", ".join(str(h) for h in quiet))
    if ended_after != ended_before:
        return "the page's process ended during the measurement (the program loads the page again)"
    if max(last, default=0) > handles[-1]:
        return "the page was made again during the measurement (controls %d and on)" % (handles[-1] + 1)
    span = end - start
    if span <= 0:
        return "no time between the samples"
    drawn, taken = [], []
    for h in handles:
        p0, t0 = first[h]
        p1, t1 = last.get(h, first[h])
        drawn.append((p1 - p0) / span)
        taken.append((t1 - t0) / span)
    return drawn, taken


def first_pictures(text, bound):
    """The round's first pictures, as "value phrase" (see the module's text)."""
    lines = [line for line in text.splitlines() if line.startswith("first ")]
    if not lines:
        return "? the screen watcher gave no result"
    tiles = lines[-1].split()[1:]
    late = [i + 1 for i, t in enumerate(tiles) if t == "-"]
    if late:
        which = ("tile %d" % late[0] if len(late) == 1 else
                 "tiles %s and %d" % (", ".join(str(t) for t in late[:-1]), late[-1]))
        return "- %s of %d showed no picture within %s s" % (which, len(tiles), bound)
    seconds = [float(t) for t in tiles]
    return "%.2f after %.2f s (tiles %.2f-%.2f)" % (max(seconds), max(seconds), min(seconds), max(seconds))


def main(argv):
    if len(argv) >= 2 and argv[0] == "sample":
        with open(argv[1], errors="replace") as log:
            print(format_sample(time.monotonic(), log.read()))
        return 0
    if len(argv) in (3, 4) and argv[0] == "window":
        got = window(argv[1], argv[2], int(argv[3]) if len(argv) == 4 else 16)
        if isinstance(got, str):
            print("problem " + got)
        else:
            print("drawn " + " ".join("%.1f" % r for r in got[0]))
            print("taken " + " ".join("%.1f" % r for r in got[1]))
        return 0
    if len(argv) == 3 and argv[0] == "first":
        try:
            with open(argv[1], errors="replace") as f:
                text = f.read()
        except OSError:
            text = ""
        print(first_pictures(text, argv[2]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
