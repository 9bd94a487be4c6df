#!/usr/bin/env bash
# Static-file throughput of the wall server next to nginx: both serve the
# same web root on loopback, wrk runs 10 s with 64 connections against a
# 1 KB and a 1 MB file, and the requests/s and their ratio are printed,
# with each server's CPU time per request and wrk's own.
# Usage: [ROUNDS=n (5)] [BEFORE=<build dir>] bench/wall_static.sh [build dir]   (default: build)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stop_reason.sh"
cd "$(dirname "$0")/.."
build=${1:-build}
. bench/wall_common.sh

wall_bench_setup
head -c 1024 /dev/urandom >"$tmp/webroot/1k.bin"
head -c $((1024 * 1024)) /dev/urandom >"$tmp/webroot/1m.bin"
wall_bench_start_nginx 1k.bin
wall_bench_start_wallhost
wall_bench_start_before

# On a shared machine one run says little: ROUNDS runs alternate between the
# servers and their medians are compared; the load average tells how busy
# the machine was, and the servers' CPU time per request (what each server
# spends, whoever else runs) backs the rates. BEFORE=<build dir> adds a
# wallhost of an earlier build to the same rounds.
rounds=${ROUNDS:-5}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f\n", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)  cores: $(nproc) (servers on $server_cores, wrk on $client_cores)  workers: $server_workers each (wallhost I/O, nginx)  rounds: $rounds"
printf "%-8s %-9s %14s %14s %8s %12s %12s %8s %10s %10s\n" file server requests/s "nginx req/s" ratio "us/req" "nginx us/req" ratio \
  "wrk us/req" "(nginx)"
servers="wall"
[ -n "$before_pid" ] && servers="wall before"
for file in 1k.bin 1m.bin; do
  declare -A rates=() cpus=() clients=()
  for _ in $(seq "$rounds"); do
    for who in $servers nginx; do
      case $who in
        wall) port=$wall_port pid=$wall_pid ;;
        before) port=$before_port pid=$before_pid ;;
        nginx) port=$nginx_port pid=$nginx_pid ;;
      esac
      out=$(wall_bench_rps_cpu "http://127.0.0.1:$port/$file" "" "$pid")
      read -r rps cpu _ client <<<"$out"
      rates[$who]="${rates[$who]:-} $rps" cpus[$who]="${cpus[$who]:-} $cpu" clients[$who]="${clients[$who]:-} $client"
    done
  done
  ngx=$(echo "${rates[nginx]}" | median)
  ngx_cpu=$(echo "${cpus[nginx]}" | median)
  ngx_client=$(echo "${clients[nginx]}" | median)
  for who in $servers; do
    label=wallhost
    [ "$who" = before ] && label=before
    rate=$(echo "${rates[$who]}" | median)
    cpu=$(echo "${cpus[$who]}" | median)
    client=$(echo "${clients[$who]}" | median)
    printf "%-8s %-9s %14s %14s %8s %12s %12s %8s %10s %10s\n" "$file" "$label" "$rate" "$ngx" "$(wall_bench_ratio "$rate" "$ngx")" \
      "$cpu" "$ngx_cpu" "$(wall_bench_ratio "$ngx_cpu" "$cpu")" "$client" "$ngx_client"
  done
  for who in $servers nginx; do
    printf "%-8s rounds %-7s requests/s:%s  us/req:%s  wrk us/req:%s\n" "" "$who" "${rates[$who]}" "${cpus[$who]}" "${clients[$who]}"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
