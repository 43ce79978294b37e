# Sourced by the tests that compare a release form with the one made from a
# second checkout (rebuild_test.sh makes it; dist, image and mcpb use it):
#   rebuild_init <build-dir>   sets REBUILD_ROOT, REBUILD_SOURCE (the second checkout) and
#                              REBUILD_BUILD (its build folder), or exits 77
#                              when rebuild_test.sh did not make them
#   as_rebuilder <command>...  runs a command as the second build did: as
#                              another user where this one is root, with
#                              umask 077, another time zone and locale
#   rebuilder_dir <dir>        makes <dir>, writable by that user
#   as_owner <command>...      runs a command of this user in the second
#                              checkout, which git would refuse as owned by
#                              another
# The second checkout lies in another folder at another depth, with its
# build folder outside it, where the first lies beside its sources.

rebuild_root() { echo "$1/rebuild"; }

REBUILD_USER=""
if [ "$(id -u)" -eq 0 ]; then REBUILD_USER=nobody; fi

# rebuild_paths <build-dir>: the three names, without checking anything.
rebuild_paths() {
  REBUILD_ROOT="$(rebuild_root "$1")"
  REBUILD_SOURCE="$REBUILD_ROOT/a-second-checkout-in-a-folder-with-a-longer-name/halvoro-mcp"
  REBUILD_BUILD="$REBUILD_ROOT/elsewhere/out"
}

rebuild_init() {
  rebuild_paths "$1"
  if [ ! -f "$REBUILD_ROOT/done" ]; then
    echo "SKIPPED: no second build to compare with ($(cat "$REBUILD_ROOT/skipped" 2>/dev/null || echo "rebuild_test.sh did not run"))"
    exit 77
  fi
}

as_rebuilder() {
  local as=()
  if [ -n "$REBUILD_USER" ]; then
    as=(setpriv --reuid="$REBUILD_USER" --regid="$(id -g "$REBUILD_USER")" --clear-groups)
  fi
  (umask 077 && cd / && env HOME="$REBUILD_ROOT/home" TZ=Pacific/Chatham LC_ALL=C.UTF-8 \
    "${as[@]}" "$@")
}

# (and its parent, a mktemp folder, open to that user).
rebuilder_dir() {
  mkdir -p "$1"
  chmod 0755 "$(dirname "$1")"
  if [ -n "$REBUILD_USER" ]; then chown "$REBUILD_USER:" "$1"; fi
}

as_owner() {
  GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0="$REBUILD_SOURCE" "$@"
}
