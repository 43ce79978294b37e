#!/usr/bin/env bash
# Starts the image that image_test.sh built as real containers with podman,
# the way the README runs it, with a read-only root, no capabilities and no
# privilege gain, as the image's own user: the sample backend in one
# container (the build's program mounted into the same image), publishing
# the HTTP port on 127.0.0.1; halvoro-mcp in its network namespace, once over
# standard input and output, once over HTTP through the published port. The
# facts are read on the host from /proc, not taken from podman's word:
# user, capabilities, no_new_privs, the root mount. Probes, a call, and a
# SIGTERM while a call is in flight: the call is answered and the program
# ends with status 0. Exits 77 (skipped) where no container can start (see
# tests/podman_env.sh).
#   container_test.sh <source-dir> <build-dir> <image-dir>
set -euo pipefail
source="$1" build="$2" keep="$3"
. "$source/tests/podman_env.sh"
curl_pid=""
cleanup() {
  if [ -n "$curl_pid" ]; then kill "$curl_pid" 2>/dev/null || true; fi
  podman_cleanup
}
trap cleanup EXIT
podman_init "$keep"
work="$PODMAN_DIR"

locked=(--read-only --cap-drop=all --security-opt no-new-privileges)
# Each call held 500 ms by the backend, so that one is in flight at SIGTERM.
"${PODMAN[@]}" run -d --name backend "${RUN_FLAGS[@]}" "${locked[@]}" -p 127.0.0.1::8080 \
  -v "$build/devbackend/halvoro-devbackend:/opt/halvoro-devbackend:ro" --entrypoint /opt/halvoro-devbackend \
  "$IMAGE" -port 9000 -delay 500ms >/dev/null || fail "the backend container did not start"
port="$("${PODMAN[@]}" port backend 8080/tcp | sed -n 's/^127\.0\.0\.1:\([0-9]*\)$/\1/p')"
[ -n "$port" ] || fail "no port published: $("${PODMAN[@]}" port backend)"
beside=(--network container:backend "${RUN_FLAGS[@]}" "${locked[@]}")

# Standard input and output, as a host starts it (podman run -i --rm).
answers="$(
  printf '%s\n' \
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"container-test","version":"1"}}}' \
    '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
    '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tasks_list","arguments":{"project_id":"demo"}}}' |
    timeout 60 "${PODMAN[@]}" run -i --rm -e HALVORO_TOKEN=container-test-token "${beside[@]}" "$IMAGE" \
      -insecure -addr 127.0.0.1:9000 2>"$work/stdio.err"
)" || fail "the stdio container ended with status $?: $(cat "$work/stdio.err")"
grep -F '"id":1,' <<<"$answers" | grep -qF '"name":"halvoro"' || fail "no initialize answer in: $answers"
grep -F '"id":2,' <<<"$answers" | grep -qF 'Session expires too early' || fail "no task rows in: $answers"
echo "stdio: initialize and tasks_list answered by the container, against the backend's"

"${PODMAN[@]}" run -d --name mcp "${beside[@]}" "$IMAGE" -http 0.0.0.0:8080 -insecure -addr 127.0.0.1:9000 \
  >/dev/null || fail "the HTTP container did not start"
url="http://127.0.0.1:$port"
wait_ready "$url/readyz" || fail "/readyz never answered 200: $("${PODMAN[@]}" logs mcp 2>&1 | tail -5)"
[ "$(curl -sS --max-time 5 "$url/healthz")" = ok ] || fail "/healthz is not ok"
pid="$("${PODMAN[@]}" inspect -f '{{.State.Pid}}' mcp)"
facts="$(proc_facts "$pid")"
[ "$facts" = "uid=65532 caps=0000000000000000 nonewprivs=1 root=ro" ] || fail "the program runs with $facts"
echo "http: /healthz and /readyz answered through 127.0.0.1:$port; the program runs with $facts"

call() {
  curl -sS --max-time 20 -H 'Authorization: Bearer container-test-token' -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tasks_list","arguments":{"project_id":"demo"}}}' \
    "$url/mcp"
}
body="$(call)" || fail "POST /mcp failed"
grep -qF 'Session expires too early' <<<"$body" || fail "POST /mcp answered: $body"

# SIGTERM with a call in flight: answered, then status 0.
call >"$work/inflight.out" 2>&1 &
curl_pid=$!
sleep 0.2
"${PODMAN[@]}" kill --signal TERM mcp >/dev/null
wait "$curl_pid" || fail "the call in flight failed: $(cat "$work/inflight.out")"
curl_pid=""
grep -qF 'Session expires too early' "$work/inflight.out" || fail "the call in flight got: $(cat "$work/inflight.out")"
status="$(timeout 30 "${PODMAN[@]}" wait mcp)" || fail "the HTTP container did not end after SIGTERM"
[ "$status" = 0 ] || fail "the HTTP container ended with status $status: $("${PODMAN[@]}" logs mcp 2>&1 | tail -5)"
echo "http: tools/call answered; SIGTERM with a call in flight: answered, status 0"
