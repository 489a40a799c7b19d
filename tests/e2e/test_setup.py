"""Setup mode (`-setup SID`) with the test-only icacls.exe: hooking config.txt, the backup
copy, the first gain file and the grant."""
import os
import re
import shutil
import time

import support
from support import (FAKES, GAIN_0DB, HOOK_BLOCK, PLAIN_CONFIG, SYSTEM_PATH, Sandbox, notice,
                     read, run, write)

SID = "S-1-5-21-100-200-300-1001"
OTHER_SID = "S-1-5-21-100-200-300-1002"
FAILED = "퀼미어 연결 설치 실패"
UTF16_TEXT = "UTF-16 config is not supported; convert config.txt to UTF-8 in Equalizer APO first"
NOT_FOUND = 'file permission: exec: "icacls.exe": executable file not found in %PATH% '


class Setup(support.HttpCase):
    def assertGranted(self, sb, sid=SID):
        self.assertEqual(sb.icacls_runs(), [[sb.gain, "/grant", f"*{sid}:(M)"]])
        self.assertEqual(sb.records(), [sid])

    def test_hooks_config_backs_it_up_writes_the_gain_file_and_grants(self):
        configs = [
            ("CRLF", PLAIN_CONFIG),
            ("LF only, no final line end", b"Preamp: -2 dB\nInclude: example.txt"),
            ("empty", b""),
        ]
        for name, original in configs:
            for folder in ("Program Files", "Program Files (x86) a'b"):
                with self.subTest(name, folder=folder), Sandbox(original, folder) as sb:
                    started = time.time_ns()
                    r = run(["-setup", SID], sb.env())
                    finished = time.time_ns()
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
                    self.assertEqual(read(sb.config), original + HOOK_BLOCK)
                    [backup] = sb.backups()
                    self.assertEqual(read(os.path.join(sb.config_dir, backup)), original)
                    stamp = int(re.search(r"-(\d+)\.bak$", backup)[1])
                    self.assertTrue(started <= stamp <= finished, backup)
                    self.assertEqual(read(sb.gain), GAIN_0DB)
                    self.assertEqual(os.stat(sb.gain).st_mode & 0o777, 0o600)
                    self.assertGranted(sb)
                    self.assertEqual(sb.config_files(), sorted(["config.txt", backup,
                                                                "quillmere-web-gain.txt"]))

                    # A second run finds the directive: no new backup, nothing appended; a second
                    # person's run records them beside the first.
                    write(sb.gain, b"changed since")
                    r = run(["-setup", OTHER_SID], sb.env())
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    self.assertEqual(read(sb.config), original + HOOK_BLOCK)
                    self.assertEqual(sb.backups(), [backup])
                    self.assertEqual(read(sb.gain), GAIN_0DB)
                    self.assertEqual(sb.icacls_runs()[1:], [[sb.gain, "/grant", f"*{OTHER_SID}:(M)"]])
                    self.assertEqual(sb.records(), sorted([SID, OTHER_SID]))

    def test_directive_already_present(self):
        for config in (b"INCLUDE: QUILLMERE-WEB-GAIN.TXT\r\n",
                       b"# Include: quillmere-web-gain.txt\r\nPreamp: -1 dB\r\n"):
            with self.subTest(config=config), Sandbox(config) as sb:
                r = run(["-setup", SID], sb.env())
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(read(sb.config), config)
                self.assertEqual(sb.backups(), [])
                self.assertEqual(read(sb.gain), GAIN_0DB)
                self.assertGranted(sb)

    def test_grant_failures(self):
        output = "Access is denied.\r\nSuccessfully processed 0 files; Failed processing 1 files\r\n"
        cases = [
            ("icacls exits 5", {"FAKE_ICACLS_EXIT": "5", "FAKE_ICACLS_OUTPUT": output}, None,
             "file permission: exit status 5 " + output),
            ("icacls exits 1 silently", {"FAKE_ICACLS_EXIT": "1"}, None,
             "file permission: exit status 1 "),
            # Not UTF-8 (here CP949 bytes, as Korean Windows's icacls writes): each invalid byte
            # becomes U+FFFD, so the notice is valid UTF-8.
            ("icacls output not UTF-8",
             {"FAKE_ICACLS_EXIT": "5", "FAKE_ICACLS_OUTPUT": os.fsdecode(b"\xbe\xd7 denied\xff\r\n")},
             None, "file permission: exit status 5 \ufffd\ufffd denied\ufffd\r\n"),
            ("icacls not on PATH", {}, SYSTEM_PATH, NOT_FOUND),
        ]
        for name, extra, path, text in cases:
            with self.subTest(name), Sandbox() as sb:
                r = run(["-setup", SID], sb.env(path, **extra))
                self.assertEqual(r.stderr, notice(FAILED, text))
                self.assertEqual(r.returncode, 1)
                # What was done before the grant stays done; the person is not recorded.
                self.assertEqual(read(sb.gain), GAIN_0DB)
                self.assertEqual(len(sb.backups()), 0)
                self.assertEqual(sb.records(), [])

    def test_icacls_in_the_current_folder_is_never_run(self):
        for path in (".", "", ":" + SYSTEM_PATH, SYSTEM_PATH + ":", "fakes:" + SYSTEM_PATH):
            with self.subTest(PATH=path), Sandbox() as sb:
                cwd = os.path.join(sb.root, "cwd")
                os.makedirs(os.path.join(cwd, "fakes"))
                for folder in (cwd, os.path.join(cwd, "fakes")):
                    shutil.copy2(os.path.join(FAKES, "icacls.exe"), folder)
                r = run(["-setup", SID], sb.env(path), cwd=cwd)
                self.assertEqual(r.stderr, notice(FAILED, NOT_FOUND))
                self.assertEqual(r.returncode, 1)
                self.assertEqual(sb.icacls_runs(), [])

    def test_invalid_sid(self):
        for sid in ("s-1-5-21-1", "S-1-", "S-1-5 21", "S-1-5-21-1\n", "S-1-5-21-1x", ""):
            with self.subTest(sid=sid), Sandbox(PLAIN_CONFIG) as sb:
                r = run(["-setup", sid], sb.env())
                self.assertEqual(r.stderr, notice(FAILED, "Invalid Windows user SID"))
                self.assertEqual(r.returncode, 1)
                self.assertEqual(sb.icacls_runs(), [])
                self.assertEqual(sb.records(), [])
                # The SID is tested last: config.txt is hooked and the gain file written.
                self.assertEqual(read(sb.config), PLAIN_CONFIG + HOOK_BLOCK)
                self.assertEqual(read(sb.gain), GAIN_0DB)

    def test_refusals_that_touch_nothing(self):
        hooked_utf16 = "Include: quillmere-web-gain.txt\r\n"
        cases = [
            ("no SID", ["-setup"], PLAIN_CONFIG, b""),
            ("extra argument", ["-setup", SID, "x"], PLAIN_CONFIG, b""),
            ("UTF-16 LE with BOM", ["-setup", SID], b"\xff\xfe" + hooked_utf16.encode("utf-16-le"),
             notice(FAILED, UTF16_TEXT)),
            ("UTF-16 BE", ["-setup", SID], "Preamp: 1 dB\r\n".encode("utf-16-be"),
             notice(FAILED, UTF16_TEXT)),
            ("one zero byte", ["-setup", SID], PLAIN_CONFIG + b"\0", notice(FAILED, UTF16_TEXT)),
            ("no config.txt", ["-setup", SID], None, notice(FAILED, support.CONFIG_MISSING_TEXT)),
        ]
        for name, args, config, stderr in cases:
            with self.subTest(name), Sandbox(config) as sb:
                before = sb.config_files()
                r = run(args, sb.env())
                self.assertEqual((r.stdout, r.stderr), (b"", stderr))
                self.assertEqual(r.returncode, 1)
                self.assertEqual(sb.config_files(), before)
                if config is not None:
                    self.assertEqual(read(sb.config), config)
                self.assertEqual(sb.icacls_runs(), [])
                self.assertEqual(sb.records(), [])


if __name__ == "__main__":
    support.main()
