#!/usr/bin/env bash
# Builds the container image with packaging/image.sh into a directory of its
# own, twice (the same bytes both times), and checks it from outside, since
# containers cannot be started here (crun cannot set RLIMIT_NPROC in this
# sandbox): tests/image_check.py reads
# the OCI archive (name, labels, user, port, entry point, exactly the files
# it should hold) and unpacks its root file system; then the program runs
# from that file system under chroot, as the image's user, with an empty
# environment like a container's: once over standard input and output
# against the sample backend, once over HTTP. The image tool must load the
# archive too. Exits 77 (skipped) without podman or buildah, without the
# rights to build an image or to chroot, off x86-64, and in a build that is
# not the static one.
#   image_test.sh <source-dir> <build-dir> <static ON|OFF>
set -euo pipefail
source="$1" build="$2" static="$3"
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

command -v podman >/dev/null || command -v buildah >/dev/null ||
  skip "neither podman nor buildah is installed (scripts/install-deps installs buildah)"
[ "$static" = ON ] || skip "the image is made from the static build; this one links the programs dynamically"
[ "$(uname -m)" = x86_64 ] || skip "the image's expected contents are written for x86-64"
tool=podman
command -v podman >/dev/null || tool=buildah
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

work="$(mktemp -d)"
backend_pid="" http_pid=""
cleanup() {
  for pid in $http_pid $backend_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$source/packaging/image.sh" "$build" "$work/out" || fail "packaging/image.sh failed"
archive=("$work"/out/*.oci.tar)
[ -f "${archive[0]}" ] || fail "no OCI archive in $work/out"
# The same commit, the same archive (the image's digest included).
(umask 077 && "$source/packaging/image.sh" "$build" "$work/again") >/dev/null || fail "the second image.sh failed"
cmp -s "${archive[0]}" "$work/again/${archive[0]##*/}" || fail "two builds gave different archives"

. "$source/packaging/release.env"
line="$("$build/cmd/mcp/halvoro-mcp" -version)"
version="$(sed -n 's/^halvoro-mcp \([^ ]*\).*/\1/p' <<<"$line")"
revision="$(sed -n 's/.*(git \(.*\))$/\1/p' <<<"$line")"
rootfs="$work/rootfs"
mkdir "$rootfs"
python3 "$source/tests/image_check.py" "${archive[0]}" "$rootfs" "$version" "$revision" \
  "$HALVORO_IMAGE" "$HALVORO_SERVER_NAME" "$HALVORO_SOURCE_URL" "$HALVORO_LICENSE"

# The tool that built it loads it again, under its name (podman load does
# the same).
store=(--root "$work/storage" --runroot "$work/run" --storage-driver vfs)
"$tool" "${store[@]}" pull -q "oci-archive:${archive[0]}" >"$work/pull.log" 2>&1 ||
  fail "$tool cannot load the archive: $(cat "$work/pull.log")"
"$tool" "${store[@]}" images --noheading | awk '{ print $1 ":" $2 }' | grep -qxF "$HALVORO_IMAGE:$version" ||
  fail "$tool loaded the archive under another name: $("$tool" "${store[@]}" images)"
if [ "$(id -u)" -ne 0 ]; then "$tool" unshare rm -rf "$work/storage" 2>/dev/null || true; fi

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
