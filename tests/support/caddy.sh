#!/usr/bin/env bash
# Starts or stops a web server that serves only its admin API on
# localhost:2019, for the tests that probe it:
#   caddy.sh start <dir>   config, log, pid file and the server's own home and
#                          data directories all under <dir>
#   caddy.sh stop <dir>    stops the server by its pid and deletes <dir>
# Port 2019 is fixed, so one run at a time; start refuses when something else
# already answers there.
set -euo pipefail

cmd=${1:?start|stop}
dir=${2:?directory}
pidfile="$dir/caddy.pid"
admin=http://localhost:2019/config/

answers() { curl -s -o /dev/null --max-time 2 "$admin"; }

# The pid from the pid file, when it still names a running server of ours.
our_pid() {
  [[ -f "$pidfile" ]] || return 1
  local pid
  pid=$(cat "$pidfile")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [[ "$(cat "/proc/$pid/comm" 2>/dev/null || true)" == caddy ]] || return 1
  echo "$pid"
}

stop_server() {
  local pid
  if pid=$(our_pid); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    if kill -0 "$pid" 2>/dev/null; then
      kill -9 "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
  fi
  rm -rf "$dir"
}

case "$cmd" in
  start)
    stop_server  # a crashed earlier run may have left one behind
    if answers; then
      echo "something already answers on $admin; not starting another" >&2
      exit 1
    fi
    mkdir -p "$dir/home" "$dir/config" "$dir/data"
    cat >"$dir/caddy.json" <<'EOF'
{"admin": {"listen": "localhost:2019"}}
EOF
    HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
      setsid caddy run --config "$dir/caddy.json" --pidfile "$pidfile" \
      >"$dir/caddy.log" 2>&1 </dev/null &
    for _ in $(seq 1 50); do
      answers && break
      sleep 0.2
    done
    if ! answers || ! our_pid >/dev/null; then
      echo "caddy did not come up; its log:" >&2
      tail -n 30 "$dir/caddy.log" >&2 || true
      stop_server
      exit 1
    fi
    ;;
  stop)
    stop_server
    ;;
  *)
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
    ;;
esac
