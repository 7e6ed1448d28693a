#!/usr/bin/env bash
# Two builds of the service side by side on one database, taking turns: /healthz under wrk
# (64 connections), the query endpoint and the search endpoint (the search evaluation's
# questions in turn) under wrk (1 and 10 connections), ROUNDS turns
# each (default 4; the order alternates), then the medians and the ratio second / first.
# Needs a cluster:
#
#   scripts/test --run bench/compare_builds.sh FIRST_BINARY SECOND_BINARY
#
# DURATION (seconds per measurement, default 10) and QUESTION as in query_load.sh.
set -euo pipefail
# shellcheck source=tests/support/service.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/support/service.sh"
first=$(realpath "$1")
second=$(realpath "$2")
duration=${DURATION:-10}
rounds=${ROUNDS:-4}

fresh_database lexgraph_compare
python3 "$root/bench/corpus.py" 1000 10000 20000 | psql -X -q -v ON_ERROR_STOP=1 "$url" >/dev/null
question=${QUESTION:-"What penalty applies to late payment of wages by the employer?"}
export QUESTION_JSON="{\"text\": \"$question\"}"
# The search evaluation's questions, each request the next, over the corpus's units.
python3 "$root/bench/search_report.py" bodies "$root/tests/quality/search_eval/questions.json" \
  "$tmp/search.bodies" "$tmp/query.bodies"

# The question's stars match seeded triples, so that it answers as in query_load.sh.
LEXGRAPH_BIN=$second start_service
curl -sf -X POST "http://127.0.0.1:$port/api/v1/query" -d "{\"text\": \"$question\", \"debug\": true}" >"$tmp/debug.json"
python3 "$root/bench/seed_answers.py" "$tmp/debug.json" 300 | psql -X -q -v ON_ERROR_STOP=1 "$url" >/dev/null
# Statistics now, not when autovacuum gets to the new rows in the middle of a round: the plans
# of the first rounds would differ from the later ones'.
psql -X -q -v ON_ERROR_STOP=1 "$url" -c "VACUUM ANALYZE" >/dev/null
stop_service

# rate and median latency (ms) of one wrk run
measure() {
  wrk "$@" --latency "http://127.0.0.1:$port$target" >"$tmp/wrk.txt"
  awk '/Requests\/sec/ {rate = $2}
       /^ +50%/ {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v); v += 0}
                 else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; p50 = v}
       END {printf "%.1f %.3f\n", rate, p50}' "$tmp/wrk.txt"
}

: >"$tmp/results.txt"
for round in $(seq "$rounds"); do
  # Alternate who goes first, so that a machine growing busier during the run favours neither.
  order="first second"
  [ $((round % 2)) -eq 0 ] && order="second first"
  for build in $order; do
    bin=$first
    [ "$build" = second ] && bin=$second
    LEXGRAPH_BIN=$bin start_service
    target=/healthz
    echo "$build healthz64 $(measure -t2 -c64 -d"${duration}s")" >>"$tmp/results.txt"
    target=/api/v1/query
    echo "$build query1 $(measure -t1 -c1 -d"${duration}s" -s "$root/bench/query.lua")" >>"$tmp/results.txt"
    echo "$build query10 $(measure -t2 -c10 -d"${duration}s" --timeout 60s -s "$root/bench/query.lua")" >>"$tmp/results.txt"
    target=/api/v1/search
    echo "$build search1 $(BODIES=$tmp/search.bodies THREADS=1 measure -t1 -c1 -d"${duration}s" \
      -s "$root/bench/search.lua")" >>"$tmp/results.txt"
    echo "$build search10 $(BODIES=$tmp/search.bodies THREADS=2 measure -t2 -c10 -d"${duration}s" --timeout 60s \
      -s "$root/bench/search.lua")" >>"$tmp/results.txt"
    stop_service
  done
  echo "round $round done" >&2
done

python3 - "$tmp/results.txt" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    build, what, rate, p50 = line.split()
    runs.setdefault((what, build), []).append((float(rate), float(p50)))
print(f"{'measure':<11} {'first req/s':>12} {'second req/s':>13} {'ratio':>6} {'first p50 ms':>13} {'second p50 ms':>14} {'ratio':>6}")
for what in ("healthz64", "query1", "query10", "search1", "search10"):
    a, b = runs[(what, "first")], runs[(what, "second")]
    ra, rb = statistics.median(r for r, _ in a), statistics.median(r for r, _ in b)
    la, lb = statistics.median(l for _, l in a), statistics.median(l for _, l in b)
    print(f"{what:<11} {ra:12.1f} {rb:13.1f} {rb / ra:6.3f} {la:13.3f} {lb:14.3f} {lb / la:6.3f}")
print("runs (req/s):", {f"{w} {b}": [r for r, _ in v] for (w, b), v in sorted(runs.items())})
PY
