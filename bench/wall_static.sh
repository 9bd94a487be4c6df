#!/usr/bin/env bash
# Static-file throughput of the wall server next to nginx: both serve the
# same web root on loopback, wrk runs 10 s with 64 connections against a
# 1 KB and a 1 MB file, and the requests/s and their ratio are printed.
# Usage: bench/wall_static.sh [build dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}

if [ ! -x "$build/bin/wallhost" ] || [ ! -e "$build/lib/libpalisvar.so" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target wallhost palisvar
fi
command -v wrk >/dev/null || { echo "wrk is missing (bash tools/install-deps.sh)"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is missing (bash tools/install-deps.sh)"; exit 1; }

tmp=$(mktemp -d /tmp/dorivan-bench.XXXXXX)
wall_pid=""
nginx_pid=""
cleanup() {
  [ -n "$wall_pid" ] && kill -TERM "$wall_pid" 2>/dev/null && wait "$wall_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/webroot" "$tmp/DataSource" "$tmp/root/c/WallLog" "$tmp/nginx/logs"
head -c 1024 /dev/urandom >"$tmp/webroot/1k.bin"
head -c $((1024 * 1024)) /dev/urandom >"$tmp/webroot/1m.bin"
cat >"$tmp/config.xml" <<XML
<Configuration><DorivanServer><Enable>1</Enable><IPAddress>127.0.0.1</IPAddress><TCPPort>0</TCPPort>
<RootDir><DirPath>webroot</DirPath></RootDir><DataSourceDir><DirPath>DataSource</DirPath></DataSourceDir>
</DorivanServer></Configuration>
XML

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nginx_port=$(free_port)
cat >"$tmp/nginx/nginx.conf" <<CONF
$( [ "$(id -u)" -eq 0 ] && echo "user $(id -un) $(id -gn);" )
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  default_type application/octet-stream;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server { listen 127.0.0.1:$nginx_port; root $tmp/webroot; }
}
CONF
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!

DORIVAN_HOST_DIR="$tmp" DORIVAN_ROOT="$tmp/root" DORIVAN_REGISTRY="$tmp/root/registry.xml" \
  DORIVAN_PIPE_DIR="$tmp/pipes" "$build/bin/wallhost" >"$tmp/wallhost.log" 2>&1 &
wall_pid=$!
wall_port=""
for _ in $(seq 200); do
  wall_port=$(grep -ho 'Listen 127.0.0.1:[0-9]*' "$tmp"/root/c/WallLog/*.log 2>/dev/null | head -1 | sed 's/.*://') || true
  [ -n "$wall_port" ] && break
  sleep 0.05
done
[ -n "$wall_port" ] || { echo "wallhost did not start:"; cat "$tmp/wallhost.log"; exit 1; }
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/1k.bin" && break; sleep 0.05; done

rps() {  # url -> requests per second
  wrk -t"$threads" -c"$connections" -d"$duration" "$1" | awk '/^Requests\/sec:/ {print $2}'
}
printf "%-8s %14s %14s %8s\n" file wallhost nginx ratio
for file in 1k.bin 1m.bin; do
  wall=$(rps "http://127.0.0.1:$wall_port/$file")
  ngx=$(rps "http://127.0.0.1:$nginx_port/$file")
  ratio=$(awk -v a="$wall" -v b="$ngx" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf "%-8s %14s %14s %8s\n" "$file" "$wall" "$ngx" "$ratio"
done
