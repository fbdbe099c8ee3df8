#!/usr/bin/env bash
# How long the controller takes from its start until the cloud stand-in sees it connect, and
# how much memory it holds once it is online: the median over RUNS starts in one working
# directory (a first, uncounted start makes the device keys), then the resident set of the
# last run and the part of it that the shared libraries brought in only by libcurl account
# for (what loading it lazily would save).
#   bench/start_rss.sh [BUILD_DIR] [RUNS]
# BUILD_DIR defaults to build/normal; RUNS to 10.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/normal}
runs=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/standin_session.sh
. "$here/standin_session.sh"
find_programs "$build"
start_standin --no-utc

connections() { grep -c '"event":"connected"' events || true; }
times=()
mkdir -p run/certs
for i in $(seq 0 "$runs"); do
  before=$(connections)
  started=$(date +%s%N)
  (cd run && exec "$controller_bin" "cloud=127.0.0.1:$port" </dev/null >controller.log 2>&1) &
  controller=$!
  until [ "$(connections)" -gt "$before" ]; do
    kill -0 "$controller" 2>/dev/null || { echo "the controller ended" >&2; tail -5 run/controller.log >&2; exit 1; }
    sleep 0.001
  done
  [ "$i" -eq 0 ] || times+=($(( ($(date +%s%N) - started) / 1000 )))
  if [ "$i" -lt "$runs" ]; then
    kill "$controller"; wait "$controller" 2>/dev/null || true
  fi
done
sleep 2  # online and settled
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$controller/status")

# Resident kB per mapped shared library, from smaps.
declare -A lib_rss
current=""
while read -r first rest; do
  case "$first" in
    *-*) current=$(awk '{print $5}' <<<"$rest") ;;
    Rss:) [[ "$current" == *.so* ]] && lib_rss[$current]=$(( ${lib_rss[$current]:-0} + $(awk '{print $1}' <<<"$rest") )) ;;
  esac
done <"/proc/$controller/smaps"
# A library counts for libcurl when libcurl needs it and the controller's other libraries do not.
resolve() { ldd "$controller_bin" | awk -v l="$1" '$1 == l {print $3}'; }
deps_other=$(readelf -d "$controller_bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^libcurl' |
  while read -r name; do
    l=$(resolve "$name"); [ -n "$l" ] || continue
    echo "$l"; ldd "$l" 2>/dev/null | awk '$3 ~ /^\// {print $3}'
  done | xargs -r -n1 realpath | sort -u)
curl_only=0 curl_count=0
for path in "${!lib_rss[@]}"; do
  real=$(realpath "$path")
  if ! grep -qx "$real" <<<"$deps_other"; then
    curl_only=$((curl_only + lib_rss[$path])); curl_count=$((curl_count + 1))
  fi
done
printf 'start to connected: %.1f ms (median of %d)\n' "$(awk "BEGIN {print $median / 1000}")" "$runs"
printf 'resident set online: %.1f MB, of which %d shared libraries that only libcurl brings: %.1f MB\n' \
  "$(awk "BEGIN {print $rss / 1024}")" "$curl_count" "$(awk "BEGIN {print $curl_only / 1024}")"
