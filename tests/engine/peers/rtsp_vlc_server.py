#!/usr/bin/python3
"""VLC as an RTSP server test peer: loops an H.264 clip that ffmpeg writes
into a folder of its own, on a free loopback port, with a short session
time-out (--rtsp-timeout). VLC refuses to run as root, so under root it runs
as the unprivileged user nobody. Prints "PORT <n>" once VLC listens, or
"SKIP <reason>" when VLC cannot be run here; runs until terminated."""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def describe(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall("DESCRIBE rtsp://127.0.0.1:{}/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n".format(port).encode())
            answer = b""
            while b"m=video" not in answer:
                data = s.recv(4096)
                if not data:
                    break
                answer += data
            return answer.decode(errors="replace")
    except OSError:
        return ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=int, default=5)
    args = parser.parse_args()
    vlc = shutil.which("cvlc")
    if not vlc:
        print("SKIP cvlc is not installed", flush=True)
        return 0
    prefix = []
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if not setpriv:
            print("SKIP VLC refuses root and setpriv is missing", flush=True)
            return 0
        prefix = [setpriv, "--pdeathsig", "KILL", "--reuid=65534", "--regid=65534", "--clear-groups"]
    folder = tempfile.mkdtemp(prefix="dorivan-vlc-")
    os.chmod(folder, 0o777)
    child = None
    try:
        clip = os.path.join(folder, "clip.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=20",
                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-g", "25", "-y", clip],
                       check=True)
        os.chmod(clip, 0o644)
        port = free_port()
        env = dict(os.environ, HOME=folder)
        child = subprocess.Popen(prefix + [vlc, "-q", clip, "--loop",
                                           "--sout", "#rtp{{sdp=rtsp://127.0.0.1:{}/cam}}".format(port),
                                           "--rtsp-timeout={}".format(args.timeout)],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # VLC listens before its stream is set up; it is ready once its
        # description names the video.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if child.poll() is not None:
                print("SKIP VLC ended at start", flush=True)
                return 0
            if "m=video" in describe(port):
                break
            time.sleep(0.2)
        else:
            print("SKIP VLC did not listen", flush=True)
            return 0
        print("PORT {}".format(port), flush=True)
        signal.sigwait([signal.SIGTERM, signal.SIGINT])
    finally:
        if child and child.poll() is None:
            child.kill()
            child.wait()
        shutil.rmtree(folder, True)
    return 0


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGINT])
    sys.exit(main())
