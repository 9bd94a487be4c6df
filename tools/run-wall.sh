#!/usr/bin/env bash
# Installs what is missing, builds, prepares a run folder from the sample
# (config.xml, web root, data folder) and starts the wall server on
# 127.0.0.1:8080 until Ctrl-C. Traces go to build/wall-run/root/c/WallLog.
# BUILD_DIR chooses another build folder than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bash tools/install-deps.sh
cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target wallhost palisvar vantrel

run=$build/wall-run
mkdir -p "$run"
cp -n tools/sample-wall/config.xml "$run/config.xml"
mkdir -p "$run/webroot" "$run/DataSource" "$run/root/c/WallLog"
cp -rn tools/sample-wall/webroot/. "$run/webroot/"
find tools/sample-wall/DataSource -type f ! -name .gitkeep -exec cp -n {} "$run/DataSource/" \;
# The server starts a screen's display program from its own folder.
ln -sf "$PWD/$build/bin/vantrel" "$run/vantrel"

export DORIVAN_HOST_DIR="$PWD/$run"
export DORIVAN_ROOT="$PWD/$run/root"
export DORIVAN_REGISTRY="$PWD/$run/root/registry.xml"
export DORIVAN_PIPE_DIR="$PWD/$run/pipes"
echo "wall server: http://127.0.0.1:8080/index.html (config in $run/config.xml)"
exec "$build/bin/wallhost"
