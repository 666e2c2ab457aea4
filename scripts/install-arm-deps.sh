#!/usr/bin/env bash
# Installs what an ARM cross build and its emulated test run need on Debian 12
# (as root): the cross compiler, the target's libraries from Debian's
# multiarch archive beside the native ones, and qemu-user to run the result.
# Safe to run again: it skips what is there.
#
#   bash scripts/install-arm-deps.sh [armhf|arm64]    (default armhf)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

arch="${1:-armhf}"
case "$arch" in
  armhf) triple=arm-linux-gnueabihf qemu=qemu-arm ;;
  arm64) triple=aarch64-linux-gnu qemu=qemu-aarch64 ;;
  *) echo "usage: install-arm-deps.sh [armhf|arm64]" >&2; exit 2 ;;
esac
native=$(dpkg --print-architecture)
step_prefix="$arch deps: "

export DEBIAN_FRONTEND=noninteractive

# A new architecture's package lists come with the next apt-get update, which
# the install below runs because every package of it is then missing.
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  dpkg --add-architecture "$arch"
fi

# The -dev packages are Multi-Arch "same": the target's copy installs beside
# the native one as long as both are at the same version. Naming the native
# copy too lets apt raise both together instead of removing the native one
# when the archive has moved on since the native install.
ARM_PACKAGES=(
  cmake pkg-config
  "g++-$triple"
  "libstdc++6:$arch"
  "libcurl4-openssl-dev:$arch" "libcurl4-openssl-dev:$native"
  "libjson-c-dev:$arch" "libjson-c-dev:$native"
  "libssl-dev:$arch" "libssl-dev:$native"
  "libgtest-dev:$arch" "libgtest-dev:$native"
  qemu-user
)

missing=()
for p in "${ARM_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "apt-update-$arch" "package lists (apt-get update)" apt-get update
  step "apt-install-$arch" "Debian packages, ${#missing[@]} to install" \
    apt-get install -y -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
else
  step_skip "all ${#ARM_PACKAGES[@]} Debian packages present"
fi

# binfmt is not available here, so nothing may rely on the kernel starting an
# ARM binary: every start goes through qemu explicitly.
command -v "$qemu" > /dev/null
command -v "$triple-g++" > /dev/null
