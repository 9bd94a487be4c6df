#!/usr/bin/env bash
# Benchmark (not a test): pictures per CPU second of the AVI export writer
# (decode, on-screen text, JPEG at the highest quality; with and without
# dewarping and the integrity mark) next to ffmpeg doing decode, drawtext and
# Motion JPEG at quantizer 1 into AVI, on the same clip and the same cores
# (taskset, CORES of them; ffmpeg gets -threads CORES). The writer's highest
# quality is quantizer 1; ffmpeg's -q:v 1 alone is held to its default
# -qmin 2, so it gets -qmin 1 too, and the sizes of both files are printed to
# show the same quality was written. Both code each picture with Huffman
# tables made for it: the writer's encoder is libavcodec's, and that is its
# default, as it is ffmpeg's (-huffman optimal). The kind of tables in the
# first picture of each file is printed ("per-picture" or "standard") to
# show it. Both sides are timed alike: each is one whole process, start-up,
# reading the clip, fonts and codecs included, and its user + system CPU
# time (/usr/bin/time) divides the pictures in the file it wrote (ffprobe
# counts them, on both sides, not the frames read: a frame still inside a
# decoder at the end is not written, and a picture stored twice to keep the
# rate counts once).
# Medians of ROUNDS; the programs take turns round by round, so a busy
# machine weighs on all alike.
#
#   BUILD=<configured build dir> ROUNDS=5 CORES=1 bench/export_writer.sh
#   BEFORE=<another configured build dir>: its export_writer (built there
#   beforehand) runs in the same rounds, in a "before" row under each clip.
#   PIN=<cpu list> (default 0 to CORES-1): the cores, on a machine shared with other work.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stop_reason.sh"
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

# Lines "rate pictures megabytes" -> the line of the median rate (the lower
# middle one of an even count).
median_line() { sort -g | awk '{v[NR]=$0} END {print v[int((NR+1)/2)]}'; }
# Pictures in a written file: its video samples that hold a picture other
# than the one before (the writer keeps a constant rate and may store a
# picture twice, which costs it no encoding).
pictures() {
  ffprobe -v error -select_streams v:0 -show_data_hash crc32 -show_entries packet=size,data_hash -of csv=p=0 "$1" |
    awk -F, '$1 > 0 && $2 != last { n++ } { last = $2 } END { print n + 0 }'
}
# The Huffman tables of a written file's first picture: "standard" when its
# luminance DC table has the standard code lengths, else "per-picture".
huffman() {
  ffmpeg -hide_banner -loglevel error -nostdin -y -i "$1" -map 0:v:0 -frames:v 1 -c copy -f image2 "$WORK/first.jpg" &&
    /usr/bin/python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
standard = bytes([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0])
i = 2
while i + 4 <= len(data) and data[i] == 0xFF and data[i + 1] != 0xDA:
    length = int.from_bytes(data[i + 2:i + 4], "big")
    if data[i + 1] == 0xC4:
        j = i + 4
        while j < i + 2 + length:
            bits = data[j + 1:j + 17]
            if data[j] == 0x00:
                print("standard" if bits == standard else "per-picture")
                sys.exit(0)
            j += 17 + sum(bits)
    i += 2 + length
print("none")' "$WORK/first.jpg"
}
megabytes() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1e6 }'; }

# pictures CPU-seconds-file -> pictures per CPU second
per_cpu() { awk -v n="$1" '{ t = $1 + $2 } END { printf "%.1f\n", (t > 0 ? n / t : 0) }' "$2"; }

# Each prints "pictures-per-CPU-second pictures megabytes huffman-tables".
ffmpeg_rate() {
  local clip=$1 out="$WORK/ffmpeg_out.avi" n
  /usr/bin/time -f "%U %S" -o "$WORK/ffmpeg.time" \
    $PIN ffmpeg -hide_banner -loglevel error -nostdin -y -threads "$CORES" -i "$clip" \
    -vf "drawtext=text='%{localtime\:%Y-%m-%d %H\\\\\:%M\\\\\:%S}  Camera 1':x=5:y=5:fontsize=17:fontcolor=white:borderw=1:bordercolor=black" \
    -c:v mjpeg -qmin 1 -q:v 1 -f avi "$out"
  n=$(pictures "$out")
  echo "$(per_cpu "$n" "$WORK/ffmpeg.time") $n $(megabytes "$out") $(huffman "$out")"
  rm -f "$out"
}

writer_rate() {  # program clip type args...
  local program=$1 clip=$2 type=$3 out="$WORK/export_writer_bench.avi" n
  shift 3
  n=$(TMPDIR=$WORK /usr/bin/time -f "%U %S" -o "$WORK/writer.time" $PIN "$program" "$clip" "$type" 1 "$@" whole \
    2>/dev/null) || { echo "$program failed on $clip" >&2; exit 1; }
  # A build from before the file was left (BEFORE=) says only the frames it
  # was given.
  if [ -e "$out" ]; then
    n=$(pictures "$out")
    echo "$(per_cpu "$n" "$WORK/writer.time") $n $(megabytes "$out") $(huffman "$out")"
  else
    echo "$(per_cpu "$n" "$WORK/writer.time") $n ? ?"
  fi
  rm -f "$out"
}

echo "cores: $CORES of $(nproc) (${PIN#taskset -c }); load: $(cut -d' ' -f1-3 /proc/loadavg); pictures written per CPU second, whole processes"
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
    # The median round's rate, with the pictures and megabytes of that round.
    median_line <"$WORK/new" >"$WORK/new.$variant"
    [ -z "$OLD" ] || median_line <"$WORK/old" >"$WORK/old.$variant"
  done
  median_line <"$WORK/ffmpeg" >"$WORK/ffmpeg.plain"
  field() { awk -v i="$2" '{ print $i }' "$WORK/$1"; }
  row() { printf '%-20s %-7s %10s %10s %10s %10s %10s\n' "$1" "$2" "$(field ffmpeg.plain 1)" \
    "$(field "$3.plain" 1)" "$(field "$3.dewarp" 1)" "$(field "$3.mark" 1)" "$(field "$3.dewarp mark" 1)"; }
  written() { printf '%-20s %-7s %10s %10s %10s %10s %10s\n' "" "$1" "$(field ffmpeg.plain "$3")" \
    "$(field "$2.plain" "$3")" "$(field "$2.dewarp" "$3")" "$(field "$2.mark" "$3")" "$(field "$2.dewarp mark" "$3")"; }
  row "$1" this new
  written pictures new 2
  written MB new 3
  written Huffman new 4
  if [ -n "$OLD" ]; then
    row "$1" before old
    written pictures old 2
    written MB old 3
    written Huffman old 4
  fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
