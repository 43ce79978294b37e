# Sourced by the scripts that make the release forms (image.sh, dist.sh,
# mcpb.sh, server-json.sh): what they all need to know about a build tree.
#   release_init <build-dir> [any]   sets MCP, DEVBACKEND, VERSION, REVISION,
#                              ARCH, MULTIARCH and SOURCE_DATE_EPOCH, or stops
#                              with one line on standard error; the programs
#                              must be the static ones unless "any" is given
#   stage_install <build-dir> <dir>   the installed tree under <dir>/usr
#   write_sums <dir>           <dir>/SHA256SUMS
# Every script that sources this file runs with set -euo pipefail.

packaging_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(dirname "$packaging_dir")"
# shellcheck source=release.env
. "$packaging_dir/release.env"

die() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# The programs must need nothing but the C library: a release form is copied
# to machines that have none of the build machine's other libraries.
require_static() {
  local prog="$1" lib others=""
  for lib in $(readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case "$lib" in
      libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | ld-linux*.so.*) ;;
      *) others+=" $lib" ;;
    esac
  done
  [ -z "$others" ] || die "${prog##*/} needs$others: make the release forms from the static build (HALVORO_STATIC=ON, no sanitizer), e.g. make build"
}

release_init() {
  local build="$1" any="${2:-}" line prog full
  MCP="$build/cmd/mcp/halvoro-mcp"
  DEVBACKEND="$build/devbackend/halvoro-devbackend"
  for prog in "$MCP" "$DEVBACKEND"; do
    [ -x "$prog" ] || die "$prog is not built (make build BUILD=$build)"
    [ "$any" = any ] || require_static "$prog"
  done
  # "halvoro-mcp 5.2.0 (git b6558a5)": the version and revision the program
  # itself reports, so that a form never claims another build than it holds.
  line="$("$MCP" -version)" || die "$MCP -version failed"
  VERSION="$(sed -n 's/^halvoro-mcp \([^ ]*\).*/\1/p' <<<"$line")"
  REVISION="$(sed -n 's/.*(git \([0-9A-Za-z._+~-]*\))$/\1/p' <<<"$line")"
  [ -n "$VERSION" ] || die "cannot read the version from: $line"
  # The full commit when the checkout is at the revision the program names.
  if [ -n "$REVISION" ] && full="$(git -C "$source_dir" rev-parse HEAD 2>/dev/null)" &&
    [ "${full#"$REVISION"}" != "$full" ]; then
    REVISION="$full"
  fi

  if command -v dpkg >/dev/null; then
    ARCH="$(dpkg --print-architecture)"
  else
    case "$(uname -m)" in
      x86_64) ARCH=amd64 ;;
      aarch64) ARCH=arm64 ;;
      *) ARCH="$(uname -m)" ;;
    esac
  fi
  MULTIARCH="$(gcc -print-multiarch 2>/dev/null || true)"

  # One time for every file of a form: the commit's, so that the same commit
  # gives the same bytes. SOURCE_DATE_EPOCH, when set, wins.
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH="$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || true)"
  fi
  [[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] ||
    die "no commit time to stamp the files with: set SOURCE_DATE_EPOCH (seconds since 1970) outside a git checkout"
  export SOURCE_DATE_EPOCH
}

stage_install() {
  local build="$1" dir="$2"
  DESTDIR="$dir" cmake --install "$build" --prefix /usr --strip >"$dir.install.log" 2>&1 ||
    die "cmake --install failed: $(cat "$dir.install.log")"
  rm -f "$dir.install.log"
}

# <dir>/SHA256SUMS names every release file of VERSION in <dir> (archive,
# bundle, image), so that one file checks a download of any of them:
#   sha256sum -c --ignore-missing SHA256SUMS
write_sums() {
  local v="${VERSION:?}"
  (cd "$1" && shopt -s nullglob &&
    files=("halvoro-mcp-$v-"*.tar.gz "halvoro-mcp-$v-"*.mcpb "halvoro-mcp-$v-"*.oci.tar) &&
    LC_ALL=C sha256sum "${files[@]}" | LC_ALL=C sort -k2 >SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS)
}

# "https://…/v@VERSION@" with the version filled in.
download_url() {
  printf '%s\n' "${HALVORO_DOWNLOAD_URL//@VERSION@/$VERSION}"
}
