# shellcheck shell=bash
# Sourced by the shell tests and the load scripts: a fresh database from the test cluster's
# template, and the built service on a free port, in a working folder of its own (no .env to
# pick up).
#
#   fresh_database NAME     sets $url
#   start_service           starts the service on $url; sets $port and $pid
#   stop_service            SIGTERM, up to 20 s for it to end, then SIGKILL; clears $pid
#
# Sets $root (the repository) and $tmp (a folder removed on exit); a service still running on
# exit is stopped. LEXGRAPH_BIN names another build of the service (default:
# build/cmd/api/lexgraph); SERVICE_LOG, a file for its request log (default: /dev/null).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
pid=
trap 'stop_service; rm -rf "$tmp"' EXIT

fresh_database() {
  psql -X -q "$LEXGRAPH_TEST_PG" -c "DROP DATABASE IF EXISTS $1" -c "CREATE DATABASE $1 TEMPLATE $LEXGRAPH_TEST_TEMPLATE"
  url=${LEXGRAPH_TEST_PG/dbname=postgres/dbname=$1}
}

# Whether process $1 runs: a child that ended stays a zombie until waited for.
service_running() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

start_service() {
  local bin
  bin=$(realpath "${LEXGRAPH_BIN:-$root/build/cmd/api/lexgraph}")
  mkdir -p "$tmp/service"
  # Another process may take the port between the probe and the bind.
  for _ in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    (cd "$tmp/service" && HTTP_PORT=$port DATABASE_URL=$url exec "$bin") >"${SERVICE_LOG:-/dev/null}" 2>"$tmp/stderr" &
    pid=$!
    for _ in $(seq 100); do
      curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && return
      service_running "$pid" || break
      sleep 0.1
    done
    service_running "$pid" && break  # running but not answering: another port would not help
    wait "$pid" 2>/dev/null || true
    pid=
  done
  echo "the service did not start:" >&2
  cat "$tmp/stderr" >&2
  stop_service
  return 1
}

stop_service() {
  [ -n "${pid:-}" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 200); do
    service_running "$pid" || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
