#!/usr/bin/env bash
# Sixteen viewer controls on one 1920x1080 screen of the display program, a
# 4 x 4 wall of 480 x 270 elements, each playing a 1080p30 H.264 stream from
# the recording-server peer; next to sixteen ffplay windows of the same clip
# on the same kind of screen, in two forms, which take turns with the
# controls in every round:
#   same  the controls' work: one decoder thread (-threads 1, -filter_threads
#         1), each picture scaled to the window's 480 x 270 by the nearest
#         pixel and turned into BGRA by libswscale (-vf scale=480:270:
#         flags=neighbor,format=bgra), which SDL's software renderer copies
#         1:1 into the window and puts to the X server (shared memory where
#         the server has MIT-SHM, a plain put otherwise), as the controls do
#         (SDL_RENDER_DRIVER=software, SDL_FRAMEBUFFER_ACCELERATION=0;
#         SDL_RENDER_SCALE_QUALITY=nearest as well, though at 1:1 SDL scales
#         nothing). The goals are judged against this form.
#   own   ffplay as it comes: its decoder on a thread per core it is given
#         and one more, the 1080p picture handed to SDL's default renderer
#         (OpenGL, which Xvfb gives Mesa's llvmpipe, drawing on a thread per
#         core it is given), which scales it bilinearly (ffplay sets that
#         itself).
# FFPLAY_FORMS (default "same own") says which forms run.
#
# Both sides count the pictures they drew on the screen, not those they took
# in: a picture the player takes in may still be dropped before its decoder
# (a full queue) or be replaced before the screen shows it. The display
# program says each picture it paints into a control's place (a debug line
# per picture, DORIVAN_DEBUG), and a shim preloaded into ffplay counts its
# SDL_RenderPresent calls, one per picture it shows (late pictures it drops
# are never presented). Both are read at the start and the end of the same
# kind of window, each with the moment it was read. Prints, per round, the
# pictures per second each side drew: the lowest, the median and the highest
# of the sixteen; beside them the pictures each control took in and the
# pictures ffplay dropped. A control's pictures taken in are those its window
# presented (decoded and drawn), which the same debug line carries: the
# page's OnTimeCode events are not counted, since the program drops those
# beyond a bound a control while the page is slow to take them. Both
# sides' CPU is in cores, their own processes' and the X server's apart and
# summed: each side makes the X server draw for it, and that work is theirs.
# Medians of ROUNDS rounds, with the lowest and highest of each side over all
# of them, and at the end the goals side by side with ffplay doing the same
# work: the first picture on every tile, and the median's pictures a second.
#
# The program numbers its controls on and never from 1 again: a page loaded
# again (the program ends a page that does not answer and loads it anew)
# makes controls 17 to 32, and so on. The counts are the last page's, and a
# round says how many times its page was loaded (the page reports each load)
# when that was not once or its process ended (the program says so); a page
# loaded again or ended within the measurement gives no figures.
#
# A side's measurement starts once each of its sixteen has taken in (the
# controls, by the page's OnTimeCode events: a start condition only) or drawn
# (ffplay) a second of its stream, and lasts SECONDS_MEASURED; a side that
# does not get there within a minute gives no figures that round (said so),
# and the other sides go on. The clip is as long as that minute and the
# measurement together, with some to spare. Before that, each side's time to
# its first picture on every tile is watched from outside, the same way for
# both (bench/display_first_pictures.py reads a line of each tile off the
# screen every 50 ms): from the side's start (the display program, or the
# first ffplay) until all sixteen tiles show a picture. Start-up is in on
# both sides there: the display program starts its page's web process and
# its controls connect over HTTP, ffplay opens a file. A tile with no picture
# within the minute is said as late (tiles numbered 1 to 16 by rows from the
# top left); the summary's first picture is the median of the rounds in
# which every tile showed one, with the number of rounds that had late tiles.
# The counts and the first pictures are read by bench/display_counts.py.
#
# The controls reconnect after a loss (AutoReconnect, as the sample wall's
# page library sets it), and the peer's stream requests of each round are
# counted: sixteen means none was lost.
#
# Both sides run on the same cores (PIN, default 3-7; the display program's
# web processes and ffplay's threads inherit it), with the X server, whose
# work they are charged with; the stream source, the page's report recorder
# and the screen watcher run on others (PEER_PIN, default 2).
#
# BUSY_LOOPS=N shares those cores with N busy loops (other work on a busy
# machine): started on PIN before each side starts, so that its start, its
# connections and its warm-up meet them too, and ended, by their PIDs, once
# its measurement is over; each also ends itself after a bound, so none
# outlives the script. Every side meets the same loops.
#
# MIT_SHM=0 runs everything on an X server without the MIT-SHM extension
# (Xvfb -extension MIT-SHM), where both sides put their pictures through the
# X connection's socket.
#
#   bench/display_sixteen.sh [build dir]
#     (ROUNDS=3 SECONDS_MEASURED=20 PIN=3-7 PEER_PIN=2 BUSY_LOOPS=0 MIT_SHM=1 FFPLAY_FORMS="same own")
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stop_reason.sh"
cd "$(dirname "$0")/.."
build=${1:-build}
ROUNDS=${ROUNDS:-3}
MEASURED=${SECONDS_MEASURED:-20}
# The longest a side may take to have a second of every stream.
START_BOUND=60
BUSY_LOOPS=${BUSY_LOOPS:-0}
MIT_SHM=${MIT_SHM:-1}
FFPLAY_FORMS=${FFPLAY_FORMS:-same own}
for form in $FFPLAY_FORMS; do
  case $form in same | own) ;; *) echo "FFPLAY_FORMS: \"same\", \"own\" or both, not \"$form\"" >&2; exit 2 ;; esac
done
PIN="taskset -c ${PIN:-3-7}"
PEER_PIN="taskset -c ${PEER_PIN:-2}"
peer_cores=${PEER_PIN#taskset -c }
work=$(mktemp -d /tmp/dorivan-display-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# BUSY_LOOPS loops on the sides' cores, each bounded to one side's longest
# stay (its start, the warm-up, the measurement, the stop).
busy=()
busy_start() {
  local bound=$(( 30 + START_BOUND + MEASURED + 60 ))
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
# The numbers of a list (anything else, "-" for a missing figure, left out).
numbers() { tr ' ' '\n' <<<"$1" | grep -E '^[0-9]+([.][0-9]+)?$' || true; }
# The median of the numbers on standard input, "-" when there are none.
median() { sort -g | awk 'NF {v[++n] = $1} END {if (!n) print "-"; else print (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2}'; }
med() { numbers "$1" | median; }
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

# ffplay's pictures drawn so far and the moment they were read: "moment n1
# ... n16", from the counters its shim keeps, one 8-byte number each. (The
# controls' are read by bench/display_counts.py.)
pictures_now() {
  /usr/bin/python3 - "$@" <<'EOF'
import struct, sys, time
counts = []
for path in sys.argv[1:]:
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
  numbers "$2" | awk -v cores="$1" '{s += $1} END {printf "%.2f", (s > 0 ? cores * 1000 / s : 0)}'
}
# "lowest, median, highest" of a list of rates.
spread() {
  local sorted
  sorted=$(numbers "$1" | sort -g)
  [ -n "$sorted" ] || { echo "none"; return; }
  echo "lowest $(head -1 <<<"$sorted"), median $(median <<<"$sorted"), highest $(tail -1 <<<"$sorted")"
}

if [ "$MIT_SHM" = 0 ]; then shm_text="without MIT-SHM"; else shm_text="with MIT-SHM"; fi
echo "cores: $(nproc) (both sides and the X server on ${PIN#taskset -c }, source, recorder, screen watcher and this" \
     "script on $peer_cores), X server $shm_text, $BUSY_LOOPS busy loops on the sides' cores (from each side's start)," \
     "ffplay forms: $FFPLAY_FORMS, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
clip=$work/clip.h264
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t $((START_BOUND + MEASURED + 20)) -c:v libx264 -bf 0 \
  -g 30 -x264-params repeat-headers=1 -pix_fmt yuv420p "$clip"
# From here on the script and its samplers (the /proc and log reads) stay off
# the sides' cores too.
taskset -cp "$peer_cores" $$ >/dev/null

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
xvfb=(Xvfb -screen 0 1920x1080x24 -nolisten tcp -noreset)
[ "$MIT_SHM" = 0 ] && xvfb+=(-extension MIT-SHM)
$PIN /usr/bin/python3 tests/support/xserver.py start "$work" command "${xvfb[@]}" <"$work/xserver-in" >"$work/xserver.out" &
xserver=$!
pids+=($xserver)
exec {keep_x}>"$work/xserver-in"  # the X server stays while this is open
display=$(first_line "$work/xserver.out")
export DISPLAY=$display GDK_BACKEND=x11 NO_AT_BRIDGE=1 SDL_AUDIODRIVER=dummy
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
xdpyinfo -queryExtensions >"$work/xdpyinfo.out"
if grep -q 'MIT-SHM' "$work/xdpyinfo.out"; then has_shm=1; else has_shm=0; fi
if [ "$has_shm" != "$((MIT_SHM != 0))" ]; then
  echo "the X server ${shm_text/with/should have}, but it does not say so" >&2
  exit 1
fi

# The peer ends itself after --lifetime seconds: it has to outlast every
# side of every round (its start, the warm-up, the measurement, the stop).
sides=$(( 1 + $(wc -w <<<"$FFPLAY_FORMS") ))
lifetime=$(( 120 + ROUNDS * sides * (30 + START_BOUND + MEASURED + 60) ))
$PEER_PIN /usr/bin/python3 tests/support/recording_server.py --log "$work/peer.log" --lifetime "$lifetime" \
  >"$work/peer.out" &
peer=$!
pids+=($peer)
port=$(first_line "$work/peer.out" | cut -d' ' -f2)
# The peer splits the clip into its frames once, for every stream of it: here,
# before the first round, so that every round finds it ready.
curl -sN --max-time 60 "http://127.0.0.1:$port/stream?clip=$clip&pace=0&end=close" | head -c 65536 >/dev/null || true
# Stream requests the peer has had so far.
requests() { grep -c '"event": "request"' "$work/peer.log" 2>/dev/null || true; }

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
# The pages' reports so far (the lines after the recorder's port): "load" as
# each page loads, then "start" or "late".
reports() { tail -n +2 "$work/recorder.out" | wc -l; }
# Pages loaded since report $1.
loads_since() { tail -n +$(( $1 + 2 )) "$work/recorder.out" | grep -c '^load$' || true; }
# The first "start" or "late" since report $1; "timeout" when none comes
# within twice the bound (a page loaded again begins its own bound).
start_since() {
  local line
  for _ in $(seq $(( START_BOUND * 20 ))); do
    line=$(tail -n +$(( $1 + 2 )) "$work/recorder.out" | grep -m1 -E '^(start|late)$' || true)
    [ -n "$line" ] && { echo "$line"; return; }
    sleep 0.1
  done
  echo "timeout"
}

# The screen watcher, started before a side: each tile's first picture.
watch_start() {
  $PEER_PIN /usr/bin/python3 bench/display_first_pictures.py "$display" 4 4 480 270 "$START_BOUND" >"$work/first.out" &
  watcher=$!
  pids+=($watcher)
  for _ in $(seq 300); do
    grep -q '^ready' "$work/first.out" 2>/dev/null && return
    sleep 0.1
  done
  echo "the screen watcher did not start" >&2
  exit 1
}
# The round's first pictures, once the watcher has ended (by itself, once
# every tile shows one or its bound is over): "seconds phrase" when every
# tile showed one, "- phrase" with the late tiles, "? phrase" without a
# result.
watch_result() {
  wait "$watcher" 2>/dev/null || true
  /usr/bin/python3 bench/display_counts.py first "$work/first.out" "$START_BOUND"
}
# What a round line says of it.
first_text() {
  case ${1%% *} in
    - | \?) echo "first picture: ${1#* }" ;;
    *) echo "first picture on every tile ${1#* }" ;;
  esac
}

host=$work/host
mkdir -p "$host/webroot/Vantrel/library" "$work/pipes" "$work/run"
chmod 700 "$work/run"
cat > "$host/webroot/Vantrel/library/libraries.js" <<EOF
document.addEventListener("DOMContentLoaded", function () {
  var counts = [], controls = [];
  // Each load said, so that the script can tell a page loaded again.
  fetch("http://127.0.0.1:$recorder/", {method: "POST", mode: "no-cors", body: "load"});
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
    // A stream lost (more than 5 s without a part) is asked for again, as
    // the sample wall's page library does it.
    element.AutoReconnect = 1;
    element.EnableTimeCodeEvent(1);
    element.Connect(1);
    controls.push(element);
  }
  // Measured once every control has taken in a second of its stream (by its
  // events, which only start the measurement: the program drops those the
  // page is slow to take); after $START_BOUND s without, the page says "late"
  // and the round gives no figures. The script counts the pictures from the
  // program's debug lines.
  var started = Date.now();
  var waiting = setInterval(function () {
    var late = counts.some(function (c) { return c < 30; });
    if (late && Date.now() - started < $START_BOUND * 1000) return;
    clearInterval(waiting);
    fetch("http://127.0.0.1:$recorder/", {method: "POST", mode: "no-cors", body: late ? "late" : "start"});
  }, 100);
});
EOF

export DORIVAN_ROOT=$work DORIVAN_PIPE_DIR=$work/pipes DORIVAN_REGISTRY=$work/registry.xml DORIVAN_HOST_DIR=$host
export XDG_RUNTIME_DIR=$work/run HOME=$work
# Per side ("controls", "same", "own"), one entry a round that gave figures:
# CPU per picture drawn, slowest, median, every rate, pictures taken in or
# dropped, cores (own, X server, both); and one entry every round: the first
# picture on every tile (seconds, "-" with late tiles, "?" unwatched).
declare -A per low mid all extra own_cpu x_cpu both_cpu first_all rounds_ok
record() {  # side per rates extra own x both
  local side=$1
  per[$side]+="$2 "
  low[$side]+="$(numbers "$3" | sort -g | head -1) "
  mid[$side]+="$(med "$3") "
  all[$side]+="$3 "
  extra[$side]+="$4 "
  own_cpu[$side]+="$5 " x_cpu[$side]+="$6 " both_cpu[$side]+="$7 "
  rounds_ok[$side]=$(( ${rounds_ok[$side]:-0} + 1 ))
}
record_first() { first_all[$1]+="${2%% *} "; }  # side watch_result

run_controls() {
  local round=$1 asked_before said_before start counts drawn_before drawn_after before after rates taken own x both pr
  local loads_before loads_after loads lost pages
  asked_before=$(requests)
  said_before=$(reports)
  busy_start
  watch_start
  # Debug output on: the program says every picture it paints, with the
  # pictures the control took in.
  DORIVAN_DEBUG=1 $PIN "$build/bin/vantrel" 1 "\\\\.\\Pipe\\WallPipe1" >"$work/vantrel.log" 2>&1 &
  local vantrel=$!
  pids+=($vantrel)
  start=$(start_since "$said_before")
  # The loads before the counts and after them: a load between the two
  # samples of either is one within the measurement.
  loads_before=$(loads_since "$said_before")
  drawn_before=$(/usr/bin/python3 bench/display_counts.py sample "$work/vantrel.log")
  before=$(tree_cpu "$vantrel" -- "$xserver")
  if [ "$start" = start ]; then sleep "$MEASURED"; fi
  after=$(tree_cpu "$vantrel" -- "$xserver")
  drawn_after=$(/usr/bin/python3 bench/display_counts.py sample "$work/vantrel.log")
  loads_after=$(loads_since "$said_before")
  local first
  first=$(watch_result)
  record_first controls "$first"
  first=$(first_text "$first")
  kill "$vantrel"; wait "$vantrel" 2>/dev/null || true
  busy_stop
  local asked=$(( $(requests) - asked_before ))
  loads=$(loads_since "$said_before")
  # The program says each loss of its page's process (its watch ending a page
  # that does not answer, or a crash) before it loads the page again.
  lost=$(grep -c "the page's process ended" "$work/vantrel.log" || true)
  pages=""
  if [ "$loads" != 1 ] || [ "$lost" -gt 0 ]; then
    pages="; the page was loaded $(counted "$loads" time)"
    [ "$lost" -gt 0 ] && pages+=" (its process ended $(counted "$lost" time))"
  fi
  # Without the peer, the counts measure nothing: say so rather than print
  # them as a rate.
  if ! kill -0 "$peer" 2>/dev/null; then
    echo "round $round: the recording-server peer has ended; no figures" >&2
    exit 1
  fi
  if [ "$start" != start ]; then
    echo "round $round controls: not every control took in a second of its stream within $START_BOUND s" \
         "($start); $first$pages; $asked stream requests; no figures"
    [ "$start" = timeout ] && { echo "the page stopped reporting; no further rounds" >&2; exit 1; }
    return 0
  fi
  if [ "$loads_after" != "$loads_before" ]; then
    counts="problem the page was loaded again during the measurement"
  else
    counts=$(/usr/bin/python3 bench/display_counts.py window "$drawn_before" "$drawn_after")
  fi
  if [ "${counts%% *}" = problem ]; then
    echo "round $round controls: ${counts#problem }; $first$pages; $asked stream requests; no figures"
    return 0
  fi
  rates=$(sed -n 's/^drawn //p' <<<"$counts")
  taken=$(sed -n 's/^taken //p' <<<"$counts")
  if [ "$(sum "$rates")" = 0.0 ]; then
    echo "round $round controls: the last page's controls painted no picture during the measurement while they" \
         "took in $(sum "$taken") a second; $first$pages; $asked stream requests; no figures"
    return 0
  fi
  read -r own x both <<<"$(cpu_rate "$before" "$after")"
  pr=$(per_picture "$both" "$rates")
  echo "round $round controls: pictures drawn/s $rates ($(spread "$rates")); taken in/s ($(spread "$taken"));" \
       "drawn/taken in $(ratio "$(sum "$rates")" "$(sum "$taken")"); CPU $own cores + X server $x = $both;" \
       "$pr ms CPU per picture drawn; $first$pages; $asked stream requests"
  record controls "$pr" "$rates" "$(med "$taken")" "$own" "$x" "$both"
}

run_ffplay() {
  local round=$1 form=$2 players=() presents=() i
  local -a settings=() environment=()
  if [ "$form" = same ]; then
    environment=(SDL_RENDER_DRIVER=software SDL_FRAMEBUFFER_ACCELERATION=0 SDL_RENDER_SCALE_QUALITY=nearest)
    settings=(-threads 1 -filter_threads 1 -vf scale=480:270:flags=neighbor,format=bgra)
  fi
  busy_start
  watch_start
  for i in $(seq 0 15); do
    presents+=("$work/presented-$form-$round-$i")
    $PIN env "${environment[@]}" LD_PRELOAD="$work/present_count.so" PRESENT_COUNT_FILE="$work/presented-$form-$round-$i" \
      ffplay -loglevel error -stats -an -noborder "${settings[@]}" -left $(( i % 4 * 480 )) -top $(( i / 4 * 270 )) \
      -x 480 -y 270 -f h264 -framerate 30 -i "$clip" >"$work/ffplay-$form-$i.log" 2>&1 &
    players+=($!)
    pids+=($!)
  done
  # As the controls: measured once every player has drawn a second of its
  # stream.
  local ready=0 drawn
  for _ in $(seq $(( START_BOUND * 10 ))); do
    drawn=$(pictures_now "${presents[@]}")
    if [ -z "$(cut -d' ' -f2- <<<"$drawn" | tr ' ' '\n' | awk '$1 < 30')" ]; then ready=1; break; fi
    sleep 0.1
  done
  local drawn_before before after drawn_after
  drawn_before=$(pictures_now "${presents[@]}")
  # All players at once: one by one, each player's span grew by the time the
  # others' samples took, and the sum overstated the CPU several times.
  before=$(tree_cpu "${players[@]}" -- "$xserver")
  [ "$ready" = 1 ] && sleep "$MEASURED"
  after=$(tree_cpu "${players[@]}" -- "$xserver")
  drawn_after=$(pictures_now "${presents[@]}")
  local first
  first=$(watch_result)
  record_first "$form" "$first"
  first=$(first_text "$first")
  # A player that does not take the polite end within ten seconds is made to.
  kill "${players[@]}" 2>/dev/null || true
  local alive
  for _ in $(seq 100); do
    alive=0
    for p in "${players[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  kill -9 "${players[@]}" 2>/dev/null || true
  wait "${players[@]}" 2>/dev/null || true
  busy_stop
  if [ "$ready" != 1 ]; then
    echo "round $round ffplay ($form): not every player drew a second of its stream within $START_BOUND s; $first;" \
         "no figures"
    return 0
  fi
  local rates drops own x both pr
  rates=$(picture_rates "$drawn_before" "$drawn_after")
  drops=$(for i in $(seq 0 15); do tr '\r' '\n' <"$work/ffplay-$form-$i.log" | grep -o 'fd= *[0-9]*' | tail -1 | tr -dc 0-9; echo; done | awk '{s+=$1} END {print s+0}')
  read -r own x both <<<"$(cpu_rate "$before" "$after")"
  pr=$(per_picture "$both" "$rates")
  echo "round $round ffplay ($form): pictures drawn/s $rates ($(spread "$rates")); $drops dropped in all (from its" \
       "start); CPU $own cores + X server $x = $both; $pr ms CPU per picture drawn; $first"
  record "$form" "$pr" "$rates" "$drops" "$own" "$x" "$both"
}

# "1 round", "2 rounds".
counted() { if [ "$1" = 1 ]; then echo "1 $2"; else echo "$1 $2s"; fi; }
sum() { numbers "$1" | awk '{s += $1} END {printf "%.1f", s}'; }
# a / b, "-" without both figures.
ratio() {
  if [ -z "$(numbers "$1")" ] || [ -z "$(numbers "$2")" ]; then echo "-"; return; fi
  awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'
}
for round in $(seq "$ROUNDS"); do
  run_controls "$round"
  for form in $FFPLAY_FORMS; do run_ffplay "$round" "$form"; done
done

range() {
  local sorted
  sorted=$(numbers "$1" | sort -g)
  [ -n "$sorted" ] || { echo "-"; return; }
  echo "$(head -1 <<<"$sorted")-$(tail -1 <<<"$sorted")"
}
# A side's first picture on every tile over the rounds: the median of those
# in which every tile showed one, and how many had late tiles.
first_summary() {
  local side=$1 values shown late unwatched text
  values=$(tr ' ' '\n' <<<"${first_all[$side]:-}" | grep . || true)
  shown=$(numbers "$values" | wc -l)
  late=$(grep -c '^-$' <<<"$values" || true)
  unwatched=$(grep -c '^?$' <<<"$values" || true)
  if [ "$shown" -gt 0 ]; then
    text="first picture on every tile after $(med "$values") s (median of $(counted "$shown" round), $(range "$values") s)"
  else
    text="first picture on every tile: in no round"
  fi
  [ "$late" -gt 0 ] && text+="; $(counted "$late" round) with late tiles (no picture within $START_BOUND s)"
  [ "$unwatched" -gt 0 ] && text+="; $(counted "$unwatched" round) unwatched (the screen watcher gave no result)"
  echo "$text"
}
# Side by side: each side's medians over the rounds that gave figures.
summary() {
  local side=$1 name=$2
  if [ -z "${rounds_ok[$side]:-}" ]; then echo "$name: no round gave figures; $(first_summary "$side")"; return; fi
  local taken_text
  if [ "$side" = controls ]; then taken_text="taken in $(med "${extra[$side]}")/s"
  else taken_text="$(med "${extra[$side]}") dropped"; fi
  echo "$name ($((${rounds_ok[$side]})) of $ROUNDS rounds): $(med "${per[$side]}") ms CPU per picture drawn (rounds" \
       "$(range "${per[$side]}")); median $(med "${mid[$side]}") pictures/s drawn (every one $(range "${all[$side]}")," \
       "slowest $(med "${low[$side]}"); $taken_text); CPU $(med "${own_cpu[$side]}") + X server" \
       "$(med "${x_cpu[$side]}") = $(med "${both_cpu[$side]}") cores; $(first_summary "$side")"
}
echo "medians of the rounds ($shm_text, $BUSY_LOOPS busy loops, load average now $(cut -d' ' -f1-3 /proc/loadavg)):"
summary controls "controls"
for form in $FFPLAY_FORMS; do summary "$form" "ffplay ($form)"; done
# Against ffplay doing the same work.
if [ -n "${rounds_ok[controls]:-}" ] && [ -n "${rounds_ok[same]:-}" ]; then
  c_per=$(med "${per[controls]}") f_per=$(med "${per[same]}")
  c_mid=$(med "${mid[controls]}") f_mid=$(med "${mid[same]}") c_low=$(med "${low[controls]}")
  echo "against ffplay (same): CPU per picture drawn $(ratio "$c_per" "$f_per"); median control" \
       "$(ratio "$c_mid" "$f_mid") of the median ffplay; slowest control $(ratio "$c_low" "$c_mid") of the median control"
fi
if [ -n "${rounds_ok[controls]:-}" ] && [ -n "${rounds_ok[own]:-}" ]; then
  echo "against ffplay (own): CPU per picture drawn $(ratio "$(med "${per[controls]}")" "$(med "${per[own]}")");" \
       "median control $(ratio "$(med "${mid[controls]}")" "$(med "${mid[own]}")") of the median ffplay"
fi
# The two goals side by side, controls against ffplay (same): the first
# picture on every tile (medians of the rounds in which every tile showed
# one), and the median control's pictures a second drawn.
if [[ " $FFPLAY_FORMS " == *" same "* ]]; then
  c_first=$(med "${first_all[controls]:-}") f_first=$(med "${first_all[same]:-}")
  c_mid=$(med "${mid[controls]:-}") f_mid=$(med "${mid[same]:-}")
  seconds() { if [ "$1" = - ]; then echo "none"; else echo "$1 s"; fi; }
  echo "goals, controls against ffplay (same): first picture on every tile: controls $(seconds "$c_first")," \
       "ffplay $(seconds "$f_first"), $(ratio "$c_first" "$f_first") of ffplay's; median pictures/s drawn: controls" \
       "$c_mid, ffplay $f_mid, $(ratio "$c_mid" "$f_mid") of ffplay's"
fi
