#!/usr/bin/env bash
# How often an idle daemon wakes: the context switches (voluntary and not)
# of each of its threads over a quiet stretch, read from
# /proc/<pid>/task/*/status. The daemon is connected to an RTOS peer
# (tools/rtos-sim) that says nothing, with no phone link, no clip and no
# cloud; once without a watchdog and once with WATCHDOG_USEC (its pings go to
# a datagram socket this script reads and drops).
#
#   bash bench/idle_wakeups.sh [builddir] [seconds]
#
# Defaults: build/debug, 60 seconds. Prints one line per thread and a total,
# for each of the two runs.
set -euo pipefail
build=${1:-build/debug}
seconds=${2:-60}
daemon="$build/daemon/mediarelay"
sim="$build/tools/rtos-sim"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Sum of both counts per thread name: "name count" lines.
switches() {
  local pid=$1 task
  for task in /proc/"$pid"/task/*; do
    local name count
    name=$(cat "$task/comm" 2> /dev/null) || continue
    name=${name// /-}
    count=$(awk '/ctxt_switches/ { n += $2 } END { print n }' "$task/status" 2> /dev/null) || continue
    echo "$name $count"
  done | sort
}

measure() {
  local label=$1
  shift
  local run="$work/$label"
  mkdir -p "$run"
  printf 'linger %d\n' $((seconds + 60)) > "$run/scenario"
  "$sim" --socket "$run/ev.sock" "$run/scenario" > "$run/sim.out" 2>&1 &
  pids+=($!)
  sleep 0.5
  env -u NOTIFY_SOCKET -u WATCHDOG_USEC -u WATCHDOG_PID "$@" \
    QX_ENV_EVENT_SOCKET="$run/ev.sock" QX_ENV_STATE_DIR="$run/state" \
    "$daemon" > "$run/daemon.out" 2>&1 &
  local daemon_pid=$!
  pids+=("$daemon_pid")
  # Let the start settle: the threads begun, the link up, the first passes done.
  sleep 5
  switches "$daemon_pid" > "$run/before"
  sleep "$seconds"
  switches "$daemon_pid" > "$run/after"
  kill "$daemon_pid"
  echo "== $label: context switches over $seconds s idle"
  join "$run/before" "$run/after" | awk '{ d = $3 - $2; t += d; printf "  %-16s %d\n", $1, d }
    END { printf "  %-16s %d\n", "all threads", t }'
}

measure no-watchdog
python3 - "$work/notify" << 'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    s.recv(4096)
PY
pids+=($!)
sleep 0.5
measure watchdog-30s NOTIFY_SOCKET="$work/notify" WATCHDOG_USEC=30000000
