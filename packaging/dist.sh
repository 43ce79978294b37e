#!/usr/bin/env bash
# Makes the release archive of a static build, and the SHA256SUMS beside it:
#   <out-dir>/halvoro-mcp-<version>-linux-<arch>.tar.gz
#   <out-dir>/SHA256SUMS   (every release file in <out-dir>: archive, bundle, image)
# The archive holds one folder, laid out like an installation prefix:
#   halvoro-mcp-<version>-linux-<arch>/bin/halvoro-mcp, bin/halvoro-devbackend (stripped)
#   .../share/man/man1/halvoro-mcp.1.gz, halvoro-devbackend.1.gz
#   .../share/doc/halvoro-mcp/README.md, LICENSE, CHANGELOG.md, copyright, guardrails.policy
# so that `tar -xzf FILE -C /usr/local --strip-components=1 --no-overwrite-dir`
# installs it (the last option leaves the prefix's existing folders as they are).
# The same commit gives the same bytes: every entry has the commit's time
# (SOURCE_DATE_EPOCH when set), owner 0:0, mode 0755 or 0644, and the
# entries are sorted by name; gzip stores no name or time.
#   dist.sh <build-dir> <out-dir>
set -euo pipefail
. "$(dirname "$0")/common.sh"
[ $# -eq 2 ] || die "usage: dist.sh <build-dir> <out-dir>"
build="$1" out="$2"
release_init "$build"

mkdir -p "$out"
out="$(cd "$out" && pwd)"
name="halvoro-mcp-$VERSION-linux-$ARCH"
work="$out/.dist-work"
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"
stage_install "$build" "$work/install"

top="$work/tree/$name"
doc="$top/share/doc/halvoro-mcp"
mkdir -p "$top/bin" "$top/share/man/man1" "$doc"
cp "$work/install/usr/bin/halvoro-mcp" "$work/install/usr/bin/halvoro-devbackend" "$top/bin/"
cp "$work/install/usr/share/man/man1/"*.1.gz "$top/share/man/man1/"
cp "$work/install/usr/share/doc/halvoro-mcp/"{README.md,copyright,guardrails.policy} "$doc/"
cp "$source_dir/LICENSE" "$source_dir/CHANGELOG.md" "$doc/"

# Modes and times as stated above, whatever the umask and the files' own.
find "$top" -type d -exec chmod 0755 {} +
find "$top" -type f -exec chmod 0644 {} +
chmod 0755 "$top/bin/"*
find "$top" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

archive="$out/$name.tar.gz"
(cd "$work/tree" && LC_ALL=C tar --sort=name --format=ustar --owner=0 --group=0 --numeric-owner \
  --mtime="@$SOURCE_DATE_EPOCH" -cf - "$name") | gzip -9 -n >"$work/archive.tar.gz"
mv "$work/archive.tar.gz" "$archive"

write_sums "$out"
echo "archive: $archive, $(($(stat -c %s "$archive") / 1024)) KiB; checksums in $out/SHA256SUMS"
