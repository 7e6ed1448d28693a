#!/usr/bin/env bash
# Whole ingests over HTTP: a document of 1,000 coded units with legal text, so every unit
# goes through pattern extraction. Needs a cluster and a built service:
#
#   make build && scripts/test --run bench/ingest_load.sh
set -euo pipefail
# shellcheck source=bench/service.sh
source "$(dirname "${BASH_SOURCE[0]}")/service.sh"
bench_database lexgraph_ingest_bench
bench_service

units=${UNITS:-1000}
python3 - "$units" >"$tmp/doc.json" <<'PY'
import json, sys
n = int(sys.argv[1])
texts = [
    "The employer must pay wages in full and on time to every employee {i}.",
    "Smoking is prohibited in the workplace. A fine of 5,000,000 VND for late payment of contributions.",
    "This chapter applies to all employers. Violators shall be punished by a fine of 200 dollars.",
    "Each party acts in good faith and in accordance with the customs of trade number {i}.",
]
units = [{"level": "article", "code": f"art-{i}", "text": texts[i % len(texts)].format(i=i), "order_index": i}
         for i in range(1, n + 1)]
json.dump({"document": {"title": "Benchmark Labour Code", "type": "law", "number": "7", "year": 2024},
           "units": units}, sys.stdout)
PY
echo "document: $units units, $(wc -c <"$tmp/doc.json") bytes"
for run in 1 2 3; do
  curl -s -o "$tmp/resp.json" -w "run $run: HTTP %{http_code} in %{time_total}s\n" -X POST \
    -H 'Content-Type: application/json' --data-binary @"$tmp/doc.json" "http://127.0.0.1:$port/api/v1/query/ingest"
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print("  ", r["processing_summary"])' "$tmp/resp.json"
done
