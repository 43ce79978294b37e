#!/usr/bin/env python3
"""Checks an MCP registry entry (server.json) against what the registry's
schema of 2025-12-11 requires, and against this project's own rules.

The schema's rules, written out here rather than copied in: the members of
each object and their types, the required ones, the name's pattern and the
length limits, a version that is not a range, the package types and
transports, arguments (positional with a value or a valueHint, named with a
name), inputs and their formats, {variables} defined where they are used,
fileSha256 as 64 lower-case hex digits, required for an mcpb package. A
member the schema does not define is refused: the registry would ignore a
misspelt one without a word.

This project's rules on top: the token is a required secret wherever it
appears and no secret carries a value of its own; every environment
variable is one the program reads; the name, version and image are the
ones the release uses; fileSha256 is the SHA-256 of the bundle built.

  server_json_check.py <server.json> [--program PATH] [--bundle PATH]
                       [--name NAME] [--version VERSION] [--image IMAGE]
"""
import argparse
import hashlib
import json
import re
import sys

SCHEMA = "https://static.modelcontextprotocol.io/schemas/2025-12-11/server.schema.json"
SERVER_KEYS = {"$schema", "name", "title", "description", "version", "websiteUrl", "repository",
               "icons", "packages", "remotes", "_meta"}
REPOSITORY_KEYS = {"url", "source", "id", "subfolder"}
PACKAGE_KEYS = {"registryType", "registryBaseUrl", "identifier", "version", "fileSha256", "runtimeHint",
                "transport", "runtimeArguments", "packageArguments", "environmentVariables"}
REGISTRY_TYPES = {"npm", "pypi", "oci", "nuget", "mcpb"}
INPUT_KEYS = {"description", "isRequired", "format", "value", "isSecret", "default", "placeholder", "choices"}
FORMATS = {"string", "number", "boolean", "filepath"}
NAME = re.compile(r"^[a-zA-Z0-9.-]+/[a-zA-Z0-9._-]+$")
RANGE = re.compile(r"^[\^~<>=]|[*]|\|\||(^|\.)x(\.|$)|\s-\s")
SEMVER = re.compile(r"^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$")
URL = re.compile(r"^https?://[^\s/?#]+[^\s]*$")
SHA256 = re.compile(r"^[a-f0-9]{64}$")
PLACEHOLDER = re.compile(r"\{([A-Za-z0-9_]+)\}")
# registry/path[:tag][@sha256:digest], the registry named (a dot, a port or localhost).
OCI_REF = re.compile(r"^(?P<host>[a-z0-9.-]+(:\d+)?)/(?P<path>[a-z0-9._/-]+)(:(?P<tag>[\w][\w.-]{0,127}))?"
                     r"(@sha256:[a-f0-9]{64})?$")


class Checker:
    def __init__(self):
        self.faults = []

    def fault(self, where, what):
        self.faults.append(f"{where}: {what}")

    def keys(self, where, obj, allowed, required=()):
        if not isinstance(obj, dict):
            self.fault(where, f"must be an object, not {type(obj).__name__}")
            return False
        for key in sorted(set(obj) - allowed):
            self.fault(where, f"{key!r} is not a member the schema defines")
        for key in required:
            if key not in obj:
                self.fault(where, f"{key!r} is required")
        return True

    def string(self, where, value, lo=0, hi=None, pattern=None):
        if not isinstance(value, str):
            self.fault(where, f"must be a string, not {json.dumps(value)}")
            return
        if len(value) < lo or (hi is not None and len(value) > hi):
            self.fault(where, f"has {len(value)} characters; {lo} to {hi} allowed")
        if pattern is not None and not pattern.search(value):
            self.fault(where, f"{value!r} does not match {pattern.pattern}")

    def boolean(self, where, obj, key):
        if key in obj and not isinstance(obj[key], bool):
            self.fault(f"{where}.{key}", f"must be true or false, not {json.dumps(obj[key])}")

    def array(self, where, value, each):
        if not isinstance(value, list):
            self.fault(where, "must be an array")
            return
        for i, item in enumerate(value):
            each(f"{where}[{i}]", item)

    def input(self, where, obj, extra=frozenset(), required=()):
        """An Input; with "variables" among extra, an InputWithVariables."""
        if not self.keys(where, obj, INPUT_KEYS | extra, required):
            return
        for key in ("description", "value", "default", "placeholder"):
            if key in obj:
                self.string(f"{where}.{key}", obj[key])
        for key in ("isRequired", "isSecret"):
            self.boolean(where, obj, key)
        if "format" in obj and obj["format"] not in FORMATS:
            self.fault(f"{where}.format", f"{obj['format']!r} is not one of {sorted(FORMATS)}")
        if "choices" in obj and not (isinstance(obj["choices"], list)
                                     and all(isinstance(c, str) for c in obj["choices"])):
            self.fault(f"{where}.choices", "must be an array of strings")
        variables = obj.get("variables", {})
        if "variables" in extra:
            if not isinstance(variables, dict):
                self.fault(f"{where}.variables", "must be an object")
                variables = {}
            for name, variable in variables.items():
                self.input(f"{where}.variables.{name}", variable)
        for key in ("value", "default"):
            for name in PLACEHOLDER.findall(obj.get(key, "") if isinstance(obj.get(key), str) else ""):
                if name not in variables:
                    self.fault(f"{where}.{key}", f"{{{name}}} is not among its variables")
        if obj.get("isSecret") is True:
            for key in ("value", "default"):
                if isinstance(obj.get(key), str) and not PLACEHOLDER.search(obj[key]):
                    self.fault(f"{where}.{key}", "a secret must not carry a value of its own")

    def key_value(self, where, obj):
        self.input(where, obj, frozenset({"name", "variables"}), ("name",))
        if isinstance(obj, dict) and "name" in obj:
            self.string(f"{where}.name", obj["name"], 1)

    def argument(self, where, obj):
        extra = frozenset({"type", "name", "valueHint", "isRepeated", "variables"})
        if not isinstance(obj, dict) or obj.get("type") not in ("positional", "named"):
            self.fault(f"{where}.type", "must be \"positional\" or \"named\"")
            return
        if obj["type"] == "named":
            self.input(where, obj, extra, ("name",))
            if "name" in obj:
                self.string(f"{where}.name", obj["name"], 1)
        else:
            self.input(where, obj, extra - {"name"})
            if "value" not in obj and "valueHint" not in obj:
                self.fault(where, "a positional argument needs a value or a valueHint")
        self.boolean(where, obj, "isRepeated")

    def transport(self, where, obj, remote=False):
        kind = obj.get("type") if isinstance(obj, dict) else None
        if kind == "stdio" and not remote:
            self.keys(where, obj, {"type"}, ("type",))
            return
        if kind not in ("streamable-http", "sse"):
            allowed = '"streamable-http" or "sse"' if remote else '"stdio", "streamable-http" or "sse"'
            self.fault(f"{where}.type", f"must be {allowed}, not {json.dumps(kind)}")
            return
        allowed = {"type", "url", "headers"} | ({"variables"} if remote else set())
        if not self.keys(where, obj, allowed, ("type", "url")):
            return
        variables = obj.get("variables", {}) if remote else {}
        if not isinstance(variables, dict):
            self.fault(f"{where}.variables", "must be an object")
            variables = {}
        for name, variable in variables.items():
            self.input(f"{where}.variables.{name}", variable)
        url = obj.get("url")
        self.string(f"{where}.url", url, 1)
        if isinstance(url, str):
            for name in PLACEHOLDER.findall(url):
                if remote and name not in variables:
                    self.fault(f"{where}.url", f"{{{name}}} is not among its variables")
            if not URL.match(PLACEHOLDER.sub("x", url)):
                self.fault(f"{where}.url", f"{url!r} is not an http(s) URL")
        if "headers" in obj:
            self.array(f"{where}.headers", obj["headers"], self.key_value)

    def package(self, where, obj):
        if not self.keys(where, obj, PACKAGE_KEYS, ("registryType", "identifier", "transport")):
            return
        kind = obj.get("registryType")
        if kind not in REGISTRY_TYPES:
            self.fault(f"{where}.registryType", f"{kind!r} is not one of {sorted(REGISTRY_TYPES)}")
        self.string(f"{where}.identifier", obj.get("identifier"), 1)
        if "version" in obj:
            self.version(f"{where}.version", obj["version"])
        if "fileSha256" in obj:
            self.string(f"{where}.fileSha256", obj["fileSha256"], pattern=SHA256)
        elif kind == "mcpb":
            self.fault(where, "an mcpb package needs fileSha256")
        for key in ("registryBaseUrl",):
            if key in obj:
                self.string(f"{where}.{key}", obj[key], pattern=URL)
        if "runtimeHint" in obj:
            self.string(f"{where}.runtimeHint", obj["runtimeHint"], 1)
        if "transport" in obj:
            self.transport(f"{where}.transport", obj["transport"])
        for key in ("runtimeArguments", "packageArguments"):
            if key in obj:
                self.array(f"{where}.{key}", obj[key], self.argument)
        if "environmentVariables" in obj:
            self.array(f"{where}.environmentVariables", obj["environmentVariables"], self.key_value)

    def version(self, where, value):
        self.string(where, value, 1, 255)
        if isinstance(value, str) and (RANGE.search(value) or value == "latest"):
            self.fault(where, f"{value!r} is a range or a moving name, not one version")

    def server(self, doc):
        if not self.keys("server.json", doc, SERVER_KEYS, ("$schema", "name", "description", "version")):
            return
        if doc.get("$schema") != SCHEMA:
            self.fault("$schema", f"must be {SCHEMA}")
        self.string("name", doc.get("name"), 3, 200, NAME)
        self.string("description", doc.get("description"), 1, 100)
        if "title" in doc:
            self.string("title", doc["title"], 1, 100)
        self.version("version", doc.get("version"))
        if "websiteUrl" in doc:
            self.string("websiteUrl", doc["websiteUrl"], pattern=URL)
        if "repository" in doc and self.keys("repository", doc["repository"], REPOSITORY_KEYS, ("url", "source")):
            self.string("repository.url", doc["repository"].get("url"), pattern=URL)
            self.string("repository.source", doc["repository"].get("source"), 1)
        if "packages" in doc:
            self.array("packages", doc["packages"], self.package)
        if "remotes" in doc:
            self.array("remotes", doc["remotes"], lambda w, r: self.transport(w, r, remote=True))


def project_rules(checker, doc, program_vars=None, bundle=None, name=None, version=None, image=None):
    """This project's rules; the schema's must hold already."""
    fault = checker.fault
    if name and doc.get("name") != name:
        fault("name", f"{doc.get('name')!r}, not the release's {name!r}")
    if version and doc.get("version") != version:
        fault("version", f"{doc.get('version')!r}, not the program's {version!r}")
    if not SEMVER.match(str(doc.get("version"))):
        fault("version", "is not a semantic version")
    namespace = str(doc.get("name", "")).split("/")[0]
    if namespace.startswith("io.github."):
        owner = namespace[len("io.github."):].lower()
        url = str(doc.get("repository", {}).get("url", "")).lower()
        if not url.startswith(f"https://github.com/{owner}/"):
            fault("repository.url", f"is not under github.com/{owner}/, the namespace's account")
    packages = {p.get("registryType"): p for p in doc.get("packages", []) if isinstance(p, dict)}
    for kind in ("oci", "mcpb"):
        if kind not in packages:
            fault("packages", f"no {kind} package")
    oci = packages.get("oci", {})
    ref = OCI_REF.match(str(oci.get("identifier", "")))
    if "oci" in packages:
        if not ref or not ("." in ref["host"] or ":" in ref["host"] or ref["host"] == "localhost"):
            fault("oci.identifier", "must name the registry, the image and its tag")
        elif ref["tag"] != doc.get("version"):
            fault("oci.identifier", f"tag {ref['tag']!r} is not the version {doc.get('version')!r}")
        if image and ref and f"{ref['host']}/{ref['path']}" != image:
            fault("oci.identifier", f"is not the image the release builds, {image}")
        if not any(a.get("name") == "-addr" and a.get("isRequired") for a in oci.get("packageArguments", [])):
            fault("oci.packageArguments", "the address (-addr) is not asked for")
    mcpb = packages.get("mcpb", {})
    if "mcpb" in packages:
        ident = str(mcpb.get("identifier", ""))
        if not (ident.startswith("https://") and ident.endswith(".mcpb") and str(doc.get("version")) in ident):
            fault("mcpb.identifier", f"{ident!r} is not an https download of this version's .mcpb")
        if bundle is not None:
            with open(bundle, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            if mcpb.get("fileSha256") != digest:
                fault("mcpb.fileSha256", f"{mcpb.get('fileSha256')}, but the bundle's is {digest}")
    for kind, package in packages.items():
        variables = {v.get("name"): v for v in package.get("environmentVariables", []) if isinstance(v, dict)}
        token = variables.get("HALVORO_TOKEN")
        if not token or token.get("isSecret") is not True or token.get("isRequired") is not True:
            fault(f"{kind}.environmentVariables", "HALVORO_TOKEN must be there, required and secret")
        for var in variables:
            if program_vars is not None and var not in program_vars:
                fault(f"{kind}.environmentVariables", f"{var} is not a variable of the program")
        for arg in package.get("packageArguments", []):
            if program_vars is not None and arg.get("type") == "named" and arg.get("name") not in program_vars:
                fault(f"{kind}.packageArguments", f"{arg.get('name')} is not a flag of the program")
    remotes = [r for r in doc.get("remotes", []) if isinstance(r, dict)]
    if not any(r.get("type") == "streamable-http" for r in remotes):
        fault("remotes", "no streamable-http endpoint")
    for i, remote in enumerate(remotes):
        if not str(remote.get("url", "")).startswith("https://") or not str(remote.get("url")).endswith("/mcp"):
            fault(f"remotes[{i}].url", "must be an https URL ending in /mcp, where the program serves")
        auth = [h for h in remote.get("headers", []) if h.get("name") == "Authorization"]
        if not auth or auth[0].get("isSecret") is not True or not str(auth[0].get("value", "")).startswith("Bearer {"):
            fault(f"remotes[{i}].headers", "Authorization must be a secret \"Bearer {...}\"")


def check(doc, **expect):
    checker = Checker()
    checker.server(doc)
    if not checker.faults:
        project_rules(checker, doc, **expect)
    return checker.faults


def program_names(program):
    """The flags (-name) and environment variables (HALVORO_*) the program has."""
    import subprocess
    usage = subprocess.run([program, "-h"], capture_output=True, text=True).stderr
    flags = set(re.findall(r"^  (-[a-z][a-z0-9-]*)", usage, re.M))
    with open(program, "rb") as f:
        variables = set(re.findall(rb"HALVORO_[A-Z0-9_]+", f.read()))
    return flags | {v.decode() for v in variables}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--program")
    parser.add_argument("--bundle")
    parser.add_argument("--name")
    parser.add_argument("--version")
    parser.add_argument("--image")
    args = parser.parse_args()
    with open(args.file) as f:
        doc = json.load(f)
    faults = check(doc, program_vars=program_names(args.program) if args.program else None,
                   bundle=args.bundle, name=args.name, version=args.version, image=args.image)
    if faults:
        print("FAIL: " + "\n      ".join(faults))
        sys.exit(1)
    print(f"{args.file}: {doc['name']} {doc['version']}, {len(doc.get('packages', []))} packages, "
          f"{len(doc.get('remotes', []))} remote: as the 2025-12-11 schema requires")


if __name__ == "__main__":
    main()
