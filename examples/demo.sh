#!/bin/sh
# The demo (`make demo`): two client processes of three threads each trace
# through a small source tree; traceview shows their records live from the
# shared-memory ring; then the output is switched to the text log files while
# the clients run, and the script shows where the files are and what they hold.
# Everything happens on a machine of its own under <build>/demo-root
# (COMMONTRACER_ROOT), so the real /dev/shm, /etc and /var/lib stay untouched.
#
# Usage: sh examples/demo.sh [BUILD_FOLDER]   (default: build)
set -eu

BUILD=${1:-build}
BIN=$BUILD/bin
for program in demo_client demo_control traceview; do
  if [ ! -x "$BIN/$program" ]; then
    echo "demo: $BIN/$program is missing; build first (make build)" >&2
    exit 1
  fi
done

ROOT=$(cd "$BUILD" && pwd)/demo-root
rm -rf "$ROOT"
mkdir -p "$ROOT/var/lib/Vandrel/Automation"
export COMMONTRACER_ROOT="$ROOT"
export COMMONTRACER_DEBUG_OUTPUT=none

VIEWER=
CLIENTS=
cleanup() {
  for pid in $VIEWER $CLIENTS; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

say() { printf '\n== %s\n' "$*"; }

say "1. A fresh machine under $ROOT: a source tree in traceconfig.dat and the settings"
"$BIN/demo_control" setup

say "2. traceview follows the shared-memory ring; two clients (alpha, beta, 3 threads each) trace at every level"
echo "   (each source enables its own levels: Debug is on for PLT\\PMP only, Info is off for NET)"
echo
"$BIN/traceview" --follow &
VIEWER=$!
sleep 0.5
"$BIN/demo_client" alpha 3 20 150 &
CLIENTS="$!"
"$BIN/demo_client" beta 3 20 150 &
CLIENTS="$CLIENTS $!"

sleep 1
say "3. While the clients run, the output moves to the text files"
"$BIN/demo_control" output 1
echo

for pid in $CLIENTS; do wait "$pid"; done
CLIENTS=
sleep 0.3
# SIGTERM: a background job of a non-interactive shell ignores SIGINT.
kill -TERM "$VIEWER"
wait "$VIEWER" || true
VIEWER=

LOGS=$("$BIN/demo_control" where)
TRACE="$LOGS/demo_client/trace"
say "4. The log files: $TRACE"
echo "   (both clients are demo_client, so they share the folder; each writes its own files,"
echo "    and moves on to the next when one has reached 8000 bytes; lines end in CR LF)"
ls -l "$TRACE"
for file in "$TRACE"/*.log; do
  printf '\n-- %s: %s lines; the first and the last:\n' "$(basename "$file")" "$(wc -l < "$file")"
  head -n 1 "$file" | tr -d '\r'
  tail -n 1 "$file" | tr -d '\r'
done

say "Shown: records of two processes arriving live in traceview from the ring (engine connect"
echo "   messages first, marked *), the levels each source enables, a live switch of the output"
echo "   to the text files that every running client followed at once, and the rotating log"
echo "   files it produced under $TRACE."
