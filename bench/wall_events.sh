#!/usr/bin/env bash
# Event fan-out of the wall server: 500 subscribers of /Media/Message and 50
# wall changes (Monitor/setWindowConfig) per second for 10 s; prints the delay
# from each post to each subscriber's receipt of its screen-status event,
# p50 and p99 (goal: p99 under 50 ms).
# Usage: bench/wall_events.sh [build dir]   (default: build)
# SUBSCRIBERS, RATE and SECONDS_LOAD override the load.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
. bench/wall_common.sh

wall_bench_setup "<Authentication><UseBase64>1</UseBase64><UseDigest>1</UseDigest></Authentication>"
echo '<ScreenConfig><Screens><Screen id="1" layoutproto="1x1"><Windows/></Screen></Screens></ScreenConfig>' \
  >"$tmp/DataSource/ScreenConfig.xml"
ulimit -n 4096 2>/dev/null || true
wall_bench_start_wallhost
/usr/bin/python3 bench/wall_events.py "$wall_port" --subscribers "${SUBSCRIBERS:-500}" \
  --rate "${RATE:-50}" --seconds "${SECONDS_LOAD:-10}"
