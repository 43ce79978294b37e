#!/usr/bin/env python3
"""The stdio shutdown a host does: close the program's standard input, then
send SIGTERM a few milliseconds later. A hostile-client check, not a test:
for each delay it runs the program N times and counts the runs that ended by
the signal, that ended with another status than 0, and that left an answer
unwritten. Each run: initialize, then a `status` call (the sample backend
answers it after -delay) and a ping; once the ping is answered (so every line
was read), standard input is closed and SIGTERM follows after the delay.

    bench/sigterm_after_eof.py [--build build] [--program PATH] [--tries 20]
                               [--delays 0,2,5,10,15] [--backend-delay 0s]
                               [--signal TERM]

--backend-delay 0s finds nothing under way at the signal (the host's usual
case: the teardown); 5ms finds the call still running at the short delays.
With --http the program serves HTTP instead (no client connects): a SIGTERM
starts its drain and the same signal follows after each delay, as from a
supervisor or a user who repeats it.

Prints one line per delay and a JSON summary; exits 1 when any run was killed
by the signal, ended with another status or lost an answer.
"""

import argparse
import json
import os
import select
import signal
import subprocess
import sys
import time


def request(id_, method, params=None):
    msg = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        msg["params"] = params
    return (json.dumps(msg) + "\n").encode()


class Lines:
    """Answer lines read from a pipe, by id."""

    def __init__(self, fd):
        self.fd = fd
        self.pending = b""
        self.ids = []
        self.closed = False

    def read_until(self, id_, deadline):
        while id_ not in self.ids and not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                self._read()
        return id_ in self.ids

    def read_to_end(self, deadline):
        while not self.closed and time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                self._read()

    def _read(self):
        data = os.read(self.fd, 65536)
        if not data:
            self.closed = True
            return
        self.pending += data
        *whole, self.pending = self.pending.split(b"\n")
        for line in whole:
            try:
                self.ids.append(json.loads(line).get("id"))
            except ValueError:
                self.ids.append("<not json>")


def one_try(binary, backend, delay_ms, sig):
    p = subprocess.Popen(
        [binary, "-insecure", "-addr", backend],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env={"PATH": os.environ.get("PATH", ""),
             "HALVORO_TOKEN_FILE": "/nonexistent/halvoro-bench-token"},
    )
    out = Lines(p.stdout.fileno())
    deadline = time.monotonic() + 10
    p.stdin.write(request(1, "initialize", {
        "protocolVersion": "2025-06-18", "capabilities": {},
        "clientInfo": {"name": "sigterm-check", "version": "1"}}))
    p.stdin.flush()
    ok = out.read_until(1, deadline)
    p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    p.stdin.write(request(2, "tools/call", {"name": "status", "arguments": {}}))
    p.stdin.write(request(3, "ping"))
    p.stdin.flush()
    ok = ok and out.read_until(3, deadline)
    p.stdin.close()
    eof = time.monotonic()
    while time.monotonic() - eof < delay_ms / 1000:
        pass
    p.send_signal(sig)
    out.read_to_end(time.monotonic() + 10)
    try:
        status = p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        status = p.wait()
    err = p.stderr.read().decode(errors="replace")
    lost = not ok or sorted(i for i in out.ids if i is not None) != [1, 2, 3]
    return status, lost, err


def one_http_try(binary, backend, delay_ms, sig):
    p = subprocess.Popen(
        [binary, "-insecure", "-addr", backend, "-http", "127.0.0.1:0"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        env={"PATH": os.environ.get("PATH", ""),
             "HALVORO_TOKEN_FILE": "/nonexistent/halvoro-bench-token"},
    )
    err = b""
    while b"listening on" not in err:
        chunk = os.read(p.stderr.fileno(), 4096)
        if not chunk:
            break
        err += chunk
    p.send_signal(signal.SIGTERM)
    first = time.monotonic()
    while time.monotonic() - first < delay_ms / 1000:
        pass
    p.send_signal(sig)
    try:
        status = p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        status = p.wait()
    err += p.stderr.read()
    return status, False, err.decode(errors="replace")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--program", help="the program (default: in --build)")
    ap.add_argument("--tries", type=int, default=20)
    ap.add_argument("--delays", default="0,2,5,10,15")
    ap.add_argument("--backend-delay", default="0s")
    ap.add_argument("--signal", default="TERM", choices=["TERM", "INT"])
    ap.add_argument("--http", action="store_true")
    args = ap.parse_args()
    binary = args.program or os.path.join(args.build, "cmd/mcp/halvoro-mcp")
    backend_bin = os.path.join(args.build, "devbackend/halvoro-devbackend")
    sig = getattr(signal, "SIG" + args.signal)

    backend = subprocess.Popen([backend_bin, "-port", "0", "-delay",
                                args.backend_delay], stdout=subprocess.PIPE)
    addr = backend.stdout.readline().decode().strip()
    summary = {}
    bad = False
    try:
        for delay in (int(d) for d in args.delays.split(",")):
            killed = other = lost = 0
            notes = set()
            for _ in range(args.tries):
                run = one_http_try if args.http else one_try
                status, lost_one, err = run(binary, addr, delay, sig)
                if status < 0:
                    killed += 1
                elif status != 0:
                    other += 1
                    notes.add(err.strip().splitlines()[-1] if err.strip()
                              else "status %d" % status)
                lost += lost_one
            summary[delay] = {"killed": killed, "other_status": other,
                              "lost_answers": lost, "tries": args.tries}
            bad = bad or killed or other or lost
            print("SIG%s %2d ms after %s: killed by the signal %2d/%d, "
                  "other status %d, answers lost in %d%s" %
                  (args.signal, delay, "the first SIGTERM" if args.http
                   else "EOF", killed, args.tries, other, lost,
                   (" (" + "; ".join(sorted(notes)) + ")") if notes else ""))
    finally:
        backend.terminate()
        backend.wait()
    print(json.dumps({"signal": "SIG" + args.signal, "http": args.http,
                      "by_delay_ms": summary}), flush=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
