#!/usr/bin/env bash
# Makes the release archive twice (packaging/dist.sh) into directories of
# its own, the second time with another umask, time zone and locale and
# with the build's files touched, and requires the same bytes. Then checks
# what a user gets: exactly the listed entries, owned by 0:0 with the
# commit's time, programs stripped and runnable once unpacked into a prefix,
# and a SHA256SUMS that verifies. Exits 77 (skipped) in a build that is not
# the static one the archive is made from.
#   dist_test.sh <source-dir> <build-dir> <static ON|OFF>
set -euo pipefail
source="$1" build="$2" static="$3"
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$static" != ON ]; then
  echo "SKIPPED: the archive is made from the static build; this one links the programs dynamically"
  exit 77
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$source/packaging/dist.sh" "$build" "$work/a" >/dev/null || fail "the first dist.sh failed"
touch "$build/cmd/mcp/halvoro-mcp" "$build/devbackend/halvoro-devbackend" "$build/packaging/"*.gz
(umask 077 && TZ=Pacific/Chatham LC_ALL=C.UTF-8 "$source/packaging/dist.sh" "$build" "$work/b") >/dev/null ||
  fail "the second dist.sh failed"

archives=("$work"/a/halvoro-mcp-*-linux-*.tar.gz)
archive="${archives[0]}"
[ -f "$archive" ] || fail "no archive in $work/a"
name="$(basename "$archive" .tar.gz)"
cmp -s "$archive" "$work/b/$name.tar.gz" ||
  fail "two runs gave different archives:"$'\n'"$(diff <(tar tvzf "$archive") <(tar tvzf "$work/b/$name.tar.gz"))"
cmp -s "$work/a/SHA256SUMS" "$work/b/SHA256SUMS" || fail "two runs gave different SHA256SUMS"
(cd "$work/a" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not verify"
grep -qE "^[0-9a-f]{64}  $name\.tar\.gz\$" "$work/a/SHA256SUMS" || fail "SHA256SUMS lacks $name.tar.gz"

version="$("$build/cmd/mcp/halvoro-mcp" -version | cut -d' ' -f2)"
[ "$name" = "halvoro-mcp-$version-linux-$(dpkg --print-architecture)" ] || fail "archive named $name"

# Every entry: "mode owner/group mtime path"; the time is the commit's.
epoch="$(git -C "$source" log -1 --format=%ct 2>/dev/null || echo "${SOURCE_DATE_EPOCH:?}")"
want="$(awk -v n="$name" '{ print $1, "0/0", ($2 == "." ? n : n "/" $2) }' <<'EOF' | sort
drwxr-xr-x .
drwxr-xr-x bin
-rwxr-xr-x bin/halvoro-devbackend
-rwxr-xr-x bin/halvoro-mcp
drwxr-xr-x share
drwxr-xr-x share/doc
drwxr-xr-x share/doc/halvoro-mcp
-rw-r--r-- share/doc/halvoro-mcp/CHANGELOG.md
-rw-r--r-- share/doc/halvoro-mcp/LICENSE
-rw-r--r-- share/doc/halvoro-mcp/README.md
-rw-r--r-- share/doc/halvoro-mcp/copyright
-rw-r--r-- share/doc/halvoro-mcp/guardrails.policy
drwxr-xr-x share/man
drwxr-xr-x share/man/man1
-rw-r--r-- share/man/man1/halvoro-devbackend.1.gz
-rw-r--r-- share/man/man1/halvoro-mcp.1.gz
EOF
)"
got="$(TZ=UTC tar --numeric-owner -tvzf "$archive" |
  awk -v e="$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M')" '{
    t = $4 " " $5; if (t != e) print "time " t " of " $6; print $1, $2, $6 }' | sed 's#/$##' | sort)"
[ "$got" = "$want" ] || fail "the archive's entries differ from the list:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"

# Unpacked into a prefix, as the README says.
prefix="$work/prefix"
mkdir "$prefix"
tar -xzf "$archive" -C "$prefix" --strip-components=1
for prog in halvoro-mcp halvoro-devbackend; do
  if readelf -S "$prefix/bin/$prog" | grep -q '\.symtab'; then fail "$prog is not stripped"; fi
done
"$prefix/bin/halvoro-mcp" -version | grep -q "^halvoro-mcp $version" || fail "the unpacked program does not run"
cmp -s "$prefix/share/doc/halvoro-mcp/CHANGELOG.md" "$source/CHANGELOG.md" || fail "CHANGELOG.md differs from the source's"
gzip -t "$prefix"/share/man/man1/*.gz || fail "a manual page is not gzip"
echo "$name.tar.gz: the same bytes twice ($(($(stat -c %s "$archive") / 1024)) KiB), $(wc -l <<<"$got") entries as listed"
