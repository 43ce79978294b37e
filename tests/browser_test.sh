#!/usr/bin/env bash
# ctest entry of a test that drives a headless browser from Node.js (no
# packages needed). Ends with status 77 (ctest: skipped) when Node.js is
# missing; the script itself skips when no browser is found.
#   browser_test.sh <script> [argument ...]
set -euo pipefail
if ! command -v node >/dev/null; then
  echo "SKIPPED: node is not installed (scripts/install-deps installs it)"
  exit 77
fi
exec node "$@"
