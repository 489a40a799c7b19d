"""Instructions per request of the native service under Valgrind's callgrind: a figure that
stays the same however busy the machine is, where times and rates do not. Run through
tests/bench/callgrind, which builds the program and gives this script a private network namespace.

    python3 callgrind.py SERVICE-PROGRAM OUT-DIR [REQUESTS]

For each kind of request, the service runs under callgrind, answers 200 of them to warm up on
one keep-alive connection, has its counts zeroed, answers REQUESTS more (default 2000) and
dumps its profile to OUT-DIR/<kind>.callgrind; nginx (as in bench.py, every request answered
with the same 403 bytes) the same way, to OUT-DIR/nginx.callgrind. Prints the instructions per
request of each (user space only: the kernel's side of the system calls is not counted).
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import HOST, NGINX_PORT, ORIGIN, PORT, hooked_program_files, pair, start_nginx  # noqa: E402

WARMUP = 200


def read_answer(s, pending=b""):
    """One answer from s (a head, then Content-Length bytes); returns it and what followed."""
    out = pending
    while b"\r\n\r\n" not in out:
        out += s.recv(65536)
    head_end = out.index(b"\r\n\r\n") + 4
    m = re.search(rb"Content-Length: (\d+)", out[:head_end])
    need = head_end + (int(m.group(1)) if m else 0)
    while len(out) < need:
        out += s.recv(65536)
    return out[:need], out[need:]


def send_many(s, request, count, expect):
    rest = b""
    for _ in range(count):
        s.sendall(request)
        answer, rest = read_answer(s, rest)
        if not answer.startswith(expect):
            raise SystemExit(f"callgrind: got {answer[:60]!r}, not {expect!r}")


def control(pid, *args):
    subprocess.run(["callgrind_control", *args, str(pid)], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def total_instructions(path):
    with open(path) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit(f"callgrind: no totals in {path}")


def start_service(program, program_files, out_file):
    """The service under callgrind; returns it and a token from pairing with it."""
    err = open(out_file + ".stderr", "w+b")
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}.%p",
                             program], env=dict(os.environ, ProgramFiles=program_files),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    for _ in range(1500):
        err.seek(0)
        m = re.search("연결 코드: (\\d{8})".encode(), err.read())
        if m:
            return proc, pair(m.group(1).decode())
        time.sleep(0.02)
    proc.kill()
    raise SystemExit("callgrind: the service showed no pairing code; see " + err.name)


def profile(start, port, out_dir, kind, request_for, expect, count):
    """Instructions per request of one kind, counted over count requests after a warm-up."""
    out_file = os.path.join(out_dir, f"{kind}.callgrind")
    proc, token = start(out_file)
    try:
        request = request_for(token)
        with socket.create_connection((HOST, port), timeout=30) as s:
            send_many(s, request, WARMUP, expect)
            control(proc.pid, "--zero")
            send_many(s, request, count, expect)
            control(proc.pid, "--dump=" + kind)
        dumps = sorted(f for f in os.listdir(out_dir) if f.startswith(f"{kind}.callgrind.{proc.pid}."))
        # The dump after the zeroing holds only the requests counted.
        os.replace(os.path.join(out_dir, dumps[-1]), out_file)
        return total_instructions(out_file) / count
    finally:
        proc.kill()
        proc.wait()
        for f in os.listdir(out_dir):
            if f.startswith(f"{kind}.callgrind.{proc.pid}"):
                os.remove(os.path.join(out_dir, f))


def main():
    program, out_dir = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    os.makedirs(out_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="quillmere-callgrind-")
    program_files = hooked_program_files(work)

    host = f"Host: {HOST}:{PORT}\r\n".encode()
    kinds = [
        ("403", lambda t: b"GET /status HTTP/1.1\r\n" + host + b"Origin: https://evil.example\r\n\r\n",
         b"HTTP/1.1 403"),
        ("204", lambda t: b"OPTIONS /gain HTTP/1.1\r\n" + host + b"Origin: " + ORIGIN.encode() + b"\r\n\r\n",
         b"HTTP/1.1 204"),
        ("401", lambda t: b"GET /status HTTP/1.1\r\n" + host + b"Origin: " + ORIGIN.encode() + b"\r\n\r\n",
         b"HTTP/1.1 401"),
        ("200", lambda t: b"GET /status HTTP/1.1\r\n" + host + b"Origin: " + ORIGIN.encode() +
         b"\r\nAuthorization: Bearer " + t.encode() + b"\r\n\r\n", b"HTTP/1.1 200"),
    ]
    figures = {}
    for kind, request_for, expect in kinds:
        figures[kind] = profile(lambda out: start_service(program, program_files, out), PORT,
                                out_dir, kind, request_for, expect, count)
    nginx_work = os.path.join(work, "nginx")
    nginx = profile(lambda out: (start_nginx(nginx_work, ("valgrind", "--tool=callgrind",
                                                          f"--callgrind-out-file={out}.%p")), ""),
                    NGINX_PORT, out_dir, "nginx", kinds[0][1], b"HTTP/1.1 403", count)
    names = {"403": "403 refusal", "204": "preflight 204", "401": "401 without token",
             "200": "GET /status with token"}
    print(f"| request | service: instructions per request | ÷ nginx 403 ({nginx:,.0f}) | ÷ our 403 |")
    print("|---|--:|--:|--:|")
    for kind, n in figures.items():
        print(f"| {names[kind]} | {n:,.0f} | {n / nginx:.2f} | {n / figures['403']:.2f} |")
    print(f"({count} requests of each kind on one keep-alive connection after {WARMUP} unmeasured; "
          "user space only)")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
