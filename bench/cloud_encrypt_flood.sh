#!/usr/bin/env bash
# What a flood of unsigned "Encrypt" requests from the cloud link costs the controller, and
# whether it keeps answering meanwhile: the cloud stand-in sends RATE requests a second for
# SECONDS, each with a fresh key, and a "Discover" probe every PROBE_S seconds. Reported: the
# requests sent, the probes answered and their median and longest round trip, the share of one
# core the controller used during the flood, its resident memory before and after, and how many
# "Encrypted session(...) spawned" lines it logged.
#   bench/cloud_encrypt_flood.sh [BUILD_DIR] [RATE] [SECONDS] [PROBE_S]
# BUILD_DIR defaults to build/normal, RATE to 1500, SECONDS to 30, PROBE_S to 1.
set -euo pipefail
cd "$(dirname "$0")/.."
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
