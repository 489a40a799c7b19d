"""Uninstall mode (`-uninstall`) after a real install, with the test-only powershell.exe (which
runs the elevated program itself and keeps a desktop folder of its own): the running service
ended, config.txt as it was before the install, the gain file, shortcut, installed copy and
install folder gone; while another person of the PC is set up, their hook and grant stay. And
unsetup mode (`-unsetup [SID]`) on its own."""
import base64
import errno
import os
import re
import time

import support
from support import (GAIN_0DB, HOOK_BLOCK, HOOKED_CONFIG, PLAIN_CONFIG, Sandbox, notice, read,
                     run, write)
from test_install import EXE, SID, end_copies, processes_of, single_quoted

REMOVED = "퀼미어 PC 연결을 제거했습니다."
NOTHING = "퀼미어 PC 연결이 설치되어 있지 않아 제거할 것이 없었습니다."
BACKUPS_KEPT = ("\nEqualizer APO 설정 폴더의 config.txt 백업 파일(config.txt.quillmere-*.bak)은 "
                "지우지 않았습니다.")
NO_CONFIG = ("\nEqualizer APO 기본 설정을 찾지 못해 Equalizer APO 연결 설정은 건드리지 "
             "않았습니다.")
DECLINED = ("관리자 제거가 완료되지 않았습니다. 바로가기와 프로그램 파일은 그대로 두었습니다. "
            "설정 → 앱에서 다시 제거하거나 Uninstall.cmd를 다시 실행하세요.\n")
NOT_ENDED = "실행 중인 연결 프로그램을 종료하지 못해 제거를 멈췄습니다. 아무것도 지우지 않았습니다.\n"
SETUP_FAILURE_TITLE = "퀼미어 연결 설치 실패"
UTF16_TEXT = "UTF-16 config is not supported; convert config.txt to UTF-8 in Equalizer APO first"
KEPT_FOR_OTHERS = ("\n이 PC의 다른 사용자에게는 퀼미어 PC 연결이 계속 설정되어 있어 Equalizer APO 연결 "
                   "설정은 그대로 두었습니다.")
BOOSTED = support.gain_file("3.5218")


def passwd_uids():
    """The uids that /etc/passwd lists: the POSIX stand-in's accounts that exist."""
    with open("/etc/passwd") as f:
        fields = [line.split(":") for line in f]
    return {int(f[2]) for f in fields if len(f) > 2 and f[2].isdigit()}


UIDS = passwd_uids()
OTHER_SID = f"S-1-22-1-{min(UIDS - {os.getuid()})}"  # another person of the PC
GONE_SID = f"S-1-22-1-{max(UIDS) + 1}"  # a person whose account was deleted since


def unsetup_script(program, sid=SID):
    return ("$ErrorActionPreference='Stop';$p=Start-Process -FilePath " + single_quoted(program)
            + " -ArgumentList " + single_quoted("-unsetup " + sid) + " -Verb RunAs -Wait -PassThru;exit $p.ExitCode")


def later_removal_script(pid, copy, folder):
    return ("$ErrorActionPreference='Stop';Wait-Process -Id " + str(pid) + " -ErrorAction SilentlyContinue;$f="
            + single_quoted(copy) + ";for($i=0;($i -lt 50) -and (Test-Path -LiteralPath $f);$i++){"
            "Remove-Item -LiteralPath $f -Force -ErrorAction SilentlyContinue;Start-Sleep -Milliseconds 200};"
            "Remove-Item -LiteralPath " + single_quoted(folder))


REMOVAL_SCRIPT = ("$ErrorActionPreference='Stop';$p=[Environment]::GetFolderPath('Desktop');"
                  "$f=Join-Path $p '퀼미어 PC 연결.lnk';"
                  "if(Test-Path -LiteralPath $f){Remove-Item -LiteralPath $f -Force}")


class Uninstall(support.HttpCase):
    def setUp(self):
        self.sb = Sandbox(PLAIN_CONFIG)
        self.addCleanup(self.sb.close)
        self.cwd, self.local, self.folder, self.copy = (self.sb.work, self.sb.local, self.sb.install_folder,
                                                        self.sb.installed_copy)
        self.addCleanup(end_copies, self.copy)

    def mode(self, arg, program=None, timeout=30, **env):
        r = run([arg], self.sb.env(LOCALAPPDATA=self.local, **env), cwd=self.cwd, program=program,
                timeout=timeout)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")
        return r

    def install(self):
        """A real install; afterwards the installed copy serves and the shortcut is there."""
        self.assertEqual(self.mode("-install").stderr, b"")
        self.assertTrue(support.wait_serving(), "the installed copy is not serving")
        self.assertEqual(len(processes_of(self.copy)), 1)
        self.assertTrue(os.path.exists(self.sb.shortcut))
        self.assertTrue(os.path.exists(self.sb.app_entry))
        self.assertTrue(os.path.exists(self.sb.start_menu_shortcut))
        self.assertEqual(read(self.sb.run_value), f'"{self.copy}" -background'.encode())
        self.assertEqual(read(self.sb.config), PLAIN_CONFIG + HOOK_BLOCK)
        return len(self.sb.powershell_runs())

    def assertScripts(self, runs, scripts):
        self.assertEqual([r["script"].decode() for r in runs], scripts)
        for r, script in zip(runs, scripts):
            self.assertEqual(r["args"], ["-NoProfile", "-NonInteractive", "-EncodedCommand",
                                         base64.b64encode(script.encode("utf-16-le")).decode()])

    def assertNothingLeft(self, backups):
        """Only config.txt as before the install, and its backups, stay."""
        self.assertEqual(read(self.sb.config), PLAIN_CONFIG)
        self.assertEqual(self.sb.config_files(), sorted(["config.txt", *self.sb.backups()]))
        self.assertEqual(sorted(read(os.path.join(self.sb.config_dir, b)) for b in self.sb.backups()),
                         sorted(backups))
        self.assertFalse(os.path.lexists(self.folder))
        self.assertTrue(os.path.isdir(self.local), "the install folder's parent was removed")
        self.assertEqual(os.listdir(self.sb.desktop), [])
        self.assertEqual(os.listdir(self.sb.apps), [])
        self.assertEqual(os.listdir(self.sb.programs), [])
        self.assertFalse(os.path.exists(self.sb.run_value))
        self.assertFalse(os.path.exists(self.sb.approval))
        self.assertEqual(processes_of(self.copy), [])
        self.assertEqual(self.sb.records(), [])

    def assertPerUserPartGone(self):
        """The program's own files and entries are gone, whatever stays in the config folder."""
        self.assertFalse(os.path.lexists(self.folder))
        self.assertEqual(os.listdir(self.sb.desktop), [])
        self.assertEqual(os.listdir(self.sb.apps), [])
        self.assertEqual(os.listdir(self.sb.programs), [])
        self.assertFalse(os.path.exists(self.sb.run_value))
        self.assertEqual(processes_of(self.copy), [])

    def other_person_sets_up(self, sid=OTHER_SID):
        """What another person's install does elevated: setup with their SID."""
        r = run(["-setup", sid], self.sb.env())
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))

    def test_another_person_keeps_the_hook_until_the_last_uninstall(self):
        before = self.install()
        self.other_person_sets_up()
        self.assertEqual(self.sb.records(), sorted([SID, OTHER_SID]))
        grants = self.sb.icacls_runs()
        r = self.mode("-uninstall")
        self.assertEqual(r.stderr, notice("제거 완료", REMOVED + KEPT_FOR_OTHERS + BACKUPS_KEPT))
        runs = self.sb.powershell_runs()[before:]
        self.assertScripts(runs, [unsetup_script(support.PROGRAM), REMOVAL_SCRIPT])
        self.assertEqual(runs[0]["setup"], b"", "unsetup mode told of a failure")
        # The other person's hook and grant stay; this user's grant and record go.
        self.assertEqual(read(self.sb.config), PLAIN_CONFIG + HOOK_BLOCK)
        self.assertEqual(read(self.sb.gain), GAIN_0DB)
        self.assertEqual(self.sb.icacls_runs(), grants + [[self.sb.gain, "/remove:g", "*" + SID]])
        self.assertEqual(self.sb.records(), [OTHER_SID])
        self.assertEqual(len(self.sb.backups()), 1)
        self.assertPerUserPartGone()

        # Again: nothing of this user's is left, and the other person's part stays.
        r = self.mode("-uninstall")
        self.assertEqual(r.stderr, notice("제거 완료", NOTHING + KEPT_FOR_OTHERS + BACKUPS_KEPT))
        self.assertEqual(read(self.sb.config), PLAIN_CONFIG + HOOK_BLOCK)
        self.assertEqual(read(self.sb.gain), GAIN_0DB)
        self.assertEqual(self.sb.records(), [OTHER_SID])
        grants = self.sb.icacls_runs()

        # The other person's uninstall, the last: hook and gain file (with the grant on it) go.
        r = run(["-unsetup", OTHER_SID], self.sb.env())
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(self.sb.icacls_runs(), grants)
        self.assertNothingLeft([PLAIN_CONFIG, PLAIN_CONFIG + HOOK_BLOCK])

    def test_the_last_persons_uninstall_removes_hook_and_grant(self):
        self.install()
        self.other_person_sets_up()
        # The other person uninstalls first: this user's hook and grant stay.
        r = run(["-unsetup", OTHER_SID], self.sb.env())
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(read(self.sb.config), PLAIN_CONFIG + HOOK_BLOCK)
        self.assertEqual(read(self.sb.gain), GAIN_0DB)
        self.assertEqual(self.sb.icacls_runs()[-1], [self.sb.gain, "/remove:g", "*" + OTHER_SID])
        self.assertEqual(self.sb.records(), [SID])
        self.assertFalse(support.port_closed(), "the service of this user was touched")
        grants = len(self.sb.icacls_runs())

        r = self.mode("-uninstall")
        self.assertEqual(r.stderr, notice("제거 완료", REMOVED + BACKUPS_KEPT))
        self.assertEqual(len(self.sb.icacls_runs()), grants)
        self.assertNothingLeft([PLAIN_CONFIG, PLAIN_CONFIG + HOOK_BLOCK])

    def test_a_deleted_accounts_record_does_not_count(self):
        self.install()
        self.other_person_sets_up(GONE_SID)
        r = self.mode("-uninstall")
        self.assertEqual(r.stderr, notice("제거 완료", REMOVED + BACKUPS_KEPT))
        self.assertNothingLeft([PLAIN_CONFIG, PLAIN_CONFIG + HOOK_BLOCK])

    def test_an_install_from_before_the_records_uninstalls_as_before(self):
        """A hook, a gain file and a copy, but nobody recorded: everything goes."""
        write(self.sb.config, HOOKED_CONFIG)
        write(self.sb.gain, BOOSTED)
        write(self.sb.shortcut, b"shortcut")
        support.copy_program(self.copy)
        r = self.mode("-uninstall")
        self.assertEqual(r.stderr, notice("제거 완료", REMOVED + BACKUPS_KEPT))
        self.assertScripts(self.sb.powershell_runs(), [unsetup_script(support.PROGRAM), REMOVAL_SCRIPT])
        self.assertEqual(self.sb.icacls_runs(), [])
        self.assertNothingLeft([HOOKED_CONFIG])

    def test_install_then_uninstall_leaves_only_the_backups(self):
        before = self.install()
        # A page paired with it, and the user turned the start at sign-in off.
        write(os.path.join(self.folder, "pairing-token.dat"),
              b"quillmere-pairing-token 1\n" + b"0123456789abcdef" * 4 + b"\n")
        os.makedirs(os.path.dirname(self.sb.approval))
        write(self.sb.approval, b"\x03\0\0\0" + bytes(8))
        r = self.mode("-uninstall")
        self.assertEqual(r.stderr, notice("제거 완료", REMOVED + BACKUPS_KEPT))
        self.assertTrue(support.port_closed(), "the service still listens")
        runs = self.sb.powershell_runs()[before:]
        self.assertScripts(runs, [unsetup_script(support.PROGRAM), REMOVAL_SCRIPT])
        self.assertEqual(runs[0]["setup"], b"", "unsetup mode told of a failure")
        self.assertEqual(runs[1]["unlnk"], b"removed\n")
        # One backup from setup, one from unsetup, each of config.txt as it was then.
        self.assertNothingLeft([PLAIN_CONFIG, PLAIN_CONFIG + HOOK_BLOCK])

    def test_declined_prompt_keeps_everything_but_resets_the_gain(self):
        before = self.install()
        write(self.sb.gain, BOOSTED)
        out, err = "Start-Process : The operation was canceled by the user.\r\n", "    + Fully\r\n"
        r = self.mode("-uninstall", FAKE_POWERSHELL_FAIL="elevated",
                      FAKE_POWERSHELL_STDOUT=out, FAKE_POWERSHELL_STDERR=err)
        self.assertEqual(r.stderr, notice("제거 실패 또는 취소",
                                          DECLINED + "exit status 1: " + out + err))
        self.assertEqual(processes_of(self.copy), [], "the service was not ended")
        self.assertEqual(read(self.sb.gain), GAIN_0DB, "the gain was left boosted")
        self.assertEqual(read(self.sb.config), PLAIN_CONFIG + HOOK_BLOCK)
        self.assertEqual(read(self.copy), read(support.PROGRAM))
        self.assertTrue(os.path.exists(self.sb.shortcut))
        self.assertScripts(self.sb.powershell_runs()[before:], [unsetup_script(support.PROGRAM)])

        # Running it again finishes the job.
        r = self.mode("-uninstall")
        self.assertEqual(r.stderr, notice("제거 완료", REMOVED + BACKUPS_KEPT))
        self.assertNothingLeft([PLAIN_CONFIG, PLAIN_CONFIG + HOOK_BLOCK])

    def test_a_hanging_shortcut_removal_is_ended_after_60_s(self):
        before = self.install()
        r = self.mode("-uninstall", FAKE_POWERSHELL_HANG="shortcut-removal", timeout=120)
        self.assertEqual(r.stderr, notice("제거 오류", (
            "바탕화면 바로가기를 지우지 못했습니다. 프로그램 파일은 그대로 두었습니다. "
            "설정 → 앱에서 다시 제거하거나 Uninstall.cmd를 다시 실행하세요.\npowershell.exe did not end within 60 s and was ended: ")))
        self.assertScripts(self.sb.powershell_runs()[before:], [unsetup_script(support.PROGRAM), REMOVAL_SCRIPT])
        self.assertTrue(os.path.exists(self.copy))
        self.assertTrue(os.path.exists(self.sb.app_entry))

    def test_second_uninstall_finds_nothing(self):
        self.install()
        self.mode("-uninstall")
        files = self.sb.config_files()
        before = len(self.sb.powershell_runs())
        r = self.mode("-uninstall")
        self.assertEqual(r.stderr, notice("제거 완료", NOTHING + BACKUPS_KEPT))
        self.assertEqual(self.sb.config_files(), files, "a second run made or removed a file")
        runs = self.sb.powershell_runs()[before:]
        self.assertScripts(runs, [unsetup_script(support.PROGRAM), REMOVAL_SCRIPT])
        self.assertEqual(runs[0]["setup"], b"")
        self.assertEqual(runs[1]["unlnk"], b"absent\n")
        self.assertNothingLeft([PLAIN_CONFIG, PLAIN_CONFIG + HOOK_BLOCK])

    def test_no_config_folder_still_removes_the_per_user_part(self):
        support.copy_program(self.copy)
        write(self.sb.shortcut, b"shortcut")
        os.remove(self.sb.config)
        r = self.mode("-uninstall")
        self.assertEqual(r.stderr, notice("제거 완료", REMOVED + NO_CONFIG))
        self.assertScripts(self.sb.powershell_runs(), [REMOVAL_SCRIPT])
        self.assertFalse(os.path.lexists(self.folder))
        self.assertEqual(os.listdir(self.sb.desktop), [])

    def test_uninstall_string_of_the_apps_entry_removes_everything(self):
        """What Settings runs: the installed copy itself with -uninstall. It ends the service,
        and a helper removes the copy and its folder once the run has ended."""
        before = self.install()
        entry = dict(line.split("=", 1) for line in read(self.sb.app_entry).decode().splitlines())
        program, _, argument = entry["UninstallString"].rpartition(" ")
        self.assertEqual((program, argument), (f'"{self.copy}"', "-uninstall"))
        r = run([argument], self.sb.env(LOCALAPPDATA=self.local), cwd=self.folder, program=program.strip('"'))
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", notice("제거 완료", REMOVED + BACKUPS_KEPT)))
        # The helper records how its removal went as its last act: that record is waited for,
        # not a time (on a loaded machine under a sanitizer it took longer than 10 s); the limit
        # only keeps a lost helper from holding the test to its time-out.
        deadline = time.monotonic() + 300
        runs = self.sb.powershell_runs()[before:]
        while not (len(runs) >= 3 and "later" in runs[2]) and time.monotonic() < deadline:
            time.sleep(0.05)
            runs = self.sb.powershell_runs()[before:]
        self.assertScripts(runs[:2], [unsetup_script(self.copy), REMOVAL_SCRIPT])
        self.assertEqual(len(runs), 3)
        pid = int(re.search(r"Wait-Process -Id (\d+) ", runs[2]["script"].decode())[1])
        self.assertScripts(runs[2:], [later_removal_script(pid, self.copy, self.folder)])
        self.assertEqual(runs[2]["later"], b"done\n")
        self.assertNothingLeft([PLAIN_CONFIG, PLAIN_CONFIG + HOOK_BLOCK])
        self.assertTrue(support.port_closed())

    def test_what_upgrades_left_beside_the_copy_goes_too(self):
        """The new bytes of an upgrade that failed, and every old copy that upgrades put aside
        while it was still in use."""
        before = self.install()
        for suffix in (".new", ".old", ".old-1", ".old-5", ".old-9"):
            write(os.path.join(self.folder, EXE + suffix), b"left by an upgrade")
        r = self.mode("-uninstall")
        self.assertEqual(r.stderr, notice("제거 완료", REMOVED + BACKUPS_KEPT))
        self.assertEqual(len(self.sb.powershell_runs()), before + 2)
        self.assertNothingLeft([PLAIN_CONFIG, PLAIN_CONFIG + HOOK_BLOCK])

    def test_files_of_others_keep_the_install_folder(self):
        self.install()
        write(os.path.join(self.folder, "notes.txt"), b"mine")
        r = self.mode("-uninstall")
        self.assertEqual(r.stderr, notice(
            "제거 완료", REMOVED + BACKUPS_KEPT + "\n설치 폴더를 지우지 못했습니다: remove "
            + self.folder + ": " + os.strerror(errno.ENOTEMPTY)))
        self.assertEqual(os.listdir(self.folder), ["notes.txt"])
        self.assertEqual(read(os.path.join(self.folder, "notes.txt")), b"mine")
        self.assertEqual(read(self.sb.config), PLAIN_CONFIG)

    def test_a_service_that_will_not_end_stops_everything(self):
        write(self.sb.config, HOOKED_CONFIG)
        write(self.sb.gain, BOOSTED)
        write(self.sb.shortcut, b"shortcut")
        support.copy_program(self.copy)
        stubborn = support.start_stubborn(self, self.copy, self.sb.env())
        self.assertTrue(support.wait_serving())
        write(self.sb.gain, BOOSTED)  # the service reset it when it started

        started = time.monotonic()
        r = self.mode("-uninstall")
        waited = time.monotonic() - started
        self.assertEqual(r.stderr, notice("제거 오류", NOT_ENDED + f"process {stubborn.pid} "
                                          f"({self.copy}) did not end within 20 s"))
        self.assertGreaterEqual(waited, 19.5)
        self.assertIsNone(stubborn.poll())
        self.assertEqual(read(self.sb.config), HOOKED_CONFIG)
        self.assertEqual(read(self.sb.gain), BOOSTED)
        self.assertEqual(self.sb.backups(), [])
        self.assertEqual(self.sb.powershell_runs(), [])
        self.assertTrue(os.path.exists(self.copy))
        self.assertTrue(os.path.exists(self.sb.shortcut))


class Unsetup(support.HttpCase):
    def test_cases(self):
        edited = (b"a\r\n\r\n# Quillmere PC bridge BEGIN\r\nDevice: Speakers\r\n"
                  b"Include: quillmere-web-gain.txt\r\n# Quillmere PC bridge END\r\nb\r\n")
        utf16 = "Include: x\r\n".encode("utf-16")
        cases = [
            # (name, config.txt or None, arguments, status, notice, config.txt after, gain file after)
            ("hooked", HOOKED_CONFIG, ["-unsetup"], 0, b"", PLAIN_CONFIG, None),
            ("edited block", edited, ["-unsetup"], 0, b"", b"a\r\nb\r\n", None),
            ("directive elsewhere too", b"Include: quillmere-web-gain.txt\r\n" + HOOK_BLOCK,
             ["-unsetup"], 0, b"", b"Include: quillmere-web-gain.txt\r\n", GAIN_0DB),
            ("an argument too many", HOOKED_CONFIG, ["-unsetup", "S-1-5", "x"], 1, b"", HOOKED_CONFIG,
             BOOSTED),
            ("nobody recorded", HOOKED_CONFIG, ["-unsetup", OTHER_SID], 0, b"", PLAIN_CONFIG, None),
            ("UTF-16", utf16, ["-unsetup"], 1, notice(SETUP_FAILURE_TITLE, UTF16_TEXT), utf16, BOOSTED),
            ("no config.txt", None, ["-unsetup"], 1,
             notice(SETUP_FAILURE_TITLE, support.CONFIG_MISSING_TEXT), None, BOOSTED),
        ]
        for name, config, args, status, stderr, after, gain in cases:
            with self.subTest(name), Sandbox(config) as sb:
                write(sb.gain, BOOSTED)
                r = run(args, sb.env())
                self.assertEqual((r.returncode, r.stderr, r.stdout), (status, stderr, b""))
                if after is not None:
                    self.assertEqual(read(sb.config), after)
                self.assertEqual(len(sb.backups()), 1 if after not in (None, config) else 0)
                self.assertEqual(read(sb.gain) if os.path.exists(sb.gain) else None, gain)

    def test_sids_of_another_form_change_nothing(self):
        """Checked before anything else, so it reaches neither icacls nor a record's name."""
        for sid in ("", "s-1-5-21-1", "S-1-", "S-1-5 /grant *S-1-1-0:(F)", "S-1-5-21-1\n", "..", "S-1-5/.."):
            with self.subTest(sid=sid), Sandbox(HOOKED_CONFIG) as sb:
                os.makedirs(sb.users)
                write(os.path.join(sb.users, OTHER_SID), b"")
                write(sb.gain, BOOSTED)
                r = run(["-unsetup", sid], sb.env())
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (1, b"", notice(SETUP_FAILURE_TITLE, "Invalid Windows user SID")))
                self.assertEqual((read(sb.config), read(sb.gain)), (HOOKED_CONFIG, BOOSTED))
                self.assertEqual((sb.backups(), sb.icacls_runs(), sb.records()), ([], [], [OTHER_SID]))

    def test_without_a_sid_a_recorded_person_keeps_the_hook(self):
        """Unsetup as a program from before the records ran it: nobody's record or grant goes,
        and the hook stays while anyone is recorded."""
        with Sandbox(HOOKED_CONFIG) as sb:
            os.makedirs(sb.users)
            write(os.path.join(sb.users, OTHER_SID), b"")
            write(sb.gain, BOOSTED)
            r = run(["-unsetup"], sb.env())
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
            self.assertEqual((read(sb.config), read(sb.gain)), (HOOKED_CONFIG, GAIN_0DB))
            self.assertEqual((sb.backups(), sb.icacls_runs(), sb.records()), ([], [], [OTHER_SID]))


if __name__ == "__main__":
    support.main()
