#!/usr/bin/env bash
# One ingest of the benchmark document (bench/ingest_doc.py, 1,000 units) through the service,
# side by side with pgbench sending the statements that ingest sends, in the same order, one
# round trip each, with the same values. Needs a cluster and a built service:
#
#   make build && scripts/test --run bench/ingest_vs_pgbench.sh
#
# The statements are captured from one ingest into a database that logs them all
# (log_statement = 'all'; scripts/test names the server log in LEXGRAPH_TEST_PGLOG) and turned
# into pgbench scripts by bench/ingest_replay.py. Then, for ROUNDS rounds (default 5), taking
# turns in a rotating order, each ingests into a fresh database from the template:
#   service   curl's time_total of the POST (a service started on that database beforehand)
#   named     pgbench -M simple: each distinct statement PREPAREd once, then EXECUTEd with
#             its values, so the server plans each statement once, as it does for the
#             service, which prepares its statements once per connection
#   extended  pgbench -M extended: the statements as the service sends them, parameters
#             bound, but parsed and planned by the server every time
# pgbench's time is its own "latency average" of the one transaction (-t 1), which leaves out
# its connection start. After each round the three databases must hold the same rows
# (ingest_replay.py compare).
#
# pgbench's -M prepared is not used: pgbench 15 prepares each line of a script with a
# synchronous round trip of its own before running it, and every line of this script runs
# once, so that mode would double pgbench's round trips.
#
# UNITS changes the document's size; LEXGRAPH_BIN, the build measured.
set -euo pipefail
# shellcheck source=tests/support/service.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/support/service.sh"
rounds=${ROUNDS:-5}
units=${UNITS:-1000}
: "${LEXGRAPH_TEST_PGLOG:?run under scripts/test --run, which names the server log}"

python3 "$root/bench/ingest_doc.py" "$units" >"$tmp/doc.json"

# Prints curl's time_total of one ingest into the service's database; fails unless it answers 201.
ingest() {
  local out
  out=$(curl -s -o "$tmp/resp.json" -w '%{http_code} %{time_total}' -X POST -H 'Content-Type: application/json' \
    --data-binary @"$tmp/doc.json" "http://127.0.0.1:$port/api/v1/query/ingest")
  if [ "${out%% *}" != 201 ]; then
    echo "the ingest answered ${out%% *}: $(head -c 500 "$tmp/resp.json")" >&2
    return 1
  fi
  echo "${out#* }"
}

declare -A urls last
# Capture: the service's statements, with their parameters, in the server log.
fresh_database lexgraph_ingest_capture
capture_url=$url
psql -X -q -v ON_ERROR_STOP=1 "$LEXGRAPH_TEST_PG" \
  -c "ALTER DATABASE lexgraph_ingest_capture SET log_statement = 'all'" \
  -c "ALTER DATABASE lexgraph_ingest_capture SET log_parameter_max_length = -1"
start_service
offset=$(stat -c %s "$LEXGRAPH_TEST_PGLOG")
ingest >/dev/null
stop_service  # its connections end, so nothing of theirs is still to be logged
# A copy of the ingest's part of the log: reading the capture database logs more.
tail -c +$((offset + 1)) "$LEXGRAPH_TEST_PGLOG" >"$tmp/capture.log"
for mode in extended named; do
  python3 "$root/bench/ingest_replay.py" script "$mode" "$tmp/capture.log" 0 "$capture_url" \
    "$tmp/$mode.sql" "$tmp/$mode.defines"
done
echo "document: $units units, $(wc -c <"$tmp/doc.json") bytes; $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["processing_summary"])' "$tmp/resp.json")"

: >"$tmp/results.txt"
contenders=(service named extended)
for round in $(seq "$rounds"); do
  # Rotate who goes first, so that a machine growing busier during the run favours no one.
  order=()
  for i in 0 1 2; do order+=("${contenders[$(((round + i) % 3))]}"); done
  for who in "${order[@]}"; do
    fresh_database "lexgraph_ingest_$who"
    urls[$who]=$url
    if [ "$who" = service ]; then
      start_service
      seconds=$(ingest)
      stop_service
    else
      defines=()
      while IFS= read -r d; do defines+=(-D "$d"); done <"$tmp/$who.defines"
      protocol=extended
      [ "$who" = named ] && protocol=simple
      pgbench -n -M "$protocol" -t 1 -c 1 "${defines[@]}" -f "$tmp/$who.sql" "$url" >"$tmp/pgbench.txt" 2>&1 || {
        cat "$tmp/pgbench.txt" >&2
        exit 1
      }
      ms=$(awk '/^latency average = / {print $4}' "$tmp/pgbench.txt")
      [ -n "$ms" ] || { cat "$tmp/pgbench.txt" >&2; exit 1; }
      seconds=$(awk -v ms="$ms" 'BEGIN {printf "%.6f", ms / 1000}')
    fi
    echo "$who $seconds" >>"$tmp/results.txt"
    last[$who]=$seconds
  done
  python3 "$root/bench/ingest_replay.py" compare "${urls[service]}" "${urls[named]}" >/dev/null
  python3 "$root/bench/ingest_replay.py" compare "${urls[service]}" "${urls[extended]}" >"$tmp/compare.txt"
  echo "round $round: service ${last[service]} s, pgbench named ${last[named]} s, extended ${last[extended]} s; $(cat "$tmp/compare.txt")"
done

python3 - "$tmp/results.txt" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    who, seconds = line.split()
    times.setdefault(who, []).append(float(seconds))
s = statistics.median(times["service"])
print(f"medians of {len(times['service'])} rounds: service {s:.3f} s, "
      + ", ".join(f"pgbench {w} {statistics.median(times[w]):.3f} s" for w in ("named", "extended")))
for w in ("named", "extended"):
    ratios = [a / b for a, b in zip(times["service"], times[w])]
    print(f"service / pgbench {w}: median {statistics.median(ratios):.3f}; rounds " + " ".join(f"{r:.3f}" for r in ratios))
PY
