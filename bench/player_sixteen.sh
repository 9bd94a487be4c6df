#!/usr/bin/env bash
# Benchmark (not a test): sixteen players, each receiving a 1080p30 H.264
# stream over HTTP, decoding it and drawing it into a 480x270 window with
# nearest-pixel scaling (build/bin/player_sixteen), next to sixteen ffmpeg
# processes that do the same work: each receives the same clip over HTTP
# from its own paced source (ffmpeg -re -c copy -listen 1), decodes it on
# one thread, scales it to 480x270 BGRA with the same filter (nearest pixel,
# flags=neighbor) and counts its pictures (-progress). Both sides leave
# start-up out: the players' CPU time is taken over a window after their
# first key frames, ffmpeg's is its own -benchmark figure (the transcode,
# without process start and probing), each divided by the pictures that
# side counted in that time. Both run on the same cores (PIN, default 4-7),
# their stream sources on others (SOURCE_CORES, default 0-3). ROUNDS (5)
# rounds take turns; medians printed. Goal: players / ffmpeg at most 1.
#
#   BUILD=<configured build dir> ROUNDS=5 PLAYERS=16 SECONDS_MEASURED=10 bench/player_sixteen.sh
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stop_reason.sh"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
ROUNDS=${ROUNDS:-5}
PLAYERS=${PLAYERS:-16}
SECONDS_MEASURED=${SECONDS_MEASURED:-10}
PIN_CORES=${PIN:-4-7}
export SOURCE_CORES=${SOURCE_CORES:-0-3}
export DORIVAN_SOURCE_DIR=$ROOT
WORK=$(mktemp -d)
SOURCES=()
cleanup() {
  local p
  for p in "${SOURCES[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DDORIVAN_BENCH=ON >/dev/null
cmake --build "$BUILD" --target player_sixteen >/dev/null
BENCH="$BUILD/bin/player_sixteen"

clip="$WORK/clip.h264"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v $(((SECONDS_MEASURED + 6) * 30)) \
  -c:v libx264 -preset veryfast -bf 0 -g 30 -x264-params repeat-headers=1 -pix_fmt yuv420p "$clip"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
listening() {  # port: a listening socket on it (no probe connect: each source takes one client)
  awk -v port="$(printf '%04X' "$1")" '$4 == "0A" && substr($2, index($2, ":") + 1) == port { n++ } END { exit n ? 0 : 1 }' \
    /proc/net/tcp
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# One anchor round: prints "CPU ms per picture" and "median pictures/s per viewer".
anchor_round() {
  local i port ports=() pids=()
  SOURCES=()
  for i in $(seq "$PLAYERS"); do
    port=$(free_port)
    taskset -c "$SOURCE_CORES" ffmpeg -nostdin -loglevel error -re -framerate 30 -f h264 -i "$clip" -c copy \
      -f h264 -listen 1 "http://127.0.0.1:$port/cam.h264" 2>/dev/null &
    SOURCES+=($!)
    ports+=("$port")
  done
  for port in "${ports[@]}"; do
    for _ in $(seq 600); do listening "$port" && break; sleep 0.1; done
  done
  for i in $(seq "$PLAYERS"); do
    taskset -c "$PIN_CORES" ffmpeg -hide_banner -nostdin -nostats -benchmark -threads 1 -f h264 -framerate 30 \
      -i "http://127.0.0.1:${ports[$((i - 1))]}/cam.h264" -t "$SECONDS_MEASURED" \
      -vf scale=480:270:flags=neighbor -pix_fmt bgra -f null - -progress "$WORK/progress.$i" \
      > "$WORK/anchor.$i" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  for p in "${SOURCES[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${SOURCES[@]}" 2>/dev/null || true
  SOURCES=()
  local cpu=0 pictures=0 rates=()
  for i in $(seq "$PLAYERS"); do
    local c n
    c=$(sed -n 's/.*bench: utime=\([0-9.]*\)s stime=\([0-9.]*\)s rtime=\([0-9.]*\)s.*/\1 \2 \3/p' "$WORK/anchor.$i")
    n=$(awk -F= '$1 == "frame" { n = $2 } END { print n + 0 }' "$WORK/progress.$i")
    [ -n "$c" ] && [ "$n" -gt 0 ] || { echo "anchor $i counted no picture: $(tail -2 "$WORK/anchor.$i")" >&2; exit 1; }
    cpu=$(awk -v a="$cpu" -v c="$c" 'BEGIN { split(c, p, " "); print a + p[1] + p[2] }')
    pictures=$((pictures + n))
    # Pictures of the stream's time each viewer decoded and scaled.
    rates+=("$(awk -v n="$n" -v s="$SECONDS_MEASURED" 'BEGIN { printf "%.1f", n / s }')")
  done
  awk -v c="$cpu" -v n="$pictures" 'BEGIN { printf "%.3f ", c * 1000 / n }'
  printf '%s\n' "${rates[@]}" | median
}

echo "players: $PLAYERS, cores $(nproc) (players and ffmpeg on $PIN_CORES, sources on $SOURCE_CORES), load: $(cut -d' ' -f1-3 /proc/loadavg), ${SECONDS_MEASURED}s per round, $ROUNDS rounds"
: > "$WORK/p_cpu"; : > "$WORK/p_rate"; : > "$WORK/a_cpu"; : > "$WORK/a_rate"
for _ in $(seq "$ROUNDS"); do
  taskset -c "$PIN_CORES" "$BENCH" "$PLAYERS" "$SECONDS_MEASURED" "$clip" > "$WORK/players.out" || {
    status=$?
    echo "player_sixteen: the players ended with status $status after: $(tail -3 "$WORK/players.out")" >&2
    exit "$status"
  }
  awk '/^CPU per picture:/ { print $4 }' "$WORK/players.out" >> "$WORK/p_cpu"
  awk '/^pictures\/s per player:/ { print $7 }' "$WORK/players.out" >> "$WORK/p_rate"
  read -r a_cpu a_rate < <(anchor_round)
  echo "$a_cpu" >> "$WORK/a_cpu"; echo "$a_rate" >> "$WORK/a_rate"
done
P=$(median < "$WORK/p_cpu"); A=$(median < "$WORK/a_cpu")
echo "players: $P ms CPU per picture, median player $(median < "$WORK/p_rate") pictures/s"
echo "ffmpeg (receive, decode, scale 480x270 nearest to BGRA, counted): $A ms CPU per picture, median viewer $(median < "$WORK/a_rate") pictures/s"
awk -v p="$P" -v a="$A" 'BEGIN { printf "ratio players / ffmpeg: %.2f (goal at most 1)\n", p / a }'
echo "rounds players ms: $(tr '\n' ' ' < "$WORK/p_cpu")  ffmpeg ms: $(tr '\n' ' ' < "$WORK/a_cpu")"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
