#!/usr/bin/env bash
# Builds the two programs a second time, from a second checkout of the same
# commit in another folder (tests/rebuild_env.sh names it), as another user,
# with another umask, time zone and locale, and requires the same bytes as
# the first build: the programs as linked, debug information and build-id
# included. The dist, image and mcpb tests then make their release forms
# from this build as well and compare them. Uncommitted changes and new
# files of the checkout are copied over, so that the two builds see the same
# sources. The second build stays in <build-dir>/rebuild, so that the next
# run rebuilds only what changed. Exits 77 (skipped) in a build that is not
# the static one and outside a git checkout.
#   rebuild_test.sh <source-dir> <build-dir> <static ON|OFF> <jobs>
# (HALVORO_JOBS in the environment, as make test sets it, may raise <jobs>.)
set -euo pipefail
source="$1" build="$2" static="$3" jobs="$4"
# make test hands its JOBS on: half of them, and at least <jobs>.
if [[ "${HALVORO_JOBS:-}" =~ ^[0-9]+$ ]] && [ $((HALVORO_JOBS / 2)) -gt "$jobs" ]; then
  jobs=$((HALVORO_JOBS / 2))
fi
. "$(dirname "$0")/rebuild_env.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }
rebuild_paths "$build"
mkdir -p "$REBUILD_ROOT"
rm -f "$REBUILD_ROOT/done" "$REBUILD_ROOT/skipped"
skip() {
  echo "$*" >"$REBUILD_ROOT/skipped"
  echo "SKIPPED: $*"
  exit 77
}
[ "$static" = ON ] || skip "the release forms are made from the static build; this one links the programs dynamically"
commit="$(git -C "$source" rev-parse HEAD 2>/dev/null)" || skip "$source is not a git checkout"

# The second checkout: the same commit, then the first's changes over it.
git=(git -c safe.directory='*' -C "$REBUILD_SOURCE")
if [ -d "$REBUILD_SOURCE/.git" ]; then
  # Only what differs is written again, so that the build after it
  # compiles only what changed.
  # Files whose stat data alone changed are not written again.
  "${git[@]}" update-index -q --refresh >/dev/null || true
  if [ "$("${git[@]}" rev-parse HEAD)" != "$commit" ]; then
    "${git[@]}" fetch -q "$source" "$commit" && "${git[@]}" checkout -q -f --detach "$commit" ||
      fail "cannot bring $REBUILD_SOURCE to $commit"
  fi
  "${git[@]}" ls-files -z -m | (cd "$REBUILD_SOURCE" && xargs -0 -r "${git[@]}" checkout -q --) &&
    "${git[@]}" clean -q -ffdx || fail "cannot clean $REBUILD_SOURCE"
else
  rm -rf "$REBUILD_SOURCE"
  mkdir -p "$(dirname "$REBUILD_SOURCE")"
  git clone -q --no-checkout "$source" "$REBUILD_SOURCE" && "${git[@]}" checkout -q --detach "$commit" ||
    fail "cannot clone $source"
fi
(cd "$source" && git ls-files -z -d | (cd "$REBUILD_SOURCE" && xargs -0 -r rm -f))
(cd "$source" && git ls-files -z -m -o --exclude-standard | xargs -0 -r cp -p --parents -t "$REBUILD_SOURCE" 2>/dev/null || true)
if [ -n "$REBUILD_USER" ]; then
  find "$REBUILD_ROOT" ! -user "$REBUILD_USER" -exec chown -h "$REBUILD_USER:" {} +
  chmod 0755 "$REBUILD_ROOT"
fi
rebuilder_dir "$REBUILD_ROOT/home"
rebuilder_dir "$REBUILD_BUILD"
# Written by every cmake --install, also by the image test, which runs as
# this user: an existing file keeps its owner.
as_rebuilder touch "$REBUILD_BUILD/install_manifest.txt"

# The first build's own settings, as far as they shape the programs.
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
started=$SECONDS
as_rebuilder cmake -S "$REBUILD_SOURCE" -B "$REBUILD_BUILD" -DBUILD_TESTING=OFF -DHALVORO_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" -DCMAKE_CXX_FLAGS="$(cache CMAKE_CXX_FLAGS)" \
  -DHALVORO_REVISION="$(cache HALVORO_REVISION)" >"$REBUILD_ROOT/build.log" 2>&1 &&
  as_rebuilder cmake --build "$REBUILD_BUILD" -j "$jobs" --target halvoro-mcp halvoro-devbackend halvoro_docs \
    >>"$REBUILD_ROOT/build.log" 2>&1 || fail "the second build failed: $(tail -30 "$REBUILD_ROOT/build.log")"

for prog in cmd/mcp/halvoro-mcp devbackend/halvoro-devbackend; do
  a="$build/$prog" b="$REBUILD_BUILD/$prog"
  [ "$("$a" -version)" = "$("$b" -version)" ] ||
    fail "$a says $("$a" -version), the second build of $commit $("$b" -version): build the first again"
  if ! cmp -s "$a" "$b"; then
    echo "FAIL: ${prog##*/} differs between $source and $REBUILD_SOURCE ($(cmp -l "$a" "$b" | wc -l) bytes)" >&2
    diff <(strings -a "$a") <(strings -a "$b") | head -20 >&2
    exit 1
  fi
  id="$(readelf -n "$a" | sed -n 's/.*Build ID: //p')"
  echo "${prog##*/}: the same bytes from both checkouts: sha256 $(sha256sum <"$a" | cut -c1-16)…, build-id $id"
done
touch "$REBUILD_ROOT/done"
echo "second build of $commit: $((SECONDS - started)) s with $jobs jobs, as ${REBUILD_USER:-$(id -un)}, umask 077, TZ=Pacific/Chatham"
