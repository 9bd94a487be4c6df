#!/usr/bin/env bash
# Installs what is missing, builds the wall server, the display program, the
# control libraries and viewhost, prepares a run folder from the sample wall
# and runs the wall server there until Ctrl-C or a TERM, which end the display
# programs the server started too.
#
# The run folder (build/wall-run) is what the server uses: its config.xml,
# webroot/ and DataSource/. From tools/sample-wall/ each start copies
# config.xml and the web root's files wherever the sample's file is newer
# than the run folder's (so edits of the sample take effect, and so do edits
# made in the run folder since); a config.xml replaced that way is kept as
# config.xml.previous. The data files (DataSource/) are copied only when the
# run folder has none of that name: the server keeps its own there.
# The address printed is the one the server reports listening on. Traces go
# to build/wall-run/root/c/WallLog. BUILD_DIR chooses another build folder
# (relative to the source tree, or absolute).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
sample=tools/sample-wall
bash tools/install-deps.sh
cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target wallhost palisvar vantrel vidorna korvane viewhost

run=$build/wall-run
mkdir -p "$run/webroot" "$run/DataSource" "$run/root/c/WallLog" "$run/pipes"
chmod 700 "$run/pipes"
if [ ! -e "$run/config.xml" ]; then
    cp "$sample/config.xml" "$run/config.xml"
elif [ "$sample/config.xml" -nt "$run/config.xml" ] && ! cmp -s "$sample/config.xml" "$run/config.xml"; then
    cp -p "$run/config.xml" "$run/config.xml.previous"
    cp "$sample/config.xml" "$run/config.xml"
    echo "run-wall: $sample/config.xml is newer: copied to $run/config.xml (the old one is $run/config.xml.previous)"
elif ! cmp -s "$sample/config.xml" "$run/config.xml"; then
    echo "run-wall: $run/config.xml differs from $sample/config.xml and is newer: it is used"
fi
cp -ru "$sample/webroot/." "$run/webroot/"
find "$sample/DataSource" -type f ! -name .gitkeep -exec cp -n {} "$run/DataSource/" \;
build=$(cd "$build" && pwd)
run=$build/wall-run
# The server starts a screen's display program from its own folder.
ln -sf "$build/bin/vantrel" "$run/vantrel"

export DORIVAN_HOST_DIR="$run"
export DORIVAN_ROOT="$run/root"
export DORIVAN_REGISTRY="$run/root/registry.xml"
export DORIVAN_PIPE_DIR="$run/pipes"
[ -n "${DISPLAY:-}" ] ||
    echo "run-wall: DISPLAY is not set: the server finds no monitors, and a display program it starts ends at once"

traces=$DORIVAN_ROOT/c/WallLog
listening() { cat "$traces"/*.log 2>/dev/null | grep -E ', Listen [^ ]+:[0-9]+,' || true; }
before=$(listening | wc -l)
# The server, the display programs it starts and their web processes form a
# process group of their own: a signal to this script ends the whole group,
# whether it is Ctrl-C (which reaches only the terminal's group) or a TERM
# sent to this script alone.
setsid "$build/bin/wallhost" &
server=$!
stopping=0
trap 'stopping=1; kill -TERM -- "-$server" 2>/dev/null || true' INT TERM
# The server writes where it listens into its trace once it does.
for _ in $(seq 600); do
    [ "$(listening | wc -l)" -gt "$before" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
line=$(listening | tail -n 1)
if [ "$(listening | wc -l)" -gt "$before" ]; then
    at=$(sed -E 's/.*, Listen ([^ ]+):([0-9]+),.*/\1 \2/' <<<"$line")
    address=${at% *} port=${at#* }
    case $address in
        '*') url="http://127.0.0.1:$port/index.html (listening on every address)" ;;
        *:*) url="http://[$address]:$port/index.html" ;;
        *) url="http://$address:$port/index.html" ;;
    esac
    echo "wall server: $url (config in $run/config.xml)"
elif kill -0 "$server" 2>/dev/null; then
    echo "run-wall: the wall server runs but has not said where it listens; see $traces"
fi
status=0
wait "$server" || status=$?
# A signal to this script ends the wait early: wait for the server's end.
while kill -0 "$server" 2>/dev/null; do
    wait "$server" || status=$?
done
if [ "$stopping" = 1 ]; then
    # The display programs end with their window; one that does not within
    # ten seconds is ended.
    for _ in $(seq 100); do
        kill -0 -- "-$server" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$server" 2>/dev/null || true
fi
exit "$status"
