#!/usr/bin/env bash
# Shared pieces of the wall server benchmarks, sourced by bench/wall_*.sh:
# a temporary host folder, wallhost and nginx started on loopback ports over
# the same web root, and wrk's requests per second. The caller sets `build`
# and runs `wall_bench_setup` first; everything is stopped on exit.
# BENCH_TMPDIR (default /tmp) holds the temporary host folder: the server
# saves every change with fsync, so /dev/shm there leaves the disk out.

# SERVER_CORES (default 0-3) and CLIENT_CORES (default 4-7; both cpu lists
# of taskset): every server (wallhost, the build before, nginx) runs on the
# same cores, and the load tools on the others, so that on a shared machine
# the servers compare on equal ground and the client does not take their
# cores. wallhost starts one I/O worker per CPU it may run on (its affinity),
# and nginx gets as many workers, counted the same way under the same pin.
server_cores=${SERVER_CORES:-0-3}
client_cores=${CLIENT_CORES:-4-7}
server_pin="taskset -c $server_cores"
client_pin="taskset -c $client_cores"
# The CPUs a process started with $server_pin may run on, as wallhost's
# worker pool counts them (sched_getaffinity): a core list that names CPUs
# this shell may not use (a container, an outer taskset) gives fewer.
server_workers=$($server_pin /usr/bin/python3 -c 'import os; print(len(os.sched_getaffinity(0)))') ||
  { echo "cannot run on SERVER_CORES=$server_cores"; exit 1; }

duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}
tmp=""
wall_pid=""
nginx_pid=""
wall_port=""
nginx_port=""

before_pid=""
before_port=""

wall_bench_cleanup() {
  [ -n "$wall_pid" ] && kill -TERM "$wall_pid" 2>/dev/null && wait "$wall_pid" 2>/dev/null || true
  [ -n "$before_pid" ] && kill -TERM "$before_pid" 2>/dev/null && wait "$before_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "$tmp" ] && rm -rf "$tmp"
}

# Builds what is missing, checks the tools, makes $tmp with webroot/,
# DataSource/ and a config.xml (extra elements of DorivanServer in $1).
wall_bench_setup() {
  if [ ! -x "$build/bin/wallhost" ] || [ ! -e "$build/lib/libpalisvar.so" ]; then
    cmake -S . -B "$build" -G Ninja >/dev/null
    cmake --build "$build" --target wallhost palisvar
  fi
  command -v wrk >/dev/null || { echo "wrk is missing (bash tools/install-deps.sh)"; exit 1; }
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx_bin" ] || { echo "nginx is missing (bash tools/install-deps.sh)"; exit 1; }
  tmp=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/dorivan-bench.XXXXXX")
  trap wall_bench_cleanup EXIT
  mkdir -p "$tmp/webroot" "$tmp/DataSource" "$tmp/root/c/WallLog" "$tmp/nginx/logs"
  cat >"$tmp/config.xml" <<XML
<Configuration><DorivanServer><Enable>1</Enable><IPAddress>127.0.0.1</IPAddress><TCPPort>0</TCPPort>
<RootDir><DirPath>webroot</DirPath></RootDir><DataSourceDir><DirPath>DataSource</DirPath></DataSourceDir>
${1:-}</DorivanServer></Configuration>
XML
}

wall_bench_free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# nginx serving $tmp/webroot; sets nginx_port. $1: a file to wait for.
wall_bench_start_nginx() {
  nginx_port=$(wall_bench_free_port)
  cat >"$tmp/nginx/nginx.conf" <<CONF
$( [ "$(id -u)" -eq 0 ] && echo "user $(id -un) $(id -gn);" )
worker_processes $server_workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  # Small files kept open, as nginx is tuned to serve them (wallhost keeps
  # its small hot files open too).
  open_file_cache max=10000 inactive=60s;
  open_file_cache_valid 60s;
  open_file_cache_min_uses 1;
  open_file_cache_errors on;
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
  $server_pin "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/$1" && return 0; sleep 0.05; done
  echo "nginx did not start:"; cat "$tmp/nginx/logs/error.log"; exit 1
}

# wallhost in $tmp; sets wall_port and wall_pid.
wall_bench_start_wallhost() {
  wall_bench_launch "$build" root
  wall_pid=$launched_pid wall_port=$launched_port
}

# With BEFORE=<build dir of an earlier checkout>, a second wallhost from that
# build over the same host folder (its own drive root, so its trace and port
# are its own); sets before_pid and before_port. The scripts then measure it
# in the same rounds, interleaved with the others, as "before".
wall_bench_start_before() {
  [ -n "${BEFORE:-}" ] || return 0
  [ -x "$BEFORE/bin/wallhost" ] || { echo "no wallhost in $BEFORE/bin"; exit 1; }
  wall_bench_launch "$BEFORE" root-before
  before_pid=$launched_pid before_port=$launched_port
}

# build-dir drive-root-name -> launched_pid, launched_port
wall_bench_launch() {
  mkdir -p "$tmp/$2/c/WallLog"
  DORIVAN_HOST_DIR="$tmp" DORIVAN_ROOT="$tmp/$2" DORIVAN_REGISTRY="$tmp/$2/registry.xml" \
    DORIVAN_PIPE_DIR="$tmp/pipes-$2" $server_pin "$1/bin/wallhost" >"$tmp/wallhost-$2.log" 2>&1 &
  launched_pid=$!
  for _ in $(seq 400); do
    launched_port=$(grep -ho 'Listen 127.0.0.1:[0-9]*' "$tmp/$2"/c/WallLog/*.log 2>/dev/null | head -1 | sed 's/.*://') || true
    [ -n "$launched_port" ] && return 0
    sleep 0.05
  done
  kill "$launched_pid" 2>/dev/null || true
  echo "wallhost ($1) did not start:"; cat "$tmp/wallhost-$2.log"; exit 1
}

# url [header [more wrk arguments]] -> wrk's report, with a last line
# "Client CPU seconds: s" of what wrk itself spent. When wrk fails, says
# which server still runs, so that a server that died under load is seen as
# such.
wall_bench_wrk() {
  local out ok=1 children
  out=$($client_pin wrk -t"$threads" -c"$connections" -d"$duration" ${2:+-H "$2"} "$1" "${@:3}" 2>&1) || ok=0
  # This shell's children so far are wrk alone (the caller runs this in a
  # command substitution). `times` must not run in a fork of its own, which
  # would have no children: it writes to a file.
  times >"$tmp/times.$BASHPID"
  { read -r _; read -r children; } <"$tmp/times.$BASHPID"
  rm -f "$tmp/times.$BASHPID"
  if [ "$ok" = 0 ] || ! grep -q '^Requests/sec:' <<<"$out"; then
    echo "wrk failed on $1: $(tail -1 <<<"$out")" >&2
    [ -n "$wall_pid" ] && { kill -0 "$wall_pid" 2>/dev/null && echo "wallhost still runs" >&2 ||
      { echo "wallhost is gone; its last output:" >&2; tail -5 "$tmp/wallhost-root.log" >&2; }; }
    [ -n "$nginx_pid" ] && { kill -0 "$nginx_pid" 2>/dev/null && echo "nginx still runs" >&2 || echo "nginx is gone" >&2; }
    exit 1
  fi
  echo "$out"
  awk '{ for (i = 1; i <= NF; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } } END { printf "Client CPU seconds: %.3f\n", t }' <<<"$children"
}

# url [header] -> requests per second
wall_bench_rps() {
  local out
  out=$(wall_bench_wrk "$@") || exit 1
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

# CPU clock ticks (user + system) of the processes $@ and of their children
# (nginx's workers).
wall_bench_cpu_ticks() {
  local p all="$*"
  for p in "$@"; do all="$all $(pgrep -P "$p" | tr '\n' ' ')"; done
  for p in $all; do [ -r "/proc/$p/stat" ] && sed 's/.*) //' "/proc/$p/stat"; done | awk '{ t += $12 + $13 } END { print t + 0 }'
}

# url header server-pid [more wrk arguments] -> "requests/s  µs of the
# server's CPU per request  answers not 2xx or 3xx  µs of wrk's CPU per
# request". On a shared machine the second figure moves much less than the
# first: it is what the server spends, whoever else runs. The last shows
# when the client, not the server, sets the rate: then wrk's threads each
# take a whole core, and the rate is their number over this figure.
wall_bench_rps_cpu() {
  local out before after
  before=$(wall_bench_cpu_ticks "$3")
  out=$(wall_bench_wrk "$1" "$2" "${@:4}") || exit 1
  after=$(wall_bench_cpu_ticks "$3")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    / requests in / { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /^Client CPU seconds:/ { client = $NF }
    END { printf "%s %.2f %d %.2f\n", rps, (n > 0 ? ticks / hz * 1e6 / n : 0), bad, (n > 0 ? client * 1e6 / n : 0) }' <<<"$out"
}

wall_bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# Raises the open-file limit of this shell (and so of the servers and tools
# it starts) to at least $1; root may raise the hard limit too.
wall_bench_raise_open_files() {
  local hard
  hard=$(ulimit -Hn)
  if [ "$hard" != unlimited ] && [ "$hard" -lt "$1" ]; then ulimit -Hn "$1" 2>/dev/null || true; fi
  ulimit -n "$1" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  [ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge "$1" ] ||
    { echo "open-file limit $(ulimit -n) is below $1 (raise the hard limit)"; exit 1; }
}

# Path of the load tool bench/$1.cpp: built as a target of $build, or, when
# that build tree has no such target (one of another checkout), compiled
# from this checkout into $tmp. The tools link nothing of the server.
wall_bench_tool() {
  if cmake --build "$build" --target "$1" >/dev/null 2>&1 && [ -x "$build/bin/$1" ]; then
    echo "$build/bin/$1"
    return
  fi
  c++ -std=c++20 -O2 -pthread "bench/$1.cpp" -o "$tmp/$1" || { echo "cannot build bench/$1.cpp" >&2; exit 1; }
  echo "$tmp/$1"
}
