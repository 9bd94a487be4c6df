#!/usr/bin/env bash
# Authenticated wall API reads next to static files: wrk (10 s, 64
# connections) against getScreenList with a Basic header, and against a
# 1 KB static file on the wall server and on nginx over the same web root.
# Goal: authenticated reads at no less than half of nginx's static rate.
# Usage: bench/wall_api.sh [build dir]   (default: build)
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

api_rps=$(wall_bench_rps "$api" "$basic")
wall_static=$(wall_bench_rps "http://127.0.0.1:$wall_port/1k.bin")
nginx_static=$(wall_bench_rps "http://127.0.0.1:$nginx_port/1k.bin")
printf "%-34s %12s\n" "request" "requests/s"
printf "%-34s %12s\n" "wallhost getScreenList (Basic)" "$api_rps"
printf "%-34s %12s\n" "wallhost static 1 KB" "$wall_static"
printf "%-34s %12s\n" "nginx static 1 KB" "$nginx_static"
printf "%-34s %12s   (goal >= 0.50)\n" "getScreenList / nginx static" "$(wall_bench_ratio "$api_rps" "$nginx_static")"
