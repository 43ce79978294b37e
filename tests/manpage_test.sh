#!/usr/bin/env bash
# The manual page keeps up with the program: every flag that `halvoro-mcp -h`
# lists has an entry of its own under OPTIONS, every HALVORO_ and OTEL_ variable the
# sources read has one under ENVIRONMENT, and mandoc (when installed) finds
# nothing to complain about.
#   manpage_test.sh <halvoro-mcp> <manual page> <source dir>
set -euo pipefail
mcp="$1" page="$2" src="$3"
fail=0

# An entry is the line after .TP: `.B \-name`, `.BI \-name " arg"`, ...
entries="$(awk 'prev == ".TP" { print } { prev = $0 }' "$page" |
  sed -E 's/^\.[BI]+ +//; s/\\-/-/g; s/[ "].*//')"

flags="$("$mcp" -h 2>&1 >/dev/null | sed -nE 's/^  (-[a-z][a-z-]*)( .*)?$/\1/p')"
[ -n "$flags" ] || { echo "FAIL: no flags in the -h listing" >&2; exit 1; }
for flag in $flags; do
  if ! grep -qxF -- "$flag" <<<"$entries"; then
    echo "FAIL: $flag (listed by -h) has no entry in $page" >&2
    fail=1
  fi
done

vars="$(grep -rhoE '"(HALVORO|OTEL)_[A-Z_]+"' "$src/cmd" "$src/internal" \
  --include='*.cc' --include='*.h' --exclude='*_test.cc' | tr -d '"' | sort -u)"
for var in $vars; do
  if ! grep -qxF -- "$var" <<<"$entries"; then
    echo "FAIL: $var (read by the program) has no entry in $page" >&2
    fail=1
  fi
done

if command -v mandoc >/dev/null; then
  if lint="$(mandoc -T lint "$page" 2>&1)"; [ -n "$lint" ]; then
    echo "FAIL: mandoc -T lint:" >&2
    echo "$lint" >&2
    fail=1
  fi
fi

[ "$fail" -eq 0 ] && echo "$(wc -w <<<"$flags") flags and $(wc -w <<<"$vars") variables documented"
exit "$fail"
