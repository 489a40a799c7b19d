"""Abuse of the running native service over real sockets: slow heads, malformed and oversized
requests, and a crowd of concurrent gain requests. Afterwards the service must let go of every
connection, answer as promptly as it did before the abuse (measured in the same run: no fixed
time, which a busy machine would exceed) and the gain file must hold exactly one valid gain that
a request set. The service's
resident memory must stay within what the connections it was given may hold, and must not grow
once the heap has grown to serve them.

    python3 abuse.py PROGRAM

Port 127.0.0.1:19871 is fixed: run it through tests/abuse/run, which gives it a private network
namespace when it can. Every loop here is bounded in count and time.
"""
import asyncio
import math
import os
import random
import re
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOST, PORT = "127.0.0.1", 19871
AUTHORITY = b"127.0.0.1:19871"
ORIGIN = (os.environ.get("QUILLMERE_ALLOWED_ORIGIN") or "https://quillmere.app").encode()

TRICKLERS = 2000          # connections that send their head one byte at a time
TRICKLE_SLOW = 500        # of them, so slow that the 5 s head time-out must end them
MALFORMED = 10_000        # malformed or oversized requests
GAINS = 1000              # concurrent authenticated gain requests
IDLE = 1000               # connections that send nothing: what one open connection costs

# Resident memory. What one connection may hold is its fixed cost (measured here with IDLE
# connections that send nothing), a head up to the head limit (8,192 header bytes and 4,096 for
# the request line) and one read's buffer beyond it; the peak may not exceed the start plus that
# for each connection held open at once. Afterwards the figure need not be back at the start
# (the heap keeps some of what a crowd of connections needed), but it must not grow over the
# later phases (11,000 requests: a leak of 400 bytes each would exceed this allowance).
HEAD_LIMIT = 8192 + 4096
READ_BUFFER = 4096
RSS_WARM_SLACK_KIB = 4 * 1024

failures = []
shown = {}


def check(ok, what, kind=None):
    """Records a failed check; prints the first few of each kind."""
    if not ok:
        failures.append(what)
        kind = kind or what
        shown[kind] = shown.get(kind, 0) + 1
        if shown[kind] <= 3:
            print("FAIL:", what, flush=True)


def gain_text(gain):
    """The gain file's bytes for a gain of 100 to 200."""
    db = 20 * math.log10(gain / 100)
    return (b"# Quillmere PC bridge\r\nStage: post-mix\r\nDevice: all\r\nChannel: all\r\n"
            b"Preamp: %.4f dB\r\n" % db)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class PeakMemory:
    """Samples the service's resident memory every 10 ms in a thread of its own, so that the
    peak during a phase is seen, not only what is left after it."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_kib(pid)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while not self.stopped.wait(0.01):
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except (OSError, RuntimeError):
                return  # the service has ended; the checks after the phases say so

    def stop(self):
        self.stopped.set()
        self.thread.join()
        self.peak = max(self.peak, rss_kib(self.pid))
        return self.peak


def open_descriptors(pid):
    """The sockets the service holds: its listener and its connections (files it keeps open, as
    config.txt between reads, do not count)."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except FileNotFoundError:  # closed meanwhile
            pass
    return count


def wait_for_descriptors(pid, want, timeout=10):
    """Waits until the service holds want sockets (the connections it has accepted or let go are
    among them); False when it does not within timeout."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if open_descriptors(pid) == want:
            return True
        time.sleep(0.02)
    return False


def head(method, path, *extra, auth=None):
    lines = [b"%s %s HTTP/1.1" % (method, path), b"Host: " + AUTHORITY, b"Origin: " + ORIGIN]
    if auth:
        lines.append(b"Authorization: Bearer " + auth)
    lines.extend(extra)
    return b"\r\n".join(lines) + b"\r\n\r\n"


def status_of(answer):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", answer)
    return int(m.group(1)) if m else None


def exchange(data, timeout=5.0):
    """One request on a fresh connection; returns what arrived before the server closed."""
    with socket.create_connection((HOST, PORT), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
            if b"\r\n\r\n" in out and b"Content-Length:" in out:
                headers, _, body = out.partition(b"\r\n\r\n")
                n = int(re.search(rb"Content-Length: (\d+)", headers).group(1))
                if len(body) >= n:
                    return out


# Promptness: a round of status requests one after another on one connection, timed on the
# idle service before the abuse and again once the abuse is over, the fastest of STATUS_ROUNDS
# rounds each time. A service still busy with what the abuse left (a connection not let go, a
# timer that keeps firing, state grown per request) takes many times longer for every round; on
# a loaded machine one round can also wait for a processor (a round of 2 ms once took 80 ms
# while the test command's other stages filled the machine), which the fastest of several rounds
# leaves out. (One connection: new ones would also time the client's search for a free port
# among the thousands the abuse left in TIME_WAIT.)
STATUS_ROUND = 50
STATUS_ROUNDS = 5
STATUS_FACTOR = 20


def status_round(status):
    """Seconds that STATUS_ROUND status requests take one after another on one connection;
    each must be answered 200."""
    with socket.create_connection((HOST, PORT), timeout=60) as s:
        start = time.monotonic()
        buf = b""
        for _ in range(STATUS_ROUND):
            s.sendall(status)
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(65536)
                if not chunk:
                    check(False, f"status round: closed after {buf[:80]!r}", "round")
                    return math.inf
                buf += chunk
            head, _, buf = buf.partition(b"\r\n\r\n")
            length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
            while len(buf) < length:
                chunk = s.recv(65536)
                if not chunk:
                    check(False, "status round: closed within an answer", "round")
                    return math.inf
                buf += chunk
            buf = buf[length:]
            check(status_of(head) == 200, f"status answered 200 in a round: {head[:80]!r}", "round")
        return time.monotonic() - start


# ---------------------------------------------------------------------------------------------
# Idle connections: the fixed cost of one open connection, in bytes, as the service's resident
# memory shows it with IDLE of them open and accepted, each waiting for its first bytes.

def idle_cost(pid, quiet):
    """quiet: the sockets the service holds while it holds no connection."""
    check(wait_for_descriptors(pid, quiet), "the service lets go of the connections before")
    before_kib = rss_kib(pid)
    conns = [socket.create_connection((HOST, PORT), timeout=5) for _ in range(IDLE)]
    try:
        check(wait_for_descriptors(pid, quiet + IDLE), "the service accepts every idle connection")
        time.sleep(0.3)
        after_kib = rss_kib(pid)
    finally:
        for s in conns:
            s.close()
    check(wait_for_descriptors(pid, quiet), "the service lets go of the idle connections")
    cost = max(0, after_kib - before_kib) * 1024 / IDLE
    print(f"idle: {IDLE} connections took {after_kib - before_kib} KiB, "
          f"{cost:.0f} bytes each", flush=True)
    return cost


# ---------------------------------------------------------------------------------------------
# Slow heads: every connection open at once, each sending its head a byte at a time.

def trickle():
    request = head(b"OPTIONS", b"/gain")
    fast_step = 2.8 / len(request)   # the whole head well inside the 5 s head time-out
    slow_step = 0.25                 # never finishes before the time-out
    sel = selectors.DefaultSelector()
    conns = []
    for i in range(TRICKLERS):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((HOST, PORT))
        conns.append({"sock": s, "sent": 0, "out": b"", "closed_at": None,
                      "slow": i < TRICKLE_SLOW})
        sel.register(s, selectors.EVENT_READ, conns[-1])
    start = time.monotonic()
    deadline = start + 12
    open_count = len(conns)
    held = open_count  # all of them, before any closes
    while open_count and time.monotonic() < deadline:
        now = time.monotonic() - start
        for c in conns:
            if c["closed_at"] is not None:
                continue
            due = int(now / (slow_step if c["slow"] else fast_step)) + 1
            while c["sent"] < min(due, len(request)):
                try:
                    c["sock"].send(request[c["sent"]:c["sent"] + 1])
                except (BlockingIOError, InterruptedError):
                    break
                except OSError:
                    break
                c["sent"] += 1
        for key, _ in sel.select(timeout=0.01):
            c = key.data
            try:
                chunk = c["sock"].recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk = b""
            if chunk:
                c["out"] += chunk
                if c["out"].endswith(b"\r\n\r\n") and not c["slow"]:
                    chunk = b""  # the 204 answer is complete
            if not chunk:
                c["closed_at"] = time.monotonic() - start
                sel.unregister(c["sock"])
                c["sock"].close()
                open_count -= 1
    for c in conns:
        if c["closed_at"] is None:
            sel.unregister(c["sock"])
            c["sock"].close()
    answered = sum(1 for c in conns if not c["slow"] and status_of(c["out"]) == 204)
    cut = [c for c in conns if c["slow"]]
    cut_silently = sum(1 for c in cut if c["closed_at"] is not None and c["out"] == b"")
    latest = max((c["closed_at"] or 99) for c in cut)
    print(f"trickle: {answered}/{TRICKLERS - TRICKLE_SLOW} complete heads answered 204; "
          f"{cut_silently}/{TRICKLE_SLOW} slow heads closed without answer, the last at "
          f"{latest:.1f} s", flush=True)
    check(answered == TRICKLERS - TRICKLE_SLOW, "every head sent within the time-out is answered")
    check(cut_silently == TRICKLE_SLOW, "every head too slow is closed without an answer")
    # Well before the 10 s request time-out, on a busy machine too.
    check(latest < 9.5, "slow heads are closed soon after the 5 s head time-out")
    return held


# ---------------------------------------------------------------------------------------------
# Malformed and oversized requests. Each kind: how to make one, and the statuses it may get
# (None: the server may close without an answer). No kind may change the gain.

def malformed_kinds(token):
    rnd = random.Random(9)
    gain_body = b'{"gain":150}'

    def post_gain(*extra, body=b""):
        return head(b"POST", b"/gain", *extra, auth=token) + body

    def junk_line():
        return bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 60))) + b"\r\n\r\n"

    def deep_json():
        n = rnd.randrange(100, 1000)
        inner = rnd.choice([b"[" * n + b"]" * n, b'{"gain":' * n + b"1" + b"}" * n])
        return post_gain(b"Content-Length: %d" % len(inner), body=inner)

    def bad_utf8_body():
        body = b'{"code":"' + bytes(rnd.randrange(0x80, 0x100) for _ in range(8)) + b'"}'
        return head(b"POST", b"/pair", b"Content-Length: %d" % len(body)) + body

    def bad_utf8_gain():
        body = b'{"gain\xff":150}'
        return post_gain(b"Content-Length: %d" % len(body), body=body)

    kinds = {
        "bad request line": ([lambda: b"GET\r\n\r\n", lambda: b"G ET / HTTP/1.1\r\n\r\n",
                              lambda: b"GET /status HTTP/9.9\r\nHost: x\r\n\r\n",
                              lambda: b"GET /st atus HTTP/1.1\r\nHost: x\r\n\r\n",
                              lambda: b"GET status HTTP/1.1\r\nHost: x\r\n\r\n", junk_line],
                             {400, 505, None}),
        "huge head": ([lambda: head(b"GET", b"/status", b"X: " + b"a" * rnd.randrange(12300, 40000)),
                       lambda: head(b"GET", b"/" + b"a" * 20000),
                       lambda: head(b"GET", b"/status", *[b"X-%d: %s" % (i, b"b" * 100)
                                                          for i in range(200)])],
                      {431}),
        "bad escape": ([lambda: head(b"GET", b"/%zz"), lambda: head(b"GET", b"/status%"),
                        lambda: head(b"GET", b"/%4"), lambda: head(b"POST", b"/gain%", auth=token)],
                       {400}),
        "bad chunking": ([lambda: post_gain(b"Transfer-Encoding: chunked",
                                            body=b"zz\r\n" + gain_body + b"\r\n0\r\n\r\n"),
                          lambda: post_gain(b"Transfer-Encoding: chunked",
                                            body=b"fffffffffffffffffffff\r\n" + gain_body),
                          lambda: post_gain(b"Transfer-Encoding: chunked",
                                            body=b"c\r\n" + gain_body + b"XX0\r\n\r\n"),
                          lambda: post_gain(b"Transfer-Encoding: gzip, chunked", body=b"0\r\n\r\n"),
                          lambda: post_gain(b"Transfer-Encoding: chunked",
                                            b"Transfer-Encoding: chunked", body=b"0\r\n\r\n")],
                         {400, 501, None}),
        "conflicting length": ([lambda: post_gain(b"Content-Length: 12", b"Content-Length: 13",
                                                  body=gain_body),
                                lambda: post_gain(b"Content-Length: 12, 13", body=gain_body),
                                lambda: post_gain(b"Content-Length: -12", body=gain_body),
                                lambda: post_gain(b"Content-Length: 99999999999999999999999"),
                                lambda: post_gain(b"Content-Length: 12",
                                                  b"Transfer-Encoding: chunked",
                                                  body=b"c\r\n" + gain_body + b"\r\n0\r\n\r\n")],
                               {400, 501}),
        "invalid UTF-8": ([bad_utf8_body, bad_utf8_gain,
                           lambda: b"GET /status HTTP/1.1\r\nHost: " + AUTHORITY +
                           b"\r\nOrigin: " + ORIGIN + b"\xff\r\n\r\n",
                           lambda: head(b"GET", b"/st\xc3\x28tus", auth=token)],
                          {400, 401, 403, 404, 429}),
        "deep JSON": ([deep_json], {400}),
    }
    return kinds


async def send_one(data, timeout=10):
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, PORT), timeout)
    except (OSError, asyncio.TimeoutError) as e:
        return "connect: %r" % e
    out = b""
    try:
        writer.write(data)
        try:
            await asyncio.wait_for(writer.drain(), timeout)
        except (ConnectionError, OSError):
            pass  # the server answered and closed before taking everything
        writer.write_eof() if writer.can_write_eof() else None
    except (ConnectionError, OSError):
        pass
    try:
        while len(out) < 1 << 20:
            chunk = await asyncio.wait_for(reader.read(65536), timeout)
            if not chunk:
                break
            out += chunk
    except (ConnectionError, OSError):
        pass
    except asyncio.TimeoutError:
        return "timed out"
    finally:
        writer.close()
    return out


async def malformed(token):
    kinds = malformed_kinds(token)
    names = list(kinds)
    # A 10 MB body, really sent: the server reads what it needs, answers and closes.
    big = b'{"gain":' + b" " * (10 * 1024 * 1024 - 12) + b"150}"
    big = head(b"POST", b"/gain", b"Content-Length: %d" % len(big), auth=token) + big
    jobs = []
    for i in range(MALFORMED):
        if i % 500 == 0:
            jobs.append(("10 MB body", big, {400, None}))
            continue
        name = names[i % len(names)]
        makers, allowed = kinds[name]
        jobs.append((name, makers[(i // len(names)) % len(makers)](), allowed))

    sem = asyncio.Semaphore(128)
    counts = {}
    held = {"now": 0, "most": 0}

    async def run(job):
        name, data, allowed = job
        async with sem:
            held["now"] += 1
            held["most"] = max(held["most"], held["now"])
            try:
                out = await send_one(data)
            finally:
                held["now"] -= 1
        if isinstance(out, str):
            check(False, f"{name}: {out}", name)
            return
        st = status_of(out) if out else None
        counts.setdefault(name, {}).setdefault(st, 0)
        counts[name][st] += 1
        check(out == b"" or out.startswith(b"HTTP/1."), f"{name}: answer {out[:60]!r}", name)
        check(st in allowed, f"{name}: status {st} not in {sorted(allowed, key=str)}: "
                             f"{data[-80:]!r} -> {out[-60:]!r}", name)

    start = time.monotonic()
    await asyncio.gather(*(run(j) for j in jobs))
    print(f"malformed: {len(jobs)} requests in {time.monotonic() - start:.1f} s", flush=True)
    for name in sorted(counts):
        print(f"  {name}: " + ", ".join(f"{k}: {v}" for k, v in
                                        sorted(counts[name].items(), key=lambda kv: str(kv[0]))))
    return held["most"]


# ---------------------------------------------------------------------------------------------
# Concurrent gain requests, all connected before any is sent.

async def concurrent_gains(token):
    rnd = random.Random(5)
    wanted = [rnd.randrange(100, 201) for _ in range(GAINS)]
    conns = await asyncio.gather(*(asyncio.open_connection(HOST, PORT) for _ in wanted))
    for (reader, writer), g in zip(conns, wanted):
        body = b'{"gain":%d}' % g
        writer.write(head(b"POST", b"/gain", b"Content-Length: %d" % len(body), auth=token) + body)

    async def answer(reader, writer, g):
        try:
            data = await asyncio.wait_for(reader.readuntil(b"}\n"), 60)
        except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError) as e:
            return "error %r" % e
        finally:
            writer.close()
        return data

    start = time.monotonic()
    answers = await asyncio.gather(*(answer(r, w, g) for (r, w), g in zip(conns, wanted)))
    ok = sum(1 for a, g in zip(answers, wanted) if isinstance(a, bytes) and status_of(a) == 200
             and a.endswith(b'{"configured":true,"gain":%d}\n' % g))
    print(f"gains: {ok}/{GAINS} answered 200 with their gain in "
          f"{time.monotonic() - start:.1f} s", flush=True)
    check(ok == GAINS, "every concurrent gain request succeeds with its own gain")
    return set(wanted), len(conns)


# ---------------------------------------------------------------------------------------------

def main():
    program = os.path.abspath(sys.argv[1])
    # Told to end (tests/e2e/isolated passes on SIGTERM when CTest kills the test): the service
    # is killed on the way out, in the `finally` below.
    signal.signal(signal.SIGTERM, lambda signum, _frame: sys.exit(128 + signum))
    with tempfile.TemporaryDirectory(prefix="quillmere-abuse-") as tmp:
        config_dir = os.path.join(tmp, "EqualizerAPO", "config")
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "config.txt"), "wb") as f:
            f.write(b"Include: quillmere-web-gain.txt\r\n")
        gain_file = os.path.join(config_dir, "quillmere-web-gain.txt")
        err = open(os.path.join(tmp, "stderr"), "w+b")
        env = dict(os.environ, ProgramFiles=tmp)
        proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
        try:
            code = None
            for _ in range(100):
                err.seek(0)
                m = re.search("연결 코드: (\\d{8})".encode(), err.read())
                if m:
                    code = m.group(1)
                    break
                time.sleep(0.05)
            if code is None:
                raise SystemExit("the service showed no pairing code")
            quiet = open_descriptors(proc.pid)
            body = b'{"code":"%s"}' % code
            out = exchange(head(b"POST", b"/pair", b"Content-Length: %d" % len(body)) + body)
            token = re.search(rb'"token":"([0-9a-f]{64})"', out).group(1)
            status = head(b"GET", b"/status", auth=token)
            check(status_of(exchange(status)) == 200, "status before the abuse")
            reference = min(status_round(status) for _ in range(STATUS_ROUNDS))

            rss_start = rss_kib(proc.pid)
            watch = PeakMemory(proc.pid)
            t0 = time.monotonic()
            fixed = idle_cost(proc.pid, quiet)
            held = max(IDLE, trickle())
            time.sleep(0.5)
            rss_warm = rss_kib(proc.pid)
            held = max(held, asyncio.run(malformed(token)))
            check(gain_text(100) == open(gain_file, "rb").read(),
                  "malformed requests leave the gain file alone")
            wanted, gains_held = asyncio.run(concurrent_gains(token))
            held = max(held, gains_held)
            rss_peak = watch.stop()
            check(proc.poll() is None, "the service is still running")

            # Afterwards: an answer, every connection let go, answers as prompt as before the
            # abuse, one valid gain that a request set, memory bounded.
            answer = exchange(status, timeout=60)
            m = re.search(rb'"gain":(\d+)', answer)
            check(status_of(answer) == 200 and m, f"status answered after the abuse: {answer!r}")
            check(wait_for_descriptors(proc.pid, quiet, timeout=120),
                  "the service lets go of every connection after the abuse")
            after = min(status_round(status) for _ in range(STATUS_ROUNDS))
            check(after <= STATUS_FACTOR * reference,
                  f"status answered as promptly as before the abuse: {STATUS_ROUND} requests took "
                  f"{after * 1000:.0f} ms at best, {reference * 1000:.0f} ms before it")
            current = int(m.group(1)) if m else None
            content = open(gain_file, "rb").read()
            check(current in wanted, f"the gain {current} is one that a request set")
            check(current is not None and content == gain_text(current),
                  f"the gain file holds exactly the gain {current}: {content!r}")
            time.sleep(1)  # closed connections are let go
            rss_end = rss_kib(proc.pid)
            print(f"status: {STATUS_ROUND} requests in {reference * 1000:.0f} ms before the abuse, "
                  f"{after * 1000:.0f} ms after it (fastest of {STATUS_ROUNDS} rounds each); "
                  f"gain {current}; abuse took "
                  f"{time.monotonic() - t0:.0f} s", flush=True)
            per_connection = fixed + HEAD_LIMIT + READ_BUFFER
            peak_allowed = rss_start + math.ceil(held * per_connection / 1024)
            print(f"resident memory: start {rss_start} KiB, after the slow heads {rss_warm} KiB, "
                  f"peak {rss_peak} KiB, end {rss_end} KiB (allowed: peak <= start + {held} "
                  f"connections held at once x {per_connection:.0f} bytes = {peak_allowed} KiB; "
                  f"end <= after the slow heads + {RSS_WARM_SLACK_KIB} KiB)", flush=True)
            check(rss_peak <= peak_allowed,
                  "resident memory within what the connections held at once may hold")
            check(rss_end <= rss_warm + RSS_WARM_SLACK_KIB,
                  "no growth of resident memory over the malformed and gain requests")
        finally:
            proc.kill()
            proc.wait()
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
