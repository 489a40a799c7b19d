"""The session's end right after a gain, tried over and over: start the native service, pair,
POST /gain 200, send SIGINT at once (after the answer, right after sending the request, or a
few milliseconds after sending it), and see whether the service ends within 3 s with the gain
file at 0 dB. Not a test: it prints how many tries ended how, and how long the ends took.

    tests/e2e/isolated python3 tests/bench/end_after_gain.py [PROGRAM] [TRIES] [MODE]

PROGRAM defaults to build/native/quillmere-pc-connect, TRIES to 300, MODE to mixed (the three
in turn; or answered, inflight, jitter). It needs the port to itself: run it in a private network
namespace (tests/e2e/isolated), one loop per namespace; run several side by side, with
`stress-ng --cpu 8` beside them, to try it on a busy machine. A try that fails is written to
standard output with the gain file, every thread's state and, when gdb is there, their stacks.
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import time

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import support  # noqa: E402
from support import GAIN_0DB, Sandbox, Service, build, page_headers, read  # noqa: E402

END_WITHIN = 3.0


def threads(pid):
    """Each thread's state, what it waits in and its signal masks; with gdb, every stack."""
    out = []
    try:
        for tid in sorted(os.listdir(f"/proc/{pid}/task")):
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                wchan = f.read()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                masks = [line.strip() for line in f if line.startswith(("State", "SigBlk", "SigPnd"))]
            out.append(f"thread {tid}: {wchan} {masks}")
        with open(f"/proc/{pid}/status") as f:
            out += [line.strip() for line in f if line.startswith(("SigIgn", "SigCgt", "ShdPnd"))]
    except OSError as e:
        out.append(f"/proc: {e}")
    if shutil.which("gdb"):
        gdb = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                             capture_output=True, text=True, timeout=120)
        out.append(gdb.stdout)
    return "\n".join(out)


def one_try(mode):
    """("ok", seconds to the end) or ("FAIL", what was seen)."""
    with Sandbox() as sb:
        service = Service(sb.env())
        try:
            token = support.pair(service.pairing_code(timeout=30))
            request = build("POST", "/gain", page_headers(token), b'{"gain":200}')
            connection = None
            if mode == "answered":
                answer = support.exchange(request, timeout=30)
                if answer.status != 200:
                    return "FAIL", f"gain refused: {answer!r}"
            else:
                connection = support.connect(timeout=30)
                connection.sendall(request)
                if mode == "jitter":
                    time.sleep(random.random() * 0.005)
            service.proc.send_signal(signal.SIGINT)
            sent = time.monotonic()
            try:
                status = service.proc.wait(END_WITHIN)
            except subprocess.TimeoutExpired:
                status = None
            took = time.monotonic() - sent
            if connection:
                connection.close()
            gain = read(sb.gain)
            if status == 0 and gain == GAIN_0DB:
                return "ok", took
            seen = f"status {status} after {took:.3f} s, gain file {gain!r}"
            if status is None:
                seen += "\n" + threads(service.proc.pid)
                try:
                    seen += f"\nended later with {service.proc.wait(10)}"
                except subprocess.TimeoutExpired:
                    seen += "\nstill running 10 s later"
                seen += f", gain file then {read(sb.gain)!r}"
            return "FAIL", seen
        finally:
            service.stop()


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build", "native", "quillmere-pc-connect")
    tries = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    mode = sys.argv[3] if len(sys.argv) > 3 else "mixed"
    support.PROGRAM = os.path.abspath(program)
    # Started as a background job of a script, this process would have SIGINT ignored, pass that on
    # to the service, which keeps an ignored signal ignored, and every try would fail. A signal
    # caught here is back to its default in a child.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    counts, ends = {}, []
    for n in range(tries):
        this = mode if mode != "mixed" else ("answered", "inflight", "jitter")[n % 3]
        kind, what = one_try(this)
        counts[f"{this} {kind}"] = counts.get(f"{this} {kind}", 0) + 1
        if kind == "ok":
            ends.append(what)
        else:
            print(f"try {n} ({this}): {what}", flush=True)
    ends.sort()
    at = lambda q: ends[min(len(ends) - 1, int(q * len(ends)))] if ends else float("nan")  # noqa: E731
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print(f"{tries} tries: {', '.join(f'{k}: {v}' for k, v in sorted(counts.items()))}; "
          f"signal to end: median {at(0.5):.3f} s, 99th percentile {at(0.99):.3f} s, "
          f"longest {ends[-1] if ends else float('nan'):.3f} s; 1-minute load at the end {load}")


if __name__ == "__main__":
    main()
