#!/usr/bin/env bash
# Authenticated wall API reads next to static files: wrk (10 s, 64
# connections) against getScreenList with a Basic header, and against a
# 1 KB static file on the wall server and on nginx over the same web root.
# Goal: authenticated reads at no less than 0.9 of nginx's static rate.
# Usage: [ROUNDS=n (3)] bench/wall_api.sh [build dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
. bench/wall_common.sh

wall_bench_setup "<Authentication><UseBase64>1</UseBase64><UseDigest>1</UseDigest></Authentication>"
head -c 1024 /dev/urandom >"$tmp/webroot/1k.bin"
# Four screens, as a small wall has them.
{
  printf '<ScreenConfig><Screens>'
  for n in 1 2 3 4; do
    printf '<Screen id="%d" name="\\\\.\\DISPLAY%d" primary="false" status="1" enable="true" layoutproto="2x2"' "$n" "$n"
    printf ' sequence="%d" rect="0,0,1920,1080"><Windows/></Screen>' "$n"
  done
  printf '</Screens></ScreenConfig>'
} >"$tmp/DataSource/ScreenConfig.xml"
wall_bench_start_nginx 1k.bin
wall_bench_start_wallhost

# The default login (admin / a); see README.
basic="Authorization: Basic $(printf 'admin:a' | base64)"
api="http://127.0.0.1:$wall_port/Media/Dorivan/getScreenList"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "$basic" "$api")
[ "$code" = 200 ] || { echo "getScreenList with Basic credentials answered $code"; exit 1; }

# On a shared machine one run says little: ROUNDS runs alternate between the
# three loads and their medians are compared; the load average tells how busy
# the machine was, and the servers' CPU time per request (what each server
# spends, whoever else runs) backs the rates.
rounds=${ROUNDS:-3}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f\n", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)  cores: $(nproc)  rounds: $rounds"
apis="" api_cpus="" walls="" wall_cpus="" ngxs="" ngx_cpus=""
for _ in $(seq "$rounds"); do
  out=$(wall_bench_rps_cpu "$api" "$basic" "$wall_pid")
  read -r rps cpu <<<"$out"
  apis="$apis $rps" api_cpus="$api_cpus $cpu"
  out=$(wall_bench_rps_cpu "http://127.0.0.1:$wall_port/1k.bin" "" "$wall_pid")
  read -r rps cpu <<<"$out"
  walls="$walls $rps" wall_cpus="$wall_cpus $cpu"
  out=$(wall_bench_rps_cpu "http://127.0.0.1:$nginx_port/1k.bin" "" "$nginx_pid")
  read -r rps cpu <<<"$out"
  ngxs="$ngxs $rps" ngx_cpus="$ngx_cpus $cpu"
done
api_rps=$(echo "$apis" | median)
wall_static=$(echo "$walls" | median)
nginx_static=$(echo "$ngxs" | median)
api_cpu=$(echo "$api_cpus" | median)
wall_cpu=$(echo "$wall_cpus" | median)
nginx_cpu=$(echo "$ngx_cpus" | median)
printf "%-34s %12s %14s\n" "request" "requests/s" "server us/req"
printf "%-34s %12s %14s\n" "wallhost getScreenList (Basic)" "$api_rps" "$api_cpu"
printf "%-34s %12s %14s\n" "wallhost static 1 KB" "$wall_static" "$wall_cpu"
printf "%-34s %12s %14s\n" "nginx static 1 KB" "$nginx_static" "$nginx_cpu"
printf "%-34s %12s %14s   (goal >= 0.90)\n" "getScreenList / nginx static" "$(wall_bench_ratio "$api_rps" "$nginx_static")" \
  "$(wall_bench_ratio "$nginx_cpu" "$api_cpu")"
if [ "$rounds" -gt 1 ]; then
  echo "rounds, requests/s: getScreenList:$apis  wallhost static:$walls  nginx static:$ngxs"
  echo "rounds, server us/req: getScreenList:$api_cpus  wallhost static:$wall_cpus  nginx static:$ngx_cpus"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
