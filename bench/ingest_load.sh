#!/usr/bin/env bash
# Whole ingests over HTTP: a document of 1,000 coded units with legal text, so every unit
# goes through pattern extraction. Needs a cluster and a built service:
#
#   make build && scripts/test --run bench/ingest_load.sh
set -euo pipefail
# shellcheck source=tests/support/service.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/support/service.sh"
fresh_database lexgraph_ingest_bench
start_service

units=${UNITS:-1000}
python3 "$root/bench/ingest_doc.py" "$units" >"$tmp/doc.json"
echo "document: $units units, $(wc -c <"$tmp/doc.json") bytes"
for run in 1 2 3; do
  curl -s -o "$tmp/resp.json" -w "run $run: HTTP %{http_code} in %{time_total}s\n" -X POST \
    -H 'Content-Type: application/json' --data-binary @"$tmp/doc.json" "http://127.0.0.1:$port/api/v1/query/ingest"
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print("  ", r["processing_summary"])' "$tmp/resp.json"
done
