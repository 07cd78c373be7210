#!/usr/bin/env bash
# The Debian 12 tree the system beds boot, made once with debootstrap and kept
# in a cache outside the checkout, keyed by the suite, the mirror and the
# package list: any change to them makes a new tree. Prints the tree's path.
#
# rootfs.sh [cache dir]   (default $TARVOK_CACHE_DIR, else ~/.cache/tarvok-agent)
#
# Several beds may boot one tree at once (each writes only to a tmpfs over
# it); making it takes a lock, so a second caller waits for the first.
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root" >&2
  exit 77
fi
command -v debootstrap >/dev/null || {
  echo "skipped: debootstrap not found (scripts/bootstrap installs it)" >&2
  exit 77
}

home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
cache=${1:-${TARVOK_CACHE_DIR:-${XDG_CACHE_HOME:-$home/.cache}/tarvok-agent}}/system-bed
# The package's dependencies (the bed checks that the package asks for no
# other), systemd as PID 1 and the bus systemd-run talks over.
packages=ca-certificates,dbus,libc6,libcctz2,libcurl4,libfmt9,libgcc-s1,libssl3,libstdc++6,systemd,systemd-sysv
mirror=http://deb.debian.org/debian
suite=bookworm
rootfs=$cache/rootfs-$(echo "$suite $mirror $packages" | sha256sum | cut -c1-12)

mkdir -p "$cache"
exec 8>"$cache/lock"
flock 8
if [[ ! -x $rootfs/lib/systemd/systemd ]]; then
  t0=$(date +%s)
  echo "debootstrap $suite ($packages) into $rootfs" >&2
  # What an interrupted debootstrap left: its mounts first.
  findmnt -rn -o TARGET | { grep "^$rootfs.tmp/" || true; } | sort -r | xargs -r umount -l
  rm -rf --one-file-system "$rootfs.tmp"
  debootstrap --variant=minbase --include="$packages" "$suite" "$rootfs.tmp" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || {
    tail -30 "$cache/debootstrap.log" >&2
    echo "FAIL: debootstrap (log: $cache/debootstrap.log)" >&2
    exit 1
  }
  # No login prompt on the console, no network setup: each bed sets up the
  # namespaces its container joins.
  for unit in console-getty.service getty@.service systemd-networkd.service systemd-timesyncd.service; do
    ln -sf /dev/null "$rootfs.tmp/etc/systemd/system/$unit"
  done
  rm -rf "$rootfs.tmp/var/cache/apt/archives"/*.deb
  mv "$rootfs.tmp" "$rootfs"
  echo "root file system cached ($(($(date +%s) - t0)) s)" >&2
fi
# Trees of other keys unused for a week go.
touch "$rootfs.used"
for used in "$cache"/rootfs-*.used; do
  [[ $used != "$rootfs.used" && -n $(find "$used" -mtime +7) ]] || continue
  rm -rf --one-file-system "${used%.used}" "$used"
done
echo "$rootfs"
