#!/usr/bin/env bash
# The search evaluation against the built service, on a fresh database of the test cluster:
#
#   scripts/test --run tests/quality/search_eval/run.sh [--small] [--json OUT] [--cache DIR] [--skip-search]
#
# The options go to run_eval.py. LEXGRAPH_BIN names another build of the service (default:
# build/cmd/api/lexgraph); SERVICE_LOG, a file for its request log.
set -euo pipefail
# shellcheck source=tests/support/service.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/service.sh"
fresh_database lexgraph_search_eval
start_service
status=0
python3 "$root/tests/quality/search_eval/run_eval.py" "http://127.0.0.1:$port" "$url" "$@" || status=$?
stop_service
exit "$status"
