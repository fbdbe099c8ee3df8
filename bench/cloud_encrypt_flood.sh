#!/usr/bin/env bash
# What a flood of unsigned "Encrypt" requests from the cloud link costs the controller, and
# whether it keeps answering meanwhile: the cloud stand-in sends RATE requests a second for
# SECONDS, each with a fresh key, and a "Discover" probe every PROBE_S seconds. Reported: the
# requests sent, the probes answered and their median and longest round trip, the share of one
# core the controller used during the flood, its resident memory before and after, and how many
# "Encrypted session(...) spawned" lines it logged.
#   bench/cloud_encrypt_flood.sh [BUILD_DIR] [RATE] [SECONDS] [PROBE_S]
# BUILD_DIR defaults to build/normal, RATE to 1500, SECONDS to 30, PROBE_S to 1.
#
# With garbage, the flood is of RSA-marked 128-byte random bodies, which take no key to make,
# and the stand-in, as the auth server, opens its signed session to the controller ATTEMPTS
# times meanwhile (each attempt ends when the session stands or the attempt failed). Reported:
# the attempts that opened the session.
#   bench/cloud_encrypt_flood.sh garbage [BUILD_DIR] [RATE] [ATTEMPTS]
# RATE defaults to 3100, ATTEMPTS to 9.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = garbage ]; then
  build=${2:-build/normal}
  rate=${3:-3100}
  attempts=${4:-9}
  here=$(cd "$(dirname "$0")" && pwd)
  # shellcheck source=bench/standin_session.sh
  . "$here/standin_session.sh"
  find_programs "$build"
  start_standin --no-utc --key --timeout 4000
  "$controller_bin" "cloud=127.0.0.1:$port" </dev/null >controller.log 2>&1 &
  controller=$!
  wait_event '"event":"heartbeat"' 30
  wait_event '"event":"network"' 30
  echo "flood $rate 100000 garbage" >&3
  ends() { grep -c '"event":"encrypted"\|"event":"encrypt_failed"' events || true; }
  opened=0
  for ((i = 0; i < attempts; i++)); do
    before=$(ends)
    echo "encrypt" >&3
    deadline=$((SECONDS + 60))
    while [ "$(ends)" -eq "$before" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    # The last line of the attempt says how it ended.
    if grep '"event":"encrypted"\|"event":"encrypt_failed"' events | tail -n 1 | grep -q '"event":"encrypted"'; then
      opened=$((opened + 1))
    fi
  done
  kill -0 "$controller" 2>/dev/null || { echo "the controller ended" >&2; tail -5 controller.log >&2; exit 1; }
  printf 'garbage flood of %s messages/s: the auth server'"'"'s signed session opened in %d of %d attempts (%d s)\n' \
    "$rate" "$opened" "$attempts" "$SECONDS"
  printf 'controller: %s lines about the RSA work of a second used up\n' \
    "$(grep -c 'RSA work of this second used up' controller.log || true)"
  exit 0
fi
build=${1:-build/normal}
rate=${2:-1500}
seconds=${3:-30}
probe_s=${4:-1}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/standin_session.sh
. "$here/standin_session.sh"
find_programs "$build"
start_standin --no-utc --timeout 4000
"$controller_bin" "cloud=127.0.0.1:$port" </dev/null >controller.log 2>&1 &
controller=$!
wait_event '"event":"data"' 30
wait_event '"event":"network"' 30
rss_kb() { awk '/^VmRSS:/ { print $2 }' /proc/"$controller"/status; }

rss_before=$(rss_kb)
before=$(cpu_ns)
t0=$(date +%s%N)
probe_while "flood $rate $seconds" "$seconds" "$probe_s" '"event":"flood"'
after=$(cpu_ns)
t1=$(date +%s%N)
rss_after=$(rss_kb)
flood=$(sed -n 's/.*"event":"flood","sent":\([0-9]*\),"refused":\([0-9]*\).*/\1 sent, \2 refused by the own queue/p' events)
spawned=$(grep -c 'Encrypted session(.*) spawned' controller.log || true)
report_probes
printf 'flood: %s in %s s\n' "$flood" "$seconds"
printf 'controller cpu during the flood: %s %% of a core; RSS %s kB before, %s kB after; %s spawn lines\n' \
  "$(calc "100 * ($after - $before) / ($t1 - $t0)" 2)" "$rss_before" "$rss_after" "$spawned"
