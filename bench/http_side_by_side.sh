#!/usr/bin/env bash
# http_side_by_side.sh: halvoro-mcp over HTTP beside itself over stdio, and
# beside the TypeScript SDK's stateless Streamable HTTP server, interleaved.
#
#   bench/http_side_by_side.sh [options]
#
# Part 1, the lean C++ driver (BUILD/bench/http_load); every run on a fresh
# server, after waiting for a quiet machine (< 30 % busy over a second); per
# repetition:
#   status at K=1: halvoro-mcp over stdio, then over HTTP
#   workflow_start at K=1: halvoro-mcp over stdio, over HTTP, then the peer
#   workflow_start at K=16 and K=64: halvoro-mcp and the peer over HTTP
#   1,000 idle keep-alive connections: halvoro-mcp and the peer
# Part 2, the outside benchmark's Node driver (its runs.sh): both servers at
# K = 1, 16, 64 and with 1,000 idle connections.
# Then the medians of both parts and the targets (http_load --summarize).
# Results go to OUT/cpp.jsonl and OUT/node.jsonl; about 10 minutes for 3
# repetitions on 2 cores.
#
# options:
#   -r REPS     repetitions (default 3)
#   -b BUILD    build directory holding bench/http_load (default build)
#   -m BINARY   halvoro-mcp (default BUILD/cmd/mcp/halvoro-mcp)
#   -d BINARY   halvoro-devbackend (default BUILD/devbackend/halvoro-devbackend)
#   -s DIR      the outside benchmark folder (default ../shared/bench beside
#               the repository); copied to OUT/peer, `npm ci` run there
#   -o DIR      results folder (default BUILD/http-bench-YYYYMMDD-HHMMSS)
#   -p PART     run only part 1 or part 2
#   -W SECONDS  longest wait for a quiet machine before a run (default 60)
#   -S FILE     only summarize: results files given again (repeatable)
set -u
repo=$(cd "$(dirname "$0")/.." && pwd)
reps=3 build=$repo/build mcp= devbackend= shared=$repo/../shared/bench out= part= summarize=() quiet_wait=60
usage() { sed -n '2,/^set -u/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 2; }
while getopts 'r:b:m:d:s:o:p:S:W:h' opt; do
  case $opt in
    r) reps=$OPTARG ;; b) build=$OPTARG ;; m) mcp=$OPTARG ;; d) devbackend=$OPTARG ;;
    s) shared=$OPTARG ;; o) out=$OPTARG ;; p) part=$OPTARG ;; S) summarize+=("$OPTARG") ;; W) quiet_wait=$OPTARG ;; *) usage ;;
  esac
done
load=$build/bench/http_load
[ -x "$load" ] || { echo "no $load: cmake --build $build --target http_load" >&2; exit 1; }
if [ ${#summarize[@]} -gt 0 ]; then exec "$load" --summarize "${summarize[@]}"; fi
mcp=${mcp:-$build/cmd/mcp/halvoro-mcp}
devbackend=${devbackend:-$build/devbackend/halvoro-devbackend}
out=${out:-$build/http-bench-$(date +%Y%m%d-%H%M%S)}
for f in "$mcp" "$devbackend"; do [ -x "$f" ] || { echo "no program $f" >&2; exit 1; }; done
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The outside benchmark may be read-only: work on a copy.
peer=$out/peer
if [ ! -d "$peer/http/node_modules" ]; then
  rm -rf "$peer" && cp -r "$shared" "$peer" && chmod -R u+w "$peer" || exit 1
  (cd "$peer/http" && npm ci --no-audit --no-fund >/dev/null) || { echo "npm ci failed in $peer/http" >&2; exit 1; }
fi

token=bench-token
wf_args='{"workflow":"pr_review","resource_id":"PR-1"}'
wf_expect='workflow pr_review started for PR-1'
server_log=$out/server.log
backend_pid= pid= port=

stop() { # PID: SIGTERM, SIGKILL after 5 s
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
trap 'stop "$pid"; stop "$backend_pid"' EXIT
trap 'exit 130' INT TERM

# The sample backend: local tools never call it, status does.
coproc BACKEND { exec "$devbackend"; }
backend_pid=$BACKEND_PID
read -r backend_addr <&"${BACKEND[0]}" || { echo "halvoro-devbackend did not start" >&2; exit 1; }
ours_http="$mcp -http 127.0.0.1:0 -insecure -addr $backend_addr"
theirs_http="node $peer/http/ts-http-server.mjs 0"

busy_pct() {
  local a b tot=0 i
  a=($(head -1 /proc/stat)); sleep 1; b=($(head -1 /proc/stat))
  for i in 1 2 3 4 5 6 7 8; do tot=$((tot + b[i] - a[i])); done
  local idle=$(( (b[4] - a[4]) + (b[5] - a[5]) ))
  [ "$tot" -gt 0 ] && echo $(( 100 * (tot - idle) / tot )) || echo 0
}
wait_quiet() {
  local p
  for i in $(seq "$quiet_wait"); do
    p=$(busy_pct)
    [ "$p" -lt 30 ] && return 0
    [ $((i % 10)) -eq 1 ] && echo "machine ${p}% busy, waiting" >&2
  done
  echo "machine still busy after $quiet_wait s, running anyway" >&2
}

# Starts "$1" (a command line) and sets pid and port from its
# "listening on 127.0.0.1:N" line.
start_server() {
  : >"$server_log"
  bash -c "exec $1" >"$server_log" 2>&1 &
  pid=$! port=
  for _ in $(seq 100); do
    port=$(grep -aoE 'listening on 127\.0\.0\.1:[0-9]+' "$server_log" | head -1 | sed 's/.*://')
    [ -n "$port" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "server did not start: $1" >&2
  tail -5 "$server_log" >&2
  stop "$pid"; pid=
  return 1
}

fails=0
# http NAME 'SERVER CMD' http_load-ARGS...: one run on a fresh server.
http() {
  local name=$1 cmd=$2; shift 2
  wait_quiet
  start_server "$cmd" || { fails=$((fails + 1)); return; }
  sleep 0.5 # a fresh server settles before its memory is read
  "$load" --url "http://127.0.0.1:$port/mcp" --pid "$pid" --label "$name" --token "$token" \
    --out "$out/cpp.jsonl" "$@" || fails=$((fails + 1))
  stop "$pid"; pid=
}
# stdio http_load-ARGS...: halvoro-mcp over its standard input and output.
stdio() {
  wait_quiet
  "$load" --stdio --label halvoro --out "$out/cpp.jsonl" "$@" -- $mcp -insecure -addr "$backend_addr" \
    || fails=$((fails + 1))
}

echo "http_side_by_side: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); results in $out"
if [ "$part" != 2 ]; then
  status=(--tool status --expect version)
  wf=(--tool workflow_start --args "$wf_args" --expect "$wf_expect")
  for rep in $(seq "$reps"); do
    echo "== part 1, repetition $rep"
    stdio -k 1 -n 10000 -w 500 "${status[@]}"
    http halvoro "$ours_http" -k 1 -n 10000 -w 500 "${status[@]}"
    stdio -k 1 -n 20000 -w 500 "${wf[@]}"
    http halvoro "$ours_http" -k 1 -n 20000 -w 500 "${wf[@]}"
    http ts-sdk "$theirs_http" -k 1 -n 3000 -w 500 "${wf[@]}"
    for k in 16 64; do
      http halvoro "$ours_http" -k "$k" -n 100000 -w 2000 "${wf[@]}"
      http ts-sdk "$theirs_http" -k "$k" -n 20000 -w 500 "${wf[@]}"
    done
    http halvoro "$ours_http" --idle-connections 1000 "${wf[@]}"
    http ts-sdk "$theirs_http" --idle-connections 1000 "${wf[@]}"
  done
fi
if [ "$part" != 1 ]; then
  echo "== part 2, the Node driver"
  (cd "$peer/http" && bash runs.sh -r "$reps" -k 1,16,64 -a 3000 -n 20000 -w 500 -i 1000 \
    -H "Authorization: Bearer $token" -o "$out/node.jsonl" \
    halvoro "$ours_http" ts-sdk "$theirs_http") || fails=$((fails + 1))
fi

echo
files=()
for f in "$out/cpp.jsonl" "$out/node.jsonl"; do [ -f "$f" ] && files+=("$f"); done
"$load" --summarize "${files[@]}" | tee "$out/summary.md"
[ "$fails" -eq 0 ] || { echo "http_side_by_side: $fails runs failed" >&2; exit 1; }
