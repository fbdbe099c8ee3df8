#!/usr/bin/env bash
# Whether the controller keeps answering while hostile traffic floods its cloud link: the cloud
# stand-in writes random bytes between its frames at RATE bytes per second for SECONDS, and
# sends a "Discover" probe every PROBE_S seconds meanwhile. Reported: the probes sent, answered
# and timed out, their median and longest round trip, the noise actually written per second,
# and the share of one core the controller used while the noise ran (from the scheduler's
# statistics of its threads). A probe answered after more than a second was retransmitted: its
# frame was lost in the noise on the way in.
#   bench/cloud_noise.sh [BUILD_DIR] [RATE] [SECONDS] [PROBE_S]
# BUILD_DIR defaults to build/normal, RATE to 650000, SECONDS to 120, PROBE_S to 2.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/normal}
rate=${2:-650000}
seconds=${3:-120}
probe_s=${4:-2}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/standin_session.sh
. "$here/standin_session.sh"
find_programs "$build"
# A probe that is not answered within 4 s counts as timed out.
start_standin --no-utc --timeout 4000
"$controller_bin" "cloud=127.0.0.1:$port" </dev/null >controller.log 2>&1 &
controller=$!
wait_event '"event":"data"' 30
wait_event '"event":"network"' 30

before=$(cpu_ns)
t0=$(date +%s%N)
probe_while "noise $rate $seconds" "$seconds" "$probe_s" '"event":"noise"'
after=$(cpu_ns)
t1=$(date +%s%N)
noise=$(sed -n 's/.*"event":"noise","bytes":\([0-9]*\),"seconds":\([0-9.]*\).*/\1 \2/p' events | head -n 1)
report_probes
printf 'noise: %s bytes/s for %s s\n' "$(calc "${noise% *} / ${noise#* }" 0)" "$seconds"
printf 'controller cpu while the noise ran: %s %% of a core\n' "$(calc "100 * ($after - $before) / ($t1 - $t0)" 2)"
