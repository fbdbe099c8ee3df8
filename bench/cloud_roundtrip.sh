#!/usr/bin/env bash
# Requests per second and the median round trip of JSON requests from the cloud stand-in
# through the controller's bus to its "Core" session and back, over loopback TCP, with both
# programs running as they do in use (the controller with its worker throttle).
#   bench/cloud_roundtrip.sh [BUILD_DIR] [REQUESTS]
# BUILD_DIR defaults to build/normal; it must hold VexaController and the stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/normal}
requests=${2:-2000}
controller_bin="$build/VexaController"
standin_bin="$build/tools/cloud_standin/vexa_cloud_standin"
for f in "$controller_bin" "$standin_bin"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done
controller_bin=$(realpath "$controller_bin")
standin_bin=$(realpath "$standin_bin")

work=$(mktemp -d)
standin="" controller=""
cleanup() {
  for pid in $controller $standin; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir certs
mkfifo cmd
exec 3<>cmd
"$standin_bin" --no-utc --timeout 2000 <&3 >events 2>standin.log &
standin=$!

# Waits until the events file holds a line matching the pattern, at most $2 seconds.
wait_event() {
  local deadline=$((SECONDS + $2))
  until grep -q "$1" events 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "no $1 event within $2 s" >&2; tail -5 standin.log >&2; exit 1; }
    sleep 0.1
  done
}
wait_event '"event":"listening"' 10
port=$(sed -n 's/.*"event":"listening","port":\([0-9]*\).*/\1/p' events | head -n 1)
"$controller_bin" "cloud=127.0.0.1:$port" </dev/null >controller.log 2>&1 &
controller=$!
wait_event '"event":"data"' 30

echo "bench $requests Core - Discover {}" >&3
wait_event '"event":"bench"' $((requests / 10 + 60))
grep '"event":"bench"' events
