#!/usr/bin/env python3
"""The MCP registry entry as packaging/server-json.sh writes it, beside a
stand-in bundle, checked by server_json_check.py: clean as made, and each of
a table of faults a hand edit or a stale template would bring is caught.
(The mcpb test checks the entry against the real bundle.)

  server_json_test.py <source-dir> <build-dir>
"""
import copy
import hashlib
import json
import os
import subprocess
import sys
import tempfile

source, build = sys.argv[1:]
sys.path.insert(0, os.path.join(source, "tests"))
import server_json_check  # noqa: E402

program = os.path.join(build, "cmd/mcp/halvoro-mcp")
version = subprocess.run([program, "-version"], capture_output=True, text=True, check=True).stdout.split()[1]
arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
release = subprocess.run(["bash", "-c", f". {source}/packaging/release.env && "
                          "echo $HALVORO_SERVER_NAME $HALVORO_IMAGE"],
                         capture_output=True, text=True, check=True).stdout.split()
names = server_json_check.program_names(program)

with tempfile.TemporaryDirectory() as out:
    bundle = os.path.join(out, f"halvoro-mcp-{version}-linux-{arch}.mcpb")
    with open(bundle, "wb") as f:
        f.write(b"a stand-in for the bundle\n")
    made = subprocess.run([os.path.join(source, "packaging/server-json.sh"), build, out],
                          capture_output=True, text=True)
    if made.returncode != 0:
        sys.exit(f"FAIL: server-json.sh: {made.stderr}")
    with open(os.path.join(out, "server.json")) as f:
        entry = json.load(f)
    expect = dict(program_vars=names, bundle=bundle, name=release[0], version=version, image=release[1])
    faults = server_json_check.check(entry, **expect)
    if faults:
        sys.exit("FAIL: the entry as made:\n      " + "\n      ".join(faults))

    oci, mcpb = 0, 1

    def env(doc, package, name):
        return next(v for v in doc["packages"][package]["environmentVariables"] if v["name"] == name)

    # (what is wrong, how to make it so, a part of the fault it must give)
    cases = [
        ("the token not secret", lambda d: env(d, oci, "HALVORO_TOKEN").pop("isSecret"),
         "HALVORO_TOKEN must be there, required and secret"),
        ("a name without namespace", lambda d: d.update(name="halvoro-mcp"), "name: 'halvoro-mcp' does not match"),
        ("a description of 101 characters", lambda d: d.update(description="x" * 101), "has 101 characters"),
        ("a version range", lambda d: d.update(version="^" + version), "is a range"),
        ("a misspelt member", lambda d: env(d, mcpb, "HALVORO_PROJECT").update(is_secret=False),
         "'is_secret' is not a member the schema defines"),
        ("no transport", lambda d: d["packages"][mcpb].pop("transport"), "'transport' is required"),
        ("no fileSha256", lambda d: d["packages"][mcpb].pop("fileSha256"), "an mcpb package needs fileSha256"),
        ("fileSha256 in capitals", lambda d: d["packages"][mcpb].update(
            fileSha256=d["packages"][mcpb]["fileSha256"].upper()), "does not match ^[a-f0-9]{64}$"),
        ("a stale fileSha256", lambda d: d["packages"][mcpb].update(fileSha256="0" * 64), "but the bundle's is"),
        ("an undefined URL variable", lambda d: d["remotes"][0].update(url="https://{tenant}/mcp"),
         "{tenant} is not among its variables"),
        ("a token written in", lambda d: d["remotes"][0]["headers"][0].update(value="Bearer s3cr3t"),
         "a secret must not carry a value of its own"),
        ("an image without registry", lambda d: d["packages"][oci].update(identifier=f"halvoro-mcp:{version}"),
         "must name the registry, the image and its tag"),
        ("a stale image tag", lambda d: d["packages"][oci].update(identifier=f"{release[1]}:5.1.0"),
         "tag '5.1.0' is not the version"),
        ("an older schema", lambda d: d.update({"$schema": server_json_check.SCHEMA.replace("2025-12-11", "2025-09-29")}),
         "$schema: must be"),
        ("a variable the program lacks", lambda d: env(d, oci, "HALVORO_PROJECT").update(name="HALVORO_PROJECT_ID"),
         "HALVORO_PROJECT_ID is not a variable of the program"),
        ("a positional argument with neither value nor hint", lambda d: d["packages"][oci]["packageArguments"].append(
            {"type": "positional", "description": "?"}), "needs a value or a valueHint"),
        ("an unknown format", lambda d: env(d, mcpb, "HALVORO_CA_FILE").update(format="path"), "'path' is not one of"),
        ("a remote over plain HTTP to no /mcp", lambda d: d["remotes"][0].update(url="http://{host}/"),
         "must be an https URL ending in /mcp"),
    ]
    failed = []
    for what, spoil, want in cases:
        doc = copy.deepcopy(entry)
        spoil(doc)
        got = server_json_check.check(doc, **expect)
        if not any(want in fault for fault in got):
            failed.append(f"{what}: wanted a fault with {want!r}, got {got}")
    if failed:
        sys.exit("FAIL: faults not caught:\n      " + "\n      ".join(failed))
    sha = hashlib.sha256(open(bundle, "rb").read()).hexdigest()
    print(f"server.json: clean as made (fileSha256 {sha[:12]}… of the bundle beside it); "
          f"{len(cases)} kinds of fault caught")
