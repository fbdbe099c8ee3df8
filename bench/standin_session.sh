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

# Sends the stand-in command $1, which runs for $2 seconds and ends with the event $4, and a
# "Discover" probe every $3 seconds meanwhile; sets $probes to the number sent.
probe_while() {
  echo "$1" >&3
  probes=0
  local end=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$end" ]; do
    echo "discover" >&3
    probes=$((probes + 1))
    sleep "$3"
  done
  wait_event "$4" 30
}

# Prints the probes sent by probe_while: answered, slow (over 1 s), timed out, and the median
# and longest round trip, once the last probe had its time (a stand-in time-out of 4 s).
report_probes() {
  sleep 5  # the last probe's answer or time-out
  kill -0 "$controller" 2>/dev/null || { echo "the controller ended" >&2; tail -5 controller.log >&2; exit 1; }
  local answered timed_out times median longest slow
  answered=$(grep -c '"event":"answer".*"method":"Discover"' events || true)
  timed_out=$(grep -c '"event":"timeout".*"method":"Discover"' events || true)
  times=$(sed -n 's/.*"event":"answer".*"method":"Discover","ms":\([0-9]*\).*/\1/p' events | sort -n)
  median=$(echo "$times" | awk 'NF { a[n++] = $1 } END { print n ? a[int((n - 1) / 2)] : "-" }')
  longest=$(echo "$times" | awk 'NF { m = $1 } END { print m ? m : "-" }')
  slow=$(echo "$times" | awk 'NF && $1 > 1000 { n++ } END { print n + 0 }')
  printf 'probes: %d sent, %d answered (%d after more than 1 s), %d timed out; round trip median %s ms, longest %s ms\n' \
    "$probes" "$answered" "$slow" "$timed_out" "$median" "$longest"
}
