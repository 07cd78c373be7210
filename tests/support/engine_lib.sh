# What the two engine fixtures (engine.sh, podman.sh) do alike, for a
# service that speaks the engine API on "$sock" and was started with its
# pid in "$pidfile". Sourced; the caller defines api() for its socket.

# Removes every container at once (forced: no grace period for each).
remove_all_containers() {
  [[ -S "$sock" ]] || return 0
  for id in $(api 'http://localhost/containers/json?all=true' 2>/dev/null |
              grep -o '"Id":"[0-9a-f]*"' | cut -d'"' -f4); do
    api -X DELETE "http://localhost/containers/$id?force=true" >/dev/null 2>&1 || true
  done
}

# Stops the service by its pid: TERM, up to 30 s, then KILL.
stop_by_pidfile() {
  [[ -f "$pidfile" ]] || return 0
  local pid
  pid=$(cat "$pidfile")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$pid" 2>/dev/null || true
  fi
}

# Unmounts whatever the service left mounted under directory $1.
unmount_under() {
  { grep -o " $1/[^ ]*" /proc/mounts 2>/dev/null || true; } | sort -r | while read -r m; do
    umount -l "$m" 2>/dev/null || true
  done
}

# Waits up to $1 tries of $2 s for the API to answer its ping; on failure
# says so with the tail of log $3 and returns 1.
wait_for_ping() {
  for _ in $(seq 1 "$1"); do
    [[ "$(api http://localhost/_ping 2>/dev/null || true)" == OK ]] && return 0
    sleep "$2"
  done
  [[ "$(api http://localhost/_ping 2>/dev/null || true)" == OK ]] && return 0
  echo "the engine service did not come up; its log:" >&2
  tail -n 30 "$3" >&2 || true
  return 1
}

# Imports the test image "tarvok-test:latest": a root file system holding
# only a static busybox (there is no registry to pull from), built under
# directory $1. Returns 1, saying why, when it cannot.
import_test_image() {
  local busybox rootfs
  busybox=$(command -v busybox || true)
  [[ -n "$busybox" ]] || { echo "busybox not installed" >&2; return 1; }
  rootfs="$1/rootfs"
  mkdir -p "$rootfs/bin"
  cp "$busybox" "$rootfs/bin/busybox"
  for a in sh sleep echo cat true false kill; do ln -sf busybox "$rootfs/bin/$a"; done
  tar -C "$rootfs" -c . | api -X POST -H 'Content-Type: application/x-tar' --data-binary @- \
    'http://localhost/images/create?fromSrc=-&repo=tarvok-test&tag=latest' >"$1/import.log"
  rm -rf "$rootfs"
  if ! api http://localhost/images/tarvok-test:latest/json | grep -q '"Id"'; then
    echo "image import failed:" >&2
    cat "$1/import.log" >&2
    return 1
  fi
}
