"""Install mode (`-install`) with LOCALAPPDATA in a temporary folder and the test-only
powershell.exe and icacls.exe: the copy, the two scripts, setup through the elevated script,
the shortcut and the launch of the installed copy."""
import base64
import contextlib
import errno
import os
import re
import shutil
import signal
import subprocess
import time

import support
from support import (EXE, HOOK_BLOCK, HOOKED_CONFIG, PLAIN_CONFIG, Sandbox, notice, read, run, write)

SID = f"S-1-22-1-{os.getuid()}"
QUOTES = "'\u2018\u2019\u201a\u201b"
SHORTCUT_TEXT = ("연결 설정은 완료됐습니다. 바탕화면 바로가기 생성에 실패했습니다. "
                 "Start.cmd로 실행하세요.")
COPY_FAILED = "기존 연결 프로그램을 종료한 뒤 다시 설치하세요.\n"
SETUP_FAILED = "관리자 설치가 완료되지 않았습니다.\n"
RESTARTED = "새 버전을 쓰지 못해 설치를 멈추고 이전 버전을 다시 시작했습니다.\n"


def single_quoted(text):
    return "'" + "".join(c * 2 if c in QUOTES else c for c in text) + "'"


def elevated_script(copy):
    return ("$ErrorActionPreference='Stop';$p=Start-Process -FilePath " + single_quoted(copy)
            + " -ArgumentList " + single_quoted("-setup " + SID)
            + " -Verb RunAs -Wait -PassThru;exit $p.ExitCode")


def shortcut_script(copy, folder):
    return ("$ErrorActionPreference='Stop';$w=New-Object -ComObject WScript.Shell;"
            "$p=[Environment]::GetFolderPath('Desktop');"
            "$s=$w.CreateShortcut((Join-Path $p '퀼미어 PC 연결.lnk'));$s.TargetPath="
            + single_quoted(copy) + ";$s.WorkingDirectory=" + single_quoted(folder) + ";$s.Save()")


def app_entry(copy, folder, size):
    """The stand-in file of the Apps entry that an install writes today."""
    return (f"DisplayName=퀼미어 PC 연결\nDisplayVersion={support.VERSION}\nPublisher=Quillmere\n"
            f"DisplayIcon={copy}\nInstallLocation={folder}\nUninstallString=\"{copy}\" -uninstall\n"
            f"NoModify=dword:1\nNoRepair=dword:1\nEstimatedSize=dword:{(size + 1023) // 1024}\n"
            f"InstallDate={time.strftime('%Y%m%d')}\n").encode()


def start_menu_shortcut(copy, folder):
    return f"target={copy}\nfolder={folder}\nicon={copy}\n".encode()


def processes_of(path):
    """Live processes whose executable is the file at path."""
    real = os.path.realpath(path)
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") not in (real, real + " (deleted)"):
                continue
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rpartition(")")[2].split()[0]
        except OSError:
            continue
        if state not in "ZX":
            pids.append(int(entry))
    return pids


def end_copies(path):
    """Ends, by process id, every running process of the installed copy at path."""
    for _ in range(100):
        pids = processes_of(path)
        if not pids:
            return
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.05)


@contextlib.contextmanager
def ends_copies(path):
    try:
        yield
    finally:
        end_copies(path)


class Install(support.HttpCase):
    def setUp(self):
        self.sb = None
        self.fresh()

    def fresh(self):
        """A new sandbox, for each case of a table."""
        if self.sb:
            self.end_copies()
            self.sb.close()
        self.sb = Sandbox(PLAIN_CONFIG)
        self.addCleanup(self.sb.close)
        self.cwd, self.local, self.folder, self.copy = (self.sb.work, self.sb.local, self.sb.install_folder,
                                                        self.sb.installed_copy)
        self.addCleanup(self.end_copies)

    def end_copies(self):
        """Whatever happened, no launched copy outlives its case."""
        end_copies(self.copy)
        end_copies(os.path.join(self.cwd, "QuillmerePC", EXE))

    def install(self, program=None, timeout=30, **env):
        extra = {"LOCALAPPDATA": self.local, **env}
        r = run(["-install"], self.sb.env(**{k: v for k, v in extra.items() if v is not None}),
                cwd=self.cwd, program=program, timeout=timeout)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")
        return r

    def assertScripts(self, runs, copy, folder):
        """The runs of powershell.exe: the elevated-setup script, then the shortcut script, each
        given as the three options and the base64 of its UTF-16LE text."""
        expected = [elevated_script(copy), shortcut_script(copy, folder)][:len(runs)]
        self.assertEqual(len(runs), len(expected))
        for run_, script in zip(runs, expected):
            self.assertEqual(run_["args"][:3], ["-NoProfile", "-NonInteractive", "-EncodedCommand"])
            self.assertEqual(len(run_["args"]), 4)
            encoded = run_["args"][3]
            self.assertEqual(encoded, base64.b64encode(script.encode("utf-16-le")).decode())
            self.assertEqual(run_["script"].decode(), script)

    def assertSetupRan(self):
        self.assertEqual(read(self.sb.config), PLAIN_CONFIG + HOOK_BLOCK)
        self.assertEqual(len(self.sb.backups()), 1)
        self.assertEqual(read(self.sb.gain), support.GAIN_0DB)
        self.assertEqual(self.sb.icacls_runs(), [[self.sb.gain, "/grant", f"*{SID}:(M)"]])
        self.assertEqual(self.sb.records(), [SID])

    def assertLaunched(self, copy):
        """The installed copy runs in service mode, started as copy with no arguments and null
        handles, in the install folder (not the install run's current folder); then it is
        ended."""
        absolute = os.path.join(self.cwd, copy)
        with ends_copies(absolute):
            self.assertTrue(support.wait_serving(), "the installed copy is not serving")
            [pid] = processes_of(absolute)
            self.assertEqual(read(f"/proc/{pid}/cmdline"), copy.encode() + b"\0")
            self.assertEqual([os.readlink(f"/proc/{pid}/fd/{fd}") for fd in (0, 1, 2)],
                             ["/dev/null"] * 3)
            self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), os.path.dirname(absolute))

    def assertNotLaunched(self, copy):
        self.assertEqual(processes_of(os.path.join(self.cwd, copy)), [])

    def test_installs_sets_up_and_launches(self):
        r = self.install()
        self.assertEqual(r.stderr, b"")
        self.assertEqual(read(self.copy), read(support.PROGRAM))
        self.assertEqual(os.stat(self.copy).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(self.folder).st_mode & 0o777, 0o700)
        runs = self.sb.powershell_runs()
        self.assertScripts(runs, self.copy, self.folder)
        self.assertEqual(runs[0]["setup"], b"", "setup mode told of a failure")
        self.assertEqual(runs[1]["lnk"].decode(), f"{self.copy}\n{self.folder}\n")
        self.assertSetupRan()
        self.assertEqual(read(self.sb.app_entry),
                         app_entry(self.copy, self.folder, os.path.getsize(support.PROGRAM)))
        self.assertEqual(read(self.sb.start_menu_shortcut), start_menu_shortcut(self.copy, self.folder))
        self.assertEqual(read(self.sb.run_value), f'"{self.copy}" -background'.encode())
        self.assertFalse(os.path.exists(self.sb.approval), "the user's choice is Windows' own")
        self.assertEqual(os.listdir(self.folder), [EXE])
        self.assertLaunched(self.copy)

    def test_install_and_upgrade_keep_the_start_at_sign_in_choice(self):
        """The Run value names the installed copy after every install; whether it runs stays
        as the user chose it."""
        cases = [
            ("turned off", b"\x03\0\0\0\x10\x20\x30\x40\x50\x60\xd9\x01",
             b'"D:\\Zip\\Quillmere-PC-Connect.exe" -background'),
            ("turned on again", b"\x02\0\0\0\x11\x21\x31\x41\x51\x61\xd9\x01", None),
            ("never chosen", None, b"stale"),
        ]
        for name, approval, run_before in cases:
            with self.subTest(name):
                self.fresh()
                if approval is not None:
                    os.makedirs(os.path.dirname(self.sb.approval))
                    write(self.sb.approval, approval)
                if run_before is not None:
                    os.makedirs(os.path.dirname(self.sb.run_value))
                    write(self.sb.run_value, run_before)
                for _ in range(2):  # install, then an upgrade over the running copy
                    self.assertEqual(self.install().stderr, b"")
                    self.assertEqual(read(self.sb.run_value), f'"{self.copy}" -background'.encode())
                    self.assertEqual(read(self.sb.approval) if approval else None, approval)
                    self.assertTrue(support.wait_serving())

    def test_upgrade_over_the_running_copy(self):
        """The copy that serves is ended, the new one renamed into its place and started."""
        write(self.sb.config, HOOKED_CONFIG)
        support.copy_program(self.copy)
        old = support.Service(self.sb.env(), program=self.copy, cwd=self.folder)
        self.addCleanup(old.stop)
        old.pairing_code()
        before = os.stat(self.copy)
        r = self.install()
        self.assertEqual(r.stderr, b"")
        # Ended as at a session's end: the gain back to 0 dB, then status 0.
        self.assertEqual(old.wait(), 0)
        after = os.stat(self.copy)
        self.assertNotEqual(after.st_ino, before.st_ino, "rewritten in place, not replaced whole")
        self.assertEqual(read(self.copy), read(support.PROGRAM))
        self.assertEqual(after.st_mode & 0o777, 0o700)
        self.assertEqual(os.listdir(self.folder), [EXE])
        self.assertScripts(self.sb.powershell_runs(), self.copy, self.folder)
        self.assertEqual(read(self.sb.config), HOOKED_CONFIG)
        self.assertEqual(read(self.sb.gain), support.GAIN_0DB)
        self.assertLaunched(self.copy)

    def test_relative_install_folder_without_localappdata(self):
        for value in (None, ""):
            with self.subTest(LOCALAPPDATA=value):
                self.fresh()
                r = self.install(LOCALAPPDATA=value)
                self.assertEqual(r.stderr, b"")
                copy = os.path.join("QuillmerePC", EXE)
                self.assertEqual(read(os.path.join(self.cwd, copy)), read(support.PROGRAM))
                self.assertScripts(self.sb.powershell_runs(), copy, "QuillmerePC")
                self.assertSetupRan()
                self.assertLaunched(copy)

    def test_shortcut_failure_is_told_and_the_copy_still_launched(self):
        r = self.install(FAKE_POWERSHELL_FAIL="shortcut", FAKE_POWERSHELL_STDOUT="no desktop\r\n")
        self.assertEqual(r.stderr, notice("바로가기 안내", SHORTCUT_TEXT))
        self.assertScripts(self.sb.powershell_runs(), self.copy, self.folder)
        self.assertSetupRan()
        self.assertLaunched(self.copy)

    def test_a_hanging_shortcut_script_is_ended_after_60_s(self):
        started = time.monotonic()
        r = self.install(FAKE_POWERSHELL_HANG="shortcut", timeout=120)
        self.assertGreaterEqual(time.monotonic() - started, 59)
        self.assertEqual(r.stderr, notice("바로가기 안내", SHORTCUT_TEXT))
        self.assertScripts(self.sb.powershell_runs(), self.copy, self.folder)
        self.assertSetupRan()
        self.assertLaunched(self.copy)

    def test_run_from_the_installed_copy_copies_nothing(self):
        support.copy_program(self.copy)
        before = os.stat(self.copy)
        r = self.install(program=self.copy)
        self.assertEqual(r.stderr, b"")
        after = os.stat(self.copy)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertScripts(self.sb.powershell_runs(), self.copy, self.folder)
        self.assertSetupRan()
        self.assertLaunched(self.copy)

    def test_elevated_setup_failures(self):
        ps_out = "Start-Process : The operation was canceled by the user.\r\n"
        ps_err = "    + CategoryInfo          : InvalidOperation\r\n"
        grant_out = "Access is denied.\r\n"
        # Windows PowerShell's redirected error stream: CLIXML with a progress record and error
        # records; the notice shows the error records' text only.
        clixml = ("#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
                  "<Obj S=\"progress\" RefId=\"0\"><MS><PR N=\"Record\"><AV>Preparing modules for first use."
                  "</AV></PR></MS></Obj><S S=\"Error\">Start-Process : 작업이 취소되었습니다._x000D__x000A_</S>"
                  "<S S=\"Error\">At line:1 char:34 &lt;x&gt;_x000D__x000A_</S></Objs>")
        cases = [
            ("elevation declined",
             {"FAKE_POWERSHELL_FAIL": "elevated", "FAKE_POWERSHELL_STDOUT": ps_out,
              "FAKE_POWERSHELL_STDERR": ps_err},
             "exit status 1: " + ps_out + ps_err, None),
            ("elevation declined, errors as CLIXML",
             {"FAKE_POWERSHELL_FAIL": "elevated", "FAKE_POWERSHELL_STDOUT": ps_out,
              "FAKE_POWERSHELL_STDERR": clixml},
             "exit status 1: " + ps_out + "Start-Process : 작업이 취소되었습니다.\r\n"
             "At line:1 char:34 <x>\r\n", None),
            ("setup mode fails",
             {"FAKE_ICACLS_EXIT": "5", "FAKE_ICACLS_OUTPUT": grant_out},
             "exit status 1: ",
             notice("퀼미어 연결 설치 실패", "file permission: exit status 5 " + grant_out)),
        ]
        for name, env, error, setup_output in cases:
            with self.subTest(name):
                self.fresh()
                # Hooked, so that a launched copy would be found serving.
                write(self.sb.config, HOOKED_CONFIG)
                r = self.install(**env)
                self.assertEqual(r.stderr, notice("설치 실패 또는 취소", SETUP_FAILED + error))
                runs = self.sb.powershell_runs()
                self.assertScripts(runs, self.copy, self.folder)
                self.assertEqual(len(runs), 1, "shortcut attempted after a failed setup")
                self.assertEqual(runs[0].get("setup"), setup_output)
                self.assertEqual(read(self.copy), read(support.PROGRAM))
                self.assertFalse(os.path.exists(self.sb.app_entry), "listed though setup failed")
                self.assertNotLaunched(self.copy)

    def test_a_running_copy_that_will_not_end_stops_the_install(self):
        write(self.sb.config, HOOKED_CONFIG)
        support.copy_program(self.copy)
        write(self.copy + ".old", b"left by an earlier upgrade")
        before = read(self.copy)
        stubborn = support.start_stubborn(self, self.copy, self.sb.env())
        self.assertTrue(support.wait_serving())
        r = self.install(timeout=60)
        self.assertEqual(r.stderr, notice("설치 오류", f"{COPY_FAILED}process {stubborn.pid} ({self.copy}) "
                                          "did not end within 20 s"))
        self.assertIsNone(stubborn.poll())
        self.assertEqual(read(self.copy), before)
        self.assertEqual(sorted(os.listdir(self.folder)), [EXE, EXE + ".old"], "changed before the copy ended")
        self.assertEqual(self.sb.powershell_runs(), [])

    def test_copy_cannot_be_put_in_place(self):
        os.makedirs(self.copy)
        write(os.path.join(self.copy, "inside"), b"kept")
        write(self.sb.config, HOOKED_CONFIG)
        r = self.install()
        self.assertEqual(r.stderr, notice(
            "설치 오류", f"{COPY_FAILED}rename {self.copy}: {os.strerror(errno.EISDIR)}"))
        self.assertEqual(sorted(os.listdir(self.folder)), [EXE], "the temporary file stayed")
        self.assertEqual(os.listdir(self.copy), ["inside"])
        self.assertEqual(self.sb.powershell_runs(), [])
        self.assertFalse(os.path.exists(self.sb.app_entry))

    def test_a_full_disk_leaves_the_old_copy_whole(self):
        """The install folder on a file system with room for less than a second copy: the new
        bytes run out of space half-way, and the old copy stays as it was."""
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("a file system of its own needs root and unshare")
        size = os.path.getsize(support.PROGRAM)
        old = os.path.join(self.sb.root, "old.exe")
        write(old, b"an older release\n" * (size // 17))
        os.makedirs(self.local)
        err = os.path.join(self.sb.root, "install.err")
        # In a mount namespace of its own, so that the small file system goes with it.
        script = ('mount -t tmpfs -o size="$SIZE"k tmpfs "$LOCAL" && mkdir "$FOLDER" && cp "$OLD" "$COPY" && '
                  '"$PROGRAM" -install 2>"$ERR"; echo "status $?"; cmp "$OLD" "$COPY" && echo same; ls -A "$FOLDER"')
        env = self.sb.env(LOCALAPPDATA=self.local, SIZE=str(size * 3 // 2 // 1024), LOCAL=self.local,
                          FOLDER=self.folder, OLD=old, COPY=self.copy, PROGRAM=support.PROGRAM, ERR=err)
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                              env=env, cwd=self.cwd, capture_output=True, timeout=60)
        self.assertEqual(done.stdout.decode(), f"status 0\nsame\n{EXE}\n", done.stderr)
        self.assertEqual(read(err), notice(
            "설치 오류", f"{COPY_FAILED}write {self.copy}.new: {os.strerror(errno.ENOSPC)}"))
        self.assertEqual(self.sb.powershell_runs(), [])

    def test_a_failed_upgrade_starts_the_old_copy_again(self):
        """The copy that serves is ended, then the new release finds no room beside it (a file
        system with room for 1.5 copies): the old copy, still whole, is started again as install
        starts it, and the notice says what happened."""
        if os.geteuid() != 0 or not (shutil.which("unshare") and shutil.which("nsenter")):
            self.skipTest("a file system of its own needs root, unshare and nsenter")
        write(self.sb.config, HOOKED_CONFIG)
        size = os.path.getsize(support.PROGRAM)
        new = os.path.join(self.sb.root, "new", EXE)
        support.copy_program(new)
        with open(new, "ab") as release:  # a newer release: the same program, more bytes
            release.write(b"\0" * 65536)
        os.makedirs(self.local)
        # The old copy serves from the small file system, in a mount namespace of its own that
        # the install then joins; the namespace lasts as long as a process runs in it.
        script = ('mount -t tmpfs -o size="$SIZE"k tmpfs "$LOCAL" && mkdir -m 700 "$FOLDER" && '
                  'cp "$PROGRAM" "$COPY" && cd "$FOLDER" && exec "$COPY"')
        old = support.Service(self.sb.env(SIZE=str(size * 3 // 2 // 1024), LOCAL=self.local,
                                          FOLDER=self.folder, PROGRAM=support.PROGRAM, COPY=self.copy),
                              args=["--mount", "--propagation", "private", "sh", "-c", script],
                              program="unshare")
        self.addCleanup(old.stop)
        old.pairing_code()
        r = run(["--target", str(old.proc.pid), "--mount", new, "-install"],
                self.sb.env(LOCALAPPDATA=self.local), cwd=self.cwd, program="nsenter", timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        self.assertEqual(r.stderr, notice(
            "설치 오류", f"{RESTARTED}write {self.copy}.new: {os.strerror(errno.ENOSPC)}"))
        self.assertEqual(old.wait(), 0)
        with ends_copies(self.copy):
            self.assertTrue(support.wait_serving(), "nothing serves after the failed upgrade")
            [pid] = processes_of(self.copy)
            namespace = f"/proc/{pid}/root"
            self.assertEqual(read(namespace + self.copy), read(support.PROGRAM), "the old copy changed")
            self.assertEqual(os.listdir(namespace + self.folder), [EXE])
            self.assertEqual(read(f"/proc/{pid}/cmdline"), self.copy.encode() + b"\0")
            self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), self.folder)
        self.assertEqual(self.sb.powershell_runs(), [])

    def test_install_folder_cannot_be_made(self):
        os.makedirs(self.local)
        write(self.folder, b"a file, not a folder")
        r = self.install()
        self.assertRegex(r.stderr.decode(),
                         "^== 설치 오류 ==\n\\w+ " + re.escape(self.folder) + ": .+\n$")
        self.assertEqual(read(self.folder), b"a file, not a folder")
        self.assertEqual(self.sb.powershell_runs(), [])

    def test_no_config_folder(self):
        os.remove(self.sb.config)
        r = self.install()
        self.assertEqual(r.stderr, notice("설치 확인", support.CONFIG_MISSING_TEXT))
        self.assertFalse(os.path.exists(os.path.join(self.sb.root, "Users")))
        self.assertEqual(self.sb.powershell_runs(), [])


if __name__ == "__main__":
    support.main()
