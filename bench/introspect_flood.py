#!/usr/bin/env python3
"""Garbage tokens against halvoro-mcp -http-auth introspect, with figures.

A fake authorization server of its own (metadata and an introspection
endpoint that calls every token inactive, kept-alive HTTP/1.1 on loopback)
counts the introspection requests, the connections it accepted and the most
open at once; the program's open descriptors are sampled meanwhile.

  garbage   300 distinct garbage tokens, one request each, one after another
  slow      3,000 distinct garbage tokens over 400 callers at once while the
            server takes 1 s to answer each introspection

Usage: bench/introspect_flood.py [-build DIR] [scenario ...]
(default: both scenarios)
"""
import http.server
import json
import os
import socket
import socketserver
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_http import Program, call_body, read_answer  # noqa: E402


class AuthServer:
    def __init__(self, delay):
        self.delay = delay
        self.lock = threading.Lock()
        self.introspections = 0
        self.accepted = 0
        self.open = 0
        self.most_open = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                # Headers and body go out in two writes.
                self.connection.setsockopt(socket.IPPROTO_TCP,
                                           socket.TCP_NODELAY, 1)
                with outer.lock:
                    outer.accepted += 1
                    outer.open += 1
                    outer.most_open = max(outer.most_open, outer.open)

            def finish(self):
                super().finish()
                with outer.lock:
                    outer.open -= 1

            def log_message(self, *args):
                pass

            def answer(self, doc):
                body = json.dumps(doc).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/.well-known/oauth-authorization-server":
                    return self.answer({
                        "issuer": outer.issuer,
                        "introspection_endpoint": outer.issuer + "/introspect"})
                self.send_error(404)

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                self.rfile.read(n)
                with outer.lock:
                    outer.introspections += 1
                time.sleep(outer.delay)
                self.answer({"active": False})

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            request_queue_size = 1024

        self.server = Server(("127.0.0.1", 0), Handler)
        self.issuer = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


def fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def call(port, token, statuses, lock):
    body = call_body("status", {})
    req = (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           b"Content-Type: application/json\r\n"
           b"Accept: application/json, text/event-stream\r\n"
           b"Authorization: Bearer " + token.encode() + b"\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body
    try:
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(req)
            status = read_answer(s, 120)[0]
    except OSError:
        status = 0
    with lock:
        statuses[status] = statuses.get(status, 0) + 1


def scenario(build, name, tokens, callers, delay):
    auth = AuthServer(delay)
    env = dict(os.environ, HALVORO_AUTH_CLIENT_ID="mcp",
               HALVORO_AUTH_CLIENT_SECRET="secret")
    os.environ.update(env)
    prog = Program(build, ["-http-auth", "introspect", "-auth-servers",
                           auth.issuer, "-http-public-url",
                           "https://mcp.example/mcp",
                           "-http-max-connections", "8192"])
    base_fds = fds(prog.proc.pid)
    most_fds = [base_fds]
    done = threading.Event()

    def sample():
        while not done.is_set():
            most_fds[0] = max(most_fds[0], fds(prog.proc.pid))
            time.sleep(0.01)

    threading.Thread(target=sample, daemon=True).start()
    statuses, lock = {}, threading.Lock()
    queue = iter(range(tokens))
    qlock = threading.Lock()

    def worker():
        while True:
            with qlock:
                i = next(queue, None)
            if i is None:
                return
            call(prog.port, f"garbage-{name}-{i}-{os.urandom(6).hex()}",
                 statuses, lock)

    start = time.time()
    workers = [threading.Thread(target=worker) for _ in range(callers)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    took = time.time() - start
    done.set()
    print(f"{name}: {tokens} tokens over {callers} callers, server delay "
          f"{delay}s, {took:.1f}s: answers {dict(sorted(statuses.items()))}; "
          f"at the authorization server {auth.introspections} introspections, "
          f"{auth.accepted} connections accepted, at most {auth.most_open} "
          f"open; the program's descriptors {base_fds} idle, at most "
          f"{most_fds[0]}")
    prog.stop()
    auth.stop()


def main(argv):
    build = "build"
    if len(argv) >= 2 and argv[0] == "-build":
        build, argv = argv[1], argv[2:]
    names = argv or ["garbage", "slow"]
    for name in names:
        if name == "garbage":
            scenario(build, name, 300, 1, 0)
        elif name == "slow":
            scenario(build, name, 3000, 400, 1.0)
        else:
            raise SystemExit(f"unknown scenario {name}")


if __name__ == "__main__":
    main(sys.argv[1:])
