#!/usr/bin/env bash
# /healthz of the service against nginx answering the same two bytes with the same headers
# (two workers, access log on, written to a file), side by side under wrk, taking turns,
# at 64 connections and at 1. Needs a cluster and a build (make):
#
#   scripts/test --run bench/healthz_vs_nginx.sh     (ROUNDS, default 3; DURATION, default 10)
set -euo pipefail
# shellcheck source=tests/support/service.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/support/service.sh"
"$root/scripts/install-deps" nginx
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
fresh_database lexgraph_healthz
SERVICE_LOG=$tmp/service.log start_service  # its request log in a file, as nginx's
service_port=$port

nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s|@DIR@|$tmp|g" -e "s|@PORT@|$nginx_port|g" "$root/bench/nginx_healthz.conf.in" >"$tmp/nginx.conf"
nginx -c "$tmp/nginx.conf" -p "$tmp"
trap 'stop_service; [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")"; rm -rf "$tmp"' EXIT
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/healthz" >/dev/null && break; sleep 0.1; done

measure() {  # requests per second of one wrk run
  wrk "$@" | awk '/Requests\/sec/ {print $2}'
}
: >"$tmp/results.txt"
for round in $(seq "$rounds"); do
  for c in 64 1; do
    threads=$((c < 2 ? 1 : 2))
    for who in service nginx; do
      p=$service_port
      [ "$who" = nginx ] && p=$nginx_port
      echo "$who $c $(measure -t"$threads" -c"$c" -d"${duration}s" "http://127.0.0.1:$p/healthz")" >>"$tmp/results.txt"
    done
  done
done
python3 - "$tmp/results.txt" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    who, c, rate = line.split()
    runs.setdefault((who, int(c)), []).append(float(rate))
for c in (64, 1):
    s, n = statistics.median(runs[("service", c)]), statistics.median(runs[("nginx", c)])
    print(f"{c:>2} connections: service {s:10.1f} req/s, nginx {n:10.1f} req/s, ratio {s / n:.3f}"
          f"   (service {runs[('service', c)]}, nginx {runs[('nginx', c)]})")
PY
