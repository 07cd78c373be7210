#!/usr/bin/env bash
# scripts/run with devplane's port taken stops before building, names what
# holds the port and suggests a DEVPLANE_PORT that it then accepts. The script
# runs from a copy whose bootstrap is a stand-in, so nothing is installed or
# built here.
#
# run_port_test.sh <source dir> <work dir>
set -euo pipefail

src=$(realpath "$1")
work=$(realpath -m "$2")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$work" && mkdir -p "$work/tree/scripts"
cp "$src/scripts/run" "$work/tree/scripts/run"
printf '#!/bin/sh\necho bootstrap reached\nexit 42\n' >"$work/tree/scripts/bootstrap"
chmod 755 "$work/tree/scripts/"*

# A listener on every address of a port nobody uses; one after it is taken
# too, so the suggestion has to skip it.
holders=()
trap 'for p in "${holders[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
listen() {
  busybox nc -l -p "$1" >/dev/null 2>&1 &
  holders+=($!)
  for _ in $(seq 50); do
    [[ -n $(ss -Hltn "sport = :$1") ]] && return 0
    kill -0 "${holders[-1]}" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
port=
for _ in $(seq 20); do
  p=$((20000 + RANDOM % 20000))
  [[ -z $(ss -Hltn "sport = :$p") && -z $(ss -Hltn "sport = :$((p + 1))") ]] || continue
  [[ -z $(ss -Hltn "sport = :$((p + 2))") ]] || continue
  listen "$p" && listen "$((p + 1))" && port=$p && break
done
[[ -n $port ]] || fail "found no free ports to take"
nc_pid=${holders[-2]}

rc=0
out=$(cd "$work" && DEVPLANE_PORT=$port tree/scripts/run 2>&1) || rc=$?
[[ $rc -eq 1 ]] || fail "taken port: exit $rc, want 1: $out"
[[ $out != *"bootstrap reached"* ]] || fail "went on to bootstrap with the port taken"
[[ $out == *"port $port is taken by busybox (pid $nc_pid: busybox nc -l -p $port)"* ]] ||
  fail "holder not named: $out"
suggested=$(sed -n 's/.*another port: \(DEVPLANE_PORT=[0-9]* tree\/scripts\/run\)$/\1/p' <<<"$out")
[[ $suggested == "DEVPLANE_PORT=$((port + 2)) tree/scripts/run" ]] ||
  fail "suggested '$suggested', want the next free port $((port + 2)): $out"

# The suggestion, run as shown from the same directory, passes the check.
rc=0
out=$(cd "$work" && eval "$suggested" 2>&1) || rc=$?
[[ $rc -eq 42 && $out == *"bootstrap reached"* ]] || fail "'$suggested' did not get past the check (exit $rc): $out"

# Values that are not a port stop at once.
for bad in 0 65536 80a " 80" -1; do
  rc=0
  out=$(cd "$work" && DEVPLANE_PORT=$bad tree/scripts/run 2>&1) || rc=$?
  [[ $rc -eq 2 && $out == *"is not a port number"* ]] || fail "DEVPLANE_PORT='$bad': exit $rc: $out"
done
echo "run port test passed"
