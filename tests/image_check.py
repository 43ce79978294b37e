#!/usr/bin/env python3
"""Reads the container image's OCI archive from outside, as a registry or a
runtime would, and checks what it promises: one image under its name, the
labels, the user, the port, the entry point, and a root file system that
holds exactly the files it should. Unpacks that file system into <rootfs>
for the run that follows.

  image_check.py <archive> <rootfs> <version> <revision> <image> <server-name> <source-url> <licence>
"""
import io
import json
import sys
import tarfile

archive, rootfs, version, revision, image, server_name, source_url, licence = sys.argv[1:]
faults = []


def check(ok, what):
    if not ok:
        faults.append(what)


outer = tarfile.open(archive)


def blob(descriptor):
    algorithm, digest = descriptor["digest"].split(":", 1)
    data = outer.extractfile(f"blobs/{algorithm}/{digest}").read()
    check(len(data) == descriptor["size"], f"blob {digest[:12]} has {len(data)} bytes, not {descriptor['size']}")
    return data


index = json.loads(outer.extractfile("index.json").read())
manifests = index["manifests"]
if len(manifests) != 1:
    sys.exit(f"FAIL: the archive holds {len(manifests)} images, not one")
ref = manifests[0].get("annotations", {}).get("org.opencontainers.image.ref.name")
check(ref == f"{image}:{version}", f"the image is named {ref!r}, not {image}:{version}")
manifest = json.loads(blob(manifests[0]))
config = json.loads(blob(manifest["config"]))
check(config["os"] == "linux", f"os {config['os']}")
run = config["config"]

want_labels = {
    "org.opencontainers.image.version": version,
    "org.opencontainers.image.source": source_url,
    "org.opencontainers.image.licenses": licence,
    "io.modelcontextprotocol.server.name": server_name,
}
labels = run.get("Labels") or {}
for key, value in want_labels.items():
    check(labels.get(key) == value, f"label {key} is {labels.get(key)!r}, not {value!r}")
got_revision = labels.get("org.opencontainers.image.revision", "")
# The full commit when the checkout is at the program's revision, else the
# program's own (empty for a build outside git).
check(got_revision.startswith(revision),
      f"label org.opencontainers.image.revision is {got_revision!r}; the program says {revision!r}")
check(run.get("Entrypoint") == ["/usr/bin/halvoro-mcp"], f"entry point {run.get('Entrypoint')}")
# Standard input and output unless the caller asks for -http.
check(not run.get("Cmd"), f"a default command {run.get('Cmd')} would be appended to the caller's arguments")
check(list(run.get("ExposedPorts") or {}) == ["8080/tcp"], f"exposed ports {run.get('ExposedPorts')}")
user = run.get("User", "")
check(user == "65532:65532", f"runs as {user!r}, not 65532:65532")
secrets = [e for e in run.get("Env") or [] if "TOKEN" in e.split("=", 1)[0]]
check(not secrets, f"the image sets {secrets}")

# The layers, applied in order, as a runtime would (whiteouts included).
entries = {}
for layer in manifest["layers"]:
    with tarfile.open(fileobj=io.BytesIO(blob(layer))) as tar:
        for member in tar.getmembers():
            name = member.name.lstrip("./").rstrip("/")
            base = name.rsplit("/", 1)[-1]
            if base.startswith(".wh."):
                gone = name[: -len(base)] + base[4:]
                entries = {k: v for k, v in entries.items() if k != gone and not k.startswith(gone + "/")}
                continue
            entries[name] = member
        # The image's own absolute link (the program interpreter) must come
        # out as it is; newer Pythons refuse such links unless told to trust.
        trust = {"filter": "fully_trusted"} if hasattr(tarfile, "fully_trusted_filter") else {}
        tar.extractall(rootfs, numeric_owner=True, **trust)

lib = "usr/lib/x86_64-linux-gnu"
files = {
    "usr/bin/halvoro-mcp": 0o755,
    f"{lib}/ld-linux-x86-64.so.2": 0o755,
    f"{lib}/libc.so.6": 0o755,
    f"{lib}/libm.so.6": 0o755,
    "etc/ssl/certs/ca-certificates.crt": 0o644,
    "etc/passwd": 0o644,
    "etc/group": 0o644,
    "etc/nsswitch.conf": 0o644,
    "usr/share/doc/halvoro-mcp/copyright": 0o644,
    "usr/share/doc/libc6/copyright": 0o644,
    "usr/share/doc/ca-certificates/copyright": 0o644,
}
links = {"lib64/ld-linux-x86-64.so.2": f"/{lib}/ld-linux-x86-64.so.2"}
dirs = {d for path in list(files) + list(links) for d in
        ("/".join(path.split("/")[:i]) for i in range(1, path.count("/") + 1))}
for name, member in sorted(entries.items()):
    check(member.uid == 0 and member.gid == 0, f"/{name} is owned by {member.uid}:{member.gid}")
    check(not member.mode & 0o6000, f"/{name} is setuid or setgid")
    if member.isdir():
        check(name in dirs, f"unexpected folder /{name}")
    elif member.issym():
        check(links.get(name) == member.linkname, f"unexpected link /{name} -> {member.linkname}")
    elif member.isfile():
        check(name in files, f"unexpected file /{name}")
        if name in files:
            check(member.mode & 0o7777 == files[name], f"/{name} has mode {oct(member.mode)}")
    else:
        check(False, f"unexpected entry /{name} (type {member.type!r})")
for name in sorted(set(files) | set(links) | dirs):
    check(name in entries, f"/{name} is missing")

passwd = {}
if "etc/passwd" in entries:
    with open(f"{rootfs}/etc/passwd") as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            check(len(fields) == 7, f"/etc/passwd line {line!r}")
            passwd[fields[2]] = fields
uid, _, gid = user.partition(":")
entry = passwd.get(uid)
check(entry is not None, f"user {uid} is not in /etc/passwd")
if entry:
    check(entry[3] == gid, f"user {uid}'s group is {entry[3]}, not {gid}")
    check(entry[1] == "x" and entry[6].endswith("nologin"), f"user {uid} can log in: {entry}")
check(uid != "0", "the image runs as root")

if faults:
    print("FAIL: " + "\n      ".join(faults))
    sys.exit(1)
print(f"{ref}: {len(files)} files, {len(links)} link, user {user} "
      f"({entry[0]}), labels and port as expected")
