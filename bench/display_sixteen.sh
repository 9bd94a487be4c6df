#!/usr/bin/env bash
# Sixteen viewer controls on one 1920x1080 screen of the display program, a
# 4 x 4 wall of 480 x 270 elements, each playing a 1080p30 H.264 stream from
# the recording-server peer (a clip 20 s longer than the measurement, which
# starts once every control has taken in a second of its stream and lasts
# SECONDS_MEASURED); next to sixteen ffplay windows of the same clip on the
# same kind of screen.
# Both sides count the pictures they drew on the screen, not those they took
# in: a picture the player takes in may still be dropped before its decoder
# (a full queue) or be replaced before the screen shows it. The display
# program says each picture it paints into a control's place (a debug line
# per picture, DORIVAN_DEBUG), and a shim preloaded into ffplay counts its
# SDL_RenderPresent calls, one per picture it shows (late pictures it drops
# are never presented). Both are read at the start and the end of the same
# kind of window, each with the moment it was read. Prints, per round, the
# pictures per second each side drew: the lowest, the median and the highest
# of the sixteen; beside them the pictures each control took in (one
# OnTimeCode each, counted by the page) and the pictures ffplay dropped. Both
# sides' CPU is in cores, their own processes' and the X server's apart and
# summed: each side makes the X server draw for it, the controls far more
# than ffplay, and that work is theirs. Medians of ROUNDS rounds, with the
# lowest and highest of each side over all of them.
#
# Both sides run on the same cores (PIN, default 2-7; the display program's
# web processes and ffplay's threads inherit it), with the X server, whose
# work they are charged with; the stream source and the page's report
# recorder run on others (PEER_PIN, default 0-1).
#
# BUSY_LOOPS=N shares those cores with N busy loops (other work on a busy
# machine): started on PIN when each side's measurement starts (after its
# warm-up, so that every control has its stream) and ended, by their PIDs,
# once it is over; each also ends itself after a bound, so none outlives the
# script. Both sides meet the same loops.
#
#   bench/display_sixteen.sh [build dir]     (ROUNDS=3 SECONDS_MEASURED=20 PIN=2-7 PEER_PIN=0-1 BUSY_LOOPS=0)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ROUNDS=${ROUNDS:-3}
MEASURED=${SECONDS_MEASURED:-20}
WARMUP=5
BUSY_LOOPS=${BUSY_LOOPS:-0}
PIN="taskset -c ${PIN:-2-7}"
PEER_PIN="taskset -c ${PEER_PIN:-0-1}"
work=$(mktemp -d /tmp/dorivan-display-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# BUSY_LOOPS loops on the sides' cores, each bounded to one side's longest
# stay (a report of at most 120 s, the measurement, the stop).
busy=()
busy_start() {
  local bound=$(( 120 + MEASURED + 60 ))
  busy=()
  for _ in $(seq "$BUSY_LOOPS"); do
    $PIN bash -c 'end=$((SECONDS + $1)); while ((SECONDS < end)); do :; done' busy "$bound" &
    busy+=($!)
    pids+=($!)
  done
}
busy_stop() {
  ((${#busy[@]})) || return 0
  kill "${busy[@]}" 2>/dev/null || true
  wait "${busy[@]}" 2>/dev/null || true
  busy=()
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
ticks=$(getconf CLK_TCK)
# User plus system CPU seconds of two groups of processes, each with every
# process below them (groups apart by "--": a side's, then the X server's),
# read in one pass so that every process is sampled at the same moment, and
# that moment (monotonic seconds): "side x-server moment". The span between
# two samples is longer than the sleep between them by the time a sample
# takes, seconds on a busy machine.
tree_cpu() {
  /usr/bin/python3 - "$ticks" "$@" <<'EOF'
import os, sys, time
ticks, args = int(sys.argv[1]), sys.argv[2:]
cut = args.index("--")
groups = [{int(a) for a in args[:cut]}, {int(a) for a in args[cut + 1:]}]
parents, cpu = {}, {}
for name in os.listdir("/proc"):
    if not name.isdigit():
        continue
    try:
        text = open("/proc/%s/stat" % name).read()
    except OSError:
        continue
    fields = text[text.rindex(")") + 2:].split()
    parents[int(name)] = int(fields[1])
    cpu[int(name)] = int(fields[11]) + int(fields[12])
def below(pid, roots):
    while pid in parents:
        if pid in roots:
            return True
        pid = parents[pid]
    return False
print(" ".join("%.2f" % (sum(v for p, v in cpu.items() if below(p, roots)) / ticks) for roots in groups),
      "%.3f" % time.monotonic())
EOF
}
# Cores used between two tree_cpu samples: "side x-server both".
cpu_rate() {
  echo "$1 $2" | awk '{s = $6 - $3; printf "%.2f %.2f %.2f", ($4 - $1) / s, ($5 - $2) / s, ($4 + $5 - $1 - $2) / s}'
}

# Pictures drawn so far and the moment they were read: "moment n1 ... n16".
# "log FILE": the display program's debug lines, the last count of each of
# the controls 1 to 16 (made in this order by the page); "files F1 ... F16":
# the counters ffplay's shim keeps, one 8-byte number each.
pictures_now() {
  /usr/bin/python3 - "$@" <<'EOF'
import re, struct, sys, time
kind, paths = sys.argv[1], sys.argv[2:]
if kind == "log":
    last = {}
    with open(paths[0], errors="replace") as log:
        for m in re.finditer(r"vantrel: control (\d+) painted picture (\d+)", log.read()):
            last[int(m.group(1))] = int(m.group(2))
    counts = [last.get(handle, 0) for handle in range(1, 17)]
else:
    counts = []
    for path in paths:
        try:
            with open(path, "rb") as f:
                counts.append(struct.unpack("<Q", f.read(8))[0])
        except (OSError, struct.error):
            counts.append(0)
print("%.3f" % time.monotonic(), " ".join(str(c) for c in counts))
EOF
}
# Pictures per second of each of the sixteen between two pictures_now samples.
picture_rates() {
  /usr/bin/python3 -c '
import sys
a, b = sys.argv[1].split(), sys.argv[2].split()
span = float(b[0]) - float(a[0])
print(" ".join("%.1f" % ((int(y) - int(x)) / span) for x, y in zip(a[1:], b[1:])))' "$1" "$2"
}
# Milliseconds of CPU (cores, X server counted) per picture drawn at the
# rates given (all sixteen).
per_picture() {
  tr ' ' '\n' <<<"$2" | grep . | awk -v cores="$1" '{s += $1} END {printf "%.2f", (s > 0 ? cores * 1000 / s : 0)}'
}
# "lowest, median, highest" of a list of rates.
spread() {
  local sorted
  sorted=$(tr ' ' '\n' <<<"$1" | grep . | sort -g)
  echo "lowest $(head -1 <<<"$sorted"), median $(median <<<"$sorted"), highest $(tail -1 <<<"$sorted")"
}

echo "cores: $(nproc) (both sides and the X server on ${PIN#taskset -c }, source and recorder on ${PEER_PIN#taskset -c }), $BUSY_LOOPS busy loops on the sides' cores, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
clip=$work/clip.h264
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t $((MEASURED + 20)) -c:v libx264 -bf 0 -g 30 \
  -x264-params repeat-headers=1 -pix_fmt yuv420p "$clip"

# ffplay presents each picture it shows with one SDL_RenderPresent; this shim,
# preloaded into it, counts them in a file the script reads (a relaxed atomic
# add per picture, nothing else).
cc -O2 -shared -fPIC -o "$work/present_count.so" -x c - -ldl <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>
static uint64_t* presented;
__attribute__((constructor)) static void open_counter(void) {
    const char* path = getenv("PRESENT_COUNT_FILE");
    int fd = path ? open(path, O_RDWR | O_CREAT, 0600) : -1;
    if (fd < 0) return;
    if (ftruncate(fd, sizeof *presented) == 0) {
        void* map = mmap(NULL, sizeof *presented, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) presented = map;
    }
    close(fd);
}
void SDL_RenderPresent(void* renderer) {
    static void (*real)(void*);
    if (!real) real = (void (*)(void*))dlsym(RTLD_NEXT, "SDL_RenderPresent");
    real(renderer);
    if (presented) __atomic_add_fetch(presented, 1, __ATOMIC_RELAXED);
}
EOF

# Each helper prints what it offers on a line of its own (display, port).
first_line() {
  local file=$1 line=""
  for _ in $(seq 600); do
    line=$(head -n1 "$file" 2>/dev/null || true)
    [ -n "$line" ] && { echo "$line"; return; }
    sleep 0.1
  done
  echo "no line in $file" >&2
  exit 1
}
mkfifo "$work/xserver-in"
$PIN /usr/bin/python3 tests/support/xserver.py start "$work" xvfb 1920x1080x24 <"$work/xserver-in" >"$work/xserver.out" &
xserver=$!
pids+=($xserver)
exec {keep_x}>"$work/xserver-in"  # the X server stays while this is open
display=$(first_line "$work/xserver.out")
export DISPLAY=$display GDK_BACKEND=x11 NO_AT_BRIDGE=1 SDL_AUDIODRIVER=dummy
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY

# The peer ends itself after --lifetime seconds (two minutes unless told),
# which is about three rounds: it has to outlast every wait of every round
# (two reports of at most 120 s each, the ffplay part, and starting and
# stopping the programs), or the later rounds count no pictures at all.
lifetime=$(( 120 + ROUNDS * (2 * 120 + WARMUP + MEASURED + 120) ))
$PEER_PIN /usr/bin/python3 tests/support/recording_server.py --log /dev/null --lifetime "$lifetime" >"$work/peer.out" &
peer=$!
pids+=($peer)
port=$(first_line "$work/peer.out" | cut -d' ' -f2)

$PEER_PIN /usr/bin/python3 -c '
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        print(body.decode(), flush=True)
        self.send_response(204); self.send_header("Access-Control-Allow-Origin", "*"); self.end_headers()
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()' >"$work/recorder.out" &
pids+=($!)
recorder=$(first_line "$work/recorder.out")
# The page's n-th report: the line after the recorder's port.
report() {
  local n=$1
  for _ in $(seq 1200); do
    local line
    line=$(sed -n "$((n + 1))p" "$work/recorder.out")
    [ -n "$line" ] && { echo "$line"; return; }
    sleep 0.1
  done
  echo "timeout"
}

host=$work/host
mkdir -p "$host/webroot/Vantrel/library" "$work/pipes" "$work/run"
chmod 700 "$work/run"
cat > "$host/webroot/Vantrel/library/libraries.js" <<EOF
document.addEventListener("DOMContentLoaded", function () {
  var counts = [], controls = [];
  document.body.style.cssText = "margin:0; background:#000; overflow:hidden";
  for (var i = 0; i < 16; ++i) {
    var element = document.createElement("object");
    element.setAttribute("classid", "clsid:B7F1C3A2-5E49-4D82-9C06-3A8E1D7B42F5");
    element.style.cssText = "position:absolute; left:" + (i % 4) * 480 + "px; top:" + Math.floor(i / 4) * 270 +
                            "px; width:480px; height:270px";
    document.body.appendChild(element);
    counts.push(0);
    (function (k) { element.attachEvent("OnTimeCode", function () { counts[k] += 1; }); })(i);
    element.MediaType = 8;
    element.MediaSource = "127.0.0.1";
    element.HttpPort = $port;
    element.URI = "/stream?clip=$clip&pace=33&end=hold&hold=600";
    element.EnableTimeCodeEvent(1);
    element.Connect(1);
    controls.push(element);
  }
  // Measured once every control has taken in a second of its stream; after a
  // minute without, the page says "late" and the round gives no figures. The
  // script counts the pictures drawn from "start" on; the page the pictures
  // taken in, over its own timer.
  var started = Date.now();
  var waiting = setInterval(function () {
    var late = counts.some(function (c) { return c < 30; });
    if (late && Date.now() - started < 60000) return;
    clearInterval(waiting);
    for (var i = 0; i < 16; ++i) counts[i] = 0;
    var measuring = Date.now();
    fetch("http://127.0.0.1:$recorder/", {method: "POST", mode: "no-cors", body: late ? "late" : "start"});
    // The seconds that really passed come first: a timer runs late on a busy
    // machine, and the counts over its nominal span would read too high.
    setTimeout(function () {
      var seconds = (Date.now() - measuring) / 1000;
      fetch("http://127.0.0.1:$recorder/", {method: "POST", mode: "no-cors",
                                             body: seconds + " " + counts.join(" ")});
    }, $MEASURED * 1000);
  }, 100);
});
EOF

export DORIVAN_ROOT=$work DORIVAN_PIPE_DIR=$work/pipes DORIVAN_REGISTRY=$work/registry.xml DORIVAN_HOST_DIR=$host
export XDG_RUNTIME_DIR=$work/run HOME=$work
controls_per=() ffplay_per=() controls_low=() ffplay_low=()
controls_rates=() controls_cpu=() controls_x=() controls_all=() all_rates=() taken_rates=()
ffplay_rates=() ffplay_all_rates=() ffplay_drops=() ffplay_cpu=() ffplay_x=() ffplay_all=()
for round in $(seq "$ROUNDS"); do
  # Debug output on: the program says every picture it paints.
  DORIVAN_DEBUG=1 $PIN "$build/bin/vantrel" 1 "\\\\.\\Pipe\\WallPipe1" >"$work/vantrel.log" 2>&1 &
  vantrel=$!
  start=$(report $(( 2 * round - 1 )))
  busy_start
  drawn_before=$(pictures_now log "$work/vantrel.log")
  before=$(tree_cpu "$vantrel" -- "$xserver")
  sleep "$MEASURED"
  after=$(tree_cpu "$vantrel" -- "$xserver")
  drawn_after=$(pictures_now log "$work/vantrel.log")
  counts=$(report $(( 2 * round )))
  kill "$vantrel"; wait "$vantrel" 2>/dev/null || true
  busy_stop
  # Without the peer or a report, the counts measure nothing: say so rather
  # than print them as a rate.
  if ! kill -0 "$peer" 2>/dev/null; then
    echo "round $round: the recording-server peer has ended; no figures" >&2
    exit 1
  fi
  if [ "$start" != start ]; then
    echo "round $round: not every control took in a second of its stream within a minute; no figures" >&2
    exit 1
  fi
  if [ "$counts" = timeout ]; then
    echo "round $round: the page did not report its counts; no figures" >&2
    exit 1
  fi
  if [ -z "$(cut -d' ' -f2- <<<"$drawn_after" | tr -d ' 0')" ]; then
    echo "round $round: the display program said no picture it painted (DORIVAN_DEBUG lines); no figures" >&2
    exit 1
  fi
  rates=$(picture_rates "$drawn_before" "$drawn_after")
  read -r seconds counts <<<"$counts"
  taken=$(for c in $counts; do awk -v c="$c" -v s="$seconds" 'BEGIN {printf "%.1f\n", c / s}'; done | tr '\n' ' ')
  read -r own x both <<<"$(cpu_rate "$before" "$after")"
  per=$(per_picture "$both" "$rates")
  echo "round $round controls: pictures drawn/s $rates ($(spread "$rates")); taken in/s ($(spread "$taken"));" \
       "CPU $own cores + X server $x = $both; $per ms CPU per picture drawn"
  controls_per+=("$per")
  controls_low+=("$(tr ' ' '\n' <<<"$rates" | grep . | sort -g | head -1)")
  controls_rates+=("$(tr ' ' '\n' <<<"$rates" | grep . | median)")
  taken_rates+=("$(tr ' ' '\n' <<<"$taken" | grep . | median)")
  all_rates+=($rates)
  controls_cpu+=("$own") controls_x+=("$x") controls_all+=("$both")

  # Sixteen ffplay windows of the same clip, at its 30 pictures a second.
  players=() presents=()
  for i in $(seq 0 15); do
    presents+=("$work/presented-$round-$i")
    $PIN env LD_PRELOAD="$work/present_count.so" PRESENT_COUNT_FILE="$work/presented-$round-$i" \
      ffplay -loglevel error -stats -an -noborder -left $(( i % 4 * 480 )) -top $(( i / 4 * 270 )) -x 480 -y 270 \
      -f h264 -framerate 30 -i "$clip" >"$work/ffplay-$i.log" 2>&1 &
    players+=($!)
  done
  sleep "$WARMUP"
  busy_start
  # All players at once: one by one, each player's span grew by the time the
  # others' samples took, and the sum overstated the CPU several times.
  drawn_before=$(pictures_now files "${presents[@]}")
  before=$(tree_cpu "${players[@]}" -- "$xserver")
  sleep "$MEASURED"
  after=$(tree_cpu "${players[@]}" -- "$xserver")
  drawn_after=$(pictures_now files "${presents[@]}")
  # A player that does not take the polite end within ten seconds is made to.
  kill "${players[@]}" 2>/dev/null || true
  for _ in $(seq 100); do
    alive=0
    for p in "${players[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  kill -9 "${players[@]}" 2>/dev/null || true
  wait "${players[@]}" 2>/dev/null || true
  busy_stop
  rates=$(picture_rates "$drawn_before" "$drawn_after")
  drops=$(for i in $(seq 0 15); do tr '\r' '\n' <"$work/ffplay-$i.log" | grep -o 'fd= *[0-9]*' | tail -1 | tr -dc 0-9; echo; done | awk '{s+=$1} END {print s+0}')
  read -r own x both <<<"$(cpu_rate "$before" "$after")"
  per=$(per_picture "$both" "$rates")
  echo "round $round ffplay: pictures drawn/s $rates ($(spread "$rates")); $drops dropped in all" \
       "($WARMUP + $MEASURED s); CPU $own cores + X server $x = $both; $per ms CPU per picture drawn"
  ffplay_per+=("$per")
  ffplay_low+=("$(tr ' ' '\n' <<<"$rates" | grep . | sort -g | head -1)")
  ffplay_rates+=("$(tr ' ' '\n' <<<"$rates" | grep . | median)")
  ffplay_all_rates+=($rates)
  ffplay_drops+=("$drops")
  ffplay_cpu+=("$own") ffplay_x+=("$x") ffplay_all+=("$both")
done
med() { printf '%s\n' "$@" | median; }
range() { local sorted; sorted=$(printf '%s\n' "$@" | sort -g); echo "$(head -1 <<<"$sorted")-$(tail -1 <<<"$sorted")"; }
c_all=$(med "${controls_all[@]}") f_all=$(med "${ffplay_all[@]}")
echo "median of $ROUNDS rounds: controls drew $(med "${controls_rates[@]}") pictures/s (median control; every control" \
     "$(range "${all_rates[@]}"), slowest $(med "${controls_low[@]}"); taken in $(med "${taken_rates[@]}")), CPU $(med "${controls_cpu[@]}") + X server" \
     "$(med "${controls_x[@]}") = $c_all cores; ffplay drew $(med "${ffplay_rates[@]}") pictures/s (median player;" \
     "every player $(range "${ffplay_all_rates[@]}"), slowest $(med "${ffplay_low[@]}"); $(med "${ffplay_drops[@]}") dropped), CPU" \
     "$(med "${ffplay_cpu[@]}") + X server $(med "${ffplay_x[@]}") = $f_all cores;" \
     "CPU ratio with the X server $(awk -v a="$c_all" -v b="$f_all" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}');" \
     "CPU per picture drawn: controls $(med "${controls_per[@]}") ms, ffplay $(med "${ffplay_per[@]}") ms, ratio" \
     "$(awk -v a="$(med "${controls_per[@]}")" -v b="$(med "${ffplay_per[@]}")" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
