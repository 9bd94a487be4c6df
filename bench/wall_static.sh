#!/usr/bin/env bash
# Static-file throughput of the wall server next to nginx: both serve the
# same web root on loopback, wrk runs 10 s with 64 connections against a
# 1 KB and a 1 MB file, and the requests/s and their ratio are printed.
# Usage: [ROUNDS=n] bench/wall_static.sh [build dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
. bench/wall_common.sh

wall_bench_setup
head -c 1024 /dev/urandom >"$tmp/webroot/1k.bin"
head -c $((1024 * 1024)) /dev/urandom >"$tmp/webroot/1m.bin"
wall_bench_start_nginx 1k.bin
wall_bench_start_wallhost

# On a shared machine one run says little: ROUNDS runs alternate between the
# two servers and their medians are compared; the load average tells how busy
# the machine was.
rounds=${ROUNDS:-1}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)  cores: $(nproc)  rounds: $rounds"
printf "%-8s %14s %14s %8s\n" file wallhost nginx ratio
for file in 1k.bin 1m.bin; do
  walls=""
  ngxs=""
  for _ in $(seq "$rounds"); do
    walls="$walls $(wall_bench_rps "http://127.0.0.1:$wall_port/$file")"
    ngxs="$ngxs $(wall_bench_rps "http://127.0.0.1:$nginx_port/$file")"
  done
  wall=$(echo "$walls" | median)
  ngx=$(echo "$ngxs" | median)
  printf "%-8s %14s %14s %8s\n" "$file" "$wall" "$ngx" "$(wall_bench_ratio "$wall" "$ngx")"
  if [ "$rounds" -gt 1 ]; then printf "%-8s wallhost:%s  nginx:%s\n" "" "$walls" "$ngxs"; fi
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
