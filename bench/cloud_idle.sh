#!/usr/bin/env bash
# What the controller costs while it is online and idle: it is started against the cloud
# stand-in (standard input from /dev/null, as under a service manager) and, for each window of
# seconds after its start, the share of one core it used, its task-loop rounds per second and
# its system calls per round are reported. A round is counted by the throttle's sleep
# (clock_nanosleep), which every idle round makes once; system calls are counted by the
# kernel's tracepoints through perf, so the counting does not slow the process.
#   bench/cloud_idle.sh [BUILD_DIR] [WINDOWS] [tty]
# BUILD_DIR defaults to build/normal; WINDOWS defaults to "0-10 60-120 300-360" (seconds); with
# "tty" the controller's standard input is a terminal (a pty made by script(1)).
# Needs perf with access to the syscall tracepoints (root, or perf_event_paranoid <= -1).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/normal}
windows=${2:-"0-10 60-120 300-360"}
mode=${3:-}
controller_bin="$build/VexaController"
standin_bin="$build/tools/cloud_standin/vexa_cloud_standin"
for f in "$controller_bin" "$standin_bin"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done
command -v perf >/dev/null || { echo "perf is needed" >&2; exit 1; }
controller_bin=$(realpath "$controller_bin")
standin_bin=$(realpath "$standin_bin")
ticks=$(getconf CLK_TCK)

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/standin_session.sh
. "$here/standin_session.sh"
start_standin --no-utc

# The controller's own clock: seconds since it was started, from the monotonic clock.
now_ns() { date +%s%N; }
started=$(now_ns)
if [ "$mode" = tty ]; then
  mkfifo keys
  exec 4<>keys  # held open, so the terminal's input never ends
  script -qfc "exec '$controller_bin' cloud=127.0.0.1:$port" controller.log <&4 >/dev/null 2>&1 &
  wrapper=$!
  for _ in $(seq 50); do
    controller=$(pgrep -P "$wrapper" -n || true)
    [ -n "$controller" ] && break
    sleep 0.1
  done
  [ -n "$controller" ] || { echo "the controller did not start under script" >&2; exit 1; }
else
  "$controller_bin" "cloud=127.0.0.1:$port" </dev/null >controller.log 2>&1 &
  controller=$!
fi

cpu_ticks() { awk '{print $14 + $15}' "/proc/$controller/stat"; }
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }  # expression, decimals
elapsed_s() { calc "($(now_ns) - $started) / 1e9"; }

printf '%-12s %10s %12s %16s\n' window "cpu %" "rounds/s" "syscalls/round"
for w in $windows; do
  from=${w%-*} to=${w#*-}
  wait_s=$(calc "$from - $(elapsed_s)")
  if [ "$(calc "$wait_s > 0" 0)" = 1 ]; then sleep "$wait_s"; fi
  kill -0 "$controller" 2>/dev/null || { echo "the controller ended" >&2; tail -5 controller.log >&2; exit 1; }
  length=$((to - from))
  before=$(cpu_ticks)
  t0=$(now_ns)
  perf stat -x, -p "$controller" -e raw_syscalls:sys_enter,syscalls:sys_enter_clock_nanosleep \
    -o perf.csv -- sleep "$length" >/dev/null 2>&1 || true
  t1=$(now_ns)
  after=$(cpu_ticks)
  calls=$(awk -F, '$3 == "raw_syscalls:sys_enter" {print $1}' perf.csv)
  rounds=$(awk -F, '$3 == "syscalls:sys_enter_clock_nanosleep" {print $1}' perf.csv)
  seconds=$(calc "($t1 - $t0) / 1e9" 6)
  cpu=$(calc "100 * ($after - $before) / $ticks / $seconds" 2)
  per_s=$(calc "${rounds:-0} / $seconds" 1)
  per_round=$([ "${rounds:-0}" -gt 0 ] && calc "${calls:-0} / $rounds" 2 || echo "-")
  printf '%-12s %10s %12s %16s\n' "${from}-${to} s" "$cpu" "$per_s" "$per_round"
done
grep -q '"event":"data"' events || echo "note: the controller never sent its central data" >&2
