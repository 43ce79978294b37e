#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR the way `make install` does and
# uses the installed programs: -h, then a short session against the installed
# sample backend with the installed sample policy. With static linking on, the
# installed programs must need nothing but glibc.
#   install_test.sh <build-dir> <static ON|OFF>
set -euo pipefail
build="$1" static="$2"
dest="$(mktemp -d)"
backend_pid=""
cleanup() {
  if [ -n "$backend_pid" ]; then kill "$backend_pid" 2>/dev/null || true; fi
  rm -rf "$dest"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$dest" cmake --install "$build" --prefix /usr/local --strip >/dev/null
bin="$dest/usr/local/bin"
doc="$dest/usr/local/share/doc/halvoro-mcp"
for f in "$bin/halvoro-mcp" "$bin/halvoro-devbackend" "$doc/README.md" "$doc/guardrails.policy"; do
  [ -f "$f" ] || fail "not installed: ${f#"$dest"}"
done

# The lintian override is the package's alone: lintian reads none under /usr/local.
[ ! -e "$dest/usr/local/share/lintian" ] || fail "make install put share/lintian under the prefix"

for prog in halvoro-mcp halvoro-devbackend; do
  if readelf -S "$bin/$prog" | grep -q '\.symtab'; then fail "$prog is not stripped"; fi
  if [ "$static" = ON ]; then
    # Only the C library's own objects and the kernel's vDSO may remain.
    others="$(ldd "$bin/$prog" | grep -Ev '^\s*(linux-vdso|/lib64/ld-linux|lib(c|m|pthread|dl|rt)\.so)' || true)"
    [ -z "$others" ] || fail "$prog needs more than glibc:"$'\n'"$others"
  fi
done

"$bin/halvoro-mcp" -h 2>"$dest/help" || fail "-h ended with status $?"
grep -q "^Usage of $bin/halvoro-mcp:" "$dest/help" || fail "-h printed: $(cat "$dest/help")"

mkfifo "$dest/backend.out"
"$bin/halvoro-devbackend" >"$dest/backend.out" &
backend_pid=$!
IFS= read -r addr <"$dest/backend.out"

# End of input ends the session once the queued calls are answered.
answers="$(
  printf '%s\n' \
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"install-test","version":"1"}}}' \
    '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
    '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tasks_list","arguments":{"project_id":"demo"}}}' \
    '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"guardrail_check","arguments":{"action_type":"deploy.production","resource":"web"}}}' |
    HALVORO_GUARDRAILS="$doc/guardrails.policy" "$bin/halvoro-mcp" -insecure -addr "$addr" 2>"$dest/stderr"
)" || fail "the session ended with status $?: $(cat "$dest/stderr")"

expect() {  # expect <id> <text the answer holds>
  grep -F "\"id\":$1," <<<"$answers" | grep -qF "$2" || fail "answer $1 lacks $2 in:"$'\n'"$answers"
}
expect 1 '"name":"halvoro","version":"5.2.0"'
expect 2 'Session expires too early'
expect 3 'deny'
echo "installed programs work"
