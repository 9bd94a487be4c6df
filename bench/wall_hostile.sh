#!/usr/bin/env bash
# The wall server under a storm of hostile connections: wrk (64 connections)
# against authenticated getScreenList alone, then again while 5,000 idle,
# 1,000 slowloris and 500 slow-reader connections are held from other
# loopback addresses (bench/wall_hostile_storm.py). Prints requests/s and p99
# latency of both runs and wallhost's RSS at start, under the storm and after.
# Goals: under the storm at least 0.8 of the quiet rate, p99 under 50 ms; RSS
# under the storm below 100 MB and back within 20 MB of the start after it.
# Usage: bench/wall_hostile.sh [build dir]   (default: build)
# IDLE, SLOWLORIS, SLOW_READERS override the storm; DURATION the wrk runs.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stop_reason.sh"
cd "$(dirname "$0")/.."
build=${1:-build}
. bench/wall_common.sh

idle=${IDLE:-5000}
slowloris=${SLOWLORIS:-1000}
readers=${SLOW_READERS:-500}
wall_bench_raise_open_files $((idle + slowloris + readers + 4096))
wall_bench_setup "<Authentication><UseBase64>1</UseBase64><UseDigest>1</UseDigest></Authentication>
<MaxConnectionsPerAddress>256</MaxConnectionsPerAddress>"
head -c $((20 << 20)) /dev/zero >"$tmp/webroot/big.bin"
echo '<ScreenConfig><Screens><Screen id="1" layoutproto="2x2"><Windows/></Screen></Screens></ScreenConfig>' \
  >"$tmp/DataSource/ScreenConfig.xml"
wall_bench_start_wallhost

basic="Authorization: Basic $(printf 'admin:a' | base64)"
api="http://127.0.0.1:$wall_port/Media/Dorivan/getScreenList"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "$basic" "$api")
[ "$code" = 200 ] || { echo "getScreenList with Basic credentials answered $code"; exit 1; }

rss() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$wall_pid/status"; }
# url header -> "requests/s p99-ms"
measure() {
  $client_pin wrk -t"$threads" -c"$connections" -d"$duration" --latency -H "$2" "$1" | awk '
    /^Requests\/sec:/ { rps = $2 }
    /^ +99%/ { v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
               ms = (unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v); p99 = ms }
    END { printf "%s %.2f", rps, p99 }'
}

echo "cores: $(nproc) (server on $server_cores with $server_workers I/O workers, wrk and the storm on $client_cores)  storm: $idle idle, $slowloris slowloris, $readers slow readers"
rss_start=$(rss)
read -r quiet_rps quiet_p99 <<<"$(measure "$api" "$basic")"

storm_seconds=$(( ${duration%s} + 120 ))
$client_pin /usr/bin/python3 bench/wall_hostile_storm.py "$wall_port" --idle "$idle" --slowloris "$slowloris" \
  --slow-readers "$readers" --file /big.bin --per-address 250 --seconds "$storm_seconds" >"$tmp/storm.out" &
storm_pid=$!
for _ in $(seq 600); do grep -q ready "$tmp/storm.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$tmp/storm.out" || { echo "the storm did not stand up"; kill "$storm_pid"; exit 1; }
sleep 2
rss_storm=$(rss)
read -r storm_rps storm_p99 <<<"$(measure "$api" "$basic")"
rss_storm_end=$(rss)
kill "$storm_pid" 2>/dev/null; wait "$storm_pid" 2>/dev/null || true
# The server sees the closes, and gives memory back within a sweep.
sleep 5
rss_after=$(rss)

printf "%-36s %12s %10s\n" "getScreenList (Basic), wrk 64 conn." "requests/s" "p99 ms"
printf "%-36s %12s %10s\n" "quiet" "$quiet_rps" "$quiet_p99"
printf "%-36s %12s %10s\n" "under the storm" "$storm_rps" "$storm_p99"
printf "%-36s %12s   (goal >= 0.80, p99 < 50 ms)\n" "storm / quiet" "$(wall_bench_ratio "$storm_rps" "$quiet_rps")"
printf "RSS MB: start %s, under the storm %s to %s (goal < 100), after %s (goal < start + 20)\n" \
  "$rss_start" "$rss_storm" "$rss_storm_end" "$rss_after"
