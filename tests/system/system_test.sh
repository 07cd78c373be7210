#!/usr/bin/env bash
# The packaged agent under a real systemd: a Debian 12 tree made with
# debootstrap (rootfs.sh, cached outside the checkout), booted with
# systemd-nspawn, the package installed with dpkg, the service reporting to a
# devplane across the bed's own network. Then self-updates through the real systemd-run and
# the real unit: installed, refused, rolled back, kept through a control plane
# that answers 204 or not at all, and put back after a watch that was cut
# short; the unit's sandbox and watchdog.
#
# system_test.sh <source dir> <work dir> <release dir> <devplane> [case...]
#
# The release dir holds the package and the two release trees that
# tests/packaging/release_build.sh makes (the package test uses the same).
# The cases run in the order given; without any, SYSTEM_TEST_CASES or the
# default list below.
#
# Each bed has network namespaces of its own: the host's, shared by the
# container, its engine and its web server (whose admin port, 2019, is
# fixed), and the control plane's, where devplane listens, joined to the
# host's by a veth pair named eth0 (the agent counts the traffic of such an
# interface, never loopback's). Nothing crosses to this machine's network,
# and beds run side by side with each other and with the suite's own tests.
set -euo pipefail

src=$(realpath "$1")
work=$(realpath -m "$2")
release=$(realpath -m "$3")
devplane=$(realpath "$4")
shift 4

# Every case; what runs by default: all of them, in an order in which each
# finds what it needs (the version running, the rollback on record).
known=(signature baseline sandbox foreign watchdog killed update announced plane_down rollback reinstall
  full_fs)
default_cases=(signature baseline sandbox foreign watchdog killed update announced plane_down rollback
  reinstall full_fs reinstall)
if (($#)); then
  cases=("$@")
elif [[ -n ${SYSTEM_TEST_CASES:-} ]]; then
  read -ra cases <<<"$SYSTEM_TEST_CASES"
else
  cases=("${default_cases[@]}")
fi

for c in "${cases[@]}"; do
  [[ " ${known[*]} " == *" $c "* ]] || {
    echo "FAIL: no case $c (the cases: ${known[*]})" >&2
    exit 1
  }
done

suite=$(date +%s)
say() { echo "[$(($(date +%s) - suite))s] $*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root" >&2
  exit 77
fi
for tool in systemd-nspawn nsenter ip debootstrap dpkg-deb minisign zic dockerd caddy busybox cc; do
  command -v "$tool" >/dev/null || {
    echo "skipped: $tool not found (scripts/bootstrap installs it)" >&2
    exit 77
  }
done

mkdir -p "$work"
# One run at a time in a work directory (the tree cache, the builds, the logs).
exec 9>"$work/lock"
flock 9

# --- builds (release_build.sh) ---------------------------------------------------------
tree=$release/release
next_tree=$release/release-next
debs=("$release/out"/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] ||
  fail "expected one package in $release/out (tests/packaging/release_build.sh makes it), got: ${debs[*]}"
deb=${debs[0]}
old_version=$(dpkg-deb -f "$deb" Version)
# The build installed by the update: the same sources, another version.
new_version=$("$next_tree/src/main/tarvok-agent" --version | cut -d' ' -f2)
[[ -n $new_version && $new_version != "$old_version" ]] || fail "no other version in $next_tree: '$new_version'"
# The build that never comes up (it runs for --version only): announced as
# a version newer still.
bad_version=${old_version%%.*}.99.0

# --- the root file system (cached) ------------------------------------------------
rootfs=$("$src/tests/system/rootfs.sh" 9>&-) || fail "no root file system for the bed"
# The package's own dependencies (first of each alternative, no versions) must
# be in the tree: there is no network to fetch them from.
mapfile -t depends < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' |
  grep -v '^$')
for p in "${depends[@]}"; do
  [[ $(dpkg-query --admindir="$rootfs/var/lib/dpkg" -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] ||
    fail "the package depends on $p, which the bed's tree lacks: add it to tests/system/rootfs.sh"
done

# --- devplane, serving the builds as static files ---------------------------------
files=$work/files
rm -rf "$files" && mkdir -p "$files"
cp "$tree/src/main/tarvok-agent" "$files/agent-$old_version"
cp "$next_tree/src/main/tarvok-agent" "$files/agent-$new_version"
# The crasher: answers --version as a build of $bad_version would, and
# exits with an error at once otherwise. Built here for this machine (the
# bed's tree has the C library it links to), padded past the installer's
# 1 MiB minimum (an ELF runs with data after it).
cc -O2 -o "$files/agent-$bad_version" -x c - <<CRASHER || fail "cannot build the crasher with cc"
#include <stdio.h>
#include <string.h>
int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    puts("tarvok-agent $bad_version (linux/amd64)");
    return 0;
  }
  fputs("bed crasher $bad_version: exits at start\n", stderr);
  return 1;
}
CRASHER
truncate -s 2M "$files/agent-$bad_version"
# An ELF that exits at once with an error, even for --version.
cp /bin/false "$files/agent-false"
truncate -s 2M "$files/agent-false"
# The newer build marked as one for another machine: e_machine (2 bytes,
# little-endian, at offset 18) set to 183, aarch64.
cp "$next_tree/src/main/tarvok-agent" "$files/agent-$new_version-aarch64"
printf '\xb7\x00' | dd of="$files/agent-$new_version-aarch64" bs=1 seek=18 conv=notrunc status=none

# The newer build padded by 1 MiB (an ELF runs with data after it): larger
# than the old one, so it cannot take the old one's place on a full disk.
cp "$files/agent-$new_version" "$files/agent-$new_version-large"
truncate -s +1M "$files/agent-$new_version-large"
cp "$files/agent-$old_version" "$files/agent-$old_version-large"
truncate -s +1M "$files/agent-$old_version-large"

# The signing key of this run (minisign, unencrypted).
rm -f "$work/test.key" "$work/test.pub"
minisign -G -W -s "$work/test.key" -p "$work/test.pub" >/dev/null
pubkey=$(sed -n 2p "$work/test.pub")
for f in "$files"/agent-*; do
  minisign -S -s "$work/test.key" -m "$f" >/dev/null
done
# Signed with another key: refused however well it is signed.
cp "$files/agent-$new_version" "$files/agent-$new_version-other-key"
rm -f "$work/other.key" "$work/other.pub"
minisign -G -W -s "$work/other.key" -p "$work/other.pub" >/dev/null
minisign -S -s "$work/other.key" -m "$files/agent-$new_version-other-key" >/dev/null

# A run killed outright (a ctest timeout) could not clean up: its container
# and devplane, recorded by pid and start time, go first. (Killing the
# container's PID 1 ends everything in it.)
started() { cut -d' ' -f22 "/proc/$1/stat" 2>/dev/null; }
remember() { echo "$1 $(started "$1")" >>"$work/pids"; }
if [[ -f $work/pids ]]; then
  while read -r pid start; do
    if [[ -n $start && $(started "$pid") == "$start" ]]; then
      echo "stopping $pid, left by an earlier run: $(tr '\0' ' ' <"/proc/$pid/cmdline")" >&2
      kill -s KILL "$pid" || true
    fi
  done <"$work/pids"
  rm -f "$work/pids"
fi

# The bed's own networks (link-local addresses, between its two namespaces
# only). Namespaces that a killed run left behind (its script's pid gone) go
# first.
ip netns list | sed -n 's/^\(tarvok-bed-\([0-9]*\)\(-plane\)\{0,1\}\)\( .*\)\{0,1\}$/\1 \2/p' |
  while read -r old pid; do
    [[ -d /proc/$pid ]] || ip netns delete "$old" 2>/dev/null || true
  done
ns=tarvok-bed-$$
plane_ns=$ns-plane
plane_ip=169.254.219.1
ip netns add "$ns"
ip netns add "$plane_ns"
ip link add "tvb$$" type veth peer name "tvb$$p"
ip link set "tvb$$" netns "$ns" name eth0
ip link set "tvb$$p" netns "$plane_ns" name eth0
ip -n "$ns" addr add 169.254.219.2/30 dev eth0
ip -n "$plane_ns" addr add "$plane_ip/30" dev eth0
for n in "$ns" "$plane_ns"; do
  ip -n "$n" link set lo up
  ip -n "$n" link set eth0 up
done
# (nsenter, not ip netns exec: that one mounts a /sys of its own, without the
# cgroups the engine needs.)
net() { nsenter --net="/run/netns/$ns" -- "$@"; }
net_plane() { nsenter --net="/run/netns/$plane_ns" -- "$@"; }

# The container's control groups, of its own. nspawn puts the container's
# systemd in a group "payload" below its own: two beds started from one group
# would share every unit's group, so that a unit of one bed counted the
# processes of the other's, could not be emptied ("Failed to kill control
# group") and stayed loaded, and the next self-update of the same name could
# not be scheduled. One group per bed in each hierarchy that systemd writes
# (its own named one and the unified one), below this process's; groups that
# a killed run left behind (its pid gone) go first.
own_cgroups=()
while IFS=: read -r _ controllers path; do
  case $controllers in
    name=systemd) root=/sys/fs/cgroup/systemd ;;
    "") root=/sys/fs/cgroup
        [[ $(stat -fc %T "$root") == cgroup2fs ]] || root=/sys/fs/cgroup/unified ;;
    *) continue ;;
  esac
  base=$root${path%/}
  [[ -w $base ]] || continue
  for old in "$base"/tarvok-bed-*; do
    [[ -d $old && ! -d /proc/${old##*-} ]] || continue
    find "$old" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  mkdir "$base/tarvok-bed-$$" 2>/dev/null && own_cgroups+=("$base/tarvok-bed-$$")
done </proc/self/cgroup
((${#own_cgroups[@]})) || echo "note: no control group of its own for the container" >&2
# Runs command $@ in the bed's groups.
in_own_cgroups() {
  local g
  for g in "${own_cgroups[@]}"; do
    echo "$BASHPID" >"$g/cgroup.procs" || fail "cannot move into $g"
  done
  exec "$@"
}

plane_log=$work/devplane.log
engine=$work/engine
nspawn_pid=
plane_pid=
leader=
booted=0
cleanup() {
  local rc=$?
  if [[ -n $leader ]] && kill -0 "$leader" 2>/dev/null; then
    ((rc == 0)) || nsenter -t "$leader" -a -- journalctl --no-pager -o short-iso \
      -u tarvok-agent -u 'tarvok-agent-update*' >"$work/journal.txt" 2>&1 || true
    # systemd's own poweroff signal; the container's units stop in order.
    kill -s SIGRTMIN+4 "$leader" 2>/dev/null || true
  fi
  if [[ -n $nspawn_pid ]]; then
    for _ in $(seq 1 100); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.2
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      echo "container did not power off in 20 s; killing it" >&2
      kill -s KILL "$nspawn_pid" 2>/dev/null || true
      [[ -z $leader ]] || kill -s KILL "$leader" 2>/dev/null || true
    fi
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  if [[ -n $plane_pid ]]; then
    kill "$plane_pid" 2>/dev/null || true
    wait "$plane_pid" 2>/dev/null || true
  fi
  "$src/tests/support/caddy.sh" stop "$work/caddy" 2>/dev/null || true
  net "$src/tests/support/engine.sh" stop "$engine" 2>/dev/null || true
  ip netns delete "$ns" 2>/dev/null || true
  ip netns delete "$plane_ns" 2>/dev/null || true
  for g in "${own_cgroups[@]}"; do
    find "$g" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  rm -f "$work/pids"
  if ((rc != 0)); then
    # The console only tells more when the boot failed.
    logs=("$work/journal.txt" "$plane_log")
    ((booted)) || logs+=("$work/console.log")
    for f in "${logs[@]}"; do
      [[ -s $f ]] && { echo "--- $f (last 60 lines)" >&2; tail -60 "$f" >&2; }
    done
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The latest-version reply of the daily check announces the build that
# never comes up. A port of its own, chosen here as the reply names it.
port=
for _ in 1 2 3 4 5; do
  try=$((20000 + RANDOM % 20000))
  # (nsenter itself, not the function: a function in the background is a
  # subshell, and its pid would not be devplane's.)
  nsenter --net="/run/netns/$plane_ns" -- "$devplane" --listen "$plane_ip" --port "$try" \
    --web-dir "$files" --latest "$bad_version" --download-url "http://$plane_ip:$try/agent-$bad_version" \
    >"$plane_log" 2>&1 9>&- &
  plane_pid=$!
  remember "$plane_pid"
  for _ in $(seq 1 50); do
    grep -q 'listening on' "$plane_log" && { port=$try; break 2; }
    kill -0 "$plane_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$plane_pid" 2>/dev/null || true
  wait "$plane_pid" 2>/dev/null || true
  plane_pid=
done
[[ -n $port ]] || fail "devplane did not start: $(cat "$plane_log")"
plane=http://$plane_ip:$port

# A real engine on this machine, its socket bound into the container (where
# the agent finds it at /var/run/docker.sock), and a real web server's admin
# API on the loopback of the bed's network, which the container shares.
net "$src/tests/support/engine.sh" start "$engine" 9>&- || fail "the engine did not start"
net "$src/tests/support/caddy.sh" start "$work/caddy" 9>&- || fail "the web server did not start"
engine_api() { curl -fsS --max-time 60 --unix-socket "$engine/docker.sock" "$@"; }

# --- boot ---------------------------------------------------------------------------
t0=$(date +%s)
# The tree stays as cached: every change of this run lands in a tmpfs over it.
in_own_cgroups systemd-nspawn -D "$rootfs" -b --register=no --keep-unit --volatile=overlay -M "tarvok-bed-$$" \
  --network-namespace-path="/run/netns/$ns" --bind="$engine:/run/bed-engine" \
  --console=read-only >"$work/console.log" 2>&1 </dev/null 9>&- &
nspawn_pid=$!
remember "$nspawn_pid"
# The container's PID 1 is the child of nspawn that runs systemd.
for _ in $(seq 1 100); do
  # shellcheck disable=SC2013 # the file is a list of numbers
  for child in $(cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null); do
    [[ $(cat /proc/"$child"/comm 2>/dev/null) == systemd ]] && leader=$child
  done
  [[ -n $leader ]] && break
  kill -0 "$nspawn_pid" 2>/dev/null || fail "systemd-nspawn exited: $(tail -5 "$work/console.log")"
  sleep 0.1
done
[[ -n $leader ]] || fail "no systemd started in the container"
remember "$leader"
inside() { nsenter -t "$leader" -a -- "$@"; }
state=
for _ in $(seq 1 120); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.5
done
[[ $state == running || $state == degraded ]] || fail "the container's systemd is $state after 60 s"
if [[ $state == degraded ]]; then
  echo "note: failed units in the container: $(inside systemctl --failed --plain --no-legend)" >&2
fi
booted=1
say "booted ($(($(date +%s) - t0))s)"

# --- install ----------------------------------------------------------------------
# Makes the container's America/Sao_Paulo a fixed zone in which 03:00, the
# daily check's hour, comes $1 seconds from now. The agent reads the zone when
# it starts.
daily_check_in() {
  local at sod off sign=+
  at=$(($(date +%s) + $1))
  sod=$((at % 86400))
  off=$((3 * 3600 - sod))
  ((off > 43200)) && off=$((off - 86400))
  ((off <= -43200)) && off=$((off + 86400))
  ((off < 0)) && sign=- && off=$((-off))
  printf 'Zone America/Sao_Paulo %s%d:%02d:%02d - BED\n' "$sign" $((off / 3600)) $((off % 3600 / 60)) \
    $((off % 60)) >"$work/zone.txt"
  zic -d "/proc/$leader/root/usr/share/zoneinfo" "$work/zone.txt"
}
# Whatever the time of the run, the daily check (which would find the
# crasher announced) stays 12 hours away until a case brings it forward.
daily_check_in $((12 * 3600))
# The first heartbeat goes out 30 s after start and, with the control plane
# unreachable, its exchange ends at the client's 10 s limit.
watch=60
# The operator's settings file, in place before the package, kept by it.
settings="CONTROL_PLANE_URL=$plane/api
AGENT_PUBLIC_IP_URL=$plane/no-ip
AGENT_REGION=BED
AGENT_UPDATE_WATCH=$watch
AGENT_UPDATE_PUBKEY=$pubkey
AGENT_MONITOR=1
MONITOR_INTERVAL=5
AGENT_MONITOR_MAX_TRIES=2"
inside ln -sf /run/bed-engine/docker.sock /run/docker.sock
inside mkdir -p /etc/default
inside sh -c 'cat >/etc/default/tarvok-agent' <<<"$settings"
cp "$deb" "/proc/$leader/root/tmp/agent.deb"
inside dpkg -i --force-confold /tmp/agent.deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
inside rm -f /tmp/agent.deb
inside systemctl is-active --quiet tarvok-agent || fail "the service is not active after dpkg -i"
exe=/usr/bin/tarvok-agent
say "package installed: $(basename "$deb")"

# --- helpers ------------------------------------------------------------------------
journal() { inside journalctl -u tarvok-agent --no-pager -o short-iso; }
lines() { wc -l <"$plane_log"; }
# Waits until devplane logs, after line $1, a heartbeat carrying version $2;
# gives up after $3 seconds.
wait_heartbeat() {
  local since=$1 version=$2 limit=$3 end=$(($(date +%s) + $3))
  while (($(date +%s) < end)); do
    if tail -n +"$((since + 1))" "$plane_log" | grep -q "\[devplane\] heartbeat .* version=$version "; then
      return 0
    fi
    sleep 1
  done
  fail "no heartbeat with version $version within $limit s"
}
# Queues a command (JSON) and prints its id.
queue() {
  net_plane curl -fsS -d "$1" "$plane/dev/commands" | sed -n 's/.*"command_id":"\([^"]*\)".*/\1/p'
}
# Waits for the response to command $1 and prints its devplane line.
wait_response() {
  local id=$1 end=$(($(date +%s) + $2)) line
  while (($(date +%s) < end)); do
    line=$(grep "\[devplane\] response   command=$id " "$plane_log" || true)
    [[ -n $line ]] && { echo "$line"; return 0; }
    sleep 1
  done
  fail "no response to command $id within $2 s"
}
# Waits until devplane hands a command to a heartbeat logged after line $1.
wait_command_taken() {
  local end=$(($(date +%s) + period + 15))
  while (($(date +%s) < end)); do
    tail -n +"$(($1 + 1))" "$plane_log" | grep -q '\[devplane\] -> command ' && return 0
    sleep 1
  done
  fail "no heartbeat took the command within $((period + 15)) s"
}
# An update_agent command for the file $2 of the files served; announced as
# version $1, or without a version (installed whatever runs) when $1 is empty.
update_command() {
  local version=
  [[ -z $1 ]] || version=$(printf '"latest_version":"%s",' "$1")
  printf '{"action":"update_agent","args":{%s"download_url":"%s/%s"}}' "$version" "$plane" "$2"
}
# Waits until process $1 has logged a line matching $2, for $3 seconds.
wait_journal() {
  local end=$(($(date +%s) + $3))
  while (($(date +%s) < end)); do
    inside journalctl _PID="$1" --no-pager -q | grep -q "$2" && return 0
    sleep 1
  done
  fail "process $1 logged no line '$2' within $3 s"
}
exe_digest() { inside sha256sum "$exe" | cut -d' ' -f1; }
# The digest of file $1 of the files served.
digest_of() { sha256sum "$files/$1" | cut -d' ' -f1; }
main_pid() { inside systemctl show -P MainPID tarvok-agent; }
# The install script's records in the service's state directory: the version
# it rolled back ("" when none is on record) and the update it is watching.
state_dir=/var/lib/tarvok-agent
rolled_back() { inside cat "$state_dir/rolled-back" 2>/dev/null || true; }
pending() { inside cat "$state_dir/update-pending" 2>/dev/null || true; }
# Answers every later heartbeat with HTTP status $1 and no body (200: as usual).
heartbeat_status() { net_plane curl -fsS -d "$1" "$plane/dev/heartbeat-status" >/dev/null; }
sleep_until() {
  local left=$(($1 - $(date +%s)))
  ((left <= 0)) || sleep "$left"
}
# Fails when the update command $1 was answered: the agent ends without an
# answer once the update is scheduled, so it was refused or could not be.
unanswered() {
  local line
  line=$(grep "\[devplane\] response   command=$1 " "$plane_log" || true)
  [[ -z $line ]] || fail "the update was answered, not scheduled: $line"
}
# Waits until a heartbeat logged after line $1 carries version $3, for $4
# seconds; an answer to the update command $2 ends the wait at once.
wait_installed() {
  local since=$1 id=$2 version=$3 end=$(($(date +%s) + $4))
  while (($(date +%s) < end)); do
    tail -n +"$((since + 1))" "$plane_log" | grep -q "\[devplane\] heartbeat .* version=$version " && return 0
    unanswered "$id"
    sleep 1
  done
  fail "no heartbeat with version $version within $4 s"
}
# The build of version $1 (file $2 of those served) runs, its update's watch
# is over, and it is not on record as rolled back.
kept() {
  [[ $(exe_digest) == $(digest_of "$2") ]] ||
    fail "$exe is not the build of $1 (rolled back? record: '$(rolled_back)'; journal: $(journal | tail -5))"
  inside systemctl is-active --quiet tarvok-agent || fail "the service is not active"
  [[ $(rolled_back) != "$1" ]] || fail "$1 is on record as rolled back"
  ! inside systemctl is-active --quiet tarvok-agent-update || fail "the update's watch still runs"
}
# A heartbeat period is 30 s and the first one goes out 30 s after start.
period=30

# --- cases ----------------------------------------------------------------------------
# The version the service runs now.
current=$old_version
# The one of the two builds that does not run now.
other_version() {
  if [[ $current == "$new_version" ]]; then echo "$old_version"; else echo "$new_version"; fi
}

case_baseline() {
  wait_heartbeat 0 "$current" $((period + 15))
  # The agent's own lines reach the journal under the unit.
  journal | grep -q "\[Agent\] Tarvok Node Agent started.*Outbound to: $plane/api" ||
    fail "the agent's start line is not in the journal"
  inside systemctl show -P ExecStart tarvok-agent | grep -q "path=$exe " ||
    fail "the unit does not run $exe"
}

# The control plane announces a newer build; the real systemd-run schedules the
# replacement, the unit restarts on it, and its heartbeats say so.
case_update() {
  local since id pid_before
  since=$(lines)
  pid_before=$(main_pid)
  id=$(queue "$(update_command "$new_version" "agent-$new_version")")
  wait_installed "$since" "$id" "$new_version" $((3 * period))
  [[ $(exe_digest) == $(sha256sum "$files/agent-$new_version" | cut -d' ' -f1) ]] ||
    fail "$exe is not the new build"
  [[ $(main_pid) != "$pid_before" ]] || fail "the service was not restarted"
  inside systemctl is-active --quiet tarvok-agent || fail "the service is not active"
  # The agent ends without answering; the update unit ran.
  ! grep -q "response   command=$id " "$plane_log" || fail "the update command was answered"
  inside journalctl -u tarvok-agent-update --no-pager -q | grep -q . ||
    fail "nothing of tarvok-agent-update in the journal"
  current=$new_version
}

# A build that exits at start (but runs for --version, so it is installed)
# is rolled back within the watch, and the version before it reports again.
case_rollback() {
  local since before id
  before=$(exe_digest)
  since=$(lines)
  id=$(queue "$(update_command "$bad_version" "agent-$bad_version")")
  wait_command_taken "$since"
  since=$(lines)
  wait_heartbeat "$since" "$current" $((watch + 2 * period + 15))
  unanswered "$id"
  [[ $(journal) == *"bed crasher $bad_version: exits at start"* ]] || fail "the crasher never ran"
  [[ $(exe_digest) == "$before" ]] || fail "$exe is not the build from before the update"
  inside systemctl is-active --quiet tarvok-agent || fail "the service is not active after the rollback"
  [[ $(rolled_back) == "$bad_version" ]] || fail "rolled-back record: '$(rolled_back)', not $bad_version"

  # The daily check, brought forward to now, finds the same version announced
  # and leaves it: the agent keeps running, nothing is installed.
  local pid
  daily_check_in 15
  inside systemctl restart tarvok-agent
  pid=$(main_pid)
  wait_journal "$pid" "Proxima checagem diaria de versao" 10
  sleep 25
  [[ $(main_pid) == "$pid" ]] || fail "the agent ended at the daily check (it installed $bad_version again?)"
  [[ $(exe_digest) == "$before" ]] || fail "the daily check installed the rolled-back version"
  ! journal | grep -q "Nova versao $bad_version encontrada na checagem diaria. Aplicando" ||
    fail "the daily check applied the rolled-back version"
}

# A download whose signature does not verify installs nothing and leaves the
# agent running. Queued before the first heartbeat, which carries it.
case_signature() {
  local id line pid_before before
  pid_before=$(main_pid)
  before=$(exe_digest)
  id=$(queue "$(update_command "$new_version" "agent-$new_version-other-key")")
  line=$(wait_response "$id" $((period + 15)))
  [[ $line == *"success=false"* ]] || fail "a download signed with another key was accepted: $line"
  [[ $line == *"assinatura do download inválida"* ]] || fail "refused, but not for its signature: $line"
  [[ $(exe_digest) == "$before" && $(main_pid) == "$pid_before" ]] ||
    fail "the refused download replaced or restarted the agent"
  ! inside systemctl list-units --all --plain --no-legend 'tarvok-agent-update*' | grep -q . ||
    fail "an update unit was started"
}

# A full file system under the executable: the new build cannot be written
# beside it, and the old one keeps running.
case_full_fs() {
  local since before used id
  before=$(exe_digest)
  # /usr/bin on a tmpfs holding a copy of itself with 256 KiB to spare.
  # (Filled before it covers /usr/bin, where cp and mount live.)
  inside sh -c 'mkdir /run/bed-bin && mount -t tmpfs -o size=512M,mode=755 bed-bin /run/bed-bin &&
    cp -a /usr/bin/. /run/bed-bin/ && mount --bind /run/bed-bin /usr/bin && umount /run/bed-bin'
  [[ $(inside stat -f -c %T /usr/bin) == tmpfs ]] || fail "/usr/bin is not on the small tmpfs"
  used=$(inside df -k --output=used /usr/bin | tail -1)
  inside mount -o remount,size=$((used + 256))k /usr/bin
  since=$(lines)
  # Whichever build does not run now, so a change would show; larger than
  # the running one by more than the space left.
  local other=$new_version
  [[ $current != "$new_version" ]] || other=$old_version
  id=$(queue "$(update_command "" "agent-$other-large")")
  wait_command_taken "$since"
  since=$(lines)
  wait_heartbeat "$since" "$current" $((watch + 2 * period + 15))
  # Scheduled, and given up by the install script for want of room.
  unanswered "$id"
  [[ $(inside journalctl -u tarvok-agent-update --no-pager -q) == *"cópia falhou; o executável anterior continua"* ]] ||
    fail "the install script did not stop at the copy"
  [[ $(exe_digest) == "$before" ]] || fail "$exe changed on a full file system"
  inside systemctl is-active --quiet tarvok-agent || fail "the service is not active"
  inside umount -l /usr/bin
  # The agent runs from the detached tmpfs, where its executable has no path
  # any more: restarted, it runs the tree's again (the same build).
  inside systemctl restart tarvok-agent
}

# Builds this host cannot run are refused before anything is scheduled: one
# made for another machine, and one that exits with an error even for
# --version. The agent keeps running.
case_foreign() {
  local pid_before before build file want id line
  pid_before=$(main_pid)
  before=$(exe_digest)
  for build in \
    "agent-$new_version-aarch64|download é um executável para outra arquitetura (aarch64; este host: x86-64)" \
    "agent-false|download não roda neste host (--version: exit status 1)"; do
    file=${build%%|*} want=${build#*|}
    id=$(queue "$(update_command "" "$file")")
    line=$(wait_response "$id" $((period + 15)))
    [[ $line == *"success=false"* ]] || fail "$file was accepted: $line"
    [[ $line == *"Falha no update: $want"* ]] || fail "$file refused, but not as one this host cannot run: $line"
  done
  [[ $(exe_digest) == "$before" && $(main_pid) == "$pid_before" ]] ||
    fail "a refused download replaced or restarted the agent"
  ! inside systemctl list-units --all --plain --no-legend 'tarvok-agent-update*' | grep -q . ||
    fail "an update unit was started"
}

# The build that does not run now, installed without an announced version:
# an earlier update that failed or was rolled back leaves nothing in its way.
case_reinstall() {
  local since id other
  other=$(other_version)
  since=$(lines)
  id=$(queue "$(update_command "" "agent-$other")")
  wait_installed "$since" "$id" "$other" $((3 * period))
  [[ $(exe_digest) == $(digest_of "agent-$other") ]] || fail "$exe is not the build of $other"
  inside systemctl is-active --quiet tarvok-agent || fail "the service is not active"
  current=$other
}

# A build announced under another version than its own: the install script
# waits for the build's own version, which comes, and keeps it.
case_announced() {
  local since id other taken pid
  other=$(other_version)
  since=$(lines)
  id=$(queue "$(update_command 9.9.9 "agent-$other")")
  wait_command_taken "$since"
  taken=$(date +%s)
  wait_installed "$since" "$id" "$other" $((2 * period))
  pid=$(main_pid)
  sleep_until $((taken + watch + 15))
  kept "$other" "agent-$other"
  [[ $(rolled_back) != 9.9.9 ]] || fail "9.9.9 is on record as rolled back"
  [[ $(main_pid) == "$pid" ]] || fail "the service was restarted after $other reported"
  current=$other
}

# The new build's first heartbeat exchange counts whatever came of it: a
# control plane that answers 204 with no body (a), or none reachable (b),
# during the watch does not roll the update back.
case_plane_down() {
  local since id other pid t
  # (a) Switched to 204 once the agent has taken the command and is on its
  # way out; back to 200 after the watch.
  other=$(other_version)
  pid=$(main_pid)
  since=$(lines)
  id=$(queue "$(update_command "" "agent-$other")")
  wait_journal "$pid" "Reiniciando para nova vers" $((period + 15))
  heartbeat_status 204
  t=$(date +%s)
  sleep_until $((t + watch + 20))
  unanswered "$id"
  tail -n +"$((since + 1))" "$plane_log" | grep -q "\[devplane\] heartbeat .* version=$other " ||
    fail "$other sent no heartbeat while the plane answered 204"
  tail -n +"$((since + 1))" "$plane_log" | grep -q '\[devplane\] -> status 204 ' ||
    fail "no heartbeat was answered with 204"
  kept "$other" "agent-$other"
  since=$(lines)
  heartbeat_status 200
  wait_heartbeat "$since" "$other" $((period + 15))
  current=$other
  say "kept $other through heartbeats answered with 204"

  # (b) The plane's end of the link down once the agent has exited; up
  # again after the watch.
  other=$(other_version)
  pid=$(main_pid)
  since=$(lines)
  id=$(queue "$(update_command "" "agent-$other")")
  wait_journal "$pid" "Reiniciando para nova vers" $((period + 15))
  local end=$(($(date +%s) + 15))
  while inside test -d "/proc/$pid"; do
    (($(date +%s) < end)) || fail "the agent (pid $pid) did not exit after scheduling the update"
    sleep 0.2
  done
  ip -n "$plane_ns" link set eth0 down
  t=$(date +%s)
  sleep_until $((t + watch + 20))
  since=$(lines)
  ip -n "$plane_ns" link set eth0 up
  unanswered "$id"
  kept "$other" "agent-$other"
  inside journalctl _PID="$(main_pid)" --no-pager -q | grep -q '\[Heartbeat\] Connection error' ||
    fail "$other logged no failed heartbeat while the plane was unreachable"
  wait_heartbeat "$since" "$other" $((period + 15))
  current=$other
  say "kept $other through an unreachable plane"
}

# The install script's watch cut short: its unit killed while the service
# crash-loops on the new build. At the service's next start the guard puts
# the previous executable back and records the rollback.
case_killed() {
  local since before end id
  before=$(exe_digest)
  since=$(lines)
  id=$(queue "$(update_command "$bad_version" "agent-$bad_version")")
  local queued
  queued=$(date +%s)
  end=$((queued + period + 30))
  until inside systemctl is-active --quiet tarvok-agent-update &&
    [[ $(exe_digest) == $(digest_of "agent-$bad_version") ]]; do
    unanswered "$id"
    (($(date +%s) < end)) ||
      fail "the service did not run the crasher under the update's watch within $((end - queued)) s"
    sleep 1
  done
  # (Its first lines: the new build's version and the executable.)
  [[ $(pending | sed -n 1p) == "$bad_version" && $(pending | sed -n 2p) == "$exe" ]] ||
    fail "pending record: '$(pending)'"
  # (systemctl reports an error when some process of the unit's group cannot
  # be signalled, as when the container has no groups of its own; the script
  # is killed all the same, and the unit's end is what counts.)
  inside systemctl kill --signal=KILL tarvok-agent-update.service 2>/dev/null || true
  local t0
  t0=$(date +%s)
  until ! inside systemctl is-active --quiet tarvok-agent-update; do
    (($(date +%s) < t0 + 10)) || fail "the update unit still runs 10 s after SIGKILL"
    sleep 0.5
  done
  since=$(lines)
  end=$((t0 + 5 + 15))
  until [[ $(exe_digest) == "$before" ]]; do
    (($(date +%s) < end)) || fail "$exe was not put back within $((end - t0)) s: $(journal | tail -8)"
    sleep 1
  done
  say "previous executable back after $(($(date +%s) - t0)) s"
  wait_heartbeat "$since" "$current" $((period + 20 - ($(date +%s) - t0)))
  [[ $(journal) == *"tarvok-agent-update-guard: "* ]] || fail "the guard logged nothing"
  [[ $(rolled_back) == "$bad_version" ]] || fail "rolled-back record: '$(rolled_back)', not $bad_version"
  [[ -z $(pending) ]] || fail "the pending record is still there: '$(pending)'"
  inside systemctl is-active --quiet tarvok-agent || fail "the service is not active"
}

# The newest devplane line of kind $1 ("heartbeat", "metrics") after line $2,
# waiting up to $3 seconds for one.
latest_line() {
  local end=$(($(date +%s) + $3)) line
  while (($(date +%s) < end)); do
    line=$(tail -n +"$(($2 + 1))" "$plane_log" | grep "\[devplane\] $1 " | tail -1 || true)
    [[ -n $line ]] && { echo "$line"; return 0; }
    sleep 1
  done
  fail "no $1 within $3 s"
}
# The value of key $1 in devplane line $2 (up to the next space).
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
# Starts container $1 running the shell command $2 in the test image.
run_container() {
  engine_api -X DELETE "http://localhost/containers/$1?force=true" >/dev/null 2>&1 || true
  engine_api -H 'Content-Type: application/json' \
    -d "$(printf '{"Image":"tarvok-test:latest","Cmd":["sh","-c","%s"]}' "$2")" \
    "http://localhost/containers/create?name=$1" >/dev/null
  engine_api -X POST "http://localhost/containers/$1/start" >/dev/null
}

# The hardened unit: its exposure figure, and every feature working inside
# its sandbox.
case_sandbox() {
  local report figure
  report=$(inside systemd-analyze security --no-pager tarvok-agent)
  figure=$(sed -n 's/.*Overall exposure level for tarvok-agent.service: \([0-9.]*\).*/\1/p' <<<"$report")
  say "exposure of the unit: $figure"
  [[ -n $figure ]] || fail "no exposure figure: $(tail -3 <<<"$report")"
  awk -v f="$figure" 'BEGIN { exit !(f <= 3.0) }' || fail "exposure $figure is above 3.0: $report"
  [[ $(inside systemctl show -P ProtectSystem tarvok-agent) == strict ]] || fail "the sandbox is not in force"

  # The containers the engine commands and the monitor work on: one that
  # runs, and one that stops after 12 s and then fails at once on every
  # restart (its marker file survives a restart).
  run_container bed-web 'echo bed-web-up; exec sleep 100000'
  run_container bed-flaky '[ -e /ran ] && exit 1; : >/ran; sleep 12; exit 1'

  # Heartbeat and metrics with every probe filled, as the container sees
  # the host itself.
  local since hb m want caps c k
  since=$(lines)
  hb=$(latest_line heartbeat "$since" $((period + 15)))
  m=$(latest_line metrics "$since" $((period + 15)))
  for k in ram disk; do
    [[ $(field "$k" "$hb") =~ ^[0-9.]+GiB$ && $(field "$k" "$hb") != 0GiB ]] || fail "heartbeat $k: $hb"
  done
  [[ $hb == *'os="Debian GNU/Linux 12 (bookworm)"'* ]] || fail "heartbeat OS: $hb"
  [[ $(field cpu "$hb") == "$(nproc)x\""* ]] || fail "heartbeat CPUs: $hb"
  want=Docker,Caddy
  inside sh -c 'grep -qx 0 /sys/block/*/queue/rotational' 2>/dev/null && want+=,SSD
  caps=$(field caps "$hb")
  for c in ${want//,/ } Backup; do
    [[ $caps == *"$c"* ]] || fail "capability $c missing: $hb"
  done
  for k in ram disk; do
    [[ $(field "$k" "$m") =~ ^[0-9.]+%$ && $(field "$k" "$m") != 0% ]] || fail "metrics $k: $m"
  done
  [[ $(field rx "$m") != 0 ]] || fail "metrics: no bytes received: $m"
  [[ $(field tcp "$m") != 0 ]] || fail "metrics: no TCP connections: $m"
  local procs seen
  procs=$(field procs "$m")
  seen=$(inside sh -c 'ls /proc | grep -c "^[0-9]"')
  ((procs > 0 && procs > seen - 10 && procs < seen + 10)) ||
    fail "metrics: $procs processes, the container has $seen: $m"

  # Engine commands through the socket under the read-only /run.
  local id line
  id=$(queue '{"action":"logs","target":"bed-web"}')
  line=$(wait_response "$id" $((period + 15)))
  [[ $line == *"success=true"* && $line == *bed-web-up* ]] || fail "logs: $line"
  id=$(queue '{"action":"restart","target":"bed-web"}')
  line=$(wait_response "$id" $((period + 15)))
  [[ $line == *"success=true"* ]] || fail "restart: $line"
  # The admin relay to the web server on loopback.
  id=$(queue '{"action":"caddy_api_request","args":{"method":"GET","path":"/config/"}}')
  line=$(wait_response "$id" $((period + 15)))
  [[ $line == *"success=true"* && $line == *admin* ]] || fail "admin relay: $line"

  # The monitor restarted the failing container and escalated it.
  local end=$(($(date +%s) + 60))
  until grep -q '\[devplane\] alert .* container=bed-flaky ' "$plane_log"; do
    (($(date +%s) < end)) || fail "bed-flaky was not escalated within 60 s"
    sleep 1
  done
  # (Matched on the whole text: grep -q would end the pipe early.)
  [[ $(journal) == *"[Monitor] restart disparado em bed-flaky"* ]] || fail "bed-flaky was not restarted"
  engine_api -X DELETE "http://localhost/containers/bed-flaky?force=true" >/dev/null
}

# A hung agent is restarted by systemd's watchdog. The bed shortens the
# period with a drop-in (the idle loop pings every half period), freezes the
# agent, and puts the packaged period back afterwards.
case_watchdog() {
  local dropin=/etc/systemd/system/tarvok-agent.service.d/bed-watchdog.conf pid since
  inside mkdir -p "${dropin%/*}"
  inside sh -c "printf '[Service]\nWatchdogSec=10s\n' >$dropin"
  inside systemctl daemon-reload
  # Type=notify: returns once the agent said it is ready.
  inside systemctl restart tarvok-agent
  [[ $(inside systemctl show -P WatchdogUSec tarvok-agent) == 10s ]] || fail "the drop-in is not in force"
  pid=$(main_pid)
  # Fed through more than one idle 30 s period.
  sleep 35
  [[ $(main_pid) == "$pid" ]] || fail "the watchdog restarted a running agent"
  inside sh -c "kill -STOP $pid"
  local t0 end
  t0=$(date +%s)
  end=$((t0 + 10 + 5 + 20))
  until [[ $(main_pid) != "$pid" && $(main_pid) != 0 ]] && inside systemctl is-active --quiet tarvok-agent; do
    (($(date +%s) < end)) || fail "the frozen agent was not restarted within $((end - t0)) s"
    sleep 1
  done
  say "frozen agent restarted after $(($(date +%s) - t0)) s"
  [[ $(journal) == *"tarvok-agent.service: Watchdog timeout"* ]] || fail "systemd logged no watchdog timeout"
  inside rm -f "$dropin"
  inside systemctl daemon-reload
  since=$(lines)
  inside systemctl restart tarvok-agent
  [[ $(inside systemctl show -P WatchdogUSec tarvok-agent) == 10min ]] || fail "the packaged period is not back"
  wait_heartbeat "$since" "$current" $((period + 15))
}

for c in "${cases[@]}"; do
  declare -F "case_$c" >/dev/null || fail "no case $c"
  t0=$(date +%s)
  say "case $c"
  "case_$c"
  say "case $c passed ($(($(date +%s) - t0))s)"
done
say "system test passed: ${cases[*]}"
