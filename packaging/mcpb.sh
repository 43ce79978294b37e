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
# `mcpb validate` checks the manifest, `mcpb pack` makes the bundle. The same
# commit gives the same bytes: every entry has the commit's time
# (SOURCE_DATE_EPOCH when set), the entries are in the order of their names
# and the modes are 0755 for the program, 0644 for the rest.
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
# The bundle keeps each file's mode: not the umask's.
chmod 0644 "$bundle/manifest.json"

"$mcpb" validate "$bundle/manifest.json" >"$work/validate.log" 2>&1 ||
  die "mcpb validate refused the manifest:"$'\n'"$(cat "$work/validate.log")"
file="$out/halvoro-mcp-$VERSION-linux-$ARCH.mcpb"
rm -f "$file"
"$mcpb" pack "$bundle" "$file" >"$work/pack.log" 2>&1 ||
  die "mcpb pack failed:"$'\n'"$(cat "$work/pack.log")"
[ -s "$file" ] || die "mcpb pack made no $file:"$'\n'"$(cat "$work/pack.log")"
# The tool stamps every entry with the time of packing, in the local time
# zone; the same commit should give the same bundle. The entries' order and
# modes are already fixed (sorted names; modes from the files installed
# above): only the time of each entry, in its local and its central header,
# becomes the commit's (UTC; zip's times start in 1980 and count in steps of
# two seconds). The compressed data is left as the tool wrote it.
python3 - "$file" "$SOURCE_DATE_EPOCH" <<'PY' || die "cannot set the times of the entries in $file"
import struct, sys, time
path, epoch = sys.argv[1], int(sys.argv[2])
t = time.gmtime(max(epoch, 315532800))
dos_time = (t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec // 2)
dos_date = ((t.tm_year - 1980) << 9) | (t.tm_mon << 5) | t.tm_mday
data = bytearray(open(path, "rb").read())
end = data.rfind(b"PK\x05\x06")
if end < 0:
    sys.exit("no end of central directory")
count, _, start = struct.unpack_from("<HII", data, end + 10)
pos = start
for _ in range(count):
    if data[pos:pos + 4] != b"PK\x01\x02":
        sys.exit(f"no central header at {pos}")
    name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, pos + 28)
    local = struct.unpack_from("<I", data, pos + 42)[0]
    if data[local:local + 4] != b"PK\x03\x04":
        sys.exit(f"no local header at {local}")
    struct.pack_into("<HH", data, pos + 12, dos_time, dos_date)
    struct.pack_into("<HH", data, local + 10, dos_time, dos_date)
    pos += 46 + name_len + extra_len + comment_len
with open(path + ".new", "wb") as f:
    f.write(data)
PY
mv "$file.new" "$file"
write_sums "$out"
echo "bundle: $file, $(($(stat -c %s "$file") / 1024)) KiB"
