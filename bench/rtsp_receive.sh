#!/usr/bin/env bash
# Benchmark (not a test): H.264 1080p from GStreamer's RTSP server received by
# the engine's RTSP adapters and by ffmpeg (-c copy -f null), side by side:
# frames, lost packets and CPU per frame. Cases: UDP at 8 and 20 Mbit/s,
# interleaved TCP at 40 Mbit/s, and 32 UDP streams at once (one shared
# encoder). Goal: no more loss and no more CPU per frame than ffmpeg.
# The server's picture is noise, so each stream carries the rate asked for;
# the rate received is printed beside. Streams join the server's one shared
# pipeline as it runs (it does not seek it for a PLAY's npt=0.000-, which
# flushed the streams already playing and, with many viewers joining a loaded
# server at once, aborted it), each from the next key frame, one a second.
# The engine counts gaps also over TCP; ffmpeg reports gaps only from its UDP
# reordering queue. Should the server end all the same, it is started again
# and the round runs again (said on standard error with the server's last
# words), up to RESTARTS times a case.
#
# Both receivers are timed alike, twice over, from the same runs; both run
# pinned to the same cores (PIN, default 4-7), the server on others
# (SERVER_PIN, default 0-3):
#  - whole: each receiver is one whole process (start-up, the RTSP dialogue,
#    ffmpeg's probing included), its user + system CPU time over the frames
#    it received (from wait4 in microseconds: /usr/bin/time's hundredths are
#    a quarter of what a receiver spends on one stream);
#  - steady: start-up left out of both, each process's own CPU time
#    (getrusage) from its first picture to its end over the frames it handed
#    out in that time: ffmpeg's -benchmark figure, which begins once its
#    probing is done, and the engine program's window from the moment every
#    stream had handed out its first frame. ffmpeg probes only until it knows
#    the codec (-fpsprobesize 0): by default it reads a second of frames
#    more to guess the frame rate, which -c copy does not need, and those
#    frames, received outside its window, would count in it.
# ffmpeg's start-up is 0.2 to 0.4 s of CPU a process, much of a receiver's
# whole figure over seconds: the steady figure is what receiving costs.
# Both count pictures: the engine the frames it hands out (a picture of
# several slices is one frame), ffmpeg its packets out (frame=), which its
# H.264 parser cuts at every SPS and PPS. x264 under zerolatency cuts each
# picture into a slice per thread and the payloader repeats SPS and PPS before
# every key slice, so ffmpeg counted a key picture several times (224 packets
# for 200 pictures); the server therefore encodes one slice a picture
# (--picture-threads), and both sides count the same pictures.
#
#   BUILD=<build dir> DURATION=<seconds> ROUNDS=<n> PIN=<cpus> SERVER_PIN=<cpus> bench/rtsp_receive.sh
#   (CASES="1 2 3 4" RESTARTS=3)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stop_reason.sh"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-5}
RESTARTS=${RESTARTS:-3}
PIN="taskset -c ${PIN:-4-7}"
SERVER_PIN="taskset -c ${SERVER_PIN:-0-3}"
WORK=$(mktemp -d)
SERVER=""
FAILED=0
cleanup() {
  if [ -n "$SERVER" ]; then kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

for tool in ffmpeg /usr/bin/python3 cmake; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target rtsp_receive_bench >/dev/null
BENCH="$BUILD/bin/rtsp_receive_bench"

start_server() {  # kbps
  : > "$WORK/server.out"
  $SERVER_PIN /usr/bin/python3 "$ROOT/tests/engine/peers/rtsp_gst_server.py" --codec h264 --size 1920x1080 --fps 25 \
    --kbps "$1" --pattern snow --shared --picture-threads > "$WORK/server.out" 2> "$WORK/server.err" &
  SERVER=$!
  # A busy machine may take a while to load GStreamer: up to a minute.
  for _ in $(seq 600); do grep -q '^PORT' "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
  [ -n "$(awk '/^PORT/{print $2}' "$WORK/server.out")" ] || { echo "the RTSP server did not start" >&2; exit 1; }
  PORT=$(awk '/^PORT/{print $2}' "$WORK/server.out")
}
stop_server() { kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; SERVER=""; }
server_alive() { kill -0 "$SERVER" 2>/dev/null; }

. bench/cpu_time.sh

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

run_case() {  # name kbps mediaType ffmpegTransport streams
  local name=$1 kbps=$2 type=$3 transport=$4 streams=$5 f round=0 restarts=0 status
  for f in e_cpu e_steady e_lost e_frames e_rate f_cpu f_steady f_frames f_lost; do : > "$WORK/$f"; done
  start_server "$kbps"
  while [ "$round" -lt "$ROUNDS" ]; do
    status=0
    cpu_time "$WORK/e.time" $PIN "$BENCH" "$type" 127.0.0.1 "$PORT" /cam "$DURATION" "$streams" \
      > "$WORK/e.out" 2> "$WORK/e.err" || status=$?
    # ffmpeg: the same number of streams, each its own process.
    local pids=() i
    for i in $(seq "$streams"); do
      cpu_time "$WORK/f$i.time" $PIN ffmpeg -nostdin -v info -stats -benchmark -fpsprobesize 0 \
        -rtsp_transport "$transport" -i "rtsp://127.0.0.1:$PORT/cam" -t "$DURATION" -c copy -f null - 2> "$WORK/f$i.err" &
      pids+=($!)
    done
    wait "${pids[@]}" || true
    # A server that ended during the round took both sides' figures with it:
    # the round runs again on a new one.
    if ! server_alive; then
      local code=0 words
      wait "$SERVER" 2>/dev/null || code=$?
      SERVER=""
      restarts=$((restarts + 1))
      words="exit status $code$(grep . "$WORK/server.err" | tail -1 | sed 's/^/: /' || true)"
      if [ "$restarts" -gt "$RESTARTS" ]; then
        echo "$name: the RTSP server ended during a round ($words), $restarts times; no figures" >&2
        FAILED=1
        return
      fi
      echo "$name: the RTSP server ended during a round ($words); started again, the round runs again" >&2
      start_server "$kbps"
      continue
    fi
    if [ "$status" != 0 ] || ! grep -q '^frames ' "$WORK/e.out"; then
      echo "$name: the engine's program failed with the server running: $(cat "$WORK/e.err")" >&2
      exit 1
    fi
    round=$((round + 1))
    awk -v f="$(awk '{print $2}' "$WORK/e.out")" '{printf "%.4f\n", f ? ($1 + $2) * 1000 / f : 0}' "$WORK/e.time" \
      >> "$WORK/e_cpu"
    awk '{printf "%.4f\n", $16 ? $18 * 1000 / $16 : 0}' "$WORK/e.out" >> "$WORK/e_steady"
    awk '{print $8}' "$WORK/e.out" >> "$WORK/e_lost"
    awk '{print $2}' "$WORK/e.out" >> "$WORK/e_frames"
    # The rate each stream really carried, in Mbit/s, as received.
    awk -v d="$DURATION" -v n="$streams" '{printf "%.2f\n", $4 * 8 / d / n / 1e6}' "$WORK/e.out" >> "$WORK/e_rate"
    local cpu=0 steady=0 frames=0 lost=0 n
    for i in $(seq "$streams"); do
      tr '\r' '\n' < "$WORK/f$i.err" > "$WORK/f$i.lines"
      lost=$((lost + $(awk '/RTP: missed/{for(j=1;j<=NF;j++) if($j=="missed") n+=$(j+1)} END{print n+0}' "$WORK/f$i.lines")))
      cpu=$(awk -v c="$cpu" '{print c + $1 + $2}' "$WORK/f$i.time")
      # -benchmark: "bench: utime=0.021s stime=0.007s rtime=3.800s"
      steady=$(awk -v c="$steady" '/^bench: utime=/{u=$2; s=$3; sub("utime=","",u); sub("stime=","",s); c += u + s}
        END{print c}' "$WORK/f$i.lines")
      n=$(awk '/frame=/{for(j=1;j<=NF;j++) if($j ~ /^frame=/){v=$j; sub("frame=","",v); if(v=="") v=$(j+1)}} END{print v+0}' \
        "$WORK/f$i.lines")
      frames=$((frames + n))
    done
    echo "$frames" >> "$WORK/f_frames"
    echo "$lost" >> "$WORK/f_lost"
    awk -v c="$cpu" -v f="$frames" 'BEGIN{printf "%.4f\n", f ? c*1000/f : 0}' >> "$WORK/f_cpu"
    awk -v c="$steady" -v f="$frames" 'BEGIN{printf "%.4f\n", f ? c*1000/f : 0}' >> "$WORK/f_steady"
  done
  stop_server
  local e_cpu e_steady f_cpu f_steady
  e_cpu=$(median < "$WORK/e_cpu") e_steady=$(median < "$WORK/e_steady")
  f_cpu=$(median < "$WORK/f_cpu") f_steady=$(median < "$WORK/f_steady")
  printf "%-24s measured %s Mbit/s per stream; engine: frames %s lost packets %s cpu ms/frame whole %s steady %s" \
    "$name" "$(median < "$WORK/e_rate")" "$(median < "$WORK/e_frames")" "$(median < "$WORK/e_lost")" "$e_cpu" "$e_steady"
  printf " | ffmpeg: frames %s lost packets %s cpu ms/frame whole %s steady %s | ratio whole %s steady %s\n" \
    "$(median < "$WORK/f_frames")" "$(median < "$WORK/f_lost")" "$f_cpu" "$f_steady" \
    "$(awk -v a="$e_cpu" -v b="$f_cpu" 'BEGIN{printf "%.2f", (b > 0 ? a / b : 0)}')" \
    "$(awk -v a="$e_steady" -v b="$f_steady" 'BEGIN{printf "%.2f", (b > 0 ? a / b : 0)}')"
}

echo "cores: $(nproc) (receivers on ${PIN#taskset -c }, server on ${SERVER_PIN#taskset -c }), load: $(cut -d' ' -f1-3 /proc/loadavg), ${DURATION}s per round, median of $ROUNDS rounds; CPU per frame whole (processes) and steady (from the first picture, start-up out of both)"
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
exit "$FAILED"
