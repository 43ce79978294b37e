#!/usr/bin/env bash
# The deployment examples still parse: examples/haproxy.cfg with `haproxy -c`
# (the cluster test runs it too), the systemd unit with `systemd-analyze
# verify` (its ExecStart pointed at the built program, which the unit
# expects in /usr/bin), and the Kubernetes manifests as YAML, naming the
# release's image and the user it runs as. A tool that is
# missing leaves its file unchecked; with none of them the test is skipped
# (status 77).
#   examples_test.sh <source-dir> <halvoro-mcp>
set -euo pipefail
src="$1" mcp="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
checked=0

if command -v haproxy >/dev/null; then
  HALVORO_HAPROXY_STATS="$work/haproxy.sock" haproxy -c -q -f "$src/examples/haproxy.cfg"
  echo "haproxy.cfg: valid"
  checked=$((checked + 1))
else
  echo "haproxy.cfg: not checked (no haproxy)"
fi

if command -v systemd-analyze >/dev/null; then
  unit="$work/halvoro-mcp-http.service"
  sed "s#/usr/bin/halvoro-mcp#$mcp#" "$src/examples/systemd/halvoro-mcp-http.service" >"$unit"
  # Only the unit under test: verify also loads the units it names.
  out="$(systemd-analyze verify --man=no "$unit" 2>&1)" || { echo "$out"; exit 1; }
  if [ -n "$out" ]; then echo "$out"; exit 1; fi
  echo "halvoro-mcp-http.service: valid"
  checked=$((checked + 1))
else
  echo "halvoro-mcp-http.service: not checked (no systemd-analyze)"
fi

if python3 -c 'import yaml' 2>/dev/null; then
  image="$(. "$src/packaging/release.env" && echo "$HALVORO_IMAGE"):$("$mcp" -version | cut -d' ' -f2)"
  python3 - "$src/examples/kubernetes/halvoro-mcp.yaml" "$image" <<'PY'
import sys, yaml
docs = [d for d in yaml.safe_load_all(open(sys.argv[1])) if d]
kinds = sorted(d["kind"] for d in docs)
assert kinds == ["Deployment", "Service"], kinds
pod = next(d for d in docs if d["kind"] == "Deployment")["spec"]["template"]["spec"]
container = pod["containers"][0]
for probe in ("livenessProbe", "readinessProbe"):
    assert probe in container, probe
# The image make image builds, as the user it runs as (packaging/Containerfile).
assert container["image"] == sys.argv[2], f"image {container['image']}, not the release's {sys.argv[2]}"
assert pod["securityContext"]["runAsUser"] == 65532, pod["securityContext"]
assert container["args"][:2] == ["-http", "0.0.0.0:8080"], container["args"]
print(f"halvoro-mcp.yaml: parses (Deployment, Service), runs {sys.argv[2]} as 65532")
PY
  checked=$((checked + 1))
else
  echo "halvoro-mcp.yaml: not checked (no python3 yaml module)"
fi

if [ "$checked" -eq 0 ]; then
  echo "SKIPPED: none of haproxy, systemd-analyze, python3-yaml is installed"
  exit 77
fi
