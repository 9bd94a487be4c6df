#!/usr/bin/env bash
# Benchmark (not a test): CPU per frame of pulling a 1080p 30 fps MJPEG
# multipart stream from ffmpeg over loopback through libvidorna.so's
# XGetNextFrame2 (loaded with dlopen, as an outside host does), next to
# GStreamer's souphttpsrc ! multipartdemux ! fakesink reading the same kind
# of stream, its frames counted by the sink itself (no per-buffer callback).
# Both are timed alike: whole processes (start-up included), user + system
# CPU time (/usr/bin/time) over the frames received, pinned to the same
# cores (PIN, default 4-7; the camera on SERVER_PIN, default 0-3); ROUNDS
# (5) rounds take turns, medians printed. The steady states (the engine over
# its frames alone, GStreamer less its start-up) are printed beside.
# Goal: engine / GStreamer at most 1.
#
#   BUILD=<configured build dir> DURATION=<seconds> ROUNDS=<n> bench/engine_mjpeg.sh
set -euo pipefail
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
  $SERVER_PIN ffmpeg -nostdin -loglevel error -re -f lavfi -i "testsrc2=s=1920x1080:r=$RATE" -t "$DURATION" \
    -c:v mjpeg -q:v 3 -f mpjpeg -content_type 'multipart/x-mixed-replace;boundary=ffmpeg' \
    -listen 1 "http://127.0.0.1:$1/cam.mjpg" &
  FFPID=$!
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
cpu_us() { awk -v f="$2" '{ printf "%.1f\n", (f > 0 ? ($1 + $2) * 1e6 / f : 0) }' "$1"; }

# GStreamer's own start-up (plugin registry, pipeline), for the steady state.
/usr/bin/time -f "%U %S %e" -o "$WORK/gst0.time" $PIN /usr/bin/python3 "$ROOT/bench/gst_count.py" \
  "fakesrc num-buffers=1 ! multipartdemux ! fakesink name=sink sync=false" > /dev/null 2>&1 || true
read -r B_USER B_SYS _ < "$WORK/gst0.time"

echo "cores: $(nproc) (receivers on ${PIN#taskset -c }, camera on ${SERVER_PIN#taskset -c }), load: $(cut -d' ' -f1-3 /proc/loadavg), ${DURATION}s per round, $ROUNDS rounds"
: > "$WORK/e_cpu"; : > "$WORK/e_steady"; : > "$WORK/g_cpu"; : > "$WORK/g_steady"; : > "$WORK/e_frames"; : > "$WORK/g_frames"
for _ in $(seq "$ROUNDS"); do
  # Engine.
  PORT=$(free_port)
  start_camera "$PORT"
  /usr/bin/time -f "%U %S %e" -o "$WORK/engine.time" $PIN "$BENCH" "$LIBRARY" 127.0.0.1 "$PORT" /cam.mjpg \
    > "$WORK/engine.out"
  wait "$FFPID" || true; FFPID=""
  read -r E_FRAMES E_STEADY < <(awk '{print $2, $12}' "$WORK/engine.out")
  cpu_us "$WORK/engine.time" "$E_FRAMES" >> "$WORK/e_cpu"
  echo "$E_STEADY" >> "$WORK/e_steady"
  echo "$E_FRAMES" >> "$WORK/e_frames"

  # GStreamer: the same stream length, read to its end.
  PORT=$(free_port)
  start_camera "$PORT"
  sleep 1.5  # a probe connect would take ffmpeg's only client slot
  /usr/bin/time -f "%U %S %e" -o "$WORK/gst.time" $PIN /usr/bin/python3 "$ROOT/bench/gst_count.py" \
    "souphttpsrc location=http://127.0.0.1:$PORT/cam.mjpg ! multipartdemux ! fakesink name=sink sync=false" \
    > "$WORK/gst.count" 2>/dev/null || true
  wait "$FFPID" || true; FFPID=""
  G_FRAMES=$(cat "$WORK/gst.count")
  [ "${G_FRAMES:-0}" -gt 0 ] || { echo "GStreamer received no frame" >&2; exit 1; }
  cpu_us "$WORK/gst.time" "$G_FRAMES" >> "$WORK/g_cpu"
  awk -v f="$G_FRAMES" -v b="$B_USER $B_SYS" '{ split(b, s, " "); printf "%.1f\n", ($1 + $2 - s[1] - s[2]) * 1e6 / f }' \
    "$WORK/gst.time" >> "$WORK/g_steady"
  echo "$G_FRAMES" >> "$WORK/g_frames"
done

E=$(median < "$WORK/e_cpu"); ES=$(median < "$WORK/e_steady"); G=$(median < "$WORK/g_cpu"); GS=$(median < "$WORK/g_steady")
echo "1080p MJPEG over loopback, medians of $ROUNDS rounds: frames engine $(median < "$WORK/e_frames"), GStreamer $(median < "$WORK/g_frames")"
echo "engine XGetNextFrame2: $E us CPU/frame (whole process); over the frames alone $ES us"
echo "GStreamer souphttpsrc ! multipartdemux ! fakesink: $G us CPU/frame (whole process); less its start-up ($(awk -v u="$B_USER" -v s="$B_SYS" 'BEGIN{print u + s}') s) $GS us"
awk -v e="$E" -v g="$G" -v es="$ES" -v gs="$GS" 'BEGIN { printf "ratio engine/GStreamer CPU per frame: %.2f (steady states: %.2f)\n", e / g, (gs > 0 ? es / gs : 0) }'
echo "rounds engine us/frame: $(tr '\n' ' ' < "$WORK/e_cpu")  GStreamer: $(tr '\n' ' ' < "$WORK/g_cpu")"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
