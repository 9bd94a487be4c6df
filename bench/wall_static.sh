#!/usr/bin/env bash
# Static-file throughput of the wall server next to nginx: both serve the
# same web root on loopback, wrk runs 10 s with 64 connections against a
# 1 KB and a 1 MB file, and the requests/s and their ratio are printed,
# with each server's CPU time per request.
# Usage: [ROUNDS=n (3)] bench/wall_static.sh [build dir]   (default: build)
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
# the machine was, and the servers' CPU time per request (what each server
# spends, whoever else runs) backs the rates.
rounds=${ROUNDS:-3}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f\n", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)  cores: $(nproc)  rounds: $rounds"
printf "%-8s %14s %14s %8s %12s %12s %8s\n" file wallhost nginx ratio "wall us/req" "nginx us/req" ratio
for file in 1k.bin 1m.bin; do
  walls="" wall_cpus="" ngxs="" ngx_cpus=""
  for _ in $(seq "$rounds"); do
    out=$(wall_bench_rps_cpu "http://127.0.0.1:$wall_port/$file" "" "$wall_pid")
    read -r rps cpu <<<"$out"
    walls="$walls $rps" wall_cpus="$wall_cpus $cpu"
    out=$(wall_bench_rps_cpu "http://127.0.0.1:$nginx_port/$file" "" "$nginx_pid")
    read -r rps cpu <<<"$out"
    ngxs="$ngxs $rps" ngx_cpus="$ngx_cpus $cpu"
  done
  wall=$(echo "$walls" | median)
  ngx=$(echo "$ngxs" | median)
  wall_cpu=$(echo "$wall_cpus" | median)
  ngx_cpu=$(echo "$ngx_cpus" | median)
  printf "%-8s %14s %14s %8s %12s %12s %8s\n" "$file" "$wall" "$ngx" "$(wall_bench_ratio "$wall" "$ngx")" \
    "$wall_cpu" "$ngx_cpu" "$(wall_bench_ratio "$ngx_cpu" "$wall_cpu")"
  if [ "$rounds" -gt 1 ]; then
    printf "%-8s requests/s wallhost:%s  nginx:%s\n" "" "$walls" "$ngxs"
    printf "%-8s us/req     wallhost:%s  nginx:%s\n" "" "$wall_cpus" "$ngx_cpus"
  fi
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
