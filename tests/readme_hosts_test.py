#!/usr/bin/env python3
"""The README's host set-ups work as pasted: every JSON and TOML block of the
README parses, and so does each `claude mcp add` and `podman run` line of its
shell blocks. For every server they set up:

- a program started over stdio is halvoro-mcp at an installed path, or the
  release's image under `podman run -i --rm`; each flag is one of the
  program's (its -h listing), with a value where it takes one; each
  environment variable is one the program reads (named in the program
  itself); the token is never written in, only a host's placeholder for it;
- the program then starts with those very arguments and variables (the
  placeholders filled with stand-ins) and answers tools/list;
- an HTTP set-up names an https URL ending in /mcp and sends the token as a
  bearer token from a placeholder (VS Code: a password input it declares;
  Codex: bearer_token_env_var);
- each host's file uses only members that host knows.

  readme_hosts_test.py <README.md> <halvoro-mcp> <packaging/release.env>
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tomllib

readme, program, release_env = sys.argv[1:]
faults = []
seen = set()  # the kinds of set-up met, to show none went missing


def fault(where, what):
    faults.append(f"{where}: {what}")


usage = subprocess.run([program, "-h"], capture_output=True, text=True).stderr
# "  -addr string" takes a value, "  -insecure" stands alone.
FLAGS = {m[0]: bool(m[1]) for m in re.findall(r"^  -([a-z][a-z0-9-]*)( \w+)?$", usage, re.M)}
with open(program, "rb") as f:
    VARIABLES = {v.decode() for v in re.findall(rb"HALVORO_[A-Z0-9_]+", f.read())}
VERSION = subprocess.run([program, "-version"], capture_output=True, text=True, check=True).stdout.split()[1]
IMAGE = subprocess.run(["bash", "-c", f'. "{release_env}" && echo "$HALVORO_IMAGE"'],
                       capture_output=True, text=True, check=True).stdout.strip() + ":" + VERSION
if not FLAGS or "addr" not in FLAGS or "HALVORO_TOKEN" not in VARIABLES:
    sys.exit(f"FAIL: cannot read the program's flags and variables: {usage[:200]}")

INSTALLED = {"/usr/bin/halvoro-mcp", "/usr/local/bin/halvoro-mcp"}
# A host's placeholder for a value it fills in when it starts the server.
PLACEHOLDER = {
    "mcpServers": re.compile(r"^\$\{(env:)?([A-Z_][A-Z0-9_]*)(:-[^}]*)?\}$"),  # Claude Code, Cursor
    "vscode": re.compile(r"^\$\{(input|env):([A-Za-z0-9_.-]+)\}$"),
    "shell": re.compile(r"^\$\{([A-Z_][A-Z0-9_]*)\}$"),  # kept for Claude Code by single quotes
}
KEYS = {
    "mcpServers": {"type", "command", "args", "env", "url", "headers"},
    "vscode": {"type", "command", "args", "env", "envFile", "cwd", "url", "headers"},
    "codex": {"command", "args", "env", "env_vars", "cwd", "url", "bearer_token_env_var", "http_headers",
              "env_http_headers", "startup_timeout_sec", "tool_timeout_sec", "enabled", "enabled_tools",
              "disabled_tools"},
}
# podman and docker run options in the set-ups, and whether each takes a value.
RUN_OPTIONS = {"-i": False, "--interactive": False, "--rm": False, "-d": False, "--detach": False,
               "--read-only": False, "-e": True, "--env": True, "-v": True, "--volume": True, "-p": True,
               "--publish": True, "--mount": True, "--network": True, "--name": True, "--userns": True}


def secret_free(where, host, name, value, inputs):
    """A token-bearing value must be a placeholder of the host's; inputs are VS Code's."""
    pattern = PLACEHOLDER[host]
    m = pattern.match(value)
    if not m:
        fault(where, f"{name} holds {value!r}, not a placeholder: the token would be written into the file")
    elif host == "vscode" and m.group(1) == "input":
        declared = inputs.get(m.group(2))
        if declared is None:
            fault(where, f"{value} names no input of the file")
        elif declared.get("password") is not True or declared.get("type") != "promptString":
            fault(where, f"input {m.group(2)} is not a password prompt: VS Code would show and store it in the clear")


def program_args(where, args):
    """The program's own arguments: flags it has, a value where one is needed, no token."""
    i = 0
    while i < len(args):
        arg = args[i]
        if not arg.startswith("-") or arg in ("-", "--"):
            fault(where, f"{arg!r} is not a flag: the program stops reading flags there")
            return
        name, eq, _ = arg.lstrip("-").partition("=")
        if name not in FLAGS:
            fault(where, f"-{name} is not a flag of the program")
        elif name == "token":
            fault(where, "-token puts the token on the command line, where every user sees it")
        if FLAGS.get(name) and not eq:
            if i + 1 >= len(args):
                fault(where, f"-{name} needs a value")
            i += 1
        i += 1


def stands_in(value):
    """A placeholder as the host would fill it: the variable's stand-in."""
    m = re.match(r"^\$\{(?:env:|input:)?([A-Za-z0-9_.-]+)(:-([^}]*))?\}$", value)
    return ("readme-test-token" if m.group(3) is None else m.group(3)) if m else value


def starts(where, args, env):
    """The program with these arguments and variables answers tools/list."""
    if any(a.lstrip("-").split("=")[0] == "http" for a in args):
        return  # a listener; its flags are checked above
    run_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    run_env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})  # sanitizer builds
    for key, value in env.items():
        run_env[key] = stands_in(value)
    if "HALVORO_CA_FILE" in run_env:
        run_env["HALVORO_CA_FILE"] = "/etc/ssl/certs/ca-certificates.crt"  # a PEM file that exists here
    run_env["HALVORO_TOKEN_FILE"] = "/nonexistent/halvoro-token"
    try:
        done = subprocess.run([program, *args], env=run_env, capture_output=True, text=True, timeout=20,
                              input='{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n')
    except subprocess.TimeoutExpired:
        fault(where, "the program did not end at end of input")
        return
    tools = []
    try:
        tools = json.loads(done.stdout.splitlines()[0])["result"]["tools"]
    except (IndexError, KeyError, ValueError):
        pass
    if done.returncode != 0 or not tools:
        fault(where, f"the program with {args} ended with status {done.returncode}: {done.stderr.strip()}")


def command(where, argv, env, host):
    """A stdio command line: the installed program, or the image under podman or docker run."""
    exe = os.path.basename(argv[0])
    if argv[0] in INSTALLED:
        seen.add("stdio")
        program_args(where, argv[1:])
        starts(where, argv[1:], env)
        return
    if exe not in ("podman", "docker") or argv[1:2] != ["run"]:
        fault(where, f"{argv[0]} is neither {' nor '.join(sorted(INSTALLED))} nor podman/docker run")
        return
    seen.add("image")
    i, flags = 2, set()
    while i < len(argv) and argv[i].startswith("-"):
        option, eq, value = argv[i].partition("=")
        if option not in RUN_OPTIONS:
            fault(where, f"{exe} option {option} is not one the set-ups use")
        elif RUN_OPTIONS[option] and not eq:
            i += 1
            value = argv[i] if i < len(argv) else ""
        flags.add(option)
        if option in ("-e", "--env"):
            name, has_value, given = value.partition("=")
            if name not in VARIABLES:
                fault(where, f"-e {name}: not a variable of the program")
            if has_value and "TOKEN" in name:
                fault(where, f"-e {value}: the token on {exe}'s command line; give the name only")
            if not has_value and name not in env and name != "HALVORO_TOKEN":
                fault(where, f"-e {name} passes a variable the set-up does not give")
        i += 1
    if i >= len(argv) or argv[i] != IMAGE:
        fault(where, f"the image is {argv[i] if i < len(argv) else None!r}, not the release's {IMAGE}")
        return
    is_http = "-http" in argv[i + 1:] or any(a.startswith("-http=") for a in argv[i + 1:])
    if not is_http and not ({"-i", "--interactive"} & flags and "--rm" in flags):
        fault(where, f"{exe} run needs -i (the host writes to its standard input) and --rm")
    program_args(where, argv[i + 1:])
    forwarded = {}
    for j in range(2, i):
        if argv[j] in ("-e", "--env") and "=" not in argv[j + 1]:
            forwarded[argv[j + 1]] = env.get(argv[j + 1], "${HALVORO_TOKEN}")
    starts(where, argv[i + 1:], forwarded)


def url_and_auth(where, url, auth, host, inputs):
    if not re.match(r"^(https://[^/\s]+|http://(127\.0\.0\.1|localhost|\[::1\])(:\d+)?)/mcp$", str(url)):
        fault(where, f"url {url!r} is not an https endpoint ending in /mcp, where the program serves")
    if auth is None:
        fault(where, "no Authorization header: the endpoint refuses requests without a bearer token")
    elif host != "codex":
        if not auth.startswith("Bearer "):
            fault(where, f"Authorization {auth!r} is not a bearer token")
        else:
            secret_free(where, host, "Authorization", auth[len("Bearer "):], inputs)
    seen.add("http")


def server(where, host, entry, inputs=None):
    inputs = inputs or {}
    if not isinstance(entry, dict):
        fault(where, "is not an object")
        return
    for key in sorted(set(entry) - KEYS[host]):
        fault(where, f"{key!r} is not a member of a {host} server")
    env = entry.get("env", {})
    for name, value in env.items():
        if name not in VARIABLES:
            fault(where, f"env {name} is not a variable of the program")
        if "TOKEN" in name and not name.endswith("_FILE"):
            secret_free(where, "mcpServers" if host == "codex" else host, name, str(value), inputs)
    if "command" in entry:
        if entry.get("type", "stdio") != "stdio":
            fault(where, f"type {entry['type']!r} with a command")
        command(where, [entry["command"], *entry.get("args", [])], env, host)
    elif "url" in entry:
        if host == "codex":
            var = entry.get("bearer_token_env_var")
            if not (isinstance(var, str) and re.match(r"^[A-Z_][A-Z0-9_]*$", var)):
                fault(where, "bearer_token_env_var must name the variable that holds the token")
            headers = {k.lower(): v for k, v in entry.get("http_headers", {}).items()}
            if "authorization" in headers:
                fault(where, "http_headers writes the Authorization header (and the token) into the file")
            seen.add("codex")
            url_and_auth(where, entry["url"], var, host, inputs)
        else:
            if entry.get("type", "http") != "http":
                fault(where, f"type {entry['type']!r} for Streamable HTTP (\"http\")")
            headers = entry.get("headers", {})
            url_and_auth(where, entry["url"], headers.get("Authorization"), host, inputs)
    else:
        fault(where, "neither a command nor a url")


def config(where, doc, kind):
    if kind == "toml":
        servers = doc.get("mcp_servers")
        if not isinstance(servers, dict) or not servers:
            fault(where, "a TOML block without [mcp_servers.*]")
            return
        for name, entry in servers.items():
            server(f"{where} mcp_servers.{name}", "codex", entry)
        return
    if "servers" in doc:  # VS Code
        inputs = {i.get("id"): i for i in doc.get("inputs", [])}
        for key in sorted(set(doc) - {"servers", "inputs"}):
            fault(where, f"{key!r} is not a member of .vscode/mcp.json")
        seen.add("vscode")
        for name, entry in doc["servers"].items():
            server(f"{where} servers.{name}", "vscode", entry, inputs)
    elif "mcpServers" in doc:
        for key in sorted(set(doc) - {"mcpServers"}):
            fault(where, f"{key!r} is not a member of an mcpServers file")
        for name, entry in doc["mcpServers"].items():
            server(f"{where} mcpServers.{name}", "mcpServers", entry)
    else:
        fault(where, "a JSON block that sets up no server")


def single_quoted_placeholders(where, line):
    """Every ${...} inside single quotes, or the shell expands it before the host sees it."""
    quote = None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "$" and line[i:i + 2] == "${":
            fault(where, "${...} outside single quotes: the shell writes the token itself into the set-up")
        if quote == '"' and line[i:i + 2] == "${":
            fault(where, "${...} in double quotes: the shell writes the token itself into the set-up")


def claude_add(where, argv):
    seen.add("claude")
    i, options, env, headers, positional = 3, {}, {}, [], []
    while i < len(argv):
        arg = argv[i]
        if arg == "--":
            positional += argv[i + 1:]
            break
        if arg in ("--transport", "-t", "--scope", "-s"):
            options[arg.lstrip("-")[0]] = argv[i + 1]
            i += 2
        elif arg in ("--env", "-e", "--header", "-H"):
            i += 1
            while i < len(argv) and not argv[i].startswith("-"):
                if arg in ("--env", "-e"):
                    key, _, value = argv[i].partition("=")
                    env[key] = value
                else:
                    headers.append(argv[i])
                i += 1
        elif arg.startswith("-"):
            fault(where, f"claude mcp add option {arg} is not one the set-ups use")
            i += 1
        else:
            positional.append(arg)
            i += 1
    transport, scope = options.get("t"), options.get("s")
    if transport not in ("stdio", "http"):
        fault(where, f"--transport {transport!r}: stdio or http")
    if scope not in ("local", "user", "project"):
        fault(where, f"--scope {scope!r}")
    if len(positional) < 2:
        fault(where, "a name and a command or URL are needed")
        return
    for key, value in env.items():
        if key not in VARIABLES:
            fault(where, f"--env {key} is not a variable of the program")
        if "TOKEN" in key:
            secret_free(where, "shell", key, value, {})
    if transport == "http":
        auth = [h.split(":", 1)[1].strip() for h in headers if h.lower().startswith("authorization:")]
        url_and_auth(where, positional[1], auth[0] if auth else None, "shell", {})
    else:
        command(where, positional[1:], env, "mcpServers")


text = open(readme).read()
blocks = list(re.finditer(r"^( *)```(\w*)\n(.*?)^\1```", text, re.M | re.S))
for block in blocks:
    indent, kind, body = block.groups()
    body = "\n".join(line[len(indent):] for line in body.splitlines())
    where = f"README.md:{text.count(chr(10), 0, block.start(3)) + 1} ({kind})"
    if kind == "json":
        try:
            config(where, json.loads(body), kind)
        except json.JSONDecodeError as e:
            fault(where, f"not JSON: {e}")
    elif kind == "toml":
        try:
            config(where, tomllib.loads(body), kind)
        except tomllib.TOMLDecodeError as e:
            fault(where, f"not TOML: {e}")
    elif kind == "sh":
        for line in body.replace("\\\n", " ").splitlines():
            if not re.match(r"^\s*(claude mcp add|podman run|docker run)\b", line):
                continue
            single_quoted_placeholders(where, line)
            argv = shlex.split(line)
            if argv[:3] == ["claude", "mcp", "add"]:
                claude_add(where, argv)
            else:
                command(where, argv, {"HALVORO_TOKEN": "${HALVORO_TOKEN}"}, "mcpServers")

for kind in ("stdio", "http", "claude", "vscode", "codex", "image"):
    if kind not in seen:
        fault("README.md", f"no {kind} set-up found")
if faults:
    print("FAIL: " + "\n      ".join(faults))
    sys.exit(1)
print(f"README.md: {len(blocks)} code blocks read; every host set-up names only the program's flags "
      f"({len(FLAGS)}) and variables, starts it, and keeps the token out")
