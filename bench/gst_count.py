#!/usr/bin/python3
"""Runs a GStreamer pipeline to its end and prints how many buffers reached
the element named "sink", so that a benchmark divides by what GStreamer
actually received rather than by what the source meant to send.

    gst_count.py 'souphttpsrc location=... ! multipartdemux ! fakesink name=sink sync=false'
"""
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


def main():
    Gst.init(None)
    pipeline = Gst.parse_launch(sys.argv[1])
    count = 0

    def counted(pad, info):
        nonlocal count
        count += 1
        return Gst.PadProbeReturn.OK

    pipeline.get_by_name("sink").get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, counted)
    loop = GLib.MainLoop()
    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message::eos", lambda *_: loop.quit())
    bus.connect("message::error", lambda *_: loop.quit())
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    print(count)


if __name__ == "__main__":
    main()
