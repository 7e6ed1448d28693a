#!/usr/bin/env bash
# The query endpoint under load (wrk), side by side with pgbench running the SQL that the
# same question costs, at the same concurrency. Needs a cluster and a built service:
#
#   make build && scripts/test --run bench/query_load.sh
set -euo pipefail
# shellcheck source=tests/support/service.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/support/service.sh"
duration=${DURATION:-10}
fresh_database lexgraph_bench
python3 "$root/bench/corpus.py" 1000 10000 20000 | psql -X -q -v ON_ERROR_STOP=1 "$url" >/dev/null
start_service

question=${QUESTION:-"What penalty applies to late payment of wages by the employer?"}
export QUESTION_JSON="{\"text\": \"$question\"}"
ask() { curl -sf -X POST "http://127.0.0.1:$port/api/v1/query" -d "{\"text\": \"$question\", \"debug\": true}"; }
ask >"$tmp/debug.json"
python3 "$root/bench/seed_answers.py" "$tmp/debug.json" 300 | psql -X -q -v ON_ERROR_STOP=1 "$url" >/dev/null
ask >"$tmp/debug.json"
python3 "$root/bench/pgbench_script.py" "$tmp/debug.json" "$tmp/defines.txt" >"$tmp/question.sql"
defines=()
while IFS= read -r d; do defines+=(-D "$d"); done <"$tmp/defines.txt"
echo "question: $question"
echo "statements per question: $(grep -c ';$' "$tmp/question.sql"), answers: $(python3 -c 'import json,sys; a=json.load(open(sys.argv[1]))["answers"]; print(len(a or []))' "$tmp/debug.json")"

printf '%-6s %14s %14s %7s %12s %12s %7s\n' conns service_q/s pgbench_q/s ratio service_ms pgbench_ms ratio
for c in ${CONNS:-1 10 64}; do
  threads=$((c < 2 ? 1 : 2))
  wrk -t"$threads" -c"$c" -d"${duration}s" --timeout 60s --latency -s "$root/bench/query.lua" "http://127.0.0.1:$port/api/v1/query" >"$tmp/wrk.txt"
  pgbench -n -M extended "${defines[@]}" -f "$tmp/question.sql" -c "$c" -j "$threads" -T "$duration" "$url" >"$tmp/pgbench.txt" 2>&1
  svc_rate=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.txt")
  svc_lat=$(awk '/^ +Latency/ {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v); v+=0} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v; exit}' "$tmp/wrk.txt")
  pg_rate=$(awk '/^tps/ {print $3}' "$tmp/pgbench.txt")
  pg_lat=$(awk '/latency average/ {print $4}' "$tmp/pgbench.txt")
  non2xx=$(awk '/Non-2xx/ {print $4}' "$tmp/wrk.txt")
  awk -v c="$c" -v sr="$svc_rate" -v pr="$pg_rate" -v sl="$svc_lat" -v pl="$pg_lat" -v bad="${non2xx:+non-2xx=$non2xx}" \
    'BEGIN {printf "%-6s %14.1f %14.1f %7.3f %12.2f %12.2f %7.3f %s\n", c, sr, pr, sr / pr, sl, pl, sl / pl, bad}' 
done

echo
echo "store calls, median of ${REPS:-5} repetitions (term: payment):"
BENCH_DATABASE_URL=$url BENCH_TERM=payment "$root/build/bench/store_bench" --benchmark_repetitions="${REPS:-5}" \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '_median'
