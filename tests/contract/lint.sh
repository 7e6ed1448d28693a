#!/usr/bin/env bash
# Lints api/openapi.json with @redocly/cli's recommended rules (redocly.yaml says which it
# relaxes, and why), then validates it with a second, independent validator,
# @readme/openapi-parser, which resolves references before checking (validate.mjs):
#
#   scripts/test BUILDDIR -R Contract.Lint
#   tests/contract/lint.sh BUILDDIR
#
# The packages are installed from package-lock.json into BUILDDIR/npm/contract on the first run.
# Their versions run on Debian 12's Node 18; package.json holds jsep at 1.4.0, since 1.6.0, which
# the CLI's version range would take, needs Node 20. It also holds react, react-dom and
# styled-components at the versions inside the reference's browser bundle, so that the page
# scripts/render-api-docs prerenders is the one the bundle hydrates.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
document=$(cd "$here/../../api" && pwd)/openapi.json
builddir=$(cd "${1:?usage: lint.sh BUILDDIR}" && pwd)
npmdir=$builddir/npm/contract
"$here/../../scripts/npm-install" "$here" "$npmdir"

# Without these the CLI sends usage data and asks the registry for a newer version.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
status=0
"$npmdir/node_modules/.bin/redocly" lint --config "$here/redocly.yaml" "$document" || status=$?
node "$here/validate.mjs" "$npmdir" "$document" || status=$?
exit "$status"
