#!/usr/bin/env bash
# Builds the Debian packages from the install rules, as Release builds without
# tests, each in build/package-<name> where its .deb stays: amd64 natively,
# armhf and arm64 with the cross toolchains (which it installs, with qemu-user).
# Each package passes lintian and holds a hardened binary (readelf). The amd64
# package is installed on this machine: its files and modes, conffiles, unit
# (systemd-analyze verify), logrotate snippet, --version and init script are
# checked, then it is removed and purged, and cpack must refuse a build
# configured for /usr/local (made in a folder of its own, removed after). The
# cross packages must hold the same files, with a binary for their processor
# that runs under qemu. Run as root on Debian 12; any failure fails the run.
#
#   bash scripts/test-package.sh [amd64] [armhf] [arm64]    (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(amd64 armhf arm64)
for name in "${packages[@]}"; do
  case "$name" in
    amd64 | armhf | arm64) ;;
    *) echo "usage: test-package.sh [amd64] [armhf] [arm64]" >&2; exit 2 ;;
  esac
done
wants() {
  [[ " ${packages[*]} " == *" $1 "* ]]
}
echo "test-package: building the ${packages[*]} packages"

bash scripts/install-deps.sh
for name in armhf arm64; do
  if wants "$name"; then bash scripts/install-arm-deps.sh "$name"; fi
done
# The package checks' own tools.
for tool in lintian logrotate; do
  if ! command -v "$tool" > /dev/null; then
    apt-get update -qq -o DPkg::Lock::Timeout=600
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
      --no-install-recommends lintian logrotate > /dev/null
    break
  fi
done

version=$(sed -n 's/^project(mediarelay VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
apt_lock=(-o DPkg::Lock::Timeout=600)

fail() {
  echo "test-package: $*" >&2
  exit 1
}

# Configures, builds and packages into build/package-<name>; prints the .deb.
build_package() {
  local name="$1"
  shift
  local dir="$root/build/package-$name"
  rm -f "$dir"/mediarelay_*.deb
  local log
  # Quiet unless a step fails; then its output explains why.
  log=$( (cmake -S . -B "$dir" -Werror=dev -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DMEDIARELAY_BUILD_TESTS=OFF -DMEDIARELAY_BUILD_BENCH=OFF "$@" &&
    cmake --build "$dir" -j "$(nproc)" && cd "$dir" && cpack -G DEB) 2>&1) ||
    fail "building the $name package failed:"$'\n'"$log"
  ls "$dir"/mediarelay_"$version"_*.deb
}

# The hardening of cmake/hardening.cmake, read from a (stripped) binary:
# position-independent, full RELRO (the segment and BIND_NOW), the stack
# protector's failure call and glibc's checked calls of _FORTIFY_SOURCE.
check_hardened() {
  local binary="$1" name="$2" header dynamic symbols
  header=$(readelf -hlW "$binary")
  dynamic=$(readelf -dW "$binary")
  # The names, without their version ("__printf_chk@GLIBC_2.3.4 (2)").
  symbols=$(readelf --dyn-syms -W "$binary" | awk '$8 { sub(/@.*/, "", $8); print $8 }')
  grep -q 'Type: *DYN' <<< "$header" || fail "$name binary is no position-independent executable"
  grep -q 'GNU_RELRO' <<< "$header" || fail "$name binary has no GNU_RELRO segment"
  grep -qE '\(FLAGS(_1)?\) .*(BIND_NOW| NOW)' <<< "$dynamic" || fail "$name binary is not linked with BIND_NOW"
  grep -qx '__stack_chk_fail' <<< "$symbols" || fail "$name binary calls no __stack_chk_fail"
  local checked
  checked=$(grep -E '^__[a-z0-9_]+_chk$' <<< "$symbols" | grep -vx '__stack_chk_fail' | tr '\n' ' ')
  [ -n "$checked" ] || fail "$name binary calls none of _FORTIFY_SOURCE's checked functions"
  echo "$name binary hardened: PIE, GNU_RELRO, BIND_NOW, __stack_chk_fail, $checked"
}

# The regular files of a package, as "mode path".
package_files() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $1, $6 }'
}

expected_files="-rw-r--r-- ./etc/default/mediarelay
-rwxr-xr-x ./etc/init.d/mediarelay
-rw-r--r-- ./etc/logrotate.d/mediarelay
-rwxr-xr-x ./usr/bin/mediarelay
-rw-r--r-- ./usr/lib/systemd/system/mediarelay.service
-rw-r--r-- ./usr/share/doc/mediarelay/changelog.gz
-rw-r--r-- ./usr/share/doc/mediarelay/copyright"

# lintian's view of a package: no error, and no warning but those README.md
# ("The Debian package") explains.
justified_tags=no-manual-page
check_lintian() {
  local report
  report=$(lintian --fail-on error,warning --suppress-tags "$justified_tags" "$1" 2>&1) ||
    fail "lintian on $(basename "$1"):"$'\n'"$report"
}

if wants amd64; then
  echo "=== amd64 package ==="
  # With its frame sizes, which scripts/test.sh then checks (the binary is the same).
  deb=$(build_package amd64 -DMEDIARELAY_STACK_USAGE=ON)
  [ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "$deb is not amd64"
  [ "$(package_files "$deb")" = "$expected_files" ] || fail "unexpected files in $deb: $(package_files "$deb")"
  check_lintian "$deb"
  changelog_version=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/mediarelay/changelog.gz | gzip -dc |
    sed -n '1s/^mediarelay (\([^)]*\)).*/\1/p')
  [ "$changelog_version" = "$version" ] || fail "packaging/changelog's newest entry is $changelog_version, not $version"

  # Installed on this machine, where no systemd runs: the maintainer scripts
  # must leave the service alone and succeed.
  apt-get install -y -qq --no-install-recommends "${apt_lock[@]}" "$deb" > /dev/null 2>&1 ||
    fail "installing $deb failed"
  trap 'apt-get purge -y -qq "${apt_lock[@]}" mediarelay > /dev/null 2>&1 || true' EXIT
  for entry in "755 /usr/bin/mediarelay" "644 /usr/lib/systemd/system/mediarelay.service" \
    "644 /etc/default/mediarelay" "755 /etc/init.d/mediarelay" "644 /etc/logrotate.d/mediarelay"; do
    mode=${entry%% *}
    file=${entry#* }
    [ "$(stat -c %a "$file")" = "$mode" ] || fail "$file is not mode $mode"
  done
  conffiles=$(dpkg-query -W -f='${Conffiles}\n' mediarelay | awk 'NF { print $1 }')
  [ "$conffiles" = "$(printf '/etc/default/mediarelay\n/etc/init.d/mediarelay\n/etc/logrotate.d/mediarelay')" ] ||
    fail "conffiles are: $conffiles"
  check_hardened /usr/bin/mediarelay amd64
  [ "$(/usr/bin/mediarelay --version)" = "mediarelay $version" ] || fail "--version says $(/usr/bin/mediarelay --version)"
  systemd-analyze verify /usr/lib/systemd/system/mediarelay.service
  # -d reads the snippet and says what it would do, rotating nothing.
  logrotate -d /etc/logrotate.d/mediarelay > /dev/null 2>&1 ||
    fail "logrotate refuses /etc/logrotate.d/mediarelay: $(logrotate -d /etc/logrotate.d/mediarelay 2>&1)"
  systemd-analyze security --offline=true /usr/lib/systemd/system/mediarelay.service | tail -n 1
  status=0
  /etc/init.d/mediarelay status > /dev/null || status=$?
  [ "$status" = 3 ] || fail "the init script's status of a stopped daemon is $status, not 3"

  apt-get remove -y -qq "${apt_lock[@]}" mediarelay > /dev/null
  [ ! -e /usr/bin/mediarelay ] && [ ! -e /usr/lib/systemd/system/mediarelay.service ] ||
    fail "files left after removal"
  [ -e /etc/default/mediarelay ] || fail "the settings file went with the removal, before a purge"
  apt-get purge -y -qq "${apt_lock[@]}" mediarelay > /dev/null
  [ ! -e /etc/default/mediarelay ] && [ ! -e /etc/init.d/mediarelay ] || fail "conffiles left after purge"
  trap - EXIT
  echo "amd64 package: $(basename "$deb") installed, checked, removed and purged"

  # A build configured without the /usr prefix: cpack refuses it, before it
  # builds anything, rather than make a package that puts the unit and the
  # conffiles under /usr/local. A folder of its own, so the package's build
  # stays configured for /usr and keeps its .deb.
  local_dir="$root/build/package-amd64-usr-local"
  rm -rf "$local_dir"
  trap 'rm -rf "$local_dir"' EXIT
  refusal=$( (cmake -S . -B "$local_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr/local \
    -DMEDIARELAY_BUILD_TESTS=OFF -DMEDIARELAY_BUILD_BENCH=OFF && cd "$local_dir" && cpack -G DEB) 2>&1) &&
    fail "cpack made a package of a /usr/local configuration"
  grep -q 'The Debian package needs a build configured with' <<< "$refusal" ||
    fail "cpack failed on a /usr/local configuration, but not with the refusal: $refusal"
  ! ls "$local_dir"/mediarelay_*.deb > /dev/null 2>&1 || fail "a /usr/local package was left"
  rm -rf "$local_dir"
  trap - EXIT
  echo "a /usr/local configuration: cpack refuses it"
  [ -f "$deb" ] || fail "$deb went missing"
  echo "amd64 package: $deb"
fi

# The camera's flash holds the 32-bit ARM daemon: its stripped size, as the
# package holds it, may not grow past this (bench/RESULTS.md, "Size of the
# daemon", says where the bytes go). The aim is 100,000 bytes; the ceiling
# is where the tree stands, so that no change adds bytes unnoticed, and comes
# down with every saving. The file grows in steps of a 4 KiB page: the data
# segment's read-only part (RELRO) must end on a page boundary. 12,352 of
# its bytes are the settings checked at the start, `--check` and `--queue`.
armhf_max_bytes=${MEDIARELAY_ARMHF_MAX_BYTES:-141124}

# Cross packages: name, toolchain file, Debian architecture, ELF machine
# (bytes 18 and 19 of the header), emulator.
cross=("armhf arm-linux-gnueabihf armhf 2800 qemu-arm" "arm64 aarch64-linux-gnu arm64 b700 qemu-aarch64")
for row in "${cross[@]}"; do
  read -r name toolchain arch machine emulator <<< "$row"
  wants "$name" || continue
  echo "=== $name package ==="
  deb=$(build_package "$name" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain.cmake")
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is not $arch"
  [ "$(package_files "$deb")" = "$expected_files" ] || fail "unexpected files in $deb: $(package_files "$deb")"
  unpacked=$(mktemp -d)
  dpkg-deb -x "$deb" "$unpacked"
  header=$(od -An -tx1 -j18 -N2 "$unpacked/usr/bin/mediarelay" | tr -d ' \n')
  [ "$header" = "$machine" ] || fail "$deb holds no $name binary (ELF machine $header)"
  check_hardened "$unpacked/usr/bin/mediarelay" "$name"
  if [ "$name" = armhf ]; then
    bytes=$(stat -c %s "$unpacked/usr/bin/mediarelay")
    [ "$bytes" -le "$armhf_max_bytes" ] ||
      fail "the armhf binary is $bytes bytes stripped, over the ceiling of $armhf_max_bytes"
    echo "armhf binary: $bytes bytes stripped (ceiling $armhf_max_bytes)"
  fi
  check_lintian "$deb"
  answer=$("$emulator" "$unpacked/usr/bin/mediarelay" --version)
  rm -rf "$unpacked"
  [ "$answer" = "mediarelay $version" ] || fail "$name --version says $answer"
  dpkg-deb -c "$deb"
  echo "$name package: $deb"
done
