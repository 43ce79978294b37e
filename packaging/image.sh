#!/usr/bin/env bash
# Builds the container image of halvoro-mcp from a static build with buildah
# (scripts/install-deps installs it; one tool, so that the image's bytes do
# not depend on which of several is installed) and saves it as an OCI
# archive:
#   <out-dir>/halvoro-mcp-<version>-linux-<arch>.oci.tar   (and SHA256SUMS)
# tagged <HALVORO_IMAGE>:<version> (packaging/release.env). The image holds
# only the files listed below, runs as user 65532, speaks MCP on standard
# input and output unless given -http. The same commit gives the same bytes,
# wherever the checkout lies. It is built in a storage of its own under
# /tmp (a short path whatever the checkout's: the tools limit the length of
# their run folder), removed afterwards, so the machine's image store is
# left as it was; load the archive with `podman load -i FILE`.
#   image.sh <build-dir> <out-dir>
set -euo pipefail
. "$(dirname "$0")/common.sh"
[ $# -eq 2 ] || die "usage: image.sh <build-dir> <out-dir>"
build="$1" out="$2"
release_init "$build"

tool=buildah
command -v "$tool" >/dev/null || die "buildah is not installed (scripts/install-deps installs it)"
roots=/etc/ssl/certs/ca-certificates.crt
[ -s "$roots" ] || die "$roots is missing: install Debian's ca-certificates"
[ -n "$MULTIARCH" ] || die "gcc -print-multiarch names no library folder"

mkdir -p "$out"
out="$(cd "$out" && pwd)"
work="$(mktemp -d /tmp/halvoro-image.XXXXXX)"
# A rootless build leaves files owned by other ids in its storage: only
# the tool's own namespace may remove them.
remove_work() {
  if [ -d "$work/storage" ] && [ "$(id -u)" -ne 0 ]; then
    "$tool" unshare rm -rf "$work/storage" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap remove_work EXIT
mkdir -p "$work/context/rootfs"
stage_install "$build" "$work/install"
root="$work/context/rootfs"
lib="usr/lib/$MULTIARCH"

# put <mode> <source> <path in the image>
put() {
  install -D -m "$1" "$2" "$root/$3"
}
put 0755 "$work/install/usr/bin/halvoro-mcp" usr/bin/halvoro-mcp

# The C library's files the program names, at their Debian places, and the
# program interpreter as the link the kernel looks for.
interp="$(readelf -l "$MCP" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')"
[ -n "$interp" ] || die "no program interpreter in $MCP"
needed="$(readelf -d "$MCP" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
for name in $needed; do
  if [ "$name" = "${interp##*/}" ]; then
    path="$interp"
  else
    path="$(ldd "$MCP" | awk -v n="$name" '$1 == n && $2 == "=>" { print $3 }')"
  fi
  [ -n "$path" ] && [ -e "$path" ] || die "cannot find $name, which ${MCP##*/} needs"
  put 0755 "$(readlink -f "$path")" "$lib/$name"
done
mkdir -p "$root$(dirname "$interp")"
ln -s "/$lib/${interp##*/}" "$root$interp"

put 0644 "$roots" etc/ssl/certs/ca-certificates.crt
printf '%s\n' 'root:x:0:0:root:/root:/sbin/nologin' \
  'halvoro:x:65532:65532:halvoro-mcp:/nonexistent:/sbin/nologin' >"$work/passwd"
printf '%s\n' 'root:x:0:' 'halvoro:x:65532:' >"$work/group"
# Host names from /etc/hosts first, then DNS (the runtime supplies both files).
printf '%s\n' 'passwd: files' 'group: files' 'hosts: files dns' >"$work/nsswitch.conf"
put 0644 "$work/passwd" etc/passwd
put 0644 "$work/group" etc/group
put 0644 "$work/nsswitch.conf" etc/nsswitch.conf

# What the image redistributes, with its licences: the program (and the
# libraries linked into it), the C library, the CA roots.
put 0644 "$work/install/usr/share/doc/halvoro-mcp/copyright" usr/share/doc/halvoro-mcp/copyright
for pkg in libc6 ca-certificates; do
  [ -f "/usr/share/doc/$pkg/copyright" ] || die "/usr/share/doc/$pkg/copyright is missing"
  put 0644 "/usr/share/doc/$pkg/copyright" "usr/share/doc/$pkg/copyright"
done

find "$root" -type d -exec chmod 0755 {} +
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

ref="$HALVORO_IMAGE:$VERSION"
archive="$out/halvoro-mcp-$VERSION-linux-$ARCH.oci.tar"
storage=(--root "$work/storage" --runroot "$work/run" --storage-driver vfs)
created="$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)"
"$tool" "${storage[@]}" build --quiet --timestamp "$SOURCE_DATE_EPOCH" \
  --build-arg VERSION="$VERSION" --build-arg REVISION="$REVISION" \
  --build-arg CREATED="$created" --build-arg SOURCE_URL="$HALVORO_SOURCE_URL" \
  --build-arg LICENSE="$HALVORO_LICENSE" --build-arg SERVER_NAME="$HALVORO_SERVER_NAME" \
  -f "$packaging_dir/Containerfile" -t "$ref" "$work/context" >"$work/build.log" 2>&1 ||
  die "$tool build failed:"$'\n'"$(cat "$work/build.log")"
# The OCI layout as a folder, then packed here: the tool's own archive
# would stamp its entries with the time of packing, and the same commit
# should give the same archive.
"$tool" "${storage[@]}" push --quiet "$ref" "oci:$work/layout:$ref" >"$work/push.log" 2>&1 ||
  die "$tool push failed:"$'\n'"$(cat "$work/push.log")"
(cd "$work/layout" && LC_ALL=C tar --sort=name --format=ustar --owner=0 --group=0 --numeric-owner \
  --mode=u=rwX,go=rX --mtime="@$SOURCE_DATE_EPOCH" -cf "$work/archive.tar" blobs index.json oci-layout) ||
  die "cannot pack the OCI layout"
mv "$work/archive.tar" "$archive"

write_sums "$out"
size="$(du -k "$root" | tail -1 | cut -f1)"
echo "image $ref ($tool): $archive, $(($(stat -c %s "$archive") / 1024)) KiB ($((size / 1024)) MiB unpacked)"
