#!/usr/bin/env bash
# What the controller costs while it is online and idle: it is started against the cloud
# stand-in (standard input from /dev/null, as under a service manager) and, for each window of
# seconds after its start, the share of one core it used, its wake-ups per second and its
# system calls per wake-up are reported. The task worker waits for work in one ppoll, so every
# ppoll is one wake-up; system calls are counted by the kernel's tracepoints through perf, so
# the counting does not slow the process. CPU time is read in nanoseconds from the scheduler's
# statistics of every thread (/proc/PID/task/*/schedstat): clock ticks are too coarse for the
# idle figures (0.05 % of a core is 30 ms a minute).
#   bench/cloud_idle.sh [BUILD_DIR] [WINDOWS] [tty]
# BUILD_DIR defaults to build/normal; WINDOWS defaults to "0-10 60-120 300-360" (seconds); with
# "tty" the controller's standard input is a terminal (a pty made by script(1)).
# Needs perf with access to the syscall tracepoints (root, or perf_event_paranoid <= -1).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/normal}
windows=${2:-"0-10 60-120 300-360"}
mode=${3:-}
command -v perf >/dev/null || { echo "perf is needed" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/standin_session.sh
. "$here/standin_session.sh"
find_programs "$build"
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

elapsed_s() { calc "($(now_ns) - $started) / 1e9"; }

printf '%-12s %10s %12s %17s\n' window "cpu %" "wake-ups/s" "syscalls/wake-up"
for w in $windows; do
  from=${w%-*} to=${w#*-}
  wait_s=$(calc "$from - $(elapsed_s)")
  if [ "$(calc "($wait_s > 0)" 0)" = 1 ]; then sleep "$wait_s"; fi
  kill -0 "$controller" 2>/dev/null || { echo "the controller ended" >&2; tail -5 controller.log >&2; exit 1; }
  # perf attached to the process makes every one of its context switches dearer, which at
  # these figures is most of what it spends: the first half of the window takes the CPU time
  # with nothing attached, the second half counts the system calls.
  length=$((to - from))
  half=$(calc "$length / 2" 3)
  before=$(cpu_ns)
  t0=$(now_ns)
  sleep "$half"
  t1=$(now_ns)
  after=$(cpu_ns)
  t2=$(now_ns)
  perf stat -x, -p "$controller" -e raw_syscalls:sys_enter,syscalls:sys_enter_ppoll \
    -o perf.csv -- sleep "$half" >/dev/null 2>&1 || true
  t3=$(now_ns)
  calls=$(awk -F, '$3 == "raw_syscalls:sys_enter" {print $1}' perf.csv)
  wakeups=$(awk -F, '$3 == "syscalls:sys_enter_ppoll" {print $1}' perf.csv)
  cpu=$(calc "100 * ($after - $before) / ($t1 - $t0)" 4)
  per_s=$(calc "${wakeups:-0} / (($t3 - $t2) / 1e9)" 1)
  per_wakeup=$([ "${wakeups:-0}" -gt 0 ] && calc "${calls:-0} / $wakeups" 2 || echo "-")
  printf '%-12s %10s %12s %17s\n' "${from}-${to} s" "$cpu" "$per_s" "$per_wakeup"
done
grep -q '"event":"data"' events || echo "note: the controller never sent its central data" >&2
