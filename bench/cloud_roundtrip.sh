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

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/standin_session.sh
. "$here/standin_session.sh"
start_standin --no-utc --timeout 2000
"$controller_bin" "cloud=127.0.0.1:$port" </dev/null >controller.log 2>&1 &
controller=$!
wait_event '"event":"data"' 30

echo "bench $requests Core - Discover {}" >&3
wait_event '"event":"bench"' $((requests / 10 + 60))
grep '"event":"bench"' events
