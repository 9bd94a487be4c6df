#!/usr/bin/env bash
# Benchmark (not a test): CPU per frame of pulling a 1080p 30 fps MJPEG
# multipart stream from ffmpeg over loopback through libvidorna.so's
# XGetNextFrame2 (loaded with dlopen, as an outside host does), next to
# GStreamer's souphttpsrc ! multipartdemux ! fakesink reading the same kind
# of stream, its frames counted by the sink itself (no per-buffer callback).
# Both are timed alike: whole processes (start-up included), user + system
# CPU time over the frames received, from the kernel's accounting of the
# waited child (wait4, in microseconds: /usr/bin/time prints hundredths of a
# second, and a whole receiver takes well under a second a round), pinned to
# the same cores (PIN, default 4-7; the camera on SERVER_PIN, default 0-3);
# ROUNDS (5) rounds take turns, medians printed. The steady states (the
# engine over its frames alone, GStreamer less its start-up, which is
# measured in each round the same way and its median taken) are printed
# beside.
# Goal: engine / GStreamer at most 1.
#
#   BUILD=<configured build dir> DURATION=<seconds> ROUNDS=<n> bench/engine_mjpeg.sh
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stop_reason.sh"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-5}
PIN="taskset -c ${PIN:-4-7}"
SERVER_PIN="taskset -c ${SERVER_PIN:-0-3}"
RATE=30
WORK=$(mktemp -d)
FFPID=""
cleanup() {
  if [ -n "$FFPID" ]; then kill "$FFPID" 2>/dev/null || true; wait "$FFPID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

for tool in ffmpeg gst-launch-1.0 cmake /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
gst-inspect-1.0 souphttpsrc >/dev/null 2>&1 || { echo "souphttpsrc missing: install gstreamer1.0-plugins-good" >&2; exit 1; }

[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target engine_mjpeg_bench vidorna >/dev/null
BENCH="$BUILD/bin/engine_mjpeg_bench"
LIBRARY="$BUILD/lib/libvidorna.so"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

listening() {  # port: a listening socket on it (no probe connect: the camera takes one client)
  awk -v port="$(printf '%04X' "$1")" '$4 == "0A" && substr($2, index($2, ":") + 1) == port { n++ } END { exit n ? 0 : 1 }' \
    /proc/net/tcp
}

# One client per run, as a camera with ffmpeg's -listen 1. Returns once it
# listens, so that neither receiver spends its CPU trying to connect while
# ffmpeg starts (the engine's program retries every 100 ms).
start_camera() {
  $SERVER_PIN ffmpeg -nostdin -loglevel error -re -f lavfi -i "testsrc2=s=1920x1080:r=$RATE" -t "$DURATION" \
    -c:v mjpeg -q:v 3 -f mpjpeg -content_type 'multipart/x-mixed-replace;boundary=ffmpeg' \
    -listen 1 "http://127.0.0.1:$1/cam.mjpg" &
  FFPID=$!
  for _ in $(seq 600); do listening "$1" && return; sleep 0.1; done
  echo "the camera did not listen on $1" >&2
  exit 1
}

. bench/cpu_time.sh

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
cpu_us() { awk -v f="$2" '{ printf "%.1f\n", (f > 0 ? ($1 + $2) * 1e6 / f : 0) }' "$1"; }

# GStreamer's own start-up (Python, plugin registry, pipeline), for the
# steady state: run once to warm the caches, then once a round.
gst_startup() {
  cpu_time "$1" $PIN /usr/bin/python3 "$ROOT/bench/gst_count.py" \
    "fakesrc num-buffers=1 ! multipartdemux ! fakesink name=sink sync=false" > /dev/null 2>&1 || true
}
gst_startup "$WORK/gst0.time"

echo "cores: $(nproc) (receivers on ${PIN#taskset -c }, camera on ${SERVER_PIN#taskset -c }), load: $(cut -d' ' -f1-3 /proc/loadavg), ${DURATION}s per round, $ROUNDS rounds"
: > "$WORK/e_cpu"; : > "$WORK/e_steady"; : > "$WORK/g_cpu"; : > "$WORK/g_whole"; : > "$WORK/g_start"; : > "$WORK/e_frames"; : > "$WORK/g_frames"
for _ in $(seq "$ROUNDS"); do
  # Engine.
  PORT=$(free_port)
  start_camera "$PORT"
  cpu_time "$WORK/engine.time" $PIN "$BENCH" "$LIBRARY" 127.0.0.1 "$PORT" /cam.mjpg \
    > "$WORK/engine.out"
  wait "$FFPID" || true; FFPID=""
  read -r E_FRAMES E_STEADY < <(awk '{print $2, $12}' "$WORK/engine.out")
  cpu_us "$WORK/engine.time" "$E_FRAMES" >> "$WORK/e_cpu"
  echo "$E_STEADY" >> "$WORK/e_steady"
  echo "$E_FRAMES" >> "$WORK/e_frames"

  # GStreamer: the same stream length, read to its end.
  PORT=$(free_port)
  start_camera "$PORT"
  cpu_time "$WORK/gst.time" $PIN /usr/bin/python3 "$ROOT/bench/gst_count.py" \
    "souphttpsrc location=http://127.0.0.1:$PORT/cam.mjpg ! multipartdemux ! fakesink name=sink sync=false" \
    > "$WORK/gst.count" 2>/dev/null || true
  wait "$FFPID" || true; FFPID=""
  G_FRAMES=$(cat "$WORK/gst.count")
  [ "${G_FRAMES:-0}" -gt 0 ] || { echo "GStreamer received no frame" >&2; exit 1; }
  cpu_us "$WORK/gst.time" "$G_FRAMES" >> "$WORK/g_cpu"
  echo "$(awk '{ print $1 + $2 }' "$WORK/gst.time") $G_FRAMES" >> "$WORK/g_whole"
  echo "$G_FRAMES" >> "$WORK/g_frames"
  gst_startup "$WORK/gst0.time"
  awk '{ print $1 + $2 }' "$WORK/gst0.time" >> "$WORK/g_start"
done

B=$(median < "$WORK/g_start")
awk -v b="$B" '{ printf "%.1f\n", ($1 - b) * 1e6 / $2 }' "$WORK/g_whole" > "$WORK/g_steady"
E=$(median < "$WORK/e_cpu"); ES=$(median < "$WORK/e_steady"); G=$(median < "$WORK/g_cpu"); GS=$(median < "$WORK/g_steady")
echo "1080p MJPEG over loopback, medians of $ROUNDS rounds: frames engine $(median < "$WORK/e_frames"), GStreamer $(median < "$WORK/g_frames")"
echo "engine XGetNextFrame2: $E us CPU/frame (whole process); over the frames alone $ES us"
echo "GStreamer souphttpsrc ! multipartdemux ! fakesink: $G us CPU/frame (whole process); less its start-up (median $B s) $GS us"
awk -v e="$E" -v g="$G" -v es="$ES" -v gs="$GS" 'BEGIN { printf "ratio engine/GStreamer CPU per frame: %.2f (steady states: %.2f)\n", e / g, (gs > 0 ? es / gs : 0) }'
echo "rounds engine us/frame: $(tr '\n' ' ' < "$WORK/e_cpu")  GStreamer: $(tr '\n' ' ' < "$WORK/g_cpu")"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
