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
