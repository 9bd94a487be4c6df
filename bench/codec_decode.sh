#!/usr/bin/env bash
# Benchmark (not a test): CPU seconds of decoding and converting to BGRA
# through the codec wrapper, next to `ffmpeg -threads 1 -i clip -pix_fmt bgra
# -f null -` doing the same work on the same clip (decode and conversion to
# BGRA), for a 1080p30 H.264 clip and a 2592x1944 MJPEG clip; rounds
# interleaved, medians of ROUNDS. ffmpeg's own figure is its `-benchmark`
# user + system time of the transcode alone: its process start, option
# parsing and probing are left out, as the wrapper's figure leaves out
# reading the clip. The plain decode (no conversion) is printed beside.
# Then 16 decoders at once: the pictures per second each kept (goal: 30)
# and their CPU per pass. Goal: wrapper / ffmpeg-with-BGRA at most 0.9.
#
# CORE=<n> pins ffmpeg and the single wrapper decoder to that core (taskset)
# so both run where the other's caches were; the 16 decoders run unpinned.
#
#   BUILD=<configured build dir> ROUNDS=5 [CORE=3] bench/codec_decode.sh
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stop_reason.sh"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
ROUNDS=${ROUNDS:-5}
PIN=()
[ -n "${CORE:-}" ] && PIN=(taskset -c "$CORE")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target codec_decode_bench >/dev/null
BENCH="$BUILD/bin/codec_decode_bench"

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
ff -f lavfi -i testsrc2=s=1920x1080:r=30 -frames:v 300 -c:v libx264 -preset veryfast -bf 0 -g 30 -b:v 4M \
  -pix_fmt yuv420p -f h264 "$WORK/h264_1080p30.h264"
ff -f lavfi -i testsrc2=s=2592x1944:r=30 -frames:v 60 -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -f mjpeg \
  "$WORK/mjpeg_2592x1944.mjpeg"

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# CPU seconds (user + system) of one ffmpeg transcode to the null muxer,
# as ffmpeg measures it (`-benchmark`: from the start of the transcode to its
# end). Extra arguments go before the output (`-pix_fmt bgra`).
ffmpeg_cpu() {
  local clip=$1
  shift
  "${PIN[@]}" ffmpeg -hide_banner -nostdin -benchmark -threads 1 -i "$clip" "$@" -f null - 2>&1 |
    sed -n 's/.*bench: utime=\([0-9.]*\)s stime=\([0-9.]*\)s.*/\1 \2/p' | awk '{print $1 + $2}'
}

echo "cores: $(nproc), load: $(cut -d" " -f1-3 /proc/loadavg)${CORE:+, pinned to core $CORE}"
printf '%-22s %12s %14s %13s %8s %14s %14s\n' clip ffmpeg_bgra_s ffmpeg_plain_s wrapper_cpu_s ratio fps_each_x16 cpu_each_x16
for entry in "h264_1080p30.h264 2" "mjpeg_2592x1944.mjpeg 3"; do
  set -- $entry
  clip="$WORK/$1"
  usage=$2
  ffs=()
  plain=()
  ours=()
  for _ in $(seq "$ROUNDS"); do
    ffs+=("$(ffmpeg_cpu "$clip" -pix_fmt bgra)")
    ours+=("$("${PIN[@]}" "$BENCH" "$clip" "$usage" 1 1 | awk '{print $2}')")
    plain+=("$(ffmpeg_cpu "$clip")")
  done
  ffm=$(printf '%s\n' "${ffs[@]}" | median)
  plm=$(printf '%s\n' "${plain[@]}" | median)
  ourm=$(printf '%s\n' "${ours[@]}" | median)
  read -r _ cpu16 _ _ _ _ _ fps16 < <("$BENCH" "$clip" "$usage" 16 1)
  printf '%-22s %12.3f %14.3f %13.3f %8.2f %14s %14s\n' "$1" "$ffm" "$plm" "$ourm" \
    "$(awk -v a="$ourm" -v b="$ffm" 'BEGIN {print a / b}')" "$fps16" "$cpu16"
done
