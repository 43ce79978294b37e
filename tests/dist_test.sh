#!/usr/bin/env bash
# Makes the release archive (packaging/dist.sh) from this build and, with
# the second checkout's own script, from the second build
# (tests/rebuild_test.sh: another folder, another user, umask, time zone and
# locale) into directories of their own, and requires the same bytes. Then
# checks what a user gets: exactly the listed entries, owned by 0:0 with the
# commit's time, programs stripped and runnable once unpacked, and a
# SHA256SUMS that verifies; last, the README's install command run against
# a prefix laid out like Debian's /usr/local (folders 2775 root:staff) must
# leave those folders as they were. Exits 77 (skipped) in a build that is not
# the static one the archive is made from, or without the second build.
#   dist_test.sh <source-dir> <build-dir> <static ON|OFF>
set -euo pipefail
source="$1" build="$2" static="$3"
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$static" != ON ]; then
  echo "SKIPPED: the archive is made from the static build; this one links the programs dynamically"
  exit 77
fi
. "$source/tests/rebuild_env.sh"
rebuild_init "$build"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$source/packaging/dist.sh" "$build" "$work/a" >/dev/null || fail "the first dist.sh failed"
rebuilder_dir "$work/b"
as_rebuilder "$REBUILD_SOURCE/packaging/dist.sh" "$REBUILD_BUILD" "$work/b" >/dev/null ||
  fail "dist.sh of the second checkout failed"

archives=("$work"/a/halvoro-mcp-*-linux-*.tar.gz)
archive="${archives[0]}"
[ -f "$archive" ] || fail "no archive in $work/a"
name="$(basename "$archive" .tar.gz)"
cmp -s "$archive" "$work/b/$name.tar.gz" ||
  fail "the two checkouts gave different archives:"$'\n'"$(diff <(tar tvzf "$archive") <(tar tvzf "$work/b/$name.tar.gz"))"
cmp -s "$work/a/SHA256SUMS" "$work/b/SHA256SUMS" || fail "the two checkouts gave different SHA256SUMS"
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

# Unpacked as the README says, into a prefix laid out like Debian's
# /usr/local: its folders (setgid, group staff, writable by the group) must
# stay as they were, the new ones get the archive's 0755.
command="$(grep -E '^ *sudo tar -xzf halvoro-mcp-[^ ]*\.tar\.gz -C /usr/local ' "$source/README.md")" ||
  fail "the README shows no tar command that unpacks into /usr/local"
read -r -a words <<<"$command"
[ "${words[0]}" = sudo ] && [ "${words[2]}" = -xzf ] && [ "${words[4]}" = -C ] || fail "unexpected: $command"
words[3]="$archive" words[5]="$work/usr/local"
prefix="$work/usr/local"
group=root
if [ "$(id -u)" -eq 0 ] && getent group staff >/dev/null; then group=staff; fi
for d in "" bin share share/man share/man/man1 share/doc; do
  mkdir -p "$prefix/$d"
  chgrp "$group" "$prefix/$d"
  chmod 2775 "$prefix/$d"
done
layout() { (cd "$prefix" && find bin share -maxdepth 2 -type d -printf '%m %g %p\n' | sort); }
before="$(layout)"
"${words[@]:1}" || fail "${words[*]:1} failed"
after="$(layout | grep -v ' share/doc/halvoro-mcp$')"
[ "$after" = "$before" ] || fail "unpacking changed the prefix's folders:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"
[ "$(stat -c %a "$prefix/share/doc/halvoro-mcp")" = 755 ] || fail "share/doc/halvoro-mcp is not 0755"
for prog in halvoro-mcp halvoro-devbackend; do
  if readelf -S "$prefix/bin/$prog" | grep -q '\.symtab'; then fail "$prog is not stripped"; fi
done
"$prefix/bin/halvoro-mcp" -version | grep -q "^halvoro-mcp $version" || fail "the unpacked program does not run"
"$prefix/bin/halvoro-devbackend" -version | grep -q "^halvoro-devbackend $version" ||
  fail "the unpacked sample backend does not run"
cmp -s "$prefix/share/doc/halvoro-mcp/CHANGELOG.md" "$source/CHANGELOG.md" || fail "CHANGELOG.md differs from the source's"
gzip -t "$prefix"/share/man/man1/*.gz || fail "a manual page is not gzip"
echo "$name.tar.gz: the same bytes from both checkouts, sha256 $(sha256sum <"$archive" | cut -c1-16)… ($(($(stat -c %s "$archive") / 1024)) KiB), $(wc -l <<<"$got") entries as listed"
echo "unpacked as the README says: the prefix's folders kept their mode and group ($(head -1 <<<"$before" | cut -d' ' -f1,2))"
