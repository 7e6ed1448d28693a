#!/usr/bin/env bash
# Latency of POST /api/v1/search under wrk, beside POST /api/v1/query asked the same questions
# the same way, on two corpora: the development corpus of tests/quality/search_eval (ingested
# over HTTP) and a generated one of SIZE units (bench/search_corpus.py, loaded with COPY so
# that the triggers index every unit). The questions of
# tests/quality/search_eval/questions.json are asked in a fixed order, each request the next
# one (bench/search.lua). Per corpus: each question once with debug (per-stage medians, empty
# answers, failures), then at each connection count ROUNDS loads, search and query taking
# turns, and medians of the rounds; last, EXPLAIN (ANALYZE, BUFFERS) of the EXPLAINS slowest
# statements that the slowest question of the slowest stage ran, taken from the server's log
# with their parameters.
# Needs a cluster and a build (make):
#
#   scripts/test --run bench/search_load.sh
#
# SIZE (default 1000000), ROUNDS (default 3), DURATION (seconds per load on the development
# corpus, default 10), GENERATED_DURATION (on the generated one, default 30: at 10
# connections a search there can take seconds, and a 10 s load completes too few), CONNS
# (default "1 10"), CORPORA (default "dev generated"), EXPLAINS (default 2), SEARCH_CACHE
# (the evaluation corpus's download cache, default build/search_eval_cache), DB_SETTINGS
# (name=value pairs set on the measured databases, e.g. "work_mem=16MB"), EXPLAIN_PGOPTIONS
# (the session options of the EXPLAIN, default "-c jit=off" as the service's own sessions),
# OUT (a folder that keeps the raw outputs), LEXGRAPH_BIN.
set -euo pipefail
# shellcheck source=tests/support/service.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/support/service.sh"
size=${SIZE:-1000000}
rounds=${ROUNDS:-3}
conns=${CONNS:-"1 10"}
corpora=${CORPORA:-"dev generated"}
explains=${EXPLAINS:-2}
dev_duration=${DURATION:-10}
generated_duration=${GENERATED_DURATION:-30}
cache=${SEARCH_CACHE:-$root/build/search_eval_cache}
questions=$root/tests/quality/search_eval/questions.json
report() { python3 "$root/bench/search_report.py" "$@"; }
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}'; }

report bodies "$questions" "$tmp/search.bodies" "$tmp/query.bodies"
echo "$(wc -l <"$tmp/search.bodies") questions, asked in file order" >&2

load() {  # wrk against one endpoint; prints "p50 p99 requests rate failures"
  local endpoint=$1 bodies=$2 c=$3 threads=$(($3 < 2 ? 1 : 2))
  BODIES=$bodies THREADS=$threads wrk -t"$threads" -c"$c" -d"${duration}s" --timeout 60s --latency \
    -s "$root/bench/search.lua" "http://127.0.0.1:$port$endpoint" >"$tmp/wrk.txt"
  [ -n "${OUT:-}" ] && cat "$tmp/wrk.txt" >>"$OUT/wrk-$corpus.txt"
  report wrk "$tmp/wrk.txt" | awk '{print $1, $2, $3, $4, $5 + $6}'
}

explain() {  # the statement that bounds the slowest question, from the server's log
  if [ -z "${LEXGRAPH_TEST_PGLOG:-}" ] || [ ! -r "$LEXGRAPH_TEST_PGLOG" ]; then
    echo "no readable server log (LEXGRAPH_TEST_PGLOG): EXPLAIN skipped"
    return
  fi
  local body offset
  body=$(python3 -c 'import json, sys; print(json.dumps({"text": json.load(open(sys.argv[1]))["q"], "limit": 10}))' \
    "$tmp/debug.json.slow")
  psql -X -q "$url" -c "ALTER SYSTEM SET log_min_duration_statement = 0" -c "SELECT pg_reload_conf()" >/dev/null
  sleep 1  # the service's sessions take the new setting when they next go idle
  offset=$(stat -c %s "$LEXGRAPH_TEST_PGLOG")
  curl -sf -X POST "http://127.0.0.1:$port/api/v1/search" -d "$body" >/dev/null
  sleep 0.5
  psql -X -q "$url" -c "ALTER SYSTEM RESET log_min_duration_statement" -c "SELECT pg_reload_conf()" >/dev/null
  rm -f "$tmp"/slow*.sql
  echo "the statements of that question, as the service ran them (server log):"
  report statements "$LEXGRAPH_TEST_PGLOG" "$offset" "$explains" "$tmp/slow" 2>&1
  for f in "$tmp"/slow*.sql; do
    echo "EXPLAIN (ANALYZE, BUFFERS) with PGOPTIONS '${EXPLAIN_PGOPTIONS--c jit=off}', $(head -1 "$f" | sed 's/^-- //'):"
    { echo "EXPLAIN (ANALYZE, BUFFERS)"; tail -n +2 "$f"; } |
      PGOPTIONS=${EXPLAIN_PGOPTIONS--c jit=off} psql -X -v ON_ERROR_STOP=1 "$url"
    [ -n "${OUT:-}" ] && cp "$f" "$OUT/$corpus-$(basename "$f")"
  done
  return 0
}

[ -n "${OUT:-}" ] && mkdir -p "$OUT"
: >"$tmp/summary.txt"
for corpus in $corpora; do
  echo "== $corpus corpus"
  duration=$dev_duration
  [ "$corpus" = generated ] && duration=$generated_duration
  fresh_database "lexgraph_search_$corpus"
  for setting in ${DB_SETTINGS:-}; do
    psql -X -q "$url" -c "ALTER DATABASE lexgraph_search_$corpus SET ${setting%%=*} = '${setting#*=}'"
  done
  case $corpus in
    dev)
      python3 "$root/tests/quality/search_eval/corpus.py" --out "$tmp/dev" --cache "$cache" >/dev/null
      start_service
      read -r docs n took < <(report ingest "http://127.0.0.1:$port" "$tmp/dev")
      echo "ingested $docs documents, $n units over HTTP in ${took}s"
      ;;
    generated)
      start=$(date +%s.%N)
      python3 "$root/bench/search_corpus.py" "$size" | psql -X -q -v ON_ERROR_STOP=1 "$url" >/dev/null
      echo "loaded $size units with COPY, indexed by the triggers, in $(elapsed "$start")s"
      # Autovacuum would otherwise reach the fresh tables (and the GIN pending list) during the loads.
      start=$(date +%s.%N)
      psql -X -q "$url" -c "VACUUM (ANALYZE) documents, units, document_search, unit_search"
      echo "VACUUM (ANALYZE) in $(elapsed "$start")s"
      start_service
      ;;
    *) echo "unknown corpus $corpus" >&2; exit 2 ;;
  esac
  psql -X -At "$url" -c "SELECT (SELECT count(*) FROM documents) || ' documents, ' || (SELECT count(*) FROM units)
      || ' units (' || (SELECT count(*) FROM unit_search) || ' indexed), ' || (SELECT count(*) FROM concepts)
      || ' concepts, ' || (SELECT count(*) FROM triples) || ' triples; unit_search '
      || pg_size_pretty(pg_table_size('unit_search')) || ' + indexes '
      || pg_size_pretty(pg_indexes_size('unit_search')) || ', units ' || pg_size_pretty(pg_total_relation_size('units'))"
  units=$(psql -X -At "$url" -c "SELECT count(*) FROM units")
  psql -X -At "$url" -c "SELECT 'database defaults: ' || string_agg(name || ' ' || current_setting(name), ', ' ORDER BY name)
      FROM pg_settings WHERE name IN ('shared_buffers', 'work_mem', 'jit', 'max_parallel_workers_per_gather')"

  report debug "http://127.0.0.1:$port" "$questions" "$tmp/debug.json"
  [ -n "${OUT:-}" ] && cp "$tmp/debug.json" "$OUT/debug-$corpus.json"

  for c in $conns; do
    : >"$tmp/rounds.txt"
    for round in $(seq "$rounds"); do
      # Take turns, so that a warmer cache or a busier machine favours neither endpoint.
      order="search query"
      [ $((round % 2)) -eq 0 ] && order="query search"
      for who in $order; do
        if [ "$who" = search ]; then
          s=$(load /api/v1/search "$tmp/search.bodies" "$c")
        else
          q=$(load /api/v1/query "$tmp/query.bodies" "$c")
        fi
      done
      echo "$s $q" >>"$tmp/rounds.txt"
      echo "  c$c round $round (${duration}s): search p50 p99 ms, requests, req/s, failures: $s; query: $q"
    done
    read -r s50 s99 sn srate _ q50 q99 qn qrate _ < <(report medians "$tmp/rounds.txt")
    read -r sbad qbad < <(awk '{s += $5; q += $10} END {print s + 0, q + 0}' "$tmp/rounds.txt")
    echo "$corpus $units $c $s50 $s99 $sn $srate $sbad $q50 $q99 $qn $qrate $qbad" >>"$tmp/summary.txt"
  done

  explain
  stop_service
done

echo
echo "medians of $rounds rounds (${dev_duration}s each on the development corpus, ${generated_duration}s on the generated one);"
echo "n: requests completed in a round; failures (non-2xx answers, socket errors) summed over the rounds"
report table "$tmp/summary.txt"
