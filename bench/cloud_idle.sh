#!/usr/bin/env bash
# What the controller costs while it is online and idle: it is started against the cloud
# stand-in (standard input from /dev/null, as under a service manager) and, for each window of
# seconds after its start, the share of one core it used, its wake-ups per second and its
# system calls per wake-up are reported. The task worker waits for work in one ppoll, so every
# ppoll is one wake-up; system calls are counted by the kernel's tracepoints through perf, so
# the counting does not slow the process. CPU time is read in nanoseconds from the scheduler's
# statistics of every thread (/proc/PID/task/*/schedstat): clock ticks are too coarse for the
# idle figures (0.05 % of a core is 30 ms a minute).
#   bench/cloud_idle.sh [BUILD_DIRS] [WINDOWS] [SETUP] [RUNS]
# BUILD_DIRS defaults to build/normal; several, quoted ("build/normal /tmp/main/build"), are
# measured one after the other in the same run, each RUNS times (default 1), for a comparison.
# WINDOWS defaults to "0-10 60-120 300-360" (seconds). SETUP is one of
#   (none)        the default apps, online, no auth server key
#   tty           the same with standard input a terminal (a pty made by script(1))
#   apps          the default apps as script/run sets them up: the stand-in is the auth server
#                 (--key, its key installed), and an encrypted session reads the core config
#   board         apps, and the I/O board stand-in on a pty (its 3 channels) as the board
#   installation  board, and one logic application (a pulser, 5 s on and 5 s off, drives a timer;
#                 both on page outputs), a Modbus TCP device polled every 5 s (the Modbus
#                 stand-in as daemon and as the slave) and a webhook device on the REST server
# For the figures: bench/cloud_idle.sh "build/normal OTHER/build" "60-120" installation
#                  bench/cloud_idle.sh "build/normal OTHER/build" "60-120" apps 3
# where OTHER is a build of the commit compared with (git archive it and build it there).
# Needs perf with access to the syscall tracepoints (root, or perf_event_paranoid <= -1).
set -euo pipefail
cd "$(dirname "$0")/.."
builds=${1:-build/normal}
windows=${2:-"0-10 60-120 300-360"}
mode=${3:-}
runs=${4:-1}
case "$mode" in "" | tty | apps | board | installation) ;; *) echo "unknown set-up $mode" >&2; exit 1 ;; esac
# Several builds or runs: this script once per build and run, in turn.
if [ "$(echo "$builds" | wc -w)" -gt 1 ] || [ "$runs" -gt 1 ]; then
  for ((r = 1; r <= runs; r++)); do
    for b in $builds; do
      echo "== $b (${mode:-default}, run $r)"
      "$0" "$b" "$windows" "$mode" 1
    done
  done
  exit 0
fi
build=$builds
command -v perf >/dev/null || { echo "perf is needed" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/standin_session.sh
. "$here/standin_session.sh"
find_programs "$build"
board="" slave=""
cleanup_setup() {
  for pid in $board $slave; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  cleanup
}
trap cleanup_setup EXIT
if [ -z "$mode" ] || [ "$mode" = tty ]; then start_standin --no-utc; else start_standin --key; fi

# A free TCP port on loopback.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
uid() { printf '%08x-3333-4444-8555-%012x' "$1" "$2"; }
options=()
if [ "$mode" = board ] || [ "$mode" = installation ]; then
  mkfifo board.cmd
  exec 5<>board.cmd  # its commands: held open, so its input never ends
  "$(dirname "$standin_bin")/../board_standin/vexa_board_standin" <&5 >board.events 2>board.log &
  board=$!
  for _ in $(seq 50); do grep -q '"event":"listening"' board.events 2>/dev/null && break; sleep 0.1; done
  pty=$(sed -n 's/.*"event":"listening","pty":"\([^"]*\)".*/\1/p' board.events | head -n 1)
  [ -n "$pty" ] || { echo "the board stand-in did not start" >&2; exit 1; }
  options+=("hwport=$pty")
fi
if [ "$mode" = installation ]; then
  mkdir -p virtual apps/a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17 apps/d3b07384-d113-4ec2-a386-1a7c2e5b8f00
  logic=$(uid 1 0)
  blocks="{\"id\":1,\"type\":602,\"uuid\":\"$(uid 1 1)\",\"constant\":{\"OnPeriod\":5,\"OffPeriod\":5}}"
  blocks+=",{\"id\":2,\"type\":601,\"uuid\":\"$(uid 1 2)\",\"constant\":{\"Type\":1,\"Time\":2},\"input\":[{\"type\":\"BOOL\",\"name\":\"Enabled\",\"output\":\"State\",\"block\":1}]}"
  blocks+=",{\"id\":3,\"type\":3,\"uuid\":\"$(uid 1 3)\",\"constant\":{\"Scope\":3,\"Name\":\"pulse\"},\"input\":[{\"type\":\"BOOL\",\"name\":\"Value\",\"output\":\"State\",\"block\":1}]}"
  blocks+=",{\"id\":4,\"type\":3,\"uuid\":\"$(uid 1 4)\",\"constant\":{\"Scope\":3,\"Name\":\"timer\"},\"input\":[{\"type\":\"BOOL\",\"name\":\"Value\",\"output\":\"Active\",\"block\":2}]}"
  printf '{"id":"%s","name":"bench","model":"LOGIC","data":{"version":4,"file":{"uuid":"%s","block":[%s]}}}' \
    "$logic" "$logic" "$blocks" >"virtual/$logic.LOGIC"
  modbus_bin="$(dirname "$standin_bin")/../modbus_standin/vexa_modbus_standin"
  mb_port=$(free_port)
  "$modbus_bin" --peer-slave --tcp 127.0.0.1 "$mb_port" >slave.events 2>slave.log &
  slave=$!
  echo '{"version":1,"enabled":true,"app":{"daemon_path":"'"$(realpath "$modbus_bin")"'"}}' \
    >apps/a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17/config.json
  printf '{"id":"%s","name":"meter","data":{"type":"master","tcp_host":"127.0.0.1","tcp_port":%s,"slave_id":1,"points":[{"name":"level","direction":1,"type":2,"modbus_address":10,"poll_interval":5000}]}}\n' \
    "$(uid 2 0)" "$mb_port" >"virtual/$(uid 2 0).MBS"
  echo '{"version":1,"enabled":true,"app":{"port":0,"bind":"127.0.0.1","token":"bench-token-0123456789abcdef"}}' \
    >apps/d3b07384-d113-4ec2-a386-1a7c2e5b8f00/config.json
  printf '{"id":"%s","name":"Hall","data":{"points":[{"name":"temp","unit":"C"}]}}\n' "$(uid 3 0)" \
    >"virtual/$(uid 3 0).webhook"
fi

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
  "$controller_bin" "cloud=127.0.0.1:$port" ${options[@]+"${options[@]}"} </dev/null >controller.log 2>&1 &
  controller=$!
fi
if [ -n "$mode" ] && [ "$mode" != tty ]; then
  # As script/run: once online, an encrypted session reads the core configuration.
  wait_event '"event":"network"' 30
  echo encrypt >&3
  wait_event '"event":"encrypted"' 30
  echo 'secure - Read' >&3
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
if [ "$mode" = installation ]; then
  # What the set-up was meant to have: the board in step, the Modbus device read, the pulses.
  grep -q '"event":"value"' board.events || echo "note: the board never got a value" >&2
  grep -q 'ModbusDaemon(127.0.0.1:[0-9]*): Ready' controller.log || echo "note: the Modbus daemon never got ready" >&2
  grep -q 'WebHookVAPP: Started on port' controller.log || echo "note: the REST server did not start" >&2
fi
