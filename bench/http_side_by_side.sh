#!/usr/bin/env bash
# http_side_by_side.sh: halvoro-mcp over HTTP beside itself over stdio, and
# beside the TypeScript SDK's stateless Streamable HTTP server, interleaved.
#
#   bench/http_side_by_side.sh [options]
#
# The C++ driver run (cpp), the lean driver BUILD/bench/http_load; every run on a fresh
# server, after waiting for a quiet machine (< 30 % busy over a second); per
# repetition:
#   status at K=1: halvoro-mcp over stdio, then over HTTP
#   workflow_start at K=1: halvoro-mcp over stdio, over HTTP, then the peer
#   workflow_start at K=16 and K=64: halvoro-mcp and the peer over HTTP
#   1,000 idle keep-alive connections: halvoro-mcp and the peer
# The Node driver run (node), the outside benchmark's driver (its runs.sh): both servers at
# K = 1, 16, 64 and with 1,000 idle connections.
# The thread-scaling run (scaling) beside the floor, every process pinned: halvoro-mcp
# on the server CPUs with -http-threads 1, 2, 4, all of them and 0 (auto),
# at K=64 and K=256 (workflow_start) and K=64 (status, the backend pinned to
# CPUs of its own); nginx (Debian's nginx-light, started as the invoking user
# with its prefix, configuration and logs in OUT/nginx) on the same CPUs
# with as many workers, answering POST /mcp with a fixed body as long as
# halvoro-mcp's answer to the same call; D driver processes of http_load on
# the driver CPUs, each run timed; then nginx with the most workers at K=256
# once more with D+1 driver processes (a rise of more than 10 % means the
# driver was the limit); status again against BUILD/bench/status_backend,
# a backend that is not the limit (label halvoro-light); and both backends'
# own ceiling for status (BUILD/bench/grpc_load: GetSystemStatus directly,
# 64 in flight, over 1 and as many connections as threads). Server CPU is
# utime+stime of all its processes.
# Then the medians of the cpp and node runs and the targets (http_load --summarize),
# and of the scaling run with its ratios (http_load --scaling), status beside the
# backend's ceiling measured in the same run on the same cores. Results go to
# OUT/cpp.jsonl, OUT/node.jsonl, OUT/scaling.jsonl and OUT/backend.jsonl;
# about 10 minutes for 3 repetitions of the cpp and node runs on 2 cores, the
# scaling run about 3 minutes a repetition.
#
# options:
#   -r REPS     repetitions (default 3)
#   -b BUILD    build directory holding bench/http_load (default build)
#   -m BINARY   halvoro-mcp (default BUILD/cmd/mcp/halvoro-mcp)
#   -d BINARY   halvoro-devbackend (default BUILD/devbackend/halvoro-devbackend)
#   -s DIR      the outside benchmark folder (default ../shared/bench beside
#               the repository); copied to OUT/peer, `npm ci` run there
#   -o DIR      results folder (default BUILD/http-bench-YYYYMMDD-HHMMSS)
#   -p RUN      run only cpp, node or scaling (1, 2 and 3 name them too)
#   -W SECONDS  longest wait for a quiet machine before a run (default 60)
#   -S FILE     only summarize: results files given again (repeatable)
#   -c CPUS     scaling: the server's CPUs (default: the first 4 allowed on 12
#               or more, else a third of them)
#   -C CPUS     scaling: the drivers' CPUs (default: those left, less the
#               backend's)
#   -B CPUS     scaling: the backend's CPUs (default: the last 2 allowed on 8
#               or more, 1 on 5 or more, else the drivers')
#   -D N        scaling: driver processes (default: one less than the driver
#               CPUs, at least 1)
#   -T SECONDS  scaling: length of a run (default 3)
set -u
repo=$(cd "$(dirname "$0")/.." && pwd)
reps=3 build=$repo/build mcp= devbackend= shared=$repo/../shared/bench out= part= summarize=() quiet_wait=60
server_cpus= driver_cpus= backend_cpus= drivers= run_s=3 scaling_pinning= light_pid=
usage() { sed -n '2,/^set -u/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 2; }
while getopts 'r:b:m:d:s:o:p:S:W:c:C:B:D:T:h' opt; do
  case $opt in
    r) reps=$OPTARG ;; b) build=$OPTARG ;; m) mcp=$OPTARG ;; d) devbackend=$OPTARG ;;
    s) shared=$OPTARG ;; o) out=$OPTARG ;; p) part=$OPTARG ;; S) summarize+=("$OPTARG") ;; W) quiet_wait=$OPTARG ;;
    c) server_cpus=$OPTARG ;; C) driver_cpus=$OPTARG ;; B) backend_cpus=$OPTARG ;; D) drivers=$OPTARG ;;
    T) run_s=$OPTARG ;; *) usage ;;
  esac
done
case $part in 1) part=cpp ;; 2) part=node ;; 3) part=scaling ;; esac
runs() { [ -z "$part" ] || [ "$part" = "$1" ]; }
load=$build/bench/http_load
[ -x "$load" ] || { echo "no $load: cmake --build $build --target http_load" >&2; exit 1; }
# The node run runs its servers from another folder.
build=$(cd "$build" && pwd) load=$build/bench/http_load
if [ ${#summarize[@]} -gt 0 ]; then
  "$load" --summarize "${summarize[@]}" && "$load" --scaling "${summarize[@]}"
  exit
fi
mcp=${mcp:-$build/cmd/mcp/halvoro-mcp}
devbackend=${devbackend:-$build/devbackend/halvoro-devbackend}
out=${out:-$build/http-bench-$(date +%Y%m%d-%H%M%S)}
for f in "$mcp" "$devbackend"; do [ -x "$f" ] || { echo "no program $f" >&2; exit 1; }; done
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The outside benchmark may be read-only: work on a copy.
peer=$out/peer
if { runs cpp || runs node; } && [ ! -d "$peer/http/node_modules" ]; then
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
trap 'stop "$pid"; stop "$backend_pid"; stop "$light_pid"' EXIT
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
status=(--tool status --expect version)
wf=(--tool workflow_start --args "$wf_args" --expect "$wf_expect")
if runs cpp; then
  for rep in $(seq "$reps"); do
    echo "== the C++ driver, repetition $rep"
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
if runs node; then
  echo "== the Node driver"
  (cd "$peer/http" && bash runs.sh -r "$reps" -k 1,16,64 -a 3000 -n 20000 -w 500 -i 1000 \
    -H "Authorization: Bearer $token" -o "$out/node.jsonl" \
    halvoro "$ours_http" ts-sdk "$theirs_http") || fails=$((fails + 1))
fi

if runs scaling; then
  # CPU lists: "0-3,8" <-> "0 1 2 3 8".
  expand_cpus() {
    local p
    local -a parts
    IFS=, read -ra parts <<<"$1"
    for p in "${parts[@]}"; do
      if [[ $p == *-* ]]; then seq "${p%-*}" "${p#*-}"; else echo "$p"; fi
    done | tr '\n' ' '
  }
  join_cpus() { local IFS=,; echo "$*"; }
  allowed=($(expand_cpus "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)"))
  n=${#allowed[@]}
  ns=$((n >= 12 ? 4 : n / 3)); [ "$ns" -ge 1 ] || ns=1
  nb=$((n >= 8 ? 2 : n >= 5 ? 1 : 0))
  nd=$((n - ns - nb))
  server_cpus=${server_cpus:-$(join_cpus "${allowed[@]:0:ns}")}
  if [ "$nd" -ge 1 ]; then
    driver_cpus=${driver_cpus:-$(join_cpus "${allowed[@]:ns:nd}")}
  else
    driver_cpus=${driver_cpus:-$server_cpus}
    echo "scaling: only $n CPUs: the drivers share the server's" >&2
  fi
  if [ "$nb" -ge 1 ]; then
    backend_cpus=${backend_cpus:-$(join_cpus "${allowed[@]:ns+nd:nb}")}
  else
    backend_cpus=${backend_cpus:-$driver_cpus}
  fi
  server_n=$(expand_cpus "$server_cpus" | wc -w)
  driver_n=$(expand_cpus "$driver_cpus" | wc -w)
  drivers=${drivers:-$((driver_n > 1 ? driver_n - 1 : 1))}
  scaling_pinning="server on CPUs $server_cpus, $drivers driver processes on CPUs $driver_cpus, backend on CPUs $backend_cpus; runs of $run_s s"
  echo "== thread scaling: $scaling_pinning"
  taskset -a -p -c "$backend_cpus" "$backend_pid" >/dev/null
  # Thread (and worker) counts: 1, 2, 4 and all the server's CPUs, as far
  # as there are CPUs for them.
  counts=$(printf '%s\n' 1 2 4 "$server_n" | awk -v max="$server_n" '$1 <= max' | sort -un | tr '\n' ' ')
  top=$(echo $counts | awk '{print $NF}')
  ours_pinned="taskset -c $server_cpus $ours_http"

  # The floor's body: halvoro-mcp's answer to the same call, with an id of
  # the length most calls of a run have.
  floor=$out/nginx
  mkdir -p "$floor/tmp"
  floor_body=
  if start_server "$ours_http"; then
    floor_body=$(curl -s -X POST "http://127.0.0.1:$port/mcp" -H 'Content-Type: application/json' \
      -H 'Accept: application/json, text/event-stream' -H 'MCP-Protocol-Version: 2025-11-25' \
      -H "Authorization: Bearer $token" \
      -d "{\"jsonrpc\":\"2.0\",\"id\":100000,\"method\":\"tools/call\",\"params\":{\"name\":\"workflow_start\",\"arguments\":$wf_args}}")
    stop "$pid"; pid=
  fi
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  if [ ! -x "$nginx_bin" ]; then
    echo "scaling: no nginx (scripts/install-deps --bench-http installs nginx-light): no floor" >&2
    floor_body=
  elif [[ -z $floor_body || $floor_body == *'$'* ]]; then
    echo "scaling: no usable answer for the floor's body ($floor_body): no floor" >&2
    floor_body=
  else
    echo "floor: nginx answers POST /mcp with the same ${#floor_body} bytes as halvoro-mcp's answer"
  fi

  # Writes the floor's configuration for $1 workers on a free port and
  # starts it; sets pid (the master), port and floor_pids (all processes).
  start_floor() {
    local workers=$1 user_line= body
    [ "$(id -u)" -eq 0 ] && user_line="user $(id -un);" # workers keep our user
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    body=${floor_body//\\/\\\\}; body=${body//\'/\\\'}
    cat >"$floor/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $workers;
$user_line
pid $floor/nginx.pid;
error_log $floor/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $floor/tmp/body;
  proxy_temp_path $floor/tmp/proxy;
  fastcgi_temp_path $floor/tmp/fastcgi;
  uwsgi_temp_path $floor/tmp/uwsgi;
  scgi_temp_path $floor/tmp/scgi;
  keepalive_requests 1000000000;
  server {
    listen 127.0.0.1:$port;
    location = /mcp {
      default_type application/json;
      return 200 '$body';
    }
  }
}
EOF
    taskset -c "$server_cpus" "$nginx_bin" -p "$floor" -c "$floor/nginx.conf" -e "$floor/error.log" \
      >>"$floor/out.log" 2>&1 &
    pid=$!
    for _ in $(seq 50); do
      floor_pids=$(ps -o pid= --ppid "$pid" | tr -s ' \n' ',' | sed 's/^,//; s/,$//')
      if [ "$(echo "$floor_pids" | tr ',' '\n' | grep -c .)" -eq "$workers" ] &&
         curl -s -o /dev/null -X POST "http://127.0.0.1:$port/mcp"; then
        floor_pids=$pid,$floor_pids
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    echo "nginx did not start with $workers workers" >&2
    tail -3 "$floor/error.log" >&2
    stop "$pid"; pid=
    return 1
  }

  # scaled NAME THREADS D http_load-ARGS...: a timed run from D pinned
  # driver processes against the server already started (pid, port).
  scaled() {
    local name=$1 threads=$2 d=$3; shift 3
    sleep 0.5 # a fresh server settles before its memory is read
    taskset -c "$driver_cpus" "$load" --url "http://127.0.0.1:$port/mcp" --pid "$server_pids" \
      --label "$name" --token "$token" --server-threads "$threads" --drivers "$d" \
      --duration-ms $((run_s * 1000)) -w 5000 --out "$out/scaling.jsonl" "$@" || fails=$((fails + 1))
  }
  ours_scaled() { # THREADS K http_load-ARGS...
    local t=$1 k=$2; shift 2
    wait_quiet
    start_server "$ours_pinned -http-threads $t" || { fails=$((fails + 1)); return; }
    server_pids=$pid
    scaled halvoro "$t" "$drivers" -k "$k" "$@"
    stop "$pid"; pid=
  }
  floor_scaled() { # WORKERS K DRIVERS
    [ -n "$floor_body" ] || return 0
    wait_quiet
    start_floor "$1" || { fails=$((fails + 1)); return; }
    server_pids=$floor_pids
    scaled nginx "$1" "$3" -k "$2" --tool workflow_start --fixed-body
    stop "$pid"; pid=
  }

  # The backend's own ceiling for status: GetSystemStatus called directly
  # from the drivers' CPUs, 64 in flight over as many connections as
  # halvoro-mcp has serving threads (and one), on gRPC's callback API.
  # CEILING_OF: the label of halvoro-mcp's status runs against that backend,
  # which the scaling summary sets beside this ceiling.
  direct_scaled() { # CONNECTIONS ADDR PID LABEL CEILING_OF
    [ -x "$grpc_load" ] && [ -n "$2" ] || return 0
    wait_quiet
    taskset -c "$driver_cpus" "$grpc_load" --addr "$2" -c "$1" -k 64 \
      --duration-ms $((run_s * 1000)) --pid "$3" --label "$4" --ceiling-of "$5" >>"$out/backend.jsonl" ||
      fails=$((fails + 1))
  }
  grpc_load=$build/bench/grpc_load
  [ -x "$grpc_load" ] || echo "scaling: no $grpc_load: no backend ceiling" >&2

  # status against a backend that is not the limit (BUILD/bench/status_backend
  # answers GetSystemStatus alone, a completion queue per thread), on the
  # backend's CPUs; halvoro-mcp's runs against it are labelled halvoro-light.
  light_backend=$build/bench/status_backend light_addr=
  if [ -x "$light_backend" ]; then
    coproc LIGHT { exec taskset -c "$backend_cpus" "$light_backend" -threads "$(expand_cpus "$backend_cpus" | wc -w)"; }
    light_pid=$LIGHT_PID
    read -r light_addr <&"${LIGHT[0]}" || { echo "scaling: status_backend did not start" >&2; light_addr=; }
  else
    echo "scaling: no $light_backend: status only against the sample backend" >&2
  fi
  ours_light_scaled() { # THREADS
    [ -n "$light_addr" ] || return 0
    wait_quiet
    start_server "taskset -c $server_cpus $mcp -http 127.0.0.1:0 -insecure -addr $light_addr -http-threads $1" ||
      { fails=$((fails + 1)); return; }
    server_pids=$pid
    scaled halvoro-light "$1" "$drivers" -k 64 "${status[@]}"
    stop "$pid"; pid=
  }

  for rep in $(seq "$reps"); do
    echo "== thread scaling, repetition $rep"
    for t in $counts 0; do
      for k in 64 256; do ours_scaled "$t" "$k" "${wf[@]}"; done
      ours_scaled "$t" 64 "${status[@]}"
      [ "$t" = 0 ] || ours_light_scaled "$t"
    done
    for c in $(printf '%s\n' 1 $counts | sort -un); do
      direct_scaled "$c" "$backend_addr" "$backend_pid" sample halvoro
      direct_scaled "$c" "$light_addr" "$light_pid" status_backend halvoro-light
    done
    for w in $counts; do
      for k in 64 256; do floor_scaled "$w" "$k" "$drivers"; done
    done
    floor_scaled "$top" 256 $((drivers + 1))
  done
fi

echo
files=()
for f in "$out/cpp.jsonl" "$out/node.jsonl"; do [ -f "$f" ] && files+=("$f"); done
if [ ${#files[@]} -gt 0 ]; then "$load" --summarize "${files[@]}" | tee "$out/summary.md"; fi
if [ -f "$out/scaling.jsonl" ]; then
  echo
  [ -z "$scaling_pinning" ] || echo "Thread scaling, pinned: $scaling_pinning"
  ceiling=()
  [ -f "$out/backend.jsonl" ] && ceiling=("$out/backend.jsonl")
  "$load" --scaling "$out/scaling.jsonl" "${ceiling[@]}" | tee "$out/scaling.md"
fi
if [ -f "$out/backend.jsonl" ]; then
  echo
  python3 - "$out/backend.jsonl" <<'PY' | tee "$out/backend.md"
import json, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    r = json.loads(line)
    runs.setdefault((r["label"], r["channels"]), []).append(r)
print("The backends' ceiling for status: GetSystemStatus directly, 64 in flight (medians)")
print()
print("| backend | connections | calls/s | backend CPU us/call | runs |")
print("|---|---:|---:|---:|---:|")
for (label, c) in sorted(runs):
    rs = runs[(label, c)]
    cps = statistics.median(r["calls_per_s"] for r in rs)
    cpu = statistics.median(r.get("server_cpu_us_per_call", 0) for r in rs)
    print(f"| {label} | {c} | {cps:,.0f} | {cpu:.1f} | {len(rs)} |")
PY
fi
[ "$fails" -eq 0 ] || { echo "http_side_by_side: $fails runs failed" >&2; exit 1; }
