#!/usr/bin/env bash
# Writes the Yocto and Buildroot recipes of one commit, for a layer or a
# Buildroot tree to take as they are: the version is the one of project() in
# that commit's CMakeLists.txt, the revision is the commit itself, so a fresh
# clone (CI's, without tags) makes the same recipes and no tag has to be
# pushed first. Everything is read from the commit, never from the work tree.
#
#   bash scripts/release-recipes.sh [--commit <rev>] <out-dir>    (default: HEAD)
#
# <out-dir>/yocto/mediarelay_<version>.bb
# <out-dir>/buildroot/mediarelay/{Config.in,mediarelay.mk,80-mediarelay.preset,mediarelay.hash}
set -euo pipefail
cd "$(dirname "$0")/.."

rev=HEAD
if [ "${1:-}" = --commit ]; then
  rev="$2"
  shift 2
fi
[ $# -eq 1 ] || { echo "usage: release-recipes.sh [--commit <rev>] <out-dir>" >&2; exit 2; }
out="$1"

commit=$(git rev-parse --verify --quiet "$rev^{commit}") || { echo "release-recipes: $rev is no commit" >&2; exit 1; }
show() {
  git show "$commit:$1"
}
version=$(show CMakeLists.txt | sed -n 's/^project(mediarelay VERSION \([0-9.]*\) .*/\1/p')
[ -n "$version" ] || { echo "release-recipes: no project() version in $commit's CMakeLists.txt" >&2; exit 1; }
changelog_version=$(show packaging/changelog | sed -n '1s/^mediarelay (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] ||
  { echo "release-recipes: packaging/changelog's newest entry is $changelog_version, not $version" >&2; exit 1; }

fill() {
  sed -e "s/@COMMIT@/$commit/g" -e "s/@VERSION@/$version/g"
}
mkdir -p "$out/yocto" "$out/buildroot/mediarelay"
show packaging/yocto/mediarelay.bb.in | fill > "$out/yocto/mediarelay_$version.bb"
show packaging/buildroot/mediarelay/mediarelay.mk.in | fill > "$out/buildroot/mediarelay/mediarelay.mk"
show packaging/buildroot/mediarelay/Config.in > "$out/buildroot/mediarelay/Config.in"
show packaging/buildroot/mediarelay/80-mediarelay.preset > "$out/buildroot/mediarelay/80-mediarelay.preset"
{
  echo "# Locally computed: the licence file of $commit."
  echo "sha256  $(show packaging/copyright | sha256sum | cut -d' ' -f1)  packaging/copyright"
} > "$out/buildroot/mediarelay/mediarelay.hash"
echo "release-recipes: mediarelay $version at $commit in $out"
