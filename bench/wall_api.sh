#!/usr/bin/env bash
# Authenticated wall API reads next to static files: wrk (10 s, 64
# connections) against getScreenList with Basic credentials and with Digest
# credentials, and against a 1 KB static file on the wall server and on
# nginx over the same web root. Digest runs one connection per wrk thread
# (a nonce's counts must rise in the order the server sees them) with
# bench/wall_digest.lua hashing each request's credentials; its nginx anchor
# runs the same way, the same hashing sent along, so both servers face the
# same client. Goal: authenticated reads at no less than 0.9 of nginx's
# static rate.
# Usage: [ROUNDS=n (5)] [BEFORE=<build dir>] bench/wall_api.sh [build dir]   (default: build)
# BEFORE adds a wallhost of an earlier build, measured in the same rounds.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stop_reason.sh"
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
wall_bench_start_before

# The default login (admin / a); see README.
basic="Authorization: Basic $(printf 'admin:a' | base64)"
for port in $wall_port $before_port; do
  api="http://127.0.0.1:$port/Media/Dorivan/getScreenList"
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "$basic" "$api")
  [ "$code" = 200 ] || { echo "getScreenList with Basic credentials answered $code"; exit 1; }
  code=$(curl -s -o /dev/null -w '%{http_code}' --digest -u admin:a "$api")
  [ "$code" = 200 ] || { echo "getScreenList with curl --digest answered $code"; exit 1; }
done

# The loads, each a label, a server's pid, a URL, a header and wrk's
# further arguments; "digest" loads run one connection per thread.
digest="-s bench/wall_digest.lua"
loads=(
  "getScreenList (Basic)|wall|/Media/Dorivan/getScreenList|$basic|"
  "getScreenList (Digest)|wall|/Media/Dorivan/getScreenList||$digest"
  "static 1 KB|wall|/1k.bin||"
  "nginx static 1 KB|nginx|/1k.bin||"
  "nginx 1 KB, Digest client|nginx|/1k.bin||$digest anchor"
)
servers=(wall)
[ -n "$before_pid" ] && servers+=(before)

# On a shared machine one run says little: ROUNDS runs alternate between the
# loads and their medians are compared; the load average tells how busy the
# machine was, and the servers' CPU time per request (what each server
# spends, whoever else runs) backs the rates.
rounds=${ROUNDS:-5}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f\n", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)  cores: $(nproc) (servers on $server_cores, wrk on $client_cores)  workers: $server_workers each (wallhost I/O, nginx)  rounds: $rounds"
declare -A rates cpus
for _ in $(seq "$rounds"); do
  for load in "${loads[@]}"; do
    IFS='|' read -r label server path header extra <<<"$load"
    for who in "${servers[@]}"; do
      case $server in
        nginx) [ "$who" = wall ] || continue; pid=$nginx_pid port=$nginx_port name=$label ;;
        *) if [ "$who" = wall ]; then pid=$wall_pid port=$wall_port name="wallhost $label"
           else pid=$before_pid port=$before_port name="before $label"; fi ;;
      esac
      load_threads=$threads
      [[ $extra == *wall_digest* ]] && load_threads=$connections
      # shellcheck disable=SC2086
      out=$(threads=$load_threads wall_bench_rps_cpu "http://127.0.0.1:$port$path" "$header" "$pid" $extra)
      read -r rps cpu bad _ <<<"$out"
      # Digest: only the first request of each connection meets the challenge.
      [ "$bad" -le "$connections" ] || { echo "$name: $bad answers not 2xx"; exit 1; }
      rates[$name]="${rates[$name]:-} $rps"
      cpus[$name]="${cpus[$name]:-} $cpu"
    done
  done
done
printf "%-40s %12s %14s\n" "request" "requests/s" "server us/req"
names=()
for load in "${loads[@]}"; do
  IFS='|' read -r label server _ <<<"$load"
  if [ "$server" = nginx ]; then names+=("$label"); else
    names+=("wallhost $label")
    [ -n "$before_pid" ] && names+=("before $label")
  fi
done
declare -A med
for name in "${names[@]}"; do
  med[$name]=$(echo "${rates[$name]}" | median)
  printf "%-40s %12s %14s\n" "$name" "${med[$name]}" "$(echo "${cpus[$name]}" | median)"
done
ratio_line() {
  printf "%-40s %12s   (goal >= 0.90)\n" "$1" "$(wall_bench_ratio "${med[$2]}" "${med[$3]}")"
}
ratio_line "getScreenList Basic / nginx" "wallhost getScreenList (Basic)" "nginx static 1 KB"
ratio_line "getScreenList Digest / nginx (Digest)" "wallhost getScreenList (Digest)" "nginx 1 KB, Digest client"
if [ -n "$before_pid" ]; then
  ratio_line "before: Basic / nginx" "before getScreenList (Basic)" "nginx static 1 KB"
  ratio_line "before: Digest / nginx (Digest)" "before getScreenList (Digest)" "nginx 1 KB, Digest client"
fi
echo "rounds, requests/s:"
for name in "${names[@]}"; do printf "  %-38s%s\n" "$name" "${rates[$name]}"; done
echo "rounds, server us/req:"
for name in "${names[@]}"; do printf "  %-38s%s\n" "$name" "${cpus[$name]}"; done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
