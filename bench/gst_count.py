#!/usr/bin/python3
"""Runs a GStreamer pipeline to its end and prints how many buffers the sink
named "sink" rendered, so that a benchmark divides by what GStreamer
actually received rather than by what the source meant to send.

The count is the sink's own (its "stats" property, read once at the end):
no Python code runs per buffer, so the pipeline costs what it would cost
under gst-launch-1.0.

    gst_count.py 'souphttpsrc location=... ! multipartdemux ! fakesink name=sink sync=false'
"""
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def main():
    Gst.init(None)
    pipeline = Gst.parse_launch(sys.argv[1])
    sink = pipeline.get_by_name("sink")
    pipeline.set_state(Gst.State.PLAYING)
    # Blocks in GStreamer until the end or an error: nothing here wakes per buffer.
    pipeline.get_bus().timed_pop_filtered(Gst.CLOCK_TIME_NONE, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    rendered = sink.get_property("stats").get_uint64("rendered")
    pipeline.set_state(Gst.State.NULL)
    print(rendered[1] if rendered[0] else 0)


if __name__ == "__main__":
    main()
