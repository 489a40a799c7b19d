#!/usr/bin/env python3
"""End-to-end tests of the real Quillmere-PC-Connect.exe under Wine, with real notices on Xvfb.

Each suite runs in a Wine prefix of its own, copied from one prefix that is initialised once
(`prefix`), with its own Xvfb display and its own wineserver. The service's port 127.0.0.1:19871
is fixed, so as root every suite runs in a private network namespace; otherwise suites take a
lock file in turn. Notices are read, and closed with OK, by notice-reader.exe; icacls.exe and
powershell.exe are test stand-ins found first on the Wine PATH, which log every call.

    harness.py --build-dir DIR --program EXE --notice-reader EXE --stand-ins DIR
               [--package ZIP] SUITE

SUITE is `prefix` (make the shared prefix) or one of the test suites listed in SUITES.
"""

import argparse
import base64
import contextlib
import fcntl
import http.client
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SCREENSHOT = REPO / "build" / "wine" / "pairing-notice.png"

WINE = "/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else shutil.which("wine64") or "wine"
WINESERVER = next(p for p in ("/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver",
                              shutil.which("wineserver") or "wineserver") if os.path.exists(p) or "/" not in p)

PORT = 19871
ORIGIN = "https://quillmere.app"
CONFIG_DIR = r"C:\Program Files\EqualizerAPO\config"
TEST_ROOT = r"C:\quillmere-test"
STAND_IN_DIR = TEST_ROOT + r"\bin"  # WINEPATH: ahead of Wine's own icacls.exe and powershell.exe
SID = "S-1-5-21-1111-2222-3333-1001"

HOOK = "Include: quillmere-web-gain.txt"
HOOK_BLOCK = (b"\r\n# Quillmere PC bridge BEGIN\r\nStage: post-mix\r\nDevice: all\r\nChannel: all\r\n"
              b"Include: quillmere-web-gain.txt\r\n# Quillmere PC bridge END\r\n")


def gain_file(preamp):
    return ("# Quillmere PC bridge\r\nStage: post-mix\r\nDevice: all\r\nChannel: all\r\n"
            f"Preamp: {preamp} dB\r\n").encode()


GAIN_100 = gain_file("0.0000")
GAIN_150 = gain_file("3.5218")

SERVICE_TITLE = "퀼미어 PC 연결"
PAIRING_TITLE = "퀼미어 PC 연결 코드"
PAIRING_TEXT = re.compile(
    r"연결 코드: (\d{8})\n\n퀼미어 → 사운드 부스터 → PC 전체 소리에서 이 코드를 입력하세요.\n"
    r"확인을 눌러도 연결은 유지됩니다.\n종료는 퀼미어의 ‘연결 종료’ 버튼을 사용하세요.\n\n"
    r"Equalizer APO가 적용된 출력 장치에만 반영됩니다.")
PORT_TEXT = ("이미 연결 프로그램이 실행 중이거나 19871 포트를 사용할 수 없습니다. "
             "퀼미어에서 연결 상태를 확인하세요.")
CONFIG_MISSING_TEXT = ("Equalizer APO 기본 설정을 찾지 못했습니다. "
                       "Equalizer APO 설치 및 출력 장치 선택을 먼저 확인하세요.")

ARGS = None  # command-line options, set in main()


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


def wine_env(prefix, display=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("WINE", "LC_"))}
    env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
               WINEPATH=STAND_IN_DIR, LANG="C.UTF-8")  # UTF-8 so that Hangul arguments pass
    env.pop("DISPLAY", None)
    if display is not None:
        env["DISPLAY"] = display
    return env


@contextlib.contextmanager
def locked(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        yield


# Registry of the shared prefix: the dialog font (Tahoma, which Wine lacks and which message
# boxes use through MS Shell Dlg) becomes NanumBarunGothic, which holds Hangul and the arrows
# of the pairing text; windows get Wine's own frame, so a notice's title shows without a window
# manager.
PREFIX_REG = r"""Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Tahoma"="NanumBarunGothic"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
"Decorated"="Y"
"""


def base_prefix():
    """The shared, initialised prefix; made once, under a lock, by whoever comes first."""
    base = Path(ARGS.build_dir) / "wine" / "base-prefix"
    with locked(base.with_suffix(".lock")):
        if (base / "quillmere-test.json").exists():
            return base
        if not any(Path("/usr/share/fonts").rglob("NanumBarunGothic.ttf")):
            raise SystemExit("fonts-nanum is not installed: Hangul would not render in notices")
        shutil.rmtree(base, ignore_errors=True)
        base.mkdir(parents=True)
        env = wine_env(base)
        started = time.monotonic()
        subprocess.run([WINE, "wineboot", "-i"], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        reg = base / "quillmere-test.reg"
        reg.write_text(PREFIX_REG.replace("\n", "\r\n"))
        subprocess.run([WINE, "regedit", "/S", str(reg)], env=env, check=True, timeout=60)
        echoed = subprocess.run([WINE, "cmd", "/c", "echo %LOCALAPPDATA%"], env=env, check=True,
                                capture_output=True, timeout=60).stdout.decode().strip()
        if not re.fullmatch(r"C:\\users\\[^\\]+\\AppData\\Local", echoed):
            raise SystemExit(f"unexpected LOCALAPPDATA in the new prefix: {echoed!r}")
        # The registry reaches the disk only when the wineserver ends.
        subprocess.run([WINESERVER, "-w"], env=env, check=True, timeout=120)
        (base / "quillmere-test.json").write_text(json.dumps({"LOCALAPPDATA": echoed}))
        log(f"prefix ready in {time.monotonic() - started:.1f} s: {base}")
        return base


class Session:
    """One private prefix, Xvfb display and wineserver; the program's files laid out in it."""

    def __init__(self, name):
        base = base_prefix()
        self.dir = Path(ARGS.build_dir) / "wine" / name
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        self.prefix = self.dir / "prefix"
        subprocess.run(["cp", "-a", "--reflink=auto", str(base), str(self.prefix)], check=True)
        self.localappdata = json.loads((base / "quillmere-test.json").read_text())["LOCALAPPDATA"]
        self.xvfb, display = self._start_xvfb()
        self.env = wine_env(self.prefix, display)
        self.processes = []
        stand_ins = self.unix(STAND_IN_DIR)
        stand_ins.mkdir(parents=True)
        for tool in ("icacls.exe", "powershell.exe"):
            shutil.copy2(Path(ARGS.stand_ins) / tool, stand_ins / tool)
        self.unix(CONFIG_DIR).mkdir(parents=True)

    def _start_xvfb(self):
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"], pass_fds=[write],
                                stdout=subprocess.DEVNULL, stderr=open(self.dir / "xvfb.log", "w"))
        os.close(write)
        with os.fdopen(read) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start; see " + str(self.dir / "xvfb.log"))
        return xvfb, ":" + number

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, stderr=subprocess.DEVNULL)
        for proc in self.processes:
            with contextlib.suppress(subprocess.TimeoutExpired):
                proc.wait(timeout=10)
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)
        if not os.environ.get("QUILLMERE_WINE_KEEP"):
            shutil.rmtree(self.prefix, ignore_errors=True)

    def unix(self, windows_path):
        """The Unix path of a path on drive C: of the prefix."""
        assert windows_path[:3].upper() == "C:\\", windows_path
        return self.prefix / "drive_c" / windows_path[3:].replace("\\", "/")

    def config(self, name):
        return self.unix(CONFIG_DIR + "\\" + name)

    def put_program(self, folder):
        """Copies the program into a Windows folder and returns its Windows path."""
        self.unix(folder).mkdir(parents=True, exist_ok=True)
        shutil.copy2(ARGS.program, self.unix(folder) / "Quillmere-PC-Connect.exe")
        return folder + r"\Quillmere-PC-Connect.exe"

    def put_decoys(self, folder):
        """Stand-ins that must never run: the program looks children up in PATH only."""
        self.unix(folder).mkdir(parents=True, exist_ok=True)
        for tool in ("icacls.exe", "powershell.exe"):
            shutil.copy2(Path(ARGS.stand_ins) / tool, self.unix(folder) / tool)

    def start(self, program, *args, cwd=TEST_ROOT, env=None):
        """Starts a Windows program (a Windows path) in the prefix, as Explorer would."""
        self.unix(cwd).mkdir(parents=True, exist_ok=True)
        out = open(self.dir / f"wine-{len(self.processes)}.log", "wb")
        proc = subprocess.Popen([WINE, program, *args], env={**self.env, **(env or {})},
                                cwd=self.unix(cwd), stdout=out, stderr=subprocess.STDOUT)
        self.processes.append(proc)
        return proc

    def notice(self, keep=False, wait=30):
        """Reads the open notice (and presses OK unless keep); None when none appears."""
        # Output goes through files: Wine's helper processes (explorer.exe, services.exe) may
        # inherit a pipe and hold it open long after the reader has ended.
        out, err = self.dir / "notice.out", self.dir / "notice.err"
        with open(out, "wb") as stdout, open(err, "wb") as stderr:
            reader = subprocess.Popen(
                [WINE, ARGS.notice_reader, "--wait", str(wait)] + (["--keep"] if keep else []),
                env=self.env, stdout=stdout, stderr=stderr)
            status = reader.wait(timeout=wait + 60)
        if status == 1 and b"no notice appeared" in err.read_bytes():
            return None
        if status != 0:
            raise AssertionError(f"notice-reader failed ({status}): {err.read_bytes()!r}")
        return json.loads(out.read_bytes())

    def wait_exit(self, proc, timeout=30):
        """The exit status of a started program; a notice that holds it up is part of the failure."""
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still running after {timeout} s; open notice: "
                                 f"{self.notice(keep=True, wait=1)}") from None

    def calls(self, folder=STAND_IN_DIR):
        """The calls that the stand-ins in a folder logged, oldest first."""
        path = self.unix(folder) / "calls.log"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]

    def screenshot(self, path):
        path.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", "root", str(path)], env={**os.environ,
                       "DISPLAY": self.env["DISPLAY"]}, check=True, timeout=30)


def request(method, path, body=None, token=None):
    """One HTTP request to the service, as the companion web page sends it."""
    headers = {"Origin": ORIGIN}
    if token:
        headers["Authorization"] = "Bearer " + token
    if body is not None:
        body = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def port_open():
    with socket.socket() as probe:
        probe.settimeout(1)
        return probe.connect_ex(("127.0.0.1", PORT)) == 0


def args_after_program(command_line):
    """A Windows command line without its first element (the program as it was named)."""
    if command_line.startswith('"'):
        return command_line[command_line.index('"', 1) + 1:]
    return command_line[len(command_line.split(" ", 1)[0]):]


class WineCase(unittest.TestCase):
    """Each test gets a fresh session of its own."""

    def setUp(self):
        self.session = Session(self.id().split(".", 1)[1])
        self.addCleanup(self.session.close)

    def pairing_code(self, keep=False):
        """Reads the pairing-code notice and returns its code."""
        notice = self.session.notice(keep=keep)
        self.assertIsNotNone(notice, "no pairing-code notice")
        self.assertEqual(notice["title"], PAIRING_TITLE)
        match = PAIRING_TEXT.fullmatch(notice["text"])
        self.assertTrue(match, f"pairing-code notice text: {notice['text']!r}")
        return match.group(1)

    def pair(self, code):
        status, body = request("POST", "/pair", {"code": code})
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertRegex(answer["token"], r"^[0-9a-f]{64}$")
        return answer

    def quit_service(self, token, proc=None):
        self.assertEqual(request("POST", "/quit", token=token), (200, b'{"gain":100}\n'))
        if proc is not None:
            self.assertEqual(self.session.wait_exit(proc, timeout=15), 0)
        deadline = time.monotonic() + 15
        while port_open() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertFalse(port_open(), "the service still listens after quit")


class Service(WineCase):
    """Service mode: pairing, a gain change, a second instance, quit."""

    def test_pair_gain_second_instance_quit(self):
        s = self.session
        s.config("config.txt").write_bytes(b"Preamp: -3 dB\r\n" + HOOK.encode() + b"\r\n")
        s.config("quillmere-web-gain.txt").write_bytes(gain_file("6.0206"))
        program = s.put_program(TEST_ROOT + r"\app")
        first = s.start(program)

        code = self.pairing_code(keep=True)
        s.screenshot(SCREENSHOT)
        log(f"screenshot of the pairing-code notice: {SCREENSHOT}")
        self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_100)

        # Served while the notice is still open.
        answer = self.pair(code)
        self.assertEqual((answer["configured"], answer["gain"]), (True, 100))
        self.assertEqual(self.pairing_code(), code)  # the same notice, now closed with OK

        token = answer["token"]
        self.assertEqual(request("POST", "/gain", {"gain": 150}, token),
                         (200, b'{"configured":true,"gain":150}\n'))
        self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_150)

        second = s.start(program)
        self.assertEqual(s.notice(), {"title": SERVICE_TITLE, "text": PORT_TEXT})
        self.assertEqual(s.wait_exit(second), 0)
        self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_150)
        self.assertIsNone(first.poll(), "the first instance ended")
        status, body = request("GET", "/status", token=token)
        self.assertEqual((status, json.loads(body)["gain"]), (200, 150))

        self.quit_service(token, first)
        self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_100)


class StartupNotices(WineCase):
    """Service mode's start-up failures: the notice, exit status 0 after OK, the gain file alone."""

    CASES = [
        # (name, config.txt or None, port taken, title, text)
        ("no config.txt", None, False, SERVICE_TITLE, CONFIG_MISSING_TEXT),
        ("port taken", HOOK.encode(), True, SERVICE_TITLE, PORT_TEXT),
        ("config.txt without the hook directive", b"Preamp: -3 dB\r\n", False, "연결 설치 필요",
         "Install.cmd를 먼저 실행하세요.\nEqualizer APO connection missing; run installer again"),
    ]

    def test_notices(self):
        s = self.session
        program = s.put_program(TEST_ROOT + r"\app")
        stale = b"# stale gain file\r\n"
        for name, config, port_taken, title, text in self.CASES:
            with self.subTest(name), contextlib.ExitStack() as stack:
                s.config("config.txt").unlink(missing_ok=True)
                if config is not None:
                    s.config("config.txt").write_bytes(config)
                s.config("quillmere-web-gain.txt").write_bytes(stale)
                if port_taken:
                    holder = stack.enter_context(socket.socket())
                    holder.bind(("127.0.0.1", PORT))
                    holder.listen()
                proc = s.start(program)
                self.assertEqual(s.notice(), {"title": title, "text": text})
                self.assertEqual(s.wait_exit(proc), 0)
                self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), stale)


class Setup(WineCase):
    """-setup SID: hooks config.txt once, writes the gain file, grants through icacls.exe."""

    def test_setup_runs(self):
        s = self.session
        program = s.put_program(TEST_ROOT + r"\app")
        s.put_decoys(TEST_ROOT + r"\app")
        s.put_decoys(TEST_ROOT + r"\cwd")
        original = b"Preamp: -2 dB\r\nInclude: other.txt"  # last line without a line end
        s.config("config.txt").write_bytes(original)
        gain_path = CONFIG_DIR + r"\quillmere-web-gain.txt"
        grant_args = f' "{gain_path}" /grant *{SID}:(M)'

        runs = [
            # (name, extra environment, exit status, notice, backups, icacls calls)
            ("first run hooks", {}, 0, None, 1, 1),
            ("second run finds the hook", {}, 0, None, 1, 2),
            ("icacls fails", {"QUILLMERE_ICACLS_EXIT": "5"}, 1,
             {"title": "퀼미어 연결 설치 실패",
              "text": f"file permission: exit status 5 {gain_path}: Access is denied.\r\n"
                      "Successfully processed 0 files; Failed processing 1 files\r\n"}, 1, 3),
        ]
        for name, env, status, notice, backups, icacls_calls in runs:
            with self.subTest(name):
                s.config("quillmere-web-gain.txt").unlink(missing_ok=True)
                proc = s.start(program, "-setup", SID, cwd=TEST_ROOT + r"\cwd", env=env)
                if notice is not None:
                    self.assertEqual(s.notice(), notice)
                self.assertEqual(s.wait_exit(proc), status)

                self.assertEqual(s.config("config.txt").read_bytes(), original + HOOK_BLOCK)
                copies = sorted(s.unix(CONFIG_DIR).glob("config.txt.quillmere-*.bak"))
                self.assertEqual(len(copies), backups, copies)
                self.assertRegex(copies[0].name, r"^config\.txt\.quillmere-\d{18,}\.bak$")
                self.assertEqual(copies[0].read_bytes(), original)
                self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_100)

                calls = s.calls()
                self.assertEqual(len(calls), icacls_calls)
                self.assertEqual(calls[-1]["tool"], "icacls")
                self.assertEqual(calls[-1]["module"].lower(), (STAND_IN_DIR + r"\icacls.exe").lower())
                self.assertEqual(args_after_program(calls[-1]["cmdline"]), grant_args)
                self.assertEqual(s.calls(TEST_ROOT + r"\app") + s.calls(TEST_ROOT + r"\cwd"), [])


class Install(WineCase):
    """-install: copy to LOCALAPPDATA, elevated setup through PowerShell, shortcut, launch."""

    def check_install_calls(self, installed, folder):
        """The PowerShell and icacls calls of one successful install; returns them."""
        s = self.session
        calls = s.calls()
        self.assertEqual([c["tool"] for c in calls], ["icacls", "powershell", "powershell"], calls)
        grant, elevate, shortcut = calls
        for call in (elevate, shortcut):
            self.assertEqual(call["module"].lower(), (STAND_IN_DIR + r"\powershell.exe").lower())
            encoded = base64.b64encode(call["script"].encode("utf-16-le")).decode()
            self.assertEqual(args_after_program(call["cmdline"]),
                             f" -NoProfile -NonInteractive -EncodedCommand {encoded}")
            self.assertTrue(call["decoded"])
        self.assertEqual(elevate["action"], "elevate", elevate["script"])
        self.assertEqual(elevate["file"], installed)
        self.assertRegex(elevate["arguments"], r"^-setup S-1-5-21-[0-9-]+$")
        self.assertEqual(elevate["exit"], 0)
        sid = elevate["arguments"].split(" ", 1)[1]
        self.assertEqual(args_after_program(grant["cmdline"]),
                         f' "{CONFIG_DIR}\\quillmere-web-gain.txt" /grant *{sid}:(M)')
        self.assertEqual(shortcut["action"], "shortcut", shortcut["script"])
        self.assertEqual((shortcut["target"], shortcut["workdir"]), (installed, folder))
        self.assertTrue(s.config("config.txt").read_bytes().endswith(HOOK_BLOCK))

    def launched_copy_serves(self):
        """The installed copy was started: its pairing-code notice, then pairing and quit."""
        code = self.pairing_code()
        self.quit_service(self.pair(code)["token"])

    def test_from_release_zip(self):
        s = self.session
        package = Path(ARGS.package)
        self.assertEqual(package.name, "Quillmere-PC-Connect-1.0.0-win64.zip")
        unpacked = r"C:\users\Public\Downloads\퀼미어 PC 연결"
        with zipfile.ZipFile(package) as archive:
            self.assertEqual(sorted(archive.namelist()),
                             ["Install.cmd", "Quillmere-PC-Connect.exe", "README.txt", "Start.cmd",
                              "Uninstall.cmd"])
            archive.extractall(s.unix(unpacked))
        s.put_decoys(unpacked)
        s.put_decoys(TEST_ROOT + r"\cwd")
        s.config("config.txt").write_bytes(b"Preamp: -3 dB\r\n")
        folder = s.localappdata + r"\QuillmerePC"
        installed = folder + r"\Quillmere-PC-Connect.exe"

        proc = s.start(unpacked + r"\Quillmere-PC-Connect.exe", "-install", cwd=TEST_ROOT + r"\cwd")
        self.assertEqual(s.wait_exit(proc, timeout=60), 0)
        self.assertEqual(s.unix(installed).read_bytes(),
                         s.unix(unpacked + r"\Quillmere-PC-Connect.exe").read_bytes())
        self.check_install_calls(installed, folder)
        self.assertEqual(s.calls(unpacked) + s.calls(TEST_ROOT + r"\cwd"), [])
        self.launched_copy_serves()

    def test_from_installed_copy(self):
        s = self.session
        s.config("config.txt").write_bytes(b"Preamp: -3 dB\r\n")
        folder = s.localappdata + r"\QuillmerePC"
        installed = s.put_program(folder)
        copy = s.unix(installed)
        os.utime(copy, (1_000_000_000, 1_000_000_000))  # a copy made now would change this
        before = copy.stat()

        proc = s.start(installed.upper(), "-install", cwd=TEST_ROOT + r"\cwd")
        self.assertEqual(s.wait_exit(proc, timeout=60), 0)
        after = copy.stat()
        self.assertEqual((after.st_mtime, after.st_size, after.st_ino),
                         (before.st_mtime, before.st_size, before.st_ino))
        self.check_install_calls(installed, folder)
        self.launched_copy_serves()


class Uninstall(WineCase):
    """-uninstall after -install from the release zip: the service ended, config.txt as before
    the install, the gain file, shortcut, installed copy and install folder gone."""

    REMOVED = "퀼미어 PC 연결을 제거했습니다."
    NOTHING = "퀼미어 PC 연결이 설치되어 있지 않아 제거할 것이 없었습니다."
    BACKUPS_KEPT = ("\nEqualizer APO 설정 폴더의 config.txt 백업 파일(config.txt.quillmere-*.bak)은 "
                    "지우지 않았습니다.")
    DECLINED = ("관리자 제거가 완료되지 않았습니다. 바로가기와 프로그램 파일은 그대로 두었습니다. "
                "Uninstall.cmd를 다시 실행하세요.\nexit status 1: Start-Process : This command cannot "
                "be run due to the error: The operation was canceled by the user.\r\n")
    ORIGINAL = b"Preamp: -3 dB\r\nInclude: other.txt\r\n"

    def setUp(self):
        super().setUp()
        s = self.session
        self.unpacked = r"C:\users\Public\Downloads\퀼미어 PC 연결"
        with zipfile.ZipFile(ARGS.package) as archive:
            archive.extractall(s.unix(self.unpacked))
        self.program = self.unpacked + r"\Quillmere-PC-Connect.exe"
        self.folder = s.localappdata + r"\QuillmerePC"
        desktop = TEST_ROOT + r"\Desktop"
        s.unix(desktop).mkdir(parents=True)
        self.lnk = s.unix(desktop) / "퀼미어 PC 연결.lnk"
        self.env = {"QUILLMERE_TEST_DESKTOP": desktop}
        s.config("config.txt").write_bytes(self.ORIGINAL)

    def install(self):
        """Installs, pairs with the launched copy and boosts the gain; returns the calls so far."""
        s = self.session
        proc = s.start(self.program, "-install", cwd=TEST_ROOT + r"\cwd", env=self.env)
        self.assertEqual(s.wait_exit(proc, timeout=60), 0)
        token = self.pair(self.pairing_code())["token"]
        self.assertEqual(request("POST", "/gain", {"gain": 150}, token),
                         (200, b'{"configured":true,"gain":150}\n'))
        self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_150)
        self.assertEqual(self.lnk.read_bytes().decode(), self.folder + r"\Quillmere-PC-Connect.exe")
        self.assertTrue(port_open())
        return len(s.calls())

    def uninstall(self, env=None):
        """Runs -uninstall from the unzipped folder; returns its one notice."""
        s = self.session
        proc = s.start(self.program, "-uninstall", cwd=TEST_ROOT + r"\cwd", env={**self.env, **(env or {})})
        notice = s.notice(wait=60)
        self.assertEqual(s.wait_exit(proc), 0)
        return notice

    def backups(self):
        return sorted(p.read_bytes() for p in self.session.unix(CONFIG_DIR).glob("config.txt.quillmere-*.bak"))

    def assert_calls(self, calls, found_shortcut):
        """Uninstall's two PowerShell runs: the running program elevated with -unsetup, then
        the shortcut removal."""
        self.assertEqual([(c["tool"], c["action"]) for c in calls],
                         [("powershell", "elevate"), ("powershell", "unshortcut")], calls)
        elevate, removal = calls
        self.assertEqual((elevate["file"], elevate["arguments"], elevate["exit"]),
                         (self.program, "-unsetup", 0))
        self.assertEqual(removal["found"], found_shortcut)
        for call in calls:
            encoded = base64.b64encode(call["script"].encode("utf-16-le")).decode()
            self.assertEqual(args_after_program(call["cmdline"]),
                             f" -NoProfile -NonInteractive -EncodedCommand {encoded}")

    def assert_nothing_left(self):
        s = self.session
        self.assertFalse(port_open(), "the service still listens")
        self.assertEqual(s.config("config.txt").read_bytes(), self.ORIGINAL)
        self.assertEqual(sorted(p.name for p in s.unix(CONFIG_DIR).iterdir() if not p.name.endswith(".bak")),
                         ["config.txt"])
        self.assertEqual(self.backups(), [self.ORIGINAL, self.ORIGINAL + HOOK_BLOCK])
        self.assertFalse(s.unix(self.folder).exists())
        self.assertTrue(s.unix(s.localappdata).is_dir())
        self.assertFalse(self.lnk.exists())

    def test_uninstall_cmd_after_install_then_again(self):
        s = self.session
        before = self.install()
        # Uninstall.cmd from the zip, through Wine's cmd.exe and its start command.
        s.start("cmd.exe", "/c", self.unpacked + r"\Uninstall.cmd", cwd=TEST_ROOT + r"\cwd", env=self.env)
        self.assertEqual(s.notice(wait=60), {"title": "제거 완료", "text": self.REMOVED + self.BACKUPS_KEPT})
        self.assert_calls(s.calls()[before:], True)
        self.assert_nothing_left()

        before = len(s.calls())
        self.assertEqual(self.uninstall(), {"title": "제거 완료", "text": self.NOTHING + self.BACKUPS_KEPT})
        self.assert_calls(s.calls()[before:], False)
        self.assert_nothing_left()

    def test_declined_prompt(self):
        s = self.session
        before = self.install()
        self.assertEqual(self.uninstall({"QUILLMERE_POWERSHELL_DECLINE": "1"}),
                         {"title": "제거 실패 또는 취소", "text": self.DECLINED})
        self.assertEqual([c["action"] for c in s.calls()[before:]], ["declined"])
        self.assertFalse(port_open(), "the service was not ended")
        self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_100, "left boosted")
        self.assertTrue(s.config("config.txt").read_bytes().endswith(HOOK_BLOCK))
        self.assertTrue(s.unix(self.folder + r"\Quillmere-PC-Connect.exe").exists())
        self.assertTrue(self.lnk.exists())


class AcceptReset(WineCase):
    """Connections reset before the server accepts them must not end serving."""

    def test_resets_then_request(self):
        s = self.session
        s.config("config.txt").write_bytes(HOOK.encode())
        proc = s.start(s.put_program(TEST_ROOT + r"\app"))
        token = self.pair(self.pairing_code())["token"]
        linger_off = struct.pack("ii", 1, 0)  # close sends RST at once
        for burst in range(1, 4):
            for _ in range(20):
                client = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger_off)
                client.close()
            self.assertIsNone(proc.poll(), f"the service ended after burst {burst}")
            try:
                status, body = request("GET", "/status", token=token)
            except OSError as error:
                self.fail(f"no answer after burst {burst} of resets ({error}): the accept loop "
                          "is held up by errors that concern only the reset connections")
            self.assertEqual((status, json.loads(body)["gain"]), (200, 100))
        self.quit_service(token, proc)


SUITES = {"service": Service, "startup-notices": StartupNotices, "setup": Setup,
          "install": Install, "uninstall": Uninstall, "accept-reset": AcceptReset}


def isolate():
    """A private network namespace for the fixed port (as root), else one suite at a time."""
    if os.environ.get("QUILLMERE_WINE_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return contextlib.nullcontext()
    if os.geteuid() == 0 and shutil.which("unshare"):
        env = {**os.environ, "QUILLMERE_WINE_NETNS": "1"}
        os.execvpe("unshare", ["unshare", "--net", "--", sys.executable, *sys.argv], env)
    return locked(Path(ARGS.build_dir) / "wine" / "port.lock")


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--notice-reader", required=True)
    parser.add_argument("--stand-ins", required=True)
    parser.add_argument("--package")
    parser.add_argument("suite", choices=["prefix", *SUITES])
    ARGS = parser.parse_args()
    for option in ("build_dir", "program", "notice_reader", "stand_ins", "package"):
        if getattr(ARGS, option):
            setattr(ARGS, option, os.path.abspath(getattr(ARGS, option)))
    if ARGS.suite == "prefix":
        base_prefix()
        return 0
    with isolate():
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(SUITES[ARGS.suite])
        result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
