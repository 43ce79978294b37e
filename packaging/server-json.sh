#!/usr/bin/env bash
# Writes <out-dir>/server.json, the entry of halvoro-mcp in the MCP registry,
# from packaging/server.json.in: the version the built program reports, the
# names of packaging/release.env, the bundle's download address and the
# SHA-256 of the bundle in <out-dir> (make mcpb makes it). Publish it with
# the registry's publisher tool once the image and the bundle are uploaded.
#   server-json.sh <build-dir> <out-dir>
set -euo pipefail
. "$(dirname "$0")/common.sh"
[ $# -eq 2 ] || die "usage: server-json.sh <build-dir> <out-dir>"
build="$1" out="$2"
release_init "$build" any

file="halvoro-mcp-$VERSION-linux-$ARCH.mcpb"
[ -f "$out/$file" ] || die "$out/$file is missing: run make mcpb first (the entry names the SHA-256 of that bundle)"
sha="$(sha256sum "$out/$file" | cut -d' ' -f1)"
VERSION="$VERSION" SERVER_NAME="$HALVORO_SERVER_NAME" SOURCE_URL="$HALVORO_SOURCE_URL" \
  IMAGE="$HALVORO_IMAGE" MCPB_URL="$(download_url)/$file" MCPB_SHA256="$sha" \
  python3 - "$packaging_dir/server.json.in" "$out/server.json" <<'PY' || die "cannot write server.json"
import json, os, re, sys
template, out = sys.argv[1:]
text = open(template).read()
for key in ("VERSION", "SERVER_NAME", "SOURCE_URL", "IMAGE", "MCPB_URL", "MCPB_SHA256"):
    # json.dumps escapes the value for a JSON string; its quotes are dropped.
    text = text.replace(f"@{key}@", json.dumps(os.environ[key])[1:-1])
left = re.search(r"@[A-Z0-9_]+@", text)
if left:
    sys.exit(f"{template}: {left.group(0)} has no value")
json.loads(text)
with open(out + ".new", "w") as f:
    f.write(text)
os.replace(out + ".new", out)
PY
echo "registry entry: $out/server.json ($HALVORO_SERVER_NAME $VERSION)"
