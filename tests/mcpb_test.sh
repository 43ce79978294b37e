#!/usr/bin/env bash
# Makes the MCP bundle with packaging/mcpb.sh (which validates and packs it
# with the official bundle tool) into a directory of its own, from this
# build and, with the second checkout's own script, from the second build
# (tests/rebuild_test.sh), and requires the same bytes. Checks what it
# holds, then has tests/mcpb_check.mjs unpack, validate and start it as a
# host would, against the sample backend. Last, the registry entry written
# beside it (packaging/server-json.sh) must give its SHA-256. Exits 77
# (skipped) without Node.js or the npm registry, and in a build that is not
# the static one, or without the second build.
#   mcpb_test.sh <source-dir> <build-dir> <static ON|OFF>
set -euo pipefail
source="$1" build="$2" static="$3"
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$static" != ON ]; then
  echo "SKIPPED: the bundle is made from the static build; this one links the programs dynamically"
  exit 77
fi

. "$source/tests/rebuild_env.sh"
rebuild_init "$build"

work="$(mktemp -d)"
backend_pid=""
cleanup() {
  if [ -n "$backend_pid" ]; then kill "$backend_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

status=0
"$source/packaging/mcpb.sh" "$build" "$work/out" 2>"$work/mcpb.err" || status=$?
if [ "$status" -eq 77 ]; then
  echo "SKIPPED: $(cat "$work/mcpb.err")"
  exit 77
fi
[ "$status" -eq 0 ] || fail "packaging/mcpb.sh ended with status $status: $(cat "$work/mcpb.err")"
bundles=("$work"/out/*.mcpb)
bundle="${bundles[0]}"
[ -f "$bundle" ] || fail "no bundle in $work/out"
# The second checkout's script with the bundle tool already fetched.
mkdir -p "$REBUILD_BUILD/tools"
rm -rf "$REBUILD_BUILD/tools/mcpb"
cp -a "$build/tools/mcpb" "$REBUILD_BUILD/tools/mcpb"
if [ -n "$REBUILD_USER" ]; then chown -R "$REBUILD_USER:" "$REBUILD_BUILD/tools"; fi
rebuilder_dir "$work/again"
as_rebuilder "$REBUILD_SOURCE/packaging/mcpb.sh" "$REBUILD_BUILD" "$work/again" >/dev/null 2>"$work/again.err" ||
  fail "mcpb.sh of the second checkout failed: $(cat "$work/again.err")"
cmp -s "$bundle" "$work/again/${bundle##*/}" ||
  fail "the two checkouts gave different bundles:"$'\n'"$(diff <(unzip -Zl "$bundle") <(unzip -Zl "$work/again/${bundle##*/}"))"
echo "${bundle##*/}: the same bytes from both checkouts, sha256 $(sha256sum <"$bundle" | cut -c1-16)… ($(($(stat -c %s "$bundle") / 1024)) KiB)"
(cd "$work/out" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not verify"

# Exactly these entries, the program executable, nothing of the build tree.
# Each with the commit's time (UTC, zip's two-second steps), in name order.
epoch="$(git -C "$source" log -1 --format=%ct 2>/dev/null || echo "${SOURCE_DATE_EPOCH:?}")"
python3 - "$bundle" "$epoch" <<'PY' || exit 1
import sys, time, zipfile
infos = zipfile.ZipFile(sys.argv[1]).infolist()
entries = {i.filename: (i.external_attr >> 16) & 0o777 for i in infos}
want = {"manifest.json": 0o644, "server/halvoro-mcp": 0o755, "README.md": 0o644,
        "LICENSE": 0o644, "copyright": 0o644}
if entries != want:
    sys.exit(f"FAIL: the bundle holds {sorted(entries.items())}, not {sorted(want.items())}")
t = time.gmtime(int(sys.argv[2]))
stamp = (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec // 2 * 2)
times = {i.filename: i.date_time for i in infos if i.date_time != stamp}
if times:
    sys.exit(f"FAIL: entries not stamped with the commit's time {stamp}: {times}")
names = [i.filename for i in infos]
if names != sorted(names):
    sys.exit(f"FAIL: entries not in name order: {names}")
PY

mkfifo "$work/backend.out"
"$build/devbackend/halvoro-devbackend" >"$work/backend.out" &
backend_pid=$!
IFS= read -r addr <"$work/backend.out"
version="$("$build/cmd/mcp/halvoro-mcp" -version | cut -d' ' -f2)"
node "$source/tests/mcpb_check.mjs" "$bundle" "$build/tools/mcpb" "$work" "$version" "$addr"

"$source/packaging/server-json.sh" "$build" "$work/out" >/dev/null
. "$source/packaging/release.env"
python3 "$source/tests/server_json_check.py" "$work/out/server.json" --bundle "$bundle" \
  --program "$build/cmd/mcp/halvoro-mcp" --name "$HALVORO_SERVER_NAME" --version "$version" --image "$HALVORO_IMAGE"
