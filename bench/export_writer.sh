#!/usr/bin/env bash
# Benchmark (not a test): pictures per CPU second of the AVI export writer
# (decode, on-screen text, JPEG at the highest quality; with and without
# dewarping and the integrity mark) next to ffmpeg doing decode, drawtext and
# Motion JPEG at -q:v 1 into AVI, on the same clip and the same cores
# (taskset, CORES of them; ffmpeg gets -threads CORES). Both sides are timed
# alike: each is one whole process, start-up, reading the clip, fonts and
# codecs included, and its user + system CPU time (/usr/bin/time) divides
# the pictures it wrote. Medians of ROUNDS; the programs take turns round by
# round, so a busy machine weighs on all alike.
#
#   BUILD=<configured build dir> ROUNDS=5 CORES=1 bench/export_writer.sh
#   BEFORE=<another configured build dir>: its export_writer (built there
#   beforehand) runs in the same rounds, in a "before" row under each clip.
#   PIN=<cpu list> (default 0 to CORES-1): the cores, on a machine shared with other work.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
ROUNDS=${ROUNDS:-5}
CORES=${CORES:-1}
BEFORE=${BEFORE:-}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DDORIVAN_BENCH=ON >/dev/null
cmake --build "$BUILD" --target export_writer >/dev/null
BENCH="$BUILD/bin/export_writer"
OLD=${BEFORE:+$BEFORE/bin/export_writer}
[ -z "$OLD" ] || [ -x "$OLD" ] || { echo "no $OLD" >&2; exit 1; }
PIN="taskset -c ${PIN:-0-$((CORES - 1))}"

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
ff -f lavfi -i testsrc2=s=1920x1080:r=30 -frames:v 150 -c:v libx264 -preset veryfast -g 30 -b:v 4M \
  -pix_fmt yuv420p -x264-params repeat-headers=1 -bsf:v filter_units=remove_types=6 "$WORK/h264_1080p30.avi"
ff -f lavfi -i testsrc2=s=3840x2160:r=30 -frames:v 60 -c:v mjpeg -q:v 3 -pix_fmt yuvj420p "$WORK/mjpeg_4k.avi"

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
frames() { ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$1"; }

# pictures CPU-seconds-file -> pictures per CPU second
per_cpu() { awk -v n="$1" '{ t = $1 + $2 } END { printf "%.1f\n", (t > 0 ? n / t : 0) }' "$2"; }

ffmpeg_rate() {
  local clip=$1 n
  n=$(frames "$clip")
  /usr/bin/time -f "%U %S" -o "$WORK/ffmpeg.time" \
    $PIN ffmpeg -hide_banner -loglevel error -nostdin -y -threads "$CORES" -i "$clip" \
    -vf "drawtext=text='%{localtime\:%Y-%m-%d %H\\\\\:%M\\\\\:%S}  Camera 1':x=5:y=5:fontsize=17:fontcolor=white:borderw=1:bordercolor=black" \
    -c:v mjpeg -q:v 1 -f avi "$WORK/ffmpeg_out.avi"
  per_cpu "$n" "$WORK/ffmpeg.time"
}

writer_rate() {  # program clip type args...
  local program=$1 clip=$2 type=$3 n
  shift 3
  n=$(/usr/bin/time -f "%U %S" -o "$WORK/writer.time" $PIN "$program" "$clip" "$type" 1 "$@" whole 2>/dev/null)
  per_cpu "$n" "$WORK/writer.time"
}

echo "cores: $CORES of $(nproc) (${PIN#taskset -c }); load: $(cut -d' ' -f1-3 /proc/loadavg); pictures per CPU second, whole processes"
printf '%-20s %-7s %10s %10s %10s %10s %10s\n' clip build ffmpeg writer +dewarp +mark +both
for entry in "h264_1080p30.avi 5" "mjpeg_4k.avi 4"; do
  set -- $entry
  clip="$WORK/$1" type=$2
  : >"$WORK/ffmpeg"
  for variant in plain dewarp mark "dewarp mark"; do
    : >"$WORK/new" ; : >"$WORK/old"
    args=${variant/plain/}
    for r in $(seq "$ROUNDS"); do
      [ "$variant" != plain ] || ffmpeg_rate "$clip" >>"$WORK/ffmpeg"
      # shellcheck disable=SC2086
      writer_rate "$BENCH" "$clip" "$type" $args >>"$WORK/new"
      # shellcheck disable=SC2086
      [ -z "$OLD" ] || writer_rate "$OLD" "$clip" "$type" $args >>"$WORK/old"
    done
    median <"$WORK/new" >"$WORK/new.$variant"
    [ -z "$OLD" ] || median <"$WORK/old" >"$WORK/old.$variant"
  done
  f=$(median <"$WORK/ffmpeg")
  row() { printf '%-20s %-7s %10.1f %10s %10s %10s %10s\n' "$1" "$2" "$f" \
    "$(cat "$WORK/$3.plain")" "$(cat "$WORK/$3.dewarp")" "$(cat "$WORK/$3.mark")" "$(cat "$WORK/$3.dewarp mark")"; }
  row "$1" this new
  [ -z "$OLD" ] || row "$1" before old
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
