#!/usr/bin/env bash
# ctest entry of a test driven by an official MCP client on Node.js. Installs
# the pinned client packages (<source-dir>/package-lock.json) into <work-dir>
# when they are missing or out of date, then runs <script> from <source-dir>
# with the remaining arguments, beside the other modules of <source-dir> and
# the shared helpers (clients.mjs), with the Node.js the package set ships
# (<work-dir>/node_modules/.bin/node) if it ships one, else the one on PATH. Ends
# with status 77 (ctest: skipped) when Node.js is missing or the npm registry
# cannot be reached, so an offline machine skips the test instead of failing
# it.
#   npm_client_test.sh <source-dir> <work-dir> <script> [argument ...]
set -euo pipefail
src="$1" work="$2" script="$3"
shift 3
skip=77

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (scripts/install-deps installs it)"
    exit $skip
  fi
done

mkdir -p "$work"
# npm ci starts from scratch, so it runs only when the lock file changed.
if ! cmp -s "$src/package-lock.json" "$work/node_modules/.halvoro-lock"; then
  cp "$src/package.json" "$src/package-lock.json" "$work/"
  log="$work/npm-ci.log"
  if ! (cd "$work" && timeout 300 npm ci --no-audit --no-fund --prefer-offline --fetch-timeout=60000 >"$log" 2>&1); then
    if ! timeout 30 npm ping >/dev/null 2>&1; then
      echo "SKIPPED: the npm registry cannot be reached ($(npm config get registry)); npm ci said:"
      tail -n 5 "$log"
      exit $skip
    fi
    echo "npm ci failed although the registry answers:"
    cat "$log"
    exit 1
  fi
  cp "$src/package-lock.json" "$work/node_modules/.halvoro-lock"
fi

cp "$src"/*.mjs "$(dirname "$0")/clients.mjs" "$work/"
node=node
if [[ -x "$work/node_modules/.bin/node" ]]; then
  node="$work/node_modules/.bin/node"
fi
exec "$node" "$work/$script" "$@"
