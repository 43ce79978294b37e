#!/usr/bin/env bash
# Makes the MCP bundle of a static build with the official bundle tool
# (@anthropic-ai/mcpb, pinned in packaging/mcpb/package-lock.json and
# installed into <build-dir>/tools/mcpb on first use):
#   <out-dir>/halvoro-mcp-<version>-linux-<arch>.mcpb   (and SHA256SUMS)
# The bundle holds manifest.json (manifest version 0.3, from
# packaging/mcpb/manifest.json.in, with the program's own tool list),
# server/halvoro-mcp (stripped), README.md, LICENSE and the copyright file.
# The host asks for the settings in user_config and hands them to the
# program as its environment variables; the token is marked sensitive.
# `mcpb validate` checks the manifest, `mcpb pack` makes the bundle.
# Ends with status 77 when Node.js is missing or the npm registry cannot be
# reached, so that a test can count that as skipped.
#   mcpb.sh <build-dir> <out-dir>
set -euo pipefail
. "$(dirname "$0")/common.sh"
[ $# -eq 2 ] || die "usage: mcpb.sh <build-dir> <out-dir>"
build="$1" out="$2"
release_init "$build"
unavailable=77

for t in node npm; do
  command -v "$t" >/dev/null || {
    echo "${0##*/}: $t is not installed (scripts/install-deps installs it)" >&2
    exit $unavailable
  }
done
tool_dir="$build/tools/mcpb"
lock="$packaging_dir/mcpb/package-lock.json"
mkdir -p "$tool_dir"
# npm ci starts from scratch, so it runs only when the lock file changed.
if ! cmp -s "$lock" "$tool_dir/node_modules/.halvoro-lock"; then
  cp "$packaging_dir/mcpb/package.json" "$lock" "$tool_dir/"
  if ! (cd "$tool_dir" && timeout 300 npm ci --no-audit --no-fund --prefer-offline \
    --fetch-timeout=60000 >npm-ci.log 2>&1); then
    if ! timeout 30 npm ping >/dev/null 2>&1; then
      echo "${0##*/}: the npm registry cannot be reached ($(npm config get registry)) to install the bundle tool" >&2
      exit $unavailable
    fi
    die "npm ci failed although the registry answers: $(cat "$tool_dir/npm-ci.log")"
  fi
  cp "$lock" "$tool_dir/node_modules/.halvoro-lock"
fi
mcpb="$tool_dir/node_modules/.bin/mcpb"

mkdir -p "$out"
out="$(cd "$out" && pwd)"
work="$out/.mcpb-work"
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"
stage_install "$build" "$work/install"
bundle="$work/bundle"
mkdir -p "$bundle/server"
install -m 0755 "$work/install/usr/bin/halvoro-mcp" "$bundle/server/halvoro-mcp"
install -m 0644 "$source_dir/README.md" "$source_dir/LICENSE" "$bundle/"
install -m 0644 "$work/install/usr/share/doc/halvoro-mcp/copyright" "$bundle/copyright"

# tools/list is answered without the server, which need not exist.
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' |
  timeout 20 "$bundle/server/halvoro-mcp" -insecure -addr 127.0.0.1:9 >"$work/tools.json" 2>"$work/tools.err" ||
  die "the program did not answer tools/list: $(cat "$work/tools.err")"
VERSION="$VERSION" SOURCE_URL="$HALVORO_SOURCE_URL" LICENSE="$HALVORO_LICENSE" \
  node "$packaging_dir/mcpb/fill.mjs" "$packaging_dir/mcpb/manifest.json.in" "$work/tools.json" \
  "$bundle/manifest.json" || die "cannot write manifest.json"

"$mcpb" validate "$bundle/manifest.json" >"$work/validate.log" 2>&1 ||
  die "mcpb validate refused the manifest:"$'\n'"$(cat "$work/validate.log")"
file="$out/halvoro-mcp-$VERSION-linux-$ARCH.mcpb"
rm -f "$file"
"$mcpb" pack "$bundle" "$file" >"$work/pack.log" 2>&1 ||
  die "mcpb pack failed:"$'\n'"$(cat "$work/pack.log")"
[ -s "$file" ] || die "mcpb pack made no $file:"$'\n'"$(cat "$work/pack.log")"
write_sums "$out"
echo "bundle: $file, $(($(stat -c %s "$file") / 1024)) KiB"
