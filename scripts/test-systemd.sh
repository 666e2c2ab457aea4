#!/usr/bin/env bash
# The package on a booted system: a minimal Debian 12 root file system
# (debootstrap from Debian's packages), the amd64 .deb built as
# scripts/test-package.sh builds it and installed offline into that root as an
# image builder would (chroot, policy-rc.d forbidding starts), then the root
# booted with systemd as PID 1 in a container (systemd-nspawn -b). Checks:
# enabled by the chroot install and active after boot; active only after the
# daemon said READY; the STATUS text while it waits for the RTOS and after
# the cloud answered; one upload from an RTOS simulator and the test cloud on
# this machine's loopback, with its progress as whole lines in the journal;
# the restart when the link that was up ends (an exit, no watchdog kill) and
# the watchdog's after SIGSTOP; the restart after an outside SIGHUP; a clean
# `systemctl stop`. Run as root on Debian 12.
#
# The debootstrapped root is kept in build/systemd-root/base (rebuilt when its
# package list changes) and copied fresh for every run.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
started_at=$SECONDS

fail() {
  echo "test-systemd: $*" >&2
  [ -n "${leader:-}" ] && in_container journalctl -b --no-pager -u mediarelay.service | tail -n 60 >&2
  exit 1
}
note() { echo "test-systemd: $* ($((SECONDS - started_at)) s)"; }

bash scripts/install-deps.sh
apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 \
  debootstrap systemd-container > /dev/null

# --- the package, the project's way ------------------------------------------------------
version=$(sed -n 's/^project(mediarelay VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
build="$root/build/package-amd64"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DMEDIARELAY_BUILD_TESTS=OFF -DMEDIARELAY_BUILD_BENCH=OFF > /dev/null
cmake --build "$build" -j "$(nproc)" > /dev/null
rm -f "$build"/mediarelay_*.deb
(cd "$build" && cpack -G DEB > /dev/null)
deb=$(ls "$build"/mediarelay_"$version"_amd64.deb)
note "built $(basename "$deb")"

# --- the root file system: cached, then copied -------------------------------------------
# What the package depends on goes in with debootstrap, so that the package
# itself installs offline.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | sed '/^$/d')
packages=$(printf '%s\n' systemd systemd-sysv dbus "$depends" | sort -u | paste -sd, -)
cache="$root/build/systemd-root"
mkdir -p "$cache"
if [ ! -f "$cache/base.packages" ] || [ "$(cat "$cache/base.packages")" != "$packages" ]; then
  rm -rf "$cache/base" "$cache/base.packages"
  # The mirror apt is configured with (not its security suite).
  mirror=$(cat /etc/apt/sources.list.d/*.sources 2> /dev/null | sed -n 's/^URIs: *//p' |
    grep -v security | grep -m 1 debian || true)
  debootstrap --variant=minbase --include="$packages" bookworm "$cache/base" \
    "${mirror:-http://deb.debian.org/debian}" > "$cache/debootstrap.log" 2>&1 ||
    { tail -n 30 "$cache/debootstrap.log" >&2; fail "debootstrap failed"; }
  echo "$packages" > "$cache/base.packages"
  note "debootstrapped a Debian 12 root with $packages"
fi
rootfs="$cache/run"
link="$cache/link"  # the container's /tmp/mr-link: the RTOS's socket and the CA
sd="$cache/sd"      # the container's /tmp/SD0
rm -rf "$rootfs" "$link" "$sd"
cp -a "$cache/base" "$rootfs"
mkdir -p "$link" "$sd"
note "root file system ready"

# --- the offline install, as an image builder does it ------------------------------------
cp "$deb" "$rootfs/root/"
printf '#!/bin/sh\nexit 101\n' > "$rootfs/usr/sbin/policy-rc.d"
chmod 755 "$rootfs/usr/sbin/policy-rc.d"
chroot "$rootfs" dpkg -i "/root/$(basename "$deb")" > "$cache/install.log" 2>&1 ||
  { cat "$cache/install.log" >&2; fail "the offline install failed"; }
rm "$rootfs/usr/sbin/policy-rc.d" "$rootfs/root/$(basename "$deb")"
[ "$(chroot "$rootfs" systemctl is-enabled mediarelay.service)" = enabled ] ||
  fail "the chroot install left the unit $(chroot "$rootfs" systemctl is-enabled mediarelay.service)"
ls "$rootfs"/etc/rc[2-5].d/S[0-9][0-9]mediarelay > /dev/null 2>&1 ||
  fail "the chroot install did not register the init script"
# The test's own settings: the RTOS's socket and the CA in the shared folder,
# a short retry pause, a 3 s watchdog and a 1 s restart pause.
cat >> "$rootfs/etc/default/mediarelay" << 'EOF'
QX_ENV_EVENT_SOCKET=/tmp/mr-link/event.sock
QX_ENV_CA_BUNDLE=/tmp/mr-link/ca.pem
QX_ENV_VIDEO_UPLOD_RETRY_TIME=5
EOF
mkdir -p "$rootfs/etc/systemd/system/mediarelay.service.d"
printf '[Service]\nWatchdogSec=3s\nRestartSec=1s\n' \
  > "$rootfs/etc/systemd/system/mediarelay.service.d/test.conf"
note "installed offline: enabled, init script registered"

# --- the boot ----------------------------------------------------------------------------
nspawn=(systemd-nspawn -q -D "$rootfs" -b --console=pipe
  --bind="$link:/tmp/mr-link" --bind="$sd:/tmp/SD0")
# Without a systemd on this machine there is no machine manager to register
# with and no unit scope to make.
[ -d /run/systemd/system ] || nspawn+=(--register=no --keep-unit)
"${nspawn[@]}" < /dev/null > "$cache/console.log" 2>&1 &
nspawn_pid=$!
halt() {
  if kill -0 "$nspawn_pid" 2> /dev/null; then
    kill -TERM "$nspawn_pid" 2> /dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2> /dev/null || true
  fi
  wait "$nspawn_pid" 2> /dev/null || true
}
trap halt EXIT
# The container's PID 1, as this machine numbers it: nspawn's child once it
# runs systemd (before, it is nspawn's own helper).
leader=""
for _ in $(seq 300); do
  child=$(ps -o pid= --ppid "$nspawn_pid" | tr -d ' ' | head -n 1 || true)
  if [ -n "$child" ] && [ "$(cat "/proc/$child/comm" 2> /dev/null)" = systemd ]; then
    leader=$child
    break
  fi
  sleep 0.1
done
[ -n "$leader" ] || { cat "$cache/console.log" >&2; fail "the container did not start"; }
in_container() { nsenter -t "$leader" -a "$@"; }
# PID 1 takes a moment to open its socket; then --wait lasts until the boot is done.
state=""
for _ in $(seq 120); do
  state=$(timeout 120 nsenter -t "$leader" -a systemctl is-system-running --wait 2> /dev/null || true)
  [ -n "$state" ] && break
  sleep 0.5
done
[ "$state" = running ] || fail "the boot ended $state: $(in_container systemctl --failed --no-pager)"
note "booted with systemd as PID 1"

show() { in_container systemctl show -p "$1" --value mediarelay.service; }
wait_for() { # wait_for DESCRIPTION SECONDS COMMAND...
  local what="$1" seconds="$2"
  shift 2
  for _ in $(seq $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
  fail "no $what within $seconds s"
}
status_is() { [ "$(show StatusText)" = "$1" ]; }
# The unit's journal: the daemon's lines alone, or with systemd's about it.
# Read whole before grep, whose early exit would otherwise fail the pipe.
journal() { in_container journalctl -b --no-pager -o cat -u mediarelay.service; }
journal_has() { grep -qxF -- "$1" <<< "$(journal)"; }
unit_log_has() { grep -qF -- "$1" <<< "$(in_container journalctl -b --no-pager -u mediarelay.service)"; }
restarted_from() { [ "$(show NRestarts)" -gt "$1" ] && [ "$(show ActiveState)" = active ]; }

[ "$(in_container systemctl is-enabled mediarelay.service)" = enabled ] || fail "not enabled after boot"
[ "$(show ActiveState)" = active ] || fail "not active after boot: $(show ActiveState)"
# Type=notify: "active" is reached only through the daemon's READY=1, after
# its start and after its threads run.
[ "$(show Type)" = notify ] || fail "the unit is Type=$(show Type)"
[ "$(show ActiveEnterTimestampMonotonic)" -ge "$(show ExecMainStartTimestampMonotonic)" ] ||
  fail "active before the daemon started"
journal_has 'Thread 3, gets message' || fail "active without the thread lines before"
wait_for "waiting status" 10 status_is 'waiting for the RTOS event link'
journal_has 'Waiting for the RTOS event link; trying again every second' || fail "no waiting line"
sleep 4  # past the 3 s watchdog: waiting for the RTOS is alive
[ "$(show NRestarts)" = 0 ] || fail "restarted while waiting for the RTOS"
note "enabled and active, READY before active, STATUS '$(show StatusText)', no restart while waiting"

# --- one upload through the packaged service ---------------------------------------------
# The status texts the manager shows meanwhile, sampled.
(while :; do show StatusText; sleep 0.2; done) > "$cache/status.log" 2> /dev/null &
sampler=$!
node testbed/systemd_upload.mjs "$build/tools/rtos-sim" "$link" "$sd" > "$cache/upload.log" 2>&1 ||
  { cat "$cache/upload.log" >&2; fail "the upload through the service failed"; }
kill "$sampler"
wait "$sampler" 2> /dev/null || true
# A worker's outcome reaches the manager's status; each lasts until the next
# replaces it, so the sampler sees one of them, not necessarily the login's.
login_status='^(message|upload) worker: '
# The status 'the RTOS event link is up' lasts only until the login's outcome
# replaces it, which may fall between two samples: the journal's line says it.
grep -qE "$login_status" "$cache/status.log" || fail "no worker's status in the service status"
journal_has 'The RTOS event link is up' || fail "the waited-for link never came up"
journal_has '  0% uploaded...' || fail "no first progress line in the journal"
journal_has '100% uploaded...' || fail "no last progress line in the journal"
! grep -q $'\r' <<< "$(journal)" || fail "a carriage return reached the journal"
! unit_log_has 'blob data' || fail "journalctl shows the progress as blob data"
note "one upload, status '$(grep -E "$login_status" "$cache/status.log" | head -n 1)' on the way: $(grep -c '% uploaded\.\.\.$' <<< "$(journal)") progress lines in the journal"
# The simulator closed the link after its scenario: the daemon says so and
# exits for a restart at once, with no watchdog kill and no core dump.
wait_for "restart after the link ended" 30 restarted_from 0
journal_has 'The RTOS event link has ended; exiting for the service manager to start again' ||
  fail "no line for the link's end"
unit_log_has 'status=69/UNAVAILABLE' || fail "the link's end was no exit with status 69"
! unit_log_has 'Watchdog timeout' || fail "the watchdog killed the daemon when the link ended"
note "the link ended: the daemon exited with status 69 and was restarted"

# --- restarts however it ends but a stop -------------------------------------------------
restarts=$(show NRestarts)
pid=$(show MainPID)
in_container sh -c "kill -HUP $pid"
wait_for "restart after SIGHUP" 20 restarted_from "$restarts"
journal_has 'mediarelay.cpp: Got signal 1, program exits!' || fail "no signal line for SIGHUP"
[ "$(show MainPID)" != "$pid" ] || fail "SIGHUP left the same process"
note "an outside SIGHUP: restarted"

restarts=$(show NRestarts)
pid=$(show MainPID)
in_container sh -c "kill -STOP $pid"
wait_for "watchdog restart after SIGSTOP" 30 restarted_from "$restarts"
[ "$(show MainPID)" != "$pid" ] || fail "SIGSTOP left the same process"
note "SIGSTOP: the watchdog restarted it"

stop_started=$SECONDS
in_container systemctl stop mediarelay.service
stop_took=$((SECONDS - stop_started))
[ "$(show ActiveState)" = inactive ] || fail "after stop: $(show ActiveState)"
[ "$(show Result)" = success ] || fail "the stop ended with $(show Result)"
! unit_log_has 'timed out. Killing' || fail "the stop had to kill"
sleep 2
[ "$(show ActiveState)" = inactive ] || fail "restarted after a stop"
note "systemctl stop: clean in about $stop_took s, not restarted"

echo "--- the journal of mediarelay.service ---"
in_container journalctl -b --no-pager -u mediarelay.service
in_container systemctl poweroff || true
halt
trap - EXIT
note "passed"
