#!/usr/bin/env python3
"""End-to-end tests of the real Quillmere-PC-Connect.exe under Wine, with real notices on Xvfb.

Each test runs in a Wine prefix of its own, an overlay on one prefix that is initialised once
(`prefix`), or a copy of it where overlays cannot be mounted, with its own Xvfb display and its
own wineserver. The service's port 127.0.0.1:19871
is fixed, so as root every suite runs in private namespaces (tests/e2e/isolated: its own
network, and its own processes, which all end with the suite however it ends); otherwise suites
take a lock file in turn. Notices are read, and closed with OK, by notice-reader.exe; icacls.exe and
powershell.exe are test stand-ins found first on the Wine PATH, which log every call.

    harness.py --build-dir DIR --program EXE --notice-reader EXE --process-folder EXE
               --session-window EXE --stand-ins DIR --version VERSION [--file-holder EXE]
               [--planted DIR] [--package ZIP] [--session-probe EXE] SUITE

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
import signal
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
# The machine-wide records of the people set up on the PC, and two more people for them: one whose
# account Wine knows (its Administrator) and one whose account no longer exists.
PROGRAM_KEY = r"HKLM\SOFTWARE\QuillmerePC"
USERS_KEY = PROGRAM_KEY + r"\Users"
OTHER_SID = "S-1-5-21-0-0-0-500"
GONE_SID = "S-1-5-21-1111-2222-3333-1002"

HOOK = "Include: quillmere-web-gain.txt"
HOOK_BLOCK = (b"\r\n# Quillmere PC bridge BEGIN\r\nStage: post-mix\r\nDevice: all\r\nChannel: all\r\n"
              b"Include: quillmere-web-gain.txt\r\n# Quillmere PC bridge END\r\n")


def gain_file(preamp):
    return ("# Quillmere PC bridge\r\nStage: post-mix\r\nDevice: all\r\nChannel: all\r\n"
            f"Preamp: {preamp} dB\r\n").encode()


GAIN_100 = gain_file("0.0000")
GAIN_150 = gain_file("3.5218")
GAIN_200 = gain_file("6.0206")

PACKAGED_FILES = ["Install.cmd", "Quillmere-PC-Connect.exe", "README.txt", "Start.cmd", "Uninstall.cmd"]

def package_folder():
    """The zip's one top-level folder, named with the project's version."""
    return f"Quillmere-PC-Connect-{ARGS.version}"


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


# winemenubuilder would turn the Start menu shortcut into a menu entry of the host's desktop.
DLL_OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d"
# Wine takes its built-in bcrypt.dll and mswsock.dll even when a file of that name sits beside
# the program; with these overrides it loads such a file first, as Windows does.
PLANTABLE_OVERRIDES = DLL_OVERRIDES + ";bcrypt,mswsock=n,b"
PLANTED_DLLS = ("bcrypt.dll", "mswsock.dll")


def wine_env(prefix, display=None, locale=None):
    """Wine's environment; locale is {LANG, LC_ALL, LOCPATH} for a prefix of another language."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("WINE", "LC_"))}
    env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES=DLL_OVERRIDES,
               WINEPATH=STAND_IN_DIR, LANG="C.UTF-8")  # UTF-8 so that Hangul arguments pass
    env.pop("LOCPATH", None)
    env.update(locale or {})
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


def korean_locale():
    """LANG, LC_ALL and LOCPATH of a compiled ko_KR.UTF-8 locale, made once with localedef
    (no root needed). Wine 8 takes a process's ANSI and OEM code pages from its Unix locale,
    949 for this one; with a locale that glibc cannot load it silently uses 1252 and 437."""
    folder = Path(ARGS.build_dir) / "wine" / "locale"
    with locked(folder.with_suffix(".lock")):
        if not (folder / "ko_KR.UTF-8" / "LC_CTYPE").exists():
            folder.mkdir(parents=True, exist_ok=True)
            subprocess.run(["localedef", "-i", "ko_KR", "-f", "UTF-8", str(folder / "ko_KR.UTF-8")],
                           check=True, timeout=120)
    return {"LANG": "ko_KR.UTF-8", "LC_ALL": "ko_KR.UTF-8", "LOCPATH": str(folder)}


OPEN_SESSIONS = set()  # closed on the way out when the suite is told to end


def overlays_available():
    """Whether a session's prefix can be an overlay on the shared one: in the private mount
    namespace of tests/e2e/isolated (as root), unless the prefixes are to be kept whole for a
    look afterwards (QUILLMERE_WINE_KEEP)."""
    return (os.environ.get("QUILLMERE_ISOLATED") == "namespaces"
            and not os.environ.get("QUILLMERE_WINE_KEEP"))


class Session:
    """One private prefix, Xvfb display and wineserver; the program's files laid out in it."""

    def __init__(self, name, locale=None):
        base = base_prefix()
        self.dir = Path(ARGS.build_dir) / "wine" / name
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        self.prefix = self.dir / "prefix"
        self.overlaid = overlays_available()
        if self.overlaid:
            # The shared prefix (nearly 700 MB, most of it Wine's DLLs) seen through an overlay
            # that keeps this session's changes apart, rather than copied whole for each test.
            # The mount is the suite's mount namespace's alone, and ends with it.
            for folder in ("changes", "overlay-work", "prefix"):
                (self.dir / folder).mkdir()
            subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                            f"lowerdir={base},upperdir={self.dir / 'changes'},"
                            f"workdir={self.dir / 'overlay-work'}", str(self.prefix)], check=True)
        else:
            subprocess.run(["cp", "-a", "--reflink=auto", str(base), str(self.prefix)], check=True)
        self.localappdata = json.loads((base / "quillmere-test.json").read_text())["LOCALAPPDATA"]
        self.xvfb, display = self._start_xvfb()
        self.env = wine_env(self.prefix, display, locale)
        self.processes = []
        OPEN_SESSIONS.add(self)
        self.keep_server()
        stand_ins = self.unix(STAND_IN_DIR)
        stand_ins.mkdir(parents=True)
        for tool in ("icacls.exe", "powershell.exe"):
            shutil.copy2(Path(ARGS.stand_ins) / tool, stand_ins / tool)
        self.unix(CONFIG_DIR).mkdir(parents=True)

    def _start_xvfb(self):
        # Xvfb compiles its keymap with xkbcomp at start; with many suites starting at once that
        # now and then fails ("Failed to compile keymap"), so a failed start is tried again.
        for attempt in range(3):
            read, write = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp"], pass_fds=[write], stdout=subprocess.DEVNULL,
                                    stderr=open(self.dir / f"xvfb-{attempt}.log", "w"))
            os.close(write)
            with os.fdopen(read) as pipe:
                number = pipe.readline().strip()
            if number:
                return xvfb, ":" + number
            xvfb.wait(timeout=10)
            time.sleep(0.5 + attempt)
        raise RuntimeError("Xvfb did not start; see " + str(self.dir / "xvfb-*.log"))

    def keep_server(self):
        """Starts the session's wineserver to stay until it is killed. One that ends by itself a
        few seconds after its last program could be ending just as the test starts the next,
        which then fails at once ("wine client error:0: recvmsg: Connection reset by peer"),
        as a loaded machine showed."""
        subprocess.run([WINESERVER, "-p"], env=self.env, stderr=subprocess.DEVNULL, check=True)

    def restart_server(self):
        """Ends every program of the session and its wineserver, as a restart of the PC does, and
        starts the server again."""
        subprocess.run([WINESERVER, "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=60)
        self.keep_server()

    def close(self):
        OPEN_SESSIONS.discard(self)
        subprocess.run([WINESERVER, "-k"], env=self.env, stderr=subprocess.DEVNULL)
        for proc in self.processes:
            with contextlib.suppress(subprocess.TimeoutExpired):
                proc.wait(timeout=10)
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)
        if self.overlaid:
            subprocess.run(["umount", "--lazy", str(self.prefix)])
        if not os.environ.get("QUILLMERE_WINE_KEEP"):
            shutil.rmtree(self.prefix, ignore_errors=True)
            shutil.rmtree(self.dir / "changes", ignore_errors=True)
            shutil.rmtree(self.dir / "overlay-work", ignore_errors=True)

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

    def plant(self, folder):
        """Puts the test-only bcrypt.dll and mswsock.dll into a Windows folder."""
        self.unix(folder).mkdir(parents=True, exist_ok=True)
        for dll in PLANTED_DLLS:
            shutil.copy2(Path(ARGS.planted) / dll, self.unix(folder) / dll)

    def planted_loads(self, folder):
        """The lines "<dll> <program>" that planted DLLs in a folder logged when loaded."""
        path = self.unix(folder) / "planted-dlls.log"
        return path.read_text(encoding="utf-8").splitlines() if path.exists() else []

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

    def hold(self, how, milliseconds, path):
        """Starts file-holder.exe on a file (a Windows path), held as `how` says (read, none,
        image); returns it once it holds the file."""
        out = self.dir / f"holder-{len(self.processes)}.out"
        with open(out, "wb") as stdout:
            proc = subprocess.Popen([WINE, ARGS.file_holder, how, str(milliseconds), path], env=self.env,
                                    stdout=stdout, stderr=subprocess.STDOUT)
        self.processes.append(proc)
        deadline = time.monotonic() + 60
        while b"held" not in out.read_bytes():
            if proc.poll() is not None:
                raise AssertionError(f"file-holder ended: {out.read_bytes()!r}")
            if time.monotonic() > deadline:
                raise AssertionError("file-holder did not take the file")
            time.sleep(0.01)
        return proc

    def session_window(self, *command):
        """Runs session-window.exe with a command; returns its exit status and output. What it
        wrote to standard error is logged when it fails: the tool says why on every failure, so
        a failure with nothing written is Wine's, not the tool's."""
        # Standard error goes through a file, as in notice().
        err = self.dir / "session-window.err"
        with open(err, "wb") as stderr:
            done = subprocess.run([WINE, ARGS.session_window, *command], env=self.env, stdout=subprocess.PIPE,
                                  stderr=stderr, timeout=120)
        if done.returncode != 0:
            log(f"session-window {' '.join(command)}: status {done.returncode}, "
                f"standard error {err.read_bytes()!r}")
        return done.returncode, done.stdout.decode()

    def use_virtual_desktop(self):
        """Runs everything from now on inside a 1024x768 virtual desktop, whose taskbar holds
        the notification area, as on Windows."""
        self.reg_add(r"HKCU\Software\Wine\Explorer", "Desktop", "REG_SZ", "Default")
        self.reg_add(r"HKCU\Software\Wine\Explorer\Desktops", "Default", "REG_SZ", "1024x768")
        # `reg` started the desktop already, without the setting; the next program starts it anew.
        self.restart_server()

    def icons(self):
        """The tray's icon windows (outside a virtual desktop) or the taskbar (inside one)."""
        status, out = self.session_window("icons")
        assert status == 0, status
        return [json.loads(line) for line in out.splitlines()]

    def move(self, x, y):
        subprocess.run(["xdotool", "mousemove", str(x), str(y)],
                       env={**os.environ, "DISPLAY": self.env["DISPLAY"]}, check=True, timeout=30)

    def click(self, x, y, button):
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)],
                       env={**os.environ, "DISPLAY": self.env["DISPLAY"]}, check=True, timeout=30)

    def end_session(self):
        """What Windows does at log-off and shut-down: WM_QUERYENDSESSION and WM_ENDSESSION to
        every top-level window, hidden ones too, then the processes are ended. Wine waits for
        ever for a window that does not answer, so the wait is bounded here."""
        subprocess.run([WINE, "wineboot", "--end-session", "--shutdown"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def process_folders(self, image):
        """The current folders of the running processes of an executable (a Windows path)."""
        out = subprocess.run([WINE, ARGS.process_folder, image], env=self.env, check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60).stdout
        return [json.loads(line)["folder"] for line in out.decode().splitlines()]

    def reg_add(self, key, name, kind, data):
        """Sets a registry value in the prefix's 64-bit view, as an installer would."""
        subprocess.run([WINE, "reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f", "/reg:64"],
                       env=self.env, check=True, stdout=subprocess.DEVNULL, timeout=60)

    def reg_query(self, key):
        """The names of a key's values as `reg query` lists them, sorted; None when there is no
        such key."""
        done = subprocess.run([WINE, "reg", "query", key, "/reg:64"], env=self.env, capture_output=True,
                              timeout=60)
        if done.returncode != 0:
            return None
        lines = done.stdout.decode(errors="replace").splitlines()
        return sorted(m[1] for m in map(re.compile(r"^    (\S+)    REG_\w+").match, lines) if m)

    def reg_values(self, key):
        """The values of a registry key, as `reg export` writes them: {name: text, number or
        bytes}; None when there is no such key."""
        out = TEST_ROOT + r"\export.reg"
        self.unix(out).unlink(missing_ok=True)
        done = subprocess.run([WINE, "reg", "export", key, out, "/y"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60)
        if done.returncode != 0:
            return None
        values = {}
        unescape = lambda text: re.sub(r"\\(.)", r"\1", text)
        for line in self.unix(out).read_bytes().decode("utf-16").splitlines():
            m = re.fullmatch(r'"((?:[^"\\]|\\.)*)"=(?:"((?:[^"\\]|\\.)*)"|dword:([0-9a-f]{8})|hex:([0-9a-f,]*))',
                             line)
            if m and m[4] is not None:
                values[unescape(m[1])] = bytes.fromhex(m[4].replace(",", ""))
            elif m:
                values[unescape(m[1])] = unescape(m[2]) if m[3] is None else int(m[3], 16)
        return values

    def installed_apps(self):
        """The keys of the installed apps that Wine's own uninstaller lists."""
        # Asked twice at most: under a full machine, Wine's uninstaller was once seen to hang.
        for attempt in (1, 2):
            try:
                out = subprocess.run([WINE, "uninstaller", "--list"], env=self.env, capture_output=True,
                                     timeout=60).stdout
                break
            except subprocess.TimeoutExpired:
                if attempt == 2:
                    raise
        return [line.split("|||", 1)[0] for line in out.decode(errors="replace").splitlines() if "|||" in line]

    def start_menu_shortcut(self):
        """The Unix path of the program's shortcut in this user's Start menu Programs folder."""
        roaming = self.localappdata.rsplit("\\", 1)[0] + r"\Roaming"
        return self.unix(roaming + r"\Microsoft\Windows\Start Menu\Programs\퀼미어 PC 연결.lnk")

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

    LOCALE = None  # a function giving the session's locale; Wine's default when None

    def setUp(self):
        self.session = Session(self.id().split(".", 1)[1],
                               type(self).LOCALE() if type(self).LOCALE else None)
        self.addCleanup(self.session.close)

    def pairing_code(self, keep=False):
        """Reads the pairing-code notice and returns its code."""
        # A generous wait: under a full parallel test run Wine may take long to start a program.
        notice = self.session.notice(keep=keep, wait=90)
        self.assertIsNotNone(notice, "no pairing-code notice")
        self.assertEqual(notice["title"], PAIRING_TITLE)
        match = PAIRING_TEXT.fullmatch(notice["text"])
        self.assertTrue(match, f"pairing-code notice text: {notice['text']!r}")
        return match.group(1)

    def start_paired(self, config=HOOK.encode() + b"\r\n", keep=False):
        """Puts the program in TEST_ROOT\\app, starts it with config.txt holding `config` (as it
        is when None) and pairs with the code of its notice: its process, the code and the token."""
        s = self.session
        if config is not None:
            s.config("config.txt").write_bytes(config)
        proc = s.start(s.put_program(TEST_ROOT + r"\app"))
        code = self.pairing_code(keep=keep)
        return proc, code, self.pair(code)["token"]

    def pair(self, code):
        status, body = request("POST", "/pair", {"code": code})
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertRegex(answer["token"], r"^[0-9a-f]{64}$")
        return answer

    def launched_copy_serves(self, installed, folder):
        """The installed copy was started, in the install folder: its pairing-code notice, its
        current folder (so the folder install ran from is not held), then pairing and quit."""
        code = self.pairing_code()
        self.assertEqual(self.session.process_folders(installed), [folder + "\\"])
        self.quit_service(self.pair(code)["token"])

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
                # Recorded as set up by the first run, once its grant was done.
                self.assertEqual(s.reg_query(USERS_KEY), [SID])


APP_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillmerePC"


class Install(WineCase):
    """-install: copy to LOCALAPPDATA, elevated setup through PowerShell, Apps entry, shortcuts,
    launch."""

    def check_listed(self, installed, folder):
        """The Apps entry and the Start menu shortcut of an install today."""
        s = self.session
        size = s.unix(installed).stat().st_size
        self.assertEqual(s.reg_values(APP_KEY), {
            "DisplayName": "퀼미어 PC 연결", "DisplayVersion": ARGS.version, "Publisher": "Quillmere",
            "DisplayIcon": installed, "InstallLocation": folder,
            "UninstallString": f'"{installed}" -uninstall', "NoModify": 1, "NoRepair": 1,
            "EstimatedSize": (size + 1023) // 1024, "InstallDate": time.strftime("%Y%m%d")})
        self.assertIn("QuillmerePC", s.installed_apps())
        # Saved by the shell's link object: it names the working folder and icon in UTF-16.
        lnk = s.start_menu_shortcut().read_bytes()
        self.assertEqual(lnk[:4], b"L\0\0\0")
        self.assertIn(folder.encode("utf-16-le"), lnk)
        self.assertIn(installed.encode("utf-16-le"), lnk)

    def check_install_calls(self, installed, folder, config_dir=CONFIG_DIR):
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
                         f' "{config_dir}\\quillmere-web-gain.txt" /grant *{sid}:(M)')
        self.assertEqual(shortcut["action"], "shortcut", shortcut["script"])
        self.assertEqual((shortcut["target"], shortcut["workdir"]), (installed, folder))
        self.assertTrue(s.unix(config_dir + r"\config.txt").read_bytes().endswith(HOOK_BLOCK))
        self.assertEqual(s.reg_query(USERS_KEY), [sid])

    def test_from_release_zip(self):
        s = self.session
        package = Path(ARGS.package)
        self.assertEqual(package.name, f"Quillmere-PC-Connect-{ARGS.version}-win64.zip")
        # "Extract here" in the download folder: everything lands in one folder of its own.
        downloads = r"C:\users\Public\Downloads\퀼미어 PC 연결"
        top = package_folder()
        with zipfile.ZipFile(package) as archive:
            self.assertEqual(sorted(name for name in archive.namelist() if not name.endswith("/")),
                             [f"{top}/{name}" for name in PACKAGED_FILES])
            archive.extractall(s.unix(downloads))
        self.assertEqual([p.name for p in s.unix(downloads).iterdir()], [top])
        unpacked = downloads + "\\" + top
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
        self.check_listed(installed, folder)
        self.launched_copy_serves(installed, folder)

    def test_upgrade_over_the_running_copy(self):
        """An older copy serves from the install folder: install ends it, puts the new copy in
        its place and starts that, which shows a new code."""
        s = self.session
        s.config("config.txt").write_bytes(HOOK.encode())
        folder = s.localappdata + r"\QuillmerePC"
        installed = s.put_program(folder)
        with open(s.unix(installed), "ab") as older:  # an older release: other bytes, same program
            older.write(b"older release")
        old = s.start(installed, cwd=folder)
        old_code = self.pairing_code()
        new = TEST_ROOT + r"\new\Quillmere-PC-Connect.exe"
        s.put_program(TEST_ROOT + r"\new")

        proc = s.start(new, "-install", cwd=TEST_ROOT + r"\cwd")
        self.assertEqual(s.wait_exit(proc, timeout=90), 0)
        s.wait_exit(old, timeout=10)  # ended (Wine's own process does not pass the status on)
        self.assertEqual(s.unix(installed).read_bytes(), Path(ARGS.program).read_bytes())
        # Beside it at most the old copy, when Windows made it go aside.
        self.assertLessEqual({p.name for p in s.unix(folder).iterdir()},
                             {"Quillmere-PC-Connect.exe", "Quillmere-PC-Connect.exe.old"})
        self.assertEqual([c["tool"] for c in s.calls()], ["icacls", "powershell", "powershell"])
        code = self.pairing_code()
        self.assertEqual(s.process_folders(installed), [folder + "\\"])
        self.assertNotEqual(code, old_code)
        log(f"install folder after the upgrade: {sorted(p.name for p in s.unix(folder).iterdir())}")
        self.quit_service(self.pair(code)["token"])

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
        self.launched_copy_serves(installed, folder)


class Upgrades(WineCase):
    """Upgrades while something that install does not end (a copy started through another form of
    its path, here a holder that maps it as a program image) keeps the installed copy mapped:
    Windows lets a mapped program file be renamed but not replaced or deleted, so each upgrade
    puts the old copy aside under a name of its own, and a later install deletes those that
    nothing maps any more."""

    EXE = "Quillmere-PC-Connect.exe"

    def install(self, program):
        """Installs from program; the new copy is started and shows a code; pairs and quits it."""
        s = self.session
        proc = s.start(program, "-install", cwd=TEST_ROOT + r"\cwd")
        self.assertEqual(s.wait_exit(proc, timeout=90), 0)
        self.quit_service(self.pair(self.pairing_code())["token"])

    def test_two_upgrades_while_the_old_copies_are_still_mapped(self):
        s = self.session
        s.config("config.txt").write_bytes(HOOK.encode())
        folder = s.localappdata + r"\QuillmerePC"
        installed = s.put_program(folder)
        new = s.put_program(TEST_ROOT + r"\new")
        program = Path(ARGS.program).read_bytes()
        releases = [program + b"release 1", program + b"release 2", program + b"release 3"]
        s.unix(installed).write_bytes(releases[0])

        def files():  # the program's files; the kept pairing token lives beside them
            return {p.name: p.read_bytes() for p in s.unix(folder).iterdir() if p.name != "pairing-token.dat"}

        holders = []
        for number, release in enumerate(releases[1:], start=1):
            holders.append(s.hold("image", 600_000, installed))
            s.unix(new).write_bytes(release)
            self.install(new)
            log(f"install folder after upgrade {number}: {sorted(files())}")
        self.assertEqual(files(), {self.EXE: releases[2], self.EXE + ".old": releases[0],
                                   self.EXE + ".old-1": releases[1]})

        for holder in holders:
            holder.kill()
            holder.wait(timeout=30)
        s.unix(new).write_bytes(program)
        self.install(new)
        self.assertEqual(files(), {self.EXE: program})


class Uninstall(WineCase):
    """-uninstall after -install from the release zip: the service ended, config.txt as before
    the install, the gain file, shortcut, installed copy and install folder gone."""

    REMOVED = "퀼미어 PC 연결을 제거했습니다."
    NOTHING = "퀼미어 PC 연결이 설치되어 있지 않아 제거할 것이 없었습니다."
    BACKUPS_KEPT = ("\nEqualizer APO 설정 폴더의 config.txt 백업 파일(config.txt.quillmere-*.bak)은 "
                    "지우지 않았습니다.")
    DECLINED = ("관리자 제거가 완료되지 않았습니다. 바로가기와 프로그램 파일은 그대로 두었습니다. "
                "설정 → 앱에서 다시 제거하거나 Uninstall.cmd를 다시 실행하세요.\nexit status 1: Start-Process : This command cannot "
                "be run due to the error: The operation was canceled by the user.\r\n")
    KEPT = ("\n이 PC의 다른 사용자에게는 퀼미어 PC 연결이 계속 설정되어 있어 Equalizer APO 연결 설정은 "
            "그대로 두었습니다.")
    ORIGINAL = b"Preamp: -3 dB\r\nInclude: other.txt\r\n"

    def setUp(self):
        super().setUp()
        s = self.session
        downloads = r"C:\users\Public\Downloads\퀼미어 PC 연결"
        with zipfile.ZipFile(ARGS.package) as archive:
            archive.extractall(s.unix(downloads))
        self.unpacked = downloads + "\\" + package_folder()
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
        self.assertEqual(s.reg_values(APP_KEY)["UninstallString"], f'"{self.folder}\\Quillmere-PC-Connect.exe" -uninstall')
        self.assertTrue(s.start_menu_shortcut().exists())
        self.assertTrue(port_open())
        # Paired, so the token is kept in the install folder; and the user turned the start at
        # sign-in off in Settings.
        self.assertTrue(s.unix(self.folder + r"\pairing-token.dat").exists())
        self.assertEqual(s.reg_values(RUN_KEY).get("QuillmerePC"), f'"{self.folder}\\Quillmere-PC-Connect.exe" -background')
        s.reg_add(APPROVED_KEY, "QuillmerePC", "REG_BINARY", "03" + "00" * 11)
        # Setup recorded the user whose SID install passed it, which uninstall passes on to unsetup.
        [elevate] = [c for c in s.calls() if c.get("action") == "elevate"]
        self.sid = elevate["arguments"].removeprefix("-setup ")
        self.assertEqual(s.reg_query(USERS_KEY), [self.sid])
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
                         (self.program, "-unsetup " + self.sid, 0))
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
        self.assertIsNone(s.reg_values(APP_KEY))
        self.assertNotIn("QuillmerePC", s.reg_values(RUN_KEY) or {})
        self.assertNotIn("QuillmerePC", s.reg_values(APPROVED_KEY) or {})
        self.assertNotIn("QuillmerePC", s.installed_apps())
        self.assertFalse(s.start_menu_shortcut().exists())
        self.assertIsNone(s.reg_query(USERS_KEY))
        self.assertIsNone(s.reg_query(PROGRAM_KEY))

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

    def test_uninstall_string_of_the_apps_entry(self):
        """What Settings runs: the installed copy itself with -uninstall. It ends the service;
        a helper removes the copy and the folder once the run has ended."""
        s = self.session
        before = self.install()
        command = s.reg_values(APP_KEY)["UninstallString"]
        program, _, argument = command.rpartition(" ")
        proc = s.start(program.strip('"'), argument, cwd=self.folder, env=self.env)
        self.assertEqual(s.notice(wait=60), {"title": "제거 완료", "text": self.REMOVED + self.BACKUPS_KEPT})
        self.assertEqual(s.wait_exit(proc), 0)
        deadline = time.monotonic() + 30
        while s.unix(self.folder).exists() and time.monotonic() < deadline:
            time.sleep(0.2)
        calls = s.calls()[before:]
        self.assertEqual([c["action"] for c in calls], ["elevate", "unshortcut", "later-removal"], calls)
        self.assertEqual((calls[0]["file"], calls[0]["arguments"]), (program.strip('"'), "-unsetup " + self.sid))
        self.assertEqual((calls[2]["file"], calls[2]["folder"], calls[2]["removed"]),
                         (program.strip('"'), self.folder, True))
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
        self.assertEqual(s.reg_query(USERS_KEY), [self.sid])

    def test_another_person_keeps_the_hook(self):
        """Another person set up on the PC (a record written as setup writes it): this user's
        uninstall leaves the hook and their grant, and takes only this user's grant and record.
        Their own uninstall, the last one, takes the rest; a record of an account that is gone
        does not hold it up."""
        s = self.session
        before = self.install()
        s.reg_add(USERS_KEY, OTHER_SID, "REG_SZ", "")
        self.assertEqual(s.reg_query(USERS_KEY), sorted([self.sid, OTHER_SID]))
        self.assertEqual(self.uninstall(), {"title": "제거 완료", "text": self.REMOVED + self.KEPT + self.BACKUPS_KEPT})
        calls = s.calls()[before:]
        # The stand-in logs the elevated run once it has ended, so unsetup's icacls comes first.
        self.assertEqual([c["tool"] for c in calls], ["icacls", "powershell", "powershell"], calls)
        self.assert_calls(calls[1:], True)
        gain_path = CONFIG_DIR + r"\quillmere-web-gain.txt"
        self.assertEqual(args_after_program(calls[0]["cmdline"]), f' "{gain_path}" /remove:g *{self.sid}')
        self.assertEqual(s.config("config.txt").read_bytes(), self.ORIGINAL + HOOK_BLOCK)
        self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_100)
        self.assertEqual(s.reg_query(USERS_KEY), [OTHER_SID])
        self.assertFalse(s.unix(self.folder).exists())
        self.assertFalse(self.lnk.exists())
        self.assertIsNone(s.reg_values(APP_KEY))

        # The other person's elevated unsetup, with a record of a deleted account beside theirs.
        s.reg_add(USERS_KEY, GONE_SID, "REG_SZ", "")
        before = len(s.calls())
        proc = s.start(self.program, "-unsetup", OTHER_SID, cwd=TEST_ROOT + r"\cwd")
        self.assertEqual(s.wait_exit(proc), 0)
        self.assertEqual(s.calls()[before:], [], "a grant on a file that goes was taken back")
        self.assert_nothing_left()


class AcceptReset(WineCase):
    """Connections reset before the server accepts them must not end serving."""

    def test_resets_then_request(self):
        s = self.session
        proc, _, token = self.start_paired(HOOK.encode())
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


def read_to_end(sock):
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    return data


ANSWER_431 = (b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
              b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              b"431 Request Header Fields Too Large")


class HostileClients(WineCase):
    """Clients that send endless heads, never read, or keep connections open at quit."""

    def test_hostile_clients(self):
        s = self.session
        proc, _, token = self.start_paired(HOOK.encode())

        # A head that has not ended within 12,288 bytes gets 431 before 16,384 are sent,
        # whatever its fields and however its bytes arrive.
        line = b"GET /status HTTP/1.1\r\n"
        shapes = {"a:": b"a:\r\n" * 5000, "a: ": b"a: \r\n" * 5000,
                  "one large field": b"X-Fill: " + b"f" * 20000}
        for shape, fill in shapes.items():
            data = (line + b"Host: 127.0.0.1:19871\r\n" + fill)[:16384]
            for split in ("request line alone", "1000-byte pieces"):
                with self.subTest(shape=shape, split=split), \
                        socket.create_connection(("127.0.0.1", PORT), timeout=10) as c:
                    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    pieces = ([data[:len(line)], data[len(line):]] if split == "request line alone"
                              else [data[at:at + 1000] for at in range(0, len(data), 1000)])
                    try:
                        for piece in pieces:
                            c.sendall(piece)
                            time.sleep(0.1 if split == "request line alone" else 0.005)
                    except OSError:
                        pass
                    self.assertEqual(read_to_end(c), ANSWER_431)

        # Clients that pipeline pairing attempts and never read hold nobody up.
        attempt = (b"POST /pair HTTP/1.1\r\nHost: 127.0.0.1:19871\r\nOrigin: " + ORIGIN.encode() +
                   b"\r\nContent-Length: 19\r\n\r\n{\"code\":\"00000000\"}") * 1000
        stuck = []
        for _ in range(3):
            c = socket.socket()
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.connect(("127.0.0.1", PORT))
            c.settimeout(0.5)
            stuck.append(c)
            sent = 0
            with contextlib.suppress(socket.timeout):
                while sent < 64 << 20:
                    sent += c.send(attempt)
            self.assertLess(sent, 64 << 20, "the service kept reading")
        started = time.monotonic()
        status, _ = request("GET", "/status", token=token)
        self.assertEqual(status, 200)
        self.assertLess(time.monotonic() - started, 5.0, "a status request waited for a stuck client")  # the write time-out is 10 s
        for c in stuck:
            c.close()

        # At quit, a connection the page keeps open is reset, so nothing lingers on the port.
        kept = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        kept.sendall(b"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:19871\r\n\r\n")
        self.assertTrue(kept.recv(65536).startswith(b"HTTP/1.1 200 OK"))
        kept_port = kept.getsockname()[1]
        self.quit_service(token, proc)
        kept.close()
        left = subprocess.run(["ss", "-Htan", f"( sport = :19871 and dport = :{kept_port} )"],
                              capture_output=True, text=True, check=True).stdout
        self.assertEqual(left, "", "the kept connection lingers on the service's port")


class RegisteredConfig(WineCase):
    """Equalizer APO installed outside Program Files: its installer's registry value
    ConfigPath (64-bit view, REG_EXPAND_SZ) names the config folder for setup, service and
    install, even though Program Files holds a config folder of its own."""

    REGISTERED = r"C:\Audio Tools\EqualizerAPO\config"

    def test_setup_service_and_install_use_the_registered_folder(self):
        s = self.session
        s.reg_add(r"HKLM\SOFTWARE\EqualizerAPO", "ConfigPath", "REG_EXPAND_SZ",
                  r"%SystemDrive%\Audio Tools\EqualizerAPO\config")
        registered = s.unix(self.REGISTERED)
        registered.mkdir(parents=True)
        original = b"Preamp: -3 dB\r\n"
        (registered / "config.txt").write_bytes(original)
        bystander = b"Preamp: -1 dB\r\n"  # would pass as a config folder, but comes second
        s.config("config.txt").write_bytes(bystander)
        program = s.put_program(TEST_ROOT + r"\app")

        with self.subTest("setup"):
            proc = s.start(program, "-setup", SID, cwd=TEST_ROOT + r"\cwd")
            self.assertEqual(s.wait_exit(proc), 0)
            self.assertEqual((registered / "config.txt").read_bytes(), original + HOOK_BLOCK)
            [backup] = registered.glob("config.txt.quillmere-*.bak")
            self.assertEqual(backup.read_bytes(), original)
            self.assertEqual((registered / "quillmere-web-gain.txt").read_bytes(), GAIN_100)
            self.assertEqual(args_after_program(s.calls()[-1]["cmdline"]),
                             f' "{self.REGISTERED}\\quillmere-web-gain.txt" /grant *{SID}:(M)')

        with self.subTest("service"):
            proc = s.start(program)
            answer = self.pair(self.pairing_code())
            self.assertEqual((answer["configured"], answer["gain"]), (True, 100))
            self.assertEqual(request("POST", "/gain", {"gain": 150}, answer["token"]),
                             (200, b'{"configured":true,"gain":150}\n'))
            self.assertEqual((registered / "quillmere-web-gain.txt").read_bytes(), GAIN_150)
            self.quit_service(answer["token"], proc)
            self.assertEqual((registered / "quillmere-web-gain.txt").read_bytes(), GAIN_100)

        with self.subTest("install"):
            (registered / "config.txt").write_bytes(original)
            folder = s.localappdata + r"\QuillmerePC"
            installed = folder + r"\Quillmere-PC-Connect.exe"
            before = len(s.calls())
            proc = s.start(program, "-install", cwd=TEST_ROOT + r"\cwd")
            self.assertEqual(s.wait_exit(proc, timeout=60), 0)
            calls = s.calls()[before:]
            self.assertEqual([c["tool"] for c in calls], ["icacls", "powershell", "powershell"], calls)
            self.assertEqual(args_after_program(calls[0]["cmdline"]),
                             f' "{self.REGISTERED}\\quillmere-web-gain.txt" /grant *{calls[1]["arguments"][7:]}:(M)')
            self.assertTrue((registered / "config.txt").read_bytes().endswith(HOOK_BLOCK))
            self.launched_copy_serves(installed, folder)

        self.assertEqual(s.config("config.txt").read_bytes(), bystander)
        self.assertFalse(s.config("quillmere-web-gain.txt").exists())


# Korean Windows tools write in the OEM code page, 949; the stand-ins do so when asked.
ICACLS_DENIED_KO = ": 액세스가 거부되었습니다.\r\n성공적으로 0개 파일을 처리했으며 1개 파일을 처리하지 못했습니다.\r\n"
POWERSHELL_DECLINED_KO = (
    "Start-Process : 다음 오류 때문에 이 명령을 실행할 수 없습니다. 작업이 사용자에 의해 취소되었습니다.\r\n"
    "위치 줄:1 문자:34\r\n"
    "+ ... Start-Process -FilePath <경로> ...\r\n"
    "    + CategoryInfo          : InvalidOperation: (:) [Start-Process], InvalidOperationException\r\n")


class Korean(WineCase):
    """On Korean Windows, icacls's CP949 output and PowerShell's CLIXML error stream reach the
    notices as readable Korean text."""

    LOCALE = korean_locale

    def test_icacls_output_in_code_page_949(self):
        s = self.session
        program = s.put_program(TEST_ROOT + r"\app")
        s.config("config.txt").write_bytes(HOOK.encode())
        gain_path = CONFIG_DIR + r"\quillmere-web-gain.txt"
        proc = s.start(program, "-setup", SID,
                       env={"QUILLMERE_ICACLS_EXIT": "5", "QUILLMERE_ICACLS_KOREAN": "1"})
        self.assertEqual(s.notice(), {"title": "퀼미어 연결 설치 실패",
                                      "text": f"file permission: exit status 5 {gain_path}"
                                              + ICACLS_DENIED_KO},
                         "mojibake here means that Wine did not get code page 949 from the locale")
        self.assertEqual(s.wait_exit(proc), 1)

    def test_powershell_clixml_errors(self):
        s = self.session
        s.config("config.txt").write_bytes(HOOK.encode())
        program = s.put_program(TEST_ROOT + r"\app")
        proc = s.start(program, "-install", env={"QUILLMERE_POWERSHELL_DECLINE": "clixml"})
        self.assertEqual(s.notice(), {"title": "설치 실패 또는 취소",
                                      "text": "관리자 설치가 완료되지 않았습니다.\nexit status 1: "
                                              + POWERSHELL_DECLINED_KO})
        self.assertEqual(s.wait_exit(proc), 0)
        self.assertEqual([c["action"] for c in s.calls()], ["declined"])


class DllPlanting(WineCase):
    """A bcrypt.dll or mswsock.dll beside the program, in its current folder or in the install
    folder is never loaded, in any mode, where Windows would load it before its own copy."""

    def setUp(self):
        super().setUp()
        self.session.env["WINEDLLOVERRIDES"] = PLANTABLE_OVERRIDES

    def test_control_program_with_ordinary_imports_loads_them(self):
        s = self.session
        folder = TEST_ROOT + r"\probe"
        s.plant(folder)
        shutil.copy2(Path(ARGS.planted) / "import-probe.exe", s.unix(folder) / "import-probe.exe")
        proc = s.start(folder + r"\import-probe.exe", cwd=folder)
        self.assertEqual(s.wait_exit(proc), 0)
        self.assertEqual(sorted(line.split(" ", 1)[0].lower() for line in s.planted_loads(folder)),
                         list(PLANTED_DLLS))

    def test_no_mode_loads_them(self):
        s = self.session
        app, cwd = TEST_ROOT + r"\app", TEST_ROOT + r"\cwd"
        unpacked = r"C:\users\Public\Downloads\Quillmere-PC-Connect"
        installed_folder = s.localappdata + r"\QuillmerePC"
        folders = (app, cwd, unpacked, installed_folder)
        for folder in folders:
            s.plant(folder)
        s.config("config.txt").write_bytes(b"Preamp: -3 dB\r\n")

        with self.subTest("setup"):
            proc = s.start(s.put_program(app), "-setup", SID, cwd=cwd)
            self.assertEqual(s.wait_exit(proc), 0)
            self.assertTrue(s.config("config.txt").read_bytes().endswith(HOOK_BLOCK))
        with self.subTest("service"):
            proc = s.start(app + r"\Quillmere-PC-Connect.exe", cwd=cwd)
            self.quit_service(self.pair(self.pairing_code())["token"], proc)
        with self.subTest("install, then the installed copy's setup and service"):
            proc = s.start(s.put_program(unpacked), "-install", cwd=cwd)
            self.assertEqual(s.wait_exit(proc, timeout=60), 0)
            self.assertEqual([c["tool"] for c in s.calls()][-3:], ["icacls", "powershell", "powershell"])
            self.quit_service(self.pair(self.pairing_code())["token"])
        for folder in folders:
            self.assertEqual(s.planted_loads(folder), [], folder)


class SignedPackage(WineCase):
    """With a certificate configured, the release zip holds a program signed with Authenticode
    (SHA-256) that still runs; without one, it holds an unsigned program."""

    def make_certificate(self, folder):
        """A throw-away self-signed code-signing certificate as PKCS#12, and its password file."""
        folder.mkdir()
        run = lambda *args: subprocess.run(args, cwd=folder, check=True, capture_output=True, timeout=60)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-keyout", "key.pem", "-out", "cert.pem", "-subj", "/CN=Quillmere Test Signing",
            "-addext", "extendedKeyUsage=codeSigning")
        password = base64.b64encode(os.urandom(18)).decode()
        (folder / "password").write_text(password)
        run("openssl", "pkcs12", "-export", "-inkey", "key.pem", "-in", "cert.pem", "-out", "cert.p12",
            "-passout", "file:password")
        return folder / "cert.p12", folder / "password", folder / "cert.pem", password

    def verify(self, program, ca):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", str(ca), "-in", str(program)],
                              capture_output=True, text=True, timeout=60)

    def package(self, out, **settings):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLMERE_SIGN_")}
        return subprocess.run(
            [ARGS.cpack, "-G", "ZIP", "--config", str(Path(ARGS.build_dir) / "CPackConfig.cmake"),
             "-B", str(out)], capture_output=True, text=True, timeout=300,
            env={**env, **{f"QUILLMERE_SIGN_{k.upper()}": str(v) for k, v in settings.items()}})

    def test_signed_package_verifies_and_serves(self):
        s = self.session
        pkcs12, password_file, ca, password = self.make_certificate(s.dir / "signing")

        # A time-stamp server that does not answer stops the release: no zip without the stamp.
        unstamped = s.dir / "unstamped-package"
        packed = self.package(unstamped, pkcs12=pkcs12, password_file=password_file,
                              timestamp_url="http://127.0.0.1:9/")
        self.assertNotEqual(packed.returncode, 0, packed.stdout)
        self.assertIn("RFC 3161 timestamping failed", packed.stdout + packed.stderr)
        self.assertFalse(list(unstamped.glob("*.zip")))

        out = s.dir / "signed-package"
        packed = self.package(out, pkcs12=pkcs12, password_file=password_file)
        self.assertEqual(packed.returncode, 0, packed.stdout + packed.stderr)
        self.assertNotIn(password, packed.stdout + packed.stderr)
        self.assertNotIn(password, (Path(ARGS.build_dir) / "CPackConfig.cmake").read_text())

        member = package_folder() + "/Quillmere-PC-Connect.exe"
        for zip_path, signed in ((out / Path(ARGS.package).name, True), (Path(ARGS.package), False)):
            with zipfile.ZipFile(zip_path) as archive:
                program = s.dir / ("signed.exe" if signed else "unsigned.exe")
                program.write_bytes(archive.read(member))
            verified = self.verify(program, ca)
            self.assertEqual(verified.returncode == 0, signed, verified.stdout + verified.stderr)
            if signed:
                self.assertIn("Message digest algorithm  : SHA256", verified.stdout)
                self.assertIn("Subject: /CN=Quillmere Test Signing", verified.stdout)

        # How a signed release is checked against an own build (README, "Checking a release"):
        # without its signature the program is the unsigned one, and the rest of the zip is equal.
        subprocess.run(["osslsigncode", "remove-signature", "-in", str(s.dir / "signed.exe"),
                        "-out", str(s.dir / "signature-removed.exe")],
                       check=True, capture_output=True, timeout=60)
        self.assertEqual((s.dir / "signature-removed.exe").read_bytes(),
                         (s.dir / "unsigned.exe").read_bytes())
        entries = []
        for zip_path in (out / Path(ARGS.package).name, Path(ARGS.package)):
            with zipfile.ZipFile(zip_path) as archive:
                entries.append([(i.filename, i.date_time, i.external_attr, i.extra,
                                 None if i.filename == member else archive.read(i))
                                for i in archive.infolist()])
        self.assertEqual(entries[0], entries[1])

        app = TEST_ROOT + r"\app"
        s.unix(app).mkdir(parents=True)
        shutil.copy2(s.dir / "signed.exe", s.unix(app) / "Quillmere-PC-Connect.exe")
        s.config("config.txt").write_bytes(HOOK.encode())
        proc = s.start(app + r"\Quillmere-PC-Connect.exe")
        self.quit_service(self.pair(self.pairing_code())["token"], proc)
        self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_100)


GAIN_NAME = "quillmere-web-gain.txt"
NOT_HOOKED = "Equalizer APO connection missing; run installer again"
INSTALL_FIRST = "Install.cmd를 먼저 실행하세요.\n"
SETUP_FAILED = "퀼미어 연결 설치 실패"


class SharedFiles(WineCase):
    """What Wine can put at config.txt's and the gain file's names in the config folder, which
    every user of the PC may change: a folder, a huge (sparse) file, and a Unix link, which Wine
    shows as a regular file but whose final path lies outside the folder. Setup and unsetup
    refuse each; the service refuses the folder and the huge file (a link it would follow under
    Wine, which makes no reparse points: Wine 8's mklink makes nothing)."""

    CONFIG = b"Preamp: -3 dB\r\n" + HOOK_BLOCK
    OUTSIDE = b"# outside the config folder\r\n" + HOOK.encode() + b"\r\n"
    HUGE = 2 << 30

    def put(self, name, kind):
        """Puts a kind of thing at a name; returns a check that it is still there, unchanged."""
        path = self.session.config(name)
        if path.is_symlink() or path.is_file():
            path.unlink()
        elif path.is_dir():
            path.rmdir()
        if kind == "folder":
            path.mkdir()
            return lambda: path.is_dir() and not any(path.iterdir())
        if kind == "huge file":
            with open(path, "wb") as f:
                f.truncate(self.HUGE)
            return lambda: path.stat().st_size == self.HUGE
        target = self.session.unix(TEST_ROOT + r"\outside.txt")
        target.write_bytes(self.OUTSIDE)
        path.symlink_to(target)
        return lambda: path.is_symlink() and target.read_bytes() == self.OUTSIDE

    def reset(self):
        for name in ("config.txt", GAIN_NAME):
            self.put(name, "folder")
            self.session.config(name).rmdir()
        self.session.config("config.txt").write_bytes(self.CONFIG)
        self.session.config(GAIN_NAME).write_bytes(GAIN_100)
        for backup in self.session.unix(CONFIG_DIR).glob("config.txt.quillmere-*.bak"):
            backup.unlink()

    @staticmethod
    def refusal(name, kind, op="open"):
        path = CONFIG_DIR + "\\" + name
        return {"folder": f"{op} {path}: is not a regular file",
                "huge file": "config.txt is larger than 4 MiB",
                "Unix link": f"{op} {path}: is outside {CONFIG_DIR}"}[kind]

    def run_mode(self, program, args):
        proc = self.session.start(program, *args)
        notice = self.session.notice()
        return notice, self.session.wait_exit(proc)

    def test_setup_unsetup_and_service_start_up(self):
        s = self.session
        program = s.put_program(TEST_ROOT + r"\app")
        cells = [("config.txt", "folder"), ("config.txt", "huge file"), (GAIN_NAME, "folder"),
                 ("config.txt", "Unix link"), (GAIN_NAME, "Unix link")]
        for name, kind in cells:
            modes = ["setup", "unsetup"] + (["start-up"] if kind != "Unix link" else [])
            for mode in modes:
                with self.subTest(name=name, kind=kind, mode=mode):
                    self.reset()
                    unchanged = self.put(name, kind)
                    if mode == "setup":
                        notice, status = self.run_mode(program, ["-setup", SID])
                        self.assertEqual((notice, status),
                                         ({"title": SETUP_FAILED, "text": self.refusal(name, kind)}, 1))
                        self.assertEqual(s.calls(), [], "icacls ran")
                    elif mode == "unsetup":
                        op = "open" if name == "config.txt" else "remove"
                        notice, status = self.run_mode(program, ["-unsetup"])
                        self.assertEqual((notice, status),
                                         ({"title": SETUP_FAILED, "text": self.refusal(name, kind, op)}, 1))
                    else:
                        why = NOT_HOOKED if name == "config.txt" else self.refusal(name, kind)
                        notice, status = self.run_mode(program, [])
                        self.assertEqual((notice, status),
                                         ({"title": "연결 설치 필요", "text": INSTALL_FIRST + why}, 0))
                    if name == "config.txt" or mode == "start-up":
                        self.assertEqual(list(s.unix(CONFIG_DIR).glob("*.bak")), [])
                    if name == "config.txt":
                        self.assertEqual(s.config(GAIN_NAME).read_bytes(), GAIN_100)
                    self.assertTrue(unchanged(), f"the {kind} at {name} was changed")

    def test_requests(self):
        s = self.session
        self.reset()
        proc, _, token = self.start_paired(config=None)
        for name, kind in [("config.txt", "folder"), ("config.txt", "huge file"), (GAIN_NAME, "folder")]:
            with self.subTest(name=name, kind=kind):
                self.reset()
                unchanged = self.put(name, kind)
                error = NOT_HOOKED if name == "config.txt" else self.refusal(name, kind)
                status, body = request("POST", "/gain", {"gain": 150}, token)
                self.assertEqual((status, json.loads(body)), (409, {"error": error}))
                status, body = request("GET", "/status", token=token)
                self.assertEqual((status, json.loads(body)["configured"]), (200, name != "config.txt"))
                self.assertTrue(unchanged(), f"the {kind} at {name} was changed")
        self.reset()
        self.quit_service(token, proc)


class HeldFiles(WineCase):
    """Equalizer APO reads config.txt and the gain file with read sharing alone, after every
    change; its editor saves config.txt with none. While one of them holds a file, the service
    tries again for up to 2 s: a short hold costs a request nothing, a long one gives the error
    of before, at most about 2 s later, and the service goes on answering."""

    CASES = [
        # (name, sharing of the holder, what holds it like that)
        (GAIN_NAME, "read", "Equalizer APO reading the gain file"),
        ("config.txt", "none", "the editor saving config.txt"),
    ]

    def hold(self, name, sharing, milliseconds):
        """Starts file-holder.exe on a file of the config folder; returns once it holds it."""
        return self.session.hold(sharing, milliseconds, CONFIG_DIR + "\\" + name)

    def test_short_and_long_holds(self):
        s = self.session
        service, _, token = self.start_paired()
        status_ok = {"configured": True, "gain": None, "scope": "Equalizer APO output devices", "version": "1.0"}

        preamps = {110: "0.8279", 120: "1.5836"}
        for (name, sharing, what), gain in zip(self.CASES, preamps):
            with self.subTest(f"1.5 s: {what}"):
                holder = self.hold(name, sharing, 1500)
                self.assertEqual(request("POST", "/gain", {"gain": gain}, token),
                                 (200, f'{{"configured":true,"gain":{gain}}}\n'.encode()))
                self.assertEqual(s.config(GAIN_NAME).read_bytes(), gain_file(preamps[gain]))
                self.assertEqual(s.wait_exit(holder), 0)
                holder = self.hold(name, sharing, 1500)
                status, body = request("GET", "/status", token=token)
                self.assertEqual((status, json.loads(body)), (200, {**status_ok, "gain": gain}))
                self.assertEqual(s.wait_exit(holder), 0)

        for name, sharing, what in self.CASES:
            with self.subTest(f"8 s: {what}"):
                holder = self.hold(name, sharing, 8000)
                started = time.monotonic()
                status, body = request("POST", "/gain", {"gain": 190}, token)
                waited = time.monotonic() - started
                log(f"{what}, held 8 s: gain request answered {status} after {waited:.2f} s: {body!r}")
                self.assertIsNone(holder.poll(), "the answer waited for the hold to end")
                self.assertEqual(status, 409)
                error = json.loads(body)["error"]
                if name == "config.txt":
                    self.assertEqual(error, NOT_HOOKED)
                else:
                    self.assertRegex(error, "^" + re.escape(f"open {CONFIG_DIR}\\{GAIN_NAME}: ") + ".+")
                # Others are answered meanwhile and afterwards; config.txt counts again once free.
                status, body = request("GET", "/status", token=token)
                self.assertEqual((status, json.loads(body)["configured"]), (200, name != "config.txt"))
                self.assertIsNone(holder.poll(), "the hold ended before the test was done")
                self.assertEqual(s.wait_exit(holder), 0)
                status, body = request("GET", "/status", token=token)
                self.assertEqual((status, json.loads(body)), (200, {**status_ok, "gain": gain}))
        self.quit_service(token, service)


class SessionEnd(WineCase):
    """The session's end reaches the service's hidden window: the gain goes back to 0 dB, as at
    quit, and the service ends; an open pairing-code notice changes nothing of it."""

    def boosted(self):
        """A service paired and boosted to 200 %; returns its process and the pairing code."""
        s = self.session
        proc, code, token = self.start_paired(keep=True)
        self.assertEqual(request("POST", "/gain", {"gain": 200}, token),
                         (200, b'{"configured":true,"gain":200}\n'))
        self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_200)
        self.assertEqual(s.session_window("find"), (0, '{"visible":false}\n'))
        return proc, code

    def test_log_off_with_the_notice_closed_and_open(self):
        s = self.session
        for notice_open in (False, True):
            with self.subTest(notice_open=notice_open):
                proc, code = self.boosted()
                if not notice_open:
                    self.assertEqual(self.pairing_code(), code)  # OK pressed
                s.end_session()
                s.wait_exit(proc, timeout=30)  # Wine ends what is left with status 0 too
                self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_100)
                self.assertFalse(port_open())
                # wineboot --shutdown ended Wine's own processes too; the next round starts them again.

    def test_close_and_restart_manager_end_it_with_status_0(self):
        s = self.session
        for command in ("close", "closeapp"):
            with self.subTest(command):
                proc, _ = self.boosted()
                self.assertEqual(len(s.icons()), 1)
                self.assertEqual(s.session_window(command)[0], 0)
                self.assertEqual(s.wait_exit(proc, timeout=30), 0)
                self.assertEqual(s.icons(), [])
                self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_100)
                self.assertFalse(port_open())


TOOLTIP_WAITING = "퀼미어 PC 연결 · 연결 대기 중"
MENU_IDS = {"show code": 1, "forget": 2, "boost off": 3, "sign-in": 4, "sound check": 5,
            "repair": 6, "end": 8}  # item positions, the separator is 7
END_DOWNS = 7  # presses of the Down key from the top to "연결 종료": the separator is skipped


class Tray(WineCase):
    """The notification-area icon: found in Wine's tray, its tooltip read from the tray as it
    follows pairing and the gain, its menu opened by a right click, a left click and the
    taskbar's callback message, each item picked with the keyboard."""

    def start_boosted(self):
        s = self.session
        s.config("config.txt").write_bytes(HOOK.encode() + b"\r\n")
        proc = s.start(s.put_program(TEST_ROOT + r"\app"))
        code = self.pairing_code()
        self.assertTooltip(TOOLTIP_WAITING)
        token = self.pair(code)["token"]
        self.assertEqual(request("POST", "/gain", {"gain": 200}, token)[0], 200)
        self.assertTooltip("퀼미어 PC 연결 · 부스트 200 %")
        return proc, code, token

    def assertTooltip(self, expected):
        """The tray's tooltip for the icon comes to read `expected` (it follows at once)."""
        deadline = time.monotonic() + 10
        while True:
            status, out = self.session.session_window("tooltips")
            self.assertEqual(status, 0)
            texts = [json.loads(line)["text"] for line in out.splitlines()]
            if texts == [expected] or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(texts, [expected])

    def icon_centre(self, wait=30):
        # The icon comes a moment after the port opens; on a loaded machine, seconds after.
        started = time.monotonic()
        while True:
            icons = [i for i in self.session.icons() if i["class"] == "__winex11_tray_icon"]
            if len(icons) == 1 or time.monotonic() > started + wait:
                break
            time.sleep(0.2)
        if time.monotonic() - started > 10:
            log(f"tray icon: {len(icons)} after {time.monotonic() - started:.0f} s")
        self.assertEqual(len(icons), 1, icons)
        left, top, right, bottom = icons[0]["rect"]
        return (left + right) // 2, (top + bottom) // 2

    def pick(self, downs):
        """Picks the open menu's item that `downs` presses of the Down key reach."""
        s = self.session
        self.assertEqual(s.session_window("menu")[0], 0, "no menu opened")
        self.assertEqual(s.session_window("keys", *["down"] * downs, "return")[0], 0)

    def notices_open(self):
        status, out = self.session.session_window("notices")
        self.assertEqual(status, 0)
        return int(out)

    def test_menu_items_by_right_click_left_click_and_callback(self):
        s = self.session
        proc, code, token = self.start_boosted()

        # Right click, "연결 코드 보기": the same notice again.
        s.click(*self.icon_centre(), 3)
        self.pick(1)
        self.assertEqual(self.pairing_code(keep=True), code)
        # At most one at a time: picking it again while it is open shows no second one.
        s.session_window("command", str(MENU_IDS["show code"]))
        time.sleep(1)
        self.assertEqual(self.notices_open(), 1)
        self.assertEqual(self.pairing_code(), code)  # closed with OK

        # Left click, "부스트 끄기 (0 dB)": 0 dB, and the service goes on.
        s.click(*self.icon_centre(), 1)
        self.pick(3)
        deadline = time.monotonic() + 10
        while s.config("quillmere-web-gain.txt").read_bytes() != GAIN_100 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_100)
        status, body = request("GET", "/status", token=token)
        self.assertEqual((status, json.loads(body)["gain"]), (200, 100))
        self.assertTooltip("퀼미어 PC 연결 · 부스트 100 %")

        # The taskbar's own callback message (version 4: WM_CONTEXTMENU and the anchor point),
        # then "연결 종료": 0 dB, the service ends with status 0, and the icon goes.
        self.assertEqual(request("POST", "/gain", {"gain": 200}, token)[0], 200)
        x, y = self.icon_centre()
        s.session_window("callback", "contextmenu", str(x), str(y))
        self.pick(END_DOWNS)
        self.assertEqual(s.wait_exit(proc, timeout=15), 0)
        self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_100)
        self.assertFalse(port_open())
        self.assertEqual([i for i in s.icons() if i["class"] == "__winex11_tray_icon"], [])

    def test_icon_comes_back_when_the_taskbar_is_made_again(self):
        s = self.session
        proc, _, token = self.start_boosted()
        self.icon_centre()
        self.assertEqual(s.session_window("remove-icon")[0], 0)
        time.sleep(0.5)
        self.assertEqual([i for i in s.icons() if i["class"] == "__winex11_tray_icon"], [])
        s.session_window("taskbar-created")
        deadline = time.monotonic() + 10
        while not s.icons() and time.monotonic() < deadline:
            time.sleep(0.2)
        s.click(*self.icon_centre(), 3)  # and it still works
        self.pick(END_DOWNS)
        self.assertEqual(s.wait_exit(proc, timeout=15), 0)

    def test_quit_while_the_menu_is_open_removes_the_icon(self):
        s = self.session
        proc, _, token = self.start_boosted()
        s.session_window("callback", "contextmenu", *map(str, self.icon_centre()))
        self.assertEqual(s.session_window("menu")[0], 0, "no menu opened")
        self.quit_service(token, proc)
        self.assertEqual([i for i in s.icons() if i["class"] == "__winex11_tray_icon"], [])

    def test_tooltip_and_menu_in_the_virtual_desktop_screenshots(self):
        s = self.session
        s.use_virtual_desktop()
        proc, _, _ = self.start_boosted()
        [taskbar] = [i for i in s.icons() if i["class"] == "Shell_TrayWnd"]
        left, top, right, bottom = taskbar["rect"]
        # The only icon sits at the taskbar's right end.
        icon = (right - (bottom - top) // 2, (top + bottom) // 2)
        folder = Path(ARGS.build_dir) / "wine"
        s.move(*icon)
        time.sleep(2)  # the tooltip, "퀼미어 PC 연결 · 부스트 200 %"
        s.screenshot(folder / "tray-tooltip.png")
        s.click(*icon, 3)
        status, out = s.session_window("menu")
        self.assertEqual(status, 0, "no menu opened")
        menu = json.loads(out)["rect"]
        s.move(menu[0] + 20, menu[1] + 10)  # onto the first item, away from the tooltip
        time.sleep(1)
        s.screenshot(folder / "tray-menu.png")
        # The bottom right corner, twice as large, where the Hangul is easy to read.
        subprocess.run(["convert", str(folder / "tray-menu.png"), "-crop", "360x180+664+588", "+repage",
                        "-scale", "200%", str(folder / "tray-menu-zoom.png")], check=True, timeout=60)
        log(f"screenshots of the icon: {folder}/tray-tooltip.png, tray-menu.png, tray-menu-zoom.png")
        s.session_window("keys", "escape")
        s.session_window("command", str(MENU_IDS["end"]))
        self.assertEqual(s.wait_exit(proc, timeout=15), 0)
        self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_100)


RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
APPROVED_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
FILETIME_1970 = 116_444_736_000_000_000


class SignIn(WineCase):
    """The start at sign-in and the kept pairing: install writes the Run value; a sign-in
    (`wineboot` after `wineserver -k`, which runs the HKCU Run values) starts the installed copy
    in the background, and the page paired before still reads /status; the menu's check mark
    follows Run and StartupApproved, and a pick writes them; "연결 해제" takes the token back."""

    assertTooltip = Tray.assertTooltip
    icon_centre = Tray.icon_centre
    pick = Tray.pick

    def installed_copy_paired(self):
        """Installs from a folder of its own and pairs with the copy that install starts."""
        s = self.session
        s.config("config.txt").write_bytes(HOOK.encode() + b"\r\n")
        folder = s.localappdata + r"\QuillmerePC"
        installed = folder + r"\Quillmere-PC-Connect.exe"
        proc = s.start(s.put_program(TEST_ROOT + r"\new"), "-install", cwd=TEST_ROOT + r"\cwd")
        self.assertEqual(s.wait_exit(proc, timeout=90), 0)
        self.assertEqual(s.reg_values(RUN_KEY).get("QuillmerePC"), f'"{installed}" -background')
        self.assertNotIn("QuillmerePC", s.reg_values(APPROVED_KEY) or {})
        token = self.pair(self.pairing_code())["token"]
        return folder, installed, token

    def check_mark(self, screenshot=None):
        """Whether the open menu shows a check mark: anything dark in its left margin, where
        only a check mark is ever drawn (the item texts start to the right of it)."""
        s = self.session
        status, out = s.session_window("menu")
        self.assertEqual(status, 0, "no menu opened")
        left, top, right, bottom = json.loads(out)["rect"]
        s.move(1, 1)  # no item highlighted
        time.sleep(0.5)
        shot = s.dir / "menu.png"
        s.screenshot(shot)
        if screenshot:
            shutil.copy(shot, Path(ARGS.build_dir) / "wine" / screenshot)
        darkest = subprocess.run(
            ["convert", str(shot), "-crop", f"14x{bottom - top - 8}+{left + 4}+{top + 4}", "+repage",
             "-colorspace", "gray", "-format", "%[fx:minima.intensity]", "info:"],
            check=True, capture_output=True, timeout=60).stdout
        s.session_window("keys", "escape")
        return float(darkest) < 0.5

    def open_menu(self):
        self.session.session_window("callback", "contextmenu", *map(str, self.icon_centre()))

    def test_sign_in_starts_the_installed_copy_silently_and_still_paired(self):
        s = self.session
        folder, installed, token = self.installed_copy_paired()
        sealed = s.unix(folder + r"\pairing-token.dat").read_bytes()
        self.assertNotIn(token.encode(), sealed, "the token is kept in the clear")

        # The PC restarts: everything ends, then the user signs in again.
        s.restart_server()
        self.assertFalse(port_open())
        subprocess.run([WINE, "wineboot"], env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120)
        deadline = time.monotonic() + 90
        while not port_open() and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertTrue(port_open(), "nothing started at sign-in")
        self.assertEqual(len(s.process_folders(installed)), 1, "not the installed copy")
        self.assertEqual(request("GET", "/status", token=token),
                         (200, b'{"configured":true,"gain":100,"scope":"Equalizer APO output devices",'
                               b'"version":"1.0"}\n'))
        self.assertIsNone(s.notice(keep=True, wait=5), "a notice at sign-in")
        # After a sign-in Wine starts all its own processes again, the tray among them: beside
        # stress-ng on every core and the other stages' tests, the icon took more than 30 s once.
        # The program itself keeps trying for two minutes.
        self.icon_centre(wait=90)
        self.assertTooltip("퀼미어 PC 연결 · 부스트 100 %")  # paired: the kept token
        # A second start at sign-in stays silent and leaves the first alone.
        second = s.start(installed, "-background", cwd=folder)
        self.assertEqual(s.wait_exit(second, timeout=60), 0)
        self.assertIsNone(s.notice(keep=True, wait=3))
        self.assertEqual(request("GET", "/status", token=token)[0], 200)

        # "연결 해제": the page must pair again, and the kept token is gone.
        self.open_menu()
        self.pick(2)
        self.assertTooltip(TOOLTIP_WAITING)
        self.assertEqual(request("GET", "/status", token=token), (401, b'{"error":"Pairing required"}\n'))
        self.assertFalse(s.unix(folder + r"\pairing-token.dat").exists())
        # The code, one click away, pairs with a new token, kept in its turn.
        self.open_menu()
        self.pick(1)
        fresh = self.pair(self.pairing_code())["token"]
        self.assertNotEqual(fresh, token)
        self.assertTrue(s.unix(folder + r"\pairing-token.dat").exists())
        s.session_window("command", str(MENU_IDS["end"]))

    def test_check_mark_and_what_a_pick_writes(self):
        s = self.session
        s.config("config.txt").write_bytes(HOOK.encode() + b"\r\n")
        program = s.put_program(TEST_ROOT + r"\app")
        proc = s.start(program)
        self.pairing_code()
        command = f'"{program}" -background'
        cases = [  # Run value, StartupApproved, check mark, then what a pick writes
            ("not registered", None, None, False, b"\x02"),
            ("another copy", r'"C:\Zip\Quillmere-PC-Connect.exe" -background', "02", False, b"\x02"),
            ("no choice made", command.upper(), None, True, b"\x03"),
            ("enabled", command, "02", True, b"\x03"),
            ("disabled", command, "03", False, b"\x02"),
            ("disabled long ago", command, "01", False, b"\x02"),
        ]
        for name, run, approved, checked, written in cases:
            with self.subTest(name):
                subprocess.run([WINE, "reg", "delete", RUN_KEY, "/v", "QuillmerePC", "/f"], env=s.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
                subprocess.run([WINE, "reg", "delete", APPROVED_KEY, "/v", "QuillmerePC", "/f"], env=s.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
                if run is not None:
                    s.reg_add(RUN_KEY, "QuillmerePC", "REG_SZ", run)
                if approved is not None:
                    s.reg_add(APPROVED_KEY, "QuillmerePC", "REG_BINARY", approved + "000000" + "00" * 8)
                self.open_menu()
                self.assertEqual(self.check_mark(f"tray-menu-sign-in-{'on' if checked else 'off'}.png"), checked)
                before = time.time_ns() // 100 + FILETIME_1970
                self.open_menu()
                self.pick(4)
                deadline = time.monotonic() + 10
                while True:
                    value = (s.reg_values(APPROVED_KEY) or {}).get("QuillmerePC", b"")
                    if value[:1] == written or time.monotonic() > deadline:
                        break
                    time.sleep(0.2)
                after = time.time_ns() // 100 + FILETIME_1970
                self.assertEqual(value[:4], written + b"\0\0\0", value)
                self.assertEqual(len(value), 12)
                self.assertTrue(before - 10_000_000 <= struct.unpack("<Q", value[4:])[0] <= after + 10_000_000)
                # The Run value names this copy now, whatever it named before.
                expected_run = run if run is not None and run.lower() == command.lower() else command
                self.assertEqual(s.reg_values(RUN_KEY).get("QuillmerePC"), expected_run)
                self.open_menu()
                self.assertEqual(self.check_mark(), written == b"\x02")
        s.session_window("command", str(MENU_IDS["end"]))
        self.assertEqual(s.wait_exit(proc, timeout=15), 0)


RENDER_KEY = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render"
FX_POST_MIX = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},"
APO_POST_MIX = "{EC1CC9CE-FAED-4822-828A-82A81A6F018F}"
APO_PRE_MIX = "{EACD2258-FCAC-4FF4-B36D-419E924A6D79}"
EFFECTS_OFF = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"
SHIPPED_CONFIG = (b"Preamp: -6 dB\r\nInclude: example.txt\r\n"
                  b"GraphicEQ: 25 0; 40 0; 63 0; 100 0; 160 0; 250 0; 400 0; 630 0; 1000 0; 1600 0; "
                  b"2500 0; 4000 0; 6300 0; 10000 0; 16000 0\r\n" + HOOK_BLOCK)
SHIPPED_EXAMPLE = (b"# This is an example of a configuration file\r\n"
                   b"Filter: ON PK Fc 50 Hz Gain -10 dB Q 2.50\r\n")
PREAMP_ADVICE = "config.txt의 ‘Preamp: -6 dB’ 줄이 부스트를 상쇄합니다. 이 줄의 값을 올리거나 지우세요."
NO_APO_ADVICE = ("출력 장치 2개에 Equalizer APO가 없습니다. Equalizer APO의 Device Selector에서 장치를 "
                 "선택하고 PC를 다시 시작하세요.")
EFFECTS_ADVICE = "‘헤드셋 (USB Audio)’의 오디오 향상이 꺼져 있습니다. 소리 설정의 장치 속성에서 켜세요."


class SoundCheck(WineCase):
    """What keeps a boost from being heard, from the MMDevices keys (written here as Windows
    keeps them; Wine without an audio device has none and names no default device) and the
    shipped config.txt: GET /health, the tooltip's second line, the balloon where Wine shows
    it, and the "소리 점검" notice."""

    def device(self, guid, state, description, adapter, fx=(), effects_off=None):
        key = RENDER_KEY + "\\" + guid
        s = self.session
        s.reg_add(key, "DeviceState", "REG_DWORD", str(state))
        s.reg_add(key + r"\Properties", "{a45c254e-df1c-4efd-8020-67d146a850e0},2", "REG_SZ", description)
        s.reg_add(key + r"\Properties", "{b3f8fa53-0004-438e-9003-51a46e139bfc},6", "REG_SZ", adapter)
        for name, kind, data in fx:
            s.reg_add(key + r"\FxProperties", name, kind, data)
        if effects_off is not None:
            s.reg_add(key + r"\FxProperties", EFFECTS_OFF, "REG_DWORD", str(effects_off))

    def texts(self):
        """The texts of every tooltip control: the icon's tooltip and a balloon's text."""
        status, out = self.session.session_window("tooltips")
        self.assertEqual(status, 0)
        return [json.loads(line)["text"] for line in out.splitlines()]

    def wait_texts(self, predicate, timeout=15):
        deadline = time.monotonic() + timeout
        while not predicate(texts := self.texts()) and time.monotonic() < deadline:
            time.sleep(0.2)
        return texts

    def test_health_tooltip_balloon_and_report(self):
        s = self.session
        self.device("{11111111-0000-4000-8000-000000000001}", 1, "스피커", "Realtek(R) Audio",
                    [(FX_POST_MIX + "2", "REG_SZ", APO_POST_MIX)], effects_off=0)
        self.device("{11111111-0000-4000-8000-000000000002}", 1, "HDMI",
                    "NVIDIA High Definition Audio", [(FX_POST_MIX + "1", "REG_SZ", APO_PRE_MIX)])
        self.device("{11111111-0000-4000-8000-000000000003}", 1, "헤드셋", "USB Audio",
                    [(FX_POST_MIX + "7", "REG_MULTI_SZ", "{00000000-1111-2222-3333-444444444444}\\0"
                      + APO_POST_MIX.lower())], effects_off=1)
        self.device("{11111111-0000-4000-8000-000000000004}", 4, "Bluetooth", "BT",
                    [(FX_POST_MIX + "2", "REG_SZ", APO_POST_MIX)])
        s.config("config.txt").write_bytes(SHIPPED_CONFIG)
        s.config("example.txt").write_bytes(SHIPPED_EXAMPLE)
        proc = s.start(s.put_program(TEST_ROOT + r"\app"))
        code = self.pairing_code()

        # No default device under Wine, and one active device carries the boost: only the
        # shipped Preamp line is told, in the tooltip's second line and in a balloon.
        tip = "퀼미어 PC 연결 · 연결 대기 중\n부스트가 들리지 않음: 다른 Preamp -6 dB"
        texts = self.wait_texts(lambda t: tip in t)
        self.assertIn(tip, texts)
        balloons = [t for t in texts if t != tip]
        log(f"balloon texts seen at start: {balloons!r}")
        self.assertIn(balloons, ([], [PREAMP_ADVICE]))

        token = self.pair(code)["token"]
        status, body = request("GET", "/health", token=token)
        self.assertEqual(status, 200)
        self.assertEqual(body.decode(), '{"app":"' + ARGS.version + '","devices":['
                         '{"apo":false,"default":false,"effects":true,"name":"HDMI (NVIDIA High Definition Audio)"},'
                         '{"apo":true,"default":false,"effects":true,"name":"스피커 (Realtek(R) Audio)"},'
                         '{"apo":true,"default":false,"effects":false,"name":"헤드셋 (USB Audio)"}],'
                         '"preamp":-6,"preampPartial":false}\n')
        self.assertEqual(request("GET", "/health")[0], 401)

        # The speakers lose Equalizer APO. A gain changes the first line only, and checks nothing;
        # the check of the next GET /health shows the change, with a new balloon.
        self.device("{11111111-0000-4000-8000-000000000001}", 1, "스피커", "Realtek(R) Audio",
                    [(FX_POST_MIX + "2", "REG_SZ", APO_PRE_MIX)])
        self.assertEqual(request("POST", "/gain", {"gain": 200}, token)[0], 200)
        tip = "퀼미어 PC 연결 · 부스트 200 %\n부스트가 들리지 않음: 다른 Preamp -6 dB"
        self.assertIn(tip, self.wait_texts(lambda t: tip in t))
        self.assertEqual(request("GET", "/health", token=token)[0], 200)
        tip = ("퀼미어 PC 연결 · 부스트 200 %\n부스트가 들리지 않음: 출력 장치에 Equalizer APO 없음, "
               "출력 장치의 오디오 향상 꺼짐, 다른 Preamp -6 dB")
        texts = self.wait_texts(lambda t: tip in t)
        self.assertIn(tip, texts)
        balloons = [t for t in texts if t != tip]
        log(f"balloon texts seen after the change: {balloons!r}")
        self.assertTrue(set(balloons) <= {PREAMP_ADVICE, NO_APO_ADVICE + "\n" + EFFECTS_ADVICE + "\n" + PREAMP_ADVICE},
                        balloons)

        # "소리 점검": the whole report in one notice, kept open for a screenshot.
        s.session_window("command", str(MENU_IDS["sound check"]))
        notice = s.notice(keep=True, wait=60)
        self.assertIsNotNone(notice, "no report notice")
        self.assertEqual(notice["title"], "소리 점검")
        self.assertEqual(notice["text"],
                         f"퀼미어 PC 연결 {ARGS.version}\n\n"
                         "출력 장치:\n"
                         "• HDMI (NVIDIA High Definition Audio): Equalizer APO 없음\n"
                         "• 스피커 (Realtek(R) Audio): Equalizer APO 없음\n"
                         "• 헤드셋 (USB Audio): 오디오 향상 꺼짐\n"
                         "기본 장치: 알 수 없음\n"
                         "\n다른 Preamp: -6 dB\n"
                         "• config.txt: Preamp: -6 dB\n"
                         "부스트 200 % → 실제 +0.0 dB\n\n"
                         + NO_APO_ADVICE + "\n" + EFFECTS_ADVICE + "\n" + PREAMP_ADVICE)
        shot = Path(ARGS.build_dir) / "wine" / "sound-check.png"
        s.screenshot(shot)
        log(f"screenshot of the report: {shot}")
        # Picked again while it is open: still one.
        s.session_window("command", str(MENU_IDS["sound check"]))
        time.sleep(1)
        self.assertEqual(int(s.session_window("notices")[1]), 1)
        self.assertEqual(s.notice()["title"], "소리 점검")

        # The speakers get Equalizer APO back: seen when the menu opens.
        self.device("{11111111-0000-4000-8000-000000000001}", 1, "스피커", "Realtek(R) Audio",
                    [(FX_POST_MIX + "2", "REG_SZ", APO_POST_MIX)])
        tip = "퀼미어 PC 연결 · 부스트 200 %\n부스트가 들리지 않음: 다른 Preamp -6 dB"
        self.assertNotIn(tip, self.texts())
        s.session_window("callback", "contextmenu", "0", "0")
        self.assertEqual(s.session_window("menu")[0], 0, "no menu opened")
        self.assertIn(tip, self.wait_texts(lambda t: tip in t))
        s.session_window("keys", "escape")

        # Nothing here writes the registry or config.txt.
        self.assertEqual(s.config("config.txt").read_bytes(), SHIPPED_CONFIG)
        self.quit_service(token, proc)

    def test_balloon_in_the_virtual_desktop(self):
        """Wine's taskbar in a virtual desktop shows balloons: the warning's, with the device and
        the Preamp line named."""
        s = self.session
        s.use_virtual_desktop()
        self.device("{22222222-0000-4000-8000-000000000001}", 1, "스피커", "USB Audio",
                    [(FX_POST_MIX + "1", "REG_SZ", APO_PRE_MIX)])
        s.config("example.txt").write_bytes(SHIPPED_EXAMPLE)
        proc, _, token = self.start_paired(SHIPPED_CONFIG)
        advice = ("‘스피커 (USB Audio)’에 Equalizer APO가 없습니다. Equalizer APO의 Device Selector에서 장치를 "
                  "선택하고 PC를 다시 시작하세요.\n" + PREAMP_ADVICE)
        texts = self.wait_texts(lambda t: advice in t)
        shot = Path(ARGS.build_dir) / "wine" / "sound-balloon.png"
        s.screenshot(shot)
        log(f"texts with the balloon: {texts!r}; screenshot: {shot}")
        self.assertIn(advice, texts)
        # A gain with nothing changed shows no second balloon.
        self.assertEqual(request("POST", "/gain", {"gain": 150}, token)[0], 200)
        tip = ("퀼미어 PC 연결 · 부스트 150 %\n부스트가 들리지 않음: 출력 장치에 Equalizer APO 없음, "
               "다른 Preamp -6 dB")
        texts = self.wait_texts(lambda t: tip in t)
        self.assertIn(tip, texts)
        self.quit_service(token, proc)


OWN_FILES_TIP = "부스트가 들리지 않음: Equalizer APO 설정에서 연결 빠짐"
OWN_FILES_ADVICE = ("Equalizer APO 설정(config.txt)에서 퀼미어 연결이 빠졌습니다. 이 알림이나 아이콘 메뉴의 "
                    "‘소리 고치기’를 누르면 다시 연결합니다.")
FIXED_BALLOON = "이제 부스트가 들립니다."
EQ_KEY = r"HKLM\SOFTWARE\EqualizerAPO"
EQ_FOLDER = r"C:\Program Files\EqualizerAPO"
# config.txt as another program writes it whole: Equalizer APO's own lines, our hook gone.
REWRITTEN_CONFIG = (b"Preamp: 0 dB\r\nGraphicEQ: 25 0; 40 0; 63 0; 100 0; 160 0; 250 0; 400 0; 630 0; "
                    b"1000 0; 1600 0; 2500 0; 4000 0; 6300 0; 10000 0; 16000 0\r\n")
SELECTOR_NOTICE = ("‘스피커 (USB Audio)’에 Equalizer APO가 없습니다.\n\n이 알림을 닫으면 Equalizer APO의 "
                   "Device Selector가 열립니다. 이 장치를 체크하고 OK를 누른 뒤 Windows를 다시 시작하세요. "
                   "다시 시작해야 적용됩니다.")
SELECTOR_ADVICE = ("‘스피커 (USB Audio)’에 Equalizer APO가 없습니다. Equalizer APO의 Device Selector에서 장치를 "
                   "선택하고 PC를 다시 시작하세요.")


class SoundRepair(WineCase):
    """"소리 고치기": the hook lost to another program is told in the tooltip and a balloon; the
    menu item runs setup again through the elevation stand-in, and the service writes its gain
    again; a missing Equalizer APO on the playing device opens Device Selector (a stand-in in
    the folder of InstallPath) after the notice; screenshots of the menu and the notices."""

    device = SoundCheck.device
    texts = SoundCheck.texts
    wait_texts = SoundCheck.wait_texts

    def start_boosted(self, env=None):
        """Started beside a hooked config.txt with a Preamp line of its own, paired and boosted to
        200 %: its process, the program and the token."""
        s = self.session
        s.config("config.txt").write_bytes(b"Preamp: 0 dB\r\n" + HOOK_BLOCK)
        program = s.put_program(TEST_ROOT + r"\app")
        proc = s.start(program, env=env)
        token = self.pair(self.pairing_code())["token"]
        self.assertEqual(request("POST", "/gain", {"gain": 200}, token)[0], 200)
        self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_200)
        return proc, program, token

    def lose_hook(self, token):
        """Another program writes config.txt whole; the page's next status request notices."""
        s = self.session
        s.config("config.txt").write_bytes(REWRITTEN_CONFIG)
        status, body = request("GET", "/status", token=token)
        self.assertEqual((status, json.loads(body)["configured"]), (200, False))
        tip = "퀼미어 PC 연결 · 부스트 200 %\n" + OWN_FILES_TIP
        texts = self.wait_texts(lambda t: tip in t and OWN_FILES_ADVICE in t)
        self.assertIn(tip, texts)
        self.assertIn(OWN_FILES_ADVICE, texts)  # the balloon, in Wine's tray a tooltip control

    def menu_shot(self, name):
        """Opens the menu from the icon at the virtual desktop's taskbar end; saves a screenshot
        and a zoomed crop of its corner."""
        s = self.session
        [taskbar] = [i for i in s.icons() if i["class"] == "Shell_TrayWnd"]
        left, top, right, bottom = taskbar["rect"]
        s.click(right - (bottom - top) // 2, (top + bottom) // 2, 3)
        status, out = s.session_window("menu")
        self.assertEqual(status, 0, "no menu opened")
        menu = json.loads(out)["rect"]
        s.move(menu[0] + 20, menu[1] + 10)
        time.sleep(1)
        folder = Path(ARGS.build_dir) / "wine"
        s.screenshot(folder / f"{name}.png")
        subprocess.run(["convert", str(folder / f"{name}.png"), "-crop", "360x220+664+548", "+repage",
                        "-scale", "200%", str(folder / f"{name}-zoom.png")], check=True, timeout=60)
        log(f"screenshot of the menu: {folder}/{name}.png, {name}-zoom.png")

    def started_after_the_notice(self, folder):
        """Nothing in folder is started while the repair's notice stands; the notice closed, the
        one program started there, as the stand-ins record it."""
        s = self.session
        time.sleep(1)
        self.assertEqual(s.calls(folder), [], "started before the notice was closed")
        self.assertEqual(s.notice()["title"], "소리 고치기")
        deadline = time.monotonic() + 30
        while not s.calls(folder) and time.monotonic() < deadline:
            time.sleep(0.2)
        [started] = s.calls(folder)
        return started

    def test_hook_lost_then_setup_again_from_the_menu(self):
        s = self.session
        s.use_virtual_desktop()
        proc, program, token = self.start_boosted()
        self.lose_hook(token)
        shot = Path(ARGS.build_dir) / "wine" / "repair-balloon.png"
        s.screenshot(shot)
        log(f"screenshot of the warning's balloon: {shot}")
        # The menu, with "소리 고치기" enabled; picked with the keyboard (a grayed item does
        # nothing on Return).
        self.menu_shot("repair-menu")
        # The pointer rests on the first item, which is selected already.
        s.session_window("keys", *["down"] * (MENU_IDS["repair"] - 1), "return")
        deadline = time.monotonic() + 60
        while not any(c.get("action") == "elevate" for c in s.calls()) and time.monotonic() < deadline:
            time.sleep(0.2)
        [elevated] = [c for c in s.calls() if c["tool"] == "powershell"]
        self.assertEqual((elevated["action"], elevated["file"], elevated["exit"]), ("elevate", program, 0))
        self.assertRegex(elevated["arguments"], r"^-setup S-1-5-21-[0-9-]+$")
        [icacls] = [c for c in s.calls() if c["tool"] == "icacls"]
        self.assertIn(CONFIG_DIR + r"\quillmere-web-gain.txt", icacls["cmdline"])
        # Setup put the hook back and wrote 0 dB; the service wrote its 200 % again.
        self.assertEqual(s.config("config.txt").read_bytes(), REWRITTEN_CONFIG + HOOK_BLOCK)
        texts = self.wait_texts(lambda t: FIXED_BALLOON in t, timeout=30)
        self.assertIn(FIXED_BALLOON, texts)
        self.assertIn("퀼미어 PC 연결 · 부스트 200 %", texts)
        self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_200)
        status, body = request("GET", "/status", token=token)
        self.assertEqual((status, json.loads(body)["configured"], json.loads(body)["gain"]), (200, True, 200))
        shot = Path(ARGS.build_dir) / "wine" / "repair-fixed.png"
        s.screenshot(shot)
        log(f"screenshot of the result's balloon: {shot}")
        self.quit_service(token, proc)

    def test_declined_prompt_changes_nothing(self):
        s = self.session
        proc, _, token = self.start_boosted(env={"QUILLMERE_POWERSHELL_DECLINE": "1"})
        self.lose_hook(token)
        # A click on the warning's balloon does what the menu item does.
        s.session_window("callback", "balloonclick", "0", "0")
        notice = s.notice(keep=True, wait=60)
        self.assertIsNotNone(notice, "no notice")
        self.assertEqual(notice["title"], "소리 고치기")
        self.assertEqual(notice["text"],
                         "Equalizer APO 연결을 다시 설정하지 못해 아무것도 바뀌지 않았습니다.\nexit status 1: "
                         "Start-Process : This command cannot be run due to the error: The operation was "
                         "canceled by the user.\r\n")
        shot = Path(ARGS.build_dir) / "wine" / "repair-declined.png"
        s.screenshot(shot)
        log(f"screenshot of the notice: {shot}")
        self.assertEqual(s.notice()["title"], "소리 고치기")
        self.assertEqual([c["action"] for c in s.calls()], ["declined"])
        self.assertEqual(s.config("config.txt").read_bytes(), REWRITTEN_CONFIG)
        self.assertEqual(s.config("quillmere-web-gain.txt").read_bytes(), GAIN_200)
        texts = self.wait_texts(lambda t: "퀼미어 PC 연결 · 부스트 200 %\n" + OWN_FILES_TIP in t)
        self.assertIn("퀼미어 PC 연결 · 부스트 200 %\n" + OWN_FILES_TIP, texts)
        # Quit answers 409 without the hook; the icon's "연결 종료" ends it all the same.
        s.session_window("command", str(MENU_IDS["end"]))
        self.assertEqual(s.wait_exit(proc, timeout=15), 0)

    def test_device_selector_started_after_the_notice(self):
        s = self.session
        self.device("{33333333-0000-4000-8000-000000000001}", 1, "스피커", "USB Audio",
                    [(FX_POST_MIX + "1", "REG_SZ", APO_PRE_MIX)])
        selector_folder = EQ_FOLDER
        s.unix(selector_folder).mkdir(parents=True, exist_ok=True)
        shutil.copy2(Path(ARGS.stand_ins) / "DeviceSelector.exe", s.unix(selector_folder) / "DeviceSelector.exe")
        s.reg_add(EQ_KEY, "InstallPath", "REG_SZ", selector_folder)
        proc, _, token = self.start_boosted()
        self.wait_texts(lambda t: SELECTOR_ADVICE in t)
        s.session_window("command", str(MENU_IDS["repair"]))
        notice = s.notice(keep=True, wait=60)
        self.assertIsNotNone(notice, "no notice")
        self.assertEqual((notice["title"], notice["text"]), ("소리 고치기", SELECTOR_NOTICE))
        shot = Path(ARGS.build_dir) / "wine" / "repair-device-selector.png"
        s.screenshot(shot)
        log(f"screenshot of the notice: {shot}")
        started = self.started_after_the_notice(selector_folder)
        self.assertEqual(started["module"], selector_folder + r"\DeviceSelector.exe")
        self.assertEqual(args_after_program(started["cmdline"]).strip(), "")
        self.quit_service(token, proc)


    def test_sound_panel_from_the_system_folder(self):
        """Enhancements off: the notice, then control.exe of the system folder with the playback
        page's argument (a stand-in put in place of Wine's own control.exe)."""
        s = self.session
        self.device("{44444444-0000-4000-8000-000000000001}", 1, "헤드셋", "USB Audio",
                    [(FX_POST_MIX + "2", "REG_SZ", APO_POST_MIX)], effects_off=1)
        system32 = r"C:\windows\system32"
        shutil.copy2(Path(ARGS.stand_ins) / "DeviceSelector.exe", s.unix(system32) / "control.exe")
        # Wine would run its built-in control.exe before a file of that name.
        proc, _, token = self.start_boosted(env={"WINEDLLOVERRIDES": DLL_OVERRIDES + ";control.exe=n"})
        s.session_window("command", str(MENU_IDS["repair"]))
        notice = s.notice(keep=True, wait=60)
        self.assertIsNotNone(notice, "no notice")
        self.assertEqual(notice["title"], "소리 고치기")
        self.assertTrue(notice["text"].startswith("‘헤드셋 (USB Audio)’의 오디오 향상이 꺼져 있습니다.\n\n"),
                        notice["text"])
        started = self.started_after_the_notice(system32)
        self.assertEqual(started["module"].lower(), (system32 + r"\control.exe").lower())
        self.assertEqual(args_after_program(started["cmdline"]).strip(), "mmsys.cpl,,0")
        self.quit_service(token, proc)


TOOLTIP_AWAY = "퀼미어 PC 연결 · 다른 사용자가 사용 중"


class Screen(WineCase):
    """A PC shared by several people: only the copy of the session at the screen serves. The
    session window is sent WM_WTSSESSION_CHANGE as Windows sends it for its own session (Wine
    runs one session, the console one, for each wineserver: both calls say 1); two prefixes with
    a wineserver each, sharing one Equalizer APO folder, stand for two users' sessions."""

    assertTooltip = Tray.assertTooltip

    def code_of(self, session):
        notice = session.notice(wait=90)
        self.assertIsNotNone(notice, "no pairing-code notice")
        match = PAIRING_TEXT.fullmatch(notice["text"])
        self.assertTrue(match, notice)
        return match.group(1)

    def boosted(self, session, gain):
        """Starts the program in a session, pairs with its code and sets a gain."""
        proc = session.start(session.put_program(TEST_ROOT + r"\app"))
        token = self.pair(self.code_of(session))["token"]
        self.assertEqual(request("POST", "/gain", {"gain": gain}, token)[0], 200)
        return proc, token

    def post(self, session, event):
        self.assertEqual(session.session_window("session", event)[0], 0)
        return time.monotonic()

    def until(self, predicate, what, since, timeout=15):
        """Polls until predicate holds; logs how long it took from `since`."""
        deadline = time.monotonic() + timeout
        while not predicate():
            self.assertLess(time.monotonic(), deadline, f"not within {timeout} s: {what}")
            time.sleep(0.05)
        log(f"{what}: {time.monotonic() - since:.2f} s after the message")

    def serves_with(self, token, gain):
        status, body = request("GET", "/status", token=token)
        return status == 200 and json.loads(body)["gain"] == gain

    def test_console_disconnect_connect_and_lock(self):
        s = self.session
        # What this suite stands on: Wine puts the process in the console session, and the
        # window can be registered for its notifications, so the copy serves from the start.
        probe = subprocess.run([WINE, ARGS.session_probe], env=s.env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, timeout=120, check=True).stdout
        answers = json.loads(probe)
        log(f"session probe: {answers}")
        self.assertEqual(answers["process"], answers["console"])
        self.assertTrue(answers["registered"])
        s.config("config.txt").write_bytes(HOOK.encode() + b"\r\n")
        gain_file_path = s.config("quillmere-web-gain.txt")
        proc, token = self.boosted(s, 150)
        self.assertEqual(gain_file_path.read_bytes(), GAIN_150)

        sent = self.post(s, "console-disconnect")
        self.until(lambda: not port_open() and gain_file_path.read_bytes() == GAIN_100,
                   "the port closed and 0 dB", sent)
        self.assertEqual(len(s.icons()), 1, "the icon went")
        self.assertTooltip(TOOLTIP_AWAY)
        self.assertIsNone(proc.poll())

        # Locking changes nothing, away from the screen or at it.
        self.post(s, "lock")
        self.assertTooltip(TOOLTIP_AWAY)
        self.assertFalse(port_open())
        self.assertEqual(gain_file_path.read_bytes(), GAIN_100)

        sent = self.post(s, "console-connect")
        self.until(lambda: port_open() and self.serves_with(token, 150), "serving again with 150", sent)
        self.assertEqual(gain_file_path.read_bytes(), GAIN_150)
        self.assertTooltip("퀼미어 PC 연결 · 부스트 150 %")

        self.post(s, "lock")
        self.post(s, "console-connect")  # said twice: nothing more
        self.assertTooltip("퀼미어 PC 연결 · 부스트 150 %")
        self.assertTrue(self.serves_with(token, 150))
        self.assertEqual(gain_file_path.read_bytes(), GAIN_150)
        self.quit_service(token, proc)
        self.assertEqual(gain_file_path.read_bytes(), GAIN_100)

    def test_hand_over_between_two_sessions(self):
        first = self.session
        first.config("config.txt").write_bytes(HOOK.encode() + b"\r\n")
        second = Session(self.id().split(".", 1)[1] + "-second")
        self.addCleanup(second.close)
        # One Equalizer APO for the whole PC: the second prefix's folder is the first's.
        shutil.rmtree(second.unix(CONFIG_DIR))
        second.unix(CONFIG_DIR).symlink_to(first.unix(CONFIG_DIR), target_is_directory=True)
        gain_file_path = first.config("quillmere-web-gain.txt")

        first_proc, first_token = self.boosted(first, 150)
        self.assertEqual(gain_file_path.read_bytes(), GAIN_150)
        sent = self.post(first, "console-disconnect")
        self.until(lambda: not port_open() and gain_file_path.read_bytes() == GAIN_100,
                   "the first lets go", sent)

        second_proc, second_token = self.boosted(second, 200)
        self.assertEqual(gain_file_path.read_bytes(), GAIN_200)
        self.assertEqual(request("GET", "/status", token=first_token)[0], 401)  # the second answers
        sent = self.post(second, "console-disconnect")
        self.until(lambda: not port_open() and gain_file_path.read_bytes() == GAIN_100,
                   "the second lets go", sent)

        sent = self.post(first, "console-connect")
        self.until(lambda: port_open() and self.serves_with(first_token, 150), "the first serves again", sent)
        self.assertEqual(gain_file_path.read_bytes(), GAIN_150)
        self.assertEqual(request("GET", "/status", token=second_token)[0], 401)

        # The waiting copy ends without a word to the gain file; the serving one leaves 0 dB.
        self.assertEqual(second.session_window("close")[0], 0)
        self.assertEqual(second.wait_exit(second_proc), 0)
        self.assertEqual(gain_file_path.read_bytes(), GAIN_150)
        self.quit_service(first_token, first_proc)
        self.assertEqual(gain_file_path.read_bytes(), GAIN_100)


SUITES = {"service": Service, "startup-notices": StartupNotices, "setup": Setup,
          "install": Install, "upgrades": Upgrades, "uninstall": Uninstall, "accept-reset": AcceptReset,
          "hostile-clients": HostileClients, "registered-config": RegisteredConfig, "korean": Korean,
          "dll-planting": DllPlanting, "signed-package": SignedPackage, "shared-files": SharedFiles,
          "held-files": HeldFiles, "session-end": SessionEnd, "tray": Tray, "sign-in": SignIn,
          "sound-check": SoundCheck, "screen": Screen, "sound-repair": SoundRepair}


ISOLATED = REPO / "tests" / "e2e" / "isolated"


def isolate():
    """The suite again under tests/e2e/isolated: as root, in namespaces of its own, with the
    fixed port to itself; else with the port taken in turn, one suite at a time. Either way,
    when the suite is told to end (SIGTERM), its sessions are closed first: the wineserver, which
    leaves the process group of its suite, and Xvfb end with it."""
    if os.environ.get("QUILLMERE_WINE_ISOLATED") != "1":
        env = {**os.environ, "QUILLMERE_WINE_ISOLATED": "1"}
        os.execve(ISOLATED, [str(ISOLATED), sys.executable, *sys.argv], env)

    def end(signum, _frame):
        for session in list(OPEN_SESSIONS):
            with contextlib.suppress(Exception):
                session.close()
        os._exit(128 + signum)

    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGHUP, end)
    if os.environ.get("QUILLMERE_ISOLATED") == "namespaces":
        return contextlib.nullcontext()
    return locked(Path(ARGS.build_dir) / "wine" / "port.lock")


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--notice-reader", required=True)
    parser.add_argument("--process-folder", required=True)
    parser.add_argument("--file-holder")
    parser.add_argument("--session-window", required=True)
    parser.add_argument("--session-probe")
    parser.add_argument("--stand-ins", required=True)
    parser.add_argument("--planted")
    parser.add_argument("--package")
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--version", required=True, help="the project's version, as project() gives it")
    parser.add_argument("suite", choices=["prefix", *SUITES])
    ARGS = parser.parse_args()
    for option in ("build_dir", "program", "notice_reader", "process_folder", "stand_ins", "planted",
                   "package", "file_holder", "session_window", "session_probe"):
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
