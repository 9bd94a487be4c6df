#!/usr/bin/env bash
# Benchmark (not a test): CPU seconds of decoding and converting to BGRA
# through the codec wrapper, next to `ffmpeg -threads 1 -i clip -f null -`
# decoding the same clip (no conversion), for a 1080p30 H.264 clip and a
# 2592x1944 MJPEG clip; medians of ROUNDS rounds. Then 16 decoders at once:
# the pictures per second each kept (goal: 30) and their CPU per pass.
# Goal: wrapper / ffmpeg at most 1.1.
#
#   BUILD=<configured build dir> ROUNDS=5 bench/codec_decode.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
ROUNDS=${ROUNDS:-5}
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

# CPU seconds (user + system) of one ffmpeg decode.
ffmpeg_cpu() {
  local TIMEFORMAT='%U %S'
  { time ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -i "$1" -f null - 2>/dev/null; } 2>&1 |
    awk '{print $1 + $2}'
}

echo "cores: $(nproc)"
printf '%-18s %12s %12s %8s %14s %14s\n' clip ffmpeg_cpu_s wrapper_cpu_s ratio fps_each_x16 cpu_each_x16
for entry in "h264_1080p30.h264 2" "mjpeg_2592x1944.mjpeg 3"; do
  set -- $entry
  clip="$WORK/$1"
  usage=$2
  ffs=()
  ours=()
  for _ in $(seq "$ROUNDS"); do
    ffs+=("$(ffmpeg_cpu "$clip")")
    ours+=("$("$BENCH" "$clip" "$usage" 1 1 | awk '{print $2}')")
  done
  ffm=$(printf '%s\n' "${ffs[@]}" | median)
  ourm=$(printf '%s\n' "${ours[@]}" | median)
  read -r _ cpu16 _ _ _ _ _ fps16 < <("$BENCH" "$clip" "$usage" 16 1)
  printf '%-18s %12.3f %12.3f %8.2f %14s %14s\n' "$1" "$ffm" "$ourm" "$(awk -v a="$ourm" -v b="$ffm" 'BEGIN {print a / b}')" "$fps16" "$cpu16"
done
