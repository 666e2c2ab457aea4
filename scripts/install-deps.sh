#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine (as root),
# and the npm packages of the test bed. Safe to run again: it skips what is there.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh
step_prefix="deps: "

APT_PACKAGES=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libjson-c-dev libssl-dev
  googletest libgtest-dev
  openssl curl ca-certificates
  clang libclang-rt-14-dev   # the libFuzzer targets
  clang-format               # the format check of the C++ sources
  tinyproxy                  # the CONNECT proxy of the end-to-end proxy tests
  systemd                    # systemd-analyze verify of the service unit
  python3                    # the notify-socket listener of the end-to-end tests
  faketime                   # steers the daemon's clocks in the end-to-end stall tests
  iproute2 nftables          # network namespaces, veth pairs and packet rules of the link tests
  busybox                    # the init script under BusyBox's shell and start-stop-daemon
  exfatprogs exfat-fuse fuse3  # a real exFAT card on a loop device in the end-to-end card tests
)
if [ "${MEDIARELAY_WITH_STORE:-1}" = 1 ]; then
  # The S3 gateway that verifies presigned POSTs in the end-to-end tests.
  APT_PACKAGES+=($(sed -n 's/^apt: *//p' testbed/store/README.md 2>/dev/null))
fi
command -v node > /dev/null || APT_PACKAGES+=(nodejs npm)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  step apt-update "package lists (apt-get update)" apt-get update
  step apt-install "Debian packages, ${#missing[@]} to install" \
    apt-get install -y -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
else
  step_skip "all ${#APT_PACKAGES[@]} Debian packages present"
fi

# The test bed's oldest Node, as package.json's engines names it (">=18.19").
wanted_node=$(sed -n 's/^ *"node": *">=\([0-9.]*\)".*/\1/p' package.json | head -n 1)
if [ -n "$wanted_node" ]; then
  have_node=$(node -p 'process.versions.node')
  if [ "$(printf '%s\n%s\n' "$wanted_node" "$have_node" | sort -V | head -n 1)" != "$wanted_node" ]; then
    echo "${step_prefix}Node.js $have_node is older than the test bed's $wanted_node: upgrade Debian's nodejs" \
      "(apt-get install --only-upgrade nodejs; Debian 12's is 18.19 or later)" >&2
    exit 1
  fi
fi

if [ -f package-lock.json ]; then
  # A node_modules that links elsewhere belongs to another checkout (a git
  # worktree sharing one install): npm ci would empty that folder under
  # everyone who uses it.
  if [ -L node_modules ]; then
    step_skip "npm packages: node_modules links to $(readlink node_modules), left as it is"
  elif [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
    step npm-ci "npm packages of the test bed (npm ci)" npm ci --no-audit --no-fund
  else
    step_skip "npm packages up to date"
  fi
fi
