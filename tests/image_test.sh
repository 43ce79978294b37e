#!/usr/bin/env bash
# Builds the container image with packaging/image.sh from this build and,
# with the second checkout's own script, from the second build
# (tests/rebuild_test.sh), and requires the same bytes. Then checks it from
# outside: tests/image_check.py reads the OCI archive (name, labels, user,
# port, entry point, exactly the files it should hold) and unpacks its root
# file system; the program runs from that file system under chroot, as the
# image's user, with an empty environment like a container's: once over
# standard input and output against the sample backend, once over HTTP
# (tests/container_test.sh starts it as a real container where the machine
# allows). buildah must load the archive too. The archive is left in
# <image-dir> for the container and kube tests. Exits 77 (skipped) without
# buildah, without the rights to build an image or to chroot, off x86-64,
# in a build that is not the static one, and without the second build.
#   image_test.sh <source-dir> <build-dir> <static ON|OFF> <image-dir>
set -euo pipefail
source="$1" build="$2" static="$3" keep="$4"
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$keep"
tool=buildah
command -v buildah >/dev/null || skip "buildah is not installed (scripts/install-deps installs it)"
[ "$static" = ON ] || skip "the image is made from the static build; this one links the programs dynamically"
[ "$(uname -m)" = x86_64 ] || skip "the image's expected contents are written for x86-64"
if [ "$(id -u)" -ne 0 ] && ! "$tool" unshare true 2>/dev/null; then
  skip "$tool cannot build without root here (no subordinate ids for $(id -un) in /etc/subuid?)"
fi
chroot="$(command -v chroot || echo /usr/sbin/chroot)"
if [ "$(id -u)" -eq 0 ]; then
  as_image_user=("$chroot" --userspec=65532:65532)
elif unshare -r true 2>/dev/null; then
  as_image_user=("$(command -v unshare)" -r "$chroot") # the image's user cannot be taken here
else
  skip "chroot needs root or unprivileged user namespaces"
fi
. "$source/tests/rebuild_env.sh"
rebuild_init "$build"

work="$(mktemp -d)"
backend_pid="" http_pid=""
cleanup() {
  for pid in $http_pid $backend_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$(id -u)" -ne 0 ] && [ -d "$work/storage" ]; then "$tool" unshare rm -rf "$work/storage" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$source/packaging/image.sh" "$build" "$work/out" >"$work/image.log" 2>&1 ||
  fail "packaging/image.sh failed: $(cat "$work/image.log")"
archive=("$work"/out/*.oci.tar)
[ -f "${archive[0]}" ] || fail "no OCI archive in $work/out"
# The same commit, the same archive (the image's digest included). buildah
# needs root or subordinate ids, which the second build's user lacks: the
# second checkout's script runs as this user, with the other umask, time
# zone and locale.
(umask 077 && cd / && TZ=Pacific/Chatham LC_ALL=C.UTF-8 \
  as_owner "$REBUILD_SOURCE/packaging/image.sh" "$REBUILD_BUILD" "$work/again") >"$work/again.log" 2>&1 ||
  fail "image.sh of the second checkout failed: $(cat "$work/again.log")"
cmp -s "${archive[0]}" "$work/again/${archive[0]##*/}" || fail "the two checkouts gave different image archives"
echo "${archive[0]##*/}: the same bytes from both checkouts, sha256 $(sha256sum <"${archive[0]}" | cut -c1-16)…"
sed -n 's/^image //p' "$work/image.log"

. "$source/packaging/release.env"
line="$("$build/cmd/mcp/halvoro-mcp" -version)"
version="$(sed -n 's/^halvoro-mcp \([^ ]*\).*/\1/p' <<<"$line")"
revision="$(sed -n 's/.*(git \(.*\))$/\1/p' <<<"$line")"
rootfs="$work/rootfs"
mkdir "$rootfs"
python3 "$source/tests/image_check.py" "${archive[0]}" "$rootfs" "$version" "$revision" \
  "$HALVORO_IMAGE" "$HALVORO_SERVER_NAME" "$HALVORO_SOURCE_URL" "$HALVORO_LICENSE"

# The tool that built it loads it again, under its name (podman load does
# the same: tests/container_test.sh).
store=(--root "$work/storage" --runroot "$work/run" --storage-driver vfs)
"$tool" "${store[@]}" pull -q "oci-archive:${archive[0]}" >"$work/pull.log" 2>&1 ||
  fail "$tool cannot load the archive: $(cat "$work/pull.log")"
"$tool" "${store[@]}" images --noheading | awk '{ print $1 ":" $2 }' | grep -qxF "$HALVORO_IMAGE:$version" ||
  fail "$tool loaded the archive under another name: $("$tool" "${store[@]}" images)"

# in_image <program arguments>: the image's program in its own file system.
in_image() {
  env -i "${as_image_user[@]}" "$rootfs" /usr/bin/halvoro-mcp "$@"
}
[ "$(in_image -version)" = "$line" ] || fail "the image's program says $(in_image -version), the build's $line"

mkfifo "$work/backend.out"
"$build/devbackend/halvoro-devbackend" >"$work/backend.out" &
backend_pid=$!
IFS= read -r addr <"$work/backend.out"

answers="$(
  printf '%s\n' \
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"image-test","version":"1"}}}' \
    '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
    '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tasks_list","arguments":{"project_id":"demo"}}}' |
    in_image -insecure -addr "$addr" 2>"$work/stdio.err"
)" || fail "the stdio session ended with status $?: $(cat "$work/stdio.err")"
grep -F '"id":1,' <<<"$answers" | grep -qF "\"version\":\"$version\"" || fail "no initialize answer in: $answers"
grep -F '"id":2,' <<<"$answers" | grep -qF 'Session expires too early' || fail "no task rows in: $answers"
echo "stdio: initialize and tasks_list answered from the image's file system"

# HTTP as the image serves it (-http 0.0.0.0:8080), on a free loopback port.
# Not through in_image: $! must be the program itself (env and chroot exec it).
env -i "${as_image_user[@]}" "$rootfs" /usr/bin/halvoro-mcp -http 127.0.0.1:0 -insecure -addr "$addr" \
  2>"$work/http.err" &
http_pid=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/.*MCP HTTP listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/http.err")"
  [ -n "$port" ] && break
  kill -0 "$http_pid" 2>/dev/null || fail "-http ended: $(cat "$work/http.err")"
  sleep 0.05
done
[ -n "$port" ] || fail "-http did not say where it listens: $(cat "$work/http.err")"
url="http://127.0.0.1:$port"
body="$(curl -sS --max-time 10 -H 'Authorization: Bearer image-test-token' \
  -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
  -d '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tasks_list","arguments":{"project_id":"demo"}}}' \
  "$url/mcp")" || fail "POST /mcp failed"
grep -qF 'Session expires too early' <<<"$body" || fail "POST /mcp answered: $body"
[ "$(curl -sS --max-time 5 "$url/healthz")" = ok ] || fail "/healthz is not ok"
kill -TERM "$http_pid"
status=0
wait "$http_pid" || status=$?
http_pid=""
[ "$status" -eq 0 ] || fail "-http ended with status $status after SIGTERM: $(cat "$work/http.err")"
echo "http: tools/call and /healthz answered, SIGTERM drained with status 0"
mkdir -p "$keep"
cp "${archive[0]}" "$keep/"
