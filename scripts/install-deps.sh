#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine (as root),
# and the npm packages of the test bed. Safe to run again: it skips what is there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libjson-c-dev libssl-dev
  googletest libgtest-dev
  openssl curl ca-certificates
  clang libclang-rt-14-dev   # the libFuzzer targets
  tinyproxy                  # the CONNECT proxy of the end-to-end proxy tests
  faketime                   # steers the daemon's clocks in the end-to-end stall tests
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
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
