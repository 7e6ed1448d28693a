#!/usr/bin/env bash
# The question page in Debian's Chromium against the built service, on a fresh database of the
# test cluster:
#
#   scripts/test BUILDDIR -R Browser.QuestionPage
#   scripts/test --run tests/browser/run.sh BUILDDIR
#
# playwright-core is installed from package-lock.json into BUILDDIR/npm/browser on the first run
# (no browser download: it drives /usr/bin/chromium, or $CHROMIUM). Screenshots of every view
# go to BUILDDIR/browser-screenshots/, with the service's request log.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
builddir=$(cd "${1:?usage: run.sh BUILDDIR}" && pwd)
export LEXGRAPH_BIN=${LEXGRAPH_BIN:-$builddir/cmd/api/lexgraph}
chromium=${CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "no Chromium at $chromium (scripts/install-deps installs Debian's)" >&2
  exit 1
fi
npmdir=$builddir/npm/browser
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 "$here/../../scripts/npm-install" "$here" "$npmdir"

out=$builddir/browser-screenshots
rm -rf "$out"
mkdir -p "$out"
export SERVICE_LOG=$out/service.log
# shellcheck source=tests/support/service.sh
source "$here/../support/service.sh"
fresh_database lexgraph_browser
start_service
status=0
node "$here/question_page.mjs" "http://127.0.0.1:$port" "$npmdir" "$out" "$here/document.json" "$chromium" || status=$?
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=
echo "screenshots: $out" >&2
exit "$status"
