#!/usr/bin/env bash
# What logic applications and changing virtual points cost the running controller, measured
# from outside. The controller is started online against the cloud stand-in with device files
# "virtual/<uuid>.LOGIC" in its working directory, and after it has settled the share of one
# core it used is taken over a window with nothing attached, then its waits (ppoll calls,
# counted by perf on the syscall tracepoint) over the next seconds.
#   bench/logics_process.sh idle    [BUILD_DIR] [APPS] [BLOCKS] [SECONDS]
#       APPS applications (default 100) of BLOCKS chained Math blocks (default 10); run it with
#       APPS 0 as well: the difference is the engine's own share, whatever the other tasks cost.
#   bench/logics_process.sh answer  [BUILD_DIR] [SECONDS]
#       the README's first application: one Math block (6 x 7) into a page output.
#   bench/logics_process.sh timer   [BUILD_DIR] [SECONDS]
#       one application whose pulser (1 s on, 2 s off) drives an off-delay timer, both into
#       page outputs.
#   bench/logics_process.sh uploads [BUILD_DIR] [APPS] [BLOCKS] [SECONDS]
#       as idle, but the applications are created one by one through the encrypted session,
#       173 ms apart, as a user's uploads come, rather than loaded together at the start.
#   bench/logics_process.sh reports [BUILD_DIR] [POINTS] [SECONDS]
#       one application whose POINTS page outputs (default 1000) follow the monotonic seconds,
#       so every point changes once a second, with the cloud's heartbeat live; prints reports/s,
#       CPU per report and the longest gap between two reports of one point.
# BUILD_DIR defaults to build/normal, SECONDS to 10. Needs perf (root, or
# perf_event_paranoid <= -1).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:?idle or reports}
build=${2:-build/normal}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/standin_session.sh
. "$here/standin_session.sh"
find_programs "$build"

uid() { printf '%08x-2222-4333-8444-%012x' "$1" "$2"; }
# One "LOGIC" device file: id, name, the block array.
device_file() {
  mkdir -p virtual
  printf '{"id":"%s","name":"%s","model":"LOGIC","data":{"version":4,"file":{"uuid":"%s","block":[%s]}}}' \
    "$1" "$2" "$1" "$3" >"virtual/$1.LOGIC"
}
math_chain() {  # app number, blocks
  local blocks="" b
  for ((b = 1; b <= $2; b++)); do
    local input=""
    [ "$b" -gt 1 ] && input=",\"input\":[{\"type\":\"DEC\",\"name\":\"Input1\",\"output\":\"Output\",\"block\":$((b - 1))}]"
    blocks+="${blocks:+,}{\"id\":$b,\"type\":701,\"uuid\":\"$(uid "$1" "$b")\",\"constant\":{\"Type\":0,\"Input1\":1,\"Input2\":1}$input}"
  done
  echo "$blocks"
}
# The README's 6 x 7 application.
answer_app() {
  echo "{\"id\":1,\"type\":701,\"uuid\":\"$(uid 0 1)\",\"constant\":{\"Type\":2,\"Input1\":6,\"Input2\":7}},{\"id\":2,\"type\":5,\"uuid\":\"$(uid 0 2)\",\"constant\":{\"Scope\":3,\"Name\":\"answer\"},\"input\":[{\"type\":\"DEC\",\"name\":\"Value\",\"output\":\"Output\",\"block\":1}]}"
}
timer_app() {  # pulser -> off-delay timer, each into a page output
  local b="{\"id\":1,\"type\":602,\"uuid\":\"$(uid 0 1)\",\"constant\":{\"OnPeriod\":1,\"OffPeriod\":2}}"
  b+=",{\"id\":2,\"type\":601,\"uuid\":\"$(uid 0 2)\",\"constant\":{\"Type\":4,\"Time\":0.5},\"input\":[{\"type\":\"BOOL\",\"name\":\"Enabled\",\"output\":\"State\",\"block\":1}]}"
  b+=",{\"id\":3,\"type\":3,\"uuid\":\"$(uid 0 3)\",\"constant\":{\"Scope\":3,\"Name\":\"pulse\"},\"input\":[{\"type\":\"BOOL\",\"name\":\"Value\",\"output\":\"State\",\"block\":1}]}"
  b+=",{\"id\":4,\"type\":3,\"uuid\":\"$(uid 0 4)\",\"constant\":{\"Scope\":3,\"Name\":\"held\"},\"input\":[{\"type\":\"BOOL\",\"name\":\"Value\",\"output\":\"Active\",\"block\":2}]}"
  echo "$b"
}
changing_outputs() {  # points: monotonic seconds, floored, into every page output
  local blocks="{\"id\":1,\"type\":604,\"uuid\":\"$(uid 0 1)\"}"
  blocks+=",{\"id\":2,\"type\":701,\"uuid\":\"$(uid 0 2)\",\"constant\":{\"Type\":6},\"input\":[{\"type\":\"DEC\",\"name\":\"Input1\",\"output\":\"Monotonic\",\"block\":1}]}"
  local p
  for ((p = 0; p < $1; p++)); do
    blocks+=",{\"id\":$((p + 3)),\"type\":5,\"uuid\":\"$(uid 0 $((p + 3)))\",\"constant\":{\"Scope\":3,\"Name\":\"p$p\"},\"input\":[{\"type\":\"DEC\",\"name\":\"Value\",\"output\":\"Output\",\"block\":2}]}"
  done
  echo "$blocks"
}

# Measures a window of $1 s: sets cpu (% of a core), seconds and cpu_end (the events' line count
# when it ends) with nothing attached, then waits_s, counted by perf over the next 10 s at most.
measure() {
  local before after t0 t1 waits count=$(( $1 < 10 ? $1 : 10 ))
  before=$(cpu_ns)
  t0=$(date +%s%N)
  sleep "$1"
  t1=$(date +%s%N)
  after=$(cpu_ns)
  cpu_end=$(wc -l <events)
  perf stat -x, -p "$controller" -e syscalls:sys_enter_ppoll -o perf.csv -- sleep "$count" >/dev/null 2>&1 || true
  waits=$(awk -F, '$3 == "syscalls:sys_enter_ppoll" {print $1}' perf.csv)
  seconds=$(calc "($t1 - $t0) / 1e9" 6)
  cpu=$(calc "100 * ($after - $before) / ($t1 - $t0)" 3)
  waits_s=$(calc "${waits:-0} / $count" 1)
}

start_standin --no-utc $([ "$mode" = uploads ] && echo --key)
case "$mode" in
  idle)
    apps=${3:-100} blocks=${4:-10} window=${5:-10}
    for ((a = 1; a <= apps; a++)); do device_file "$(uid "$a" 0)" "app$a" "$(math_chain "$a" "$blocks")"; done
    ;;
  answer | timer)
    window=${3:-10} apps=1
    device_file "$(uid 0 0)" "$mode" "$("${mode}_app")"
    ;;
  uploads)
    apps=${3:-100} blocks=${4:-10} window=${5:-10}
    ;;
  reports)
    points=${3:-1000} window=${4:-10}
    device_file "$(uid 0 0)" points "$(changing_outputs "$points")"
    ;;
  *) echo "mode: idle or reports" >&2; exit 1 ;;
esac
"$controller_bin" "cloud=127.0.0.1:$port" </dev/null >controller.log 2>&1 &
controller=$!
wait_event '"event":"network"' 20
sleep 4  # the devices load a second after the engine starts; then the start-up settles
if [ "$mode" = uploads ]; then
  echo encrypt >&3
  wait_event '"event":"encrypted"' 20
  for ((a = 1; a <= apps; a++)); do
    printf '{"model":"LOGIC","name":"app%s","data":{"version":4,"file":{"uuid":"%s","block":[%s]}}}' \
      "$a" "$(uid "$a" 0)" "$(math_chain "$a" "$blocks")" >"create$a.json"
    echo "secure VirtualDevice create @create$a.json" >&3
    sleep 0.173
  done
  sleep 3
  created=$(grep -c '"method":"create".*"code":0' events || true)
  [ "$created" -eq "$apps" ] || { echo "only $created of $apps applications were created" >&2; exit 1; }
fi
case "$mode" in
  idle | uploads | answer | timer)
    measure "$window"
    printf '%s: apps %s x %s blocks: cpu %s %% of a core, %s waits/s over %s s\n' "$mode" "$apps" "${blocks:-2-4}" "$cpu" "$waits_s" "$seconds"
    ;;
  reports)
    # The heartbeat holds the fast pace for 30 s; it is renewed while the window runs.
    echo 'request Core VirtualDevice heartbeat {}' >&3
    sleep 6  # every point has reported at the fast pace by now
    from=$(wc -l <events)
    ( for ((i = 0; i < window + 10; i += 10)); do echo 'request Core VirtualDevice heartbeat {}' >&3; sleep 10; done ) &
    beat=$!
    measure "$window"
    kill "$beat" 2>/dev/null || true
    sed -n "$((from + 1)),${cpu_end}p" events | grep '"event":"value"' >values || true
    reports=$(wc -l <values)
    covered=$(sed 's/.*"src":"\([^"]*\)".*/\1/' values | sort -u | wc -l)
    per_s=$(calc "$reports / $seconds" 1)
    us=$([ "$reports" -gt 0 ] && calc "$cpu / 100 * $seconds * 1e6 / $reports" 1 || echo -)
    # The stand-in's events carry no time, so the check is by count: a point reported at least
    # every 4 s has at least window/4 reports, and one that changes every second about window.
    least=$(sed 's/.*"src":"\([^"]*\)".*/\1/' values | sort | uniq -c | sort -n | awk 'NR == 1 {print $1}')
    printf '%s points: %s reports/s, %s us of CPU per report, cpu %s %%, %s waits/s, %s points reported, fewest reports of one point in %s s: %s (needs >= window/4)\n' \
      "$points" "$per_s" "$us" "$cpu" "$waits_s" "$covered" "$seconds" "${least:-0}"
    ;;
esac
kill -0 "$controller" 2>/dev/null || { echo "the controller ended" >&2; tail -5 controller.log >&2; exit 1; }
