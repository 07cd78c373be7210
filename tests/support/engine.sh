#!/usr/bin/env bash
# Starts or stops a private container engine for the tests:
#   engine.sh start <dir>   engine on <dir>/docker.sock, data under <dir>,
#                           with the test image "tarvok-test:latest"
#   engine.sh stop <dir>    removes every container, stops the engine by its
#                           pid and deletes <dir>
# The image is a root file system holding only a static busybox (there is no
# registry to pull from).
set -euo pipefail

cmd=${1:?start|stop}
dir=${2:?directory}
sock="$dir/docker.sock"
pidfile="$dir/dockerd.pid"

api() { curl -sS --max-time 30 --unix-socket "$sock" "$@"; }

stop_engine() {
  if [[ -S "$sock" ]]; then
    # Forced removal kills containers at once; the engine's own shutdown
    # would give each one its grace period first.
    for id in $(api 'http://localhost/containers/json?all=true' 2>/dev/null |
                grep -o '"Id":"[0-9a-f]*"' | cut -d'"' -f4); do
      api -X DELETE "http://localhost/containers/$id?force=true" >/dev/null 2>&1 || true
    done
  fi
  if [[ -f "$pidfile" ]]; then
    pid=$(cat "$pidfile")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid"
      for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  # Anything the engine left mounted under the directory (network namespaces).
  { grep -o " $dir/[^ ]*" /proc/mounts 2>/dev/null || true; } | sort -r | while read -r m; do
    umount -l "$m" 2>/dev/null || true
  done
  rm -rf "$dir"
}

case "$cmd" in
  start)
    stop_engine  # a crashed earlier run may have left one behind
    mkdir -p "$dir"
    setsid dockerd --host "unix://$sock" --data-root "$dir/data" --exec-root "$dir/exec" \
      --pidfile "$pidfile" --storage-driver=vfs --iptables=false --bridge=none \
      >"$dir/dockerd.log" 2>&1 </dev/null &
    for _ in $(seq 1 300); do
      [[ "$(api http://localhost/_ping 2>/dev/null || true)" == OK ]] && break
      sleep 0.2
    done
    if [[ "$(api http://localhost/_ping 2>/dev/null || true)" != OK ]]; then
      echo "engine did not come up; its log:" >&2
      tail -n 30 "$dir/dockerd.log" >&2 || true
      stop_engine
      exit 1
    fi
    busybox=$(command -v busybox || true)
    [[ -n "$busybox" ]] || { echo "busybox not installed" >&2; stop_engine; exit 1; }
    rootfs="$dir/rootfs"
    mkdir -p "$rootfs/bin"
    cp "$busybox" "$rootfs/bin/busybox"
    for a in sh sleep echo cat true false kill; do ln -sf busybox "$rootfs/bin/$a"; done
    tar -C "$rootfs" -c . | api -X POST -H 'Content-Type: application/x-tar' --data-binary @- \
      'http://localhost/images/create?fromSrc=-&repo=tarvok-test&tag=latest' >"$dir/import.log"
    if ! api http://localhost/images/tarvok-test:latest/json | grep -q '"Id"'; then
      echo "image import failed:" >&2; cat "$dir/import.log" >&2
      stop_engine
      exit 1
    fi
    ;;
  stop)
    stop_engine
    ;;
  *)
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
    ;;
esac
