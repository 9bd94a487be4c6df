#!/usr/bin/env bash
# Benchmark (not a test): CPU per frame of pulling a 1080p 30 fps MJPEG
# multipart stream from ffmpeg over loopback through libvidorna.so's
# XGetNextFrame2 (loaded with dlopen, as an outside host does), next to
# GStreamer's souphttpsrc ! multipartdemux reading the same kind of stream.
# Prints frames/s, CPU per frame and the ratio engine / GStreamer (goal: at
# most 1).
#
#   BUILD=<configured build dir> DURATION=<seconds> bench/engine_mjpeg.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
DURATION=${DURATION:-10}
RATE=30
WORK=$(mktemp -d)
FFPID=""
cleanup() {
  if [ -n "$FFPID" ]; then kill "$FFPID" 2>/dev/null || true; wait "$FFPID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

for tool in ffmpeg gst-launch-1.0 cmake /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
gst-inspect-1.0 souphttpsrc >/dev/null 2>&1 || { echo "souphttpsrc missing: install gstreamer1.0-plugins-good" >&2; exit 1; }

[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target engine_mjpeg_bench vidorna >/dev/null
BENCH="$BUILD/bin/engine_mjpeg_bench"
LIBRARY="$BUILD/lib/libvidorna.so"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_camera() {  # one client per run, as a camera with ffmpeg's -listen 1
  ffmpeg -nostdin -loglevel error -re -f lavfi -i "testsrc2=s=1920x1080:r=$RATE" -t "$DURATION" \
    -c:v mjpeg -q:v 3 -f mpjpeg -content_type 'multipart/x-mixed-replace;boundary=ffmpeg' \
    -listen 1 "http://127.0.0.1:$1/cam.mjpg" &
  FFPID=$!
}

# Engine.
PORT=$(free_port)
start_camera "$PORT"
/usr/bin/time -f "%U %S %e" -o "$WORK/engine.time" "$BENCH" "$LIBRARY" 127.0.0.1 "$PORT" /cam.mjpg > "$WORK/engine.out"
wait "$FFPID" || true; FFPID=""
read -r E_FRAMES E_BYTES E_STEADY < <(awk '{print $2, $4, $12}' "$WORK/engine.out")
read -r E_USER E_SYS E_WALL < "$WORK/engine.time"

# GStreamer: the same stream length, read to its end.
PORT=$(free_port)
start_camera "$PORT"
sleep 1.5  # a probe connect would take ffmpeg's only client slot
# The frames GStreamer received are counted at its sink, not assumed.
/usr/bin/time -f "%U %S %e" -o "$WORK/gst.time" /usr/bin/python3 "$ROOT/bench/gst_count.py" \
  "souphttpsrc location=http://127.0.0.1:$PORT/cam.mjpg ! multipartdemux ! fakesink name=sink sync=false" \
  > "$WORK/gst.count" 2>/dev/null || true
wait "$FFPID" || true; FFPID=""
read -r G_USER G_SYS G_WALL < "$WORK/gst.time"
G_FRAMES=$(cat "$WORK/gst.count")
[ "${G_FRAMES:-0}" -gt 0 ] || { echo "GStreamer received no frame" >&2; exit 1; }
# GStreamer's own start-up (plugin registry, pipeline), to compare the
# steady state as well.
/usr/bin/time -f "%U %S %e" -o "$WORK/gst0.time" /usr/bin/python3 "$ROOT/bench/gst_count.py" \
  "fakesrc num-buffers=1 ! multipartdemux ! fakesink name=sink sync=false" > /dev/null 2>&1 || true
read -r B_USER B_SYS B_WALL < "$WORK/gst0.time"

awk -v ef="$E_FRAMES" -v eb="$E_BYTES" -v esteady="$E_STEADY" -v eu="$E_USER" -v es="$E_SYS" -v ew="$E_WALL" \
    -v gf="$G_FRAMES" -v gu="$G_USER" -v gs="$G_SYS" -v gw="$G_WALL" -v bu="$B_USER" -v bs="$B_SYS" 'BEGIN {
  ecpu = (eu + es) * 1e6 / ef; gcpu = (gu + gs) * 1e6 / gf;
  printf "1080p MJPEG over loopback, %d frames (%.1f KiB/frame)\n", ef, eb / ef / 1024;
  printf "engine XGetNextFrame2: %.1f frames/s, %.1f us CPU/frame (user %.2f s, sys %.2f s; process start included)\n", ef / ew, ecpu, eu, es;
  printf "engine over the frames only: %.1f us CPU/frame\n", esteady;
  printf "gstreamer multipartdemux: %.1f frames/s, %.1f us CPU/frame (user %.2f s, sys %.2f s; process start included)\n", gf / gw, gcpu, gu, gs;
  g2 = (gu + gs - bu - bs) * 1e6 / gf;
  printf "gstreamer less its start-up (%.2f s): %.1f us CPU/frame\n", bu + bs, g2;
  printf "ratio engine/gstreamer CPU per frame: %.2f (steady states: %.2f)\n", ecpu / gcpu, (g2 > 0 ? esteady / g2 : 0);
}'
