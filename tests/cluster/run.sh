#!/usr/bin/env bash
# The rolling-restart test: three copies of halvoro-mcp serving HTTP behind
# HAProxy (examples/haproxy.cfg), the sample backend behind them, 32 callers
# busy while each copy in turn is stopped and started again. Everything on
# 127.0.0.1 and free ports; every process it starts is ended by PID on exit.
#   tests/cluster/run.sh [DIR] [-- driver options]
# DIR holds halvoro-mcp and halvoro-devbackend, or is a build tree
# (DIR/cmd/mcp/halvoro-mcp, DIR/devbackend/halvoro-devbackend); default
# build/ of this checkout. Ends with 77 (skipped) without HAProxy or Node.js.
# HALVORO_CLUSTER_DRIVER names another driver taking the same options
# (bench/cluster_scaling.sh runs bench/cluster_scaling.mjs so).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
dir="${1:-$root/build}"
[ $# -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift

mcp="$dir/halvoro-mcp" backend="$dir/halvoro-devbackend"
[ -x "$mcp" ] || mcp="$dir/cmd/mcp/halvoro-mcp"
[ -x "$backend" ] || backend="$dir/devbackend/halvoro-devbackend"
for b in "$mcp" "$backend"; do
  [ -x "$b" ] || { echo "test-cluster: $b not found (build it, or name its directory)" >&2; exit 1; }
done
for tool in haproxy node; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/halvoro-cluster.XXXXXX")"
driver=""
cleanup() {
  local status=$?
  [ -n "$driver" ] && kill "$driver" 2>/dev/null || true
  # The driver writes the PID of every process it starts to $work/pids.
  if [ -f "$work/pids" ]; then
    local pids
    pids="$(cat "$work/pids")"
    for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
    for _ in $(seq 50); do
      local alive=""
      for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive=1; done
      [ -z "$alive" ] && break
      sleep 0.1
    done
    for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  if [ $status -eq 0 ]; then rm -rf "$work"; else echo "test-cluster: logs kept in $work" >&2; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

node "${HALVORO_CLUSTER_DRIVER:-$here/rolling_restart.mjs}" --mcp "$mcp" --devbackend "$backend" \
  --config "$root/examples/haproxy.cfg" --dir "$work" "$@" &
driver=$!
status=0
wait "$driver" || status=$?
driver=""
exit $status
