# Sourced by the load scripts: a fresh database from the test cluster's template, and the
# built service on a free port.
#
#   bench_database NAME     sets $url
#   bench_service           starts the service on $url; sets $port and $pid
#
# LEXGRAPH_BIN names another build of the service to measure (default: build/cmd/api/lexgraph);
# SERVICE_LOG, a file for its request log (default: /dev/null).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT

bench_database() {
  psql -X -q "$LEXGRAPH_TEST_PG" -c "DROP DATABASE IF EXISTS $1" -c "CREATE DATABASE $1 TEMPLATE $LEXGRAPH_TEST_TEMPLATE"
  url=${LEXGRAPH_TEST_PG/dbname=postgres/dbname=$1}
}

bench_service() {
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  HTTP_PORT=$port DATABASE_URL=$url "${LEXGRAPH_BIN:-$root/build/cmd/api/lexgraph}" >"${SERVICE_LOG:-/dev/null}" 2>"$tmp/stderr" &
  pid=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && return; sleep 0.1; done
  echo "the service did not start:" >&2
  cat "$tmp/stderr" >&2
  return 1
}
