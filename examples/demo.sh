#!/bin/sh
# The demo (`make demo`): what an operator does with tracectl while two client
# processes trace, and what traceview shows at once. Everything happens on a
# machine of its own under <build>/demo-root (COMMONTRACER_ROOT), so the real
# /dev/shm, /etc and /var/lib stay untouched.
#
# Usage: sh examples/demo.sh [BUILD_FOLDER]   (default: build)
set -eu

BUILD=${1:-build}
BIN=$(cd "$BUILD" && pwd)/bin
for program in demo_client tracectl traceview; do
  if [ ! -x "$BIN/$program" ]; then
    echo "demo: $BIN/$program is missing; build first (make demo builds it)" >&2
    exit 1
  fi
done

ROOT=$(cd "$BUILD" && pwd)/demo-root
rm -rf "$ROOT"
# What the package's maintainer script makes on a real machine.
mkdir -p "$ROOT/var/lib/Vandrel/Automation" "$ROOT/var/lib/Vandrel/CommonTracer" "$ROOT/etc/vandrel"
export COMMONTRACER_ROOT="$ROOT"
export COMMONTRACER_DEBUG_OUTPUT=none
VIEW=$ROOT/traceview.out
SHOW=4  # record lines shown per step

VIEWER=
CLIENTS=
cleanup() {
  for pid in $VIEWER $CLIENTS; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

say() { printf '\n== %s\n' "$*"; }
# Runs an operator's command, showing it first.
run() {
  printf '$ %s\n' "$*" | sed "s|$BIN/||"
  "$@"
}
lines() { if [ -f "$VIEW" ]; then wc -l < "$VIEW" | tr -d ' '; else echo 0; fi; }
# The viewer's lines from number $1 on that match $2, the first $SHOW of them.
excerpt() {
  tail -n +"$1" "$VIEW" | grep -e "$2" > "$ROOT/excerpt" || true
  head -n "$SHOW" "$ROOT/excerpt" | cut -c1-150 | sed 's/^/   | /'
  echo "   ($(wc -l < "$ROOT/excerpt" | tr -d ' ') such lines in all)"
}

say "1. A fresh machine. The operator sets up a source tree and sends the records to the ring"
run "$BIN/tracectl" add PLT "Plant"
run "$BIN/tracectl" add PLT/PMP "Pump"
run "$BIN/tracectl" add PLT/VLV "Valve"
run "$BIN/tracectl" add NET "Network"
run "$BIN/tracectl" level PLT/VLV +C
run "$BIN/tracectl" level PLT +I
run "$BIN/tracectl" set output ring
run "$BIN/tracectl" set files 4
run "$BIN/tracectl" set size 8k
echo
run "$BIN/tracectl" sources
echo
run "$BIN/tracectl" status

say "2. traceview follows the ring; two clients (alpha, beta: 3 threads each) trace at every level"
"$BIN/traceview" --follow > "$VIEW" 2> "$ROOT/traceview.err" &
VIEWER=$!
sleep 0.3
"$BIN/demo_client" alpha 3 80 100 &
CLIENTS="$!"
"$BIN/demo_client" beta 3 80 100 &
CLIENTS="$CLIENTS $!"
sleep 1.2
echo "   traceview shows, as they arrive (time, pid, tid, level, source id and path, function: message):"
excerpt 1 .
echo "   Each source writes only the levels it enables: no Debug yet."

say "3. While the clients run, the operator turns Debug on for the pumps"
before=$(lines)
# Seconds of the day, UTC, as traceview's time stamps give them.
since=$(date -u +%H:%M:%S.%N | awk -F: '{ printf "%.3f", $1 * 3600 + $2 * 60 + $3 }')
run "$BIN/tracectl" level PLT/PMP +D
sleep 0.5
echo "   The running clients write Debug records at once, and traceview shows them as they come:"
excerpt "$((before + 1))" ' D '
first=$(tail -n +"$((before + 1))" "$VIEW" | grep -m 1 ' D ' | cut -c12-23 || true)
if [ -n "$first" ]; then
  echo "$first $since" | awk -F'[: ]' '{ printf "   The first one came %d ms after the command (the clients trace every 100 ms).\n", \
    ($1 * 3600 + $2 * 60 + $3 - $4) * 1000 }'
fi

say "4. The operator moves the output to the text files; every client follows at once"
run "$BIN/tracectl" set output files
sleep 0.8
frozen=$(lines)
sleep 0.5
echo "   traceview got no new records since the switch ($frozen lines, then $(lines))."
echo
run "$BIN/tracectl" status
echo "   (\"Processes\" names each running client and the log file it writes.)"

for pid in $CLIENTS; do wait "$pid"; done
CLIENTS=
# SIGTERM: a background job of a non-interactive shell ignores SIGINT.
kill -TERM "$VIEWER"
wait "$VIEWER" || true
VIEWER=
sed 's/^/   /' "$ROOT/traceview.err"

TRACE=$ROOT/var/lib/Vandrel/Automation/Logs/demo_client/trace
say "5. The log files in $TRACE"
echo "   Both clients are demo_client, so they share the folder; each process writes files of its"
echo "   own and moves on to the next one at 8000 bytes (4 files, then the oldest is reused)."
for file in "$TRACE"/*.log; do
  pids=$(awk -F';' '{ gsub(/ /, "", $3); print $3 }' "$file" | sort -u | tr '\n' ' ')
  printf '   %s: %5s lines, written by process %s\n' "$(basename "$file")" "$(wc -l < "$file" | tr -d ' ')" "$pids"
done
first=$(ls "$TRACE"/*.log | head -n 1)
echo "   The first lines of $(basename "$first") (number; time; pid; tid; object; source; level; function; message):"
head -n "$SHOW" "$first" | tr -d '\r' | cut -c1-150 | sed 's/^/   | /'

say "Next: try it yourself on this demo machine"
cat <<EOF
   export COMMONTRACER_ROOT=$ROOT PATH=$BIN:\$PATH
   demo_client gamma 2 200 100 &    # a client that traces for 20 seconds
   tracectl set output ring
   traceview                        # the newest 10 entries, then live; Ctrl-C stops
   tracectl level PLT/VLV +D        # in another terminal: Debug for the valves, at once
   traceview --once -l EW -j        # errors and warnings as JSON
   tracectl status                  # settings, folders, processes and their log files
   man -l man/tracectl.1            # and man/traceview.1, man/commontracer.7
EOF
