#!/usr/bin/env bash
# Searches and questions on corpora of growing size (bench/scale_corpus.py), in one run:
# candidate searches per term, tiered against the statements as first written
# (candidate_bench); questions through the service at 1 and 10 connections (wrk);
# pgbench sending the same statements the same way (pipelined, -M extended) at the same
# concurrency; and the growth from the smallest corpus to the largest. Needs a cluster and
# a build (make):
#
#   scripts/test --run bench/scale.sh
#
# SIZES (default "10000 100000 1000000"), DURATION (seconds per load, default 10), ROUNDS
# (loads of each at each concurrency, service and pgbench taking turns; medians; default 3), RUNS
# (runs per term, default 5). The statements as first written run 3 times per term, once
# from 1,000,000 concepts on (they take seconds there).
set -euo pipefail
# shellcheck source=tests/support/service.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/support/service.sh"
sizes=${SIZES:-"10000 100000 1000000"}
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
questions=(
  "What penalty applies to late payment of wages by the employer?"
  "Must the employer register the contract with the authority?"
  "Which licence does a driver need for the vehicle on the road?"
  "Who pays the fee for an appeal to the court?"
  "Is a permit required for waste near water?"
  "Can the landlord keep the deposit after the lease ends?"
)
QUESTIONS=$(IFS='|'; echo "${questions[*]}")
export QUESTIONS

percentiles() {  # p50 and p99 in ms of pgbench's per-transaction logs (microseconds, third column)
  cat "$@" | awk '{print $3}' | sort -n | awk '{v[NR] = $1} END {printf "%.2f %.2f", v[int(NR * 0.5) + 1] / 1000, v[int(NR * 0.99) + 1] / 1000}'
}

: >"$tmp/summary.txt"
for n in $sizes; do
  echo "== $n concepts" >&2
  fresh_database "lexgraph_scale_$n"
  start=$(date +%s.%N)
  python3 "$root/bench/scale_corpus.py" "$n" | psql -X -q -v ON_ERROR_STOP=1 "$url" >/dev/null
  load=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
  sizes_line=$(psql -X -At "$url" -c "SELECT (SELECT count(*) FROM concepts) || ' concepts, ' || (SELECT count(*) FROM relations) || ' relations, ' || (SELECT count(*) FROM units) || ' units, ' || (SELECT count(*) FROM triples) || ' triples'")
  echo "corpus: $sizes_line, loaded in ${load}s" >&2

  # Common words, rare ones, two-word phrases of stored names, and words stored nowhere.
  mapfile -t terms < <(psql -X -At "$url" -c "
    (SELECT name FROM concepts WHERE name !~ ' ' AND name !~ '^w[0-9a-f]' ORDER BY name LIMIT 15)
    UNION ALL (SELECT name FROM concepts WHERE name ~ '^w[0-9a-f]+$' ORDER BY md5(name) LIMIT 15)
    UNION ALL (SELECT split_part(name, ' ', 1) || ' ' || split_part(name, ' ', 2) FROM concepts
               WHERE name ~ ' .* ' ORDER BY md5(name) LIMIT 6)
    UNION ALL SELECT unnest(ARRAY['zzzz', 'nonexistent', 'qqxx'])")
  reference=3
  [ "$n" -ge 1000000 ] && reference=1
  RUNS=${RUNS:-5} REFERENCE_RUNS=$reference BENCH_DATABASE_URL=$url "$root/build/bench/candidate_bench" "${terms[@]}" \
    >"$tmp/candidates.txt"
  cat "$tmp/candidates.txt" >&2

  start_service
  for i in "${!questions[@]}"; do
    curl -sf -X POST "http://127.0.0.1:$port/api/v1/query" -d "{\"text\": \"${questions[$i]}\", \"debug\": true}" \
      >"$tmp/debug$i.json"
    python3 "$root/bench/pgbench_script.py" "$tmp/debug$i.json" "$tmp/defines$i.txt" "q${i}v" >"$tmp/question$i.sql"
  done
  defines=()
  scripts=()
  for i in "${!questions[@]}"; do
    while IFS= read -r d; do [ -n "$d" ] && defines+=(-D "$d"); done <"$tmp/defines$i.txt"
    scripts+=(-f "$tmp/question$i.sql")
  done
  row="$n"
  for c in 1 10; do
    threads=$((c < 2 ? 1 : 2))
    : >"$tmp/rounds.txt"
    for round in $(seq "$rounds"); do
      # Take turns, so that a cache warmed or a machine grown busier favours neither.
      order="service pgbench"
      [ $((round % 2)) -eq 0 ] && order="pgbench service"
      for who in $order; do
        if [ "$who" = service ]; then
          wrk -t"$threads" -c"$c" -d"${duration}s" --timeout 60s --latency -s "$root/bench/questions.lua" \
            "http://127.0.0.1:$port/api/v1/query" >"$tmp/wrk.txt"
          svc=$(awk '/Requests\/sec/ {rate = $2}
                     function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
                     /^ +50%/ {p50 = ms($2)} /^ +99%/ {p99 = ms($2)} /Non-2xx/ {bad = $4}
                     END {printf "%.1f %.2f %.2f %s", rate, p50, p99, bad + 0}' "$tmp/wrk.txt")
        else
          rm -f "$tmp"/pgb.*
          pgbench -n -M extended "${defines[@]}" "${scripts[@]}" -c "$c" -j "$threads" -T "$duration" -l \
            --log-prefix="$tmp/pgb" "$url" >"$tmp/pgbench.txt" 2>&1 || { cat "$tmp/pgbench.txt" >&2; exit 1; }
          pg="$(awk '/^tps/ {print $3}' "$tmp/pgbench.txt") $(percentiles "$tmp"/pgb.*)"
        fi
      done
      echo "$svc $pg" >>"$tmp/rounds.txt"
      echo "  c$c round $round: service $svc; pgbench $pg" >&2
    done
    # Medians over the rounds, each column on its own.
    row="$row c$c $(python3 -c '
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
print(" ".join(f"{statistics.median(float(r[i]) for r in rows):g}" for i in range(len(rows[0]))))' "$tmp/rounds.txt")"
  done
  stop_service
  read -r tiered_med tiered_p99 < <(awk '/^concepts, tiered/ {print $4, $7}' "$tmp/candidates.txt")
  read -r first_med first_p99 < <(awk '/^concepts, as first/ {print $5, $8}' "$tmp/candidates.txt")
  echo "$row cand $tiered_med $tiered_p99 $first_med $first_p99 load $load" >>"$tmp/summary.txt"
done

python3 - "$tmp/summary.txt" <<'PY'
import sys
rows = [line.split() for line in open(sys.argv[1])]
print()
print(f"{'concepts':>9} | {'candidate search (tiered) ms':>28} | {'as first written ms':>19} | "
      f"{'question c1: service p50/p99 ms, q/s':>36} | {'pgbench p50/p99 ms, q/s':>24} | {'ratio':>5} | "
      f"{'question c10: service p50/p99 ms, q/s':>37} | {'pgbench p50/p99 ms, q/s':>24} | {'ratio':>5}")
for r in rows:
    n = r[0]
    c1 = r[1:9]; c10 = r[9:17]; cand = r[18:22]
    def fmt(c):
        svc = f"{c[2]} / {c[3]}, {c[1]}" + (f" ({c[4]} non-2xx)" if c[4] != "0" else "")
        pg = f"{c[6]} / {c[7]}, {float(c[5]):.1f}"
        return svc, pg, float(c[1]) / float(c[5])
    s1, p1, r1 = fmt(c1)
    s10, p10, r10 = fmt(c10)
    print(f"{n:>9} | {cand[0] + ' / ' + cand[1]:>28} | {cand[2] + ' / ' + cand[3]:>19} | {s1:>36} | {p1:>24} | "
          f"{r1:5.2f} | {s10:>37} | {p10:>24} | {r10:5.2f}")
if len(rows) > 1:
    a, b = rows[0], rows[-1]
    print(f"\ngrowth {a[0]} -> {b[0]}: candidate search median x{float(b[18]) / float(a[18]):.1f}, "
          f"question p50 at 1 connection x{float(b[3]) / float(a[3]):.1f}")
PY
