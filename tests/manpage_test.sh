#!/usr/bin/env bash
# The manual page and the README keep up with the program: every flag that
# `halvoro-mcp -h` lists and every variable of its environment section has
# an entry of its own in the manual page (OPTIONS, ENVIRONMENT) and is named
# in the README; every HALVORO_ and OTEL_ variable the sources name has a
# manual-page entry too, and a HALVORO_ one is a flag's or listed by -h (no
# variable is read outside the two tables); and mandoc (when installed)
# finds nothing to complain about.
#   manpage_test.sh <halvoro-mcp> <manual page> <source dir>
set -euo pipefail
mcp="$1" page="$2" src="$3"
readme="$src/README.md"
fail=0

# An entry is the line after .TP: `.B \-name`, `.BI \-name " arg"`, ...
entries="$(awk 'prev == ".TP" { print } { prev = $0 }' "$page" |
  sed -E 's/^\.[BI]+ +//; s/\\-/-/g; s/[ "].*//')"

usage="$("$mcp" -h 2>&1 >/dev/null)"
flags="$(sed -nE 's/^  (-[a-z][a-z-]*)( .*)?$/\1/p' <<<"$usage")"
[ -n "$flags" ] || { echo "FAIL: no flags in the -h listing" >&2; exit 1; }
env_only="$(sed -nE 's/^  ([A-Z][A-Z0-9_]*)$/\1/p' <<<"$usage")"
[ -n "$env_only" ] || { echo "FAIL: no variables in the -h listing" >&2; exit 1; }

for name in $flags $env_only; do
  if ! grep -qxF -- "$name" <<<"$entries"; then
    echo "FAIL: $name (listed by -h) has no entry in $page" >&2
    fail=1
  fi
  if ! grep -qF -- "\`$name\`" "$readme"; then
    echo "FAIL: $name (listed by -h) is not named in $readme" >&2
    fail=1
  fi
done

# The flags' own variables, from their table.
flag_vars="$(grep -oE '\.variable = "HALVORO_[A-Z_]+"' "$src/cmd/mcp/startup_settings.cc" |
  sed -E 's/.*"(.*)"/\1/' | sort -u)"
vars="$(grep -rhoE '"(HALVORO|OTEL)_[A-Z_]+"' "$src/cmd" "$src/internal" \
  --include='*.cc' --include='*.h' --exclude='*_test.cc' | tr -d '"' | sort -u)"
for var in $vars; do
  if ! grep -qxF -- "$var" <<<"$entries"; then
    echo "FAIL: $var (read by the program) has no entry in $page" >&2
    fail=1
  fi
  case "$var" in
  HALVORO_*)
    if ! grep -qxF -- "$var" <<<"$flag_vars"$'\n'"$env_only"; then
      echo "FAIL: $var is read, but neither a flag's nor listed by -h" >&2
      fail=1
    fi
    ;;
  esac
done

if command -v mandoc >/dev/null; then
  if lint="$(mandoc -T lint "$page" 2>&1)"; [ -n "$lint" ]; then
    echo "FAIL: mandoc -T lint:" >&2
    echo "$lint" >&2
    fail=1
  fi
fi

[ "$fail" -eq 0 ] && echo "$(wc -w <<<"$flags") flags, $(wc -w <<<"$env_only") variables without a flag and $(wc -w <<<"$vars") variables in all documented"
exit "$fail"
