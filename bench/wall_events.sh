#!/usr/bin/env bash
# Event fan-out of the wall server: SUBSCRIBERS (500) subscribers of
# /Media/Message and RATE (50) wall changes (Monitor/setWindowConfig) per
# second for SECONDS_LOAD (10) s; prints the deliveries made against those
# expected and the delay from each post to each subscriber's receipt of its
# screen-status event, p50 and p99 (goal: every delivery, p99 under 50 ms),
# with the CPU time of the server and of the load generator; the medians
# include the server's CPU time per delivery, which varies far less on a busy
# machine than the latency does.
# The load generator is bench/wall_events_load.cpp (epoll, C++), fast enough
# that the figure is the server's; LOADGEN=python runs the older
# bench/wall_events.py instead, for comparison. ROUNDS (3) runs the load that
# many times against one server and prints the medians. TIMELINE=1 adds the
# latency of the deliveries of each second of posts. The load generator reads
# on LOAD_THREADS threads (one per 1,250 subscribers, 2 to 8, by default) and
# prints what it had left unread when the last post was answered: a large
# figure there means the latency is the load generator's, not the server's.
# Usage: [SUBSCRIBERS=n] [RATE=r] [SECONDS_LOAD=s] [ROUNDS=n] [LOAD_THREADS=t] [BEFORE=<build dir>]
#        [LOADGEN=python] [TIMELINE=1] bench/wall_events.sh [build dir]   (default: build)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stop_reason.sh"
cd "$(dirname "$0")/.."
build=${1:-build}
. bench/wall_common.sh

subscribers=${SUBSCRIBERS:-500}
rate=${RATE:-50}
seconds=${SECONDS_LOAD:-10}
rounds=${ROUNDS:-3}
loadgen=${LOADGEN:-c++}
default_threads=$((subscribers / 1250))
[ "$default_threads" -lt 2 ] && default_threads=2
[ "$default_threads" -gt 8 ] && default_threads=8
load_threads=${LOAD_THREADS:-$default_threads}

# Every subscriber comes from 127.0.0.1: the cap per address is lifted.
wall_bench_setup "<Authentication><UseBase64>1</UseBase64><UseDigest>1</UseDigest></Authentication>
<MaxConnectionsPerAddress>1048576</MaxConnectionsPerAddress>"
echo '<ScreenConfig><Screens><Screen id="1" layoutproto="1x1"><Windows/></Screen></Screens></ScreenConfig>' \
  >"$tmp/DataSource/ScreenConfig.xml"
# Every subscription is a descriptor in the server and in the load generator.
wall_bench_raise_open_files $((subscribers + 1024))
if [ "$loadgen" = python ]; then
  tool=""
else
  tool=$(wall_bench_tool wall_events_load)
fi
wall_bench_start_wallhost
wall_bench_start_before

echo "cores: $(nproc) (server on $server_cores with $server_workers I/O workers, load generator on $client_cores)  load average before: $(cut -d' ' -f1-3 /proc/loadavg)  rounds: $rounds  load generator: $loadgen ($load_threads receiver threads)"
# Open connections of a port (from /proc: no tool needed).
server_connections() {
  awk -v port="$(printf '%04X' "$1")" '
    ($4 == "01" || $4 == "08") && substr($2, index($2, ":") + 1) == port { n++ }
    END { print n + 0 }' /proc/net/tcp
}
# CPU clock ticks a server used so far.
server_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# pid port output-file: one round against one server.
event_round() {
  # The round starts once every server under test has let the last round's
  # subscribers go and is idle again: a backlog of events and departures
  # would refuse or slow the new subscriptions, and the other build's
  # clean-up would take cores from this round; at most a minute.
  local servers=("$wall_pid:$wall_port")
  [ -n "$before_pid" ] && servers+=("$before_pid:$before_port")
  for _ in $(seq 60); do
    local before=() idle=1 i pid
    for i in "${!servers[@]}"; do
      pid=${servers[$i]%%:*}
      kill -0 "$pid" 2>/dev/null || { echo "wallhost $pid is gone"; tail -5 "$tmp"/wallhost-*.log; exit 1; }
      before[$i]=$(server_ticks "$pid")
    done
    sleep 1
    for i in "${!servers[@]}"; do
      pid=${servers[$i]%%:*}
      [ "$(server_connections "${servers[$i]#*:}")" -eq 0 ] || idle=0
      [ $(($(server_ticks "$pid") - before[i])) -le $(($(getconf CLK_TCK) / 10)) ] || idle=0
    done
    [ "$idle" -eq 1 ] && break
  done
  if [ -n "$tool" ]; then
    $client_pin "$tool" "$2" --subscribers "$subscribers" --rate "$rate" --seconds "$seconds" \
      --threads "$load_threads" --server-pid "$1" ${TIMELINE:+--timeline} | tee -a "$3"
  else
    $client_pin /usr/bin/python3 bench/wall_events.py "$2" --subscribers "$subscribers" \
      --rate "$rate" --seconds "$seconds" | tee -a "$3"
  fi
}
# With BEFORE=<build dir>, the rounds alternate between this build and that one.
: >"$tmp/events.out"
[ -n "$before_pid" ] && : >"$tmp/events-before.out"
for round in $(seq "$rounds"); do
  echo "-- round $round: wallhost"
  event_round "$wall_pid" "$wall_port" "$tmp/events.out"
  if [ -n "$before_pid" ]; then
    echo "-- round $round: before"
    event_round "$before_pid" "$before_port" "$tmp/events-before.out"
  fi
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
summary() {
  awk -v who="$2" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    /^deliveries / { n++; made[n] = $2; expected[n] = $4; share[n] = (expected[n] > 0 ? 100 * made[n] / expected[n] : 0) }
    /^post-to-receipt latency:/ { m++; p50[m] = $4; p99[m] = $7 }
    /^cpu over / && n > 0 && made[n] > 0 { c++; perDelivery[c] = 1e6 * $14 / made[n] }
    /^unread by the load generator/ { u++; unread[u] = $10 }
    END {
      printf "%s: median of %d rounds: deliveries %.1f%% of expected, p50 %.1f ms, p99 %.1f ms, server CPU %.1f us per delivery",
        who, n, median(share, n), median(p50, m), median(p99, m), median(perDelivery, c)
      if (u > 0) printf ", unread by the load generator at the last post %.0f KiB", median(unread, u)
      printf "\n"
    }' "$1"
}
if [ "$rounds" -gt 1 ]; then
  summary "$tmp/events.out" wallhost
  if [ -n "$before_pid" ]; then summary "$tmp/events-before.out" before; fi
fi
