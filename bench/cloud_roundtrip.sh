#!/usr/bin/env bash
# Requests per second and the median round trip of JSON requests from the cloud stand-in
# through the controller's bus to its "Core" session and back, over loopback TCP, with both
# programs running as they do in use (the controller with its worker throttle): first one
# request at a time, then IN_FLIGHT at a time; then the time one segmented request of
# DOCUMENT_BYTES takes to reach the controller and be answered.
#   bench/cloud_roundtrip.sh [BUILD_DIR] [REQUESTS] [IN_FLIGHT] [DOCUMENT_BYTES] [AGE_S]
# BUILD_DIR defaults to build/normal; it must hold VexaController and the stand-in. REQUESTS
# defaults to 2000, IN_FLIGHT to 50, DOCUMENT_BYTES to 1000000 (0 skips the document); with
# AGE_S the runs start that many seconds after the controller came online, so that the figures
# of a settled process can be compared with those of a fresh one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/normal}
requests=${2:-2000}
in_flight=${3:-50}
document_bytes=${4:-1000000}
age=${5:-0}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/standin_session.sh
. "$here/standin_session.sh"
find_programs "$build"
start_standin --no-utc --timeout 2000
"$controller_bin" "cloud=127.0.0.1:$port" </dev/null >controller.log 2>&1 &
controller=$!
wait_event '"event":"data"' 30

sleep "$age"

echo "bench $requests Core - Discover {}" >&3
wait_event '"event":"bench"' $((requests / 10 + 60))
echo "flight $in_flight $requests Core - Discover {}" >&3
wait_event '"event":"bench".*"inFlight":'"$in_flight"'[,}]' $((requests / 10 + 60))
grep '"event":"bench"' events
if [ "$document_bytes" -gt 0 ]; then
  echo "document $document_bytes Core - Discover" >&3
  wait_event '"event":"document"' 120
  grep '"event":"document"' events
fi
