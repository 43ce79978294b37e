#!/usr/bin/env bash
# Calls/s through HAProxy with 1, 2 and 3 copies of halvoro-mcp (each with
# -http-max-calls 8) against the sample backend with -delay 5ms, with the CPU
# each process spends per call. A measurement, not a test: it prints a table
# and one JSON line. Takes a few minutes; run it on a quiet machine.
#   bench/cluster_scaling.sh [DIR] [-- --reps 3 --seconds 8 --callers 32 ...]
#   bench/cluster_scaling.sh [DIR] -- --capacity   (calls one copy takes before 503)
# DIR as for tests/cluster/run.sh (default build/).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
HALVORO_CLUSTER_DRIVER="$here/cluster_scaling.mjs" exec "$here/../tests/cluster/run.sh" "$@"
