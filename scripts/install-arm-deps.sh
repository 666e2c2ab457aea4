#!/usr/bin/env bash
# Installs what the 32-bit ARM cross build and its emulated test run need on
# Debian 12 (as root): the cross compiler, the armhf libraries from Debian's
# multiarch archive beside the native ones, and qemu-user to run the result.
# Safe to run again: it skips what is there.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive

# A new architecture's package lists come with the next apt-get update, which
# the install below runs because every armhf package is then missing.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi

# The -dev packages are Multi-Arch "same": the armhf copy installs beside the
# amd64 one as long as both are at the same version. Naming the native copy
# too lets apt raise both together instead of removing the native one when
# the archive has moved on since the native install.
ARM_PACKAGES=(
  cmake pkg-config
  g++-arm-linux-gnueabihf
  libstdc++6:armhf
  libcurl4-openssl-dev:armhf libcurl4-openssl-dev:amd64
  libjson-c-dev:armhf libjson-c-dev:amd64
  libssl-dev:armhf libssl-dev:amd64
  libgtest-dev:armhf libgtest-dev:amd64
  qemu-user
)

missing=()
for p in "${ARM_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# binfmt is not available here, so nothing may rely on the kernel starting an
# ARM binary: every start goes through qemu-arm explicitly.
command -v qemu-arm > /dev/null
command -v arm-linux-gnueabihf-g++ > /dev/null
