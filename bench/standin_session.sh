# Sourced by the benchmarks that run the controller against the cloud stand-in: a scratch
# working directory with "certs", the stand-in reading commands from the fifo "cmd" (fd 3) and
# writing its events to "events", wait_event, and a clean-up at exit that ends every process in
# $controller, $wrapper and $standin. Call start_standin with the stand-in's options; it sets
# $port once the stand-in listens.
work=$(mktemp -d)
standin="" controller="" wrapper=""
cleanup() {
  for pid in $controller $wrapper $standin; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until the events file holds a line matching the pattern, at most $2 seconds.
wait_event() {
  local deadline=$((SECONDS + $2))
  until grep -q "$1" events 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "no $1 event within $2 s" >&2; tail -5 standin.log >&2; exit 1; }
    sleep 0.1
  done
}

start_standin() {  # stand-in options...
  cd "$work"
  mkdir certs
  mkfifo cmd
  exec 3<>cmd
  "$standin_bin" "$@" <&3 >events 2>standin.log &
  standin=$!
  wait_event '"event":"listening"' 10
  port=$(sed -n 's/.*"event":"listening","port":\([0-9]*\).*/\1/p' events | head -n 1)
}

# Sets controller_bin and standin_bin to the absolute paths of the programs built in $1 (the
# scratch folder is the working directory later), or ends the script with what is missing.
find_programs() {
  controller_bin="$1/VexaController"
  standin_bin="$1/tools/cloud_standin/vexa_cloud_standin"
  local f
  for f in "$controller_bin" "$standin_bin"; do
    [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
  done
  controller_bin=$(realpath "$controller_bin")
  standin_bin=$(realpath "$standin_bin")
}

calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }  # expression, decimals
# CPU time of every thread of $controller in ns, from the scheduler's statistics: clock ticks
# are too coarse for idle figures (0.05 % of a core is 30 ms a minute). Take it with no tracer
# attached: perf on the process makes each of its context switches dearer.
cpu_ns() { cat /proc/"$controller"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { printf "%.0f", sum }'; }

