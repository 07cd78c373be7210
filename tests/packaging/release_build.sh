#!/usr/bin/env bash
# Builds what the package test and the system beds install, once for all of
# them (a test fixture, so they never build one tree at once):
#   <dir>/release       the release preset's tree
#   <dir>/out/*.deb     the Debian package made from it
#   <dir>/release-next  the agent alone, built as the next patch version (the
#                       build a self-update installs over the packaged one)
# With an architecture (arm64), the cross build of the release-arm64 preset
# and its package instead, without the next version (the beds are native).
#
# release_build.sh <source dir> <dir> [arm64]
set -euo pipefail

src=$(realpath "$1")
dir=$(realpath -m "$2")
arch=${3:-}
mkdir -p "$dir"
jobs=$(nproc)
case "$arch" in
  "") preset=release ;;
  arm64) preset=release-arm64 ;;
  *) echo "FAIL: no release preset for architecture $arch" >&2; exit 1 ;;
esac

version=$(sed -n 's/^project(tarvok-agent VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[[ -n $version ]] || { echo "FAIL: no project version in $src/CMakeLists.txt" >&2; exit 1; }
next_version=${version%.*}.$((${version##*.} + 1))

build() {
  local tree=$1 log=$2
  shift 2
  cmake --build "$tree" -j"$jobs" "$@" >"$log" 2>&1 || {
    tail -50 "$log" >&2
    echo "FAIL: build of $tree" >&2
    exit 1
  }
}

t0=$(date +%s)
(cd "$src" && cmake --preset "$preset" -B "$dir/release" >/dev/null)
build "$dir/release" "$dir/build.log"
rm -rf "$dir/out"
(cd "$dir/release" && cpack -G DEB -B "$dir/out" >/dev/null)
debs=("$dir/out"/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "FAIL: expected one package in $dir/out, got: ${debs[*]}" >&2; exit 1; }
if [[ -n $arch ]]; then
  echo "release build ready: $(basename "${debs[0]}") ($(($(date +%s) - t0)) s)"
  exit 0
fi

# The same sources under another version; compiled objects come from the
# first tree through the compiler cache when there is one.
(cd "$src" && cmake --preset release -B "$dir/release-next" -DTARVOK_VERSION_OVERRIDE="$next_version" >/dev/null)
build "$dir/release-next" "$dir/build-next.log" --target tarvok-agent
echo "release builds ready: $(basename "${debs[0]}"), $next_version ($(($(date +%s) - t0)) s)"
