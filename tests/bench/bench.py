"""Measures the native service and, as the ceiling on this machine, nginx answering every
request with the same 403 bytes; prints one table. Run through tests/bench/run, which builds
the program and gives this script a private network namespace.

    python3 bench.py SERVICE-PROGRAM WINDOWS-EXE

Each cell alternates its two subjects on the same CPUs (the service, nginx, the service, nginx,
...; BENCH_PAIRS pairs of BENCH_SECONDS-second wrk runs) and quotes each ratio as the median of
the pairs' ratios with their range, so that a drift in the machine's load meets both sides of a
pair alike. Every cell runs twice: with the servers pinned to one CPU, and free on half of them
(as a PC runs the service).
"""
import datetime
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HOST, PORT, NGINX_PORT = "127.0.0.1", 19871, 19872
ORIGIN = os.environ.get("QUILLMERE_ALLOWED_ORIGIN") or "https://quillmere.app"
SECONDS = float(os.environ.get("BENCH_SECONDS", "2"))
PAIRS = int(os.environ.get("BENCH_PAIRS", "5"))
TICK = os.sysconf("SC_CLK_TCK")
NCPU = os.cpu_count()
SERVER_CPU = "1"
LOAD_CPUS = "2-5" if NCPU >= 6 else ("2-%d" % (NCPU - 1) if NCPU > 3 else "0")
HALF = max(NCPU // 2, 1)
# (name, servers' CPUs, wrk's CPUs)
PLACEMENTS = [("pinned", SERVER_CPU, LOAD_CPUS),
              ("free", f"0-{HALF - 1}", f"{HALF}-{NCPU - 1}" if NCPU > 1 else "0")]
REFUSAL = "Origin not allowed\n"


def cpu_seconds(pid):
    """utime + stime of the whole process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def cpu_ns(pid):
    """Time on a CPU of all the process's threads, in nanoseconds (schedstat), or from utime +
    stime where the kernel keeps no schedstat."""
    total = 0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        return total
    except (FileNotFoundError, ValueError, IndexError):
        return int(cpu_seconds(pid) * 1e9)


def set_cpus(pid, cpus):
    """Moves every thread of a running process to the given CPUs."""
    subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], check=True,
                   stdout=subprocess.DEVNULL)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def switches(pid):
    """Voluntary and involuntary context switches over all threads."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                text = f.read()
        except FileNotFoundError:
            continue
        total += sum(int(n) for n in re.findall(r"ctxt_switches:\s+(\d+)", text))
    return total


def raw(port, data, timeout=5):
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while b"\r\n\r\n" not in out:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
        m = re.search(rb"Content-Length: (\d+)", out)
        need = out.index(b"\r\n\r\n") + 4 + (int(m.group(1)) if m else 0)
        while len(out) < need:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
        return out


# ---------------------------------------------------------------------------------------------
# Servers

def hooked_program_files(work):
    """A ProgramFiles folder under work whose EqualizerAPO/config holds a config.txt that
    includes our gain file; returns its path."""
    program_files = os.path.join(work, "pf")
    config_dir = os.path.join(program_files, "EqualizerAPO", "config")
    os.makedirs(config_dir)
    with open(os.path.join(config_dir, "config.txt"), "wb") as f:
        f.write(b"Include: quillmere-web-gain.txt\r\n")
    return program_files


def start_service(program, program_files, cpu=SERVER_CPU, env=None):
    err = open(os.path.join(program_files, "stderr"), "w+b")
    proc = subprocess.Popen(["taskset", "-c", cpu, program],
                            env=dict(os.environ, ProgramFiles=program_files, **(env or {})),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    for _ in range(200):
        err.seek(0)
        m = re.search("연결 코드: (\\d{8})".encode(), err.read())
        if m:
            return proc, m.group(1).decode()
        time.sleep(0.02)
    proc.kill()
    raise SystemExit("bench: the service showed no pairing code")


def start_waiting_copy(program, work):
    """A copy in stand-in session 2 while session 1 is at the screen: it neither serves nor
    writes, and waits for SIGUSR1."""
    console = os.path.join(work, "console-session")
    with open(console, "w") as f:
        f.write("1\n")
    program_files = hooked_program_files(os.path.join(work, "waiting"))
    env = dict(os.environ, ProgramFiles=program_files, QUILLMERE_CONSOLE_SESSION_FILE=console,
               QUILLMERE_SESSION_ID="2")
    return subprocess.Popen(["taskset", "-c", SERVER_CPU, program], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def pair(code):
    body = ('{"code":"%s"}' % code).encode()
    out = raw(PORT, b"POST /pair HTTP/1.1\r\nHost: 127.0.0.1:19871\r\nOrigin: " + ORIGIN.encode() +
              b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    return re.search(rb'"token":"([0-9a-f]{64})"', out).group(1).decode()


def start_nginx(work, wrap=("taskset", "-c", SERVER_CPU)):
    """nginx on NGINX_PORT, started through wrap (a command that runs the rest)."""
    conf = os.path.join(work, "nginx.conf")
    for d in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    with open(conf, "w") as f:
        f.write(f"""
daemon off;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 8192; use epoll; }}
http {{
    access_log off;
    server_tokens off;
    keepalive_timeout 30s;
    keepalive_requests 1000000000;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    server {{
        listen {HOST}:{NGINX_PORT};
        location / {{
            default_type "text/plain; charset=utf-8";
            add_header X-Content-Type-Options nosniff always;
            return 403 "{REFUSAL.strip()}\\n";
        }}
    }}
}}
""")
    proc = subprocess.Popen([*wrap, "nginx", "-p", work, "-c", conf],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(1500):
        try:
            raw(NGINX_PORT, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            return proc
        except OSError:
            time.sleep(0.02)
    proc.kill()
    raise SystemExit("bench: nginx did not start")


# ---------------------------------------------------------------------------------------------
# Load with wrk

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def wrk(port, method, path, headers, conns, work, seconds=SECONDS, cpus=LOAD_CPUS, body=None):
    script = os.path.join(work, "wrk.lua")
    with open(script, "w") as f:
        f.write(f'wrk.method = "{method}"\n')
        for k, v in headers.items():
            f.write(f'wrk.headers["{k}"] = "{v}"\n')
        if body is not None:
            f.write(f"wrk.body = '{body}'\n")
    threads = 1 if conns == 1 else 4
    return subprocess.run(["taskset", "-c", cpus, "wrk", "-t", str(threads), "-c", str(conns),
                           "-d", f"{seconds:g}s", "--latency", "-s", script,
                           f"http://{HOST}:{port}{path}"],
                          capture_output=True, text=True, check=True).stdout


def parse_wrk(out):
    def latency(pct):
        m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        return float(m.group(1)) * UNITS[m.group(2)]
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "p50": latency(50), "p99": latency(99), "requests": requests,
            "errors": errors.group(1) if errors else ""}


class Subject:
    """One server answering one kind of request."""

    def __init__(self, pid, port, method, path, headers, expect):
        self.pid, self.port, self.method, self.path = pid, port, method, path
        self.headers, self.expect = headers, expect

    def check(self):
        answer = raw(self.port, f"{self.method} {self.path} HTTP/1.1\r\nHost: {HOST}:{self.port}\r\n".encode() +
                     b"".join(f"{k}: {v}\r\n".encode() for k, v in self.headers.items()) + b"\r\n")
        if not answer.startswith(self.expect.encode()):
            raise SystemExit(f"bench: {self.method} {self.path} gave {answer[:60]!r}, not {self.expect!r}")

    def run(self, conns, work, load_cpus):
        """One wrk run; CPU time per request from the server's time on a CPU over the run."""
        before = cpu_ns(self.pid)
        r = parse_wrk(wrk(self.port, self.method, self.path, self.headers, conns, work, cpus=load_cpus))
        r["cpu_us"] = (cpu_ns(self.pid) - before) / 1e3 / max(r["requests"], 1)
        return r


def alternate(a, b, conns, work, load_cpus, pairs=PAIRS):
    """a, b, a, b, ...: pairs of runs on the same CPUs. Returns the medians of each side's
    figures and, for CPU per request and req/s, the median of the pairs' ratios a / b with
    their lowest and highest."""
    runs = [(a.run(conns, work, load_cpus), b.run(conns, work, load_cpus)) for _ in range(pairs)]
    out = {"errors": "; ".join(r["errors"] for pair in runs for r in pair if r["errors"])}
    for side, i in (("a", 0), ("b", 1)):
        out[side] = {k: statistics.median(pair[i][k] for pair in runs) for k in ("rps", "p50", "p99", "cpu_us")}
    for k in ("cpu_us", "rps"):
        ratios = [pair[0][k] / pair[1][k] for pair in runs]
        out[k] = (statistics.median(ratios), min(ratios), max(ratios))
    return out


def syscalls_per_request(pid, port, headers, work, seconds=3, method="GET", path="/status", body=None):
    """System calls per request of a server on one keep-alive connection: strace -c -f
    attached to the whole process while wrk runs for the given seconds. Returns the total and
    each call's count per request. strace slows every call, so only the ratio means anything."""
    out = os.path.join(work, f"strace-{pid}.txt")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(pid)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    # strace says "Process N attached" on standard error once it traces the process.
    if "attached" not in tracer.stderr.readline():
        raise SystemExit("bench: strace could not attach")
    time.sleep(0.2)  # every thread attached
    requests = parse_wrk(wrk(port, method, path, headers, 1, work, seconds, body=body))["requests"]
    tracer.send_signal(signal.SIGINT)
    tracer.communicate()
    calls = {}
    with open(out) as f:
        for line in f:
            # % time, seconds, usecs/call, calls, [errors,] syscall
            tokens = line.split()
            if len(tokens) >= 5 and re.fullmatch(r"[\d.]+", tokens[0]) and tokens[-1] != "total":
                calls[tokens[-1]] = int(tokens[3])
    per = {name: n / max(requests, 1) for name, n in calls.items()}
    return sum(per.values()), per


def syscall_mix(per):
    """The calls made at least once every ten requests, most frequent first."""
    return ", ".join(f"{name} {n:.2f}" for name, n in sorted(per.items(), key=lambda kv: -kv[1])
                     if n >= 0.1)


# ---------------------------------------------------------------------------------------------
# The sound check: what it adds to a gain, and whether the end waits for it

HOOK_BLOCK = (b"\r\n# Quillmere PC bridge BEGIN\r\nStage: post-mix\r\nDevice: all\r\n"
              b"Channel: all\r\nInclude: quillmere-web-gain.txt\r\n# Quillmere PC bridge END\r\n")


def sound_program_files(work, name, includes=0, include_lines=0):
    """A ProgramFiles folder whose config.txt has the shipped Preamp line, `includes` files
    included (each with a Preamp line) and `include_lines` lines naming missing files, hooked."""
    program_files = os.path.join(work, name)
    config_dir = os.path.join(program_files, "EqualizerAPO", "config")
    os.makedirs(config_dir)
    config = b"Preamp: -6 dB\r\n"
    for i in range(includes):
        config += b"Include: eq-%d.txt\r\n" % i
        with open(os.path.join(config_dir, f"eq-{i}.txt"), "wb") as f:
            f.write(b"Preamp: -0.1 dB\r\n")
    config += b"".join(b"Include: missing-%d.txt\r\n" % i for i in range(include_lines))
    with open(os.path.join(config_dir, "config.txt"), "wb") as f:
        f.write(config + HOOK_BLOCK)
    return program_files


def gain_syscalls(program, work):
    """System calls per POST /gain on one keep-alive connection, with a config folder of no
    include and of 64 includes."""
    out = {}
    for name, includes in (("no include", 0), ("64 includes", 64)):
        program_files = sound_program_files(work, f"gain-{includes}", includes=includes)
        service, code = start_service(program, program_files)
        try:
            token = pair(code)
            auth = {"Origin": ORIGIN, "Authorization": "Bearer " + token, "Content-Type": "application/json"}
            out[name] = syscalls_per_request(service.pid, PORT, auth, work, method="POST", path="/gain",
                                             body='{"gain":150}')
        finally:
            service.kill()
            service.wait()
    return out


def end_delay(program, work, runs=5, fifo=True):
    """From SIGTERM to the gain file at 0 dB and to the process's end, with a gain of 200 and a
    GET /health waiting on a check that never ends (the stand-in's default device file is a FIFO
    nobody writes; with fifo False only the 12,000 missing includes that config.txt names), against
    the same without the GET /health. Medians of `runs` ends, in ms."""
    zero = (b"# Quillmere PC bridge\r\nStage: post-mix\r\nDevice: all\r\nChannel: all\r\n"
            b"Preamp: 0.0000 dB\r\n")
    results = {}
    for name, stuck in (("a check in flight that never ends", True), ("no check in flight", False)):
        to_zero, to_exit = [], []
        for run in range(runs):
            program_files = sound_program_files(work, f"end-{int(stuck)}-{run}", include_lines=12000)
            env = {}
            if stuck and fifo:
                audio = os.path.join(program_files, "audio")
                os.makedirs(audio)
                os.mkfifo(os.path.join(audio, "default"))
                env["QUILLMERE_AUDIO_FOLDER"] = audio
            gain_path = os.path.join(program_files, "EqualizerAPO", "config", "quillmere-web-gain.txt")
            service, code = start_service(program, program_files, env=env)
            waiting = None
            try:
                token = pair(code)
                head = (b"Host: 127.0.0.1:19871\r\nOrigin: " + ORIGIN.encode() +
                        b"\r\nAuthorization: Bearer " + token.encode() + b"\r\n")
                raw(PORT, b"POST /gain HTTP/1.1\r\n" + head + b"Content-Length: 12\r\n\r\n{\"gain\":200}")
                if stuck:
                    waiting = socket.create_connection((HOST, PORT))
                    waiting.sendall(b"GET /health HTTP/1.1\r\n" + head + b"\r\n")
                    time.sleep(0.2)
                start = time.perf_counter()
                service.send_signal(signal.SIGTERM)
                while True:
                    with open(gain_path, "rb") as f:
                        if f.read() == zero:
                            break
                to_zero.append((time.perf_counter() - start) * 1e3)
                service.wait(30)
                to_exit.append((time.perf_counter() - start) * 1e3)
            finally:
                if waiting:
                    waiting.close()
                if service.poll() is None:
                    service.kill()
                service.wait()
        results[name] = (statistics.median(to_zero), statistics.median(to_exit), to_zero)
    return results


# ---------------------------------------------------------------------------------------------
# Memory with idle keep-alive connections, idle behaviour, start-up time

def idle_connections(pid, port, request, count=1000):
    before = rss_kib(pid)
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection((HOST, port))
            s.sendall(request)
            socks.append(s)
        for s in socks:
            out = b""
            while b"\r\n\r\n" not in out:
                out += s.recv(4096)
            m = re.search(rb"Content-Length: (\d+)", out)
            want = out.index(b"\r\n\r\n") + 4 + (int(m.group(1)) if m else 0)
            while len(out) < want:
                out += s.recv(4096)
        time.sleep(1)
        after = rss_kib(pid)
    finally:
        for s in socks:
            s.close()
    return before, after, (after - before) / count


def first_answers(program, program_files, starts=10):
    request = b"OPTIONS /gain HTTP/1.1\r\nHost: 127.0.0.1:19871\r\nOrigin: " + ORIGIN.encode() + b"\r\n\r\n"
    times = []
    for _ in range(starts):
        t0 = time.perf_counter()
        proc = subprocess.Popen([program], env=dict(os.environ, ProgramFiles=program_files),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            deadline = t0 + 5
            while time.perf_counter() < deadline:
                try:
                    if raw(PORT, request, timeout=1).startswith(b"HTTP/1.1 204"):
                        times.append((time.perf_counter() - t0) * 1e3)
                        break
                except OSError:
                    pass
        finally:
            proc.kill()
            proc.wait()
    return statistics.median(times), times


def spawn_baseline(starts=10):
    """What starting a process costs this script, measured on /bin/true: part of every
    exec-to-first-answer figure."""
    times = []
    for _ in range(starts):
        t0 = time.perf_counter()
        subprocess.Popen(["/bin/true"]).wait()
        times.append((time.perf_counter() - t0) * 1e3)
    return statistics.median(times)


# ---------------------------------------------------------------------------------------------

def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))


def head_attack(program, program_files, lines=8_388_608):
    """A fresh service meets a 32 MiB head of empty fields sent after the request line alone;
    returns its first answer line, the seconds to it, and the service's memory: idle before,
    peak (VmHWM) and resident after, in KiB."""
    service, _ = start_service(program, program_files)
    try:
        time.sleep(0.3)
        idle = rss_kib(service.pid)
        body = b"Host: 127.0.0.1:19871\r\nConnection: close\r\n" + b"a:\r\n" * lines + b"\r\n"
        with socket.create_connection((HOST, PORT), timeout=60) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            started = time.monotonic()
            s.sendall(b"GET /status HTTP/1.1\r\n")
            time.sleep(0.1)
            try:
                s.sendall(body)
            except OSError:
                pass  # refused before everything went out
            answer = b""
            try:
                while b"\r\n" not in answer and (chunk := s.recv(65536)):
                    answer += chunk
            except OSError:
                pass
            took = time.monotonic() - started
        time.sleep(0.3)
        return {"answer": answer.split(b"\r\n")[0].decode(errors="replace") or "(none)",
                "seconds": took, "idle": idle, "peak": peak_kib(service.pid),
                "after": rss_kib(service.pid)}
    finally:
        service.kill()
        service.wait()


def fmt(x, digits=0):
    return f"{x:,.{digits}f}"


def main():
    program, exe = sys.argv[1], sys.argv[2]
    load_before = os.getloadavg()[0]
    work = tempfile.mkdtemp(prefix="quillmere-bench-")
    program_files = hooked_program_files(work)

    service, code = start_service(program, program_files)
    nginx = start_nginx(os.path.join(work, "nginx"))
    rows, notes = [], []
    try:
        token = pair(code)
        time.sleep(0.5)
        idle_rss = {"svc": rss_kib(service.pid), "ngx": rss_kib(nginx.pid)}

        # Idle: both servers untouched for 20 s, and beside them a copy of another session that
        # waits for its session to come to the screen (the stand-in's console session file).
        waiting = start_waiting_copy(program, work)
        time.sleep(0.5)
        if waiting.poll() is not None:
            raise SystemExit(f"bench: the waiting copy ended with status {waiting.returncode}")
        c0 = {p.pid: (cpu_seconds(p.pid), switches(p.pid)) for p in (service, nginx, waiting)}
        time.sleep(20)
        idle = {p.pid: (cpu_seconds(p.pid) - c0[p.pid][0], switches(p.pid) - c0[p.pid][1])
                for p in (service, nginx, waiting)}
        if waiting.poll() is not None:
            raise SystemExit(f"bench: the waiting copy ended with status {waiting.returncode}")
        waiting.kill()
        waiting.wait()

        pre = b"OPTIONS /gain HTTP/1.1\r\nHost: 127.0.0.1:19871\r\nOrigin: " + ORIGIN.encode() + b"\r\n\r\n"
        kept = {"svc": idle_connections(service.pid, PORT, pre),
                "ngx": idle_connections(nginx.pid, NGINX_PORT, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")}
        time.sleep(1)

        evil = {"Origin": "https://evil.example"}
        good = {"Origin": ORIGIN}
        auth = {"Origin": ORIGIN, "Authorization": "Bearer " + token}
        ours = {"403 refusal": Subject(service.pid, PORT, "GET", "/status", evil, "HTTP/1.1 403"),
                "preflight": Subject(service.pid, PORT, "OPTIONS", "/gain", good, "HTTP/1.1 204"),
                "401": Subject(service.pid, PORT, "GET", "/status", good, "HTTP/1.1 401"),
                "GET /status, authenticated": Subject(service.pid, PORT, "GET", "/status", auth, "HTTP/1.1 200")}
        ceiling = Subject(nginx.pid, NGINX_PORT, "GET", "/status", evil, "HTTP/1.1 403")
        for subject in (*ours.values(), ceiling):
            subject.check()
        # System calls in the steady state of one keep-alive connection.
        calls = {"svc": syscalls_per_request(service.pid, PORT, evil, work),
                 "ngx": syscalls_per_request(nginx.pid, NGINX_PORT, evil, work),
                 "status": syscalls_per_request(service.pid, PORT, auth, work)}
        # (row, first subject, second subject): the refusals and the paired page's answer against
        # nginx, and that answer against the service's own refusal.
        cells = [(name, subject, ceiling, "nginx 403") for name, subject in ours.items()]
        cells.append(("GET /status, authenticated", ours["GET /status, authenticated"],
                      ours["403 refusal"], "our 403"))
        for placement, server_cpus, load_cpus in PLACEMENTS:
            for p in (service, nginx):
                set_cpus(p.pid, server_cpus)
            for conns in (1, 64):
                for name, a, b, against in cells:
                    m = alternate(a, b, conns, work, load_cpus)
                    rows.append((placement, name, against, conns, m))
                    if m["errors"]:
                        notes.append(f"{name} against {against} at {conns}, {placement}: socket errors: {m['errors']}")
    finally:
        service.kill()
        nginx.kill()
        service.wait()
        nginx.wait()

    gains = gain_syscalls(program, work)
    ends = end_delay(program, work)
    attack = head_attack(program, program_files)
    start_median, start_times = first_answers(program, program_files)
    baseline = spawn_baseline()
    exe_size = None
    if os.path.exists(exe):
        stripped = os.path.join(work, "stripped.exe")
        subprocess.run(["x86_64-w64-mingw32-strip", "-o", stripped, exe], check=True)
        exe_size = os.path.getsize(stripped)
    shutil.rmtree(work, ignore_errors=True)

    # ---- the table
    cpu_model = "?"
    with open("/proc/cpuinfo") as f:
        m = re.search(r"model name\s*:\s*(.*)", f.read())
        cpu_model = m.group(1).strip() if m else cpu_model
    print()
    print(f"Date: {datetime.date.today().isoformat()}; machine: {NCPU} CPUs (nproc), {cpu_model}, "
          f"Linux {platform.release()}; load average (1 min) {load_before:.2f} at the start, "
          f"{os.getloadavg()[0]:.2f} at the end.")
    print(f"Each cell: {PAIRS} pairs of {SECONDS:g}-second wrk runs alternating the service and what "
          f"it is measured against; servers pinned to CPU {SERVER_CPU} with wrk on CPUs {LOAD_CPUS}, "
          f"or free on CPUs {PLACEMENTS[1][1]} with wrk on CPUs {PLACEMENTS[1][2]}. "
          "CPU µs/req: the server's time on a CPU (schedstat) per request.")
    print("nginx: one worker process (no master), every request answered with the same 403 bytes.")
    print()
    print("| servers on | load | against | conns | service CPU µs/req | against CPU µs/req "
          "| CPU ratio, median of pairs (range) | service req/s | against req/s "
          "| req/s ratio, median of pairs (range) | service p50 ms | against p50 ms | service p99 ms | target |")
    print("|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|")
    for placement, name, against, conns, m in rows:
        target = ""
        if against == "nginx 403" and not name.startswith("GET /status"):
            target = "CPU ≤ 1.1×"
        elif against == "our 403":
            target = "CPU ≤ 1.5×"
        elif conns == 64:
            target = "req/s ≥ 0.75×"
        where = f"CPU {SERVER_CPU}" if placement == "pinned" else f"CPUs {PLACEMENTS[1][1]}"
        a, b = m["a"], m["b"]
        cpu, rps = m["cpu_us"], m["rps"]
        print(f"| {where} | {name} | {against} | {conns} | {a['cpu_us']:.2f} | {b['cpu_us']:.2f} "
              f"| **{cpu[0]:.2f}** ({cpu[1]:.2f}–{cpu[2]:.2f}) | {fmt(a['rps'])} | {fmt(b['rps'])} "
              f"| {rps[0]:.2f} ({rps[1]:.2f}–{rps[2]:.2f}) | {a['p50']:.3f} | {b['p50']:.3f} "
              f"| {a['p99']:.3f} | {target} |")
    print()
    print("| figure | service | nginx | ratio | target |")
    print("|---|--:|--:|--:|---|")
    print(f"| idle resident memory, KiB | {idle_rss['svc']:,} | {idle_rss['ngx']:,} "
          f"| {idle_rss['svc'] / idle_rss['ngx']:.2f} | ≤ 3,072 KiB |")
    print(f"| with 1,000 idle keep-alive connections, KiB | {kept['svc'][1]:,} | {kept['ngx'][1]:,} "
          f"| {kept['svc'][1] / kept['ngx'][1]:.2f} | |")
    print(f"| per idle keep-alive connection, KiB | {kept['svc'][2]:.2f} | {kept['ngx'][2]:.2f} "
          f"| {kept['svc'][2] / kept['ngx'][2]:.2f} | ≤ 8 KiB |")
    print(f"| system calls per request, one keep-alive connection (403 refusal) "
          f"| {calls['svc'][0]:.2f} | {calls['ngx'][0]:.2f} | {calls['svc'][0] / calls['ngx'][0]:.2f} | ≤ 4 |")
    print(f"| system calls per request, one keep-alive connection (GET /status with the token) "
          f"| {calls['status'][0]:.2f} | | | |")
    s_idle, n_idle = idle[service.pid], idle[nginx.pid]
    for name, (total, _) in gains.items():
        print(f"| system calls per request, one keep-alive connection (POST /gain, config folder with {name}) "
              f"| {total:.2f} | | | the same for both |")
    for name, (zero_ms, exit_ms, _) in ends.items():
        print(f"| SIGTERM to 0 dB written / to the process's end, ms ({name}; median of 5) "
              f"| {zero_ms:.2f} / {exit_ms:.2f} | | | |")
    print(f"| CPU time while idle 20 s, ms | {s_idle[0] * 1e3:.0f} | {n_idle[0] * 1e3:.0f} | | 0 |")
    print(f"| context switches (wake-ups) while idle 20 s | {s_idle[1]} | {n_idle[1]} | | 0 |")
    w_idle = idle[waiting.pid]
    print(f"| CPU time / context switches while idle 20 s, a copy waiting for its session "
          f"| {w_idle[0] * 1e3:.0f} ms / {w_idle[1]} | | | 0 / 0 |")
    print(f"| peak resident memory after a 32 MiB head of empty fields, KiB (idle before: "
          f"{attack['idle']:,}) | {attack['peak']:,} | | | idle + a few hundred KiB |")
    print(f"| exec to first answer, ms (median of 10) | {start_median:.2f} | | | ≤ 10 ms |")
    print(f"| stripped .exe, bytes | {f'{exe_size:,}' if exe_size else 'not built'} | | | ≤ 2 MiB ({2 * 1024 * 1024:,}) |")
    print()
    print("exec to first answer, each start (ms): " + ", ".join(f"{t:.2f}" for t in start_times) +
          f"; starting /bin/true the same way and waiting for it: {baseline:.2f} ms (median)")
    print(f"32 MiB head of empty fields after the request line alone: answered "
          f"\"{attack['answer']}\" after {attack['seconds']:.2f} s; resident afterwards "
          f"{attack['after']:,} KiB")
    print(f"system calls per request (strace -c -f while wrk -c1 sends 403 refusals for 3 s): "
          f"service: {syscall_mix(calls['svc'][1])}; nginx: {syscall_mix(calls['ngx'][1])}; "
          f"GET /status with the token: service: {syscall_mix(calls['status'][1])}")
    print("system calls per POST /gain: " + "; ".join(f"{name}: {syscall_mix(per)}" for name, (_, per) in gains.items()))
    print("SIGTERM to 0 dB written, each end (ms): " + "; ".join(
        f"{name}: " + ", ".join(f"{t:.2f}" for t in each) for name, (_, _, each) in ends.items()))
    for note in notes:
        print("note:", note)


if __name__ == "__main__":
    main()
