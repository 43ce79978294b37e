# Sourced by the tests that start the image as real containers
# (container_test.sh, kube_test.sh):
#   podman_init <image-dir>   loads the archive that image_test.sh left in
#                             <image-dir> into a podman storage of its own
#                             under /tmp, finds how a container can start
#                             here, or exits 77 with the reason; sets
#                             PODMAN (the command with that storage), IMAGE,
#                             RUN_FLAGS (what podman run needs here) and
#                             RUN_CONF (a containers.conf with the same, for
#                             podman kube play)
#   free_port                 a free TCP port on 127.0.0.1
#   wait_ready <url>          waits up to 20 s for <url> to answer 200
#   proc_facts <pid>          "uid=… caps=… nonewprivs=… root=ro|rw" of a
#                             process, read on the host
# The storage and everything in it go when the test ends (podman_cleanup
# runs from the test's EXIT trap).
#
# Sandboxes like CI's cannot raise the limits podman asks for by default
# (RLIMIT_NOFILE 1048576 and RLIMIT_NPROC), and crun cannot run there on the
# hybrid cgroup layout: runc with explicit limits starts. A machine without
# those limits needs no flags at all; one where neither form starts skips.

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

PODMAN_DIR=""
podman_cleanup() {
  [ -n "$PODMAN_DIR" ] || return 0
  "${PODMAN[@]}" pod rm -a -f >/dev/null 2>&1 || true
  "${PODMAN[@]}" rm -a -f -t 0 >/dev/null 2>&1 || true
  "${PODMAN[@]}" rmi -a -f >/dev/null 2>&1 || true
  if [ "$(id -u)" -ne 0 ]; then podman unshare rm -rf "$PODMAN_DIR" 2>/dev/null || true; fi
  rm -rf "$PODMAN_DIR"
}

podman_init() {
  local keep="$1" archive out
  command -v podman >/dev/null || skip "podman is not installed (scripts/install-deps installs it)"
  archive="$(ls "$keep"/*.oci.tar 2>/dev/null | head -1 || true)"
  [ -n "$archive" ] || skip "no image archive in $keep (the image test was skipped or failed)"
  if [ "$(id -u)" -ne 0 ] && ! podman unshare true 2>/dev/null; then
    skip "podman cannot run containers without root here (no subordinate ids for $(id -un))"
  fi
  # A short path: podman refuses a run folder longer than 50 characters.
  PODMAN_DIR="$(mktemp -d /tmp/halvoro-podman.XXXXXX)"
  PODMAN=(podman --root "$PODMAN_DIR/root" --runroot "$PODMAN_DIR/run" --storage-driver vfs
    --cgroup-manager cgroupfs --events-backend file)
  out="$("${PODMAN[@]}" load -q -i "$archive" 2>&1)" || fail "podman load: $out"
  IMAGE="$(sed -n 's/^Loaded image[^:]*: //p' <<<"$out" | head -1)"
  [ -n "$IMAGE" ] || fail "podman load named no image: $out"

  RUN_FLAGS=()
  : >"$PODMAN_DIR/containers.conf"
  RUN_CONF="$PODMAN_DIR/containers.conf"
  if out="$("${PODMAN[@]}" run --rm --network none "$IMAGE" -version 2>&1)"; then
    return 0
  fi
  local first="$out"
  RUN_FLAGS=(--runtime runc --ulimit nofile=20000:20000 --ulimit nproc=32768:32768)
  if command -v runc >/dev/null &&
    out="$("${PODMAN[@]}" run --rm --network none "${RUN_FLAGS[@]}" "$IMAGE" -version 2>&1)"; then
    printf '%s\n' '[containers]' 'default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]' \
      '[engine]' 'runtime = "runc"' >"$RUN_CONF"
    echo "podman run needs ${RUN_FLAGS[*]} here"
    return 0
  fi
  skip "podman cannot start a container here: $(tail -1 <<<"$first"); with runc and explicit limits: $(tail -1 <<<"$out")"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_ready() {
  local _
  for _ in $(seq 200); do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$1")" = 200 ]; then return 0; fi
    sleep 0.1
  done
  return 1
}

proc_facts() {
  local pid="$1" root
  root="$(awk '$5 == "/" { split($6, o, ","); print o[1] }' "/proc/$pid/mountinfo" | tail -1)"
  awk -v root="$root" '
    $1 == "Uid:" { uid = $2 } $1 == "CapEff:" { caps = $2 } $1 == "NoNewPrivs:" { nnp = $2 }
    END { print "uid=" uid " caps=" caps " nonewprivs=" nnp " root=" root }' "/proc/$pid/status"
}
