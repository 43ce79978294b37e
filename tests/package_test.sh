#!/usr/bin/env bash
# Builds the Debian package from the configured, already built tree into a
# temporary directory (not build/package, which `make package` owns) and has
# lintian check it: any error (E:) or warning (W:) fails the test, and so
# does any complaint of groff or mandoc about the manual pages. Exits 77
# (skipped) when lintian or mandoc is missing, and in a build that is not the static
# one the package is made from (sanitizers, HALVORO_STATIC=OFF): such
# programs need the build machine's shared libraries.
#   package_test.sh <source-dir> <build-dir> <static ON|OFF>
set -euo pipefail
source="$1" build="$2" static="$3"

for tool in lintian mandoc; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done
if [ "$static" != ON ]; then
  echo "SKIP: the package is made from the static build; this one links the programs dynamically"
  exit 77
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The manual pages as man(1) formats them, and mandoc's stricter reading.
for page in "$source"/docs/man/*.1; do
  complaints="$(groff -ww -man -z "$page" 2>&1; mandoc -T lint "$page" 2>&1 || true)"
  [ -z "$complaints" ] || fail "${page#"$source"/}:"$'\n'"$complaints"
done

cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$out/cpack.log")"
debs=("$out"/*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no .deb:"$'\n'"$(cat "$out/cpack.log")"
deb="${debs[0]}"

# What a user would miss if the install rules lost them; lintian names
# only some of these.
contents="$(dpkg-deb -c "$deb")"
for path in usr/bin/halvoro-mcp usr/bin/halvoro-devbackend \
            usr/share/man/man1/halvoro-mcp.1.gz usr/share/man/man1/halvoro-devbackend.1.gz \
            usr/share/doc/halvoro-mcp/copyright usr/share/doc/halvoro-mcp/changelog.gz \
            usr/share/doc/halvoro-mcp/README.md usr/share/doc/halvoro-mcp/guardrails.policy \
            usr/share/lintian/overrides/halvoro-mcp; do
  grep -qE " \./$path\$" <<<"$contents" || fail "the package lacks /$path"
done

# lintian on stdout; its notes about running as root go to stderr.
report="$(lintian --no-tag-display-limit "$deb" 2>"$out/lintian.err")" ||
  [ -n "$report" ] || fail "lintian failed:"$'\n'"$(cat "$out/lintian.err")"
bad="$(grep -E '^[EW]: ' <<<"$report" || true)"
[ -z "$bad" ] || fail "lintian reports:"$'\n'"$bad"
echo "lintian: no error, no warning on $(basename "$deb")"
