#!/usr/bin/env bash
# The webhook REST server inside the running controller, measured from outside: the controller
# is started against the cloud stand-in (standard input from /dev/null, as under a service
# manager) with the webhook app on a free port and one server-mode webhook device, whose point
# is read and written through curl first (every request with the app's token); then wrk asks
# for the point's GET URL at each number of connections (wrk keeps its connections open) and the
# requests per second, the median, the 99th percentile and the lines the controller logged
# during the run are printed.
#   bench/webhook_wrk.sh [BUILD_DIR] [CONNECTIONS] [SECONDS]
# BUILD_DIR defaults to build/normal, CONNECTIONS to "1 16 64", SECONDS (per run) to 10.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/normal}
connections=${2:-"1 16 64"}
seconds=${3:-10}
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
[ -x /usr/bin/wrk ] || { echo "missing /usr/bin/wrk: script/bootstrap --test" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/standin_session.sh
. "$here/standin_session.sh"
find_programs "$build"
start_standin --no-utc

# The app on a port the system picks (it logs the port), on loopback only, with a token of our
# own (without one the first start makes one into the same file).
app=apps/d3b07384-d113-4ec2-a386-1a7c2e5b8f00
token=bench-token-0123456789abcdef
mkdir -p "$app" virtual
echo '{"version":1,"enabled":true,"app":{"port":0,"bind":"127.0.0.1","token":"'"$token"'"}}' >"$app/config.json"
auth="Authorization: Bearer $token"
device=5b0d3c1e-7a2f-4e8b-9c6d-1f2e3a4b5c6d
printf '{"id":"%s","name":"Bench","data":{"points":[{"name":"temp","unit":"C"}]}}\n' "$device" \
  >"virtual/$device.webhook"

"$controller_bin" "cloud=127.0.0.1:$port" </dev/null >controller.log 2>&1 &
controller=$!

http_port=""
for _ in $(seq 100); do
  http_port=$(sed -n 's/.*WebHookVAPP: Started on port \([0-9]*\).*/\1/p' controller.log | head -n 1)
  [ -n "$http_port" ] && break
  kill -0 "$controller" 2>/dev/null || { echo "the controller ended" >&2; tail -5 controller.log >&2; exit 1; }
  sleep 0.1
done
[ -n "$http_port" ] || { echo "the webhook app did not start" >&2; tail -5 controller.log >&2; exit 1; }
base="http://127.0.0.1:$http_port/api/webhook/Bench/temp"
# The devices load a second after the model registers.
for _ in $(seq 100); do
  curl -sf -H "$auth" "$base" >/dev/null 2>&1 && break
  kill -0 "$controller" 2>/dev/null || { echo "the controller ended" >&2; tail -5 controller.log >&2; exit 1; }
  sleep 0.1
done
curl -sf -H "$auth" "$base" >/dev/null || { echo "the point does not answer at $base" >&2; tail -5 controller.log >&2; exit 1; }
curl -sf -X PUT -H "$auth" -H 'Content-Type: application/json' --data '{"value":"FLOAT(21.5)"}' "$base" >/dev/null
curl -sf -H "$auth" "$base" | grep -q '21.5' || { echo "a PUT of the point did not show in its GET" >&2; exit 1; }

# "     50%    1.23ms" lines of wrk --latency, in milliseconds.
latency_ms() {
  awk -v label="$1" '$1 == label {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000
    printf "%.2f", v }' wrk.out
}
printf '%-12s %12s %12s %12s %8s %10s\n' connections "requests/s" "median ms" "p99 ms" errors "log lines"
for c in $connections; do
  threads=$((c < 4 ? c : 4))
  logged=$(wc -l <controller.log)
  /usr/bin/wrk -t"$threads" -c"$c" -d"${seconds}s" --latency -H "$auth" "$base" >wrk.out 2>&1 || { cat wrk.out >&2; exit 1; }
  kill -0 "$controller" 2>/dev/null || { echo "the controller ended" >&2; tail -5 controller.log >&2; exit 1; }
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' wrk.out)
  errors=$(awk '/Socket errors|Non-2xx/ {n++} END {print n ? "yes" : "no"}' wrk.out)
  printf '%-12s %12s %12s %12s %8s %10s\n' "$c" "$rps" "$(latency_ms 50%)" "$(latency_ms 99%)" "$errors" \
    $(($(wc -l <controller.log) - logged))
done
