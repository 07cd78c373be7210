#!/usr/bin/env bash
# Starts or stops a private Podman service for the tests, the other engine
# the container tests run against through its Docker-compatible API:
#   podman.sh start <dir>   service on <dir>/podman.sock, everything it keeps
#                           under <dir>, with the test image "tarvok-test:latest"
#   podman.sh stop <dir>    removes every container, stops the service by its
#                           pid and deletes <dir>
# Root with private storage (vfs) and its own configuration: nothing of the
# host's Podman (or of another build tree's fixture) is shared. The image is
# the same busybox root file system as engine.sh's.
set -euo pipefail

cmd=${1:?start|stop}
dir=${2:?directory}
sock="$dir/podman.sock"
pidfile="$dir/podman.pid"

api() { curl -sS --max-time 30 --unix-socket "$sock" "$@"; }

# Every podman process of this fixture reads this configuration, not the
# host's.
export CONTAINERS_CONF="$dir/containers.conf"
export CONTAINERS_STORAGE_CONF="$dir/storage.conf"
export CONTAINERS_REGISTRIES_CONF="$dir/registries.conf"
export TMPDIR="$dir/tmp"

# shellcheck source=engine_lib.sh
source "$(dirname "$0")/engine_lib.sh"

stop_service() {
  remove_all_containers
  stop_by_pidfile
  # A container's monitor (conmon) outlives a killed service: any left of
  # this fixture's, found by the directory on its command line.
  for p in $(pgrep -f "conmon .*$dir/" 2>/dev/null || true); do kill -9 "$p" 2>/dev/null || true; done
  # The runtime keeps its state in a directory of the host's (/run/runc),
  # where a removal does not always clear it: this fixture's containers are
  # those with their bundle under the directory.
  if command -v runc >/dev/null; then
    for id in $(runc list 2>/dev/null | awk -v d="$dir/" 'index($4, d) == 1 {print $1}'); do
      runc delete --force "$id" >/dev/null 2>&1 || true
    done
  fi
  unmount_under "$dir"
  rm -rf "$dir"
}

case "$cmd" in
  start)
    command -v podman >/dev/null || { echo "podman not installed (scripts/bootstrap)" >&2; exit 1; }
    stop_service  # a crashed earlier run may have left one behind
    mkdir -p "$dir/tmp" "$dir/cni"
    # Root here may lack CAP_SYS_RESOURCE, so the runtime cannot raise a
    # limit above the host's hard one: the containers' default limits stay
    # within it. Podman itself lowers its process limit to 32768.
    nofile=$(ulimit -Hn)
    nproc=$(ulimit -Hu)
    [[ $nofile == unlimited ]] && nofile=1048576
    [[ $nproc == unlimited || $nproc -gt 32768 ]] && nproc=32768
    cat >"$CONTAINERS_CONF" <<EOF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]
netns = "none"
log_driver = "k8s-file"

[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$dir/events.log"
image_copy_tmp_dir = "$dir/tmp"
# File locks in tmp_dir: the shared-memory ones are one segment per host.
lock_type = "file"
runtime = "runc"
static_dir = "$dir/data/libpod"
tmp_dir = "$dir/tmp"
volume_path = "$dir/data/volumes"

[network]
network_config_dir = "$dir/cni"
EOF
    cat >"$CONTAINERS_STORAGE_CONF" <<EOF
[storage]
driver = "vfs"
graphroot = "$dir/data"
runroot = "$dir/run"
EOF
    echo 'unqualified-search-registries = []' >"$CONTAINERS_REGISTRIES_CONF"
    setsid podman system service --time=0 "unix://$sock" >"$dir/podman.log" 2>&1 </dev/null &
    echo $! >"$pidfile"
    wait_for_ping 300 0.1 "$dir/podman.log" || { stop_service; exit 1; }
    import_test_image "$dir" || { stop_service; exit 1; }
    ;;
  stop)
    stop_service
    ;;
  *)
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
    ;;
esac
