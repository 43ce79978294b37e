#!/usr/bin/env python3
"""Careless and hostile HTTP callers against halvoro-mcp, with figures.

Each scenario starts the sample backend and the program on loopback, plays
one kind of caller and prints what it measured beside its target:

  leave     8 callers leave mid-call (backend held 5 s, 4 calls and 4 waiting
            at most): both gauges at 0 within 100 ms, a new caller served
  slow      64 slow senders (1 MiB declared, one byte sent): a small call
            from another connection answered 200 every time
  idle      300 kept-alive connections idle after a 5 MiB request each:
            resident <= idle + budget + 32 MiB
  echo      200 x 5 MiB echoed answers (error_classify), clients keeping
            their connections: peak <= idle + budget + 64 MiB; resident
            within 2x idle (or idle + 16 MiB) 1.5 s after they closed
  refused   200 parallel 5 MiB uploads at full speed: every refused uploader
            reads its 503 (no EPIPE or reset before the answer)
  paced     20 uploads of 5 MiB at 1.6 MiB/s, refused on their header (413):
            every one reads its refusal

Usage: bench/hostile_http.py [-build DIR] [-threads N] [scenario ...]
(default: every scenario; -threads: the program's -http-threads, default 1)
"""
import json
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time

MIB = 1 << 20
BUDGET = 64 * MIB


def kib_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Program:
    def __init__(self, build, args, backend_args=()):
        self.backend = subprocess.Popen(
            [f"{build}/devbackend/halvoro-devbackend", "-port", "0", *backend_args],
            stdout=subprocess.PIPE, text=True)
        backend_addr = self.backend.stdout.readline().strip()
        self.proc = subprocess.Popen(
            [f"{build}/cmd/mcp/halvoro-mcp", "-insecure", "-addr", backend_addr,
             "-http", "127.0.0.1:0", *args],
            stderr=subprocess.PIPE, text=True, errors="replace")
        self.port = 0
        while not self.port:
            line = self.proc.stderr.readline()
            if not line:
                raise SystemExit("the program did not start")
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()

    def rss(self):
        return kib_status(self.proc.pid, "VmRSS")

    def reset_peak(self):
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")

    def peak(self):
        return kib_status(self.proc.pid, "VmHWM")

    def stop(self):
        for p in (self.proc, self.backend):
            p.terminate()
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()


def request_bytes(body, extra=b""):
    return (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/json\r\nAccept: application/json\r\n"
            b"Authorization: Bearer t\r\n" + extra +
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


def call_body(tool, arguments, rid=1):
    return json.dumps({"jsonrpc": "2.0", "id": rid, "method": "tools/call",
                       "params": {"name": tool, "arguments": arguments}}).encode()


def read_answer(s, timeout=60):
    s.settimeout(timeout)
    buf = b""
    while b"\r\n\r\n" not in buf:
        d = s.recv(65536)
        if not d:
            return 0, b""
        buf += d
    head, rest = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ")[1])
    m = re.search(rb"content-length: *(\d+)", head, re.I)
    n = int(m.group(1)) if m else 0
    while len(rest) < n:
        d = s.recv(1 << 20)
        if not d:
            break
        rest += d
    return status, rest


def post(port, body, timeout=60):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request_bytes(body))
        return read_answer(s, timeout)[0]


def gauges(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        _, text = read_answer(s)
    found = {}
    for name in ("halvoro_mcp_calls_in_progress", "halvoro_mcp_calls_waiting"):
        m = re.search(rb"^" + name.encode() + rb" (\d+)", text, re.M)
        found[name] = int(m.group(1)) if m else -1
    return found


def scenario_leave(build, threads):
    p = Program(build, ["-http-threads", threads, "-http-max-calls", "4",
                        "-http-max-waiting", "4"], ["-delay", "5s"])
    try:
        conns = []
        for i in range(8):
            s = socket.create_connection(("127.0.0.1", p.port))
            s.sendall(request_bytes(call_body("status", {}, i + 1)))
            conns.append(s)
        deadline = time.time() + 5
        while time.time() < deadline:
            g = gauges(p.port)
            if g["halvoro_mcp_calls_in_progress"] == 4 and \
                    g["halvoro_mcp_calls_waiting"] == 4:
                break
            time.sleep(0.01)
        print(f"  before they leave: {g}")
        left = time.time()
        for s in conns:
            s.close()
        while True:
            g = gauges(p.port)
            took = (time.time() - left) * 1000
            if (g["halvoro_mcp_calls_in_progress"] == 0 and
                    g["halvoro_mcp_calls_waiting"] == 0) or took > 10000:
                break
            time.sleep(0.002)
        print(f"  gauges {g} {took:.0f} ms after the 8 callers left "
              f"(target: 0 within 100 ms)")
        start = time.time()
        status = post(p.port, call_body("status", {}))
        print(f"  a new caller: {status} after {time.time() - start:.2f} s "
              f"(the backend answers after 5 s)")
    finally:
        p.stop()


def scenario_slow(build, threads):
    p = Program(build, ["-http-threads", threads])
    try:
        slow = []
        for _ in range(64):
            s = socket.create_connection(("127.0.0.1", p.port))
            s.sendall(b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Type: application/json\r\nAccept: application/json\r\n"
                      b"Authorization: Bearer t\r\nContent-Length: 1048576\r\n\r\n{")
            slow.append(s)
        time.sleep(0.2)
        ok = 0
        statuses = {}
        for i in range(100):
            st = post(p.port, call_body("error_classify", {"error": "boom"}, i))
            statuses[st] = statuses.get(st, 0) + 1
            ok += st == 200
            time.sleep(0.02)
        print(f"  small calls beside 64 slow senders: {ok}/100 answered 200 "
              f"{statuses} (target: all)")
        answers = {}
        for s in slow:
            r, _, _ = select.select([s], [], [], 0)
            try:
                got = s.recv(64)[9:12].decode() if r else "none yet"
            except OSError as e:
                got = type(e).__name__
            answers[got] = answers.get(got, 0) + 1
        print(f"  what the 64 slow senders got within 2.2 s: {answers} (503: "
              f"refused on their header by the budget; 408: too slow)")
    finally:
        p.stop()


def big_request(size=5_000_000):
    return request_bytes(call_body("error_classify", {"error": "x" * size}))


def scenario_idle(build, threads):
    p = Program(build, ["-http-threads", threads, "-http-max-connections", "1000"])
    try:
        post(p.port, call_body("status", {}))
        idle = p.rss()
        req = big_request()
        conns = []
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", p.port))
            s.sendall(req)
            read_answer(s)
            conns.append(s)
        time.sleep(1)
        held = p.rss()
        target = idle + (BUDGET + 32 * MIB) // 1024
        print(f"  300 idle connections after 5 MiB requests: {held // 1024} MiB "
              f"resident, idle {idle // 1024} MiB (target <= {target // 1024} MiB)")
        for s in conns:
            s.close()
        time.sleep(1.5)
        print(f"  1.5 s after they closed: {p.rss() // 1024} MiB")
    finally:
        p.stop()


def uploads(port, n, send, keep=None):
    """n clients at once, each on a connection of its own: send(socket)
    sends the request, then the answer is read. Gives how many got each
    status (or the error that ended them); with `keep`, the connections are
    kept there instead of closed."""
    results = {}
    lock = threading.Lock()

    def one():
        s = socket.create_connection(("127.0.0.1", port))
        try:
            send(s)
            st, _ = read_answer(s, 120)
        except OSError as e:
            st = type(e).__name__
        with lock:
            results[st] = results.get(st, 0) + 1
            if keep is not None:
                keep.append(s)
            else:
                s.close()

    ts = [threading.Thread(target=one) for _ in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return results


def scenario_echo(build, threads):
    p = Program(build, ["-http-threads", threads, "-http-max-connections", "1000"])
    try:
        post(p.port, call_body("status", {}))
        idle = p.rss()
        p.reset_peak()
        req = big_request()
        conns = []
        results = uploads(p.port, 200, lambda s: s.sendall(req), keep=conns)
        peak = p.peak()
        for s in conns:
            s.close()
        time.sleep(1.5)
        after = p.rss()
        target = idle + (BUDGET + 64 * MIB) // 1024
        print(f"  200 x 5 MiB echoed at {threads} thread(s): {results}; peak "
              f"{peak // 1024} MiB (target <= {target // 1024}), idle "
              f"{idle // 1024} MiB, 1.5 s after close {after // 1024} MiB "
              f"(target <= {max(2 * idle, idle + 16 * 1024) // 1024})")
    finally:
        p.stop()


def scenario_refused(build, threads):
    p = Program(build, ["-http-threads", threads, "-http-max-connections", "1000"])
    try:
        req = big_request()
        results = uploads(p.port, 200, lambda s: s.sendall(req))
        lost = sum(v for k, v in results.items() if not isinstance(k, int) or k == 0)
        print(f"  200 parallel 5 MiB uploads: {results}; {lost} lost their "
              f"answer (target 0)")
    finally:
        p.stop()


def scenario_paced(build, threads):
    p = Program(build, ["-http-threads", threads, "-http-max-body", "1000000"])
    try:
        req = big_request()

        def paced(s):
            # 1.6 MiB/s, in slices of 64 KiB.
            for i in range(0, len(req), 65536):
                s.sendall(req[i:i + 65536])
                time.sleep(65536 / (1.6 * MIB))

        results = uploads(p.port, 20, paced)
        print(f"  20 uploads of 5 MiB at 1.6 MiB/s refused on their header: "
              f"{results} (target: all read their 413)")
    finally:
        p.stop()


SCENARIOS = {"leave": scenario_leave, "slow": scenario_slow, "idle": scenario_idle,
             "echo": scenario_echo, "refused": scenario_refused,
             "paced": scenario_paced}


def main(argv):
    build, threads, chosen = "build", "1", []
    i = 0
    while i < len(argv):
        if argv[i] == "-build":
            build, i = argv[i + 1], i + 2
        elif argv[i] == "-threads":
            threads, i = argv[i + 1], i + 2
        else:
            chosen.append(argv[i])
            i += 1
    for name in chosen or SCENARIOS:
        print(f"{name} (-http-threads {threads}):", flush=True)
        SCENARIOS[name](build, threads)


if __name__ == "__main__":
    main(sys.argv[1:])
