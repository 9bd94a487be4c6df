#!/usr/bin/python3
"""GStreamer's RTSP server as a test peer: one mount, a live test picture in
the chosen codec (and optionally G.711 audio), optional Basic or Digest
authentication, unicast or multicast. Binds 127.0.0.1 on a port the system
chooses and prints "PORT <n>" once it listens; runs until it is terminated."""
import argparse
import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO = {
    "h264": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max={gop} bitrate={kbps} {slices} {threads} "
            "! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1",
    "h264-stap": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max={gop} bitrate={kbps} {slices} {threads} "
                 "! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1 aggregate-mode=zero-latency",
    "h264-sdp": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max={gop} bitrate={kbps} {slices} {threads} "
                "! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=0",
    # GStreamer's MPEG-4 encoder refuses the timestamps that the server's
    # seek at PLAY restarts with, so MPEG-4 comes from a file ffmpeg wrote.
    "mpeg4": "filesrc location={file} ! mpeg4videoparse ! rtpmp4vpay name=pay0 pt=96 config-interval=0",
    "jpeg": "jpegenc quality=60 ! rtpjpegpay name=pay0 pt=26",
}
AUDIO = {
    "pcma": "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1 pt=8",
    "pcmu": "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay1 pt=0",
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--codec", default="h264", choices=sorted(VIDEO))
    parser.add_argument("--audio", default="none")
    parser.add_argument("--auth", default="none", choices=["none", "basic", "digest"])
    parser.add_argument("--user", default="viewer")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--mount", default="/cam")
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--fps", type=int, default=25)
    parser.add_argument("--kbps", type=int, default=800)
    # "ball" compresses to about a kilobyte a picture whatever the rate asked;
    # "snow" fills the rate asked, for benchmarks that state one.
    parser.add_argument("--pattern", default="ball", choices=["ball", "snow", "smpte"])
    parser.add_argument("--slices", type=int, default=1)
    # zerolatency has x264 share each picture out among its threads as slices,
    # and the payloader repeats SPS and PPS before every key slice, which a
    # receiver that splits pictures at parameter sets counts as several
    # pictures. Benchmarks that count pictures ask for whole-picture threads:
    # one slice a picture.
    parser.add_argument("--picture-threads", action="store_true")
    parser.add_argument("--session-timeout", type=int, default=0)
    parser.add_argument("--multicast", action="store_true")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--shared", action="store_true")
    args = parser.parse_args()

    Gst.init(None)
    width, height = args.size.split("x")
    slices = "option-string=slices={}".format(args.slices) if args.slices > 1 else ""
    threads = "sliced-threads=false" if args.picture_threads else ""
    video = VIDEO[args.codec].format(gop=args.fps, kbps=args.kbps, slices=slices, threads=threads, file="{file}")
    if args.codec == "mpeg4":
        folder = tempfile.mkdtemp(prefix="dorivan-rtsp-")
        atexit.register(shutil.rmtree, folder, True)
        path = os.path.join(folder, "clip.m4v")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc=size={}:rate={}:duration=30".format(args.size, args.fps),
                        "-c:v", "mpeg4", "-g", str(args.fps), "-b:v", "{}k".format(args.kbps), "-y", path],
                       check=True)
        launch = "( " + video.replace("{file}", path) + " "
    else:
        launch = ("( videotestsrc is-live=true pattern={p} ! video/x-raw,width={w},height={h},framerate={f}/1 "
                  "! videoconvert ! video/x-raw,format=I420 ! {v} ").format(p=args.pattern, w=width, h=height,
                                                                             f=args.fps, v=video)
    if args.audio != "none":
        launch += AUDIO[args.audio] + " "
    launch += ")"

    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(args.shared or args.multicast)
    if args.multicast:
        pool = GstRtspServer.RTSPAddressPool()
        pool.add_range("239.255.42.1", "239.255.42.9", 5000, 5099, 1)
        factory.set_address_pool(pool)
        factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP_MCAST)

    if args.auth != "none":
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "viewer")
        if args.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(args.user, args.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_role_from_structure(Gst.Structure.from_string(
            "viewer, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
        factory.set_permissions(permissions)

    server.get_mount_points().add_factory(args.mount, factory)

    if args.shared or args.multicast:
        # The server seeks its pipeline at every PLAY that names a range (all
        # do: "npt=0.000-"). A seek of a shared pipeline flushes the stream of
        # every viewer already playing, and a PLAY handled before the encoder
        # has passed on a picture since aborts the whole server (its rate
        # lookup asserts on a stream without a segment); many viewers joining
        # a loaded server at once hit that. A shared pipeline therefore says
        # it cannot seek: a viewer joins the running stream at its next key
        # frame (one a second).
        def unseekable(_pad, info):
            query = info.get_query()
            # Answered as it comes: a new seeking query says "not seekable".
            return Gst.PadProbeReturn.HANDLED if query.type == Gst.QueryType.SEEKING else Gst.PadProbeReturn.OK

        def on_configure(_factory, media):
            for name in ("pay0", "pay1"):
                payloader = media.get_element().get_by_name(name)
                if payloader is not None:
                    payloader.get_static_pad("src").add_probe(Gst.PadProbeType.QUERY_UPSTREAM, unseekable)

        factory.connect("media-configure", on_configure)

    if args.session_timeout > 0:
        def on_client(_server, client):
            client.connect("new-session", lambda _c, session: session.set_timeout(args.session_timeout))
        server.connect("client-connected", on_client)
        pool = server.get_session_pool()
        GLib.timeout_add(500, lambda: (pool.cleanup(), True)[1])

    loop = GLib.MainLoop()
    # Terminated by the test: leave through the loop so the clip folder goes too.
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    if server.attach(None) == 0:
        print("FAILED", flush=True)
        return 1
    print("PORT {}".format(server.get_bound_port()), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
