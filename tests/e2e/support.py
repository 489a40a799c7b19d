"""Shared pieces of the end-to-end tests: the built program in a sandbox of temporary folders,
its notices on standard error, raw HTTP over real sockets, and the records of the test-only
icacls.exe and powershell.exe in tests/fakes.

Every test file is run as `python3 test_x.py PROGRAM [unittest options]` (see main()). A run
ends every process it started, whether it ends on its own or is told to (see end_at_exit()).
"""
import atexit
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROGRAM = None  # the built program, set by main()
FAKES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
ORIGIN = os.environ.get("QUILLMERE_ALLOWED_ORIGIN") or "https://quillmere.app"
HOST = "127.0.0.1"
PORT = 19871
AUTHORITY = "127.0.0.1:19871"
VERSION = os.environ.get("QUILLMERE_VERSION", "")
SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin"

CONFIG_MISSING_TEXT = ("Equalizer APO 기본 설정을 찾지 못했습니다. "
                       "Equalizer APO 설치 및 출력 장치 선택을 먼저 확인하세요.")
PORT_TEXT = ("이미 연결 프로그램이 실행 중이거나 19871 포트를 사용할 수 없습니다. "
             "퀼미어에서 연결 상태를 확인하세요.")
NOT_HOOKED_TEXT = "Equalizer APO connection missing; run installer again"
PAIRING_REST = ("\n\n퀼미어 → 사운드 부스터 → PC 전체 소리에서 이 코드를 입력하세요.\n"
                "확인을 눌러도 연결은 유지됩니다.\n"
                "종료는 퀼미어의 ‘연결 종료’ 버튼을 사용하세요.\n\n"
                "Equalizer APO가 적용된 출력 장치에만 반영됩니다.")

HOOK_BLOCK = (b"\r\n# Quillmere PC bridge BEGIN\r\nStage: post-mix\r\nDevice: all\r\n"
              b"Channel: all\r\nInclude: quillmere-web-gain.txt\r\n# Quillmere PC bridge END\r\n")
PLAIN_CONFIG = b"Preamp: -2 dB\r\nInclude: example.txt\r\n"
HOOKED_CONFIG = PLAIN_CONFIG + HOOK_BLOCK

DATE_RE = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                     r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT")


def gain_file(preamp):
    """The gain file's exact bytes for the decibel text of its Preamp line."""
    return (b"# Quillmere PC bridge\r\nStage: post-mix\r\nDevice: all\r\nChannel: all\r\n"
            b"Preamp: " + preamp.encode() + b" dB\r\n")


GAIN_0DB = gain_file("0.0000")


def notice(title, text):
    """A notice as the POSIX build writes it to standard error."""
    return f"== {title} ==\n{text}\n".encode()


def pairing_notice(code):
    return notice("퀼미어 PC 연결 코드", "연결 코드: " + code + PAIRING_REST)


# ---------------------------------------------------------------------------------------------
# Sandbox: a temporary ProgramFiles with an Equalizer APO config folder, and a folder for the
# fakes' records.


def start_stubborn(case, program, env):
    """Starts program as a service that ignores SIGTERM, as a hung program would (the setting
    passes through exec); killed when the case ends."""
    stubborn = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL,
                                preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
    case.addCleanup(stubborn.wait)
    case.addCleanup(stubborn.kill)
    return stubborn


# The program's file name on Windows, which install gives the installed copy.
EXE = "Quillmere-PC-Connect.exe"


class Sandbox:
    def __init__(self, config=HOOKED_CONFIG, folder="Program Files"):
        self._tmp = tempfile.TemporaryDirectory(prefix="quillmere-e2e-")
        self.root = os.path.realpath(self._tmp.name)
        self.program_files = os.path.join(self.root, folder)
        self.config_dir = os.path.join(self.program_files, "EqualizerAPO", "config")
        self.config = os.path.join(self.config_dir, "config.txt")
        self.gain = os.path.join(self.config_dir, "quillmere-web-gain.txt")
        self.log = os.path.join(self.root, "fake-log")
        self.desktop = os.path.join(self.root, "Desktop")
        self.shortcut = os.path.join(self.desktop, "퀼미어 PC 연결.lnk")
        # The POSIX stand-ins of the user's list of installed apps and Start menu.
        self.apps = os.path.join(self.root, "Apps")
        self.app_entry = os.path.join(self.apps, "QuillmerePC")
        self.programs = os.path.join(self.root, "Start Menu", "Programs")
        self.start_menu_shortcut = os.path.join(self.programs, "퀼미어 PC 연결.lnk")
        # ... and of its sign-in keys: the Run value and the StartupApproved value beside it.
        self.sign_in = os.path.join(self.root, "SignIn")
        self.run_value = os.path.join(self.sign_in, "Run", "QuillmerePC")
        self.approval = os.path.join(self.sign_in, "StartupApproved", "QuillmerePC")
        # ... and of the machine-wide records of the people set up on the PC, one file per SID.
        self.users = os.path.join(self.root, "MachineUsers")
        # The user's own places: LOCALAPPDATA (its name with quotes and a blank, as a user's name
        # may have), the install folder and the installed copy in it, the kept token; and a
        # folder to start the program from.
        self.local = os.path.join(self.root, "Users", "a'b’c d", "AppData", "Local")
        self.install_folder = os.path.join(self.local, "QuillmerePC")
        self.installed_copy = os.path.join(self.install_folder, EXE)
        self.token_file = os.path.join(self.install_folder, "pairing-token.dat")
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.work)
        os.makedirs(self.config_dir)
        os.makedirs(self.log)
        os.makedirs(self.desktop)
        os.makedirs(self.apps)
        os.makedirs(self.programs)
        if config is not None:
            write(self.config, config)
        _sandboxes.add(self)

    def close(self):
        _sandboxes.discard(self)
        self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def env(self, path=None, **extra):
        """The program's environment: ProgramFiles set to the sandbox, LOCALAPPDATA unset and
        PATH holding the fakes first unless path is given."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("ProgramFiles", "LOCALAPPDATA") and not k.startswith("FAKE_")}
        env["ProgramFiles"] = self.program_files
        env["PATH"] = FAKES + ":" + SYSTEM_PATH if path is None else path
        env["QUILLMERE_FAKE_LOG"] = self.log
        env["QUILLMERE_FAKE_DESKTOP"] = self.desktop
        env["QUILLMERE_APPS_FOLDER"] = self.apps
        env["QUILLMERE_PROGRAMS_FOLDER"] = self.programs
        env["QUILLMERE_SIGN_IN_FOLDER"] = self.sign_in
        env["QUILLMERE_USERS_FOLDER"] = self.users
        env["QUILLMERE_TEST_PYTHON"] = sys.executable
        env.update(extra)
        return env

    def config_files(self):
        """The names in the config folder, sorted."""
        return sorted(os.listdir(self.config_dir))

    def records(self):
        """The SIDs recorded as set up on the PC, sorted."""
        return sorted(os.listdir(self.users)) if os.path.isdir(self.users) else []

    def backups(self):
        return [n for n in self.config_files() if re.fullmatch(r"config\.txt\.quillmere-\d+\.bak", n)]

    # Records of the fakes.

    def icacls_runs(self):
        """The argument lists of the fake icacls.exe's runs, in order."""
        return [read(os.path.join(self.log, f"icacls.{n}")).decode().split("\n")[:-1]
                for n in range(1, _count(self.log, "icacls.{}") + 1)]

    def powershell_runs(self):
        """The fake powershell.exe's runs, in order: dicts with args, script and, depending on
        the script, lnk (target and working folder), setup (the elevated program's output),
        unlnk (whether the desktop shortcut was "removed" or "absent") or later (how the
        removal after the end of a process went)."""
        runs = []
        for n in range(1, _count(self.log, "powershell.{}.args") + 1):
            base = os.path.join(self.log, f"powershell.{n}")
            run = {"args": read(base + ".args").decode().split("\n")[:-1]}
            for key, suffix in (("script", ".ps1"), ("lnk", ".lnk"), ("setup", ".setup"),
                                ("unlnk", ".unlnk"), ("later", ".later")):
                if os.path.exists(base + suffix):
                    run[key] = read(base + suffix)
            runs.append(run)
        return runs


def _count(folder, pattern):
    n = 0
    while os.path.exists(os.path.join(folder, pattern.format(n + 1))):
        n += 1
    return n


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------------------------------------
# Ending what a run started. The run leads a process group of its own, which every process it
# starts joins (the program starts its children in its own group too): whatever a case left
# running, and whatever a killed case could not stop, is ended when the run ends, and when it is
# told to end (SIGTERM: what tests/e2e/isolated passes on when CTest kills a test that outlived
# its time-out; SIGHUP). Under tests/e2e/isolated as root, the run's process namespace ends
# with it besides, even when it is killed outright.

_sandboxes = set()  # the sandboxes not yet closed


def _others_in_group():
    """The live processes of this run's process group other than this one."""
    group, me = os.getpgrp(), os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                state, _ppid, pgrp = f.read().rpartition(")")[2].split()[:3]
        except (OSError, ValueError):
            continue
        if int(pgrp) == group and state not in "ZX":
            found.append(int(entry))
    return found


def end_started():
    """Kills every process that this run started and that still runs, and removes the
    sandboxes left."""
    for _ in range(100):
        pids = _others_in_group()
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.02)
    for sandbox in list(_sandboxes):
        sandbox.close()


def _end_on_signal(signum, _frame):
    end_started()
    os._exit(128 + signum)


def end_at_exit():
    """Makes this run the leader of a process group of its own (a session leader, or a run
    started by an interactive shell, leads one already) and ends what it started when it exits
    or gets SIGTERM or SIGHUP."""
    try:
        os.setpgid(0, 0)
    except PermissionError:
        pass  # a session leader, and so the leader of its group already
    atexit.register(end_started)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _end_on_signal)


# ---------------------------------------------------------------------------------------------
# Running the program.


def run(args, env, cwd=None, program=None, timeout=30):
    """Runs the program to its end; returns the CompletedProcess with stdout and stderr bytes.
    The output goes through files, not pipes, so that a process it leaves running cannot hold
    the run open."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run([program or PROGRAM, *args], env=env, cwd=cwd,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        done.stdout, done.stderr = out.read(), err.read()
    return done


class Service:
    """The program started in service mode and left running; stderr is collected as it comes."""

    def __init__(self, env, args=(), cwd=None, program=None, **popen):
        self.proc = subprocess.Popen([program or PROGRAM, *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **popen)
        self._err = bytearray()
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stderr.read1(4096), b""):
            with self._cond:
                self._err += chunk
                self._cond.notify_all()

    def stderr(self):
        with self._cond:
            return bytes(self._err)

    def wait_stderr(self, predicate, timeout=10):
        with self._cond:
            self._cond.wait_for(lambda: predicate(bytes(self._err)), timeout)
            return bytes(self._err)

    def pairing_code(self, timeout=10):
        """Waits for the whole pairing-code notice and returns the code shown in it; fails the
        caller when the notice is not exactly the expected one."""
        full = len(pairing_notice("00000000"))
        err = self.wait_stderr(lambda e: len(e) >= full, timeout)
        m = re.match(r"== 퀼미어 PC 연결 코드 ==\n연결 코드: ([0-9]{8})\n\n",
                     err.decode(errors="replace"))
        if not m or err != pairing_notice(m[1]):
            raise AssertionError(f"not the pairing-code notice: {err.decode(errors='replace')!r}")
        return m[1]

    def wait(self, timeout=10):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._reader.join(5)
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# ---------------------------------------------------------------------------------------------
# Raw HTTP.


class Response:
    def __init__(self, status_line, headers, body, raw):
        self.status_line = status_line  # bytes, without CRLF
        self.status = int(status_line.split(b" ")[1])
        self.headers = headers  # [(name, value)] as text, in order
        self.body = body
        self.raw = raw

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def __repr__(self):
        return f"Response({self.raw!r})"


def connect(timeout=5):
    s = socket.create_connection((HOST, PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def build(method, target, headers=(), body=b"", version="HTTP/1.1"):
    """A request's bytes: the request line, the headers as given (name, value) and the body;
    a Content-Length is added when there is a body and none was given."""
    lines = [f"{method} {target} {version}"]
    lines += [f"{n}: {v}" for n, v in headers]
    if body and not any(n.lower() in ("content-length", "transfer-encoding") for n, _ in headers):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def page_headers(token=None, origin=None, host=AUTHORITY):
    """The headers that the companion web application's browser sends."""
    headers = [("Host", host), ("Origin", ORIGIN if origin is None else origin)]
    if token is not None:
        headers.append(("Authorization", "Bearer " + token))
    return headers


def recv_until(sock, buf, predicate):
    while not predicate(buf):
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed by the server after {bytes(buf)!r}")
        buf += chunk


def read_response(sock, buf=None, head_request=False):
    """Reads one response from sock (bytes already received may be passed in buf, a bytearray,
    which keeps what follows the response)."""
    buf = bytearray() if buf is None else buf
    recv_until(sock, buf, lambda b: b"\r\n\r\n" in b)
    end = buf.index(b"\r\n\r\n")
    head = bytes(buf[:end]).split(b"\r\n")
    headers = []
    for line in head[1:]:
        name, _, value = line.decode().partition(":")
        headers.append((name, value.strip()))
    resp = Response(head[0], headers, b"", b"")
    start = end + 4
    length = resp.header("Content-Length")
    if head_request or resp.status in (204, 304) or 100 <= resp.status < 200:
        size = 0
    elif length is not None:
        size = int(length)
    else:  # framed by the end of the connection
        while chunk := sock.recv(65536):
            buf += chunk
        size = len(buf) - start
    recv_until(sock, buf, lambda b: len(b) >= start + size)
    resp.body = bytes(buf[start:start + size])
    resp.raw = bytes(buf[:start + size])
    del buf[:start + size]
    return resp


def exchange(data, timeout=5):
    """Sends data on a new connection and reads one response."""
    with connect(timeout) as s:
        s.sendall(data)
        return read_response(s)


def read_to_end(sock):
    """Everything the server sends until it closes the connection (a reset counts as the end)."""
    data = bytearray()
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    return bytes(data)


def pair(code):
    resp = exchange(build("POST", "/pair", page_headers(), f'{{"code":"{code}"}}'.encode()))
    m = re.fullmatch(rb'\{"configured":(true|false),"gain":(\d+),"token":"([0-9a-f]{64})"\}\n',
                     resp.body)
    if resp.status != 200 or not m:
        raise AssertionError(f"pairing failed: {resp!r}")
    return m[3].decode()


def wait_serving(timeout=10):
    """Polls 127.0.0.1:19871 with OPTIONS * until it answers 200; returns whether it did."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if exchange(build("OPTIONS", "*", [("Host", AUTHORITY)]), timeout=2).status == 200:
                return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def port_closed():
    try:
        socket.create_connection((HOST, PORT), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


class HttpCase(unittest.TestCase):
    """Assertions on responses."""

    def assertHeaders(self, resp, expected):
        """The response carries exactly the expected headers (names in any letter case, each
        once) plus one Date header in the HTTP date form."""
        names = [n.lower() for n, _ in resp.headers]
        self.assertEqual(len(names), len(set(names)), f"repeated header in {resp!r}")
        self.assertRegex(resp.header("Date") or "", DATE_RE)
        got = {n.lower(): v for n, v in resp.headers if n.lower() != "date"}
        self.assertEqual(got, {n.lower(): v for n, v in expected.items()}, resp)

    def assertAnswer(self, resp, status_line, body, headers=None):
        self.assertEqual(resp.status_line, status_line, resp)
        self.assertEqual(resp.body, body, resp)
        if headers is not None:
            self.assertHeaders(resp, headers)


def common_headers():
    return {"Access-Control-Allow-Origin": ORIGIN, "Vary": "Origin", "Cache-Control": "no-store",
            "X-Content-Type-Options": "nosniff"}


def json_headers(body):
    return {**common_headers(), "Content-Type": "application/json",
            "Content-Length": str(len(body))}


class _ChosenCases(unittest.TestLoader):
    """Loads the cases named with --only, or all but those named with --skip (Class.test_name).
    A name that matches no case is an error, so that a renamed case is never left out unseen."""

    def __init__(self, only, skip):
        super().__init__()
        self.only, self.skip = only, skip

    def loadTestsFromModule(self, module, *args, **kwargs):
        def cases(suite):
            for item in suite:
                yield from cases(item) if isinstance(item, unittest.TestSuite) else [item]

        found = list(cases(super().loadTestsFromModule(module, *args, **kwargs)))
        names = {case.id().split(".", 1)[1] for case in found}
        unknown = sorted(set(self.only + self.skip) - names)
        if unknown:
            sys.exit(f"no such case: {', '.join(unknown)}")
        return self.suiteClass(case for case in found if case.id().split(".", 1)[1] not in self.skip
                               and (not self.only or case.id().split(".", 1)[1] in self.only))


def main():
    """test_x.py PROGRAM [--only CASE | --skip CASE]... [unittest options]

    The build runs each case that waits out one of the program's own limits as a test of its own
    (--only), beside the rest of its suite (--skip), so that the long waits overlap."""
    global PROGRAM
    if len(sys.argv) < 2:
        sys.exit(f"usage: {sys.argv[0]} PROGRAM [--only CASE | --skip CASE]... [unittest options]")
    PROGRAM = os.path.realpath(sys.argv.pop(1))
    end_at_exit()
    only, skip = [], []
    while len(sys.argv) >= 3 and sys.argv[1] in ("--only", "--skip"):
        (only if sys.argv[1] == "--only" else skip).append(sys.argv[2])
        del sys.argv[1:3]
    unittest.main(verbosity=2, testLoader=_ChosenCases(only, skip))


def copy_program(dest):
    """Copies the built program to dest (mode 0700), for runs from another place."""
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copyfile(PROGRAM, dest)
    os.chmod(dest, 0o700)
