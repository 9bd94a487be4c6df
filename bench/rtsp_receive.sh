#!/usr/bin/env bash
# Benchmark (not a test): H.264 1080p from GStreamer's RTSP server received by
# the engine's RTSP adapters and by ffmpeg (-c copy -f null), side by side:
# frames, lost packets and CPU per frame. Cases: UDP at 8 and 20 Mbit/s,
# interleaved TCP at 40 Mbit/s, and 32 UDP streams at once (one shared
# encoder). Goal: no more loss and no more CPU per frame than ffmpeg.
# The server's picture is noise, so each stream carries the rate asked for;
# the rate received is printed beside. Streams of the shared cases join one
# by one before the measurement starts: each PLAY asks for npt=0.000-, which
# the server answers with a seek of its one pipeline, and the streams already
# playing lose the packets in flight then. The engine counts those gaps also
# over TCP; ffmpeg reports gaps only from its UDP reordering queue.
#
# Both receivers are timed alike: each is one whole process (start-up, the
# RTSP dialogue, ffmpeg's probing included), its user + system CPU time
# (/usr/bin/time) over the frames it received; both run pinned to the same
# cores (PIN, default 4-7), the server on others (SERVER_PIN, default 0-3).
#
#   BUILD=<build dir> DURATION=<seconds> ROUNDS=<n> PIN=<cpus> SERVER_PIN=<cpus> bench/rtsp_receive.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-5}
PIN="taskset -c ${PIN:-4-7}"
SERVER_PIN="taskset -c ${SERVER_PIN:-0-3}"
WORK=$(mktemp -d)
SERVER=""
cleanup() {
  if [ -n "$SERVER" ]; then kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

for tool in ffmpeg /usr/bin/time /usr/bin/python3 cmake; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target rtsp_receive_bench >/dev/null
BENCH="$BUILD/bin/rtsp_receive_bench"

start_server() {  # kbps
  $SERVER_PIN /usr/bin/python3 "$ROOT/tests/engine/peers/rtsp_gst_server.py" --codec h264 --size 1920x1080 --fps 25 \
    --kbps "$1" --pattern snow --shared > "$WORK/server.out" 2>/dev/null &
  SERVER=$!
  # A busy machine may take a while to load GStreamer: up to a minute.
  for _ in $(seq 600); do grep -q '^PORT' "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
  [ -n "$(awk '/^PORT/{print $2}' "$WORK/server.out")" ] || { echo "the RTSP server did not start" >&2; exit 1; }
  PORT=$(awk '/^PORT/{print $2}' "$WORK/server.out")
}
stop_server() { kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; SERVER=""; }

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

run_case() {  # name kbps mediaType ffmpegTransport streams
  local name=$1 kbps=$2 type=$3 transport=$4 streams=$5
  : > "$WORK/e_cpu"; : > "$WORK/e_lost"; : > "$WORK/e_frames"; : > "$WORK/e_rate"
  : > "$WORK/f_cpu"; : > "$WORK/f_frames"; : > "$WORK/f_lost"
  start_server "$kbps"
  for _ in $(seq "$ROUNDS"); do
    /usr/bin/time -f "%U %S" -o "$WORK/e.time" $PIN "$BENCH" "$type" 127.0.0.1 "$PORT" /cam "$DURATION" "$streams" \
      > "$WORK/e.out"
    awk -v f="$(awk '{print $2}' "$WORK/e.out")" '{printf "%.4f\n", f ? ($1 + $2) * 1000 / f : 0}' "$WORK/e.time" \
      >> "$WORK/e_cpu"
    awk '{print $8}' "$WORK/e.out" >> "$WORK/e_lost"
    awk '{print $2}' "$WORK/e.out" >> "$WORK/e_frames"
    # The rate each stream really carried, in Mbit/s, as received.
    awk -v d="$DURATION" -v n="$streams" '{printf "%.2f\n", $4 * 8 / d / n / 1e6}' "$WORK/e.out" >> "$WORK/e_rate"
    # ffmpeg: the same number of streams, each its own process.
    local pids=() i
    for i in $(seq "$streams"); do
      /usr/bin/time -f "%U %S" -o "$WORK/f$i.time" $PIN ffmpeg -nostdin -v warning -stats -rtsp_transport "$transport" \
        -i "rtsp://127.0.0.1:$PORT/cam" -t "$DURATION" -c copy -f null - 2> "$WORK/f$i.err" &
      pids+=($!)
    done
    wait "${pids[@]}" || true
    local cpu=0 frames=0 lost=0
    for i in $(seq "$streams"); do
      lost=$((lost + $(tr '\r' '\n' < "$WORK/f$i.err" | awk '/RTP: missed/{for(j=1;j<=NF;j++) if($j=="missed") n+=$(j+1)} END{print n+0}')))
      cpu=$(awk -v c="$cpu" '{print c + $1 + $2}' "$WORK/f$i.time")
      f=$(tr '\r' '\n' < "$WORK/f$i.err" | awk '/frame=/{for(j=1;j<=NF;j++) if($j ~ /^frame=/){v=$j; sub("frame=","",v); if(v=="") v=$(j+1)}} END{print v+0}')
      frames=$((frames + f))
    done
    echo "$frames" >> "$WORK/f_frames"
    echo "$lost" >> "$WORK/f_lost"
    awk -v c="$cpu" -v f="$frames" 'BEGIN{printf "%.4f\n", f ? c*1000/f : 0}' >> "$WORK/f_cpu"
  done
  stop_server
  printf "%-24s measured %s Mbit/s per stream; engine: frames %s lost packets %s cpu ms/frame %s | ffmpeg: frames %s lost packets %s cpu ms/frame %s\n" \
    "$name" "$(median < "$WORK/e_rate")" "$(median < "$WORK/e_frames")" "$(median < "$WORK/e_lost")" "$(median < "$WORK/e_cpu")" \
    "$(median < "$WORK/f_frames")" "$(median < "$WORK/f_lost")" "$(median < "$WORK/f_cpu")"
}

echo "cores: $(nproc) (receivers on ${PIN#taskset -c }, server on ${SERVER_PIN#taskset -c }), load: $(cut -d' ' -f1-3 /proc/loadavg), ${DURATION}s per round, median of $ROUNDS rounds, whole processes"
# CASES="1 2 3 4" (all, by default) chooses the cases, in this order.
for c in ${CASES:-1 2 3 4}; do
  case $c in
    1) run_case "UDP 1080p 8 Mbit/s" 8000 14 udp 1 ;;
    2) run_case "UDP 1080p 20 Mbit/s" 20000 14 udp 1 ;;
    3) run_case "TCP 1080p 40 Mbit/s" 40000 16 tcp 1 ;;
    4) run_case "UDP 32 streams 8 Mbit/s" 8000 14 udp 32 ;;
  esac
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
