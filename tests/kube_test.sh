#!/usr/bin/env bash
# Runs examples/kubernetes/halvoro-mcp.yaml with podman kube play, with the
# image that image_test.sh built loaded under the name the manifest gives,
# and as few changes as a local run needs: one replica (podman maps every
# replica to the same host port), the port published on 127.0.0.1, and the
# sample backend as a second container of the pod (the build's program
# mounted into the same image) in place of the Halvoro server, reached
# without TLS. Then, from outside: the pod runs; the probes' requests (the
# manifest's paths, as the kubelet sends them) answer 200 (podman 4.3 runs
# an httpGet probe as curl inside the container, which this image has no
# shell or curl for, and does not run readiness probes at all); a tool call
# through the port with one of the allowed host names; the security
# settings honoured, read on the host from /proc: user 65532, no
# capabilities, no_new_privs, a read-only root, the memory limit. Last, the
# pod stopped: the program ends with status 0. Exits 77 (skipped) where no
# container can start (see tests/podman_env.sh).
#   kube_test.sh <source-dir> <build-dir> <image-dir>
set -euo pipefail
source="$1" build="$2" keep="$3"
. "$source/tests/podman_env.sh"
trap podman_cleanup EXIT
podman_init "$keep"
work="$PODMAN_DIR"
python3 -c 'import yaml' 2>/dev/null || skip "python3-yaml is not installed"

port="$(free_port)"
python3 - "$source/examples/kubernetes/halvoro-mcp.yaml" "$work/kube.yaml" "$IMAGE" "$port" \
  "$build/devbackend/halvoro-devbackend" >"$work/probes" <<'PY'
import sys, yaml
src, out, image, port, backend = sys.argv[1:]
docs = [d for d in yaml.safe_load_all(open(src)) if d]
deployment = next(d for d in docs if d["kind"] == "Deployment")
deployment["spec"]["replicas"] = 1
pod = deployment["spec"]["template"]["spec"]
mcp = pod["containers"][0]
if mcp["image"] != image:
    sys.exit(f"FAIL: the manifest runs {mcp['image']}, the image test built {image}")
args = mcp["args"]
at = args.index("-addr")
args[at + 1] = "127.0.0.1:9000"
args.insert(at, "-insecure")
mcp["ports"][0].update(hostPort=int(port), hostIP="127.0.0.1")
pod["containers"].append({
    "name": "backend", "image": image,
    "command": ["/opt/halvoro-devbackend", "-port", "9000"],
    "volumeMounts": [{"name": "devbackend", "mountPath": "/opt/halvoro-devbackend", "readOnly": True}],
    "securityContext": mcp["securityContext"],
})
pod["volumes"] = [{"name": "devbackend", "hostPath": {"path": backend, "type": "File"}}]
yaml.safe_dump_all(docs, open(out, "w"))
hosts = next(e["value"] for e in mcp["env"] if e["name"] == "HALVORO_HTTP_ALLOWED_HOSTS")
print(mcp["livenessProbe"]["httpGet"]["path"], mcp["readinessProbe"]["httpGet"]["path"],
      mcp["resources"]["limits"]["memory"], hosts.split(",")[1])
PY
read -r liveness readiness memory host <"$work/probes"

CONTAINERS_CONF="$RUN_CONF" "${PODMAN[@]}" kube play "$work/kube.yaml" >"$work/play.log" 2>&1 ||
  fail "podman kube play failed: $(cat "$work/play.log")"
name="$("${PODMAN[@]}" ps --format '{{.Names}}' | grep -- '-halvoro-mcp$' | head -1)"
[ -n "$name" ] || fail "no halvoro-mcp container runs: $("${PODMAN[@]}" ps -a)"
url="http://127.0.0.1:$port"
wait_ready "$url$readiness" || fail "$readiness never answered 200: $("${PODMAN[@]}" logs "$name" 2>&1 | tail -5)"
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url$liveness")" = 200 ] || fail "$liveness is not 200"
echo "kube play: pod $("${PODMAN[@]}" pod ps --format '{{.Name}} {{.Status}}'), $liveness and $readiness answer 200 on 127.0.0.1:$port"

body="$(curl -sS --max-time 10 -H "Host: $host" -H 'Authorization: Bearer kube-test-token' \
  -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
  -d '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tasks_list","arguments":{"project_id":"demo"}}}' \
  "$url/mcp")" || fail "POST /mcp failed"
grep -qF 'Session expires too early' <<<"$body" || fail "POST /mcp (Host: $host) answered: $body"

pid="$("${PODMAN[@]}" inspect -f '{{.State.Pid}}' "$name")"
facts="$(proc_facts "$pid")"
[ "$facts" = "uid=65532 caps=0000000000000000 nonewprivs=1 root=ro" ] || fail "the program runs with $facts"
want_bytes="$(numfmt --from=iec-i <<<"$memory")"
limit=""
for f in "/sys/fs/cgroup/memory$(awk -F: '$2 == "memory" { print $3 }' "/proc/$pid/cgroup")/memory.limit_in_bytes" \
  "/sys/fs/cgroup$(awk -F: '$1 == "0" { print $3 }' "/proc/$pid/cgroup")/memory.max"; do
  if [ -r "$f" ]; then limit="$(cat "$f")" && break; fi
done
[ "$limit" = "$want_bytes" ] || fail "memory limit $limit, not the manifest's $memory ($want_bytes)"
echo "kube play: tools/call answered (Host: $host); the program runs with $facts, memory limit $memory"

"${PODMAN[@]}" pod stop -a -t 20 >/dev/null 2>&1 || fail "podman pod stop failed"
status="$("${PODMAN[@]}" inspect -f '{{.State.ExitCode}}' "$name")"
[ "$status" = 0 ] || fail "the program ended with status $status when the pod stopped"
echo "kube play: the pod stopped, the program ended with status 0"
