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

# shellcheck source=engine_lib.sh
source "$(dirname "$0")/engine_lib.sh"

stop_engine() {
  # Forced removal kills containers at once; the engine's own shutdown
  # would give each one its grace period first.
  remove_all_containers
  stop_by_pidfile
  # Anything the engine left mounted under the directory (network namespaces).
  unmount_under "$dir"
  rm -rf "$dir"
}

case "$cmd" in
  start)
    stop_engine  # a crashed earlier run may have left one behind
    mkdir -p "$dir"
    setsid dockerd --host "unix://$sock" --data-root "$dir/data" --exec-root "$dir/exec" \
      --pidfile "$pidfile" --storage-driver=vfs --iptables=false --bridge=none \
      >"$dir/dockerd.log" 2>&1 </dev/null &
    wait_for_ping 300 0.2 "$dir/dockerd.log" || { stop_engine; exit 1; }
    import_test_image "$dir" || { stop_engine; exit 1; }
    ;;
  stop)
    stop_engine
    ;;
  *)
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
    ;;
esac
