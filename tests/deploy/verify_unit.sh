#!/usr/bin/env bash
# The shipped systemd unit, with the built binary in place of the installed one: systemd
# must load it without a complaint, and its sandboxing must stay tight.
#   tests/deploy/verify_unit.sh <unit file> <lexgraph binary> <scratch dir>
set -euo pipefail
unit=$1 binary=$2 scratch=$3

mkdir -p "$scratch"
copy=$scratch/lexgraph.service
sed "s|^ExecStart=/usr/local/bin/lexgraph\$|ExecStart=$binary|" "$unit" >"$copy"
grep -qx "ExecStart=$binary" "$copy" || { echo "no ExecStart=/usr/local/bin/lexgraph line to substitute" >&2; exit 1; }

# verify succeeds on some warnings; any output at all is a finding here.
out=$(systemd-analyze verify --man=no "$copy" 2>&1) || { echo "$out" >&2; exit 1; }
if [ -n "$out" ]; then
  echo "$out" >&2
  exit 1
fi
# Exposure on systemd's 0-100 scale (shown as 0.0-10.0); today's unit scores under 2.0.
if ! systemd-analyze security --offline=true --threshold=20 "$copy" >"$scratch/security.txt" 2>&1; then
  cat "$scratch/security.txt" >&2
  echo "the unit's sandboxing got weaker (exposure above 2.0)" >&2
  exit 1
fi
tail -n 1 "$scratch/security.txt"
